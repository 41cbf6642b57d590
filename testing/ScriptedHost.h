#pragma once
// The host side a viewer meets in tests: a host saved connection with real
// signed documents and a real WebRTC peer on loopback. By account route it
// signs in at the account fixture, publishes its room there and checks the
// viewer's key with the account; by code it registers with the code service.
// It sends the control messages a test scripts and records, per channel,
// everything the viewer sends.
#include "Kaldrevian/Account/CloudAccount.h"
#include "Platform/Core/Bytes.h"
#include "Kaldrevian/CodeAccess/CodeAccess.h"
#include "Kaldrevian/Protocol/KeychainSessionStore.h"
#include "Platform/Core/Keychain.h"
#include "Platform/Core/Settings.h"
#include "testing/RoomEnd.h"
#include "testing/ServiceOrigin.h"
#include "testing/TempDir.h"
#include <memory>
#include <string>
#include <vector>

namespace Testing {

class ScriptedHost {
public:
    struct Received {
        std::string channel; // "control-reliable" or "pointer-fast"
        Kaldrevian::ControlMessage message;
    };

    // assistance: reached by code rather than by the account's route.
    // adjustHello: the capabilities this host announces, when not the current ones.
    ScriptedHost(ServiceOrigin& origin, bool assistance, std::string name = "Studio Mac",
                 std::function<void(Kaldrevian::SignalHello&)> adjustHello = {})
        : origin_(origin), name_(std::move(name)) {
        end = RoomEnd::make(true, origin.trust(), assistance, [this](const std::shared_ptr<Kaldrevian::NativePeer>& peer) {
            peer->onControl = [this](const Kaldrevian::ControlMessage& m, bool fast) {
                received_.push_back({fast ? "pointer-fast" : "control-reliable", m});
            };
        });
        end->adjustHello = std::move(adjustHello);
        if (assistance) {
            // The real code access over the origin's code service, its items in the end's own store.
            std::weak_ptr<RoomEnd> weak = end;
            end->saved->services.readStore = [weak](const std::string& account) -> std::optional<Platform::Bytes> {
                auto e = weak.lock();
                if (!e || !e->store.count(account)) return std::nullopt;
                return e->store.at(account);
            };
            auto client = std::make_shared<Platform::Web::HTTPSClient>(origin.trust());
            end->saved->services.makeCodeAccess = [client, trust = origin.trust()](bool isHost, auto read, auto write,
                                                                                    auto identity, auto network) {
                return std::shared_ptr<Kaldrevian::CodeAccessInterface>(Kaldrevian::CodeAccess::make(
                    isHost, read, write, identity, network, Kaldrevian::CodeAccessTransport{client, trust}));
            };
        }
    }
    ~ScriptedHost() { stop(); }

    std::shared_ptr<RoomEnd> end;
    const Kaldrevian::DeviceIdentity& identity() const { return end->identity; }
    const std::string& name() const { return name_; }

    // Account route: signs in as userId, registers its room and publishes it. Returns the host's device id.
    std::string publishAccountRoute(const std::string& userId) {
        auto credential = origin_.account().issueCredential(identity().publicKey(), userId);
        Kaldrevian::CloudAccount::Services s;
        s.keychain = &store_;
        s.defaults = &defaults_;
        s.infoPlist = &info_;
        s.http = std::make_shared<Platform::Web::HTTPSClient>(origin_.trust());
        s.loadIdentity = [id = identity()] { return id; };
        info_ = Platform::InfoPlist(plist());
        account = std::make_shared<Kaldrevian::CloudAccount>(false, s);
        account->adoptCredential(Kaldrevian::CloudCredential::decode(Platform::view(credential.json)));
        std::weak_ptr<Kaldrevian::CloudAccount> weakAccount = account;
        end->saved->accountCheck = [weakAccount](Platform::Bytes key) -> Platform::Task<bool> {
            auto a = weakAccount.lock();
            if (!a) co_return false;
            Platform::Json::Value body = Platform::Json::Value::object();
            body.set("viewerKey", Platform::base64Encode(key));
            bool ok = true;
            try {
                co_await a->request("/v1/direct/hosts/self/check", "POST", body);
            } catch (const std::exception&) {
                ok = false; // refused or unreachable: the viewer is not admitted
            }
            co_return ok;
        };
        auto [room, hostToken, viewerToken] =
            Platform::runBlocking(end->saved->registerAccountRoom(origin_.baseURL("/direct"), name_), Platform::seconds(20));
        Platform::Json::Value route = Platform::Json::Value::object();
        route.set("room", room);
        route.set("hostToken", hostToken);
        route.set("viewerToken", viewerToken);
        Platform::runBlocking(account->request("/v1/direct/hosts/self", "PUT", route), Platform::seconds(20));
        return credential.deviceId;
    }

    bool channelsOpen() const { return end->channelsOpen(); }
    const std::shared_ptr<Kaldrevian::NativePeer>& peer() const { return end->peer; }
    const std::vector<Received>& received() const { return received_; }
    std::vector<Received> received(const std::string& wireKey) const {
        std::vector<Received> out;
        for (const auto& r : received_)
            if (Kaldrevian::ControlMessage::wireKey(r.message.codingKey()) == wireKey) out.push_back(r);
        return out;
    }
    bool send(const Kaldrevian::ControlMessage& message, const std::string& channel = "control-reliable") {
        return end->peer && end->peer->sendControl(message, channel);
    }
    // The host's side of one data channel goes away; the viewer's sends on it then fail.
    void closeChannel(const std::string& label) {
        if (!end->peer) return;
        if (auto ch = end->peer->channel(label)) ch->close();
    }
    // The inputs received, in arrival order.
    std::vector<std::pair<std::string, Kaldrevian::InputEvent>> inputs() const {
        std::vector<std::pair<std::string, Kaldrevian::InputEvent>> out;
        for (const auto& r : received_)
            if (auto in = r.message.get<Kaldrevian::ControlMessage::Input>()) out.emplace_back(r.channel, in->_0);
        return out;
    }
    void clearReceived() { received_.clear(); }
    void stop() {
        if (end) end->stop();
    }

    std::shared_ptr<Kaldrevian::CloudAccount> account;

private:
    Platform::Json::Value plist() const {
        Platform::Json::Value v = Platform::Json::Value::object();
        v.set("QuorrelixAPIURL", origin_.baseURL());
        return v;
    }
    ServiceOrigin& origin_;
    std::string name_;
    TempDir tmp_;
    Platform::Keychain::Store keychain_{tmp_ / "host-kc"};
    Kaldrevian::KeychainSessionStore store_{keychain_};
    Platform::UserDefaults defaults_{tmp_ / "host-defaults.json"};
    Platform::InfoPlist info_{Platform::Json::Value::object()};
    std::vector<Received> received_;
};

} // namespace Testing
