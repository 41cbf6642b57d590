#include "WindowsRemoteClient/Viewer/WindowsViewer.h"

#include "WindowsRemoteClient/Protocol/ChannelRouting.h"
#include "WindowsRemoteClient/Signalling/AuthenticatedSession.h"
#include "WindowsRemoteClient/Video/NativePeer.h"
#include "WindowsRemoteClient/Video/StreamReceiver.h"

#include "Platform/Core/Localization.h"

namespace WindowsRemoteClient {

namespace {
constexpr const char* kLocked = "컴퓨터가 잠겨 공유를 종료했습니다.";
}

bool WindowsViewer::isCurrentSession(const UUID& sessionID) const { return session && session->sessionID() == sessionID; }

bool WindowsViewer::isCurrentEpoch(const UUID& epoch) const {
    const auto* r = readyRecord();
    return r && r->geometry.epoch == epoch;
}

bool WindowsViewer::gamepadStatusIsValid(const Kaldrevian::RemoteGamepadStatus& status) {
    return status.sequence != 0 && status.message.size() <= 512;
}

void WindowsViewer::handleControlMessage(const ControlMessage& message, bool fromPointerFast, UUID current,
                                         const std::weak_ptr<WindowsControlChannel>& weakPeer) {
    auto peer = weakPeer.lock();
    if (!peer || generation != current) return;
    // The channel rule: a hostPointer from either, nothing else from
    // "pointer-fast", and only the cases the PC sends.
    if (!WindowsControlDispatch::admits(message, fromPointerFast)) return;
    auto* native = dynamic_cast<NativePeer*>(peer.get());
    const double uptime = environment_.uptime();

    if (auto* pointer = message.as<ControlMessage::HostPointer>()) {
        handleHostPointer(pointer->_0, fromPointerFast);
    } else if (auto* ack = message.as<ControlMessage::ReportAck>()) {
        s1ReportSender.receive(ack->_0);
    } else if (auto* result = message.as<ControlMessage::ComparisonResult>()) {
        auto state = *comparison;
        const std::optional<UUID> sid = session ? std::optional<UUID>(session->sessionID()) : std::nullopt;
        if (state.acceptResult(result->_0, {sid, readyRecord(), fromPointerFast})) comparison = state;
    } else if (auto* interrupted = message.as<ControlMessage::ComparisonInterrupted>()) {
        auto state = *comparison;
        const std::optional<UUID> sid = session ? std::optional<UUID>(session->sessionID()) : std::nullopt;
        if (state.acceptInterruption(interrupted->_0, {sid, readyRecord(), fromPointerFast})) comparison = state;
    } else if (auto* sample = message.as<ControlMessage::ClockSample>()) {
        WindowsInputClock::Context c;
        c.ready = readyRecord();
        c.sessionID = session ? std::optional<UUID>(session->sessionID()) : std::nullopt;
        c.background = backgrounded;
        c.channel = peer.get();
        c.uptime = uptime;
        c.wallMS = environment_.wall() * 1000.0;
        // Both the media clock and uptime are CLOCK_MONOTONIC here, so the shift is 0.
        if (native && native->windowsZorvikStream()) {
            std::weak_ptr<WindowsZorvikStreamReceiver> receiver = native->windowsZorvikStream();
            c.frameClockSink = [receiver](const Kaldrevian::S1RemoteClock& clock) {
                if (auto r = receiver.lock()) r->setFrameClock(clock);
            };
        }
        if (inputClock.sampleStep(c, sample->_0)) refreshInputClockAvailability();
    } else if (auto* s2 = message.as<ControlMessage::S2Control>()) {
        WindowsS2Context c;
        c.s2Accepted = s2Accepted;
        c.sessionID = session ? std::optional<UUID>(session->sessionID()) : std::nullopt;
        if (const auto* r = readyRecord()) c.readyEpoch = r->geometry.epoch;
        if (zorvikStreamOffer) c.offerID = zorvikStreamOffer->id;
        WindowsS2FallbackEntry fallback = [](std::uint64_t, std::uint64_t, std::uint64_t) { return false; };
        if (native && native->windowsZorvikStream()) fallback = native->windowsZorvikStream()->fallbackEntry();
        if (auto answer = WindowsS2Rules::answer(c, s2->_0, fallback))
            peer->sendControl(ControlMessage{ControlMessage::S2Control{*answer}}, ChannelLabel::controlReliable);
    } else if (auto* source = message.as<ControlMessage::InputSourceStatus>()) {
        const auto& st = source->_0;
        const auto* r = readyRecord();
        if (!r || r->desktopInputVersion != 1 || !st.isValid()) return;
        if (!isCurrentSession(st.sessionID) || !isCurrentEpoch(st.epoch)) return;
        if (!sourceRequestSequence || *sourceRequestSequence != st.sequence) return;
        sourceRequestSequence.reset();
        inputSender.setInputSourceRequestPending(false);
        desktopSourceStatus = st;
    } else if (auto* pad = message.as<ControlMessage::GamepadStatus>()) {
        const auto& st = pad->_0;
        if (!gamepadStatusIsValid(st) || !isCurrentSession(st.sessionID) || !isCurrentEpoch(st.epoch)) return;
        if (st.sequence > sequence) return;
        if (gamepadStatus.get() && st.sequence < gamepadStatus.get()->sequence) return;
        gamepadStatus = st;
    } else if (auto* curtainStatus = message.as<ControlMessage::CurtainState>()) {
        if (!session) return;
        const auto* r = readyRecord();
        const bool offered = r && r->windowsCurtainVersion == 1 && r->supportsCurtain.value_or(false);
        curtain.applyStatus(curtainStatus->_0, session->sessionID(), offered);
    } else if (auto* ready = message.as<ControlMessage::Ready>()) {
        handleReady(ready->_0, current);
    } else if (auto* configuration = message.as<ControlMessage::DisplayConfiguration>()) {
        handleDisplayConfiguration(configuration->_0, current);
    } else if (auto* lock = message.as<ControlMessage::LockState>()) {
        if (lock->_0) fail(kLocked, current, true, WindowsRemoteOutcome::unknown, 1488);
    } else if (auto* timing = message.as<ControlMessage::VideoTiming>()) {
        if (!connected || backgrounded) return;
        const auto* r = readyRecord();
        videoStatistics.accept(timing->_0, r ? r->windowsVideoStatisticsVersion : std::nullopt, activeVideoTrackID(),
                               r ? std::optional<UUID>(r->geometry.epoch) : std::nullopt, uptime);
    } else if (auto* quality = message.as<ControlMessage::AutomaticQuality>()) {
        handleAutomaticQuality(quality->_0);
    } else if (auto* result = message.as<ControlMessage::ConfigurationResult>()) {
        if (session) handleConfigurationResult(result->_0, session->sessionID());
    } else if (auto* ended = message.as<ControlMessage::SessionEnded>()) {
        if (isCurrentSession(ended->_0)) stop("requested");
    } else if (auto* fileStatus = message.as<ControlMessage::FileStatus>()) {
        if (session) handleFileStatus(fileStatus->_0, session->sessionID());
    } else if (auto* answer = message.as<ControlMessage::ScreenSharingChanged>()) {
        if (session) handleScreenSharingAnswer(answer->_0, session->sessionID());
    } else if (auto* permissions = message.as<ControlMessage::Permissions>()) {
        if (session) handlePermissions(permissions->_0, session->sessionID());
    } else if (auto* audio = message.as<ControlMessage::AudioOutputStatus>()) {
        if (session) handleAudioOutputStatus(audio->_0, session->sessionID());
    } else if (auto* focus = message.as<ControlMessage::FocusedTextInput>()) {
        handleTextFocusHint(focus->_0);
    }
    // Every other case is one only the viewer sends, and is dropped.
}

} // namespace WindowsRemoteClient
