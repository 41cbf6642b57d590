#pragma once
// File transfer in a viewer window: one engine, pump and store per connection
// of a session's file channel, the one status text, one transfer at a time,
// the checkpoint that lets a transfer with a Windows PC outlive its
// connection, the staged copy of a file being sent, and the filter that lets
// through only the remote's answers to what this side asked. Main actor.
#include "Kaldrevian/Files/FileMessage.h"
#include "Kaldrevian/Viewer/WindowsClientInterface.h"
#include "Platform/Core/ByteTypes.h"
#include "Platform/Core/Published.h"
#include "Platform/Core/UUID.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Kaldrevian {
class FileTransferEngine;
class FileChannelPump;
class FileEngineExecutor;
} // namespace Kaldrevian

namespace WindowsRemoteClient {

// Which file, which direction, which manifest, and which staged file belongs
// to an upload; stored as "intent.json" in a durable connection's storage folder.
struct WindowsTransferCheckpoint {
    enum class Direction { download, upload };
    Direction direction = Direction::download;
    std::string name;
    std::optional<Kaldrevian::FileManifest> manifest;
    // Upload only: the inode of the staged copy when it was made.
    std::optional<std::uint64_t> ownedFileNumber;
    bool operator==(const WindowsTransferCheckpoint&) const = default;

    static constexpr const char* fileName = "intent.json";
    static constexpr std::size_t fileLimit = 4096;

    bool isValid() const;
    bool accepts(const Kaldrevian::FileManifest& offered) const;
    // One JSON object; absent optionals are left out.
    Platform::Bytes encode() const;
    // The parser's and the decoder's errors pass on; an invalid record is
    // FileSafetyError::unsafeFile.
    static WindowsTransferCheckpoint decode(Platform::ByteView json);

    // Relative to the storage folder's descriptor, never through a link.
    // None when there is no file; unsafeFile for anything but a regular file
    // of at most 4,096 bytes.
    static std::optional<WindowsTransferCheckpoint> load(int folder);
    // A 0600 temporary file, fsync, then a rename over "intent.json".
    static void save(int folder, const WindowsTransferCheckpoint& checkpoint);
    static void remove(int folder) noexcept;
};

// A tear-down that others wait for; finished once the old engine has closed.
class WindowsTransferClosing {
public:
    bool finished() const { return finished_; }
    // Runs at once (posted) when already finished.
    static void after(const std::shared_ptr<WindowsTransferClosing>& closing, std::function<void()> then);
    void finish();

private:
    bool finished_ = false;
    std::vector<std::function<void()>> waiters_;
};

class WindowsFileTransfer : public std::enable_shared_from_this<WindowsFileTransfer> {
public:
    using Connection = Kaldrevian::WindowsTransferConnection;
    using Checkpoint = WindowsTransferCheckpoint;

    static constexpr std::int64_t uploadLimit = 10737418240;

    // Texts (localisation keys).
    static constexpr const char* chooseText = "파일을 선택해 주세요.";
    static constexpr const char* pendingText = "이전 전송을 재개하거나 취소한 뒤 새 파일을 선택해 주세요.";
    static constexpr const char* stagingText = "보낼 파일을 준비하고 있어요.";
    static constexpr const char* stagingFailedText = "파일을 준비하지 못했어요. 같은 이름이나 접근 권한을 확인해 주세요.";
    static constexpr const char* intentSaveFailedText = "전송 정보를 저장하지 못했어요.";
    static constexpr const char* storageFailedText = "파일 저장소를 준비하지 못했어요.";
    static constexpr const char* restoredText = "이전 전송이 있어요. 전송 재개를 눌러 주세요.";
    static constexpr const char* resumingText = "이전 전송을 확인하고 있어요.";
    static constexpr const char* receivedText = "파일 수신·SHA-256 검증 완료";
    static constexpr const char* sentText = "파일 전송 완료";
    static constexpr const char* remoteCancelledText = "PC에서 전송을 취소했어요.";
    static constexpr const char* manifestSaveFailedText = "전송 재개 정보를 저장하지 못했어요.";
    static constexpr const char* blockedText = "파일 전송이 멈췄어요. 파일을 다시 선택해 주세요.";
    static constexpr const char* cancelledText = "전송 취소";

    // $XDG_DATA_HOME/zorvik/WindowsTransferJournals and the documents folder
    // + "/Transfers/Windows".
    static std::filesystem::path defaultStorageBase();
    static std::filesystem::path defaultFilesBase();

    // The session is held strongly. The executor is the engines' (their own
    // queue when none is given).
    static std::shared_ptr<WindowsFileTransfer> make(std::shared_ptr<Connection> session,
                                                     std::optional<std::filesystem::path> storageBase = std::nullopt,
                                                     std::optional<std::filesystem::path> filesBase = std::nullopt,
                                                     std::shared_ptr<Kaldrevian::FileEngineExecutor> executor = nullptr);
    ~WindowsFileTransfer();
    WindowsFileTransfer(const WindowsFileTransfer&) = delete;
    WindowsFileTransfer& operator=(const WindowsFileTransfer&) = delete;

    const std::shared_ptr<Connection> session;
    const std::filesystem::path storageBase, filesBase;

    Platform::ChangeNotifier changes;
    Platform::Published<std::vector<Kaldrevian::RemoteFile>> remoteFiles{changes};
    Platform::Published<std::string> fileProgress{changes, chooseText};
    Platform::Published<std::optional<std::filesystem::path>> receivedFile{changes};
    Platform::Published<bool> transferring{changes, false};
    Platform::Published<std::optional<Checkpoint>> checkpoint{changes};

    // Connection (WindowsFileTransfer.cpp).
    void connect();
    void disconnect();
    void invalidate(bool preserve);

    // Operations (WindowsFileTransferOperations.cpp). None reports an error;
    // every outcome is a text in fileProgress.
    void requestListing();
    void download(const std::string& name);
    void upload(const std::filesystem::path& file);
    bool canResume() const;
    void resume();
    void cancel();
    void removeOutgoingCopy();

    // The clipboard-files panel's names.
    void bindSession() { connect(); }
    void unbindSession() { disconnect(); }
    void sendFile(const std::filesystem::path& file) { upload(file); }
    void requestFile(const std::string& name) { download(name); }

    // Copies source into the folder under name, fd to fd: the source opened
    // without following a link and checked to be a regular file of at most
    // 10 GiB, the destination created 0600, never over an existing file.
    // Returns the new file's inode; FileSafetyError::unsafeFile otherwise.
    static std::uint64_t copyForUpload(const std::filesystem::path& source, int folder, const std::string& name);

    // What the owner reads besides the published values.
    bool hasEngine() const { return engine_ != nullptr; }
    bool isDurable() const { return durable_; }
    bool isPreparing() const { return preparing_ != nullptr; }
    bool preparationFailed() const { return preparationFailed_; }
    const std::optional<std::filesystem::path>& filesFolder() const { return root_; }
    std::optional<std::filesystem::path> checkpointURL() const { return checkpointURL_; }
    std::optional<Platform::UUID> binding() const { return binding_; }
    const std::shared_ptr<WindowsTransferClosing>& closing() const { return closing_; }
    // "name · 42%": the fraction clamped to 0...1 (none counts as 0), truncated.
    static std::string progressText(const std::string& name, double fraction);
    // The engine's peer id for a remote key: hex SHA-256.
    static std::string peerID(Platform::ByteView remoteKey);

private:
    struct Token {
        bool cancelled = false;
    };
    WindowsFileTransfer(std::shared_ptr<Connection> session, std::filesystem::path storageBase, std::filesystem::path filesBase,
                        std::shared_ptr<Kaldrevian::FileEngineExecutor> executor);

    // Connection steps.
    struct Preparation {
        std::shared_ptr<Token> token;
        Platform::UUID generation;
        Platform::Bytes remoteKey;
        std::filesystem::path files, storage;
    };
    void prepareStorage(Preparation p);
    bool preparationCurrent(const Preparation& p) const;
    void waitForFolder(Preparation p);
    void buildConnection(const Preparation& p);
    void failPreparation(const Preparation& p);
    // A failed preparation is tried again by the next user operation.
    void retryIfFailed();

    // Checkpoint steps (WindowsTransferCheckpoint.cpp).
    void saveCheckpoint();
    void clearCheckpoint();
    void restoreCheckpoint(int filesFolder, const std::filesystem::path& files);
    // True when the staged file under name is still the regular file of that inode.
    static bool owns(int folder, const std::string& name, std::uint64_t fileNumber);
    static void deleteIfOwned(int folder, const std::string& name, std::uint64_t fileNumber) noexcept;

    // Operation steps.
    void transmit(Platform::ByteView message, const Platform::UUID& generation);
    void receive(const Platform::Bytes& message, const Platform::UUID& generation, const std::string& peerID);
    void finishUpload(const std::shared_ptr<Token>& token, const Platform::UUID& generation, const std::string& name,
                      std::optional<std::uint64_t> fileNumber);
    // The engine cancelled, the staged copy and the checkpoint gone, nothing granted.
    void endTransfer(const std::string& text, bool cancelEngine);
    void installHandlers(const Platform::UUID& generation);

    std::shared_ptr<Kaldrevian::FileEngineExecutor> executor_;
    std::shared_ptr<Kaldrevian::FileTransferEngine> engine_;
    std::shared_ptr<Kaldrevian::FileChannelPump> pump_;
    std::shared_ptr<Kaldrevian::SafeFileStore> store_;
    std::optional<std::filesystem::path> root_;
    std::optional<std::filesystem::path> storageFolder_;
    std::shared_ptr<int> storageFd_; // closed with its last holder
    std::optional<std::string> key_;
    std::optional<Platform::UUID> binding_;
    Platform::UUID generation_ = Platform::UUID::random();
    bool listWhenReady_ = false;
    std::optional<std::string> requestedFile_;
    std::optional<Platform::UUID> incomingID_, outgoingID_;
    std::optional<std::filesystem::path> outgoingCopy_;
    std::shared_ptr<Token> copyTask_, preparing_;
    std::shared_ptr<WindowsTransferClosing> closing_;
    bool durable_ = false;
    bool preparationFailed_ = false;
    std::optional<std::filesystem::path> checkpointURL_;
};

} // namespace WindowsRemoteClient
