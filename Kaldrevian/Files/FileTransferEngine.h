#pragma once
// Moves whole files between this device and one peer over an ordered
// message channel: one transfer at a time, checked end to end with SHA-256,
// resumable from a journal. All state lives on the engine's serial queue;
// everything that leaves it (transmit, callbacks) goes through the main actor.
#include "Kaldrevian/Files/FileMessage.h"
#include "Kaldrevian/Files/TransferJournal.h"
#include "Platform/Core/Clock.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace Kaldrevian {

// Where an engine's work runs: a serial queue with a delayed step.
class FileEngineExecutor {
public:
    virtual ~FileEngineExecutor() = default;
    virtual void post(std::function<void()> work) = 0;
    virtual void postAfter(Platform::Duration delay, std::function<void()> work) = 0;
    // A serial dispatch queue of that label, delays through a timer queue.
    static std::shared_ptr<FileEngineExecutor> queue(const std::string& label = "Quorrelix.files");
    // The main actor's run loop itself (tests drive it in virtual time).
    static std::shared_ptr<FileEngineExecutor> mainActor();
};

class FileTransferEngine : public std::enable_shared_from_this<FileTransferEngine> {
public:
    using Transmit = std::function<void(ByteView)>;
    using Checkpoint = TransferJournal::Checkpoint;

    static constexpr std::size_t messageLimit = 16384;
    static constexpr std::int64_t chunkSize = 8192;
    static constexpr std::int64_t window = 65536;
    static constexpr std::size_t listingBatch = 32;
    static constexpr Platform::Duration pacing = std::chrono::milliseconds(16);
    static constexpr std::size_t peerTextLimit = 200;
    static constexpr bool supported = true;

    // Texts the engine reports (localisation keys).
    static constexpr const char* identityText = "파일 전송 기기 신원을 확인할 수 없습니다.";
    static constexpr const char* restoreText = "이전 전송을 복원하지 못했습니다. 취소한 뒤 파일을 다시 선택하세요.";
    static constexpr const char* prepareText = "파일을 준비할 수 없습니다.";
    static constexpr const char* readText = "파일 읽기 실패";
    static constexpr const char* validationText = "파일 전송 검증 실패. 파일 이름·권한·남은 공간을 확인하세요.";

    // No disk access; an empty journal root means the default one. A
    // temporary engine keeps no journal, removes its partial file on close
    // and sends windowed.
    FileTransferEngine(std::shared_ptr<SafeFileStore> store, bool temporaryTransfer, std::filesystem::path journalRoot = {},
                       std::shared_ptr<FileEngineExecutor> executor = nullptr);
    virtual ~FileTransferEngine();
    FileTransferEngine(const FileTransferEngine&) = delete;
    FileTransferEngine& operator=(const FileTransferEngine&) = delete;

    const std::shared_ptr<SafeFileStore> store;
    const bool temporaryTransfer;

    // Set and called on the main actor.
    std::function<void(const std::vector<RemoteFile>&)> onFiles;
    std::function<void(const std::string& name, double fraction)> onProgress;
    std::function<void(const std::string& name)> onSent;
    std::function<void(const std::filesystem::path& file)> onComplete;
    // A text to show; fromPeer marks the peer's own words, which are not the
    // application's and are shown as the peer's.
    std::function<void(const std::string& text, bool fromPeer)> onFailure;

    // Every operation enqueues and returns at once.
    virtual void attach(const std::string& peerID, Transmit transmit);
    virtual void detach();
    virtual void close(std::function<void()> completion = nullptr);
    virtual void cancel();
    virtual void setPermissions(bool read, bool write);
    virtual void receive(ByteView message, const std::string& peerID);
    virtual void requestList();
    virtual void requestFile(const std::string& name);
    virtual void sendFile(const std::string& name);
    virtual void resume();

    // The owner's view, posted to the main actor; changes nothing.
    struct Transfer {
        FileManifest manifest;
        std::int64_t offset = 0;
        bool operator==(const Transfer&) const = default;
    };
    struct Snapshot {
        std::optional<std::string> peerID;
        std::optional<Transfer> sender; // offset: confirmed by the peer
        bool serving = false;           // the sender answers the peer's get
        std::optional<Transfer> receiver;
        std::optional<FileManifest> completed;
    };
    virtual void state(std::function<void(const Snapshot&)> callback);

    // The permissions last handed to setPermissions (the owner's side).
    bool readAllowed() const { return requestedRead_; }
    bool writeAllowed() const { return requestedWrite_; }

    static Bytes frame(ByteView payload, const Platform::UUID& batch) { return FileFrame::frame(payload, batch); }
    static std::optional<std::pair<Platform::UUID, Bytes>> parseFrame(ByteView bytes) { return FileFrame::parse(bytes); }
    // The peer's failure text as it may be shown: 200 scalars at most, no
    // control or bidirectional-control characters, well-formed UTF-8.
    static std::string peerText(std::string_view text);

private:
    // A refusal after which the transfer of that id cannot go on: the peer
    // hears the failure and then `cancel`, so that its side ends too.
    struct TransferEnded : std::runtime_error {
        explicit TransferEnded(const Platform::UUID& id) : std::runtime_error("transfer ended"), id(id) {}
        Platform::UUID id;
    };
    struct Live {
        FileManifest manifest;
        FileHandle handle;
        std::int64_t offset = 0;
    };

    // Queue side.
    void enqueue(std::function<void(FileTransferEngine&)> work);
    void send(const FileMessage& message);
    void fail(const std::string& text, bool tellPeer);
    void reportProgress(const std::string& name, std::int64_t done, std::int64_t total);
    void mainPost(std::function<void(FileTransferEngine&)> work);
    void renewGeneration() { generation_ = Platform::UUID::random(); }
    void bind(const std::string& peerID, Transmit transmit);
    void handle(ByteView message, const std::string& peerID);
    void dispatch(const FileMessage& message);
    void handleCancel(const Platform::UUID& id);
    void handleResume();
    void writeJournal(const FileManifest& manifest, TransferDirection direction);
    void removeJournal();
    void closeTransfers(bool removeTemporaryPartial);
    // Sending (FileTransferEngineSending.cpp).
    void prepareSend(const std::string& name, bool serving);
    void serveList();
    void deliverListing(std::vector<RemoteFile> batch);
    void handleReadyOrAck(const Platform::UUID& id, std::int64_t offset, bool ack);
    void pumpSender();
    void sendPacedChunk(const Platform::UUID& generation, const Platform::UUID& id, std::int64_t offset);
    void handleComplete(const Platform::UUID& id);
    // Receiving (FileTransferEngineReceiving.cpp).
    void handleOffer(const FileManifest& manifest);
    void handleChunk(const Platform::UUID& id, std::int64_t offset, const Bytes& bytes);
    void handleFinish(const Platform::UUID& id);
    // Drops the receiver, its partial file and the journal.
    void abandonReceiver();

    std::shared_ptr<FileEngineExecutor> executor_;
    std::optional<TransferJournal> journal_;
    std::optional<Live> receiver_, sender_;
    std::int64_t sentThrough_ = 0;
    bool senderRequiresRead_ = false;
    std::optional<FileManifest> completed_;
    std::optional<std::string> peerID_;
    Platform::UUID generation_ = Platform::UUID::random();
    Transmit transmit_;
    bool allowRead_ = false, allowWrite_ = false;
    std::atomic<bool> requestedRead_{false}, requestedWrite_{false};
};

} // namespace Kaldrevian
