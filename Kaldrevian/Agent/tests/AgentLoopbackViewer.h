#pragma once
// A viewer session against the host model in one process: a host and a
// viewer AuthenticatedSession whose signed bodies travel through the main
// actor, each with a real NativePeer on loopback. The host side is handed to
// the model the way a connection object hands it (onSession, then onPeer),
// and the viewer's peer records every control message it receives. No test
// framework here, so a benchmark can run one too.
#include "Kaldrevian/Agent/AgentModel.h"
#include "Kaldrevian/Peer/NativePeer.h"
#include "Kaldrevian/Protocol/AuthenticatedSession.h"
#include "Platform/Core/RunLoop.h"
#include "testing/ManualConnectionDouble.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Kaldrevian::Testing {

struct LoopbackViewer {
    struct Received {
        std::string channel;
        ControlMessage message;
    };
    DeviceIdentity hostIdentity = DeviceIdentity::load(true);
    DeviceIdentity viewerIdentity = DeviceIdentity::load(true);
    UUID sessionID = UUID::random();
    std::shared_ptr<AuthenticatedSession> host, viewer;
    std::shared_ptr<NativePeer> hostPeer, viewerPeer;
    std::shared_ptr<::Testing::ManualConnectionDouble> connection = std::make_shared<::Testing::ManualConnectionDouble>();
    std::shared_ptr<std::vector<Received>> received = std::make_shared<std::vector<Received>>();
    std::vector<std::string> failures;
    // Changes the viewer's hello as the host receives it (an older viewer's).
    std::function<void(SignalHello&)> editViewerHello;
    // The first picture's size the viewer's hello asks the host to fit.
    std::optional<DisplayFitSelection> initialDisplayFit;
    // The own stream's transport the viewer's hello asks for (own-stream
    // sessions must be on for the peers to enter that mode).
    std::optional<ZorvikStreamTransport> ownStream;

    static void useLoopbackOnly() {
        NativePeer::setLocalAddresses({"127.0.0.1"});
        NativePeer::setPublicSTUNEnabled(false);
    }

    // The host session goes to the model as an account (or code) connection's
    // would; the viewer's hello may ask for a files-only session.
    void start(AgentModel& model, bool account = true, bool filesOnly = false) {
        host = AuthenticatedSession::make(hostIdentity, sessionID, true);
        viewer = AuthenticatedSession::make(viewerIdentity, sessionID, false);
        viewer->filesOnly = filesOnly;
        viewer->localInitialDisplayFit = initialDisplayFit;
        viewer->localZorvikStreamTransport = ownStream;
        host->peerFactory = [this](const SessionPeerConfiguration& c) -> std::shared_ptr<SessionPeer> {
            hostPeer = NativePeer::create(c);
            return hostPeer;
        };
        viewer->peerFactory = [this](const SessionPeerConfiguration& c) -> std::shared_ptr<SessionPeer> {
            viewerPeer = NativePeer::create(c);
            std::weak_ptr<std::vector<Received>> sink = received;
            viewerPeer->onControl = [sink](const ControlMessage& m, bool fast) {
                if (auto s = sink.lock()) s->push_back({fast ? "pointer-fast" : "control-reliable", m});
            };
            return viewerPeer;
        };
        link(host, viewer, "viewer");
        link(viewer, host, "host");
        host->onFailure = [this](const std::string& t) { failures.push_back("host: " + t); };
        viewer->onFailure = [this](const std::string& t) { failures.push_back("viewer: " + t); };
        std::weak_ptr<::Testing::ManualConnectionDouble> c = connection;
        host->onPeer = [c](const std::shared_ptr<SessionPeer>& p) {
            if (auto connection = c.lock(); connection && connection->onPeer) connection->onPeer(p);
        };
        model.manual = connection;
        if (!account) model.assistanceManual = connection;
        model.installManualClosures(connection, account);
        SignalHello viewerHello = viewer->localHello("Phone");
        if (editViewerHello) editViewerHello(viewerHello);
        const SignalHello hostHello = host->localHello("Studio");
        connection->onSession(host, "Phone");
        viewer->acceptRemoteHello(hostHello, hostIdentity.publicKey(), {}, true);
        host->acceptRemoteHello(viewerHello, viewerIdentity.publicKey(), {}, true);
    }
    bool channelsOpen() const { return hostPeer && viewerPeer && hostPeer->isControlReady() && viewerPeer->isControlReady(); }
    std::vector<Received> messages(const std::string& wireKey) const {
        std::vector<Received> out;
        for (const auto& r : *received)
            if (ControlMessage::wireKey(r.message.codingKey()) == wireKey) out.push_back(r);
        return out;
    }
    void close() {
        for (auto& p : {hostPeer, viewerPeer})
            if (p) p->close();
    }

    // Bodies a side refused, with its reason.
    std::shared_ptr<std::vector<std::string>> refused = std::make_shared<std::vector<std::string>>();

private:
    void link(const std::shared_ptr<AuthenticatedSession>& from, const std::shared_ptr<AuthenticatedSession>& to,
              std::string who) {
        std::weak_ptr<AuthenticatedSession> weakTo = to;
        std::weak_ptr<std::vector<std::string>> log = refused;
        from->transmit = [weakTo, log, who](const SignalMessage& m) {
            auto* s = m.asSigned();
            if (!s) return;
            Platform::MainActor::post([weakTo, log, who, body = s->body, signature = s->signature] {
                auto t = weakTo.lock();
                if (!t || t->isClosed()) return;
                try {
                    t->receive(body, signature);
                } catch (const std::exception& e) {
                    if (auto l = log.lock()) l->push_back(who + ": " + e.what());
                }
            });
        };
    }
};

} // namespace Kaldrevian::Testing
