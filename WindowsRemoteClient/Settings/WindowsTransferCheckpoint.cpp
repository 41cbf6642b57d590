/*
 * Keeps the record of one file transfer as a small JSON file in an already open folder, and takes
 * a transfer up again from it. Saving validates the record, encodes it and renames it into place;
 * loading reads a bounded file and decodes it, ending with the same validity check. The transfer's
 * own methods build on this: they save, clear or restore the record they hold, and compare inode
 * numbers before deleting a file or resuming an upload.
 */
#include "WindowsRemoteClient/Settings/WindowsFileTransfer.h"

#include "Platform/Core/Json.h"
#include "Platform/Core/SecureFile.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace WindowsRemoteClient {

using Kaldrevian::FileManifest;
using Kaldrevian::FileSafetyError;
using Kaldrevian::SafeFileStore;
using Platform::Bytes;
using Platform::ByteView;
namespace PJson = Platform::Json;
namespace Wire = Kaldrevian::Wire;

namespace {

// Reads errno, so a caller that cleans up after the failed call must put the old value back first.
[[noreturn]] void ioFailure(const char* step) {
    throw Platform::Files::FileError(std::string("intent.json ") + step + ": " + std::strerror(errno));
}

// Closes the descriptor on every way out of a scope, a throw included; -1 means there is nothing
// to close.
struct WindowsTransferCheckpointDescriptor {
    int fd = -1;
    ~WindowsTransferCheckpointDescriptor() {
        if (fd >= 0) ::close(fd);
    }
};

} // namespace

bool WindowsTransferCheckpoint::isValid() const {
    if (!SafeFileStore::isValidName(name)) return false;
    // The manifest is optional, but one that is present must carry the same name: "a.txt" with a
    // manifest for "b.txt" is invalid.
    return !manifest || (manifest->isValid() && manifest->name == name);
}

bool WindowsTransferCheckpoint::accepts(const FileManifest& offered) const {
    if (direction != Direction::download || !SafeFileStore::isValidName(name)) return false;
    if (manifest && (!manifest->isValid() || manifest->name != name)) return false;
    if (!offered.isValid() || offered.name != name) return false;
    // With no manifest stored, a valid offer under the recorded name is enough; once one is
    // stored, the offer must equal it.
    return !manifest || *manifest == offered;
}

Bytes WindowsTransferCheckpoint::encode() const {
    PJson::Value v = PJson::Value::object();
    v.set("direction", direction == Direction::download ? "download" : "upload");
    v.set("name", name);
    // An absent optional is left out, not written as null; decode reads both forms as absent.
    if (manifest) v.set("manifest", Wire::Codec<FileManifest>::encode(*manifest));
    if (ownedFileNumber) v.set("ownedFileNumber", *ownedFileNumber);
    return PJson::writeBytes(v);
}

WindowsTransferCheckpoint WindowsTransferCheckpoint::decode(ByteView json) {
    const PJson::Value v = PJson::parse(json);
    if (!v.isObject()) throw Wire::DecodingError("intent.json: expected an object");
    WindowsTransferCheckpoint c;
    const PJson::Value* direction = v.find("direction");
    const PJson::Value* name = v.find("name");
    if (!direction || !direction->isString() || !name || !name->isString())
        throw Wire::DecodingError("intent.json: direction and name are required texts");
    if (direction->asString() == "download") c.direction = Direction::download;
    else if (direction->asString() == "upload") c.direction = Direction::upload;
    else throw Wire::DecodingError("intent.json: unknown direction");
    c.name = name->asString();
    if (const PJson::Value* m = v.find("manifest"); m && !m->isNull()) c.manifest = Wire::Codec<FileManifest>::decode(*m);
    if (const PJson::Value* n = v.find("ownedFileNumber"); n && !n->isNull()) {
        // Exactly as written: an inode read through a double would not match.
        if (n->kind() == PJson::Value::Kind::uint64) c.ownedFileNumber = n->asUInt64();
        else if (n->kind() == PJson::Value::Kind::int64 && n->asInt64() >= 0 && !n->hasFraction())
            c.ownedFileNumber = std::uint64_t(n->asInt64());
        else throw Wire::DecodingError("intent.json: ownedFileNumber is not an unsigned integer");
    }
    // Fields that parse one by one can still disagree, so the record is checked as a whole once
    // all are set.
    if (!c.isValid()) throw FileSafetyError::unsafeFile();
    return c;
}

std::optional<WindowsTransferCheckpoint> WindowsTransferCheckpoint::load(int folder) {
    WindowsTransferCheckpointDescriptor d;
    // O_NOFOLLOW makes the open fail on a link, and O_NONBLOCK keeps a FIFO under this name from
    // blocking before fstat can reject it.
    d.fd = ::openat(folder, fileName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (d.fd < 0) {
        // Only a missing file counts as "no checkpoint"; other open failures throw.
        if (errno == ENOENT) return std::nullopt;
        throw FileSafetyError::unsafeFile();
    }
    struct stat st {};
    if (::fstat(d.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > off_t(fileLimit)) throw FileSafetyError::unsafeFile();
    // One byte more than allowed tells a file that grew after the fstat.
    Bytes data(fileLimit + 1);
    std::size_t have = 0;
    // A read may return less than asked, so this goes on until end of file or a full buffer.
    while (have < data.size()) {
        const ssize_t n = ::read(d.fd, data.data() + have, data.size() - have);
        if (n < 0) {
            if (errno == EINTR) continue;
            ioFailure("read");
        }
        if (n == 0) break;
        have += std::size_t(n);
    }
    if (have > fileLimit) throw FileSafetyError::unsafeFile();
    data.resize(have);
    return decode(data);
}

// The data goes to a temporary file in the same folder, and the rename then replaces the old
// checkpoint in one step, so a failure before it leaves the old one intact.
void WindowsTransferCheckpoint::save(int folder, const WindowsTransferCheckpoint& checkpoint) {
    if (!checkpoint.isValid()) throw FileSafetyError::unsafeFile();
    const Bytes data = checkpoint.encode();
    const std::string temporary = ".intent-" + Platform::UUID::random().uuidString() + ".tmp";
    {
        WindowsTransferCheckpointDescriptor d;
        d.fd = ::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (d.fd < 0) ioFailure("create");
        std::size_t done = 0;
        while (done < data.size()) {
            // A write may be partial: if 60 of 100 bytes went out, the next round starts at offset
            // 60 with 40 left.
            const ssize_t n = ::write(d.fd, data.data() + done, data.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // The unlink can change errno, and the message must name the write's error.
                const int saved = errno;
                ::unlinkat(folder, temporary.c_str(), 0);
                errno = saved;
                ioFailure("write");
            }
            done += std::size_t(n);
        }
        // Must come before the rename, or a crash could leave the final name on contents that
        // never reached the disk.
        if (::fsync(d.fd) != 0) {
            const int saved = errno;
            ::unlinkat(folder, temporary.c_str(), 0);
            errno = saved;
            ioFailure("fsync");
        }
    }
    if (::renameat(folder, temporary.c_str(), folder, fileName) != 0) {
        const int saved = errno;
        ::unlinkat(folder, temporary.c_str(), 0);
        errno = saved;
        ioFailure("rename");
    }
    (void)::fsync(folder);
}

void WindowsTransferCheckpoint::remove(int folder) noexcept {
    struct stat st {};
    // The name itself goes, a link included; never what a link points to.
    if (::fstatat(folder, fileName, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) return;
    (void)::unlinkat(folder, fileName, 0);
}

bool WindowsFileTransfer::owns(int folder, const std::string& name, std::uint64_t fileNumber) {
    struct stat dir {}, st {};
    if (::fstat(folder, &dir) != 0) return false;
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    // Inode numbers are unique only within one device, hence the comparison with the folder's
    // device.
    return S_ISREG(st.st_mode) && std::uint64_t(st.st_ino) == fileNumber && st.st_dev == dir.st_dev;
}

void WindowsFileTransfer::deleteIfOwned(int folder, const std::string& name, std::uint64_t fileNumber) noexcept {
    if (SafeFileStore::isValidName(name) && owns(folder, name, fileNumber)) (void)::unlinkat(folder, name.c_str(), 0);
}

void WindowsFileTransfer::saveCheckpoint() {
    // Without durability, a checkpoint or a storage folder this silently does nothing.
    if (!durable_ || !checkpoint.get() || !checkpointURL_ || !storageFd_) return;
    Checkpoint::save(*storageFd_, *checkpoint.get());
}

void WindowsFileTransfer::clearCheckpoint() {
    if (checkpointURL_ && storageFd_) Checkpoint::remove(*storageFd_);
    if (checkpoint.get()) checkpoint = std::nullopt;
}

// The caller must make sure a checkpoint is held, as it is dereferenced unchecked.
void WindowsFileTransfer::restoreCheckpoint(int filesFolder, const std::filesystem::path& files) {
    const Checkpoint& c = *checkpoint.get();
    if (c.direction == Checkpoint::Direction::download) {
        requestedFile_ = c.name;
        incomingID_ = c.manifest ? std::optional(c.manifest->id) : std::nullopt;
        return;
    }
    // An upload resumes only from the very file recorded: a missing number, or another inode under
    // the name, throws before any member changes.
    if (!c.ownedFileNumber || !owns(filesFolder, c.name, *c.ownedFileNumber)) throw FileSafetyError::unsafeFile();
    requestedFile_.reset();
    incomingID_.reset();
    outgoingID_ = c.manifest ? std::optional(c.manifest->id) : std::nullopt;
    outgoingCopy_ = files / c.name;
}

} // namespace WindowsRemoteClient
