// The received-files folder: the owner's choice through the folder panel,
// the engine over the opened folder with its status line, and clearing the
// choice again.
#include "Kaldrevian/Agent/AgentModel.h"
#include "Kaldrevian/Agent/SharedFolder.h"
#include "Kaldrevian/Files/FileMessage.h"
#include "Platform/Core/Localization.h"
#include "Platform/Core/Settings.h"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace Kaldrevian {

namespace {
constexpr const char* agentModelReceivedFilesFolderKey = "media.sharedFolder";
// Set both when a folder is chosen and when the choice is cleared. True with no stored folder
// therefore means the owner cleared it, not that none was ever picked.
constexpr const char* agentModelReceivedFilesInitializedKey = "media.sharedFolderInitialized";

// Built on first use, so it doesn't depend on the order in which static objects are initialized.
const Platform::Log& agentModelReceivedFilesFilesLog() {
    static const Platform::Log log("com.telvorani.kaldrevian.agent", "SharedFolder");
    return log;
}
} // namespace

std::string AgentModel::fileProgressText(const std::string& name, double fraction) {
    // The engine reports 0...1; anything else must still make a line, and a
    // conversion of NaN or an out-of-range value to an integer is undefined.
    const double clamped = std::isnan(fraction) ? 0.0 : std::clamp(fraction, 0.0, 1.0);
    // The conversion truncates: 0.999 gives 99%, so 100% appears only when the fraction reaches 1.
    return name + " \u00B7 " + std::to_string(int(clamped * 100)) + "%";
}

// A set makeTransferEngine replaces the default engine entirely; the journal root is passed only
// to the default one.
std::shared_ptr<FileTransferEngine> AgentModel::newTransferEngine(std::shared_ptr<SafeFileStore> store, bool temporary) {
    if (makeTransferEngine) return makeTransferEngine(std::move(store), temporary);
    return std::make_shared<FileTransferEngine>(std::move(store), temporary, environment.transferJournalRoot);
}

void AgentModel::chooseReceivedFilesFolder() {
    if (!folderPanel) {
        // Logged once per process, however often the owner asks for the panel.
        static std::once_flag once;
        std::call_once(once, [] {
            agentModelReceivedFilesFilesLog().notice("folder_panel_unsupported", {Platform::Log::pub("state", std::string("unsupported here"))});
        });
        return;
    }
    const auto chosen = folderPanel(Platform::localized("iPhone·iPad에서 보낸 파일을 저장할 폴더를 선택하세요."));
    if (!chosen) return;
    useReceivedFilesFolder(*chosen);
}

// Returns whether the folder is now in use. When the bookmark can't be made or the folder is
// refused on opening, the previous engine and the stored choice stay as they were.
bool AgentModel::useReceivedFilesFolder(const std::filesystem::path& chosen) {
    const auto bookmark = SharedFolderBookmark::make(chosen);
    try {
        if (!bookmark) throw FileSafetyError::unsafeFile();
        makeFileEngine(chosen);
    } catch (const FileSafetyError&) {
        fileProgress = Platform::localized("폴더를 안전하게 열 수 없습니다.");
        return false;
    }
    // A failed settings write is only logged. The engine already runs over the folder, so the
    // choice holds for this run and the result is still true.
    try {
        defaults().setData(agentModelReceivedFilesFolderKey, bookmark->encode());
        defaults().set(agentModelReceivedFilesInitializedKey, Platform::Json::Value(true));
    } catch (const std::exception& e) {
        agentModelReceivedFilesFilesLog().error("defaults_write_failed", {Platform::Log::pub("what", std::string(agentModelReceivedFilesFolderKey)),
                                                   Platform::Log::pub("reason", std::string(e.what()))});
    }
    return true;
}

// Opening the store and building the engine come first because they can throw; the old engine is
// touched only after both succeed. A refused link, for example, leaves the earlier folder working.
void AgentModel::makeFileEngine(const std::filesystem::path& folder) {
    // 1, 2.
    auto store = SafeFileStore::open(folder);
    auto engine = newTransferEngine(store, false);
    // 3.
    if (fileEngine) {
        fileEngine->cancel();
        fileEngine->detach();
    }
    // 4.
    fileRoot = folder.string();
    fileEngine = engine;
    fileFolder = folder.string();
    const auto [read, write] = effectiveFilePermissions();
    // Permissions are in place before the engine is handed to a live session below.
    engine->setPermissions(read, write);
    // 5.
    std::weak_ptr<AgentModel> weak = weak_from_this();
    // The model owns the engine and the engine owns these callbacks, so a strong pointer here
    // would form a cycle. A callback that outlives the model does nothing.
    auto tell = [weak](FileEvent event) {
        auto m = weak.lock();
        if (m && m->onFileEvent) m->onFileEvent(event);
    };
    engine->onProgress = [weak, tell](const std::string& name, double fraction) {
        auto m = weak.lock();
        if (!m) return;
        m->fileProgress = fileProgressText(name, fraction);
        tell({FileEvent::Kind::progress, name, 0, fraction, {}});
    };
    engine->onFailure = [weak, tell](const std::string& message, bool fromPeer) {
        auto m = weak.lock();
        if (!m) return;
        // The peer's own words are shown as its words, after its name.
        if (fromPeer) {
            // With no device name, a peer's "disk full" shows as "Viewer: disk full"; a local
            // failure is shown without a prefix.
            const std::string device = m->activeDeviceName.empty() ? std::string("Viewer") : m->activeDeviceName;
            m->fileProgress = device + ": " + message;
        } else {
            m->fileProgress = message;
        }
        tell({FileEvent::Kind::failure, m->fileProgress.get(), 0, 0, {}});
    };
    engine->onComplete = [weak, tell, folder](const std::filesystem::path& file) {
        auto m = weak.lock();
        if (!m) return;
        m->fileProgress = file.filename().string() + Platform::localized(" 수신 검증 완료");
        // With the error code, a file already moved or deleted is reported with size 0 instead of
        // throwing out of the callback.
        std::error_code error;
        const auto size = std::filesystem::file_size(file, error);
        tell({FileEvent::Kind::received, file.filename().string(), error ? 0 : std::int64_t(size), 1, folder});
    };
    engine->onSent = [tell](const std::string& name) { tell({FileEvent::Kind::sent, name, 0, 1, {}}); };
    // 6, 7.
    if (auto peer = currentPeer()) startFileSession(peer);
    sendSessionReady();
}

// Unlike useReceivedFilesFolder, this neither stores the choice nor writes a failure to the status
// line.
bool AgentModel::setFileRoot(const std::filesystem::path& folder) {
    try {
        makeFileEngine(folder);
        return true;
    } catch (const FileSafetyError&) {
        return false;
    }
}

// Each settings write has its own try block, so a failure in one is logged and the rest of the
// clearing still runs.
void AgentModel::clearReceivedFilesFolder() {
    // 1.
    try {
        defaults().set(agentModelReceivedFilesInitializedKey, Platform::Json::Value(true));
    } catch (const std::exception& e) {
        agentModelReceivedFilesFilesLog().error("defaults_write_failed", {Platform::Log::pub("what", std::string(agentModelReceivedFilesInitializedKey)),
                                                   Platform::Log::pub("reason", std::string(e.what()))});
    }
    // 2, 3.
    setAllowFileRead(false);
    setAllowFileWrite(false);
    // 4.
    if (fileEngine) {
        fileEngine->cancel();
        fileEngine->detach();
    }
    fileEngine.reset();
    // 5, 6.
    discardFinderPhotoReceiver();
    // The pump is shared, so dropping this pointer alone may not end it. The reset moves it to a
    // new generation, which any other holder can see.
    if (filePump) filePump->reset();
    filePump.reset();
    // 7.
    fileRoot.reset();
    fileFolder = Platform::localized("폴더 선택 안 됨");
    fileProgress = std::string();
    // 8, 9.
    try {
        defaults().remove(agentModelReceivedFilesFolderKey);
    } catch (const std::exception& e) {
        agentModelReceivedFilesFilesLog().error("defaults_write_failed", {Platform::Log::pub("what", std::string(agentModelReceivedFilesFolderKey)),
                                                   Platform::Log::pub("reason", std::string(e.what()))});
    }
    sendSessionReady();
}

// The engine may be gone by the time the pump blocks; the status line is set either way. It is
// detached but not cancelled here, unlike when the folder is replaced or cleared.
void AgentModel::onFilePumpBlocked(const std::weak_ptr<FileTransferEngine>& engine) {
    if (auto e = engine.lock()) e->detach();
    fileProgress = Platform::localized("파일 전송 일시 중단 · Viewer에서 재개하세요.");
}

} // namespace Kaldrevian
