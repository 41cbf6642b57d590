/*
 * Records the state of a transfer in one JSON file per folder and peer, so that it can be taken up
 * again later. write stores a checkpoint holding the peer, the manifest and the direction; restore
 * reads it back, compares it with the files in the store and returns an open sender, an open
 * receiver or a completed manifest. The journal is not trusted on its own for unfinished
 * transfers: sending and serving hash the file anew, and receiving looks for the partial file
 * before the published one.
 */
#include "Kaldrevian/Files/TransferJournal.h"
#include "Platform/Core/Bytes.h"
#include "Platform/Core/Crypto.h"
#include "Platform/Core/SecureFile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Kaldrevian {

namespace {
std::string folderPath(const std::filesystem::path& url) {
    // The path text is hashed into the journal's name, so spellings must agree: "/a/b/" and
    // "/a/./b" both become "/a/b". Symbolic links are not resolved, so a folder reached through a
    // link has a different journal.
    std::string p = std::filesystem::absolute(url).lexically_normal().string();
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

// Each missing component made 0700; an existing component must be a directory.
void makeDirectories(const std::filesystem::path& dir) {
    std::filesystem::path built;
    for (const auto& part : std::filesystem::absolute(dir).lexically_normal()) {
        built /= part;
        if (part.empty() || built == built.root_path()) continue;
        // Creating first and examining only a failure leaves no gap between check and creation; a
        // directory made by another process meanwhile simply gives EEXIST.
        if (::mkdir(built.c_str(), 0700) == 0) continue;
        // Saved because the stat below may overwrite errno before the message is built.
        const int e = errno;
        struct stat st {};
        // stat follows links, so a symbolic link to a directory is accepted as a component.
        if (e == EEXIST && ::stat(built.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        throw Platform::Files::FileError("cannot create " + built.string() + ": " + std::strerror(e));
    }
}
} // namespace

TransferJournal::TransferJournal(std::shared_ptr<SafeFileStore> store, std::filesystem::path root)
    : store_(std::move(store)), root_(root.empty() ? defaultRoot() : std::move(root)) {}

std::filesystem::path TransferJournal::defaultRoot() { return Platform::Files::dataHome() / "zorvik" / "TransferJournals"; }

std::filesystem::path TransferJournal::journalURL(const std::string& peerID) const {
    const std::string folder = folderPath(store_->url);
    // The digest turns a path of any length, slashes included, into 64 hexadecimal characters, the
    // width forPeer counts on.
    const auto digest = Platform::Crypto::sha256(Platform::view(folder));
    return root_ / (Platform::hexString(digest) + "-" + peerID + ".json");
}

void TransferJournal::write(const std::string& peerID, const FileManifest& manifest, TransferDirection direction) const {
    makeDirectories(root_);
    const Bytes json = Checkpoint{peerID, manifest, direction}.encode();
    const auto file = journalURL(peerID);
    Platform::Files::writeFileAtomically(file, json, 0600);
    if (::chmod(file.c_str(), 0600) != 0)
        throw Platform::Files::FileError("cannot set the journal's mode: " + std::string(std::strerror(errno)));
}

void TransferJournal::remove(const std::string& peerID) const noexcept {
    (void)::unlink(journalURL(peerID).c_str());
}

std::optional<TransferJournal::Checkpoint> TransferJournal::read(const std::string& peerID) const {
    return readFile(journalURL(peerID));
}

std::vector<std::pair<std::filesystem::path, TransferJournal::Checkpoint>> TransferJournal::forPeer(const std::filesystem::path& root,
                                                                                                   const std::string& peerID) {
    std::vector<std::pair<std::filesystem::path, Checkpoint>> out;
    const std::string suffix = "-" + peerID + ".json";
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(root, error)) {
        const std::string name = entry.path().filename().string();
        // The exact length matters as much as the ending. For peer "b" the name must have 64 + 7 =
        // 71 characters; a journal of peer "a-b" also ends in "-b.json" but has 73.
        if (name.size() != 64 + suffix.size() || !name.ends_with(suffix)) continue;
        try {
            if (auto checkpoint = readFile(entry.path()); checkpoint && checkpoint->peer == peerID)
                out.emplace_back(entry.path(), std::move(*checkpoint));
        } catch (const std::exception&) {
            continue; // an unreadable journal names no transfer
        }
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
}

std::optional<TransferJournal::Checkpoint> TransferJournal::readFile(const std::filesystem::path& file) {
    FileHandle fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        // A missing journal is an ordinary answer, not an error: there is nothing to resume.
        if (errno == ENOENT) return std::nullopt;
        throw Platform::Files::FileError("cannot read the journal: " + std::string(std::strerror(errno)));
    }
    struct stat st {};
    if (::fstat(fd.fd(), &st) != 0 || !S_ISREG(st.st_mode)) throw FileSafetyError::unsafeFile();
    Bytes data;
    std::uint8_t block[1024];
    for (;;) {
        const ssize_t n = ::read(fd.fd(), block, sizeof block);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw Platform::Files::FileError("cannot read the journal: " + std::string(std::strerror(errno)));
        }
        if (n == 0) break;
        data.insert(data.end(), block, block + n);
        // Checked after each block, so an oversized file is given up at most 1024 bytes past the
        // limit instead of being read whole.
        if (data.size() > maximumSize) throw FileSafetyError::unsafeFile();
    }
    return Checkpoint::decode(data);
}

TransferJournal::Restored TransferJournal::restore(const std::string& peerID) const {
    Restored out;
    const auto checkpoint = read(peerID);
    if (!checkpoint) return out;
    if (checkpoint->peer != peerID || !checkpoint->manifest.isValid()) throw FileSafetyError::unsafeFile();
    const FileManifest& m = checkpoint->manifest;
    switch (checkpoint->direction) {
    case TransferDirection::sending:
    case TransferDirection::serving: {
        // The whole file is hashed before it is offered again, since it may have changed since the
        // checkpoint. openFile then gives a fresh descriptor positioned at the start.
        const auto d = store_->digest(m.name);
        if (d.sha256 != m.sha256 || d.size != m.size) throw FileSafetyError::integrity();
        out.sender = Restored::Sender{m, store_->openFile(m.name, O_RDONLY, false),
                                      checkpoint->direction == TransferDirection::serving};
        return out;
    }
    case TransferDirection::receiving: {
        // A publication cut after its link leaves the file under both names.
        store_->finishPublish(m);
        // finishPublish has to run first: while both names exist the link count is 2, and both
        // reopenPartial and digest would refuse the file.
        try {
            auto [handle, size] = store_->reopenPartial(m);
            out.receiver = Restored::Receiver{m, std::move(handle), size};
            return out;
        } catch (const FileSafetyError&) {
            // No partial file to go on with: the file may have been published.
        }
        // Without a usable partial file, only a published file that matches the manifest counts as
        // done. If that is missing too, digest throws and the restore fails.
        const auto d = store_->digest(m.name);
        if (d.sha256 != m.sha256 || d.size != m.size) throw FileSafetyError::integrity();
        out.completed = m;
        // Recording completion spares the next restore the hashing. A failure is only flagged,
        // because the file itself is already whole.
        try {
            write(peerID, m, TransferDirection::completed);
        } catch (const std::exception&) {
            out.rewriteFailed = true;
        }
        return out;
    }
    // Answered from the journal alone: the file is not opened, so it may have been moved or
    // deleted since.
    case TransferDirection::completed: out.completed = m; return out;
    }
    // Reached only by a direction outside the four cases.
    throw FileSafetyError::unsafeFile();
}

} // namespace Kaldrevian
