#include "Kaldrevian/Interface/MacAssistanceWindowQt.h"
#include "Kaldrevian/Interface/DisplaySettingsQt.h"
#include "Kaldrevian/Interface/QuorrelixApp.h"
#include "Kaldrevian/Interface/QuickUnlock/QuickUnlockSheet.h"
#include "Kaldrevian/Interface/SessionControlsState.h"
#include "Kaldrevian/Recovery/QuickUnlockSettings.h"
#include "Kaldrevian/Viewer/MacAssistanceInputTarget.h"
#include "Kaldrevian/Viewer/MacAssistanceViewer.h"
#include "Kaldrevian/Viewer/WindowsClientInterface.h"
#include "Platform/Core/Localization.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/RunLoop.h"
#include "Platform/UI/RemoteInputItem.h"
#include "Platform/UI/VideoSurface.h"
#include <QCloseEvent>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

namespace Kaldrevian::Interface {

namespace {

const Platform::Log& macAssistanceWindowQtLog() {
    static const Platform::Log l("com.telvorani.kaldrevian", "Interface");
    return l;
}

QString macAssistanceWindowQtQ(const std::string& s) { return QString::fromStdString(s); }

// A model's text is a key: looked up and shown, never used as a pattern.
QString shown(const std::string& key) { return macAssistanceWindowQtQ(Platform::localized(key)); }

} // namespace

// ---- a Windows PC session's picture ----

namespace {
// Minimised or hidden is background; shown but not the active window is inactive.
WindowsScenePhase scenePhase(const Platform::UI::RemoteInputItem& item) {
    if (!item.isVisible() || item.isMinimized()) return WindowsScenePhase::background;
    return item.isKey() ? WindowsScenePhase::active : WindowsScenePhase::inactive;
}
} // namespace

WindowsPictureSlot::WindowsPictureSlot(std::shared_ptr<MacAssistanceViewer> viewer,
                                       std::shared_ptr<Platform::UI::RemoteInputItem> item)
    : viewer_(std::move(viewer)), item_(std::move(item)) {
    stateWatch_ = item_->watchState([this](Platform::XInput::ViewInputWindow::StateReport) {
        if (auto& controller = viewer_->windowsController) controller->scenePhaseChanged(scenePhase(*item_));
    });
    update();
}

WindowsPictureSlot::~WindowsPictureSlot() {
    stateWatch_.reset();
    // The surface outlives this item with its renderer.
    if (auto placed = placed_.lock(); placed && viewer_->windowsController)
        viewer_->windowsController->remoteSession()->placeVideo(placed, nullptr);
}

void WindowsPictureSlot::update() {
    if (!viewer_->windowsController || !viewer_->windowsSurface || placed_.lock() == viewer_->windowsSurface) return;
    placed_ = viewer_->windowsSurface;
    viewer_->windowsController->remoteSession()->placeVideo(viewer_->windowsSurface, item_->videoSlot());
}

// ---- the desktop surface ----

class DesktopItem : public QQuickItem {
public:
    explicit DesktopItem(QQuickItem* parent) : QQuickItem(parent) {
        setObjectName(QStringLiteral("mac.remote.desktop"));
        if (parent) {
            auto resize = [this, parent] { setSize(parent->size()); };
            resize();
            QObject::connect(parent, &QQuickItem::widthChanged, this, resize);
            QObject::connect(parent, &QQuickItem::heightChanged, this, resize);
        }
    }
};

struct DesktopSurface::Parts {
    std::shared_ptr<MacAssistanceViewer> viewer;
    std::optional<std::uint32_t> monitorID;
    QPointer<DesktopItem> quick;
    std::shared_ptr<Platform::UI::VideoSurface> surface;
    std::shared_ptr<Platform::UI::RemoteInputItem> item;
    std::shared_ptr<MacAssistanceInputTarget> target;
    std::shared_ptr<MacAssistanceInputView> view;
    std::unique_ptr<DesktopSurfaceSync> sync;
    // The primary surface shows a Windows PC session's picture too.
    std::unique_ptr<WindowsPictureSlot> windowsPicture;
    std::shared_ptr<void> observation;
};

std::unique_ptr<DesktopSurface> DesktopSurface::make(const std::shared_ptr<MacAssistanceViewer>& viewer,
                                                     std::shared_ptr<MacAssistanceWindowControls> controls,
                                                     std::optional<std::uint32_t> monitorID,
                                                     std::shared_ptr<Platform::UI::VideoSurface> surface,
                                                     QQuickItem* parent) {
    if (!viewer || !surface) return nullptr;
    std::unique_ptr<DesktopSurface> d(new DesktopSurface());
    d->parts_ = std::make_unique<Parts>();
    auto& p = *d->parts_;
    p.viewer = viewer;
    p.monitorID = monitorID;
    p.quick = new DesktopItem(parent);
    p.surface = std::move(surface);
    p.item = Platform::UI::RemoteInputItem::make();
    p.item->fill(p.quick);
    p.item->attachVideo(*p.surface);
    p.target = MacAssistanceInputTarget::of(viewer);
    p.target->onRefreshVideoSurface = [weak = std::weak_ptr<MacAssistanceViewer>(viewer)] {
        if (auto v = weak.lock()) v->refreshVideoSurface();
    };
    p.view = MacAssistanceInputView::make(p.target, std::move(controls), monitorID);
    p.sync = std::make_unique<DesktopSurfaceSync>([item = std::weak_ptr<Platform::UI::RemoteInputItem>(p.item)](
                                                      const ViewerCursor::Picture* c) {
        auto i = item.lock();
        if (!i) return;
        if (c) i->setCursorPicture(c->image.rgba, int(c->image.width), int(c->image.height), c->width, c->height, c->hotX, c->hotY);
        else i->setArrowCursor();
    });
    p.item->setSink(p.view);
    p.view->setWindow(p.item.get());
    auto* raw = d.get();
    if (!monitorID) p.windowsPicture = std::make_unique<WindowsPictureSlot>(viewer, p.item);
    p.observation = viewer->changes.observe([raw] {
        auto& parts = *raw->parts_;
        if (parts.windowsPicture) parts.windowsPicture->update();
        parts.sync->apply(*parts.viewer, parts.monitorID, *parts.view);
    });
    p.sync->apply(*viewer, monitorID, *p.view);
    return d;
}

DesktopSurface::~DesktopSurface() {
    auto& p = *parts_;
    p.observation.reset();
    // Nothing stays pressed on the remote once the surface is gone.
    p.view->releaseAllInput();
    p.item->setSink({});
    p.view->setWindow(nullptr);
    p.view.reset();
    p.windowsPicture.reset();
    // The surface outlives this item with its renderer.
    p.surface->fill(nullptr);
    p.item.reset();
    if (p.quick) {
        p.quick->setParentItem(nullptr);
        p.quick->deleteLater();
    }
}

const std::shared_ptr<MacAssistanceInputView>& DesktopSurface::view() const { return parts_->view; }
const std::shared_ptr<Platform::UI::RemoteInputItem>& DesktopSurface::item() const { return parts_->item; }
QQuickItem* DesktopSurface::quickItem() const { return parts_->quick; }

// ---- the screen's model for its QML ----

class ScreenModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool presented READ presented NOTIFY changed)
    Q_PROPERTY(QString name READ name NOTIFY changed)
    Q_PROPERTY(QString status READ status NOTIFY changed)
    Q_PROPERTY(QString statusSummary READ statusSummary NOTIFY changed)
    Q_PROPERTY(bool hasVideo READ hasVideo NOTIFY changed)
    Q_PROPERTY(bool videoRetryAvailable READ videoRetryAvailable NOTIFY changed)
    Q_PROPERTY(bool showNetworkBanner READ showNetworkBanner NOTIFY changed)
    Q_PROPERTY(QString networkText READ networkText NOTIFY changed)
    Q_PROPERTY(QString noticeText READ noticeText NOTIFY changed)
    Q_PROPERTY(QString confirmationCode READ confirmationCode NOTIFY changed)
    Q_PROPERTY(bool isFullScreen READ isFullScreen NOTIFY changed)
    Q_PROPERTY(bool transitioning READ transitioning NOTIFY changed)
    Q_PROPERTY(bool usingLocalComputer READ usingLocalComputer NOTIFY changed)
    Q_PROPERTY(bool toolbarVisible READ toolbarVisible NOTIFY changed)
    Q_PROPERTY(double topInset READ topInset NOTIFY changed)
    Q_PROPERTY(bool filePaste READ filePaste NOTIFY changed)
    Q_PROPERTY(bool showingUnlockSettings READ showingUnlockSettings WRITE setShowingUnlockSettings NOTIFY changed)
    Q_PROPERTY(bool showingDisplaySettings READ showingDisplaySettings WRITE setShowingDisplaySettings NOTIFY changed)
    Q_PROPERTY(bool showingInputSettings READ showingInputSettings WRITE setShowingInputSettings NOTIFY changed)
    Q_PROPERTY(bool showingMonitors READ showingMonitors WRITE setShowingMonitors NOTIFY changed)
    Q_PROPERTY(bool showingWindowsFiles READ showingWindowsFiles WRITE setShowingWindowsFiles NOTIFY changed)
    Q_PROPERTY(bool sourceAvailable READ sourceAvailable NOTIFY changed)
    Q_PROPERTY(QString sourceHelp READ sourceHelp NOTIFY changed)
    Q_PROPERTY(QVariantList menuItems READ menuItems NOTIFY changed)
    Q_PROPERTY(QVariantList monitors READ monitors NOTIFY changed)
    Q_PROPERTY(bool monitorsAvailable READ monitorsAvailable NOTIFY changed)
    Q_PROPERTY(bool hasConnectedMac READ hasConnectedMac NOTIFY changed)

public:
    ScreenModel(std::shared_ptr<MacAssistanceViewer> viewer, std::function<void()> dismiss)
        : viewer_(std::move(viewer)), dismiss_(std::move(dismiss)) {}

    void start() {
        observation_ = viewer_->changes.observe([this] { viewerChanged(); });
        viewerChanged();
    }
    void stop() {
        observation_.reset();
        transportObservation_.reset();
        endScreen();
    }

    bool presented() const { return viewer_->presented.get(); }
    QString name() const { return macAssistanceWindowQtQ(viewer_->name.get()); }
    QString status() const { return shown(viewer_->status.get()); }
    QString statusSummary() const { return macAssistanceWindowQtQ(viewer_->statusSummary()); }
    bool hasVideo() const { return viewer_->hasVideo.get(); }
    bool videoRetryAvailable() const { return viewer_->videoRetryAvailable.get(); }
    bool showNetworkBanner() const {
        return viewer_->networkSlow.get() && viewer_->hasVideo.get() && !viewer_->screenLocked.get();
    }
    QString networkText() const {
        const auto& d = viewer_->connectionDiagnosis.get();
        return d ? shown(*d) : shown("연결 상태를 확인하고 있어요.");
    }
    QString noticeText() const {
        if (const auto& n = viewer_->unlockNotice.get()) return shown(*n);
        if (controls_)
            if (const auto& n = controls_->notice.get()) return shown(*n);
        return {};
    }
    QString confirmationCode() const {
        return viewer_->transport ? macAssistanceWindowQtQ(viewer_->transport->confirmationCode.get()) : QString();
    }
    bool isFullScreen() const { return controls_ && controls_->isFullScreen.get(); }
    bool transitioning() const { return controls_ && controls_->transitioning.get(); }
    bool usingLocalComputer() const { return controls_ && controls_->usingLocalComputer.get(); }
    bool toolbarVisible() const { return !controls_ || controls_->toolbarVisible.get().value_or(true); }
    double topInset() const { return controls_ ? controls_->fullScreenTopInset() : 0; }
    bool filePaste() const { return viewer_->filePasteOn(); }
    bool showingUnlockSettings() const { return actions_ && actions_->showingUnlockSettings.get(); }
    bool showingDisplaySettings() const { return actions_ && actions_->showingDisplaySettings.get(); }
    bool showingInputSettings() const { return actions_ && actions_->showingInputSettings.get(); }
    bool showingMonitors() const { return actions_ && actions_->showingMonitors.get(); }
    bool showingWindowsFiles() const { return actions_ && actions_->showingWindowsFiles.get(); }
    // A sheet closes by clearing its flag.
    void setShowingUnlockSettings(bool on) { setFlag(&MacAssistanceScreenActions::showingUnlockSettings, on); }
    void setShowingDisplaySettings(bool on) { setFlag(&MacAssistanceScreenActions::showingDisplaySettings, on); }
    void setShowingInputSettings(bool on) { setFlag(&MacAssistanceScreenActions::showingInputSettings, on); }
    void setShowingMonitors(bool on) { setFlag(&MacAssistanceScreenActions::showingMonitors, on); }
    void setShowingWindowsFiles(bool on) { setFlag(&MacAssistanceScreenActions::showingWindowsFiles, on); }

    SessionControlsState controlsState() const {
        return SessionControlsState::make(*viewer_, controls_.get(), viewer_->filePasteOn());
    }
    bool sourceAvailable() const { return controlsState().sourceAvailable; }
    QString sourceHelp() const { return macAssistanceWindowQtQ(controlsState().sourceHelp); }
    QVariantList menuItems() const {
        QVariantList out;
        for (const auto& m : controlsState().menu)
            out.push_back(QVariantMap{{"id", int(m.item)}, {"title", macAssistanceWindowQtQ(m.title)}, {"enabled", m.enabled}});
        return out;
    }
    // Names as the host gave them: shown, never looked up.
    QVariantList monitors() const {
        QVariantList out;
        for (const auto& d : viewer_->displays.get())
            out.push_back(QVariantMap{{"id", qint64(d.id)}, {"name", macAssistanceWindowQtQ(d.name)}, {"selected", d.id == viewer_->selectedDisplay.get()}});
        return out;
    }
    bool monitorsAvailable() const { return !viewer_->screenLocked.get() && viewer_->hasVideo.get(); }
    bool hasConnectedMac() const { return viewer_->connectedMac.has_value(); }

    Q_INVOKABLE void triggerMenu(int id) {
        if (!actions_) return;
        // Only what the menu offers now, as it offers it.
        const auto state = controlsState();
        const auto* item = state.find(SessionControlsState::Item(id));
        if (!item || !item->enabled) return;
        using I = SessionControlsState::Item;
        switch (item->item) {
        case I::inputSettings: actions_->showInputSettings(); break;
        case I::displaySettings: actions_->showDisplaySettings(); break;
        case I::windowsFiles: actions_->showWindowsFiles(); break;
        case I::switchRemoteApp: actions_->switchRemoteApplication(); break;
        case I::monitors: actions_->showMonitors(); break;
        case I::unlock: actions_->unlock(); break;
        case I::unlockSettings: actions_->showUnlockSettings(); break;
        }
    }
    // True when the picker closes.
    Q_INVOKABLE bool tapMonitor(qint64 id) {
        if (id < 0 || id > qint64(UINT32_MAX)) return false;
        const auto tap = MonitorSelectionTap::decide(viewer_->displays.get(), viewer_->selectedDisplay.get(),
                                                     monitorsAvailable(), std::uint32_t(id));
        if (tap.select) viewer_->selectDisplay(*tap.select);
        return tap.close;
    }
    QuickUnlockSheet* quickUnlock() const { return quickUnlock_.get(); }
    // A settings sheet's model ("display" or "input"), owned by the sheet's item.
    Q_INVOKABLE QObject* makeSheetModel(const QString& kind, QObject* owner) const {
        return makeSessionSheetModel(kind.toStdString(), viewer_, owner);
    }

    Q_INVOKABLE void attachDesktopHost(QQuickItem* host) {
        host_ = host;
        rebuildDesktop(true);
    }
    Q_INVOKABLE void retryVideo() { if (actions_) actions_->retryVideo(); }
    Q_INVOKABLE void cancelConnection() { if (actions_) actions_->cancelConnection(); }
    Q_INVOKABLE void toggleSource() { if (actions_) actions_->toggleSource(); }
    Q_INVOKABLE void returnLocal() { if (actions_) actions_->returnLocal(); }
    Q_INVOKABLE void toggleFullScreen() { if (actions_) actions_->toggleFullScreen(); }
    Q_INVOKABLE void resume() { if (actions_) actions_->resume(); }
    Q_INVOKABLE void end() { if (actions_) actions_->end(); }

    MacAssistanceScreenActions* actions() const { return actions_.get(); }
    std::shared_ptr<MacAssistanceWindowControls> controls() const { return controls_; }
    DesktopSurface* desktop() const { return desktop_.get(); }
    int desktopsMade() const { return desktopsMade_; }

signals:
    void changed();

private:
    template <class F> void setFlag(F field, bool on) {
        if (!actions_ || (actions_.get()->*field).get() == on) return;
        // Only the sheets clear their flags; the screen's actions set them.
        if (!on) (actions_.get()->*field) = false;
    }

    void viewerChanged() {
        const bool presentedNow = viewer_->presented.get();
        if (presentedNow && !actions_) beginScreen();
        if (!presentedNow && actions_) endScreen();
        if (viewer_->transport != observedTransport_) {
            observedTransport_ = viewer_->transport;
            transportObservation_ = observedTransport_ ? observedTransport_->changes.observe([this] { emit changed(); }) : nullptr;
        }
        if (actions_ && viewer_->generation != desktopGeneration_) rebuildDesktop(false);
        emit changed();
        // Every false closes the window, the first one included.
        const bool turnedFalse = !presentedNow && lastPresented_ != std::optional<bool>(false);
        lastPresented_ = presentedNow;
        if (turnedFalse && dismiss_) {
            auto dismiss = dismiss_;
            Platform::MainActor::post([dismiss] { dismiss(); });
        }
    }

    void beginScreen() {
        controls_ = MacAssistanceWindowControls::make();
        controls_->toolbarVisible = std::optional<bool>(true);
        actions_ = std::make_unique<MacAssistanceScreenActions>(viewer_, controls_);
        controlsObservation_ = controls_->changes.observe([this] { emit changed(); });
        actionsObservation_ = actions_->changes.observe([this] {
            followUnlockSheet();
            emit changed();
        });
        // Control+Option+U in the picture opens the same sheet.
        controls_->openQuickUnlock = [this] {
            if (actions_) actions_->showUnlockSettings();
        };
        controls_->refreshPresentation();
    }
    // The quick-unlock sheet of the connected Mac, fresh each time its flag is set.
    void followUnlockSheet() {
        const bool wanted = actions_ && actions_->showingUnlockSettings.get() && viewer_->connectedMac;
        if (!wanted) {
            if (quickUnlock_) quickUnlock_.reset();
            return;
        }
        if (quickUnlock_) return;
        const CloudDevice mac = *viewer_->connectedMac;
        auto unlock = [weak = std::weak_ptr<MacAssistanceViewer>(viewer_), id = mac.id] {
            // Only for the Mac the sheet was opened for; sendUnlock checks the session again.
            if (auto v = weak.lock())
                if (v->connectedMac && v->connectedMac->id == id) v->sendUnlock();
        };
        auto model = std::make_shared<QuickUnlockSettings>(mac.id, mac.name, std::move(unlock), viewer_->quickUnlockStores());
        quickUnlock_ = QuickUnlockSheet::show(std::move(model));
        if (!quickUnlock_) return;
        quickUnlock_->onClosed = [this] {
            Platform::MainActor::post([guard = QPointer<ScreenModel>(this)] {
                if (guard && guard->actions_ && guard->actions_->showingUnlockSettings.get())
                    guard->actions_->showingUnlockSettings = false;
            });
        };
    }

    void endScreen() {
        quickUnlock_.reset();
        desktop_.reset();
        if (controls_) controls_->releasePresentation();
        controlsObservation_.reset();
        actionsObservation_.reset();
        actions_.reset();
        controls_.reset();
    }
    void rebuildDesktop(bool force) {
        if (!force && viewer_->generation == desktopGeneration_) return;
        desktop_.reset();
        if (!host_ || !actions_) return;
        desktopGeneration_ = viewer_->generation;
        desktop_ = DesktopSurface::make(viewer_, controls_, std::nullopt, viewer_->renderer->surface(), host_);
        if (desktop_) ++desktopsMade_;
    }

    std::shared_ptr<MacAssistanceViewer> viewer_;
    std::function<void()> dismiss_;
    std::shared_ptr<MacAssistanceWindowControls> controls_;
    std::unique_ptr<MacAssistanceScreenActions> actions_;
    std::unique_ptr<DesktopSurface> desktop_;
    std::unique_ptr<QuickUnlockSheet> quickUnlock_;
    UUID desktopGeneration_;
    int desktopsMade_ = 0;
    std::optional<bool> lastPresented_;
    QPointer<QQuickItem> host_;
    std::shared_ptr<void> observation_, controlsObservation_, actionsObservation_, transportObservation_;
    std::shared_ptr<SavedConnection> observedTransport_;
};

// Tells the owner when the user closes the window, not when the code does.
class UserCloseFilter : public QObject {
public:
    std::function<void()> onUserClose;
    bool closingByCode = false;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Close && !closingByCode && onUserClose) {
            auto handler = onUserClose;
            handler();
        }
        return QObject::eventFilter(watched, event);
    }
};

struct MacAssistanceWindowView::Parts {
    std::unique_ptr<ScreenModel> model;
    QPointer<QQuickWindow> window;
    UserCloseFilter* filter = nullptr;
};

std::shared_ptr<MacAssistanceWindowView> MacAssistanceWindowView::open(const std::shared_ptr<MacAssistanceViewer>& viewer,
                                                                       std::function<void()> dismiss, double width,
                                                                       double height) {
    std::shared_ptr<MacAssistanceWindowView> v(new MacAssistanceWindowView());
    v->parts_ = std::make_unique<Parts>();
    auto& p = *v->parts_;
    p.model = std::make_unique<ScreenModel>(viewer, std::move(dismiss));
    QQmlComponent component(&interfaceEngine(), QUrl(QStringLiteral("qrc:/Zorvik/Interface/qml/MacAssistanceWindow.qml")));
    if (!component.isReady()) {
        macAssistanceWindowQtLog().error("remote_window_failed", {Platform::Log::pub("reason", component.errorString().toStdString())});
        return nullptr;
    }
    // The screen starts with the window: the first "presented" is seen once it exists.
    QObject* made = component.createWithInitialProperties({{"screen", QVariant::fromValue<QObject*>(p.model.get())}});
    p.window = qobject_cast<QQuickWindow*>(made);
    if (!p.window) {
        delete made;
        macAssistanceWindowQtLog().error("remote_window_failed", {Platform::Log::pub("reason", component.errorString().toStdString())});
        return nullptr;
    }
    p.window->resize(int(width), int(height));
    p.filter = new UserCloseFilter();
    p.filter->setParent(p.window);
    p.window->installEventFilter(p.filter);
    std::weak_ptr<MacAssistanceWindowView> weak = v;
    p.filter->onUserClose = [weak] {
        if (auto self = weak.lock())
            if (self->onUserClose) self->onUserClose();
    };
    p.model->start();
    p.window->show();
    p.window->requestActivate();
    return v;
}

MacAssistanceWindowView::~MacAssistanceWindowView() {
    auto& p = *parts_;
    if (p.window) {
        p.filter->onUserClose = nullptr;
        p.window->close();
    }
    // The screen's surface and its input view go before the items they live in.
    p.model->stop();
    if (p.window) delete p.window.data();
}

void MacAssistanceWindowView::raise() {
    if (!parts_->window) return;
    parts_->window->showNormal();
    parts_->window->raise();
    parts_->window->requestActivate();
}

void MacAssistanceWindowView::close() {
    // The screen goes first: a window closed by code is no user closing the remote display.
    parts_->model->stop();
    if (!parts_->window) return;
    parts_->filter->closingByCode = true;
    parts_->window->close();
    parts_->filter->closingByCode = false;
}

bool MacAssistanceWindowView::saveScreenshot(const std::filesystem::path& file) const {
    if (!parts_->window) return false;
    return parts_->window->grabWindow().save(QString::fromStdString(file.string()));
}

QQuickWindow* MacAssistanceWindowView::window() const { return parts_->window; }
MacAssistanceScreenActions* MacAssistanceWindowView::actions() const { return parts_->model->actions(); }
std::shared_ptr<MacAssistanceWindowControls> MacAssistanceWindowView::controls() const { return parts_->model->controls(); }
DesktopSurface* MacAssistanceWindowView::desktop() const { return parts_->model->desktop(); }
int MacAssistanceWindowView::desktopsMade() const { return parts_->model->desktopsMade(); }
SessionControlsState MacAssistanceWindowView::controlsState() const { return parts_->model->controlsState(); }
void MacAssistanceWindowView::triggerMenu(SessionControlsState::Item item) { parts_->model->triggerMenu(int(item)); }
bool MacAssistanceWindowView::tapMonitor(std::uint32_t id) { return parts_->model->tapMonitor(id); }
QuickUnlockSheet* MacAssistanceWindowView::quickUnlock() const { return parts_->model->quickUnlock(); }

} // namespace Kaldrevian::Interface

#include "MacAssistanceWindowQt.moc"
