/*
 * Keeps a table of program digests on disk and checks files against it. Reading and writing turn
 * the table from and into a flat JSON object of strings, and fileDigest computes the value that is
 * stored or compared. hasMakerSignature joins the two: it checks the file's owner and path, loads
 * the table afresh on each call, then hashes the file and compares. A failure at any step there
 * counts as no signature.
 */
#include "Platform/Helpers/Manifest.h"
#include "Platform/Core/Bytes.h"
#include "Platform/Core/Json.h"
#include "Platform/Core/SecureFile.h"
#include "Platform/Core/Sha256.h"
#include "Platform/Helpers/HelperPaths.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform::Helpers {

std::optional<Manifest> readManifest(std::string* why) {
    auto fail = [&](std::string reason) -> std::optional<Manifest> {
        if (why) *why = std::move(reason);
        return std::nullopt;
    };
    const auto file = rooted(manifestFile);
    if (auto problem = unsafePathReason(file); !problem.empty()) return fail(problem);
    struct stat st{};
    // lstat sees the last name itself, so a link to a regular file is refused too.
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return fail(file.string() + " is not a file");
    std::optional<Bytes> bytes;
    try {
        bytes = Files::readFile(file, 64 * 1024);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    if (!bytes) return fail(file.string() + ": missing");
    Manifest manifest;
    try {
        const auto document = Json::parse(*bytes);
        if (!document.isObject()) return fail(file.string() + ": not an object");
        // Values that are not strings are skipped, not refused: {"a":"00","b":5} gives the single
        // entry a. An identifier skipped this way later looks unrecorded.
        for (const auto& [key, value] : document.asObject())
            if (value.isString()) manifest[key] = value.asString();
    } catch (const Json::ParseError& e) {
        return fail(file.string() + ": " + e.what());
    }
    return manifest;
}

void writeManifest(const std::filesystem::path& root, const Manifest& manifest) {
    const auto file = (root.empty() ? std::filesystem::path("/") : root) / std::filesystem::path(manifestFile).relative_path();
    // Outer folder first, since mkdir makes one level; one that exists already is no error.
    for (auto folder : {file.parent_path().parent_path(), file.parent_path()})
        if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) throw Error(folder.string() + ": " + std::strerror(errno));
    Json::Value document = Json::Value::object();
    for (const auto& [key, digest] : manifest) document.set(key, digest);
    Files::writeFileAtomically(file, toBytes(Json::write(document, {.sortedKeys = true}) + "\n"), 0644);
    if (::chmod(file.c_str(), 0644) != 0) throw Error(file.string() + ": " + std::strerror(errno));
}

// Hashes in pieces of 64 KiB, so memory use does not grow with the file. O_NOFOLLOW makes the open
// fail when the last name is a link, and an empty file still has a digest.
std::optional<std::string> fileDigest(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    Crypto::Sha256 hasher;
    std::uint8_t buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal may interrupt the read before any byte arrives; nothing was consumed, so it is
        // simply repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        hasher.update(ByteView(buffer, std::size_t(n)));
    }
    ::close(fd);
    const auto digest = hasher.finish();
    return hexString(ByteView(digest.data(), digest.size()));
}

// The cheap checks run first and the file is hashed last, once an entry for the identifier is
// known to exist. Digests are compared as text, so the manifest must hold them in the form
// fileDigest returns.
bool hasMakerSignature(const std::filesystem::path& file, const std::string& identifier) {
    struct stat st{};
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0) return false;
    if (!unsafePathReason(file).empty()) return false;
    const auto manifest = readManifest();
    if (!manifest) return false;
    const auto recorded = manifest->find(identifier);
    if (recorded == manifest->end()) return false;
    const auto digest = fileDigest(file);
    return digest && *digest == recorded->second;
}

} // namespace Platform::Helpers
