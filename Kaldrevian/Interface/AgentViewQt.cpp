// The model's headers come before Qt's, whose "signals" macro they would meet.
#include "Kaldrevian/Account/CloudAccount.h"
#include "Kaldrevian/Agent/AgentModel.h"
#include "Kaldrevian/Capture/ScreenCaptureSetupProbe.h"
#include "Kaldrevian/Diagnostics/MacUpdater.h"
#include "Kaldrevian/Interface/MacDashboard.h"
#include "Kaldrevian/Interface/NeutralGlassStyle.h"
#include "Kaldrevian/Interface/QuorrelixApp.h"
#include "Kaldrevian/Interface/Texts.h"
#include "Kaldrevian/Interface/WindowRegistry.h"
#include "Kaldrevian/Protocol/AuthenticatedSession.h"
#include "Kaldrevian/Rendezvous/SavedConnection.h"
#include "Kaldrevian/Viewer/MacAssistanceViewer.h"
#include "Platform/Core/Localization.h"
#include "Platform/Core/RunLoop.h"
#include "Platform/Core/Settings.h"
#include "Platform/Session/DesktopAccessibility.h"

#include "Kaldrevian/Interface/AgentViewQt.h"
#include "Kaldrevian/Interface/CloudAccountAdapter.h"
#include "Kaldrevian/Interface/MacAssistancePageAdapter.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QIcon>
#include <QPixmap>
#include <QQuickImageProvider>
#include <QQuickWindow>

#include <fstream>
#include <map>
#include <sstream>

namespace Kaldrevian::Interface {

namespace {

QString agentViewQtQ(const std::string& text) { return QString::fromStdString(text); }
using Platform::localized;

constexpr const char* reduceTransparencyKey = "interface.reduceTransparency";

// The views' symbol names and the desktop theme's icons that stand for them.
const std::map<std::string, std::string>& symbolIcons() {
    // Names missing here are not an error: requestPixmap() hands them to the theme as they are.
    static const std::map<std::string, std::string> icons{
        {"house.fill", "go-home-symbolic"},
        {"person.crop.circle", "avatar-default-symbolic"},
        {"apple.logo", "system-users-symbolic"},
        {"xmark", "window-close-symbolic"},
        {"arrow.clockwise", "view-refresh-symbolic"},
        {"eye", "view-reveal-symbolic"},
        {"lock.open", "changes-allow-symbolic"},
        {"trash", "user-trash-symbolic"},
        {"doc.on.doc", "edit-copy-symbolic"},
        {"minus.circle", "list-remove-symbolic"},
        {"checkmark.shield", "security-high-symbolic"},
        {"slider.horizontal.3", "preferences-system-symbolic"},
        {"info.circle", "help-about-symbolic"},
        {"arrow.down.circle", "software-update-available-symbolic"},
        {"number", "input-dialpad-symbolic"},
        {"eye.slash", "view-conceal-symbolic"},
        {"checkmark.circle.fill", "emblem-ok-symbolic"},
        {"checkmark.circle", "object-select-symbolic"},
        {"display", "video-display-symbolic"},
        {"stop.fill", "media-playback-stop-symbolic"},
        {"play.fill", "media-playback-start-symbolic"},
        {"exclamationmark.triangle.fill", "dialog-warning-symbolic"},
        {"iphone.gen3", "phone-symbolic"},
        {"network", "network-workgroup-symbolic"},
        {"lock.shield", "security-high-symbolic"},
        {"cursorarrow", "input-mouse-symbolic"},
        {"desktopcomputer", "computer-symbolic"},
        {"clock", "alarm-symbolic"},
        {"folder", "folder-symbolic"},
        {"power", "system-shutdown-symbolic"},
    };
    return icons;
}

class SymbolImageProvider : public QQuickImageProvider {
public:
    SymbolImageProvider() : QQuickImageProvider(QQuickImageProvider::Pixmap) {}
    QPixmap requestPixmap(const QString& id, QSize* size, const QSize& requested) override {
        // Icons are square and the requested width alone sets the edge: 24 by 10 gives 24, an
        // unset or zero width gives 16.
        const int edge = requested.isValid() && requested.width() > 0 ? requested.width() : 16;
        const auto& icons = symbolIcons();
        const auto found = icons.find(id.toStdString());
        const QIcon icon = QIcon::fromTheme(found == icons.end() ? id : agentViewQtQ(found->second));
        QPixmap pixmap = icon.pixmap(edge, edge);
        // A theme without the icon gives a null pixmap, which the QML image would report as a
        // failed load. An empty square of the same edge keeps the space instead.
        if (pixmap.isNull()) {
            pixmap = QPixmap(edge, edge);
            pixmap.fill(Qt::transparent);
        }
        if (size) *size = pixmap.size();
        return pixmap;
    }
};

std::optional<std::string> readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace

QQuickImageProvider* makeSymbolImageProvider() { return new SymbolImageProvider(); }

// ---- glass ----

GlassSource& GlassSource::shared() {
    // Lives as long as the application, like the QML engine that reads it.
    static GlassSource* source = new GlassSource();
    return *source;
}

// The pointer is kept, not owned, so it must outlive this object or be replaced. Null means the
// standard defaults. Before the first reading refresh() returns at once, and ensureDesktop() then
// reads from the defaults set here.
void GlassSource::setDefaults(Platform::UserDefaults* defaults) {
    defaults_ = defaults;
    refresh();
}

// Runs its body once, on the first question about contrast or transparency, so the desktop
// accessibility object is not made before a view asks. desktop_ also marks that contrast_ and
// reduce_ hold real values.
void GlassSource::ensureDesktop() {
    if (desktop_) return;
    desktop_ = Platform::Session::DesktopAccessibility::make();
    contrast_ = desktop_->highContrast();
    observation_ = desktop_->changes.observe([this] {
        // The observed notice need not concern contrast, so a signal goes out only when that value
        // really moved.
        if (contrast_ == desktop_->highContrast()) return;
        contrast_ = desktop_->highContrast();
        emit changed();
    });
    auto& defaults = defaults_ ? *defaults_ : Platform::UserDefaults::standard();
    reduce_ = defaults.boolean(reduceTransparencyKey).value_or(false);
}

bool GlassSource::increasedContrast() {
    ensureDesktop();
    return contrast_;
}

bool GlassSource::reduceTransparency() {
    ensureDesktop();
    return reduce_;
}

// Compares the stored setting with the last one read and signals a difference.
// AgentViewAdapter::refresh() calls it on every pass, which is how a changed setting reaches the
// glass. Without a desktop object nothing has been read yet, so there is nothing to compare.
void GlassSource::refresh() {
    if (!desktop_) return;
    auto& defaults = defaults_ ? *defaults_ : Platform::UserDefaults::standard();
    const bool reduce = defaults.boolean(reduceTransparencyKey).value_or(false);
    if (reduce == reduce_) return;
    reduce_ = reduce;
    emit changed();
}

QVariantMap GlassSource::style(bool clear, bool dark, bool increasedContrast, bool reduceTransparency) const {
    // choose() takes the same four flags in another order, and all are bool, so a swapped pair
    // would still compile. The arguments count here, not contrast_ and reduce_, which lets a
    // caller ask for any combination.
    const auto s = NeutralGlassStyle::choose(reduceTransparency, clear, increasedContrast, dark);
    return {{"fallback", s.kind == NeutralGlassStyle::Kind::opaqueFallback},
            {"fillWhite", s.fillWhite},
            {"fillOpacity", s.fillOpacity},
            {"borderOpacity", s.borderOpacity}};
}

// ---- browser sign-in ----

void BrowserLoginAdapter::attach(const std::shared_ptr<CloudAccount>& account) {
    // The same account with a live subscription needs no work. Otherwise the assignment below
    // drops the former subscription, and refresh() at the end shows the new account's state, or
    // the empty state for none.
    if (account.get() == account_.lock().get() && observation_) return;
    account_ = account;
    observation_ = account ? account->changes.observe([this] { refresh(); }) : nullptr;
    refresh();
}

void BrowserLoginAdapter::refresh() {
    auto a = account_.lock();
    // The conditional yields a temporary optional, and the const reference keeps it alive to the
    // end of the function.
    const auto& session = a ? a->browserLoginSession.get() : std::nullopt;
    const bool has = session.has_value();
    const bool busy = a && a->busy.get();
    const bool available = a && a->browserLoginAvailable.get();
    const QString code = session ? agentViewQtQ(formatLocalized("확인 코드 · %@", {session->verificationCode})) : QString();
    // The code line is compared as well, since a new session can replace the old one while the
    // three flags stay equal.
    if (has == hasSession_ && busy == busy_ && available == available_ && code == codeLine_) return;
    hasSession_ = has;
    busy_ = busy;
    available_ = available;
    codeLine_ = code;
    emit changed();
}

void BrowserLoginAdapter::open(const std::string& url) {
    auto a = account_.lock();
    if (!a) return;
    try {
        a->openAuthorizationURL(url);
    } catch (const std::exception&) {
        // copyLink() can still hand out the session's link, so the failure becomes a notice on the
        // account that points there.
        a->notice = localized("브라우저를 열지 못했습니다. 로그인 링크를 복사해 브라우저에서 열어 주세요.");
    }
}

// Requests a sign-in session and opens its address when it arrives. The adapter may be gone by
// then, hence the QPointer; the task holds the account itself alive until the request returns.
void BrowserLoginAdapter::start() {
    QPointer<BrowserLoginAdapter> self(this);
    // Set before the task runs, as stop() does nothing without it.
    started_ = true;
    // The account and adapter travel as parameters, not captures: parameters are copied into the
    // coroutine, while captures live in the lambda, which is gone after this statement.
    starting_ = Platform::spawn([](std::weak_ptr<CloudAccount> weak, QPointer<BrowserLoginAdapter> self) -> Platform::Task<void> {
        auto account = weak.lock();
        if (!account) co_return;
        const auto url = co_await account->startBrowserLogin();
        // Nothing returned: refused, or the account published its own notice.
        if (url && self) self->open(*url);
    }(account_, self));
}

void BrowserLoginAdapter::openBrowser() {
    auto a = account_.lock();
    if (a && a->browserLoginSession.get()) open(a->browserLoginSession.get()->authorizationURL.text);
}

void BrowserLoginAdapter::copyLink() {
    auto a = account_.lock();
    if (!a || !a->browserLoginSession.get()) return;
    QGuiApplication::clipboard()->setText(agentViewQtQ(a->browserLoginSession.get()->authorizationURL.text), QClipboard::Clipboard);
}

void BrowserLoginAdapter::cancel() {
    if (auto a = account_.lock()) a->cancelBrowserLogin();
}

void BrowserLoginAdapter::stop() {
    if (!started_) return;
    started_ = false;
    // The start is cancelled before the account's sign-in, and started_ is already false, so a
    // second stop() returns at the top.
    starting_.cancel();
    starting_ = {};
    // A sign-in that has finished is the account's now; only one still waiting is cancelled.
    auto a = account_.lock();
    if (a && !a->isSignedIn()) a->cancelBrowserLogin();
}

// ---- the window ----

QObject* AgentViewAdapter::cloudAccount() { return cloudAccount_.get(); }
QObject* AgentViewAdapter::connectionsPage() { return connectionsPage_.get(); }
QObject* AgentViewAdapter::hostingPage() { return hostingPage_.get(); }

AgentViewAdapter::AgentViewAdapter(Context context) : context_(std::move(context)) {
    cloudAccount_ = std::make_unique<CloudAccountAdapter>();
    connectionsPage_ = std::make_unique<MacAssistancePageAdapter>();
    hostingPage_ = std::make_unique<MacAssistancePageAdapter>();
    // Read once, here: a later change to the machine-info file shows only in a new adapter.
    subtitle_ = readFile(context_.machineInfo);
}

// The members go before the QObject base would drop these connections, and the handlers read
// members, so both are cut first.
AgentViewAdapter::~AgentViewAdapter() {
    QObject::disconnect(windowActivity_);
    QObject::disconnect(applicationActivity_);
}

void AgentViewAdapter::attach(const std::shared_ptr<AgentModel>& model) {
    // Subscriptions mark a finished attach: the same model is skipped only while there are some.
    if (model.get() == model_.lock().get() && !observations_.empty()) return;
    model_ = model;
    browserLogin_.attach(model ? model->cloud : nullptr);
    cloudAccount_->attach(model ? model->cloud : nullptr);
    connectionsPage_->attach(model, MacAssistancePageModel::Content::connections,
                             [this] { setPage(AgentPage{AgentPage::account}); });
    hostingPage_->attach(model, MacAssistancePageModel::Content::hosting, {});
    // A new model that is already sharing must not look like sharing being switched on, which
    // would mark the home setup done in refresh().
    lastSharing_.reset();
    observe();
    refresh();
    emit rebootRecoveryChanged();
}

void AgentViewAdapter::observe() {
    // Clearing first ends the subscriptions to the former model and keeps a repeated call from
    // doubling them. Every notice leads to one full refresh(), which works out by itself what
    // moved.
    observations_.clear();
    auto m = model_.lock();
    auto changed = [this] { refresh(); };
    if (m) {
        observations_.push_back(m->changes.observe(changed));
        for (const auto& c : {m->assistanceConnection, m->accountConnection})
            if (c) observations_.push_back(c->changes.observe(changed));
        if (m->cloud) observations_.push_back(m->cloud->changes.observe(changed));
        if (m->assistanceViewer) observations_.push_back(m->assistanceViewer->changes.observe(changed));
    }
    if (context_.updater) {
        observations_.push_back(context_.updater->changes.observe(changed));
        observations_.push_back(context_.updater->installation.changes.observe(changed));
    }
}

void AgentViewAdapter::setWindow(QQuickWindow* window) {
    connectionsPage_->setWindow(window);
    hostingPage_->setWindow(window);
    QObject::disconnect(windowActivity_);
    window_ = window;
    // Seeds the rule for the first activation. A window still inactive here uses its first
    // activation to set this flag; the next one calls sceneBecameActive(). A window already active
    // here calls it on its next activation.
    windowWasActive_ = window && window->isActive();
    if (window)
        windowActivity_ = QObject::connect(window, &QWindow::activeChanged, this, [this] {
            if (!window_ || !window_->isActive()) return;
            // The first activation is the scene's first value, not a change.
            const bool first = !windowWasActive_;
            windowWasActive_ = true;
            if (!first) sceneBecameActive();
        });
    // Connected once for the adapter's life: changing the window leaves this connection in place.
    if (!applicationActivity_)
        applicationActivity_ = QObject::connect(qApp, &QGuiApplication::applicationStateChanged, this,
                                                [this](Qt::ApplicationState s) {
                                                    if (s == Qt::ApplicationActive) applicationBecameActive();
                                                });
}

QString AgentViewAdapter::page() const { return agentViewQtQ(std::string(page_.caseName())); }
QString AgentViewAdapter::pageTitle() const { return agentViewQtQ(localized(std::string(page_.rawValue()))); }

QVariantList AgentViewAdapter::pages() const {
    // Indexed by the enumerator's value, so the order must follow home, account, settings,
    // details. The names are keys of symbolIcons().
    static const char* symbols[] = {"house.fill", "person.crop.circle", "slider.horizontal.3", "info.circle"};
    QVariantList list;
    for (const auto& p : AgentPage::allCases())
        list.push_back(QVariantMap{{"caseName", agentViewQtQ(std::string(p.caseName()))},
                                   {"title", agentViewQtQ(localized(std::string(p.rawValue())))},
                                   {"symbol", symbols[int(p.value)]}});
    return list;
}

void AgentViewAdapter::setPage(AgentPage page) {
    if (page == page_) return;
    // page_ changes before refresh(), and pageChanged comes last, so whoever reacts to it finds
    // the state already current.
    page_ = page;
    // A page shows current values: some (the account's identity) change without a notice.
    refresh();
    emit pageChanged();
}

void AgentViewAdapter::select(const QString& caseName) {
    for (const auto& p : AgentPage::allCases())
        if (caseName.toStdString() == p.caseName()) setPage(p);
}

void AgentViewAdapter::appeared() {
    if (shown_) return;
    shown_ = true;
    auto m = model_.lock();
    // Its first value counts as a change.
    lastPresented_.reset();
    // shown_ must be true and lastPresented_ empty by now: only then does this pass take a viewer
    // already presented as a change and open its window through presentedChanged().
    refresh();
    if (m) {
        ++calls_.resumeCaptureVerification;
        m->resumePendingCaptureVerification();
    }
    if (context_.updater) {
        ++calls_.automaticProbes;
        context_.updater->probeForUpdate(MacUpdateAvailability::Probe::automatic);
    }
}

// refresh() goes on publishing state while hidden, but the activation handlers, presentedChanged()
// and the home setup mark are off until the next appeared().
void AgentViewAdapter::disappeared() { shown_ = false; }

void AgentViewAdapter::presentedChanged(bool presented) {
    if (!presented || !context_.windows) return;
    auto m = model_.lock();
    if (!m || !m->assistanceViewer) return;
    ++calls_.remoteDesktopOpens;
    context_.windows->openWindow("mac-remote-desktop");
    // Stored after the opening: the viewer's own window sets its own raise
    // action when it is made, and the registry's opening covers that too.
    WindowRegistry* windows = context_.windows;
    // The viewer keeps the handler and may outlast the adapter, so it checks self first. The
    // registry is a plain pointer, used only while the adapter lives.
    QPointer<AgentViewAdapter> self(this);
    m->assistanceViewer->reopenPrimaryMonitor = [self, windows] {
        if (!self) return;
        ++self->calls_.remoteDesktopOpens;
        windows->openWindow("mac-remote-desktop");
    };
}

void AgentViewAdapter::sceneBecameActive() {
    if (!shown_) return;
    auto m = model_.lock();
    if (!m) return;
    ++calls_.resumeCaptureVerification;
    m->resumePendingCaptureVerification();
    if (context_.updater) {
        ++calls_.automaticProbes;
        context_.updater->probeForUpdate(MacUpdateAvailability::Probe::automatic);
    }
    // The account's Macs are fetched again only while the viewer is presented. The task takes a
    // weak model, so a model gone before it runs ends it quietly.
    if (m->assistanceViewer && m->assistanceViewer->presented.get()) {
        ++calls_.accountMacRefreshes;
        Platform::spawn([](std::weak_ptr<AgentModel> weak) -> Platform::Task<void> {
            if (auto model = weak.lock()) co_await model->refreshAccountMacs();
        }(m));
    }
}

// Takes up the pending capture check alone; the update probe and the list of Macs belong to
// sceneBecameActive().
void AgentViewAdapter::applicationBecameActive() {
    if (!shown_) return;
    if (auto m = model_.lock()) {
        ++calls_.resumeCaptureVerification;
        m->resumePendingCaptureVerification();
    }
}

void AgentViewAdapter::openUpdate() {
    auto m = model_.lock();
    auto u = context_.updater;
    if (!m || !u) return;
    OpenUpdateActions actions;
    actions.select = [this](AgentPage p) { setPage(p); };
    actions.install = [u] { u->installation.install(); };
    actions.checkForUpdates = [u] { u->checkForUpdates(); };
    // The qualifier is needed: inside the class the plain name finds the member without
    // parameters. The callbacks run within this call, so the raw pointer and `this` need not
    // outlive it.
    Interface::openUpdate(u->installation.deferred.get(), m->hasActiveConnection(), actions);
}

void AgentViewAdapter::toggleSharing() {
    auto m = model_.lock();
    if (!m) return;
    if (m->sharing.get()) {
        Platform::spawn([](std::weak_ptr<AgentModel> weak) -> Platform::Task<void> {
            if (auto model = weak.lock()) co_await model->stopSharing(localized("화면 전송 중단 · 승인된 기기 접속 대기"));
        }(m));
    } else {
        m->startSharing(false);
    }
}

void AgentViewAdapter::toggleCurtain() {
    // A request made on this Mac: no viewer attached.
    if (auto m = model_.lock()) m->setCurtain(!m->curtainActive.get(), 0, true);
}

void AgentViewAdapter::refreshAccountStatus() {
    auto m = model_.lock();
    if (!m) return;
    m->refreshPermissions();
    Platform::spawn([](std::weak_ptr<AgentModel> weak) -> Platform::Task<void> {
        auto model = weak.lock();
        if (!model || !model->cloud) co_return;
        auto cloud = model->cloud;
        if (!cloud->isSignedIn()) {
            // Releases the model before the wait, so a slow server check holds only the account.
            model.reset();
            co_await cloud->checkServer();
            co_return;
        }
        // The error is carried out of the handlers as text, so both kinds meet in one notice
        // below, and publication starts only after a refresh that succeeded.
        std::optional<std::string> failure;
        try {
            co_await model->refreshAccountState();
        } catch (const Platform::Error& e) {
            failure = e.localizedDescription();
        } catch (const std::exception& e) {
            failure = std::string(e.what());
        }
        if (failure) cloud->notice = formatLocalized("연결 상태를 확인하지 못했습니다: %@", {*failure});
        else model->startAccountPublication();
    }(m));
}

void AgentViewAdapter::stopCodeConnection() {
    if (auto m = model_.lock()) m->stopCodeConnection();
}

void AgentViewAdapter::rejectCodeRequest() {
    if (auto m = model_.lock()) m->rejectCodeRequest();
}

void AgentViewAdapter::approveCodeRequest(bool registerDevice) {
    if (auto m = model_.lock()) m->approveCodeRequest(registerDevice);
}

void AgentViewAdapter::rejectHello() {
    if (auto m = model_.lock()) m->endSession(localized("연결을 거절했습니다"), std::nullopt);
}

void AgentViewAdapter::approveHello() {
    if (auto m = model_.lock()) m->approvePendingHello();
}

void AgentViewAdapter::permissionAction(const QString& action) {
    auto m = model_.lock();
    if (!m) return;
    if (action == QLatin1String("openScreen")) {
        // Asks for the permission and also opens the matching settings section; the accessibility
        // action only makes the request. An unknown action does nothing.
        m->requestScreenRecordingPermission();
        openSecuritySettings("Privacy_ScreenCapture");
    } else if (action == QLatin1String("openAccessibility")) m->requestAccessibilityPermission();
    // The check row runs the capture check again.
    else if (action == QLatin1String("refresh")) m->verifyScreenCapture();
    else if (action == QLatin1String("verifyCapture")) m->verifyScreenCapture();
    else if (action == QLatin1String("restart")) m->relaunchApp();
}

// Rebuilds the whole state map from the model and publishes it if it differs. It also carries the
// side effects of a change: the home setup mark, the viewer's window and the subscription to a
// pending request. Without a model the map is empty, which clears whatever was shown.
void AgentViewAdapter::refresh() {
    auto m = model_.lock();
    QVariantMap s;
    auto& defaults = context_.defaults ? *context_.defaults : Platform::UserDefaults::standard();
    if (m) {
        // Sharing turning on marks the home setup done, never back.
        const bool sharing = m->sharing.get();
        // Only a step from a known false to true counts. With no earlier value, as after attach(),
        // nothing is written. The write comes before homeSetupCompleted is read below, so the same
        // pass already sees it.
        if (shown_ && lastSharing_ && !*lastSharing_ && sharing)
            defaults.set(homeSetupCompletedKey, Platform::Json::Value(true));
        // Recorded while hidden too, so sharing switched on then is not taken for a change once
        // the window appears.
        lastSharing_ = sharing;

        if (m->assistanceViewer) {
            const bool presented = m->assistanceViewer->presented.get();
            // An empty lastPresented_ differs from both true and false. It is stored before the
            // call, so a refresh() set off from inside presentedChanged() does not open the window
            // twice.
            if (shown_ && lastPresented_ != presented) {
                lastPresented_ = presented;
                presentedChanged(presented);
            }
        }

        // The pending request's name and key arrive on its output.
        const auto& connection = m->assistanceConnection;
        const auto pending = connection ? connection->pending.get() : nullptr;
        // The raw pointer serves as identity only and is not followed. One request is subscribed
        // to once, however often refresh() runs; a new or absent request first drops the old
        // subscription.
        if (pending.get() != observedPending_) {
            observedPending_ = pending.get();
            pendingObservation_.reset();
            if (pending) {
                QPointer<AgentViewAdapter> self(this);
                pendingObservation_ = pending->subscribeOutput([self](const std::string&) {
                    // The refresh is posted rather than run inside the output callback, and the
                    // adapter is checked again when it runs.
                    Platform::MainActor::post([self] {
                        if (self) self->refresh();
                    });
                });
            }
        }

        const bool signedIn = m->cloud && m->cloud->isSignedIn();
        const bool untrusted = connection && connection->pendingViewerIsUntrusted();
        const bool helloWaits = m->pendingName.get().has_value();
        s["signedIn"] = signedIn;
        s["hasPendingRequests"] = helloWaits || untrusted;

        if (context_.updater) {
            if (auto update = sidebarUpdate(*context_.updater, m->hasActiveConnection())) {
                s["update"] = true;
                s["updateFirstLine"] = agentViewQtQ(update->firstLine());
                s["updateSecondLine"] = agentViewQtQ(update->secondLine());
                s["updateBusy"] = update->busy;
            }
        }
        // The key is always present with a model; the other update keys exist only with a known
        // update.
        if (!s.contains("update")) s["update"] = false;

        s["thisMacSubtitle"] = agentViewQtQ(thisMacSubtitle(subtitle_));
        const bool homeSetupCompleted = defaults.boolean(homeSetupCompletedKey).value_or(false);
        s["showsHomeSetup"] = showsHomeSetup(homeSetupTerms(*m, signedIn, homeSetupCompleted));

        // These keys need both the account and its connection. With either missing they are left
        // out of the map, not set to empty values.
        if (m->cloud && m->accountConnection) {
            const auto d = MacDashboard::make(*m, *m->cloud, *m->accountConnection);
            s["statusLabelShown"] = MacDashboard::showsStatusLabel(d);
            s["statusLabel"] = agentViewQtQ(MacDashboard::statusLabel(d));
            s["statusSymbol"] = agentViewQtQ(MacDashboard::statusSymbol(d));
            s["headline"] = agentViewQtQ(localized(MacDashboard::headline(d)));
            const auto control = MacDashboard::sharingControl(d);
            s["sharingControl"] = control == MacDashboard::SharingControl::button ? "button"
                                  : control == MacDashboard::SharingControl::none ? "none"
                                                                                  : "filesOnlyLabel";
            s["sharing"] = d.sharing;
            s["sharingButtonTitle"] = agentViewQtQ(MacDashboard::sharingButtonTitle(d));
            s["sharingButtonEnabled"] = MacDashboard::sharingButtonEnabled(d);
            s["permissionWarning"] = MacDashboard::showsPermissionWarning(d);
            s["deviceLabel"] = agentViewQtQ(MacDashboard::deviceLabel(d));
            // Names of another device go through untrustedName() before display, here and in the
            // code card and hello texts.
            s["deviceValue"] = d.connectedDevice ? agentViewQtQ(untrustedName(*d.connectedDevice)) : QString();
            s["deviceDetail"] = agentViewQtQ(MacDashboard::deviceDetail(d).value_or(""));
            s["networkStatus"] = agentViewQtQ(MacDashboard::networkStatus(d));
            s["networkButton"] = agentViewQtQ(MacDashboard::networkButtonTitle(d));
            s["unattendedText"] = agentViewQtQ(MacDashboard::unattendedText(d));
            s["controlText"] = agentViewQtQ(MacDashboard::controlText(d));
        }

        s["screenAllowed"] = m->screenAllowed.get();
        s["accessibilityAllowed"] = m->accessibilityAllowed.get();
        s["checkingPermissions"] = m->checkingScreenPermission.get();
        s["captureVerified"] = m->screenCaptureVerified.get();
        s["captureNotice"] = agentViewQtQ(m->screenCaptureCheckNotice.get() ? localized(*m->screenCaptureCheckNotice.get()) : "");
        s["screenNeedsRestart"] = m->screenPermissionNeedsRestart.get();
        // The relaunch waits while a connection or a task is under way.
        s["restartBlocked"] = m->hasActiveConnection() || m->permissionRestartInProgress.get();
        s["restartNotice"] = agentViewQtQ(m->permissionRestartNotice.get() ? localized(*m->permissionRestartNotice.get()) : "");

        const bool curtainActive = m->curtainActive.get();
        s["curtainActive"] = curtainActive;
        s["curtainPending"] = m->curtainPending.get();
        s["curtainButton"] = agentViewQtQ(localized(curtainActive ? "Mac 화면 가림 해제" : "Mac 화면 가리기"));
        s["curtainNotice"] = agentViewQtQ(m->curtainNotice.get() ? localized(*m->curtainNotice.get()) : std::string());

        refreshPages(s, *m);

        s["codeCardShown"] = m->assistanceActive.get();
        // Without a session there is no name to show yet, so a general word for the other device
        // stands in.
        s["codeCardText"] =
            agentViewQtQ(localized("코드 연결 중 · ") + (m->session ? untrustedName(m->activeDeviceName) : localized("상대 기기")));

        s["approvalShown"] = helloWaits || untrusted;
        s["codeRequestShown"] = untrusted;
        s["codeRequestText"] =
            agentViewQtQ(requesterName(pending ? std::optional<std::string>(pending->pendingName()) : std::nullopt) +
              localized(" · 코드 연결 요청"));
        s["confirmationLine"] = agentViewQtQ(localized("기기 확인 번호: ") + (connection ? connection->confirmationCode.get() : ""));
        s["helloShown"] = helloWaits;
        // Built even with no hello waiting, hence the empty fallback; helloShown tells the view
        // whether to use it.
        s["helloText"] = agentViewQtQ(formatLocalized("%@에서 접속하려고 합니다.", {untrustedName(m->pendingName.get().value_or(""))}));
        s["helloKey"] =
            agentViewQtQ(m->pendingHello ? localized("기기 확인 번호: ") + helloKeyFingerprint(m->pendingHello->publicKey) : "");
    }
    // Outside the model's branch, so the glass setting is followed without a model too.
    GlassSource::shared().refresh();
    // QVariantMap compares by value, so a notice that alters nothing shown causes no signal.
    // state_ is replaced before the signal, so its receivers read the new map.
    if (s != state_) {
        state_ = s;
        emit stateChanged();
    }
}

} // namespace Kaldrevian::Interface
