#pragma once
// One attempt of a viewer in virtual time, without a PC: the real session
// (signing every signal), and either the real Windows peer (webrtcbin with its
// stream receiver, never connected) or a stand-in control channel whose sent
// messages the test reads. The PC side is absent because these rows need
// clocks moved by hand and records the scripted PC never sends on its own.
#include "WindowsRemoteClient/Viewer/WindowsViewer.h"

#include "WindowsRemoteClient/Protocol/tests/WindowsRecordsFixture.h"
#include "WindowsRemoteClient/Signalling/AuthenticatedSession.h"
#include "WindowsRemoteClient/Video/NativePeer.h"
#include "WindowsRemoteClient/Video/StreamDisplay.h"

#include "testing/FakeWindowsControlChannel.h"
#include "testing/TempDir.h"

#include "Platform/Core/Clock.h"
#include "Platform/Core/Crypto.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/RunLoop.h"
#include "Platform/Core/Settings.h"

#include <gtest/gtest.h>

namespace WindowsRemoteClient::Testing {

struct ChannelPeer : WindowsSessionPeer, ::Testing::FakeWindowsControlChannel {
    void receiveSignal(const std::string&, const Bytes&) override {}
    void close() override {}
    void setTag(const std::string&) override {}
};

struct ViewerAttempt : ::testing::Test {
    Platform::ScopedVirtualClock clock;
    ::Testing::TempDir dir{"windows-viewer-attempt"};
    Platform::UserDefaults defaults{dir / "defaults.json"};
    std::shared_ptr<WindowsViewer> v;
    std::shared_ptr<ChannelPeer> channel;  // the stand-in, when chosen
    std::shared_ptr<NativePeer> native;    // the real peer, when chosen
    std::vector<SignalBody> signals;       // every signed body the viewer sent
    std::vector<WindowsRemoteOutcome> outcomes;
    // The main display's rate when a test fixes it (else the machine's).
    std::function<std::optional<double>()> screenRate;
    std::vector<std::string> reports;
    // Changes to the environment a test needs before the viewer is made.
    std::function<void(WindowsViewer::Environment&)> configure;

    static void SetUpTestSuite() { NativePeer::setLocalAddresses({"127.0.0.1"}); }

    // A viewer whose hello was accepted in `mode` ("sillWebRTC", "realtimeHEVC", ...).
    void begin(bool realPeer, const std::string& mode = "sillWebRTC") {
        auto e = WindowsViewer::Environment::standard(defaults);
        e.decode444Probe = [] { return false; };
        if (screenRate) e.screenRefreshRate = screenRate;
        if (configure) configure(e);
        v = WindowsViewer::make(std::move(e));
        v->canConnect = [] { return true; };
        v->requestedMode = mode;
        v->requestedProductMode = mode;
        v->outcomeObserver = [this](WindowsRemoteOutcome o) { outcomes.push_back(o); };
        v->localFailure = [this](const std::string& r) { reports.push_back(r); };
        WindowsSessionPeerFactory factory = [this, realPeer](const WindowsPeerRequest& request) -> std::shared_ptr<WindowsSessionPeer> {
            if (realPeer) {
                native = std::dynamic_pointer_cast<NativePeer>(NativePeer::factory()(request));
                return native;
            }
            channel = std::make_shared<ChannelPeer>();
            return channel;
        };
        auto session = AuthenticatedSession::make(DeviceIdentity::ephemeral(), UUID::random(), factory);
        session->transmit = [this](const SignalMessage& m) {
            if (const SignedSignal* s = m.asSigned()) signals.push_back(SignalBody::decode(Platform::ByteView(s->body)));
        };
        std::weak_ptr<WindowsViewer> weak = v;
        session->onPeer = [weak](const std::shared_ptr<WindowsSessionPeer>& p) {
            if (auto viewer = weak.lock()) viewer->attachPeer(p, viewer->generation);
        };
        auto pc = Platform::Crypto::Ed25519PrivateKey::generate();
        SignalHello h;
        h.sessionID = session->sessionID();
        h.publicKey = pc.publicKey();
        h.nonce = UUID::random();
        h.name = "Zorvik Windows";
        v->session = session;
        v->startSupportRecord("lan");
        session->acceptHello(h, pc.publicKey(), {});
    }
    void TearDown() override {
        if (v) v->stop("requested");
        loop().advance(Platform::seconds(1));
        loop().discardAll();
        if (native) native->close();
    }
    static Platform::RunLoop& loop() { return Platform::MainActor::loop(); }
    // A ready the viewer takes now (the virtual clock's wall time).
    static SessionReady ready() {
        auto r = Fixture::ready();
        r.hostTimestampMS = double(Platform::wallMilliseconds());
        return r;
    }
    // A ready with desktop input and the Windows keyboard (version 2 with its extension).
    static SessionReady desktopInputReady() {
        auto r = ready();
        r.windowsKeyboardVersion = 2;
        r.windowsKeyboardExtensionVersion = 1;
        r.desktopInputVersion = 1;
        return r;
    }
    // A running WebRTC ("standard") attempt with `r` and a fresh picture: the input gate is open.
    void beginWithOpenGate(const SessionReady& r) {
        begin(false, "standard");
        v->ready = r;
        v->connected = true;
        v->firstFrame = true;
        v->lastFrame = Platform::wallSecondsSince1970();
        v->track = std::make_shared<Platform::WebRTC::RemoteVideoTrack>("video-1", std::vector<std::string>{});
    }
    std::size_t keyframeSignals() const {
        std::size_t n = 0;
        for (const auto& s : signals) n += s.kind == "windows-sill-keyframe";
        return n;
    }
    void advance(double seconds) { loop().advance(Platform::seconds(seconds)); }
    // Over the stand-in channel, with `r` kept, connected and showing the PC
    // (known by its key), and nothing sent yet.
    void openShowing(const SessionReady& r, const std::string& mode) {
        begin(false, mode);
        v->anonymousPublicKey = Bytes(32, 7);
        v->ready = r;
        v->connected = true;
        v->firstFrame = true;
        v->lastFrame = Platform::wallSecondsSince1970();
        channel->sent.clear();
    }
    std::vector<WindowsConfigure> sentConfigures() const {
        std::vector<WindowsConfigure> out;
        for (auto& [label, m] : channel->sent)
            if (auto* c = m.as<ControlMessage::Configure>()) out.push_back(c->_0);
        return out;
    }
};

} // namespace WindowsRemoteClient::Testing
