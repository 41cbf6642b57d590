/*
 * Joins the reboot recovery controller to a Qt Quick panel: a bridge object offers the
 * controller's state as properties and its operations as invokables, and a window class loads the
 * QML over that bridge. One changed signal covers the varying properties; it is raised by the
 * controller's observer and by the bridge after reading SSH or saving, and QML then reads its
 * bindings again. Long operations are spawned with their own share of the controller, so they can
 * outlast the panel. The bridge has to exist before the QML loads and has to outlive the view,
 * which holds it by raw pointer.
 */
#include "Kaldrevian/Interface/RebootRecovery/MacRebootRecoverySettings.h"
#include "Kaldrevian/Recovery/MacRebootRecovery.h"
#include "Platform/Core/Localization.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/Task.h"
#include "Platform/Process/OpenURL.h"
#include "Platform/Session/BackgroundItems.h"

#include <QGuiApplication>
#include <QIcon>
#include <QObject>
#include <QQuickItem>
#include <QQuickView>
#include <QString>

#include <filesystem>

namespace Kaldrevian::Interface {

namespace {

const Platform::Log& log() {
    static const Platform::Log l("com.telvorani.kaldrevian", "Interface");
    return l;
}

QString q(const std::string& s) { return QString::fromStdString(s); }

// Keeps the controller alive for the length of its operation.
Platform::Task<void> holding(std::shared_ptr<MacRebootRecovery>, Platform::Task<void> operation) {
    // A coroutine's parameters live in its frame, so the unnamed shared_ptr is released only once
    // the awaited operation has ended, even if the bridge that started it is already gone.
    co_await std::move(operation);
}

} // namespace

// The controller as the panel's QML sees it; the text fields write the
// controller's endpoint and port in memory only.
class RebootRecoveryBridge : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool shown READ shown NOTIFY changed)
    Q_PROPERTY(bool recoveryEnabled READ recoveryEnabled NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(bool approvalRequired READ approvalRequired NOTIFY changed)
    Q_PROPERTY(bool hasMapping READ hasMapping NOTIFY changed)
    Q_PROPERTY(QString notice READ notice NOTIFY changed)
    Q_PROPERTY(QString endpoint READ endpoint WRITE setEndpoint NOTIFY changed)
    Q_PROPERTY(QString portText READ portText WRITE setPortText NOTIFY changed)
    Q_PROPERTY(QString sshState READ sshState NOTIFY changed)
    Q_PROPERTY(QString setupTitle READ setupTitle CONSTANT)
    Q_PROPERTY(QString setupAction READ setupAction CONSTANT)
    Q_PROPERTY(QString setupMessage READ setupMessage CONSTANT)
    Q_PROPERTY(QString routerTitle READ routerTitle CONSTANT)
    Q_PROPERTY(QString routerAction READ routerAction CONSTANT)
    Q_PROPERTY(QString routerMessage READ routerMessage CONSTANT)

public:
    // Needs a running QGuiApplication, because it connects to qGuiApp, and a non-null controller,
    // because it observes it at once.
    RebootRecoveryBridge(std::shared_ptr<MacRebootRecovery> recovery, RebootRecoveryPanelServices services)
        : recovery_(std::move(recovery)), services_(std::move(services)) {
        // The callback captures this, so the returned token is kept in observation_ and goes away
        // with the bridge.
        observation_ = recovery_->changes.observe([this] { emit changed(); });
        // Returning to the application refreshes, which also carries on a setup that waited for approval.
        QObject::connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
            if (state == Qt::ApplicationActive) refresh();
        });
    }

    // Recovery or a stored mapping is enough without the gate, so what was set up earlier can
    // still be turned off or removed after the switch goes off.
    bool shown() const { return recovery_->gateOpen() || recovery_->enabled.get() || recovery_->storedMapping().has_value(); }
    bool recoveryEnabled() const { return recovery_->enabled.get(); }
    bool busy() const { return recovery_->busy.get(); }
    bool approvalRequired() const { return recovery_->approvalRequired.get(); }
    bool hasMapping() const { return recovery_->storedMapping().has_value(); }
    // The notice is stored as a localizable text and translated at each read; without a notice QML
    // gets an empty string.
    QString notice() const {
        const auto& n = recovery_->notice.get();
        return n ? q(Platform::localized(*n)) : QString();
    }
    QString endpoint() const { return q(recovery_->endpoint.get()); }
    void setEndpoint(const QString& text) {
        const std::string value = text.toStdString();
        // An equal value is dropped, so a field that hands back the text it was just given does
        // not write to the controller again.
        if (value != recovery_->endpoint.get()) recovery_->endpoint = value;
    }
    // Digits only, never grouped: 2222, not 2,222.
    QString portText() const { return QString::number(static_cast<qlonglong>(recovery_->port.get())); }
    // Text that is not a whole number becomes port 0: " 2223 " is trimmed and gives 2223, while
    // "", "22a" and "2,222" all give 0, which portText() then shows as "0".
    void setPortText(const QString& text) {
        bool ok = false;
        const qlonglong value = text.trimmed().toLongLong(&ok);
        const std::int64_t port = ok ? std::int64_t(value) : 0;
        if (port != recovery_->port.get()) recovery_->port = port;
    }
    // Returns the text cached by the last readSSH(); it is empty until refresh() has run once.
    QString sshState() const { return sshText_; }
    // This and the five getters below are CONSTANT properties, so QML bindings do not read them
    // again when changed is emitted.
    QString setupTitle() const { return q(Platform::localized(RebootRecoveryConfirmation::setup.title)); }
    QString setupAction() const { return q(Platform::localized(RebootRecoveryConfirmation::setup.action)); }
    QString setupMessage() const { return q(Platform::localized(RebootRecoveryConfirmation::setup.message)); }
    QString routerTitle() const { return q(Platform::localized(RebootRecoveryConfirmation::router.title)); }
    QString routerAction() const { return q(Platform::localized(RebootRecoveryConfirmation::router.action)); }
    QString routerMessage() const { return q(Platform::localized(RebootRecoveryConfirmation::router.message)); }

    Q_INVOKABLE void refresh() {
        // Runs to its end, changed included, before the status task is spawned, so the SSH line
        // does not wait for the helper.
        readSSH();
        Platform::spawn(holding(recovery_, recovery_->refreshStatus()));
    }
    Q_INVOKABLE void confirmSetup() {
        // Comes before enable() and does not depend on its result: sharing at launch stays on even
        // when the setup stops to wait for approval.
        if (services_.setStartSharingOnLaunch) services_.setStartSharingOnLaunch(true);
        Platform::spawn(holding(recovery_, recovery_->enable()));
    }
    // Returns as soon as the task is spawned; progress and outcome reach the panel through the
    // controller's busy and notice.
    Q_INVOKABLE void turnOff() { Platform::spawn(holding(recovery_, recovery_->disable())); }
    Q_INVOKABLE void confirmRouter() { Platform::spawn(holding(recovery_, recovery_->prepareRouter())); }
    Q_INVOKABLE void saveEndpoint() {
        try {
            // Runs synchronously, unlike the spawned operations. A refused address arrives as
            // RebootRecoveryFailure and is turned into the notice, so the user sees the reason in
            // the panel.
            recovery_->saveEndpoint();
        } catch (const RebootRecoveryFailure& e) {
            recovery_->notice = e.localizedDescription();
        }
        // Emitted after success and refusal alike, so the fields take up what the controller now
        // holds, such as an address stored without the trailing space that was typed.
        emit changed();
    }
    Q_INVOKABLE void openHelpersGuide() { openGuide("installing-the-helpers"); }
    Q_INVOKABLE void openRemoteLoginGuide() { openGuide("remote-login-ssh-server"); }

signals:
    void changed();

private:
    void readSSH() {
        std::optional<std::string> state;
        // A host-supplied reader replaces the system query completely; its empty result is not
        // retried against systemd.
        if (services_.sshState) state = services_.sshState();
        else state = Platform::Session::backgroundItemActiveState({MacRebootRecoverySettings::sshUnit, std::nullopt});
        // No state means the query gave no answer, which is kept apart from a stopped server. Only
        // "active" counts as running; any other state is shown as off with its name, so "inactive"
        // ends in "(ssh.service: inactive)" and "activating" is off as well.
        if (!state) sshText_ = QStringLiteral("SSH 서버 상태를 확인하지 못했어요 (ssh.service)");
        else if (*state == "active") sshText_ = QStringLiteral("SSH 서버 실행 중 (ssh.service)");
        else sshText_ = QStringLiteral("SSH 서버 꺼짐 (ssh.service: ") + q(*state) + QStringLiteral(")");
        emit changed();
    }
    // The host's handler, when set, takes over entirely. Otherwise the installed README is opened;
    // a missing README or a failing open is logged and the click has no other effect.
    void openGuide(const std::string& section) {
        if (services_.openGuide) {
            services_.openGuide(section);
            return;
        }
        const auto url = MacRebootRecoverySettings::guideURL(section);
        if (!url) {
            log().notice("guide_unavailable", {Platform::Log::pub("section", section)});
            return;
        }
        try {
            Platform::Process::openURL(*url);
        } catch (const std::exception& e) {
            log().error("guide_open_failed", {Platform::Log::pub("error", std::string(e.what()))});
        }
    }

    std::shared_ptr<MacRebootRecovery> recovery_;
    RebootRecoveryPanelServices services_;
    // Declared after recovery_, so it is released first, while the bridge still holds the
    // controller.
    std::shared_ptr<void> observation_;
    QString sshText_;
};

std::unique_ptr<QObject> MacRebootRecoverySettings::makeBridge(std::shared_ptr<MacRebootRecovery> recovery,
                                                               RebootRecoveryPanelServices services) {
    // The bridge's constructor dereferences the controller, so a null one is answered here with a
    // null result.
    if (!recovery) return nullptr;
    return std::make_unique<RebootRecoveryBridge>(std::move(recovery), std::move(services));
}

std::optional<std::string> MacRebootRecoverySettings::guideURL(const std::string& section) {
    // The installed tree: <prefix>/libexec/zorvik/zorvik beside <prefix>/share/doc/zorvik/README.md.
    std::error_code ec;
    // The link names the running binary itself, so the lookup does not depend on the working
    // directory or on argv.
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    // Three steps up from the binary: /opt/x/libexec/zorvik/zorvik gives /opt/x, and so
    // /opt/x/share/doc/zorvik/README.md. A binary run from a build folder normally finds no file
    // there and yields no address.
    const auto readme = self.parent_path().parent_path().parent_path() / "share/doc/zorvik/README.md";
    if (!std::filesystem::is_regular_file(readme, ec)) return std::nullopt;
    return "file://" + readme.string() + "#" + section;
}

// The window's state, at a fixed heap address so that the visibility handler can hold a raw
// pointer to it.
struct MacRebootRecoverySettings::Impl {
    std::shared_ptr<MacRebootRecovery> recovery;
    std::unique_ptr<RebootRecoveryBridge> bridge;
    std::unique_ptr<QQuickView> view;
    MacRebootRecoverySettings* owner = nullptr;
    // Set at the first hide and never cleared, so showing the window again does not make isOpen()
    // true.
    bool gone = false;
    ~Impl() {
        if (view) {
            // Destroying a visible window hides it first. Without the disconnect, that would run
            // the handler and call onClosed while the panel is being destroyed.
            QObject::disconnect(view.get(), nullptr, nullptr, nullptr);
            // The view goes before the bridge, because its QML items still refer to the bridge.
            view.reset();
        }
    }
};

std::unique_ptr<MacRebootRecoverySettings> MacRebootRecoverySettings::show(std::shared_ptr<MacRebootRecovery> recovery,
                                                                           RebootRecoveryPanelServices services) {
    // The symbols are the desktop theme's; without a desktop theme, Adwaita's.
    if (QIcon::fallbackThemeName().isEmpty() || QIcon::fallbackThemeName() == QStringLiteral("hicolor"))
        QIcon::setFallbackThemeName(QStringLiteral("Adwaita"));
    auto impl = std::make_unique<Impl>();
    impl->recovery = recovery;
    impl->bridge = std::make_unique<RebootRecoveryBridge>(recovery, std::move(services));
    impl->view = std::make_unique<QQuickView>();
    impl->view->setTitle(QStringLiteral("재부팅 복구 (실험)"));
    impl->view->setResizeMode(QQuickView::SizeRootObjectToView);
    // Has to precede setSource(), since initial properties are applied while the root object is
    // being created.
    impl->view->setInitialProperties({{"recovery", QVariant::fromValue(static_cast<QObject*>(impl->bridge.get()))}});
    impl->view->setSource(QUrl(QStringLiteral("qrc:/zorvik/MacRebootRecoverySettings.qml")));
    // A qrc source is loaded within setSource(), so the result can be judged right away. On
    // failure the collected QML errors are logged and impl takes the view and bridge down with it.
    if (impl->view->status() != QQuickView::Ready || !impl->view->rootObject()) {
        QString errors;
        for (const auto& e : impl->view->errors()) errors += e.toString() + "; ";
        log().error("reboot_recovery_panel_failed", {Platform::Log::pub("reason", errors.toStdString())});
        return nullptr;
    }
    impl->view->resize(560, 640);
    auto* raw = impl.get();
    // Only the first hide reports the closing; the signal from show() itself has visible true and
    // is ignored. The view is also the context object, so the connection ends with it.
    QObject::connect(raw->view.get(), &QWindow::visibleChanged, raw->view.get(), [raw](bool visible) {
        if (visible || raw->gone) return;
        raw->gone = true;
        if (raw->owner && raw->owner->onClosed) raw->owner->onClosed();
    });
    std::unique_ptr<MacRebootRecoverySettings> panel(new MacRebootRecoverySettings(std::move(impl)));
    // Set before the window is shown. The caller can assign onClosed only after show() returns, so
    // the handler looks it up at the time of closing.
    raw->owner = panel.get();
    raw->view->show();
    raw->view->requestActivate();
    return panel;
}

MacRebootRecoverySettings::MacRebootRecoverySettings(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MacRebootRecoverySettings::~MacRebootRecoverySettings() = default;

// The window stays owned by the panel; the pointer is valid only as long as the panel lives.
QQuickWindow* MacRebootRecoverySettings::window() const { return impl_->view.get(); }
bool MacRebootRecoverySettings::isOpen() const { return !impl_->gone; }

} // namespace Kaldrevian::Interface

#include "MacRebootRecoverySettings.moc"
