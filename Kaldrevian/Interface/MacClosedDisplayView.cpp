/*
 * Makes a settings block from a QML component and ties it to a closed-display controller through a
 * small QObject bridge. A change in the controller becomes the bridge's one signal, on which QML
 * reads its properties again; what the user does in QML comes back through the bridge's invokable
 * methods. The block's properties are set between the two halves of creation, so its first
 * bindings already see the bridge. The item points at the bridge without owning it, which fixes
 * the order of teardown in Impl.
 */
#include "Kaldrevian/Interface/MacClosedDisplayView.h"
#include "Kaldrevian/Displays/ClosedDisplayApproval.h"
#include "Kaldrevian/Displays/MacClosedDisplayController.h"
#include "Platform/Core/Log.h"

#include <QGuiApplication>
#include <QObject>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QString>

namespace Kaldrevian::Interface {

// The controller as the view's QML sees it.
class ClosedDisplayBridge : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool enabled READ enabled NOTIFY changed)
    Q_PROPERTY(bool powered READ powered NOTIFY changed)
    Q_PROPERTY(bool active READ active NOTIFY changed)
    Q_PROPERTY(bool showsProgress READ showsProgress NOTIFY changed)
    Q_PROPERTY(bool restorationUnconfirmed READ restorationUnconfirmed NOTIFY changed)
    Q_PROPERTY(bool approvalRequired READ approvalRequired NOTIFY changed)
    Q_PROPERTY(bool installed READ installed NOTIFY changed)
    Q_PROPERTY(bool preparingUpdate READ preparingUpdate NOTIFY changed)
    Q_PROPERTY(QString notice READ notice NOTIFY changed)
    Q_PROPERTY(QString registrationFailure READ registrationFailure NOTIFY changed)

public:
    explicit ClosedDisplayBridge(std::shared_ptr<MacClosedDisplayController> controller)
        : controller_(std::move(controller)) {
        // One signal notifies for all properties, so a change of a single field makes QML read
        // each bound one again. The handle is declared after controller_ and so is released before
        // the bridge's own reference to the controller.
        observation_ = controller_->changes.observe([this] { emit changed(); });
    }

    bool enabled() const { return controller_->enabled.get(); }
    bool powered() const { return controller_->powered.get(); }
    bool active() const { return controller_->active.get(); }
    bool showsProgress() const { return controller_->showsProgress.get(); }
    bool restorationUnconfirmed() const { return controller_->restorationUnconfirmed.get(); }
    bool approvalRequired() const { return controller_->approvalRequired.get(); }
    bool installed() const { return controller_->installed.get(); }
    bool preparingUpdate() const { return controller_->preparingUpdate.get(); }
    // An absent notice reaches QML as an empty string; the two cannot be told apart there.
    QString notice() const { return QString::fromStdString(controller_->notice.get().value_or("")); }
    QString registrationFailure() const {
        return QString::fromStdString(controller_->registrationFailure.get().value_or(""));
    }

    Q_INVOKABLE void setEnabled(bool on) {
        try {
            // The exception is stopped here, since it must not travel up through Qt's meta-call
            // into the QML engine.
            controller_->setEnabled(on);
        } catch (const std::exception& e) {
            Platform::Log("com.telvorani.kaldrevian.agent", "ClosedDisplay")
                .error("defaults_write_failed", {Platform::Log::pub("error", std::string(e.what()))});
            // A switch in QML may already have flipped; the signal makes the bindings read the
            // controller's value again.
            emit changed();
        }
    }
    Q_INVOKABLE void registerDaemon() { controller_->registerDaemon(true); }
    Q_INVOKABLE void retryRestore() { controller_->retryRestore(); }
    Q_INVOKABLE void checkApproval() {
        controller_->refresh();
        openClosedDisplayApprovalSettings(*controller_);
    }
    Q_INVOKABLE void appeared(bool remoteAccess) {
        // Set before the refresh, so that the refresh runs with the view's value.
        controller_->setRemoteAccess(remoteAccess);
        controller_->refresh();
    }
    void refresh() { controller_->refresh(); }

signals:
    void changed();

private:
    std::shared_ptr<MacClosedDisplayController> controller_;
    std::shared_ptr<void> observation_;
};

struct MacClosedDisplayView::Impl {
    std::unique_ptr<ClosedDisplayBridge> bridge;
    std::unique_ptr<QQuickItem> item;
    QMetaObject::Connection activation;
    // The order matters: first no more activation calls, then the item, while the bridge its
    // bindings point at still exists. Disconnecting a connection that was never made does nothing.
    ~Impl() {
        QObject::disconnect(activation);
        item.reset();
    }
};

namespace {
QQmlEngine& engine() {
    // One engine for the application's blocks, never destroyed (like the application).
    static QQmlEngine* e = new QQmlEngine();
    return *e;
}
} // namespace

std::unique_ptr<MacClosedDisplayView> MacClosedDisplayView::make(std::shared_ptr<MacClosedDisplayController> controller,
                                                                 bool remoteAccess, bool refreshOnAppear) {
    auto impl = std::make_unique<Impl>();
    impl->bridge = std::make_unique<ClosedDisplayBridge>(std::move(controller));
    QQmlComponent component(&engine(), QUrl(QStringLiteral("qrc:/zorvik/MacClosedDisplayView.qml")));
    // beginCreate leaves bindings and completion handlers waiting until completeCreate, which
    // gives the gap to set the properties below.
    QObject* made = component.beginCreate(engine().rootContext());
    auto* item = qobject_cast<QQuickItem*>(made);
    // The cast gives null both for a failed creation and for a root that is not an item, so one
    // check covers both; deleting null does nothing.
    if (!item) {
        delete made;
        Platform::Log("com.telvorani.kaldrevian", "Interface")
            .error("closed_display_view_failed", {Platform::Log::pub("reason", component.errorString().toStdString())});
        return nullptr;
    }
    item->setProperty("controller", QVariant::fromValue(static_cast<QObject*>(impl->bridge.get())));
    item->setProperty("remoteAccess", remoteAccess);
    item->setProperty("refreshOnAppear", refreshOnAppear);
    component.completeCreate();
    impl->item.reset(item);
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        auto* bridge = impl->bridge.get();
        // The bridge is the context object, so Qt also drops the connection when the bridge goes.
        impl->activation = QObject::connect(app, &QGuiApplication::applicationStateChanged, bridge,
                                            [bridge](Qt::ApplicationState state) {
                                                if (state == Qt::ApplicationActive) bridge->refresh();
                                            });
    }
    return std::unique_ptr<MacClosedDisplayView>(new MacClosedDisplayView(std::move(impl)));
}

MacClosedDisplayView::MacClosedDisplayView(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MacClosedDisplayView::~MacClosedDisplayView() = default;

QQuickItem* MacClosedDisplayView::item() const { return impl_->item.get(); }

void MacClosedDisplayView::setRemoteAccess(bool on) { impl_->item->setProperty("remoteAccess", on); }

} // namespace Kaldrevian::Interface

#include "MacClosedDisplayView.moc"
