/*
 * Loads and stores the JSON record of the install prefix and the client executables. Reading
 * checks the path, then size, syntax and each field in turn; the first failure ends it with a
 * reason for the caller and no partial record. Writing starts from the document kept in the record
 * and replaces just the two keys it knows, so a read followed by a write keeps foreign entries.
 */
#include "Platform/Helpers/InstallRecord.h"
#include "Platform/Core/SecureFile.h"
#include "Platform/Helpers/HelperPaths.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform::Helpers {

namespace {
constexpr std::size_t maximumRecord = 64 * 1024;

// A NUL inside the text is refused because c_str() would end the path there, so the path checked
// and the path used would differ. Normalising works on the text alone: "/opt/x/../y" becomes
// "/opt/y" and no link is followed.
std::optional<std::filesystem::path> absolutePath(const Json::Value* v) {
    if (!v || !v->isString() || v->asString().empty() || v->asString()[0] != '/') return std::nullopt;
    if (v->asString().find('\0') != std::string::npos) return std::nullopt;
    return std::filesystem::path(v->asString()).lexically_normal();
}
} // namespace

std::optional<InstallRecord> readInstallRecord(std::string* why) {
    auto fail = [&](std::string reason) -> std::optional<InstallRecord> {
        if (why) *why = std::move(reason);
        return std::nullopt;
    };
    const auto file = rooted(installRecordFile);
    // Comes before the read, so nothing from a path with a problem is parsed.
    if (auto problem = unsafePathReason(file); !problem.empty()) return fail(problem);
    std::optional<Bytes> bytes;
    try {
        bytes = Files::readFile(file, maximumRecord);
    } catch (const std::exception& e) {
        return fail(file.string() + ": " + e.what());
    }
    if (!bytes) return fail(file.string() + ": missing");
    InstallRecord record;
    try {
        record.document = Json::parse(*bytes);
    } catch (const Json::ParseError& e) {
        return fail(file.string() + ": " + e.what());
    }
    if (!record.document.isObject()) return fail(file.string() + ": not an object");
    auto prefix = absolutePath(record.document.find("prefix"));
    if (!prefix) return fail(file.string() + ": no absolute prefix");
    record.prefix = *prefix;
    const Json::Value* clients = record.document.find("clients");
    if (!clients || !clients->isArray()) return fail(file.string() + ": no client list");
    // One bad entry refuses the whole record, while an empty array is accepted and gives no
    // clients.
    for (const auto& c : clients->asArray()) {
        auto path = absolutePath(&c);
        if (!path) return fail(file.string() + ": a client is not an absolute path");
        record.clients.push_back(*path);
    }
    return record;
}

void writeInstallRecord(const std::filesystem::path& root, const InstallRecord& record) {
    const auto file = (root.empty() ? std::filesystem::path("/") : root) / std::filesystem::path(installRecordFile).relative_path();
    std::error_code ec;
    // Outer folder first, since mkdir makes one level at a time. A folder that already exists goes
    // through the same checks as a new one.
    for (auto folder : {file.parent_path().parent_path(), file.parent_path()}) {
        if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
            throw Error(folder.string() + ": " + std::strerror(errno));
        struct stat st{};
        // lstat does not follow a link, so a link in place of the folder fails S_ISDIR. 022 picks
        // the group and other write bits: 0755 passes, 0775 leaves 020 and throws.
        if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022))
            throw Error(folder.string() + " is not a root folder writable only by root");
    }
    Json::Value document = record.document.isObject() ? record.document : Json::Value::object();
    document.set("prefix", record.prefix.string());
    Json::Value clients = Json::Value::array();
    for (const auto& c : record.clients) clients.push(c.string());
    document.set("clients", std::move(clients));
    Files::writeFileAtomically(file, toBytes(Json::write(document, {.sortedKeys = true}) + "\n"), 0644);
    // chmod ignores the umask, so the mode ends up exactly 0644.
    if (::chmod(file.c_str(), 0644) != 0) throw Error(file.string() + ": " + std::strerror(errno));
}

} // namespace Platform::Helpers
