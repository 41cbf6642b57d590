#pragma once
// One end of a connection through a room, as the host agent or the viewer
// wires it: a saved connection whose document connections are real
// ManualConnections with real WebRTC peers. A host offers once its peer exists.
#include "Kaldrevian/CodeAccess/ManualConnection.h"
#include "Kaldrevian/Peer/NativePeer.h"
#include "Kaldrevian/Rendezvous/SavedConnection.h"
#include "Platform/Core/RunLoop.h"
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace Testing {

struct RoomEnd {
    Kaldrevian::DeviceIdentity identity = Kaldrevian::DeviceIdentity::load(true);
    std::shared_ptr<Kaldrevian::SavedConnection> saved;
    std::shared_ptr<Kaldrevian::ManualConnection> manual; // the latest one made
    std::shared_ptr<Kaldrevian::NativePeer> peer;
    std::map<std::string, Platform::Bytes> store; // the keychain items the saved connection wrote
    // Given to each connection made: changes the hello this end sends.
    std::function<void(Kaldrevian::SignalHello&)> adjustHello;

    // Loopback addresses only, no public STUN.
    static void useLoopbackOnly() {
        Kaldrevian::NativePeer::setLocalAddresses({"127.0.0.1"});
        Kaldrevian::NativePeer::setPublicSTUNEnabled(false);
    }

    // assistance: a connection by code rather than a saved route.
    // onHostPeer: told of each host peer before it offers.
    static std::shared_ptr<RoomEnd> make(bool host, Platform::Web::TLSTrust trust, bool assistance = false,
                                         std::function<void(const std::shared_ptr<Kaldrevian::NativePeer>&)> onHostPeer = {}) {
        auto end = std::make_shared<RoomEnd>();
        std::weak_ptr<RoomEnd> weak = end;
        Kaldrevian::SavedConnection::Services s;
        s.writeStore = [weak](const Platform::Bytes& data, const std::string& account) {
            if (auto e = weak.lock()) e->store[account] = data;
        };
        s.makeIdentity = [weak] { return weak.lock()->identity; };
        s.client = std::make_shared<Platform::Web::HTTPSClient>(std::move(trust));
        s.makeConnection = [weak, onHostPeer](bool isHost, const Kaldrevian::DeviceIdentity& id) -> Kaldrevian::SavedConnection::Connection {
            auto e = weak.lock();
            if (!e) return nullptr;
            auto c = Kaldrevian::ManualConnection::make(isHost, id, {});
            c->adjustHello = e->adjustHello;
            c->peerFactory = [weak](const Kaldrevian::SessionPeerConfiguration& configuration) -> std::shared_ptr<Kaldrevian::SessionPeer> {
                auto peer = Kaldrevian::NativePeer::create(configuration);
                if (auto e = weak.lock()) e->peer = peer;
                return peer;
            };
            if (isHost) {
                c->onPeer = [onHostPeer](const std::shared_ptr<Kaldrevian::SessionPeer>& p) {
                    if (auto native = std::dynamic_pointer_cast<Kaldrevian::NativePeer>(p); native && onHostPeer)
                        onHostPeer(native);
                    std::weak_ptr<Kaldrevian::SessionPeer> weakPeer = p;
                    Platform::MainActor::post([weakPeer] {
                        if (auto peer = weakPeer.lock()) peer->createOffer(false);
                    });
                };
            }
            e->manual = c;
            return c;
        };
        end->saved = std::make_shared<Kaldrevian::SavedConnection>(host, assistance, std::nullopt, std::move(s));
        return end;
    }
    bool channelsOpen() const { return peer && peer->isControlReady(); }
    void stop() {
        if (saved) saved->stop();
        if (peer) peer->close();
    }
};

} // namespace Testing
