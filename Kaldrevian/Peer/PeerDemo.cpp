#include "Kaldrevian/Peer/PeerDemo.h"
#include "Kaldrevian/Peer/NativePeer.h"
#include "Kaldrevian/Peer/NativePeerInProcess.h"
#include "Kaldrevian/Protocol/InputEvent.h"
#include <chrono>

namespace Kaldrevian {

PeerDemoResult runPeerDemo(double timeoutSeconds) {
    using clock = std::chrono::steady_clock;
    PeerDemoResult result;
    NativePeer::setLocalAddresses({"127.0.0.1"});
    NativePeer::setPublicSTUNEnabled(false);
    auto start = clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(clock::now() - start).count(); };

    SessionPeerConfiguration h, v;
    h.host = true;
    auto host = NativePeer::create(h);
    auto viewer = NativePeer::create(v);
    auto session = UUID::random();
    host->bindSession(session);
    viewer->bindSession(session);
    auto link = [&](const std::shared_ptr<NativePeer>& from, const std::shared_ptr<NativePeer>& to) {
        forwardSignals(from, to);
        from->onFailure = [&result](const std::string& text) { result.failure = text; };
    };
    link(host, viewer);
    link(viewer, host);

    bool replied = false;
    // The host answers the viewer's heartbeat with its session status.
    host->onControl = [&](const ControlMessage& m, bool) {
        if (m.get<ControlMessage::Input>()) host->sendControl(ControlMessage{ControlMessage::SessionEnded{UUID::random()}}, "control-reliable");
    };
    viewer->onControl = [&](const ControlMessage&, bool) { replied = true; };

    auto& loop = Platform::MainActor::loop();
    host->createOffer(false);
    result.connected = loop.runUntil([&] { return (host->isControlReady() && viewer->isControlReady()) || result.failure; },
                                     Platform::seconds(timeoutSeconds));
    result.connected = result.connected && !result.failure;
    result.secondsToConnected = elapsed();
    if (result.connected) {
        InputEvent heartbeat;
        heartbeat.kind = InputKind::heartbeat;
        auto sentAt = clock::now();
        viewer->sendControl(ControlMessage{ControlMessage::Input{heartbeat}}, "control-reliable");
        loop.runUntil([&] { return replied; }, Platform::seconds(timeoutSeconds));
        result.secondsToFirstControl = std::chrono::duration<double>(clock::now() - sentAt).count();
        if (!replied) result.failure = "no control reply";
    }
    host->close();
    viewer->close();
    loop.drain();
    return result;
}

} // namespace Kaldrevian
