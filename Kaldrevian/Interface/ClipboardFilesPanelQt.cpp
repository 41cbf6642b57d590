// The copy-paste panel's adapter: the rules' values as one QML map, read
// again on every change of the session, the viewer or the transfer.
#include "Kaldrevian/Interface/ClipboardFilesPanelQt.h"

#include "Kaldrevian/Interface/ClipboardFilesPanel.h"
#include "Kaldrevian/Interface/SessionControlsState.h"
#include "Kaldrevian/Viewer/MacAssistanceViewer.h"
#include "Platform/Core/Log.h"
#include "Platform/X11/Clipboard.h"
#include "WindowsRemoteClient/Settings/WindowsFileTransfer.h"

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QVariantList>
#include <QVariantMap>

namespace Kaldrevian::Interface {

namespace {

Platform::Log logger("com.telvorani.kaldrevian", "ClipboardFiles");

QString clipboardFilesPanelQtQ(const std::string& s) { return QString::fromStdString(s); }

// One clipboard connection for every panel: a copied file stays offered
// after the panel that put it there has closed.
std::shared_ptr<Platform::Pasteboard> desktopClipboard() {
    // Opened on the first call and kept for the life of the process. A failed open is kept too: it
    // is logged once and not retried, pasting then reports an error and copying a received file
    // does nothing.
    static std::shared_ptr<Platform::Pasteboard> clipboard = [] {
        std::shared_ptr<Platform::Pasteboard> opened = Platform::X11::ClipboardPasteboard::open(std::nullopt);
        if (!opened) logger.info("clipboard_files_unavailable", {Platform::Log::pub("reason", "no X clipboard here")});
        return opened;
    }();
    return clipboard;
}

// Lets QML drive the panel's model. Any observed change first runs the model's update() and then
// emits stateChanged, upon which QML reads the whole map again.
class ClipboardFilesAdapter : public QObject {
    Q_OBJECT
    Q_PROPERTY(QVariantMap state READ state NOTIFY stateChanged)

public:
    explicit ClipboardFilesAdapter(const std::shared_ptr<MacAssistanceViewer>& viewer) {
        std::shared_ptr<WindowsTransferConnection> session;
        std::shared_ptr<WindowsRemoteSession> pc =
            viewer->windowsController ? viewer->windowsController->remoteSession() : nullptr;
        // This shared pointer points at the connection but shares ownership of pc, so the session
        // stays alive as long as the model holds its connection.
        if (pc) session = std::shared_ptr<WindowsTransferConnection>(pc, &pc->transferConnection());
        else session = std::static_pointer_cast<WindowsTransferConnection>(viewer);
        std::weak_ptr<MacAssistanceViewer> weakViewer = viewer;
        ClipboardFilesPanelModel::Options o;
        // Held weakly, so this callback does not extend the viewer's life; once the viewer is gone
        // the switch reads as off.
        o.enabled = [weakViewer] {
            auto v = weakViewer.lock();
            return v && v->filePasteOn();
        };
        o.pasteboard = desktopClipboard();
        // Queued: the sheet's closing may end this adapter.
        o.dismiss = [self = QPointer<ClipboardFilesAdapter>(this)] {
            // The zero timer fires from the event loop, after the model's close() has returned,
            // and is dropped if the adapter is destroyed first.
            QTimer::singleShot(0, self, [self] {
                if (self) emit self->closeRequested();
            });
        };
        o.filesFolder = clipboardFilesFolder();
        // A refused folder (a link, another user's) leaves the transfer object's storage unprepared, which it reports.
        std::string why;
        if (!prepareClipboardFilesFolder(o.filesFolder, &why))
            logger.info("clipboard_files_folder_refused", {Platform::Log::pub("reason", why)});
        model_ = std::make_unique<ClipboardFilesPanelModel>(session, std::move(o));
        auto changed = [this] {
            // Updating comes before the signal, so QML reads the state that results from any new
            // binding or closing.
            model_->update();
            emit stateChanged();
        };
        // Registered only once model_ exists, because the callback uses it without a check.
        observations_.push_back(viewer->changes.observe(changed));
        if (pc) observations_.push_back(pc->changes.observe(changed));
        observations_.push_back(model_->changes.observe(changed));
        observations_.push_back(model_->files->changes.observe(changed));
    }

    QVariantMap state() const {
        const auto& m = *model_;
        QVariantMap s;
        s["available"] = m.isAvailable();
        s["canPaste"] = m.canPaste();
        s["canRefresh"] = m.canRefresh();
        s["canFetch"] = m.canFetch();
        s["canCopyReceived"] = m.canCopyReceived();
        s["canResume"] = m.canResume();
        s["canCancel"] = m.canCancel();
        s["pasteError"] = m.pasteError.get();
        s["progress"] = clipboardFilesPanelQtQ(m.files->fileProgress.get());
        QVariantList files;
        // These ids are the names QML passes back to fetch().
        for (const auto& f : m.files->remoteFiles.get()) files.push_back(clipboardFilesPanelQtQ(f.id));
        s["files"] = files;
        return s;
    }

    // The keyed task's first run, once the panel shows.
    Q_INVOKABLE void appear() {
        // Opening the panel binds nothing by itself. If an observed change has already run the
        // first update, this call merely checks availability and the key again.
        model_->update();
        emit stateChanged();
    }
    // paste, fetch and copyReceived check their conditions again in the model, so a click on an
    // outdated button does no harm there; refresh, resume and cancel go straight to the transfer
    // object.
    Q_INVOKABLE void paste() { model_->paste(); }
    Q_INVOKABLE void refresh() { model_->refresh(); }
    Q_INVOKABLE void fetch(const QString& name) { model_->fetch(name.toStdString()); }
    Q_INVOKABLE void copyReceived() { model_->copyReceived(); }
    Q_INVOKABLE void resume() { model_->resume(); }
    Q_INVOKABLE void cancel() { model_->cancel(); }

signals:
    void stateChanged();
    void closeRequested();

private:
    std::unique_ptr<ClipboardFilesPanelModel> model_;
    // Declared after model_ and therefore released before it, ahead of the cancel and unbind that
    // the model's destructor may perform.
    std::vector<std::shared_ptr<void>> observations_;
};

} // namespace

std::unique_ptr<QObject> makeClipboardFilesModel(const std::shared_ptr<MacAssistanceViewer>& viewer) {
    // The object has no Qt parent, so the returned pointer is its sole owner.
    return std::make_unique<ClipboardFilesAdapter>(viewer);
}

} // namespace Kaldrevian::Interface

#include "ClipboardFilesPanelQt.moc"
