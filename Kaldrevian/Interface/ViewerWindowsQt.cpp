/*
 * Makes viewer windows from a small inline QML host and puts a shared video surface into them. The
 * service creates each window and wraps it in a QtViewerWindow, which either fills the host with
 * the surface or, for an extra display, hands it to a DesktopSurface. A close by the user travels
 * from the Qt event through CloseWatcher to onUserClose, while a close by the code is kept quiet.
 * The primary window is built on the same service and follows the viewer's changes through weak
 * references, so neither keeps the other alive.
 */
#include "Kaldrevian/Interface/ViewerWindowsQt.h"
#include "Kaldrevian/Interface/MacAssistanceWindowQt.h"
#include "Kaldrevian/Viewer/MacAssistanceViewer.h"
#include "Platform/UI/VideoSurface.h"
#include <QCloseEvent>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QPointer>

namespace Kaldrevian::Interface {

namespace {

// The window host: the picture fills it; a status line shows over black.
constexpr const char* hostQML = R"(
import QtQuick
import QtQuick.Window
Window {
    id: host
    color: "black"
    property string statusText: ""
    Item { objectName: "content"; anchors.fill: parent }
    Text {
        anchors.centerIn: parent
        width: parent.width - 48
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        visible: text.length > 0
        text: host.statusText
        color: "#d0d0d0"
        font.pixelSize: 16
    }
}
)";

// Created on the first open(), so the Qt application must already exist. As it is never deleted,
// no engine teardown runs during static destruction at exit.
QQmlEngine& viewerWindowsQtEngine() {
    // One engine for every viewer window, never destroyed (like the application).
    static QQmlEngine* e = new QQmlEngine();
    return *e;
}

// Tells the owner when the user closes the window (a close event Qt sends
// from the window manager), not when the code closes it.
class CloseWatcher : public QObject {
public:
    std::function<void()> onUserClose;
    // True just while close() runs; Qt delivers that close event before QWindow::close() returns,
    // so the flag covers it.
    bool closingByCode = false;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Close && !closingByCode && onUserClose) {
            // The handler may destroy the QtViewerWindow, whose destructor clears onUserClose. The
            // copy keeps the running function alive, and deleteLater() keeps this filter alive
            // until the event is finished.
            auto handler = onUserClose; // may drop the window
            handler();
        }
        return QObject::eventFilter(watched, event);
    }
};

class QtViewerWindow : public ViewerWindow {
public:
    QtViewerWindow(QQuickWindow* window, std::shared_ptr<Platform::UI::VideoSurface> content,
                   const std::shared_ptr<MacAssistanceViewer>& viewer = nullptr,
                   std::optional<std::uint32_t> displayID = std::nullopt)
        : window_(window), content_(std::move(content)) {
        watcher_ = new CloseWatcher();
        // The window owns the watcher, so watcher_ is valid exactly as long as window_ is not
        // null.
        watcher_->setParent(window_);
        window_->installEventFilter(watcher_);
        watcher_->onUserClose = [this] {
            if (onUserClose) onUserClose();
        };
        // Needs all three: a viewer, a display ID and a surface. If one is missing, the surface is
        // placed straight into the host and takes no part in desktop input.
        if (viewer && displayID && content_) {
            controls_ = MacAssistanceWindowControls::make();
            desktop_ = DesktopSurface::make(viewer, controls_, displayID, content_, contentItem());
        }
        if (content_ && !desktop_) content_->fill(contentItem());
    }
    ~QtViewerWindow() override {
        desktop_.reset();
        // The surface is shared and may have moved to another window since, so it is detached only
        // if it still sits in this one.
        if (content_ && content_->item() && content_->item()->parentItem() == contentItem()) content_->fill(nullptr);
        if (window_) {
            watcher_->onUserClose = nullptr;
            // This can run inside the window's own close event, so deletion waits for the event
            // loop.
            window_->deleteLater();
        }
    }

    std::string title() const override { return window_ ? window_->title().toStdString() : std::string(); }
    // Qt still calls a minimized window visible, so that state is excluded here.
    bool isVisible() const override { return window_ && window_->isVisible() && window_->visibility() != QWindow::Minimized; }
    bool isMinimized() const override { return window_ && window_->visibility() == QWindow::Minimized; }
    ViewerWindowFrame frame() const override {
        if (!window_) return {};
        auto g = window_->geometry();
        return {double(g.x()), double(g.y()), double(g.width()), double(g.height())};
    }
    void setTopLeft(double x, double y) override {
        if (window_) window_->setPosition(int(x), int(y));
    }
    void show(bool activate) override {
        if (!window_) return;
        // Qt reads this property while showing the window, so it is set before show(). It is
        // written both ways, or an earlier quiet show would still apply to a later activating one.
        window_->setProperty("_q_showWithoutActivating", !activate);
        window_->show();
        if (activate) window_->requestActivate();
    }
    void bringToFront() override {
        if (!window_) return;
        // Restores a minimized window first, since raising alone changes just the stacking order.
        // It also ends full screen or maximized.
        window_->showNormal();
        window_->raise();
        window_->requestActivate();
    }
    void close() override {
        if (!window_) return;
        watcher_->closingByCode = true;
        // Closing hides the window but doesn't delete it, so show() can bring it back.
        window_->close();
        watcher_->closingByCode = false;
    }
    // Gives the surface up for good: after this the host stays black, and the destructor finds
    // nothing left to detach.
    void clearContent() override {
        desktop_.reset();
        if (content_ && content_->item() && content_->item()->parentItem() == contentItem()) content_->fill(nullptr);
        content_.reset();
    }
    void setStatus(const std::string& text) {
        if (window_) window_->setProperty("statusText", QString::fromStdString(text));
    }
    QQuickWindow* quickWindow() const { return window_; }
    QQuickItem* contentItem() const {
        return window_ ? window_->findChild<QQuickItem*>("content") : nullptr;
    }
    DesktopSurface* desktop() const { return desktop_.get(); }
    const std::shared_ptr<MacAssistanceWindowControls>& controls() const { return controls_; }

private:
    std::shared_ptr<MacAssistanceWindowControls> controls_;
    std::unique_ptr<DesktopSurface> desktop_;
    // Becomes null if Qt deletes the window first, which is why the methods test it.
    QPointer<QQuickWindow> window_;
    CloseWatcher* watcher_ = nullptr;
    std::shared_ptr<Platform::UI::VideoSurface> content_;
};

class QtViewerWindowService : public ViewerWindowService {
public:
    // Held weakly because the viewer itself keeps this service in displayWindows; a strong pointer
    // would make a cycle.
    explicit QtViewerWindowService(std::weak_ptr<MacAssistanceViewer> viewer) : viewer_(std::move(viewer)) {}
    std::shared_ptr<ViewerWindow> open(const Request& request) override {
        QQmlComponent component(&viewerWindowsQtEngine());
        component.setData(hostQML, QUrl(QStringLiteral("qrc:/zorvik/ViewerWindow.qml")));
        // Gives null when the QML fails to load. The created window has no parent, so the
        // QtViewerWindow takes over deleting it.
        QObject* made = component.create();
        auto* window = qobject_cast<QQuickWindow*>(made);
        if (!window) {
            delete made;
            Platform::Log("com.telvorani.kaldrevian", "Interface")
                .error("viewer_window_failed", {Platform::Log::pub("reason", component.errorString().toStdString())});
            return nullptr;
        }
        window->setTitle(QString::fromStdString(request.title));
        window->resize(int(request.width), int(request.height));
        return std::make_shared<QtViewerWindow>(window, request.content, viewer_.lock(), request.displayID);
    }
    // Knows just this application's windows: while another program has the focus there is no frame
    // to report.
    std::optional<ViewerWindowFrame> keyWindowFrame() const override {
        QWindow* focus = QGuiApplication::focusWindow();
        if (!focus) return std::nullopt;
        auto g = focus->geometry();
        return ViewerWindowFrame{double(g.x()), double(g.y()), double(g.width()), double(g.height())};
    }

private:
    std::weak_ptr<MacAssistanceViewer> viewer_;
};

} // namespace

std::shared_ptr<ViewerWindowService> makeViewerWindowService(const std::shared_ptr<MacAssistanceViewer>& viewer) {
    return std::make_shared<QtViewerWindowService>(viewer);
}

std::shared_ptr<PrimaryViewerWindow> PrimaryViewerWindow::open(const std::shared_ptr<MacAssistanceViewer>& viewer,
                                                               double width, double height) {
    std::shared_ptr<PrimaryViewerWindow> p(new PrimaryViewerWindow());
    p->viewer_ = viewer;
    // A service the viewer already has is used again. It must make QtViewerWindow objects, because
    // contentItem() and refresh() cast to that type.
    p->service_ = viewer->displayWindows.service ? viewer->displayWindows.service : makeViewerWindowService(viewer);
    viewer->displayWindows.service = p->service_;
    ViewerWindowService::Request request;
    request.title = viewer->name.get();
    request.content = viewer->renderer->surface();
    request.width = width;
    request.height = height;
    p->window_ = p->service_->open(request);
    // Leaves before any callback is installed, so a failed window changes nothing in the viewer
    // but its service.
    if (!p->window_) return nullptr;
    std::weak_ptr<MacAssistanceViewer> weakViewer = viewer;
    p->window_->onUserClose = [weakViewer] {
        if (auto v = weakViewer.lock()) v->monitorWindowClosed(std::nullopt);
    };
    std::weak_ptr<PrimaryViewerWindow> weak = p;
    viewer->reopenPrimaryMonitor = [weak] {
        if (auto self = weak.lock()) self->window_->bringToFront();
    };
    p->observation_ = viewer->changes.observe([weak] {
        if (auto self = weak.lock()) self->refresh();
    });
    // Title and status are set before the window shows, so it doesn't appear with an empty status
    // first.
    p->refresh();
    p->window_->show(true);
    return p;
}

PrimaryViewerWindow::~PrimaryViewerWindow() {
    if (window_) {
        // The handler is removed first, so tearing down is not reported to the viewer as a close
        // by the user. The surface is then released for its next window.
        window_->onUserClose = nullptr;
        window_->close();
        window_->clearContent();
    }
}

QQuickItem* PrimaryViewerWindow::contentItem() const {
    return window_ ? static_cast<QtViewerWindow&>(*window_).contentItem() : nullptr;
}

std::string PrimaryViewerWindow::statusLine() const {
    auto v = viewer_.lock();
    if (!v || v->hasVideo) return "";
    return v->status.get();
}

// Runs on every change of the viewer, so the title is written only when it differs. Does nothing
// once the viewer is gone.
void PrimaryViewerWindow::refresh() {
    auto v = viewer_.lock();
    if (!v || !window_) return;
    auto& w = static_cast<QtViewerWindow&>(*window_);
    if (auto* q = w.quickWindow()) {
        QString title = QString::fromStdString(v->name.get());
        if (q->title() != title) q->setTitle(title);
    }
    w.setStatus(statusLine());
}

} // namespace Kaldrevian::Interface
