// The sending side: offering a chosen or requested file, serving listings,
// moving the file chunk by chunk as the peer confirms it, and its end.
#include "Kaldrevian/Files/FileTransferEngine.h"
#include "Platform/Core/RunLoop.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace Kaldrevian {

namespace {
// One positioned read of at most `count` bytes; none on failure.
std::optional<Bytes> readAt(int fd, std::int64_t offset, std::int64_t count) {
    Bytes out(static_cast<size_t>(count));
    for (;;) {
        const ssize_t n = ::pread(fd, out.data(), out.size(), off_t(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt; // an error, or the file shrank
        out.resize(size_t(n));
        return out;
    }
}
} // namespace

void FileTransferEngine::prepareSend(const std::string& name, bool serving) {
    try {
        if (sender_ || receiver_) throw FileSafetyError::conflict();
        const auto digest = store->digest(name);
        FileManifest manifest{Platform::UUID::random(), name, digest.size, digest.sha256};
        FileHandle handle = store->openFile(name, O_RDONLY, false);
        senderRequiresRead_ = serving;
        sentThrough_ = 0;
        sender_ = Live{manifest, std::move(handle), 0};
        try {
            writeJournal(manifest, serving ? TransferDirection::serving : TransferDirection::sending);
        } catch (...) {
            // A sender left installed without a journal or an offer would
            // refuse every later file as busy.
            SafeFileStore::closeQuietly(sender_->handle);
            sender_.reset();
            throw;
        }
        send(FileMessage{FileMessage::Offer{manifest}});
    } catch (const std::exception&) {
        fail(prepareText, true);
    }
}

void FileTransferEngine::serveList() {
    const auto listing = store->list();
    std::size_t start = 0;
    do {
        const std::size_t end = std::min(listing.size(), start + listingBatch);
        send(FileMessage{FileMessage::Listing{std::vector<RemoteFile>(listing.begin() + std::ptrdiff_t(start),
                                                                      listing.begin() + std::ptrdiff_t(end))}});
        start = end;
    } while (start < listing.size());
}

void FileTransferEngine::deliverListing(std::vector<RemoteFile> batch) {
    std::erase_if(batch, [](const RemoteFile& f) { return !SafeFileStore::isValidName(f.id) || f.size < 0; });
    mainPost([batch = std::move(batch)](FileTransferEngine& e) {
        if (e.onFiles) e.onFiles(batch);
    });
}

void FileTransferEngine::handleReadyOrAck(const Platform::UUID& id, std::int64_t offset, bool ack) {
    if (senderRequiresRead_ && !allowRead_) throw FileSafetyError::unsafeFile();
    if (!sender_ || sender_->manifest.id != id || offset < 0 || offset > sender_->manifest.size)
        throw FileSafetyError::conflict();
    if (temporaryTransfer) {
        if (ack) {
            if (offset <= sender_->offset || offset > sentThrough_) throw FileSafetyError::conflict();
        } else {
            sentThrough_ = offset;
        }
    }
    sender_->offset = offset;
    pumpSender();
}

void FileTransferEngine::pumpSender() {
    if (!sender_) return;
    if (senderRequiresRead_ && !allowRead_) return;
    const FileManifest& m = sender_->manifest;
    reportProgress(m.name, sender_->offset, m.size);
    if (sender_->offset == m.size) {
        send(FileMessage{FileMessage::Finish{m.id}});
        return;
    }
    if (temporaryTransfer) {
        const std::int64_t end = std::min(sender_->offset + window, m.size);
        while (sentThrough_ < end) {
            auto bytes = readAt(sender_->handle.fd(), sentThrough_, std::min(end - sentThrough_, chunkSize));
            if (!bytes) return fail(readText, true);
            const auto n = std::int64_t(bytes->size());
            send(FileMessage{FileMessage::Chunk{m.id, sentThrough_, std::move(*bytes)}});
            sentThrough_ += n;
        }
        return;
    }
    std::weak_ptr<FileTransferEngine> weak = weak_from_this();
    executor_->postAfter(pacing, [weak, generation = generation_, id = m.id, offset = sender_->offset] {
        if (auto self = weak.lock()) self->sendPacedChunk(generation, id, offset);
    });
}

void FileTransferEngine::sendPacedChunk(const Platform::UUID& generation, const Platform::UUID& id, std::int64_t offset) {
    if (generation != generation_) return;
    if (!transmit_) return;
    if (senderRequiresRead_ && !allowRead_) return;
    // The sender may have ended meanwhile (complete, cancel) without a new
    // generation: its descriptor is gone then, and a reused number must not be read.
    if (!sender_ || sender_->manifest.id != id) return;
    auto bytes = readAt(sender_->handle.fd(), offset, chunkSize);
    if (!bytes) return fail(readText, true);
    send(FileMessage{FileMessage::Chunk{id, offset, std::move(*bytes)}});
}

void FileTransferEngine::handleComplete(const Platform::UUID& id) {
    if (!sender_ || sender_->manifest.id != id) throw FileSafetyError::conflict();
    if (!sender_->handle.reset()) throw FileSafetyError::io();
    const FileManifest m = sender_->manifest;
    sender_.reset();
    removeJournal();
    reportProgress(m.name, m.size, m.size);
    mainPost([name = m.name](FileTransferEngine& e) {
        if (e.onSent) e.onSent(name);
    });
}

} // namespace Kaldrevian
