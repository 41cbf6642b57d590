// Photos pasted from a viewer into the folder the owner's file manager shows:
// one batch at a time on the "file-transfer" channel, each frame tagged with
// its batch id, received by a temporary engine over that folder.
#include "Kaldrevian/Agent/AgentModel.h"
#include "Kaldrevian/Files/FileMessage.h"
#include "Platform/Core/Localization.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <vector>

namespace Kaldrevian {

namespace {
constexpr const char* refusalText = "Finder에서 저장할 폴더를 열고 다시 붙여넣으세요.";

const Platform::Log& pasteLog() {
    static const Platform::Log log("com.telvorani.kaldrevian.agent", "PhotoPaste");
    return log;
}
} // namespace

bool AgentModel::pasteTargetProtected(const std::filesystem::path& target) const {
    namespace fs = std::filesystem;
    // Resolved first: a link or ".." must not lead past the rules below.
    char* real = ::realpath(target.c_str(), nullptr);
    if (!real) return true;
    const fs::path resolved(real);
    std::free(real);
    for (const auto& part : resolved.relative_path())
        if (!part.empty() && part.native()[0] == '.') return true;
    // The folders the desktop's programs read their settings and autostart
    // entries from, and the host's own state, by device and inode.
    std::vector<fs::path> guarded;
    const char* home = std::getenv("HOME");
    auto xdg = [&](const char* name, const char* fallback) {
        const char* value = std::getenv(name);
        if (value && *value == '/') guarded.emplace_back(value);
        else if (home && *home) guarded.push_back(fs::path(home) / fallback);
    };
    xdg("XDG_CONFIG_HOME", ".config");
    xdg("XDG_DATA_HOME", ".local/share");
    xdg("XDG_STATE_HOME", ".local/state");
    if (environment.stateFolder) guarded.push_back(*environment.stateFolder);
    std::vector<std::pair<dev_t, ino_t>> ids;
    for (const auto& folder : guarded) {
        struct stat st{};
        if (::stat(folder.c_str(), &st) == 0) ids.emplace_back(st.st_dev, st.st_ino);
    }
    for (fs::path at = resolved;; at = at.parent_path()) {
        struct stat st{};
        if (::stat(at.c_str(), &st) != 0) return true;
        for (const auto& [dev, ino] : ids)
            if (st.st_dev == dev && st.st_ino == ino) return true;
        if (at == at.root_path() || at.parent_path() == at) break;
    }
    return false;
}

std::optional<std::filesystem::path> AgentModel::finderPasteTarget() const {
    if (pasteTargetProvider) return pasteTargetProvider();
    return environment.fileManagerFolder ? environment.fileManagerFolder() : std::nullopt;
}

void AgentModel::rejectFinderPhotos(FileChannelPump& pump, const UUID& batch) {
    Bytes json;
    try {
        json = FileMessage{FileMessage::Failure{Platform::localized(refusalText)}}.encode();
    } catch (const std::exception& e) {
        pasteLog().error("paste_refusal_unencoded", {Platform::Log::pub("reason", std::string(e.what()))});
        return;
    }
    pump.enqueue(FileFrame::frame(json, batch));
}

void AgentModel::discardFinderPhotoReceiver() {
    if (finderPhotoReceiver) finderPhotoReceiver->close();
    finderPhotoReceiver.reset();
    finderPhotoBatch.reset();
}

void AgentModel::receiveFinderPhotos(const UUID& batch, const Bytes& payload, const std::string& ownerID,
                                     const std::shared_ptr<FileChannelPump>& pump) {
    auto refuse = [&] {
        if (pump) rejectFinderPhotos(*pump, batch);
    };
    // 1.
    if (!fileWriteAllowed() || !clipboardAllowed() || !input->enabled || screenLockState() == 1 || assistanceActive.get()) {
        discardFinderPhotoReceiver();
        refuse();
        return;
    }
    // 2.
    if (payload.empty()) {
        if (finderPhotoBatch == batch) discardFinderPhotoReceiver();
        return;
    }
    // 3.
    if (payload.size() == 1 && payload[0] == 0x01) {
        if (finderPhotoBatch) return refuse();
        const auto target = finderPasteTarget();
        if (!target) return refuse();
        if (pasteTargetProtected(*target)) {
            pasteLog().notice("paste_target_refused", {Platform::Log::priv("folder", target->string())});
            return refuse();
        }
        std::shared_ptr<SafeFileStore> store;
        try {
            store = SafeFileStore::open(*target);
        } catch (const FileSafetyError&) {
            return refuse();
        }
        auto receiver = newTransferEngine(store, true);
        finderPhotoBatch = batch;
        if (finderPhotoReceiver) finderPhotoReceiver->close();
        finderPhotoReceiver = receiver;
        receiver->setPermissions(false, true);
        std::weak_ptr<AgentModel> weak = weak_from_this();
        std::weak_ptr<FileChannelPump> weakPump = pump;
        receiver->attach(ownerID, [weak, weakPump, batch](ByteView data) {
            // A finished or replaced batch never talks on the channel.
            auto m = weak.lock();
            auto p = weakPump.lock();
            if (!m || !p || m->finderPhotoBatch != batch) return;
            p->enqueue(FileTransferEngine::frame(data, batch));
        });
        if (onFileEvent) onFileEvent({FileEvent::Kind::photoPaste, {}, 0, 0, *target});
        return;
    }
    // 4.
    FileMessage message;
    try {
        message = FileMessage::decode(payload);
    } catch (const std::exception&) {
        return; // not a message of a batch: ignored
    }
    if (auto offer = std::get_if<FileMessage::Offer>(&message.value); offer && !offer->_0.isValid()) return refuse();
    // A batch carries offers, chunks, finishes and cancels; other cases are dropped.
    const auto& v = message.value;
    if (!std::holds_alternative<FileMessage::Offer>(v) && !std::holds_alternative<FileMessage::Chunk>(v) &&
        !std::holds_alternative<FileMessage::Finish>(v) && !std::holds_alternative<FileMessage::Cancel>(v))
        return;
    if (finderPhotoBatch != batch) return refuse();
    if (finderPhotoReceiver) finderPhotoReceiver->receive(payload, ownerID);
}

} // namespace Kaldrevian
