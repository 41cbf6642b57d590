#pragma once
// Access by a ten-digit code through the code service, for both roles: the
// host registers, keeps its request socket open and hands each request to
// its owner; the viewer asks for a room with a code and keeps saved hosts.
#include "Kaldrevian/Protocol/DeviceIdentity.h"
#include "Kaldrevian/Protocol/WireCoding.h"
#include "Kaldrevian/Rendezvous/CodeAccessInterface.h"
#include "Kaldrevian/Rendezvous/SavedConnection.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/Published.h"
#include "Platform/Core/Task.h"
#include "Platform/Web/HTTPSClient.h"
#include "Platform/Web/WebSocket.h"
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace Kaldrevian {

// Where code access sends requests and opens sockets when no network function is given.
struct CodeAccessTransport {
    std::shared_ptr<Platform::Web::HTTPSClient> client; // the shared client when empty
    Platform::Web::TLSTrust socketTrust = Platform::Web::TLSTrust::systemRoots();
};

class CodeAccess : public CodeAccessInterface, public std::enable_shared_from_this<CodeAccess> {
public:
    // One pending viewer request as the host's socket lists it.
    struct Incoming {
        std::string id;
        std::string token;
        Bytes viewerKey;
        std::int64_t expiresAt = 0;
        static auto wireFields() {
            using R = Incoming;
            return std::tuple{Wire::field("id", &R::id), Wire::field("token", &R::token),
                              Wire::field("viewerKey", &R::viewerKey), Wire::field("expiresAt", &R::expiresAt)};
        }
        ZORVIK_WIRE_RECORD(Incoming)
    };
    // Every answer of the code service and every message of the request socket.
    struct Reply {
        std::optional<std::string> purpose;
        std::optional<std::string> id;
        std::optional<std::string> token;
        std::optional<std::string> code;
        std::optional<std::string> hostID;
        std::optional<Bytes> hostKey;
        std::optional<std::int64_t> expiresAt;
        std::optional<std::vector<Incoming>> requests;
        std::optional<std::string> platform;
        static auto wireFields() {
            using R = Reply;
            using Wire::field;
            return std::tuple{field("purpose", &R::purpose), field("id", &R::id),           field("token", &R::token),
                              field("code", &R::code),       field("hostID", &R::hostID),   field("hostKey", &R::hostKey),
                              field("expiresAt", &R::expiresAt), field("requests", &R::requests),
                              field("platform", &R::platform)};
        }
        ZORVIK_WIRE_RECORD(Reply)
    };
    // The host's record in the keychain.
    struct Host {
        std::string server; // absolute text of the validated server URL
        std::string id;
        std::string token;
        Bytes key;
        std::string code;
        bool enabled = false;
        std::vector<CodeTrustedDevice> devices;
        static auto wireFields() {
            using R = Host;
            using Wire::field;
            return std::tuple{field("server", &R::server), field("id", &R::id),       field("token", &R::token),
                              field("key", &R::key),       field("code", &R::code),   field("enabled", &R::enabled),
                              field("devices", &R::devices)};
        }
        ZORVIK_WIRE_RECORD(Host)
    };
    using Session = CodeAccessInterface::Session;
    using Body = std::map<std::string, std::string>;
    using Read = SavedConnection::ReadStore;
    using Write = SavedConnection::WriteStore;
    using MakeIdentity = SavedConnection::MakeIdentity;
    using Network = SavedConnection::Network;

    static constexpr const char* hostAccount = "code-access-host-v1";
    static constexpr const char* macsAccount = "code-access-macs-v1";
    static constexpr size_t maxBodyBytes = 16'384;
    static constexpr size_t maximumEntries = 100;   // registered viewers, saved hosts
    static constexpr size_t maximumNameCharacters = 80;
    static constexpr std::int64_t expiryWindowSeconds = 180;

    using Transport = CodeAccessTransport;

    // Loads the role's keychain item at once; starts nothing.
    static std::shared_ptr<CodeAccess> make(bool host, Read read, Write write, MakeIdentity identity,
                                            Network network = {}, Transport transport = {});
    CodeAccess(bool host, Read read, Write write, MakeIdentity identity, Network network, Transport transport);
    ~CodeAccess() override;

    // Published state for the views; every write tells the observers of changes.
    Platform::ChangeNotifier changes;
    Platform::Published<std::string> publishedCode{changes};
    Platform::Published<bool> publishedEnabled{changes, false};
    Platform::Published<bool> publishedListening{changes, false};
    Platform::Published<std::string> publishedStatus{changes};
    Platform::Published<std::vector<CodeTrustedDevice>> devices{changes};
    Platform::Published<std::vector<CodeMac>> macs{changes};

    const bool host;

    // ---- the interface of the rooms client ----
    std::string status() const override { return publishedStatus; }
    bool enabled() const override { return publishedEnabled; }
    bool listening() const override { return publishedListening; }
    std::string code() const override { return publishedCode; }
    UUID generation() const override { return generation_; }
    std::shared_ptr<void> observeChanges(std::function<void()> observer) override {
        return changes.observe(std::move(observer));
    }
    Platform::Task<void> registerHost(std::string server) override;
    Platform::Task<Session> connect(std::string server, std::string code, std::optional<CodeMac> mac) override;
    Platform::Task<void> releaseRoom(SavedRoute route) override;
    bool trusts(const Bytes& viewerKey) const override;
    void trustViewer(const Bytes& viewerKey, const std::string& name) override;
    void untrustViewer(const Bytes& viewerKey) override;
    void rememberMac(const CodeRegistration& registration, const Session& session, const Bytes& hostKey,
                     const std::string& name) override;
    void forgetMac(const CodeMac& mac) override;
    DeviceIdentity identity() override { return identity_(); }

    // ---- host role ----
    void stopListening() override;
    void setEnabled(bool on) override;
    void removeAllTrustedDevices() override;
    void storeHost(const Host& record);
    void startListening(const Host& record);
    const std::optional<Host>& record() const { return record_; }
    bool storeUnavailable() const { return storeUnavailable_; }
    // Request ids already handed to onRequest.
    const std::set<std::string>& handled() const { return handled_; }
    // The current request socket, when one is open.
    std::shared_ptr<Platform::Web::WebSocket> socket() const { return socket_; }
    bool hasWorker() const { return worker_.isValid(); }
    // A ping went out on the request socket and its answer has not been handled yet.
    bool pingOutstanding() const { return watchdog_ && watchdog_->pending.has_value(); }
    void handleRequests(const Reply& reply, const Host& record);
    static constexpr std::size_t maximumRequestsTaken = 3; // of one message
    // n random bytes as lower-case hex.
    static std::string randomHex(size_t n);

    // ---- viewer role ----
    void storeMacs(const std::vector<CodeMac>& list);

    // ---- requests ----
    // One request to the code service: the reply of a 200 answer of at most
    // maxBodyBytes. Throws TransportError invalidPacket, or the transport's or
    // the decoder's error.
    Platform::Task<Reply> request(Platform::Web::URL server, std::string path, std::string method, std::string token,
                                  std::optional<Body> body);
    // The server URL with path appended under its own path.
    static Platform::Web::URL requestURL(const Platform::Web::URL& server, const std::string& path);

    // Acceptance rules of replies and entries; now is Unix seconds.
    static bool withinExpiryWindow(std::int64_t expiresAt, std::int64_t now);
    static bool acceptableEntry(const Incoming& entry, const std::string& hostID, std::int64_t now);
    static std::int64_t nowSeconds();

private:
    // Registers again with the server, from a listener that found the host unknown there.
    void registerAgain(std::string server);
    void loadStore();
    void storeUnavailableNow();
    static Platform::Task<void> listen(std::weak_ptr<CodeAccess> self, UUID generation, Host record);
    // Resets the watchdog, closes with 1001 and forgets the socket if it is still the current one.
    void closeSocket(const std::shared_ptr<SignalSocketWatchdog>& dog,
                     const std::shared_ptr<Platform::Web::WebSocket>& socket);
    void pingTimedOut(const UUID& generation, const std::shared_ptr<Platform::Web::WebSocket>& socket);

    Read read_;
    Write write_;
    MakeIdentity identity_;
    Network network_;
    Transport transport_;
    std::optional<Host> record_;
    bool storeUnavailable_ = false;
    Platform::TaskHandle worker_;
    std::shared_ptr<Platform::Web::WebSocket> socket_;
    std::shared_ptr<SignalSocketWatchdog> watchdog_;
    UUID generation_ = UUID::random();
    std::set<std::string> handled_;
    Platform::Log log_{"com.telvorani.kaldrevian", "CodeAccess"};
};

} // namespace Kaldrevian
