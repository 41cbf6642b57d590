#include "Kaldrevian/Interface/MacAssistancePageModel.h"
#include "Platform/Core/Bytes.h"

#include "Kaldrevian/Account/CloudAccount.h"
#include "Kaldrevian/Agent/AgentModel.h"
#include "Kaldrevian/CodeAccess/CodeAccess.h"
#include "Kaldrevian/Interface/Texts.h"
#include "Kaldrevian/Protocol/AuthenticatedSession.h"
#include "Kaldrevian/Protocol/TransportError.h"
#include "Kaldrevian/Rendezvous/SavedConnection.h"
#include "Kaldrevian/Viewer/MacAssistanceViewer.h"
#include "Platform/Core/Error.h"
#include "Platform/Core/Localization.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/UnicodeText.h"

#include <algorithm>

namespace Kaldrevian::Interface {

using Platform::localized;

namespace {

std::string describe(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const Platform::Error& e) {
        return e.localizedDescription();
    } catch (const std::exception& e) {
        return e.what();
    }
}

bool isCancellation(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const Platform::CancellationError&) {
        return true;
    } catch (...) {
        return false;
    }
}

const Platform::Log& macAssistancePageModelLog() {
    static const Platform::Log l("Zorvik", "host-page");
    return l;
}

} // namespace

std::string codeDisplay(std::string_view invitation) {
    const std::string code = normalizedConnectionCode(invitation);
    if (!isValidConnectionCode(code)) return code;
    return code.substr(0, 5) + " " + code.substr(5);
}

std::vector<CloudDevice> accountMacs(const std::vector<CloudDevice>& devices,
                                     const std::optional<CloudCredential>& credential,
                                     const std::optional<Bytes>& ownPublicKey) {
    std::vector<CloudDevice> kept;
    for (const auto& listed : devices) {
        const CloudDevice device = asAccountComputer(listed);
        if (device.platform != macPlatform && device.platform != windowsPlatform) continue;
        if (credential && device.id == credential->deviceId) continue;
        // No key (or an empty one) is none.
        auto key = Platform::base64Decode(device.publicKey);
        if (key && key->empty()) key.reset();
        if (key == ownPublicKey) continue;
        kept.push_back(device);
    }
    std::stable_sort(kept.begin(), kept.end(), [](const CloudDevice& a, const CloudDevice& b) {
        return Platform::UnicodeText::compareNatural(a.name, b.name) < 0;
    });
    return kept;
}

bool isPathSafeDeviceID(std::string_view id) {
    if (id.empty() || id.size() > 128) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

// ---- the page ----

std::shared_ptr<MacAssistancePageModel> MacAssistancePageModel::make(std::shared_ptr<AgentModel> model,
                                                                     Content content,
                                                                     std::function<void()> openAccount) {
    std::shared_ptr<MacAssistancePageModel> page(
        new MacAssistancePageModel(std::move(model), content, std::move(openAccount)));
    page->start();
    return page;
}

MacAssistancePageModel::MacAssistancePageModel(std::shared_ptr<AgentModel> model, Content content,
                                               std::function<void()> openAccount)
    : model_(std::move(model)), content_(content), openAccount_(std::move(openAccount)) {}

MacAssistancePageModel::~MacAssistancePageModel() {
    if (directoryTask_) directoryTask_->cancel();
    if (actionTask) actionTask->cancel();
}

std::shared_ptr<CloudAccount> MacAssistancePageModel::account() const { return model_ ? model_->cloud : nullptr; }
std::shared_ptr<SavedConnection> MacAssistancePageModel::host() const {
    return model_ ? model_->assistanceConnection : nullptr;
}
std::shared_ptr<MacAssistanceViewer> MacAssistancePageModel::viewer() const {
    return model_ ? model_->assistanceViewer : nullptr;
}
namespace {
// A connection made without code access has none to show.
std::shared_ptr<CodeAccess> codeAccessOf(const std::shared_ptr<SavedConnection>& connection) {
    if (!connection) return nullptr;
    try {
        return std::dynamic_pointer_cast<CodeAccess>(connection->codeAccess());
    } catch (const TransportError&) {
        return nullptr;
    }
}
} // namespace

std::shared_ptr<CodeAccess> MacAssistancePageModel::access() const {
    auto v = viewer();
    return codeAccessOf(v ? v->transport : nullptr);
}
std::shared_ptr<CodeAccess> MacAssistancePageModel::hostAccess() const { return codeAccessOf(host()); }

void MacAssistancePageModel::start() {
    lastAccountKey_ = accountKey();
    std::weak_ptr<MacAssistancePageModel> weak = weak_from_this();
    auto follow = [weak] {
        if (auto self = weak.lock()) self->followChanges();
    };
    observations_.push_back(changes.observe(follow));
    if (auto a = account()) observations_.push_back(a->changes.observe(follow));
    if (auto v = viewer()) observations_.push_back(v->changes.observe(follow));
    followChanges();
}

void MacAssistancePageModel::followChanges() {
    if (content_ == Content::connections) {
        const std::size_t listed = macs().size();
        if (listed != listedCount_) {
            listedCount_ = listed;
            macAssistancePageModelLog().info("account_computers", {Platform::Log::pub("listed", std::to_string(listed))});
        }
    }
    const std::string key = accountKey();
    if (key != lastAccountKey_) {
        lastAccountKey_ = key;
        resetMacActions();
    }
    const std::string taskKey = directoryTaskKey();
    if (taskKey == lastTaskKey_) return;
    lastTaskKey_ = taskKey;
    if (directoryTask_) directoryTask_->cancel();
    directoryTask_ = Platform::spawn(directoryRun(weak_from_this()));
}

void MacAssistancePageModel::setSceneActive(bool active) {
    if (active == sceneActive_) return;
    sceneActive_ = active;
    followChanges();
}

std::string MacAssistancePageModel::accountKey() const {
    auto a = account();
    const auto& credential = a ? a->credential.get() : std::nullopt;
    const bool reauth = a && a->requiresReauthentication.get();
    return (credential ? credential->userId : "") + ":" + (credential ? credential->deviceId : "") + ":" +
           (reauth ? "true" : "false");
}

void MacAssistancePageModel::resetMacActions() {
    if (actionTask) actionTask->cancel();
    actionTask.reset();
    curtainPending = std::nullopt;
    actionMessage = std::map<std::string, std::string>{};
    quickUnlockMac = std::nullopt;
}

std::string MacAssistancePageModel::directoryTaskKey() const {
    auto a = account();
    auto v = viewer();
    return accountKey() + ":" + (v && v->presented.get() ? "true" : "false") + ":" +
           (sceneActive_ ? "active" : "inactive") + ":" + (a ? a->directoryGeneration.get().uuidString() : "") + ":" +
           directoryRefresh.get().uuidString();
}

Platform::Task<void> MacAssistancePageModel::directoryRun(std::weak_ptr<MacAssistancePageModel> weak) {
    std::shared_ptr<CloudAccount> account;
    std::shared_ptr<MacAssistanceViewer> viewer;
    {
        auto self = weak.lock();
        if (!self || self->content_ == Content::hosting) co_return;
        viewer = self->viewer();
        account = self->account();
        if (!viewer || !account || viewer->presented.get() || !self->sceneActive_ || !account->isSignedIn()) co_return;
        ++self->calls_.directoryRuns;
    }
    viewer->reloadThumbnails(account);
    std::weak_ptr<CloudAccount> weakAccount = account;
    std::weak_ptr<MacAssistanceViewer> weakViewer = viewer;
    // Named before the co_await (see watchDirectory).
    std::function<void()> onSnapshot = [weakAccount, weakViewer] {
        auto a = weakAccount.lock();
        auto v = weakViewer.lock();
        if (a && v) v->reloadThumbnails(a);
    };
    std::exception_ptr failure;
    bool served = false;
    try {
        served = co_await account->watchDirectory(onSnapshot);
    } catch (...) {
        failure = std::current_exception();
    }
    const bool cancelled = co_await Platform::isCancelled();
    if (failure) {
        if (!cancelled && !isCancellation(failure)) account->notice = describe(failure);
        co_return;
    }
    if (served || cancelled) co_return;
    auto self = weak.lock();
    if (!self || !self->model_) co_return;
    ++self->calls_.accountMacRefreshes;
    auto model = self->model_;
    self.reset();
    co_await model->refreshAccountMacs();
}

// ---- code sections ----

std::string MacAssistancePageModel::displayedCode() const {
    auto h = host();
    return h ? codeDisplay(h->invitation.get()) : std::string();
}

bool MacAssistancePageModel::codeInUse() const {
    auto h = host();
    if (!h) return false;
    auto access = hostAccess();
    return h->running.get() || (access && access->listening()) || h->preparingAssistance.get() ||
           (model_ && model_->assistanceStarting.get());
}

std::string MacAssistancePageModel::inUseText() const {
    if (model_ && model_->assistanceActive.get()) {
        const std::string name = model_->session ? untrustedName(model_->activeDeviceName) : localized("상대 기기");
        return formatLocalized("%@에서 조작 중", {name});
    }
    auto access = hostAccess();
    return access ? access->status() : std::string();
}

bool MacAssistancePageModel::permissionsMissing() const {
    return model_ && (!model_->screenAllowed.get() || !model_->accessibilityAllowed.get() ||
                      model_->permissionRestartRequired.get());
}

bool MacAssistancePageModel::canStartCode() const {
    return model_ && model_->canStartCodeConnection() && !permissionsMissing() && model_->screenCaptureVerified.get();
}

std::optional<std::string> MacAssistancePageModel::codeStartBlockedReason() const {
    if (!model_ || permissionsMissing()) return std::nullopt;
    if (model_->checkingScreenPermission.get()) return localized(captureCheckingText);
    if (!model_->screenCaptureVerified.get()) {
        std::string text = localized(captureUnverifiedText);
        if (const auto& notice = model_->screenCaptureCheckNotice.get()) text += "\n" + localized(*notice);
        return text;
    }
    return std::nullopt;
}

bool MacAssistancePageModel::copyInvitation() {
    auto h = host();
    if (!h || !model_ || !model_->pasteboard) return false;
    return model_->pasteboard->clearAndWrite(h->invitation.get());
}

void MacAssistancePageModel::startCodeConnection() {
    if (!model_) return;
    Platform::spawn([](std::weak_ptr<AgentModel> weak) -> Platform::Task<void> {
        if (auto model = weak.lock()) co_await model->startCodeConnection();
    }(model_));
}

void MacAssistancePageModel::stopCodeConnection() {
    if (model_) model_->stopCodeConnection();
}

void MacAssistancePageModel::untrustDevice(const std::string& id) {
    auto h = host();
    auto access = hostAccess();
    if (!h || !access) return;
    for (const auto& d : access->devices.get())
        if (d.id() == id) {
            const CodeTrustedDevice device = d;
            h->forgetTrustedViewer(device);
            return;
        }
}

bool MacAssistancePageModel::canConnectCode() const {
    auto v = viewer();
    if (!v || !isValidConnectionCode(code.get()) || !v->canConnect()) return false;
    return !(v->transport && (v->transport->running.get() || v->transport->preparingAssistance.get()));
}

void MacAssistancePageModel::connectCode() {
    // The button's rule also for Return: connecting by code ends a running session.
    if (!canConnectCode()) return;
    viewer()->connectWithCode(code.get());
}

bool MacAssistancePageModel::canConnectCodeMac() const {
    auto v = viewer();
    return v && v->canConnect() && !(v->transport && v->transport->preparingAssistance.get());
}

void MacAssistancePageModel::connectCodeMac(const std::string& id) {
    auto a = access();
    if (!a || !canConnectCodeMac()) return;
    for (const auto& m : a->macs.get())
        if (m.id() == id) {
            const CodeMac mac = m;
            viewer()->connectWithCode(mac.code, mac);
            return;
        }
}

void MacAssistancePageModel::forgetCodeMac(const std::string& id) {
    auto a = access();
    auto v = viewer();
    if (!a || !v || !v->transport) return;
    for (const auto& m : a->macs.get())
        if (m.id() == id) {
            const CodeMac mac = m;
            v->transport->forgetCodeMac(mac);
            return;
        }
}

// ---- the account's computers ----

std::vector<CloudDevice> MacAssistancePageModel::macs() const {
    auto a = account();
    if (!a) return {};
    std::optional<Bytes> own;
    if (a->identity) own = a->identity->publicKey();
    return accountMacs(a->devices.get(), a->credential.get(), own);
}

std::optional<CloudDevice> MacAssistancePageModel::device(const std::string& id) const {
    for (auto& d : macs())
        if (d.id == id) return d;
    return std::nullopt;
}

bool MacAssistancePageModel::canConnectMac() const {
    auto v = viewer();
    return v && v->canConnect() && !v->presented.get();
}

void MacAssistancePageModel::connectMac(const std::string& id) {
    auto d = device(id);
    if (!d || !canConnectMac()) return;
    viewer()->connect(*d, account());
}

void MacAssistancePageModel::storeActionTask(Platform::TaskHandle task) {
    // An unfinished earlier action is cancelled, so that an account change
    // cannot miss it; its results are dropped by its cancellation check.
    if (actionTask && !actionTask->isDone()) actionTask->cancel();
    actionTask = std::move(task);
}

void MacAssistancePageModel::setCurtain(const std::string& id, bool enabled) {
    if (curtainPending.get()) return;
    auto d = device(id);
    if (!d) return;
    curtainPending = id;
    auto messages = actionMessage.get();
    messages.erase(id);
    actionMessage = std::move(messages);
    storeActionTask(Platform::spawn(curtainRun(weak_from_this(), *d, enabled, accountKey())));
}

Platform::Task<void> MacAssistancePageModel::curtainRun(std::weak_ptr<MacAssistancePageModel> weak, CloudDevice device,
                                                        bool enabled, std::string key) {
    std::shared_ptr<CloudAccount> account;
    if (auto self = weak.lock()) account = self->account();
    std::exception_ptr failure;
    try {
        if (!account) throw Platform::CancellationError();
        co_await account->relayCurtain(device, enabled);
    } catch (...) {
        failure = std::current_exception();
    }
    const bool cancelled = co_await Platform::isCancelled() || (failure && isCancellation(failure));
    auto self = weak.lock();
    if (!self || self->accountKey() != key) co_return;
    if (!cancelled) {
        auto messages = self->actionMessage.get();
        messages[device.id] = failure ? describe(failure) : localized(enabled ? curtainOnText : curtainOffText);
        self->actionMessage = std::move(messages);
    }
    // Released in every case, also when cancelled, or the curtain items would stay disabled.
    self->curtainPending = std::nullopt;
}

void MacAssistancePageModel::forgetMac(const std::string& id) {
    if (!isPathSafeDeviceID(id)) {
        // The id comes from the service: only a plain one may form the request path.
        macAssistancePageModelLog().notice("forget_device_refused", {Platform::Log::priv("id", Platform::UnicodeText::prefixCharacters(id, 64))});
        auto messages = actionMessage.get();
        messages[id] = localized(unusableIDText);
        actionMessage = std::move(messages);
        return;
    }
    storeActionTask(Platform::spawn(forgetRun(weak_from_this(), id, accountKey())));
}

Platform::Task<void> MacAssistancePageModel::forgetRun(std::weak_ptr<MacAssistancePageModel> weak, std::string id,
                                                       std::string key) {
    std::shared_ptr<CloudAccount> account;
    if (auto self = weak.lock()) account = self->account();
    if (!account) co_return;
    std::exception_ptr failure;
    try {
        co_await account->request("/v1/devices/" + id, "DELETE");
    } catch (...) {
        failure = std::current_exception();
    }
    auto stillCurrent = [&weak, &key](bool cancelled) -> std::shared_ptr<MacAssistancePageModel> {
        auto self = weak.lock();
        if (!self || cancelled || self->accountKey() != key) return nullptr;
        return self;
    };
    auto note = [&id](MacAssistancePageModel& page, const std::exception_ptr& e) {
        auto messages = page.actionMessage.get();
        messages[id] = describe(e);
        page.actionMessage = std::move(messages);
    };
    bool cancelled = co_await Platform::isCancelled() || (failure && isCancellation(failure));
    auto self = stillCurrent(cancelled);
    if (!self) co_return;
    if (failure) {
        note(*self, failure);
        co_return;
    }
    if (auto v = self->viewer()) v->forgetDevice(id);
    self.reset();
    try {
        co_await account->refreshSnapshot();
    } catch (...) {
        failure = std::current_exception();
    }
    cancelled = co_await Platform::isCancelled() || (failure && isCancellation(failure));
    if (!failure) co_return;
    if (auto page = stillCurrent(cancelled)) note(*page, failure);
}

void MacAssistancePageModel::refresh() { directoryRefresh = Platform::UUID::random(); }

void MacAssistancePageModel::openQuickUnlock(const std::string& id) {
    auto d = device(id);
    if (d && d->platform == macPlatform) quickUnlockMac = *d;
}

void MacAssistancePageModel::closeQuickUnlock() { quickUnlockMac = std::nullopt; }

void MacAssistancePageModel::signIn() {
    if (openAccount_) openAccount_();
}

void MacAssistancePageModel::closeNotice() {
    if (auto v = viewer()) v->connectionNotice = std::nullopt;
}

} // namespace Kaldrevian::Interface
