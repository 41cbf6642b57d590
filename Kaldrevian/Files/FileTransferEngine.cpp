// The engine's state, its binding to a peer, the intake of messages,
// cancellation and reporting.
#include "Kaldrevian/Files/FileTransferEngine.h"
#include "Platform/Core/DispatchQueue.h"
#include "Platform/Core/Localization.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/RunLoop.h"
#include "Platform/Core/TimerQueue.h"

#include <cctype>
#include <unistd.h>

namespace Kaldrevian {

namespace {

class QueueExecutor : public FileEngineExecutor {
public:
    explicit QueueExecutor(const std::string& label)
        : queue_(std::make_shared<Platform::DispatchQueue>(label)), timers_(std::make_shared<Platform::TimerQueue>(label + ".pacing")) {}
    ~QueueExecutor() override {
        // Dropped from the timer's own thread when a delayed step held the
        // engine last: the timer queue then ends by itself.
    }
    void post(std::function<void()> work) override { queue_->async(std::move(work)); }
    void postAfter(Platform::Duration delay, std::function<void()> work) override {
        std::weak_ptr<Platform::DispatchQueue> weak = queue_;
        timers_->after(std::chrono::duration_cast<std::chrono::nanoseconds>(delay), [weak, work = std::move(work)]() mutable {
            if (auto q = weak.lock()) q->async(std::move(work));
        });
    }

private:
    std::shared_ptr<Platform::DispatchQueue> queue_;
    std::shared_ptr<Platform::TimerQueue> timers_;
};

class MainActorExecutor : public FileEngineExecutor {
public:
    void post(std::function<void()> work) override { Platform::MainActor::post(std::move(work)); }
    void postAfter(Platform::Duration delay, std::function<void()> work) override {
        Platform::MainActor::after(delay, std::move(work));
    }
};

bool isPeerID(const std::string& id) {
    if (id.size() != 64) return false;
    for (char c : id)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

const Platform::Log& filesLog() {
    static const Platform::Log log("com.telvorani.kaldrevian.agent", "Files");
    return log;
}

} // namespace

std::shared_ptr<FileEngineExecutor> FileEngineExecutor::queue(const std::string& label) {
    return std::make_shared<QueueExecutor>(label);
}
std::shared_ptr<FileEngineExecutor> FileEngineExecutor::mainActor() { return std::make_shared<MainActorExecutor>(); }

FileTransferEngine::FileTransferEngine(std::shared_ptr<SafeFileStore> store, bool temporaryTransfer,
                                       std::filesystem::path journalRoot, std::shared_ptr<FileEngineExecutor> executor)
    : store(std::move(store)), temporaryTransfer(temporaryTransfer),
      executor_(executor ? std::move(executor) : FileEngineExecutor::queue()) {
    // Temporary engines never touch a journal: they have none.
    if (!temporaryTransfer && this->store) journal_.emplace(this->store, std::move(journalRoot));
}

FileTransferEngine::~FileTransferEngine() = default;

std::string FileTransferEngine::peerText(std::string_view text) {
    std::string out;
    std::size_t scalars = 0;
    for (std::size_t i = 0; i < text.size() && scalars < peerTextLimit;) {
        const auto c0 = static_cast<unsigned char>(text[i]);
        std::size_t len = c0 < 0x80 ? 1 : (c0 & 0xE0) == 0xC0 ? 2 : (c0 & 0xF0) == 0xE0 ? 3 : (c0 & 0xF8) == 0xF0 ? 4 : 0;
        if (len == 0 || i + len > text.size()) {
            ++i; // a malformed byte is dropped
            continue;
        }
        char32_t cp = len == 1 ? c0 : char32_t(c0 & (0x7F >> len));
        bool ok = true;
        for (std::size_t k = 1; k < len; ++k) {
            const auto b = static_cast<unsigned char>(text[i + k]);
            if ((b & 0xC0) != 0x80) ok = false;
            cp = (cp << 6) | (b & 0x3F);
        }
        static constexpr char32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
        if (!ok || cp < minimum[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            ++i;
            continue;
        }
        ++scalars;
        const bool control = cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || (cp >= 0x202A && cp <= 0x202E) ||
                             (cp >= 0x2066 && cp <= 0x2069) || cp == 0x200E || cp == 0x200F || cp == 0x061C;
        if (!control) out.append(text.substr(i, len));
        i += len;
    }
    return out;
}

// ---- plumbing ----

void FileTransferEngine::enqueue(std::function<void(FileTransferEngine&)> work) {
    std::weak_ptr<FileTransferEngine> weak = weak_from_this();
    executor_->post([weak, work = std::move(work)] {
        if (auto self = weak.lock()) work(*self);
    });
}

void FileTransferEngine::mainPost(std::function<void(FileTransferEngine&)> work) {
    std::weak_ptr<FileTransferEngine> weak = weak_from_this();
    Platform::MainActor::post([weak, work = std::move(work)] {
        if (auto self = weak.lock()) work(*self);
    });
}

void FileTransferEngine::send(const FileMessage& message) {
    Bytes json;
    try {
        json = message.encode();
    } catch (const Wire::EncodingError&) {
        return; // dropped silently
    }
    if (json.size() > messageLimit || !transmit_) return;
    Platform::MainActor::post([t = transmit_, json = std::move(json)] { t(json); });
}

void FileTransferEngine::fail(const std::string& text, bool tellPeer) {
    if (tellPeer) send(FileMessage{FileMessage::Failure{text}});
    mainPost([text](FileTransferEngine& e) {
        if (e.onFailure) e.onFailure(Platform::localized(text), false);
    });
}

void FileTransferEngine::reportProgress(const std::string& name, std::int64_t done, std::int64_t total) {
    const double fraction = total == 0 ? 1.0 : double(done) / double(total);
    mainPost([name, fraction](FileTransferEngine& e) {
        if (e.onProgress) e.onProgress(name, fraction);
    });
}

void FileTransferEngine::writeJournal(const FileManifest& manifest, TransferDirection direction) {
    if (temporaryTransfer || !journal_) return;
    if (!peerID_) throw FileSafetyError::unsafeFile();
    journal_->write(*peerID_, manifest, direction);
}

void FileTransferEngine::removeJournal() {
    if (journal_ && peerID_) journal_->remove(*peerID_);
}

void FileTransferEngine::closeTransfers(bool removeTemporaryPartial) {
    if (receiver_) {
        if (receiver_->handle) (void)::fsync(receiver_->handle.fd());
        SafeFileStore::closeQuietly(receiver_->handle);
        if (removeTemporaryPartial && temporaryTransfer) store->removePartial(receiver_->manifest.id);
    }
    if (sender_) SafeFileStore::closeQuietly(sender_->handle);
    receiver_.reset();
    sender_.reset();
    completed_.reset();
}

// ---- public operations ----

void FileTransferEngine::attach(const std::string& peerID, Transmit transmit) {
    enqueue([peerID, transmit = std::move(transmit)](FileTransferEngine& e) mutable { e.bind(peerID, std::move(transmit)); });
}

void FileTransferEngine::bind(const std::string& peerID, Transmit transmit) {
    if (!isPeerID(peerID)) {
        mainPost([](FileTransferEngine& e) {
            if (e.onFailure) e.onFailure(Platform::localized(identityText), false);
        });
        return;
    }
    renewGeneration();
    transmit_ = nullptr;
    if (!peerID_ || *peerID_ != peerID) {
        closeTransfers(false);
        peerID_ = peerID;
        if (journal_) {
            bool failed = false;
            try {
                auto restored = journal_->restore(peerID);
                if (restored.sender) {
                    senderRequiresRead_ = restored.sender->requiresRead;
                    sentThrough_ = 0;
                    sender_ = Live{restored.sender->manifest, std::move(restored.sender->handle), 0};
                }
                if (restored.receiver)
                    receiver_ = Live{restored.receiver->manifest, std::move(restored.receiver->handle), restored.receiver->offset};
                completed_ = restored.completed;
                failed = restored.rewriteFailed;
            } catch (const std::exception& error) {
                filesLog().error("journal_restore_failed", {Platform::Log::pub("reason", std::string(error.what()))});
                failed = true;
            }
            if (failed)
                mainPost([](FileTransferEngine& e) {
                    if (e.onFailure) e.onFailure(Platform::localized(restoreText), false);
                });
        }
    }
    transmit_ = std::move(transmit);
}

void FileTransferEngine::detach() {
    enqueue([](FileTransferEngine& e) {
        e.transmit_ = nullptr;
        e.renewGeneration();
    });
}

void FileTransferEngine::close(std::function<void()> completion) {
    enqueue([completion = std::move(completion)](FileTransferEngine& e) {
        e.transmit_ = nullptr;
        e.renewGeneration();
        e.closeTransfers(true);
        e.peerID_.reset();
        if (completion) Platform::MainActor::post(completion);
    });
}

void FileTransferEngine::cancel() {
    enqueue([](FileTransferEngine& e) {
        if (e.receiver_) {
            e.send(FileMessage{FileMessage::Cancel{e.receiver_->manifest.id}});
            SafeFileStore::closeQuietly(e.receiver_->handle);
            e.store->removePartial(e.receiver_->manifest.id);
            e.receiver_.reset();
        }
        if (e.sender_) {
            e.send(FileMessage{FileMessage::Cancel{e.sender_->manifest.id}});
            SafeFileStore::closeQuietly(e.sender_->handle);
            e.sender_.reset();
        }
        e.renewGeneration();
        e.removeJournal();
        e.completed_.reset();
    });
}

void FileTransferEngine::setPermissions(bool read, bool write) {
    requestedRead_ = read;
    requestedWrite_ = write;
    enqueue([read, write](FileTransferEngine& e) {
        e.allowRead_ = read;
        e.allowWrite_ = write;
    });
}

void FileTransferEngine::receive(ByteView message, const std::string& peerID) {
    enqueue([bytes = Bytes(message.begin(), message.end()), peerID](FileTransferEngine& e) { e.handle(bytes, peerID); });
}

void FileTransferEngine::requestList() {
    enqueue([](FileTransferEngine& e) { e.send(FileMessage{FileMessage::List{}}); });
}

void FileTransferEngine::requestFile(const std::string& name) {
    enqueue([name](FileTransferEngine& e) { e.send(FileMessage{FileMessage::Get{name}}); });
}

void FileTransferEngine::sendFile(const std::string& name) {
    enqueue([name](FileTransferEngine& e) { e.prepareSend(name, false); });
}

void FileTransferEngine::resume() {
    enqueue([](FileTransferEngine& e) {
        if (e.sender_) {
            if (e.senderRequiresRead_ && !e.allowRead_) return;
            e.send(FileMessage{FileMessage::Offer{e.sender_->manifest}});
        } else {
            e.send(FileMessage{FileMessage::Resume{}});
        }
    });
}

void FileTransferEngine::state(std::function<void(const Snapshot&)> callback) {
    enqueue([callback = std::move(callback)](FileTransferEngine& e) {
        Snapshot s;
        s.peerID = e.peerID_;
        if (e.sender_) s.sender = Transfer{e.sender_->manifest, e.sender_->offset};
        s.serving = e.sender_ && e.senderRequiresRead_;
        if (e.receiver_) s.receiver = Transfer{e.receiver_->manifest, e.receiver_->offset};
        s.completed = e.completed_;
        Platform::MainActor::post([callback, s] { callback(s); });
    });
}

// ---- intake ----

void FileTransferEngine::handle(ByteView message, const std::string& peerID) {
    // A wrong or missing peer gets no answer at all.
    if (!peerID_ || *peerID_ != peerID) return;
    try {
        if (message.size() > messageLimit) throw FileSafetyError::tooLarge();
        dispatch(FileMessage::decode(message));
    } catch (const TransferEnded& ended) {
        fail(validationText, true);
        // A photo-paste batch is answered only with ready, ack, complete and failure.
        if (!temporaryTransfer) send(FileMessage{FileMessage::Cancel{ended.id}});
    } catch (const std::exception& error) {
        filesLog().notice("file_message_refused", {Platform::Log::pub("reason", std::string(error.what()))});
        fail(validationText, true);
    }
}

void FileTransferEngine::dispatch(const FileMessage& message) {
    std::visit(
        [&](const auto& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, FileMessage::List>) {
                if (!allowRead_) throw FileSafetyError::unsafeFile();
                serveList();
            } else if constexpr (std::is_same_v<M, FileMessage::Listing>) {
                deliverListing(m._0);
            } else if constexpr (std::is_same_v<M, FileMessage::Get>) {
                if (!allowRead_) throw FileSafetyError::unsafeFile();
                prepareSend(m._0, true);
            } else if constexpr (std::is_same_v<M, FileMessage::Offer>) {
                try {
                    handleOffer(m._0);
                } catch (const TransferEnded&) {
                    throw;
                } catch (const std::exception& error) {
                    filesLog().notice("offer_refused", {Platform::Log::pub("reason", std::string(error.what()))});
                    // A partial kept for this very manifest still resumes.
                    if (receiver_ && receiver_->manifest == m._0) throw;
                    throw TransferEnded(m._0.id);
                }
            } else if constexpr (std::is_same_v<M, FileMessage::Ready>) {
                handleReadyOrAck(m._0, m._1, false);
            } else if constexpr (std::is_same_v<M, FileMessage::Ack>) {
                handleReadyOrAck(m._0, m._1, true);
            } else if constexpr (std::is_same_v<M, FileMessage::Chunk>) {
                if (!allowWrite_) throw FileSafetyError::conflict();
                handleChunk(m._0, m._1, m._2);
            } else if constexpr (std::is_same_v<M, FileMessage::Finish>) {
                if (!allowWrite_) throw FileSafetyError::conflict();
                handleFinish(m._0);
            } else if constexpr (std::is_same_v<M, FileMessage::Complete>) {
                handleComplete(m._0);
            } else if constexpr (std::is_same_v<M, FileMessage::Cancel>) {
                handleCancel(m._0);
            } else if constexpr (std::is_same_v<M, FileMessage::Resume>) {
                handleResume();
            } else if constexpr (std::is_same_v<M, FileMessage::Failure>) {
                // Never answered, and shown as the peer's words, not ours.
                mainPost([text = peerText(m._0)](FileTransferEngine& e) {
                    if (e.onFailure) e.onFailure(text, true);
                });
            }
        },
        message.value);
}

void FileTransferEngine::handleCancel(const Platform::UUID& id) {
    if (receiver_ && receiver_->manifest.id == id) {
        SafeFileStore::closeQuietly(receiver_->handle);
        store->removePartial(id);
        receiver_.reset();
        removeJournal();
    }
    if (sender_ && sender_->manifest.id == id) {
        SafeFileStore::closeQuietly(sender_->handle);
        sender_.reset();
        removeJournal();
    }
}

void FileTransferEngine::handleResume() {
    if (sender_) {
        if (senderRequiresRead_ && !allowRead_) throw FileSafetyError::unsafeFile();
        send(FileMessage{FileMessage::Offer{sender_->manifest}});
    } else if (receiver_) {
        if (!allowWrite_) throw FileSafetyError::unsafeFile();
        send(FileMessage{FileMessage::Ready{receiver_->manifest.id, receiver_->offset}});
    }
}

} // namespace Kaldrevian
