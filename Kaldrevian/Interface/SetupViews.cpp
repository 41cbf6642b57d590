/*
 * Puts Qt objects between the agent model and the setup screens written in QML, so the screens
 * only read properties and call methods. makeSetupViews() builds the root object, which owns the
 * login-item object and creates a folder check or a first-run flow on request, parented to the
 * item that asked. A change in the model, account or flow reaches an observer here, which emits a
 * signal, and QML reads the properties again. Actions go the other way as plain calls, and their
 * effects come back through such signals. The observers capture raw pointers, so each object keeps
 * its observation handles as members.
 */
#include "Kaldrevian/Interface/SetupViews.h"

#include "Kaldrevian/Agent/AgentModel.h"
#include "Kaldrevian/Capture/ScreenCaptureSetupProbe.h"
#include "Kaldrevian/Interface/BundleLocation.h"
#include "Kaldrevian/Account/CloudAccount.h"
#include "Kaldrevian/Displays/MacClosedDisplayController.h"
#include "Kaldrevian/Interface/AgentViewQt.h"
#include "Kaldrevian/Interface/MacClosedDisplayView.h"
#include "Kaldrevian/Interface/MacFirstSetupFlow.h"
#include "Kaldrevian/Interface/MacFolderAccessCheck.h"
#include "Kaldrevian/Rendezvous/SavedConnection.h"
#include "Kaldrevian/Interface/MonitorContinuityView.h"
#include "Platform/Core/Localization.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/Settings.h"
#include "Platform/Helpers/HelperPaths.h"
#include "Platform/Helpers/InstallRecord.h"
#include "Platform/Process/OpenURL.h"

#include <QBuffer>
#include <QClipboard>
#include <QGuiApplication>
#include <QIcon>
#include <QObject>
#include <QPixmap>
#include <QPointer>
#include <QQmlEngine>
#include <QQuickItem>
#include <QUrl>
#include <QVariantList>
#include <QStringList>
#include <QVariantMap>

namespace Kaldrevian::Interface {

namespace fs = std::filesystem;

namespace {

// The log is built on the first call, so using it does not depend on the order in which statics of
// different source files are initialised.
const Platform::Log& setupViewsLog() {
    static const Platform::Log l("com.telvorani.kaldrevian.agent", "Setup");
    return l;
}

QString setupViewsQ(const std::string& s) { return QString::fromStdString(s); }
QString setupViewsT(const char* text) { return setupViewsQ(Platform::localized(text)); }

// A folder check's results for the result list: name, access case, label and the folder's path.
QVariantList folderResultsQ(const std::vector<MacFolderAccessResult>& results) {
    QVariantList out;
    for (const auto& r : results)
        out.push_back(QVariantMap{{"name", setupViewsQ(r.name)},
                                  {"access", QString(MacFolderAccessResult::caseName(r.access))},
                                  {"label", setupViewsT(MacFolderAccessResult::label(r.access))},
                                  {"path", setupViewsQ(r.path)}});
    return out;
}

// Worked out again on each read from the results and the sandbox state; nothing is cached, so the
// advice cannot lag behind the result list shown beside it.
QStringList folderAdviceQ(const std::vector<MacFolderAccessResult>& results) {
    QStringList out;
    for (const auto& line : folderAccessAdvice(results, runsSandboxed())) out.push_back(setupViewsQ(line));
    return out;
}

// Asks Linux for the path behind this process's executable link. The error_code overload keeps a
// failed read from throwing; the caller gets an empty path instead and has to test for it before
// taking parent folders.
fs::path runningExecutable() {
    std::error_code ec;
    auto self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : self;
}

} // namespace

// Tries the install record first and returns at once when one can be read. Without a record, the
// running executable is used only if its folder does not need a move; otherwise executable and
// desktopEntry stay as Places constructs them. The folder for the autostart entry itself is not
// set on either path.
Platform::Session::AutostartLoginItem::Places defaultLoginItemPlaces() {
    Platform::Session::AutostartLoginItem::Places places;
    std::string why;
    if (auto record = Platform::Helpers::readInstallRecord(&why)) {
        places.executable = Platform::Helpers::rooted(Platform::Helpers::InstallRecord::application(record->prefix));
        places.desktopEntry = Platform::Helpers::rooted(record->prefix / "share/applications/zorvik.desktop");
        return places;
    }
    // Not installed by the helpers: the running executable, with the entry of its own prefix when there is one.
    const auto self = runningExecutable();
    if (!self.empty() && !bundleNeedsMove(self.parent_path().string())) {
        places.executable = self;
        // Three steps up from the executable reach the prefix. For
        // /opt/zorvik/libexec/zorvik/zorvik they give /opt/zorvik/libexec/zorvik,
        // /opt/zorvik/libexec and /opt/zorvik, so the entry looked for is
        // /opt/zorvik/share/applications/zorvik.desktop. A change to the installed folder depth
        // has to be matched here.
        const auto entry = self.parent_path().parent_path().parent_path() / "share/applications/zorvik.desktop";
        if (fs::exists(entry)) places.desktopEntry = entry;
    }
    return places;
}

// One folder check for one screen; the screen's QML holds it.
class FolderAccessBridge : public QObject {
    Q_OBJECT
    Q_PROPERTY(QVariantList results READ results NOTIFY changed)
    Q_PROPERTY(bool checking READ checking NOTIFY changed)
    Q_PROPERTY(QStringList advice READ advice NOTIFY changed)
    // The settings section's rule: the application becoming active clears the results unless a check runs.
    Q_PROPERTY(bool clearOnActivation MEMBER clearOnActivation_ NOTIFY changed)

public:
    // The check must not be null, since it is dereferenced at once. Any change in it is passed on
    // as the one changed() signal, which makes QML read results, advice and checking together. The
    // activation handler is connected with this object as its context, so Qt drops it when the
    // screen's bridge is destroyed.
    explicit FolderAccessBridge(std::shared_ptr<MacFolderAccessCheck> check) : check_(std::move(check)) {
        observation_ = check_->changes.observe([this] { emit changed(); });
        connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
            // All three conditions are needed: the state must be active, the screen must have
            // opted in, and no check may be running. Without the last one, a permission prompt
            // that returns focus in the middle of a check could wipe results that belong to it.
            if (state == Qt::ApplicationActive && clearOnActivation_ && !check_->checking.get()) clearResults();
        });
    }
    QVariantList results() const { return folderResultsQ(check_->results.get()); }
    QStringList advice() const { return folderAdviceQ(check_->results.get()); }
    bool checking() const { return check_->checking.get(); }
    const std::shared_ptr<MacFolderAccessCheck>& model() const { return check_; }

    Q_INVOKABLE void check() { check_->check(); }
    // Assigns an empty list to the model's results, not to a copy here, so the change comes back
    // through the observer and the screen updates by the same path as after a check.
    Q_INVOKABLE void clearResults() { check_->results = std::vector<MacFolderAccessResult>{}; }

signals:
    void changed();

private:
    std::shared_ptr<MacFolderAccessCheck> check_;
    std::shared_ptr<void> observation_;
    // Off unless a screen turns it on, so a screen that does not set the property keeps its
    // results when the user comes back to the application.
    bool clearOnActivation_ = false;
};

// Launch at login and the launch preferences of the host model.
class LoginItemBridge : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool enabled READ enabled NOTIFY changed)
    Q_PROPERTY(bool approvalRequired READ approvalRequired NOTIFY changed)
    Q_PROPERTY(QString message READ message NOTIFY changed)
    Q_PROPERTY(bool startSharingOnLaunch READ startSharingOnLaunch WRITE setStartSharingOnLaunch NOTIFY changed)
    Q_PROPERTY(bool keepMacAwake READ keepMacAwake WRITE setKeepMacAwake NOTIFY changed)
    Q_PROPERTY(bool allowLocalNetworkWake READ allowLocalNetworkWake WRITE setAllowLocalNetworkWake NOTIFY changed)
    Q_PROPERTY(QString localNetworkWakeNotice READ localNetworkWakeNotice NOTIFY changed)
    Q_PROPERTY(bool sharing READ sharing NOTIFY changed)
    Q_PROPERTY(bool isNewHostInstallation READ isNewHostInstallation NOTIFY newInstallationChanged)

public:
    // The model is held weakly, so this object does not keep it alive. Each use locks the pointer
    // again, and with the model gone the model's switches read false, the notice reads empty and
    // the setters do nothing.
    LoginItemBridge(std::weak_ptr<AgentModel> model, Platform::Session::AutostartLoginItem::Places places)
        : model_(std::move(model)), item_(std::move(places)) {
        if (auto m = model_.lock()) {
            // Taken before the observer is added, so that the first change after construction is
            // compared with the real starting value. newInstallationChanged() is then emitted only
            // when the value flips, while changed() follows each change of the model.
            newInstallation_ = m->isNewHostInstallation.get();
            observation_ = m->changes.observe([this] {
                auto m = model_.lock();
                if (m && m->isNewHostInstallation.get() != newInstallation_) {
                    newInstallation_ = m->isNewHostInstallation.get();
                    emit newInstallationChanged();
                }
                emit changed();
            });
        }
        readStatus();
        // The autostart entry can be changed by another program while this one is in the
        // background, and the model does not observe it. Reading the status again on activation
        // brings the switch back in line.
        connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
            if (state == Qt::ApplicationActive) refreshStatus();
        });
    }

    // Answers from the cached status_, not from the entry itself. Code that registers or removes
    // the item has to call readStatus() afterwards, or the switch goes on showing the earlier
    // state.
    bool enabled() const { return status_ == Platform::Session::BackgroundItemStatus::enabled; }
    bool approvalRequired() const { return status_ == Platform::Session::BackgroundItemStatus::requiresApproval; }
    QString message() const { return message_; }
    bool startSharingOnLaunch() const { return withModel(&AgentModel::startSharingOnLaunch); }
    bool keepMacAwake() const { return withModel(&AgentModel::keepMacAwake); }
    bool allowLocalNetworkWake() const { return withModel(&AgentModel::allowLocalNetworkWake); }
    QString localNetworkWakeNotice() const {
        auto m = model_.lock();
        return m && m->localNetworkWakeNotice.get() ? setupViewsT(m->localNetworkWakeNotice.get()->c_str()) : QString();
    }
    bool sharing() const {
        auto m = model_.lock();
        return m && m->sharing.get();
    }
    bool isNewHostInstallation() const { return newInstallation_; }
    void setStartSharingOnLaunch(bool v) {
        if (auto m = model_.lock()) m->setStartSharingOnLaunch(v);
    }
    void setKeepMacAwake(bool v) {
        if (auto m = model_.lock()) m->setKeepMacAwake(v);
    }
    void setAllowLocalNetworkWake(bool v) {
        if (auto m = model_.lock()) m->setAllowLocalNetworkWake(v);
    }

    Q_INVOKABLE void refreshStatus() { readStatus(); }

    // The switch: the first use counts as the first-install default handled.
    Q_INVOKABLE void setLaunchAtLogin(bool on) {
        // Recorded before the attempt and whatever its outcome. A user who turns the switch off on
        // a new installation would otherwise find the item registered again by
        // applyFirstInstallDefault().
        setDefaultHandled();
        const auto failure = on ? item_.registerService() : item_.unregisterService();
        if (failure) {
            setupViewsLog().error("login_item_change_failed", {Platform::Log::pub("diagnostic", failure->text())});
            message_ = setupViewsT("자동 실행을 변경하지 못했어요. 응용 프로그램 폴더의 Zorvik에서 다시 시도하세요.");
        } else {
            message_.clear();
        }
        // Reads the real state after success and failure alike. After a failed registration the
        // status is still not enabled, so the switch falls back to off, and the changed() signal
        // sent from here also publishes the new or cleared message.
        readStatus();
    }

    // Once per user, for a new installation, never in a preview run; registers only from status 0.
    Q_INVOKABLE void applyFirstInstallDefault() {
        auto m = model_.lock();
        if (!m || !m->isNewHostInstallation.get()) return;
        if (defaultHandled()) return;
        // Tested before the flag is written, so a preview leaves no trace and a later ordinary run
        // of the same new installation still applies the default.
        if (m->hasArgument("--ui-preview")) return;
        // The flag comes before the status test. If the item is already registered, the method
        // writes the flag and stops, leaving the existing entry as it is; if registration fails,
        // the default is not tried again and the message points to the switch instead.
        setDefaultHandled();
        if (item_.status() != Platform::Session::BackgroundItemStatus::notRegistered) return;
        if (auto failure = item_.registerService()) {
            setupViewsLog().error("login_item_default_failed", {Platform::Log::pub("diagnostic", failure->text())});
            message_ = setupViewsT("자동 실행을 준비하지 못했어요. 위 스위치로 다시 시도해 주세요.");
            emit changed();
        }
    }

    // The standby-display and closed-lid blocks, placed in the view's slots.
    Q_INVOKABLE void placeContinuity(QQuickItem* slot) {
        // Builds a new standby-display block for the slot. The two callbacks outlive this call, so
        // they hold the model weakly: reading gives false and writing does nothing once the model
        // is gone.
        auto m = model_.lock();
        if (!m || !slot) return;
        std::weak_ptr<AgentModel> weak = m;
        QQuickItem* item = makeMonitorContinuityView(
            slot, m->monitorContinuity,
            {[weak] {
                 auto m = weak.lock();
                 return m && m->maintainMonitorContinuity();
             },
             [weak](bool v) {
                 if (auto m = weak.lock()) m->setMaintainMonitorContinuity(v);
             }});
        if (!item) return;
        follow(slot, item);
    }
    Q_INVOKABLE void placeClosedDisplay(QQuickItem* slot, bool refreshOnAppear) {
        auto m = model_.lock();
        if (!m || !slot) return;
        // The closed-lid block is made once and then reused, so a later call moves the same item
        // into the new slot and its refreshOnAppear value has no effect. The sharing state is
        // passed in at creation; after that the observer below keeps it current.
        if (!closedDisplay_) closedDisplay_ = MacClosedDisplayView::make(m->closedDisplay, m->sharing.get(), refreshOnAppear);
        if (!closedDisplay_) return;
        follow(slot, closedDisplay_->item());
        sharingObservation_ = m->changes.observe([this] {
            if (auto m = model_.lock(); m && closedDisplay_) closedDisplay_->setRemoteAccess(m->sharing.get());
        });
    }

signals:
    void changed();
    void newInstallationChanged();

private:
    // The tests read this same key straight from the defaults file. Changing it also makes
    // existing users count as not yet handled.
    static constexpr const char* defaultHandledKey = "host.loginItemDefaultHandled";
    bool withModel(bool (AgentModel::*read)() const) const {
        auto m = model_.lock();
        return m && ((*m).*read)();
    }
    // A missing value, a missing store and a missing model all read as false, which means the
    // default has not been applied yet.
    bool defaultHandled() const {
        auto m = model_.lock();
        return m && m->environment.defaults && m->environment.defaults->boolean(defaultHandledKey).value_or(false);
    }
    void setDefaultHandled() {
        auto m = model_.lock();
        if (!m || !m->environment.defaults) return;
        // A failed write is logged and goes no further, so the caller still carries on with
        // registering. As the flag was not stored, the first-install default may then be
        // considered again later.
        try {
            m->environment.defaults->set(defaultHandledKey, Platform::Json::Value(true));
        } catch (const std::exception& e) {
            setupViewsLog().error("defaults_write_failed", {Platform::Log::pub("what", std::string(defaultHandledKey)),
                                                  Platform::Log::pub("reason", std::string(e.what()))});
        }
    }
    void readStatus() {
        status_ = item_.status();
        emit changed();
    }
    // The block fills the slot's width and gives it its height.
    static void follow(QQuickItem* slot, QQuickItem* item) {
        // Width flows from slot to item and height from item to slot, so neither change feeds back
        // into itself directly. The first values are copied by hand because the signals report
        // later changes only, and the width is set before the height is read since wrapped text
        // gets its height from its width. Each connection has one item as sender and the other as
        // context, so the destruction of either ends both.
        item->setParentItem(slot);
        item->setWidth(slot->width());
        slot->setImplicitHeight(item->implicitHeight());
        connect(item, &QQuickItem::implicitHeightChanged, slot, [slot, item] { slot->setImplicitHeight(item->implicitHeight()); });
        connect(slot, &QQuickItem::widthChanged, item, [slot, item] { item->setWidth(slot->width()); });
    }

    std::weak_ptr<AgentModel> model_;
    Platform::Session::AutostartLoginItem item_;
    Platform::Session::BackgroundItemStatus status_ = Platform::Session::BackgroundItemStatus::notRegistered;
    QString message_;
    bool newInstallation_ = false;
    std::shared_ptr<void> observation_, sharingObservation_;
    std::unique_ptr<MacClosedDisplayView> closedDisplay_;
};

// The first-run flow for MacFirstSetupView.qml.
class FirstSetupBridge : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString step READ step NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString description READ description NOTIFY changed)
    Q_PROPERTY(bool checkingScreenPermission READ checkingScreenPermission NOTIFY changed)
    Q_PROPERTY(QString captureNotice READ captureNotice NOTIFY changed)
    Q_PROPERTY(bool restartRequired READ restartRequired NOTIFY changed)
    Q_PROPERTY(bool hasActiveConnection READ hasActiveConnection NOTIFY changed)
    Q_PROPERTY(QString restartNotice READ restartNotice NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(QString status READ status NOTIFY changed)
    Q_PROPERTY(QString accountNotice READ accountNotice NOTIFY changed)
    Q_PROPERTY(QVariantList fileResults READ fileResults NOTIFY changed)
    Q_PROPERTY(QStringList fileAdvice READ fileAdvice NOTIFY changed)
    Q_PROPERTY(QString loginSkippedNotice READ loginSkippedNotice NOTIFY changed)
    Q_PROPERTY(bool fileChecking READ fileChecking NOTIFY changed)
    Q_PROPERTY(bool restartBlocked READ restartBlocked NOTIFY changed)
    Q_PROPERTY(QString fileRule READ fileRule NOTIFY changed)
    Q_PROPERTY(bool loginReady READ loginReady NOTIFY changed)
    Q_PROPERTY(bool helperNeeded READ helperNeeded NOTIFY changed)
    Q_PROPERTY(bool helperReady READ helperReady NOTIFY changed)
    Q_PROPERTY(bool approvalRequired READ approvalRequired NOTIFY changed)
    Q_PROPERTY(QStringList failures READ failures NOTIFY changed)
    Q_PROPERTY(QObject* login READ login CONSTANT)

public:
    // The flow, its model, the account, the closed-display controller and the folder check must
    // all exist, since they are used without a test. Five sources feed one signal because single
    // properties mix them: approvalRequired, for instance, depends on both the flow and the
    // closed-display controller.
    explicit FirstSetupBridge(std::shared_ptr<MacFirstSetupFlow> flow) : flow_(std::move(flow)) {
        const auto& m = flow_->model();
        login_.attach(m->cloud);
        // This local name hides the signal of the same name, which is why the lambda has to call
        // it through this.
        auto changed = [this] { emit this->changed(); };
        observations_.push_back(flow_->changes.observe(changed));
        observations_.push_back(m->changes.observe(changed));
        observations_.push_back(m->cloud->changes.observe(changed));
        observations_.push_back(m->closedDisplay->changes.observe(changed));
        observations_.push_back(flow_->files()->changes.observe(changed));
        connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
            // The application may become active before the view is on screen. Until appeared() has
            // run, such activations are ignored, so the flow is not told of them before its start.
            if (state == Qt::ApplicationActive && appeared_) flow_->applicationBecameActive();
        });
    }
    // The view going takes its login card with it.
    ~FirstSetupBridge() override { login_.stop(); }
    const std::shared_ptr<MacFirstSetupFlow>& flow() const { return flow_; }

    QString step() const { return QString(MacFirstSetupState::name(flow_->currentStep())); }
    QString title() const { return QString::fromUtf8(MacFirstSetupFlow::title(flow_->currentStep())); }
    QString description() const { return QString::fromUtf8(MacFirstSetupFlow::description(flow_->currentStep())); }
    bool checkingScreenPermission() const { return m().checkingScreenPermission.get(); }
    QString captureNotice() const { return notice(m().screenCaptureCheckNotice.get()); }
    bool restartRequired() const { return m().permissionRestartRequired.get(); }
    bool hasActiveConnection() const { return m().hasActiveConnection(); }
    QString restartNotice() const { return notice(m().permissionRestartNotice.get()); }
    bool busy() const { return m().busy.get(); }
    QString status() const { return setupViewsT(m().status.get().c_str()); }
    QString accountNotice() const { return notice(m().cloud->notice.get()); }
    QVariantList fileResults() const { return folderResultsQ(flow_->files()->results.get()); }
    QStringList fileAdvice() const { return folderAdviceQ(flow_->files()->results.get()); }
    QString loginSkippedNotice() const { return flow_->loginSkipped.get() ? setupViewsT(MacFirstSetupFlow::loginSkippedText) : QString(); }
    bool fileChecking() const { return flow_->files()->checking.get(); }
    bool restartBlocked() const {
        return m().hasActiveConnection() || m().checkingScreenPermission.get() || m().permissionRestartInProgress.get();
    }
    // Turns the folder results and the running state into one word for the view to match on. The
    // words are part of the contract with the QML, so a renamed one hides its controls without a
    // compile error. The last return only satisfies the compiler, as each listed case returns on
    // its own.
    QString fileRule() const {
        std::vector<MacFirstSetupState::FolderCheck> checks;
        for (const auto& r : flow_->files()->results.get()) checks.push_back(folderCheck(r.access));
        switch (FileActionsRule::choose(checks, fileChecking())) {
        case FileActionsRule::Status::checking: return "checking";
        case FileActionsRule::Status::denied: return "denied";
        case FileActionsRule::Status::allow: return "allow";
        case FileActionsRule::Status::chooseFolder: return "chooseFolder";
        case FileActionsRule::Status::unknown: return "unknown";
        }
        return "unknown";
    }
    bool loginReady() const { return flow_->loginItemStatus.get() == Platform::Session::BackgroundItemStatus::enabled; }
    bool helperNeeded() const { return flow_->internalBattery(); }
    bool helperReady() const { return m().closedDisplay->installed.get(); }
    // The login item is asked first. The helper's pending approval counts only on a computer with
    // an internal battery, because the helper is not needed elsewhere and would hold up the step
    // for nothing.
    bool approvalRequired() const {
        if (flow_->loginItemStatus.get() == Platform::Session::BackgroundItemStatus::requiresApproval) return true;
        return flow_->internalBattery() && m().closedDisplay->approvalRequired.get();
    }
    QStringList failures() const {
        QStringList out;
        for (const auto& line : flow_->backgroundFailures()) out.push_back(setupViewsQ(line));
        return out;
    }
    QObject* login() { return &login_; }

    Q_INVOKABLE void appeared() {
        appeared_ = true;
        flow_->appeared();
    }
    Q_INVOKABLE void sceneBecameActive() {
        if (appeared_) flow_->sceneBecameActive();
    }
    Q_INVOKABLE void begin() { flow_->begin(); }
    Q_INVOKABLE void allowScreen() { flow_->allowScreen(); }
    Q_INVOKABLE void allowAccessibility() { flow_->allowAccessibility(); }
    Q_INVOKABLE void restart() { flow_->restart(); }
    Q_INVOKABLE void verifyCapture() { flow_->verifyCapture(); }
    Q_INVOKABLE void deferFiles() { flow_->deferFiles(); }
    Q_INVOKABLE void openFullDiskAccess() { flow_->openFullDiskAccess(); }
    Q_INVOKABLE void startFileCheckIfNeeded() { flow_->startFileCheckIfNeeded(); }
    Q_INVOKABLE void chooseFolder() { flow_->chooseFolder(); }
    Q_INVOKABLE void deferBackground() { flow_->deferBackground(); }
    Q_INVOKABLE void retryBackground() { flow_->retryBackground(); }
    // No approval step exists for this desktop's login item, so nothing opens.
    Q_INVOKABLE void openLoginItemsSettings() {
        setupViewsLog().notice("open_login_items_settings", {Platform::Log::pub("state", std::string("unsupported here"))});
    }
    Q_INVOKABLE void retryConnection() { flow_->retryConnection(); }
    Q_INVOKABLE void finish() { flow_->finish(); }
    // The login card's sign-in task: the card on screen starts a browser sign-in.
    Q_INVOKABLE void loginCardShown() {
        cardShown_ = true;
        // The card can be shown again while its sign-in is still going on. Testing for a session
        // and for a busy adapter keeps a second browser sign-in from starting.
        if (!login_.hasSession() && !login_.busy()) login_.start();
    }
    // After the change that hid the card has settled (a sign-in that just
    // finished hides it from inside the account's own change), and only when
    // the card has not come back meanwhile.
    Q_INVOKABLE void loginCardHidden() {
        cardShown_ = false;
        // Queued, so it runs once control is back in the event loop. If the card is hidden and
        // shown again before that, cardShown_ is true by then and the sign-in goes on; if the
        // bridge is destroyed first, Qt drops the call and the destructor stops the sign-in.
        QMetaObject::invokeMethod(this, [this] {
            if (!cardShown_) login_.stop();
        }, Qt::QueuedConnection);
    }
    // Return: the current step's highlighted button, when it is enabled.
    Q_INVOKABLE void primaryAction() {
        using S = MacFirstSetupState::Step;
        // The guards repeat the conditions under which each button is enabled, because the key
        // does not go through the button. Steps without a case here, such as login and connecting,
        // ignore the key.
        switch (flow_->currentStep()) {
        case S::welcome: flow_->begin(); break;
        case S::screen:
            if (!checkingScreenPermission()) flow_->allowScreen();
            break;
        case S::accessibility: flow_->allowAccessibility(); break;
        case S::restart:
            if (!hasActiveConnection()) flow_->restart();
            break;
        case S::capture:
            if (!checkingScreenPermission()) flow_->verifyCapture();
            break;
        case S::complete: flow_->finish(); break;
        default: break;
        }
    }

signals:
    void changed();

private:
    AgentModel& m() const { return *flow_->model(); }
    static QString notice(const std::optional<std::string>& text) { return text ? setupViewsT(text->c_str()) : QString(); }
    std::shared_ptr<MacFirstSetupFlow> flow_;
    BrowserLoginAdapter login_;
    std::vector<std::shared_ptr<void>> observations_;
    bool appeared_ = false, cardShown_ = false;
};

class SetupViewsBridge : public QObject {
    Q_OBJECT
    Q_PROPERTY(QObject* loginItem READ loginItem CONSTANT)
    Q_PROPERTY(bool restartBlocked READ restartBlocked NOTIFY changed)
    Q_PROPERTY(QString restartNotice READ restartNotice NOTIFY changed)
    Q_PROPERTY(bool allowMacFileRead READ allowMacFileRead WRITE setAllowMacFileRead NOTIFY changed)
    Q_PROPERTY(bool sandboxed READ sandboxed CONSTANT)

public:
    explicit SetupViewsBridge(SetupViewsContext context)
        : context_(std::move(context)),
          places_(context_.loginItem ? *context_.loginItem : defaultLoginItemPlaces()), loginItem_(context_.model, places_) {
        if (context_.model) {
            // Read before observing, so a setting that is already on counts as the starting value
            // and opens no guide.
            macFileRead_ = context_.model->allowMacFileRead();
            observation_ = context_.model->changes.observe([this] {
                const bool now = context_.model->allowMacFileRead();
                // Only a step from off to on counts. With the old value false and the new one true
                // this is true; at the next model change both are true and it is false. The old
                // value is replaced before the signals go out, so a handler that changes the model
                // again is compared with the current state, and changed() comes first so bindings
                // are up to date when the guide opens.
                const bool turnedOn = now && !macFileRead_;
                macFileRead_ = now;
                emit changed();
                if (turnedOn) emit macFileReadTurnedOn();
            });
        }
    }
    QObject* loginItem() { return &loginItem_; }
    // A missing model blocks too, so the restart button is disabled rather than left without
    // effect.
    bool restartBlocked() const {
        auto& m = context_.model;
        // A permission check holds the relaunch too.
        return !m || m->hasActiveConnection() || m->checkingScreenPermission.get() || m->permissionRestartInProgress.get();
    }
    QString restartNotice() const {
        auto& m = context_.model;
        return m && m->permissionRestartNotice.get() ? setupViewsT(m->permissionRestartNotice.get()->c_str()) : QString();
    }
    bool allowMacFileRead() const { return context_.model && context_.model->allowMacFileRead(); }
    // The folders go through the desktop portal: the guide says where to allow them.
    bool sandboxed() const { return runsSandboxed(); }
    void setAllowMacFileRead(bool on) {
        // Writes only a real difference. A QML control that assigns the value it has just read
        // therefore causes no write and no further round of change signals.
        if (context_.model && on != context_.model->allowMacFileRead()) context_.model->setAllowMacFileRead(on);
    }

    // A folder check for one screen, which goes with `owner` (the screen's item).
    Q_INVOKABLE QObject* makeFolderCheck(QObject* owner) {
        // Each call makes a check of its own, so two screens do not share results or a running
        // state.
        auto* bridge = new FolderAccessBridge(MacFolderAccessCheck::create());
        bridge->setParent(owner ? owner : this);
        // QML may take over an object that an invokable method returns and collect it. The bridge
        // already belongs to its parent, so the engine is told to leave its lifetime alone.
        QQmlEngine::setObjectOwnership(bridge, QQmlEngine::CppOwnership);
        return bridge;
    }
    // The first-run flow of the main window, which goes with `owner`.
    Q_INVOKABLE QObject* makeFirstSetupFlow(QObject* owner) {
        if (!context_.model) return nullptr;
        MacFirstSetupFlow::Services services;
        services.model = context_.model;
        // A separate login-item object over the same places as loginItem_, so the first-run flow
        // and the settings switch act on the same autostart entry.
        services.loginItem = std::make_shared<Platform::Session::AutostartLoginItem>(places_);
        services.hasInternalBattery = context_.hasInternalBattery;
        auto* bridge = new FirstSetupBridge(MacFirstSetupFlow::create(std::move(services)));
        bridge->setParent(owner ? owner : this);
        QQmlEngine::setObjectOwnership(bridge, QQmlEngine::CppOwnership);
        return bridge;
    }
    Q_INVOKABLE void restart() {
        // The block is tested again at the moment of the call, since a connection may have started
        // after the button was drawn.
        if (context_.model && !restartBlocked()) context_.model->relaunchApp();
    }
    Q_INVOKABLE void copyText(const QString& text) {
        auto* clipboard = QGuiApplication::clipboard();
        clipboard->clear(QClipboard::Clipboard);
        clipboard->setText(text, QClipboard::Clipboard);
    }

signals:
    void changed();
    // "Mac 파일 보기" went from off to on (not its first value): the sections open their guide.
    void macFileReadTurnedOn();

private:
    bool macFileRead_ = false;
    // The declaration order matters. Members are initialised in this order: places_ reads
    // context_, and loginItem_ reads both, so moving one of them up would make the constructor use
    // a member that does not exist yet.
    SetupViewsContext context_;
    Platform::Session::AutostartLoginItem::Places places_;
    LoginItemBridge loginItem_;
    std::shared_ptr<void> observation_;
};

// The cast gives null for a null pointer and for an object of another class, so a test can pass on
// whatever the QML property held and assert on the result.
std::shared_ptr<MacFirstSetupFlow> firstSetupFlowBehind(QObject* flow) {
    auto* bridge = qobject_cast<FirstSetupBridge*>(flow);
    return bridge ? bridge->flow() : nullptr;
}

std::shared_ptr<MacFolderAccessCheck> folderCheckBehind(QObject* check) {
    auto* bridge = qobject_cast<FolderAccessBridge*>(check);
    return bridge ? bridge->model() : nullptr;
}

// The concrete class is local to this source file. Callers reach it through property names and
// invokable methods, so renaming one of those breaks them at run time, not when compiling.
std::unique_ptr<QObject> makeSetupViews(SetupViewsContext context) {
    return std::make_unique<SetupViewsBridge>(std::move(context));
}

} // namespace Kaldrevian::Interface

#include "SetupViews.moc"
