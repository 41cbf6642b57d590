/*
 * Decides what the file copy-paste panel may do at each moment and passes permitted actions on to
 * the transfer object. The queries read the switch, the session and the transfer state afresh on
 * each call, so a caller has to ask again after a change. update() drives the life cycle: it binds
 * and lists on first showing or on a new transfer key, and closes when availability is lost.
 * Closing only asks the owner to dismiss the panel; disappear() is what unbinds the session.
 */
#include "Kaldrevian/Interface/ClipboardFilesPanel.h"

#include "WindowsRemoteClient/Settings/WindowsFileTransfer.h"

namespace Kaldrevian::Interface {

using WindowsRemoteClient::WindowsFileTransfer;

// Members are built in declaration order, so files reads options before options_ takes its
// contents, and it uses session because s has already been moved from.
ClipboardFilesPanelModel::ClipboardFilesPanelModel(std::shared_ptr<WindowsTransferConnection> s, Options options)
    : session(std::move(s)),
      files(WindowsFileTransfer::make(session, options.journalFolder, options.filesFolder, options.executor)),
      options_(std::move(options)) {}

ClipboardFilesPanelModel::~ClipboardFilesPanelModel() { disappear(); }

bool ClipboardFilesPanelModel::isAvailable() const {
    return options_.enabled && options_.enabled() && session->canUseClipboard() && session->canTransferFiles();
}
bool ClipboardFilesPanelModel::canPaste() const {
    return isAvailable() && session->canWriteFiles() && !files->transferring.get();
}
bool ClipboardFilesPanelModel::canRefresh() const { return isAvailable() && session->canReadFiles(); }
bool ClipboardFilesPanelModel::canFetch() const { return canRefresh() && !files->transferring.get(); }
bool ClipboardFilesPanelModel::canCopyReceived() const { return canRefresh() && files->receivedFile.get().has_value(); }
bool ClipboardFilesPanelModel::canResume() const { return isAvailable() && files->canResume(); }
bool ClipboardFilesPanelModel::canCancel() const { return files->transferring.get() || files->canResume(); }

void ClipboardFilesPanelModel::paste() {
    if (!canPaste()) return;
    const auto urls = options_.pasteboard ? options_.pasteboard->fileURLs() : std::vector<std::filesystem::path>{};
    // No pasteboard, an empty one and two files all end here with nothing sent; only a count of
    // one clears an earlier error.
    if (urls.size() != 1) {
        pasteError = true;
        return;
    }
    pasteError = false;
    files->sendFile(urls.front());
}

void ClipboardFilesPanelModel::refresh() { files->requestListing(); }

void ClipboardFilesPanelModel::fetch(const std::string& name) {
    if (!isAvailable() || !session->canReadFiles()) return;
    files->requestFile(name);
}

void ClipboardFilesPanelModel::copyReceived() {
    if (!isAvailable() || !session->canReadFiles()) return;
    const auto received = files->receivedFile.get();
    if (!received || !options_.pasteboard) return;
    options_.pasteboard->clearAndWriteFile(*received);
}

void ClipboardFilesPanelModel::resume() { files->resume(); }
void ClipboardFilesPanelModel::cancel() { files->cancel(); }

void ClipboardFilesPanelModel::update() {
    if (gone_ || closed_) return;
    const bool available = isAvailable();
    if (!shown_) {
        shown_ = true;
        wasAvailable_ = available;
        runKeyedTask();
        return;
    }
    if (wasAvailable_ && !available) {
        wasAvailable_ = false;
        close();
        return;
    }
    wasAvailable_ = available;
    // With key "A" stored, another "A" does nothing, while "B" binds and lists again.
    if (session->transferKey() != key_) runKeyedTask();
}

void ClipboardFilesPanelModel::runKeyedTask() {
    // Stored before binding, so an update() arriving during the bind finds the key unchanged and
    // does not start over.
    key_ = session->transferKey();
    if (!isAvailable()) {
        close();
        return;
    }
    files->bindSession();
    files->requestListing();
}

void ClipboardFilesPanelModel::close() {
    if (closed_) return;
    // Never reset: dismiss runs at most once, and a closed model ignores further updates.
    closed_ = true;
    if (options_.dismiss) options_.dismiss();
}

void ClipboardFilesPanelModel::disappear() {
    if (gone_) return;
    // Set first, so changes reported by the cancel or unbind below cannot make update() bind
    // again.
    gone_ = true;
    // Unbinding keeps a saved checkpoint for "전송 재개"; a transfer without
    // one (or whose checkpoint lives only in this object, for a session that
    // cannot resume) could never be resumed, so it is cancelled, not left hanging.
    const bool resumable = files->isDurable() && files->checkpoint.get().has_value();
    if (files->transferring.get() && !resumable) files->cancel();
    files->unbindSession();
}

} // namespace Kaldrevian::Interface
