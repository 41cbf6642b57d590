/*
 * Sets up a viewer, ends its connection attempts and keeps the step record that goes with a
 * failure. Each attempt is known by `generation`: delayed work carries a copy, and stop() replaces
 * it, so work from an ended attempt finds a mismatch and leaves. endSession() is the polite way
 * out, which releases input, tells the PC and waits up to two seconds, while stop() does the real
 * teardown and can also be called directly. The viewer object survives a stop with its state reset
 * for the next attempt. Work that leaves the main actor holds a weak reference and posts its
 * result back.
 */
#include "WindowsRemoteClient/Viewer/WindowsViewer.h"

#include "WindowsRemoteClient/Signalling/AuthenticatedSession.h"
#include "WindowsRemoteClient/Signalling/SignalConnection.h"
#include "WindowsRemoteClient/Signalling/CodeRoute.h"
#include "WindowsRemoteClient/Signalling/CodeSession.h"
#include "WindowsRemoteClient/Signalling/WindowsCloudSession.h"
#include "WindowsRemoteClient/Video/LocalNetworkPath.h"
#include "WindowsRemoteClient/Video/NativePeer.h"
#include "WindowsRemoteClient/Video/StreamDisplay.h"
#include "WindowsRemoteClient/Video/ThumbnailDecoder.h"

#include "Platform/Core/Clock.h"
#include "Platform/Core/ContinuousSleep.h"
#include "Platform/Core/DispatchQueue.h"
#include "Platform/Core/Localization.h"
#include "Platform/Core/Settings.h"
#include "Platform/Session/PowerProfile.h"
#include "Platform/X11/ScreenRefresh.h"

#include <cmath>
#include <future>

namespace WindowsRemoteClient {

namespace {

// Takes the first eight characters of the UUID text, in lower case. The cast matters because
// std::tolower is undefined for a negative char.
std::string lowerTag(const UUID& id) {
    std::string t = id.uuidString().substr(0, 8);
    for (auto& c : t) c = char(std::tolower(static_cast<unsigned char>(c)));
    return t;
}

const char* windowsViewerLifecycleYesNo(bool v) { return v ? "true" : "false"; }

// The displays' decoder decodes the built-in 4:4:4 stream, once per process;
// run on the utility queue. The check answers within its own time-out, so a
// longer wait is a probe that hangs, taken as no.
bool decode444Supported() {
    // The promise is shared with the callback because the answer may come after this function has
    // given up and returned; set_value then still has a live object to write to.
    auto answer = std::make_shared<std::promise<bool>>();
    auto future = answer->get_future();
    VideoChromaCapability::check([answer](bool ok) { answer->set_value(ok); });
    if (future.wait_for(std::chrono::duration<double>(VideoChromaCapability::answerTimeout + 3)) != std::future_status::ready)
        return false;
    return future.get();
}

} // namespace

// Keeps the address of `defaults`, not a copy, so the settings object must outlive the environment
// and a viewer made from it.
WindowsViewer::Environment WindowsViewer::Environment::standard(Platform::UserDefaults& defaults) {
    Environment e;
    e.defaults = &defaults;
    e.uptime = [] { return Platform::uptimeSeconds(); };
    e.wall = [] { return Platform::wallSecondsSince1970(); };
    e.continuous = [] { return Platform::continuousSeconds(); };
    e.screenRefreshRate = [] { return Platform::X11::primaryRefreshRate(); };
    e.lowPowerMode = [] { return Platform::Session::lowPowerMode(); };
    e.decode444Probe = [] { return decode444Supported(); };
    e.peerFactory = NativePeer::factory();
    // The switch of the one playback device the peers play through.
    e.remotePlayback = [](bool enabled, bool restart, std::function<void(const std::optional<std::string>&)> completion) {
        NativePeerFactory::shared().playbackDevice()->setEnabled(enabled, restart, std::move(completion));
    };
    return e;
}

// Used both at construction and by stop(), so the figures of an ended attempt do not stay on show.
std::string WindowsViewer::emptyLatencySummary() {
    using Platform::localized;
    const std::string none = localized("미측정");
    return localized("연결 왕복 RTT") + " " + none + "\n" + localized("인코딩 ") + none + localized(" · 전송 대기 ") + none +
           "\n" + localized("디코딩 ") + none + localized(" · 표시 요청 대기 ") + none + "\n" + localized("전체 화면 지연 미측정");
}

// The probe starts here and not in the constructor because weak_from_this() is empty until a
// shared_ptr owns the object.
std::shared_ptr<WindowsViewer> WindowsViewer::make(Environment environment) {
    auto viewer = std::make_shared<WindowsViewer>(Private{}, std::move(environment));
    viewer->start444Probe();
    return viewer;
}

// `e.defaults` is dereferenced in the initializer list and, unlike the hooks below, has no
// fallback, so it must be set. Members are initialised in declaration order whatever the list
// says: those that read `e` must be declared before `environment_`, which moves from it.
WindowsViewer::WindowsViewer(Private, Environment e)
    : videoPreferences(*e.defaults, e.wall), generation(UUID::random()), lifecycleLog(e.log), environment_(std::move(e)) {
    // Only empty hooks are filled, so a caller can replace a few and leave the rest. The fallbacks
    // for refresh rate and low power mode do not ask the platform: they answer "unknown" and
    // "off".
    if (!environment_.uptime) environment_.uptime = [] { return Platform::uptimeSeconds(); };
    if (!environment_.wall) environment_.wall = [] { return Platform::wallSecondsSince1970(); };
    if (!environment_.continuous) environment_.continuous = [] { return Platform::continuousSeconds(); };
    if (!environment_.screenRefreshRate) environment_.screenRefreshRate = [] { return std::optional<double>{}; };
    if (!environment_.lowPowerMode) environment_.lowPowerMode = [] { return false; };
    if (!environment_.decode444Probe) environment_.decode444Probe = [] { return decode444Supported(); };
    if (!environment_.peerFactory) environment_.peerFactory = NativePeer::factory();
    latencySummary = emptyLatencySummary();
    realtimeStatus = Platform::localized(WindowsViewerText::waitingRealtime);
    status = Platform::localized(WindowsViewerText::connectStatus);
    connectionName = Platform::localized(WindowsViewerText::defaultName);
    videoMode = videoPreferences.defaultMode();
    supportStart = environment_.uptime();
    started = environment_.wall();
    // Refuses until the owner installs its own rule. The input gate depends on the answer too, so
    // no input is allowed before then.
    canConnect = [] { return false; };
    zorvikStreamDisplay = ZorvikStreamDisplay::make();
    localNetworkPath = std::make_shared<WindowsLocalNetworkPath>();
}

WindowsViewer::~WindowsViewer() = default;

// `canDecode444` keeps its earlier value until the answer has been posted back, and the answer is
// dropped if the viewer has gone by then.
void WindowsViewer::start444Probe() {
    // One utility queue for every viewer; never torn down, so no exit ordering.
    static auto* utility = new Platform::DispatchQueue("zorvik.windows.utility");
    std::weak_ptr<WindowsViewer> weak = weak_from_this();
    // Copied out on the caller's thread, so the queue runs the probe without reading the viewer's
    // members.
    auto probe = environment_.decode444Probe;
    utility->async([weak, probe] {
        const bool supported = probe();
        // Only the main actor touches the viewer, so its last reference never drops here.
        Platform::MainActor::post([weak, supported] {
            if (auto v = weak.lock()) v->canDecode444 = supported;
        });
    });
}

// Goes through the same post as the probe, so it may be called off the main actor. Whichever
// posted answer runs last decides the value.
void WindowsViewer::reportDecode444Support(bool supported) {
    std::weak_ptr<WindowsViewer> weak = weak_from_this();
    Platform::MainActor::post([weak, supported] {
        if (auto v = weak.lock()) v->canDecode444 = supported;
    });
}

// Null without a session, for a session without a peer, and for a peer that is not a control
// channel, so callers need one check. The result shares ownership: holding it keeps the peer
// alive.
std::shared_ptr<WindowsControlChannel> WindowsViewer::controlChannel() const {
    if (!session) return nullptr;
    return std::dynamic_pointer_cast<WindowsControlChannel>(session->peer());
}

// Asks the PC to let go of everything held. When the release is refused, the local record stays as
// it was, because the PC may still hold those keys: with {16} published and the channel closed,
// {16} stays published for a later try, or until stop() clears it. `forReady` replaces the current
// ready record for this one message.
void WindowsViewer::sendReleaseAll(bool preserveGamepad, const SessionReady* forReady) {
    auto channel = controlChannel();
    const SessionReady* r = forReady ? forReady : readyRecord();
    inputSender.setSession({r, session ? std::optional<UUID>(session->sessionID()) : std::nullopt, channel.get(), &inputClock});
    const bool sent = inputSender.releaseAll(preserveGamepad).outcome == WindowsSendOutcome::sent;
    // The sender was lent raw pointers to the ready record, the channel and the clock. They are
    // taken back before the local `channel` lets go of its reference.
    inputSender.setSession({});
    // Taken over even after a refusal, so `sequence` keeps agreeing with the sender's own counter.
    sequence = inputSender.inputCounter();
    if (!sent) return;
    sourceRequestSequence.reset();
    textFocusPolicy.disarm();
    if (!keyboardModifiers->empty()) keyboardModifiers = std::set<std::uint16_t>{};
}

// Tears the attempt down without waiting for the PC; `reason` goes to the log only. The order of
// steps matters: the release and the end message need the session, its channel and the ready
// record, so they go out before those are closed or cleared. The completions run last, when the
// viewer is already idle.
void WindowsViewer::stop(const std::string& reason) {
    // 1. The failure text itself stays visible after the stop.
    failureDiagnostic = std::nullopt;
    // 2.
    connectionHealth = {};
    connectionDiagnosis = std::nullopt;
    networkSlow = false;
    // 3. The display takes the lock of its pacing buffer itself.
    if (zorvikStreamDisplay) zorvikStreamDisplay->setPictureLimit(2);
    // 4.
    flushGamepadDeliveryLog(true);
    // 5.
    anonymousPublicKey.reset();
    modePreferenceKey.reset();
    hostLocked = false;
    // 6.
    foregroundResumedAt.reset();
    foregroundRecoveryUntil.reset();
    needsForegroundReconnect = false;
    // 7.
    sessionModes = initialSessionModes();
    fileCapabilities.reset();
    fileResumeVersion.reset();
    retiredVideoTracks.clear();
    // 8.
    clipboard.finish(std::nullopt);
    clipboard.text = std::nullopt;
    curtain.cancelPending();
    curtain.active = false;
    curtain.notice = std::nullopt;
    // 9.
    audioOutput = WindowsAudioOutputState{};
    permissionsSequence = 0;
    videoStatistics = {};
    metrics = std::string();
    realtimeStatus = Platform::localized(WindowsViewerText::waitingRealtime);
    receivedResolution = std::string("—");
    // 10.
    if (auto invalidated = std::exchange(filesInvalidated, nullptr)) invalidated(true);
    filesReceiver = nullptr;
    filesBinding.reset();
    // The hook is moved out of its member before it is called, so it fires once and a nested
    // stop() finds the member empty. The files hook above and the cloud sessions below are handled
    // the same way.
    if (auto invalidated = std::exchange(mediaInvalidated, nullptr)) invalidated();
    mediaReceiver = nullptr;
    mediaBinding.reset();
    mediaPlaybackToken.reset();
    // 11.
    textFocusPolicy = {};
    textFocusHint = std::nullopt;
    activityDelivery = {};
    // 12.
    if (session || cloud)
        lifecycleLog.notice("session_stop", {Platform::Log::pub("reason", reason), Platform::Log::pub("connected", windowsViewerLifecycleYesNo(connected)),
                                             Platform::Log::pub("first_frame", windowsViewerLifecycleYesNo(firstFrame))});
    // 13.
    endTask.cancel();
    endTask = {};
    // Held in a local until the last step, so a completion that calls endSession() adds to a fresh
    // list and not to the one being walked.
    auto completions = std::exchange(endCompletions, {});
    // 14.
    resetHostPointer();
    gamepadStatus = std::nullopt;
    // 15.
    displayFitRetry.cancel();
    displayFitRetry = {};
    lastDisplayFitAt.reset();
    correctedAspect = false;
    lastFitMatched = false;
    confirmedDesktopScale = std::nullopt;
    explicitFitPending = false;
    desiredDisplayFit.reset();
    lastDisplayFit.reset();
    pendingDisplayFit.reset();
    displayFitNotice = std::nullopt;
    preservingFitDuringCaptureRecovery = false;
    // 16.
    videoConfigurationTask.cancel();
    videoConfigurationTask = {};
    pendingVideoConfiguration.reset();
    pendingAdvancedVideo.reset();
    advancedVideoNotice = std::nullopt;
    comparison = WindowsComparisonState{};
    comparisonNetwork.reset();
    desiredVideoSettings.reset();
    videoSettingsNotice = std::nullopt;
    videoSettingsFailed = false;
    videoComparisonOwner.reset();
    fixedVideoBaseline.reset();
    fixedVideoRequested = false;
    fixedVideoNotice = std::nullopt;
    userAutomaticBitrate = true;
    videoSettings = defaultVideoSettings();
    videoPreferencesRestored = false;
    automaticVideoStatus = std::nullopt;
    automaticFeedback = {};
    automaticVideoLimits = WindowsVideoPreferences::defaultLimits;
    // 17.
    sendReleaseAll();
    // 18. The result is not used.
    if (!ending && session) {
        // With `ending` set, endSession() has already dealt with this message, so it is sent here
        // only for a direct stop.
        if (auto channel = controlChannel())
            channel->sendControl(ControlMessage{ControlMessage::EndSession{session->sessionID()}}, ChannelLabel::controlReliable);
    }
    // 19. Every closure, tick and task of the old attempt is inert from here.
    generation = UUID::random();
    // 20.
    if (auto c = std::exchange(cloud, nullptr)) c->stop();
    if (auto c = std::exchange(codeCloud, nullptr)) c->stop();
    accountDevice = std::shared_ptr<const WindowsAccountDevice>();
    accountDeviceKey.reset();
    // 21.
    timer = Platform::ScopedTimer();
    // 22.
    if (hasPeer) switchRemotePlayback(false, false);
    hasPeer = false;
    // 23. The connection's end handler goes first, so no end report comes back.
    if (auto s = std::exchange(session, nullptr)) s->close();
    if (auto t = std::exchange(transport, nullptr)) {
        t->onEnd = nullptr;
        t->onMessage = nullptr;
        t->onReady = nullptr;
        t->stop();
    }
    // 24.
    if (auto& d = zorvikStreamDisplay) {
        // The display object is kept, so the hooks of the ended attempt have to be cleared one by
        // one.
        d->reset();
        d->onFrame = nullptr;
        d->onNeedsKeyframe = nullptr;
        d->onFailure = nullptr;
        d->onPresentationFailure = nullptr;
        d->onPacingStatus = nullptr;
        d->onMeasuredFailure = nullptr;
        d->onMeasuredNeedsKeyframe = nullptr;
    }
    zorvikStreamOffer.reset();
    zorvikStreamTrackID = std::nullopt;
    lastKeyframeRequest.reset();
    // 25.
    inputClock = WindowsInputClock{};
    // The clock above is replaced only now because the release in step 17 was handed a pointer to
    // it.
    inputClockAvailable = false;
    gamepadClockAvailable = false;
    clockOffset = 0;
    // 26.
    latencyOverlay = ConnectionLatencyOverlay{};
    latencyReceiver.reset();
    latencyDecode.reset();
    latencySummary = emptyLatencySummary();
    track = std::shared_ptr<Platform::WebRTC::RemoteVideoTrack>();
    ready = std::nullopt;
    negotiatedKeyboard.reset();
    connected = false;
    reconnecting = false;
    audioNotice = std::nullopt;
    firstFrame = false;
    // `sequence` is a copy of the sender's counter, so it is cleared together with the sender's
    // own restart.
    sequence = 0;
    inputSender.startAttempt();
    // A release refused above leaves the old PC's set published; the next
    // PC holds nothing, and a pointer action would restore the stale set there.
    if (!keyboardModifiers->empty()) keyboardModifiers = std::set<std::uint16_t>{};
    if (*inputNotice) inputNotice = std::nullopt;
    ownsIdleTimer = false;
    status = Platform::localized(WindowsViewerText::connectStatus);
    connectionHint = std::nullopt;
    // Must be false before the completions run: an endSession() called from one would otherwise
    // only queue its completion and return.
    ending = false;
    s2Accepted = false;
    realtimeHEVCSettingsAccepted = false;
    realtimeKeyframeDeadlineAccepted = false;
    videoTransportNotice = std::nullopt;
    // 27.
    for (auto& completion : completions)
        if (completion) completion();
}

// Ends the session and calls `completion` from stop(), whichever path leads there: the wait for
// the PC, an immediate stop, or another stop that comes first.
void WindowsViewer::endSession(std::function<void()> completion) {
    // A second end while waiting keeps its completion: the stop calls them all.
    if (ending) {
        endCompletions.push_back(std::move(completion));
        return;
    }
    sendReleaseAll();
    // Closes the input gate while the end is under way and keeps stop() from sending a second
    // EndSession.
    ending = true;
    endCompletions.push_back(std::move(completion));
    const SessionReady* r = readyRecord();
    // Asked before stop() is reached, since stop() puts `sessionModes` back to its initial value.
    if (session && sessionModes->mustSendEndSession(r)) {
        auto channel = controlChannel();
        if (channel && channel->isControlChannelOpen() &&
            channel->sendControl(ControlMessage{ControlMessage::EndSession{session->sessionID()}}, ChannelLabel::controlReliable)) {
            endTask.cancel();
            endTask = Platform::spawn(awaitEndAcknowledgement(weak_from_this(), generation));
            return;
        }
    }
    // Reached when no end message is due or the channel is absent, closed or refuses it. There is
    // nothing to wait for, so the completion runs before this function returns.
    stop("requested");
}

// The parameters are taken by value because they must live in the coroutine across the sleep. The
// weak reference lets the viewer go meanwhile. If the viewer is stopped after 0.5 s and connects
// again, `generation` differs at 2 s and the new attempt is left alone.
Platform::Task<void> WindowsViewer::awaitEndAcknowledgement(std::weak_ptr<WindowsViewer> viewer, UUID generation) {
    co_await Platform::sleepOnContinuousClock(Platform::seconds(2));
    if (co_await Platform::isCancelled()) co_return;
    auto v = viewer.lock();
    if (!v || v->generation != generation) co_return;
    v->stop("end_ack_timeout");
}

// Call it once the attempt has its `generation`, since the tag is cut from it. The first step
// replaces the whole list, so nothing of an earlier attempt remains.
void WindowsViewer::startSupportRecord(const std::string& route) {
    supportStart = environment_.uptime();
    supportTag = lowerTag(generation);
    supportSteps = {"+0ms start route=" + route};
    supportSignal.reset();
}

void WindowsViewer::recordSupportStep(const std::string& step) {
    // Keeps the newest 48 steps: the 49th pushes out the oldest, which is the "+0ms start" line.
    if (supportSteps.size() >= 48) supportSteps.erase(supportSteps.begin());
    const double elapsed = (environment_.uptime() - supportStart) * 1000.0;
    // Converting a NaN or infinite double to an integer is undefined, so such a time is written as
    // 0. Fractions are cut off: 250.9 ms is written as "+250ms".
    const auto ms = std::isfinite(elapsed) ? static_cast<std::int64_t>(std::trunc(elapsed)) : 0;
    supportSteps.push_back("+" + std::to_string(ms) + "ms " + step);
}

// Publishes the failure and, when a step record has been started, hands over one report for it.
// Setting the same text again does nothing, so a repeated failure is not reported twice; clearing
// it reports nothing. The report carries the category of the text, not the text itself.
void WindowsViewer::setFailure(const std::optional<std::string>& text) {
    const auto previous = *failure;
    if (text == previous) return;
    failure = text;
    if (!text || supportSteps.empty()) return;
    recordSupportStep("failed category=" + failureCategory(*text));
    std::string report = "session=" + supportTag + " role=viewer target=Windows";
    for (const auto& s : supportSteps) report += "\n" + s;
    if (supportSignal) report += "\n" + redactedEvidence(*supportSignal);
    if (localFailure) localFailure(report);
}

// Redacts before storing, so what is published from here is never the raw text.
void WindowsViewer::setFailureDiagnostic(const std::optional<std::string>& text) {
    failureDiagnostic = text ? std::optional<std::string>(redactedEvidence(*text)) : std::nullopt;
}

// Answers 0 when there is no session, peer, control channel or ready record, 2 when the PC's
// report version is not 1, 1 when the report was saved and 3 when it was not.
Platform::Task<int> WindowsViewer::submitS1Report(UUID reportID, std::int64_t sequence, std::string payload) {
    // Held for the delivery: the sender is this viewer's.
    auto self = shared_from_this();
    if (!session || !session->peer()) co_return 0;
    auto channel = controlChannel();
    if (!channel || !readyRecord()) co_return 0;
    const SessionReady& r = *readyRecord();
    if (r.s1ReportVersion != 1) co_return 2;
    // Copies what the delivery needs before the first suspension. `r` refers to the ready record,
    // which a stop() during the wait clears, so it must not be used after the co_await.
    S1ReportEntry entry{session->sessionID(), r.geometry.epoch, reportID, sequence, std::move(payload)};
    std::weak_ptr<WindowsViewer> weak = weak_from_this();
    std::weak_ptr<WindowsControlChannel> peer = channel;
    // Lets go of the strong reference, so a long delivery does not keep the peer alive after a
    // stop. The check below locks the weak one afresh each time.
    channel.reset();
    // Named first: g++ 12 destroys a temporary passed to a coroutine's by-value parameter twice.
    std::function<bool()> stillCurrent = [weak, peer, entry] {
        auto v = weak.lock();
        return v && v->canDeliverReport(entry, peer.lock());
    };
    const bool saved = co_await s1ReportSender.send(entry, std::move(stillCurrent), peer);
    co_return saved ? 1 : 3;
}

bool WindowsViewer::automaticKeyboardEnabled() const {
    // On when the setting was never stored; a stored false is respected.
    return environment_.defaults->boolean("viewer.automaticKeyboard").value_or(true);
}

} // namespace WindowsRemoteClient
