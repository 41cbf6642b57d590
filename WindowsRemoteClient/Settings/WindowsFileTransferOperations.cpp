/*
 * Runs listings, downloads and uploads for one window and decides which messages pass between the
 * file engine and the session's channel. An upload is first copied into the store's folder on a
 * background queue; finishUpload then takes over on the main actor, records a checkpoint and hands
 * the name to the engine. Outgoing messages go through transmit and incoming ones through receive,
 * and both record an offer's manifest in the checkpoint before passing it on. A generation marks
 * the connection, so that late calls of an earlier one are told apart. A staged copy must be
 * deleted before the checkpoint is cleared, because its file number is kept there.
 */
#include "WindowsRemoteClient/Settings/WindowsFileTransfer.h"

#include "Kaldrevian/Files/FileChannelPump.h"
#include "Kaldrevian/Files/FileTransferEngine.h"
#include "Platform/Core/DispatchQueue.h"
#include "Platform/Core/Localization.h"
#include "Platform/Core/RunLoop.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <set>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace WindowsRemoteClient {

namespace fs = std::filesystem;
using Kaldrevian::FileManifest;
using Kaldrevian::FileMessage;
using Kaldrevian::FileSafetyError;
using Kaldrevian::RemoteFile;
using Kaldrevian::SafeFileStore;
using Platform::Bytes;
using Platform::ByteView;
using Platform::UUID;

namespace {

// The staging copies: a serial queue whose thread runs at a lower priority,
// so a copy of up to 10 GiB never competes with the session.
Platform::DispatchQueue& copyQueue() {
    // Made on first use and never deleted, so no destructor runs at process exit while a copy may
    // still be using the queue.
    static auto* queue = new Platform::DispatchQueue("Quorrelix.files.copy");
    return *queue;
}
void lowerThisThread() {
    // The flag is per thread, so the priority is set once on each thread that copies. On Linux the
    // call with a thread id changes that thread alone. Its failure is ignored: the copy then runs
    // at the normal priority.
    thread_local bool lowered = false;
    if (lowered) return;
    lowered = true;
    (void)::setpriority(PRIO_PROCESS, ::gettid(), 10);
}

// Closes at the end of the scope, which also covers the throws in copyForUpload. A value below 0
// means that the open failed and nothing is closed.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// Copies at most size bytes and returns false on an error. Both ways of copying move the
// descriptors' own offsets, so the read and write loop can go on exactly where copy_file_range
// stopped.
bool copyBytes(int from, int to, std::int64_t size) {
    std::int64_t left = size;
    bool ranges = true;
    while (left > 0) {
        if (ranges) {
            // One call asks for at most 1 GiB (1 << 30), so 2.5 GiB takes three rounds or more. A
            // count shorter than asked is normal and only lowers what is left.
            const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, std::size_t(std::min<std::int64_t>(left, 1 << 30)), 0);
            if (n > 0) {
                left -= n;
                continue;
            }
            if (n == 0) return true; // the source ended early: what it holds is copied
            if (errno == EINTR) continue;
            // These errors say that the kernel or this pair of files cannot copy this way, so the
            // rest goes through the buffer. Another error, such as a full disk, would fail there
            // too and ends the copy.
            if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return false;
            ranges = false;
        }
        static thread_local std::vector<std::uint8_t> buffer(1 << 20);
        const ssize_t n = ::read(from, buffer.data(), std::size_t(std::min<std::int64_t>(left, std::int64_t(buffer.size()))));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        // A write may take less than it was given: with 1000 bytes read and 600 written, the next
        // round writes the 400 from offset 600.
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(to, buffer.data() + done, std::size_t(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            done += w;
        }
        left -= n;
    }
    return true;
}

} // namespace

// Returns the inode of the new file. The caller keeps it as proof of ownership, since later
// deletions go by name and number together. Each failure is reported as the same exception.
std::uint64_t WindowsFileTransfer::copyForUpload(const fs::path& source, int folder, const std::string& name) {
    if (!SafeFileStore::isValidName(name)) throw FileSafetyError::unsafeFile();
    Descriptor from;
    // O_NOFOLLOW refuses a link as the last path component. O_NONBLOCK keeps the open of a named
    // pipe from waiting for a writer; the pipe is then refused by the check for a regular file.
    from.fd = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (from.fd < 0) throw FileSafetyError::unsafeFile();
    struct stat st {};
    // Checked on the open descriptor and not on the path, so the answer holds for the very file
    // that is read. The size seen here also bounds the copy: bytes appended later are left out.
    if (::fstat(from.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > uploadLimit) throw FileSafetyError::unsafeFile();
    Descriptor to;
    // O_EXCL makes an existing name an error, so a file already in the folder is neither
    // overwritten nor taken for the copy.
    to.fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (to.fd < 0) throw FileSafetyError::unsafeFile();
    struct stat made {};
    if (::fstat(to.fd, &made) != 0 || !copyBytes(from.fd, to.fd, st.st_size)) {
        if (made.st_ino != 0) deleteIfOwned(folder, name, std::uint64_t(made.st_ino));
        throw FileSafetyError::unsafeFile();
    }
    return std::uint64_t(made.st_ino);
}

// NaN is tested first because clamp would hand it through, and converting it to int is undefined.
// The percentage is cut, not rounded: 0.999 shows 99%, and 1.5 is clamped to 1 and shows 100%.
std::string WindowsFileTransfer::progressText(const std::string& name, double fraction) {
    // A fraction outside 0...1, or none at all, never shows as such.
    const double f = std::isnan(fraction) ? 0.0 : std::clamp(fraction, 0.0, 1.0);
    return name + " · " + std::to_string(int(f * 100)) + "%";
}

void WindowsFileTransfer::installHandlers(const UUID& generation) {
    std::weak_ptr<WindowsFileTransfer> weak = weak_from_this();
    // Each handler goes through this check. The weak pointer keeps the engine's callbacks from
    // holding their owner alive, and the generation silences an engine whose connection has been
    // replaced.
    auto current = [weak, generation]() -> std::shared_ptr<WindowsFileTransfer> {
        auto self = weak.lock();
        return self && self->generation_ == generation ? self : nullptr;
    };
    engine_->onFiles = [current](const std::vector<RemoteFile>& files) {
        auto self = current();
        if (!self || !self->session->canReadFiles()) return;
        auto list = self->remoteFiles.get();
        std::set<std::string> seen;
        for (const auto& f : list) seen.insert(f.id);
        // Merges by id and keeps the first entry seen, so a listing may arrive in several messages
        // and repeat files without doubling them.
        for (const auto& f : files)
            if (seen.insert(f.id).second) list.push_back(f);
        const std::size_t count = list.size();
        self->remoteFiles = std::move(list);
        self->fileProgress = Platform::localized("파일 목록 ") + std::to_string(count) + Platform::localized("개");
    };
    // A progress the engine reports after the remote's answer already ended
    // the transfer would hide that answer's text.
    engine_->onProgress = [current](const std::string& name, double fraction) {
        auto self = current();
        if (!self || !self->transferring.get()) return;
        self->fileProgress = progressText(name, fraction);
    };
    engine_->onComplete = [current](const fs::path& file) {
        auto self = current();
        if (!self) return;
        self->receivedFile = file;
        self->transferring = false;
        self->requestedFile_.reset();
        self->incomingID_.reset();
        self->fileProgress = Platform::localized(receivedText);
        self->clearCheckpoint();
        if (self->engine_) self->engine_->setPermissions(false, false);
    };
    engine_->onFailure = [current](const std::string& text, bool) {
        if (auto self = current()) self->endTransfer(text, true);
    };
    pump_->onBlocked = [current] {
        if (auto self = current()) self->endTransfer(Platform::localized(blockedText), true);
    };
}

// The shared ending for failures, a blocked channel and a cancel by the remote. cancelEngine is
// false when the engine is about to read the remote's cancel message itself.
void WindowsFileTransfer::endTransfer(const std::string& text, bool cancelEngine) {
    if (cancelEngine && engine_) engine_->cancel();
    transferring = false;
    requestedFile_.reset();
    incomingID_.reset();
    // Must come before clearCheckpoint: the file number that allows the deletion is read from the
    // checkpoint.
    removeOutgoingCopy();
    clearCheckpoint();
    if (engine_) engine_->setPermissions(false, false);
    fileProgress = text;
}

void WindowsFileTransfer::requestListing() {
    retryIfFailed();
    if (!session->canReadFiles()) return;
    // Without an engine the wish is only noted, to be served once one exists.
    listWhenReady_ = engine_ == nullptr;
    remoteFiles = std::vector<RemoteFile>{};
    if (engine_) engine_->requestList();
}

void WindowsFileTransfer::download(const std::string& name) {
    retryIfFailed();
    if (!session->canReadFiles() || transferring || !SafeFileStore::isValidName(name) || !engine_) return;
    if (checkpoint.get()) {
        fileProgress = Platform::localized(pendingText);
        return;
    }
    // The checkpoint is saved before the PC is asked. receive accepts an offer only against a
    // checkpoint, and a request that could not be recorded is not sent.
    checkpoint = Checkpoint{Checkpoint::Direction::download, name, std::nullopt, std::nullopt};
    try {
        saveCheckpoint();
    } catch (const std::exception&) {
        clearCheckpoint();
        fileProgress = Platform::localized(intentSaveFailedText);
        return;
    }
    requestedFile_ = name;
    transferring = true;
    engine_->setPermissions(false, true);
    engine_->requestFile(name);
}

void WindowsFileTransfer::upload(const fs::path& file) {
    retryIfFailed();
    const std::string name = file.filename().string();
    if (!session->canWriteFiles() || transferring || !root_ || !store_ || !SafeFileStore::isValidName(name)) return;
    if (checkpoint.get()) {
        fileProgress = Platform::localized(pendingText);
        return;
    }
    // Taken now and compared when the copy is done, as the connection may change in between.
    const UUID generation = generation_;
    transferring = true;
    fileProgress = Platform::localized(stagingText);
    auto token = std::make_shared<Token>();
    copyTask_ = token;
    std::weak_ptr<WindowsFileTransfer> weak = weak_from_this();
    auto store = store_;
    copyQueue().async([weak, token, generation, store, file, name] {
        lowerThisThread();
        std::optional<std::uint64_t> fileNumber;
        try {
            fileNumber = copyForUpload(file, store->root, name);
        } catch (const std::exception&) {
            fileNumber.reset(); // told below as a failed copy
        }
        // The members are touched on the main actor only. If the object is gone by then, the
        // captured store still gives the folder from which the copy has to be deleted.
        Platform::MainActor::post([weak, token, generation, store, name, fileNumber] {
            if (auto self = weak.lock()) return self->finishUpload(token, generation, name, fileNumber);
            if (fileNumber) deleteIfOwned(store->root, name, *fileNumber);
        });
    });
}

void WindowsFileTransfer::finishUpload(const std::shared_ptr<Token>& token, const UUID& generation, const std::string& name,
                                       std::optional<std::uint64_t> fileNumber) {
    // A later upload may have put its own token here after a cancel; that one must stay.
    if (copyTask_ == token) copyTask_.reset();
    if (!fileNumber) {
        if (generation_ == generation && !token->cancelled) {
            transferring = false;
            fileProgress = Platform::localized(stagingFailedText);
        }
        return;
    }
    auto store = store_;
    if (token->cancelled || generation_ != generation || !store) {
        // The connection that asked for the copy is gone; so is its copy.
        if (store) deleteIfOwned(store->root, name, *fileNumber);
        return;
    }
    // The right to write may have been withdrawn while the copy ran, so it is asked again before
    // anything is offered.
    if (!session->canWriteFiles()) {
        deleteIfOwned(store->root, name, *fileNumber);
        transferring = false;
        fileProgress = Platform::localized(stagingFailedText);
        return;
    }
    outgoingCopy_ = *root_ / name;
    checkpoint = Checkpoint{Checkpoint::Direction::upload, name, std::nullopt, fileNumber};
    try {
        saveCheckpoint();
    } catch (const std::exception&) {
        // The copy just made would block every later upload of this name.
        deleteIfOwned(store->root, name, *fileNumber);
        outgoingCopy_.reset();
        clearCheckpoint();
        transferring = false;
        fileProgress = Platform::localized(stagingFailedText);
        return;
    }
    if (engine_) engine_->sendFile(name);
}

void WindowsFileTransfer::transmit(ByteView message, const UUID& generation) {
    if (generation != generation_) return;
    try {
        const FileMessage m = FileMessage::decode(message);
        if (const auto* offer = std::get_if<FileMessage::Offer>(&m.value)) {
            // Remembered so that receive can match the remote's cancel and completion to this
            // upload.
            outgoingID_ = offer->_0.id;
            if (checkpoint.get()) {
                auto c = *checkpoint.get();
                c.manifest = offer->_0;
                checkpoint = c;
                try {
                    saveCheckpoint();
                } catch (const std::exception&) {
                    // The offer waits for the checkpoint that names it.
                    cancel();
                    fileProgress = Platform::localized(manifestSaveFailedText);
                    return;
                }
            }
        }
    } catch (const Kaldrevian::Wire::DecodingError&) {
        // Not a file message this side reads: passed on unchanged.
    }
    if (pump_) pump_->enqueue(message);
}

void WindowsFileTransfer::receive(const Bytes& message, const UUID& generation, const std::string& peer) {
    if (generation != generation_) return;
    FileMessage m;
    try {
        m = FileMessage::decode(message);
    } catch (const Kaldrevian::Wire::DecodingError&) {
        return;
    }
    if (const auto* offer = std::get_if<FileMessage::Offer>(&m.value)) {
        const FileManifest& offered = offer->_0;
        // An offer passes only while a download runs, for the requested name, if the checkpoint
        // accepts it and no other id was taken before. Dropped offers do not reach the engine.
        const bool accepted = transferring && session->canReadFiles() && requestedFile_ && *requestedFile_ == offered.name &&
                              checkpoint.get() && checkpoint->accepts(offered) && (!incomingID_ || *incomingID_ == offered.id);
        if (!accepted) return;
        incomingID_ = offered.id;
        auto c = *checkpoint.get();
        c.manifest = offered;
        checkpoint = c;
        try {
            saveCheckpoint();
        } catch (const std::exception&) {
            cancel();
            fileProgress = Platform::localized(manifestSaveFailedText);
            return;
        }
    } else if (const auto* cancelled = std::get_if<FileMessage::Cancel>(&m.value)) {
        if ((incomingID_ && *incomingID_ == cancelled->_0) || (outgoingID_ && *outgoingID_ == cancelled->_0))
            endTransfer(Platform::localized(remoteCancelledText), false);
    } else if (const auto* complete = std::get_if<FileMessage::Complete>(&m.value)) {
        // A completion for another id is dropped. The matching one resets outgoingID_ through
        // removeOutgoingCopy, so a repeated completion is dropped as well.
        if (!outgoingID_ || *outgoingID_ != complete->_0) return;
        transferring = false;
        fileProgress = Platform::localized(sentText);
        removeOutgoingCopy();
        clearCheckpoint();
    }
    if (engine_) engine_->receive(message, peer);
}

bool WindowsFileTransfer::canResume() const {
    if (!session->canTransferFiles() || !engine_) return false;
    // After a reconnection nothing is transferring, so a durable checkpoint with a manifest is
    // needed. A transfer that still runs may resume without one.
    const bool withManifest = durable_ && checkpoint.get() && checkpoint->manifest;
    if (!transferring && !withManifest) return false;
    if (checkpoint.get() && checkpoint->direction == Checkpoint::Direction::upload) return session->canWriteFiles();
    return session->canReadFiles();
}

void WindowsFileTransfer::resume() {
    retryIfFailed();
    if (!canResume() || !checkpoint.get()) return;
    const Checkpoint c = *checkpoint.get();
    const bool download = c.direction == Checkpoint::Direction::download;
    if (download) {
        requestedFile_ = c.name;
        incomingID_ = c.manifest ? std::optional(c.manifest->id) : std::nullopt;
        outgoingID_.reset();
    } else {
        requestedFile_.reset();
        incomingID_.reset();
        outgoingID_ = c.manifest ? std::optional(c.manifest->id) : std::nullopt;
    }
    transferring = true;
    fileProgress = Platform::localized(resumingText);
    engine_->setPermissions(false, download);
    engine_->resume();
}

void WindowsFileTransfer::cancel() {
    // The running copy is not interrupted. Its token is marked, and finishUpload deletes the
    // finished file when it sees the mark.
    if (copyTask_) copyTask_->cancelled = true;
    copyTask_.reset();
    if (engine_) engine_->cancel();
    requestedFile_.reset();
    incomingID_.reset();
    removeOutgoingCopy();
    clearCheckpoint();
    transferring = false;
    fileProgress = Platform::localized(cancelledText);
    // Last, so that a preparation which failed over the old checkpoint is tried again without it.
    retryIfFailed();
}

// Deletes only with a recorded file number, so a foreign file under the same name is left alone.
// The path and the id are forgotten in either case.
void WindowsFileTransfer::removeOutgoingCopy() {
    if (outgoingCopy_ && store_ && checkpoint.get() && checkpoint->ownedFileNumber)
        deleteIfOwned(store_->root, outgoingCopy_->filename().string(), *checkpoint->ownedFileNumber);
    outgoingCopy_.reset();
    outgoingID_.reset();
}

} // namespace WindowsRemoteClient
