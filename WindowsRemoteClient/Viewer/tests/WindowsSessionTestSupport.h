#pragma once
// Tests of the controller and the facade: a viewer on a scratch defaults file
// in virtual time, and a live session whose peer is the stand-in control
// channel (there is no PC on the other end), so what the viewer sends can be
// read back.
#include "WindowsRemoteClient/Viewer/tests/WindowsViewerAttemptFixture.h"

namespace WindowsRemoteClient::Testing {

inline std::shared_ptr<WindowsViewer> makeTestViewer(Platform::UserDefaults& defaults) {
    auto e = WindowsViewer::Environment::standard(defaults);
    e.screenRefreshRate = [] { return std::optional<double>(60); };
    e.lowPowerMode = [] { return false; };
    e.decode444Probe = [] { return false; };
    return WindowsViewer::make(std::move(e));
}

// A live signalling session, as after an accepted hello; the stand-in peer is returned.
inline std::shared_ptr<ChannelPeer> attachTestSession(WindowsViewer& viewer) {
    auto peer = std::make_shared<ChannelPeer>();
    auto session = AuthenticatedSession::make(DeviceIdentity::ephemeral(), UUID::random(),
                                              [peer](const WindowsPeerRequest&) -> std::shared_ptr<WindowsSessionPeer> { return peer; });
    auto pc = Platform::Crypto::Ed25519PrivateKey::generate();
    SignalHello h;
    h.sessionID = session->sessionID();
    h.publicKey = pc.publicKey();
    h.nonce = UUID::random();
    h.name = "Zorvik Windows";
    session->acceptHello(h, pc.publicKey(), {});
    viewer.session = session;
    viewer.hasPeer = true;
    return peer;
}

} // namespace WindowsRemoteClient::Testing
