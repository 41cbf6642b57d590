// A Windows PC of the account: the viewer drives the Windows client's
// controller and mirrors its session into its own published state.
#include "Kaldrevian/Viewer/MacAssistanceViewer.h"
#include "Platform/Core/Bytes.h"

#include "Platform/Core/Crypto.h"
#include "Platform/Core/Localization.h"
#include "Platform/Core/Json.h"
#include "Platform/Core/Settings.h"
#include "Platform/Core/UnicodeText.h"

namespace Kaldrevian {

using Platform::localized;

std::string MacAssistanceViewer::WindowsDesktopFailure::localizedDescription() const {
    return localized("이 계정에 등록된 Windows PC를 확인하지 못했어요. 기기 목록을 새로고침해 주세요.");
}

void MacAssistanceViewer::connectWindows(const CloudDevice& device, const std::shared_ptr<CloudAccount>& account) {
    // 1–5.
    if (!account || !canConnect || !canConnect() || !account->isSignedIn() || device.platform != "Windows") return;
    const auto& credential = account->credential.get();
    if (credential && credential->deviceId == device.id) return;
    auto key = Platform::base64Decode(device.publicKey);
    if (!key || key->size() != 32 || device.id != hexDigest(Platform::Crypto::sha256(*key))) return;
    if (account->identity && account->identity->publicKey() == *key) return;
    if (!credential) return;
    const std::string owner = accountOwnerText(*credential);
    // 6.
    auto bridge = WindowsAccountBridge::init(account);
    if (!bridge) return;
    std::weak_ptr<MacAssistanceViewer> weak = weak_from_this();
    std::weak_ptr<CloudAccount> weakAccount = account;
    auto controller = presentWindows(device, [weak, weakAccount, owner] { return windowsAccountIsCurrent(weak, weakAccount, owner); },
                                     [&] {
                                         accountOwner = owner;
                                         activeAccount = account;
                                     });
    if (!controller) return;
    windowsBridge = bridge;
    controller->setFileStorageOwner(owner);
    // 17.
    windowsTask = Platform::spawn(runWindowsConnect(*bridge, weak, generation, account, owner, device, *key, controller));
}

std::shared_ptr<WindowsConnectionController> MacAssistanceViewer::presentWindows(const CloudDevice& device,
                                                                                std::function<bool()> mayConnect,
                                                                                const std::function<void()>& setOwner) {
    // 7.
    endRunningSession();
    // 8–9.
    setOwner();
    connectedMac = device;
    preferenceHostID = device.id;
    windowsRequestedScale.reset();
    lastConfirmedWindowsScale.reset();
    loadInputProfile(device.id + ":" + device.publicKey);
    // 10.
    auto& d = defaults();
    const auto mode = d.string("viewer.windows.macDisplayMode." + device.id);
    displayMode = mode == "normal" ? DesktopDisplayMode::normal
                  : mode == "safeFill" ? DesktopDisplayMode::safeFill
                                       : DesktopDisplayMode::edgeFill;
    const auto scale = d.string("viewer.windows.macScale." + device.id);
    desktopScale = scale == "recommended" ? DesktopUIScale::recommended
                   : scale == "compact"   ? DesktopUIScale::compact
                                          : DesktopUIScale::large;
    windowsOriginalDesktopSize = d.boolean("viewer.windows.macOriginalSize." + device.id).value_or(true);
    // 11.
    name = device.name;
    status = localized("Windows PC에 연결 요청 중…");
    presented = true;
    connectionNotice = std::nullopt;
    // 12.
    OperationalDiagnostics* diag = &diagnostics();
    auto controller = WindowsConnectionController::make([diag](const std::string& text) { diag->storeFailureLog(text); });
    if (!controller) return nullptr;
    windowsController = controller;
    // 13.
    std::weak_ptr<MacAssistanceViewer> weak = weak_from_this();
    controller->viewer().canConnect = std::move(mayConnect);
    // 14–16.
    const auto& pc = controller->remoteSession();
    windowsSurface = pc->makeVideoSurface();
    windowsPointerBinding = pc->bindPointer([](std::optional<DisplayGeometry::Point>) {},
                                            [weak](const std::optional<Bytes>& json) {
                                                if (auto self = weak.lock()) self->applyWindowsCursor(json);
                                            });
    const UUID attempt = generation;
    windowsObservation = pc->changes.observe([weak, attempt] { scheduleWindowsSessionUpdate(weak, attempt); });
    return controller;
}

// A PC reached without the account: the window's own predicate, for this attempt only.
std::function<bool()> MacAssistanceViewer::windowsAttemptIsCurrent() {
    std::weak_ptr<MacAssistanceViewer> weak = weak_from_this();
    const UUID attempt = generation;
    return [weak, attempt] {
        auto self = weak.lock();
        return self && self->generation == attempt && !self->ending && self->canConnect && self->canConnect();
    };
}

void MacAssistanceViewer::connectWindowsPC(const Bytes& key, const std::function<void(WindowsConnectionController&)>& connect) {
    if (!canConnect || !canConnect()) return;
    CloudDevice pc;
    pc.id = key.size() == 32 ? hexDigest(Platform::Crypto::sha256(key)) : std::string();
    pc.name = localized("컴퓨터");
    pc.platform = "Windows";
    pc.publicKey = Platform::base64Encode(key);
    auto controller = presentWindows(pc, [] { return false; }, [this] {
        accountOwner.reset();
        activeAccount.reset();
    });
    if (!controller) return;
    // Made after the old session ended: it carries the new attempt's generation.
    controller->viewer().canConnect = windowsAttemptIsCurrent();
    connect(*controller);
    applyWindowsSessionState();
}

void MacAssistanceViewer::connectWindowsLink(const std::string& link) {
    connectWindowsPC(windowsPairingKey(link), [&link](WindowsConnectionController& c) { c.connectPairingLink(link); });
}

void MacAssistanceViewer::connectWindowsRoom(const std::string& roomText) {
    Bytes key;
    try {
        const auto room = Platform::Json::parse(Platform::view(roomText));
        if (const auto* hostKey = room.find("hostKey"); hostKey && hostKey->isString())
            key = Platform::base64Decode(hostKey->asString()).value_or(Bytes{});
    } catch (const std::exception&) {
        // The controller refuses the record in its own words.
    }
    connectWindowsPC(key, [&roomText](WindowsConnectionController& c) { c.connectCodeRoom(roomText); });
}

Bytes MacAssistanceViewer::windowsPairingKey(const std::string& text) {
    // "zorvik-windows://pair/" and the base64 of a JSON document with the PC's "publicKey".
    static constexpr std::string_view prefix = "zorvik-windows://pair/";
    const auto trimmed = Platform::UnicodeText::trimWhitespace(text);
    if (!trimmed.starts_with(prefix)) return {};
    try {
        const auto json = Platform::base64Decode(trimmed.substr(prefix.size()));
        if (!json) return {};
        const auto document = Platform::Json::parse(*json);
        const auto* key = document.find("publicKey");
        if (!key || !key->isString()) return {};
        return Platform::base64Decode(key->asString()).value_or(Bytes{});
    } catch (const std::exception&) {
        return {}; // the controller hands such a link to the viewer, which refuses it
    }
}

Platform::Task<void> MacAssistanceViewer::runWindowsConnect(WindowsAccountBridge bridge, std::weak_ptr<MacAssistanceViewer> weak,
                                                            UUID attempt, std::shared_ptr<CloudAccount> account,
                                                            std::string owner, CloudDevice device, Bytes key,
                                                            std::shared_ptr<WindowsConnectionController> controller) {
    std::string failure;
    try {
        auto access = bridge.makeAccess();
        auto pcs = co_await listWindowsAccountDevices(access);
        auto self = weak.lock();
        const auto& credential = account->credential.get();
        if (!self || self->generation != attempt || co_await Platform::isCancelled() || !account->isSignedIn() ||
            !credential || accountOwnerText(*credential) != owner)
            co_return;
        for (const auto& pc : pcs) {
            if (pc.id != device.id || pc.publicKey != key) continue;
            controller->connectAccount(access, pc);
            self->applyWindowsSessionState();
            co_return;
        }
        throw WindowsDesktopFailure{};
    } catch (const Platform::CancellationError&) {
        co_return;
    } catch (const Platform::Error& e) {
        failure = e.localizedDescription();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    auto self = weak.lock();
    if (!self || self->generation != attempt || co_await Platform::isCancelled()) co_return;
    self->finishSession(failure);
}

bool MacAssistanceViewer::windowsAccountIsCurrent(const std::weak_ptr<MacAssistanceViewer>& weak,
                                                  const std::weak_ptr<CloudAccount>& weakAccount, const std::string& owner) {
    auto self = weak.lock();
    auto account = weakAccount.lock();
    if (!self || !account || !self->canConnect || !self->canConnect() || !account->isSignedIn()) return false;
    const auto& credential = account->credential.get();
    return credential && accountOwnerText(*credential) == owner;
}

void MacAssistanceViewer::applyWindowsSessionState() {
    auto pc = windowsSession();
    if (!pc) return;
    // 1–2.
    if (auto failure = pc->failure()) return finishSession(*failure);
    if (pc->isActive()) windowsStarted = true;
    else if (windowsStarted) return finishSession(pc->statusText());
    // 3–5.
    hasVideo = pc->hasFirstFrame();
    videoRetryAvailable = !hasVideo && !pc->screenLocked() && pc->canChangeSessionMode() && pc->hasFileSession() &&
                          !pc->wantsScreen() && !pc->sessionModeChangePending();
    const auto notice = pc->screenModeNotice();
    status = videoRetryAvailable && notice ? *notice : pc->statusText();
    // 6–10.
    connectionDiagnosis = pc->connectionDiagnosis();
    networkSlow = pc->connectionDiagnosis().has_value();
    canControl = pc->inputAllowed();
    screenLocked = pc->screenLocked();
    supportsDisplayFit = pc->supportsDisplayFit();
    supportsDesktopScale = pc->supportsDesktopScale();
    displayFitNotice = pc->displayFitNotice() ? pc->displayFitNotice() : pc->videoSettingsNotice();
    fittingDisplay = pc->videoConfigurationPending() || pc->screenModeChanging();
    // 11.
    const auto confirmed = pc->confirmedDesktopScale();
    if (confirmed != lastConfirmedWindowsScale) {
        lastConfirmedWindowsScale = confirmed;
        saveConfirmedWindowsScale(confirmed);
    }
    // 12–13.
    std::vector<RemoteDisplay> list;
    for (const auto& d : pc->displays()) list.push_back(RemoteDisplay{d.id, d.name, d.width, d.height});
    displays = list;
    const auto g = pc->geometry();
    selectedDisplay = g ? g->displayID : 0;
    // 14.
    if (pc->supportsAutomaticVideo()) {
        const auto limits = pc->automaticVideoLimits();
        customLongEdge = int(limits.longEdge);
        customFPS = int(limits.fps);
        customBitrate = int(limits.bitrate);
    } else {
        const auto settings = pc->videoSettings();
        customLongEdge = int(settings.longEdge);
        customFPS = int(settings.fps);
        customBitrate = int(settings.bitrate);
    }
    // 15–16.
    if (windowsSurface) pc->attachRenderer(windowsSurface);
    requestWindowsDisplayFit(false);
}

void MacAssistanceViewer::saveConfirmedWindowsScale(const std::optional<WindowsDesktopScaleChoice>& confirmed) {
    if (!connectedMac || !confirmed) return;
    WindowsDesktopScaleChoice::save(windowsRequestedScale, defaults(), "viewer.windows.macScale." + connectedMac->id,
                                    "viewer.windows.macOriginalSize." + connectedMac->id, confirmed);
}

void MacAssistanceViewer::disconnectWindows() {
    releaseRemoteInput();
    auto pc = windowsSession();
    if (!pc) return;
    std::weak_ptr<MacAssistanceViewer> weak = weak_from_this();
    const UUID attempt = generation;
    pc->disconnect([weak, attempt] {
        auto self = weak.lock();
        if (!self || self->generation != attempt) return;
        self->endRunningSession();
    });
}

} // namespace Kaldrevian
