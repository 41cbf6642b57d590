// The file switches and the received-files folder: restored at start and
// after the keychain restore, kept in the user defaults, passed to the file
// engine and to the viewer.
#include "Kaldrevian/Agent/AgentModel.h"
#include "Kaldrevian/Agent/SharedFolder.h"
#include "Kaldrevian/Files/FileTypes.h"
#include "Platform/Core/Settings.h"

#include <unistd.h>

namespace Kaldrevian {

namespace {
constexpr const char* readKey = "media.allowRead";
constexpr const char* writeKey = "media.allowWrite";
constexpr const char* folderKey = "media.sharedFolder";
constexpr const char* initializedKey = "media.sharedFolderInitialized";
constexpr const char* unreachableText = "공유 폴더에 접근할 수 없습니다. 다시 선택해 주세요.";
constexpr const char* staleText = "공유 폴더를 다시 선택해 주세요.";
constexpr const char* downloadsText = "다운로드 폴더 접근을 허용하거나 받을 폴더를 선택해 주세요.";

const Platform::Log& filesLog() {
    static const Platform::Log log("com.telvorani.kaldrevian.agent", "SharedFolder");
    return log;
}

// A defaults write that fails leaves the switch as it is in memory; the next save writes it again.
template <class F> bool written(const char* what, F f) {
    // The result lets a caller chain writes with && and stop at the first one that failed.
    try {
        f();
        return true;
    } catch (const std::exception& e) {
        filesLog().error("defaults_write_failed",
                         {Platform::Log::pub("what", std::string(what)), Platform::Log::pub("reason", std::string(e.what()))});
        return false;
    }
}
} // namespace

void AgentModel::saveFilePermissions() {
    // While restoring, the setters must not save: an existing installation with no stored write
    // switch gets false as its fallback, and that would be stored as if it had been chosen.
    if (!preferencesReady || restoringFilePreferences) return;
    written(readKey, [&] { defaults().set(readKey, Platform::Json::Value(allowFileRead.get())); });
    written(writeKey, [&] { defaults().set(writeKey, Platform::Json::Value(allowFileWrite.get())); });
}

void AgentModel::setAllowFileRead(bool v) {
    allowFileRead = v;
    saveFilePermissions();
    if (fileEngine) {
        // The engine is given the effective permissions, not the switches: an account grant or a
        // code connection can narrow them. Both values go together because one call sets both.
        const auto [read, write] = effectiveFilePermissions();
        fileEngine->setPermissions(read, write);
    }
    sendSessionReady();
}

void AgentModel::setAllowFileWrite(bool v) {
    allowFileWrite = v;
    saveFilePermissions();
    if (fileEngine) {
        const auto [read, write] = effectiveFilePermissions();
        fileEngine->setPermissions(read, write);
    }
    sendSessionReady();
}

void AgentModel::restoreFilePreferences() {
    restoringFilePreferences = true;
    // Decides what a switch that was never stored means: on for a new installation or during the
    // first setup, off otherwise.
    const bool fallback = isNewHostInstallation.get() || firstSetup().active;
    auto& d = defaults();
    setAllowFileRead(d.boolean(readKey).value_or(fallback));
    setAllowFileWrite(d.boolean(writeKey).value_or(fallback));
    if (fallback) {
        // The setters above saved nothing, so the fallback is written here, and just for keys that
        // have no value; a stored choice stays as it is.
        if (!d.value(readKey)) written(readKey, [&] { d.set(readKey, Platform::Json::Value(allowFileRead.get())); });
        if (!d.value(writeKey)) written(writeKey, [&] { d.set(writeKey, Platform::Json::Value(allowFileWrite.get())); });
    }
    std::optional<Bytes> bookmarkData;
    try {
        bookmarkData = d.data(folderKey);
    } catch (const std::exception&) {
        // Present but empty, not absent: absence would mean that no folder was ever stored.
        bookmarkData = Bytes{}; // stored but unreadable: a folder that cannot be reached
    }
    if (bookmarkData) {
        std::optional<SharedFolderBookmark> bookmark;
        try {
            bookmark = SharedFolderBookmark::decode(*bookmarkData);
        } catch (const std::exception&) {
            bookmark.reset();
        }
        // A missing bookmark counts as failed, so data that could not be read or decoded shows the
        // same text as a folder that did not resolve. It also means `bookmark` is set wherever its
        // path is used below.
        const auto resolution = bookmark ? bookmark->resolve() : SharedFolderBookmark::Resolution::failed;
        if (resolution == SharedFolderBookmark::Resolution::failed)
            fileProgress = std::string(unreachableText);
        else if (resolution == SharedFolderBookmark::Resolution::stale)
            fileProgress = std::string(staleText);
        else if (!setFileRoot(bookmark->path))
            fileProgress = std::string(unreachableText);
    } else if (fallback && !d.value(folderKey) && !d.value(initializedKey) && allowFileRead.get() &&
               allowFileWrite.get() && !hasArgument("--ui-preview")) {
        const auto downloads = environment.downloadsFolder();
        const auto bookmark = downloads ? SharedFolderBookmark::make(*downloads) : std::nullopt;
        // Runs from left to right and stops at the first failure: the bookmark is stored only for
        // a folder that setFileRoot accepted, and the initialized mark is set only once the
        // bookmark is stored. If setFileRoot fails, neither is written and a later restore can try
        // again.
        const bool stored = bookmark && setFileRoot(*downloads) &&
                            written(folderKey, [&] { d.setData(folderKey, bookmark->encode()); }) &&
                            written(initializedKey, [&] { d.set(initializedKey, Platform::Json::Value(true)); });
        if (!stored) fileProgress = std::string(downloadsText);
    }
    restoringFilePreferences = false;
}

bool AgentModel::fileSharingConfigured() {
    if (!firstSetup().active) return false;
    // Asking can therefore change state: without an engine the switches are read again and the
    // stored folder is attached. The engine is tested once more below because the restore may not
    // have produced one.
    if (!fileEngine) restoreFilePreferences();
    return fileEngine && allowMacFileRead_ && allowFileRead.get() && allowFileWrite.get();
}

} // namespace Kaldrevian
