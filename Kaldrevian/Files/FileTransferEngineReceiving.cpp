// The receiving side: accepting offers, writing chunks at exactly the
// expected offset, and verifying and publishing the whole file.
#include "Kaldrevian/Files/FileTransferEngine.h"
#include "Platform/Core/Log.h"

#include <cerrno>
#include <unistd.h>

namespace Kaldrevian {

namespace {
const Platform::Log& fileTransferEngineReceivingFilesLog() {
    static const Platform::Log log("com.telvorani.kaldrevian.agent", "Files");
    return log;
}

bool writeAll(int fd, const Bytes& bytes, std::int64_t offset) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, off_t(offset + std::int64_t(done)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}
} // namespace

void FileTransferEngine::handleOffer(const FileManifest& manifest) {
    if (!allowWrite_ || !manifest.isValid() || sender_) throw FileSafetyError::unsafeFile();
    if (completed_ && *completed_ == manifest) {
        const auto d = store->digest(manifest.name);
        if (d.sha256 != manifest.sha256 || d.size != manifest.size) throw FileSafetyError::integrity();
        send(FileMessage{FileMessage::Complete{manifest.id}});
        return;
    }
    if (receiver_ && receiver_->manifest != manifest) {
        // A receiver whose publication failed holds nothing that can finish.
        if (receiver_->handle) throw FileSafetyError::conflict();
        abandonReceiver();
    }
    const std::int64_t held = receiver_ ? receiver_->offset : 0;
    // Refused at once what could only end at publication or with a full disk.
    if (!receiver_ && store->nameTaken(manifest.name)) throw FileSafetyError::conflict();
    if (const auto room = store->writableSpace(); room && manifest.size - held > *room) throw FileSafetyError::io();
    if (!receiver_) {
        FileHandle handle = store->createPartial(manifest);
        receiver_ = Live{manifest, std::move(handle), 0};
        // A journal failure refuses the offer; the receiver stays, and a
        // re-offer finds it.
        writeJournal(manifest, TransferDirection::receiving);
    }
    send(FileMessage{FileMessage::Ready{manifest.id, receiver_->offset}});
}

void FileTransferEngine::abandonReceiver() {
    if (!receiver_) return;
    SafeFileStore::closeQuietly(receiver_->handle);
    store->removePartial(receiver_->manifest.id);
    receiver_.reset();
    removeJournal();
}

void FileTransferEngine::handleChunk(const Platform::UUID& id, std::int64_t offset, const Bytes& bytes) {
    if (!allowWrite_ || !receiver_ || receiver_->manifest.id != id || offset != receiver_->offset || bytes.empty() ||
        std::int64_t(bytes.size()) > chunkSize || offset + std::int64_t(bytes.size()) > receiver_->manifest.size)
        throw FileSafetyError::conflict();
    if (!receiver_->handle) throw FileSafetyError::io();
    if (!writeAll(receiver_->handle.fd(), bytes, offset)) {
        // A full disk ends the transfer: its partial would only hold the space.
        if (errno == ENOSPC || errno == EDQUOT) {
            abandonReceiver();
            throw TransferEnded(id);
        }
        throw FileSafetyError::io();
    }
    receiver_->offset = offset + std::int64_t(bytes.size());
    send(FileMessage{FileMessage::Ack{id, receiver_->offset}});
    reportProgress(receiver_->manifest.name, receiver_->offset, receiver_->manifest.size);
}

void FileTransferEngine::handleFinish(const Platform::UUID& id) {
    if (!allowWrite_ || !receiver_ || receiver_->manifest.id != id || receiver_->offset != receiver_->manifest.size)
        throw FileSafetyError::conflict();
    const FileManifest manifest = receiver_->manifest;
    try {
        if (receiver_->handle) {
            const bool synced = ::fsync(receiver_->handle.fd()) == 0;
            const bool closed = receiver_->handle.reset();
            if (!synced || !closed) throw FileSafetyError::io();
        }
        store->publish(manifest);
    } catch (const FileSafetyError& error) {
        // Linked but the partial name stayed: the file is whole and visible.
        if (!error.published()) {
            // A file that failed its check, or whose name is taken, can never
            // be published: nothing of it stays on either side.
            fileTransferEngineReceivingFilesLog().notice("publication_failed", {Platform::Log::pub("name", manifest.name),
                                                                              Platform::Log::pub("reason", std::string(error.what()))});
            abandonReceiver();
            throw TransferEnded(manifest.id);
        }
        fileTransferEngineReceivingFilesLog().error("partial_unlink_failed", {Platform::Log::pub("name", manifest.name)});
    }
    completed_ = manifest;
    // From here the file is verified and published: nothing below refuses it.
    try {
        writeJournal(manifest, TransferDirection::completed);
    } catch (const std::exception& error) {
        fileTransferEngineReceivingFilesLog().error("journal_write_failed", {Platform::Log::pub("reason", std::string(error.what()))});
    }
    receiver_.reset();
    send(FileMessage{FileMessage::Complete{manifest.id}});
    mainPost([file = store->url / manifest.name](FileTransferEngine& e) {
        if (e.onComplete) e.onComplete(file);
    });
}

} // namespace Kaldrevian
