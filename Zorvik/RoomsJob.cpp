// The main job through the rooms service: a rooms server on loopback (its
// test CA trusted explicitly), a host that serves its stored route (which
// pins the viewer's key) unattended, and a viewer that knows the host's key.
// Hellos, signed bodies and WebRTC signals travel in the room's documents
// until both peers' data channels are open; each step is printed with its time.
#include "Zorvik/RoomsJob.h"
#include "Platform/Core/Bytes.h"

#include "Kaldrevian/CodeAccess/ManualConnection.h"
#include "Kaldrevian/Peer/NativePeer.h"
#include "Kaldrevian/Protocol/KeychainSessionStore.h"
#include "Kaldrevian/Rendezvous/SavedConnection.h"
#include "Platform/Core/Keychain.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/RunLoop.h"
#include "Platform/Core/SecureFile.h"
#include "Platform/WebRTC/PeerConnection.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

extern char** environ;

namespace Zorvik {

using namespace Kaldrevian;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
const Clock::time_point jobStart = Clock::now();

void step(const char* role, const std::string& text) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - jobStart).count();
    std::printf("%6lld ms  %-6s %s\n", static_cast<long long>(ms), role, text.c_str());
    std::fflush(stdout);
}

std::string randomHex(size_t bytes) { return Platform::hexString(Platform::Crypto::randomBytes(bytes)); }

// The rooms server as a child: its standard input is our lifetime pipe.
struct RoomsServer {
    pid_t pid = -1;
    int lifetime = -1;
    std::uint16_t port = 0;
    std::string caPEM;

    static fs::path executable() {
        if (const char* e = std::getenv("ZORVIK_ROOMS_SERVER")) return e;
        std::error_code ec;
        auto self = fs::read_symlink("/proc/self/exe", ec);
        return self.parent_path().parent_path() / "testing" / "zorvik-rooms-server";
    }

    void start(const fs::path& caFile) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        const std::string path = executable().string(), caPath = caFile.string();
        char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("--ca-out"), const_cast<char*>(caPath.c_str()),
                        nullptr};
        const int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        lifetime = in[1];
        if (rc != 0) {
            ::close(out[0]);
            pid = -1;
            throw std::runtime_error("cannot start " + path + " (set ZORVIK_ROOMS_SERVER)");
        }
        // "port N" within 10 s.
        std::string line;
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (line.find('\n') == std::string::npos && Clock::now() < deadline) {
            pollfd p{out[0], POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buffer[64];
            const ssize_t n = ::read(out[0], buffer, sizeof buffer);
            if (n <= 0) break;
            line.append(buffer, size_t(n));
        }
        ::close(out[0]);
        unsigned value = 0;
        if (std::sscanf(line.c_str(), "port %u", &value) != 1 || value == 0 || value > 65535)
            throw std::runtime_error("the rooms server did not start");
        port = std::uint16_t(value);
        std::ifstream ca(caFile);
        std::stringstream text;
        text << ca.rdbuf();
        caPEM = text.str();
        if (caPEM.empty()) throw std::runtime_error("the rooms server wrote no CA certificate");
    }

    // End of the lifetime pipe first; SIGTERM, then SIGKILL, each waited for in bounds.
    void stop() {
        if (lifetime >= 0) ::close(lifetime);
        lifetime = -1;
        if (pid <= 0) return;
        auto reaped = [this](int ms) {
            for (int waited = 0; waited <= ms; waited += 20) {
                if (::waitpid(pid, nullptr, WNOHANG) == pid) return true;
                ::usleep(20'000);
            }
            return false;
        };
        if (!reaped(2000)) {
            ::kill(pid, SIGTERM);
            if (!reaped(3000)) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
        pid = -1;
    }
    ~RoomsServer() { stop(); }
};

// A document connection that prints what passes through it and hands
// everything else to the real one.
class PrintingConnection final : public ManualConnectionInterface {
public:
    PrintingConnection(const char* role, std::shared_ptr<ManualConnection> inner) : role_(role), inner_(std::move(inner)) {}
    static std::shared_ptr<PrintingConnection> make(const char* role, std::shared_ptr<ManualConnection> inner) {
        auto c = std::make_shared<PrintingConnection>(role, inner);
        std::weak_ptr<PrintingConnection> weak = c;
        inner->onFailure = [weak](const std::string& text) {
            auto self = weak.lock();
            if (!self) return;
            step(self->role_, "connection failed: " + text);
            if (self->onFailure) self->onFailure(text);
        };
        return c;
    }
    const std::shared_ptr<ManualConnection>& inner() const { return inner_; }

    bool closed() const override { return inner_->closed(); }
    bool established() const override { return inner_->established(); }
    bool hasSession() const override { return inner_->hasSession(); }
    bool sessionHasPeer() const override { return inner_->sessionHasPeer(); }
    bool controlReady() const override { return inner_->controlReady(); }
    std::optional<UUID> sessionID() const override { return inner_->sessionID(); }
    std::optional<UUID> sessionNonce() const override { return inner_->sessionNonce(); }
    std::optional<SignalHello> remoteHello() const override { return inner_->remoteHello(); }
    std::optional<Body> pendingBody() const override { return inner_->pendingBody(); }
    std::string pendingName() const override { return inner_->pendingName(); }
    std::optional<std::string> pendingFingerprint() const override { return inner_->pendingFingerprint(); }
    std::string output() const override { return inner_->output(); }
    std::shared_ptr<void> subscribeOutput(std::function<void(const std::string&)> observer) override {
        return inner_->subscribeOutput(std::move(observer));
    }
    void setAutomaticExchange(bool on) override { inner_->setAutomaticExchange(on); }
    void setCodeRequestID(std::optional<std::string> id) override { inner_->setCodeRequestID(std::move(id)); }
    void setCodeRegistration(std::optional<CodeRegistration> r) override { inner_->setCodeRegistration(std::move(r)); }
    std::optional<AccountProof> accountProof() const override { return inner_->accountProof(); }
    void setAccountProof(std::optional<AccountProof> proof) override { inner_->setAccountProof(std::move(proof)); }
    std::optional<Bytes> accountHostKey() const override { return inner_->accountHostKey(); }
    void setAccountHostKey(std::optional<Bytes> key) override { inner_->setAccountHostKey(std::move(key)); }
    void setExpectedPeerKey(std::optional<Bytes> key) override { inner_->setExpectedPeerKey(std::move(key)); }
    void startViewer(const std::string& displayName) override {
        inner_->startViewer(displayName);
        step(role_, "start document made (" + std::to_string(inner_->output().size()) + " bytes)");
    }
    void handleBody(const ManualPacket::Verified& verified, const std::string& displayName) override {
        ++received_;
        step(role_, "document received #" + std::to_string(received_) + " (" +
                        std::to_string(verified.body().messages.size()) + " signed messages)");
        inner_->handleBody(verified, displayName);
    }
    void approvePending() override {
        step(role_, std::string(role_) == "host"
                        ? "approval: the stored route pins this viewer's key and the host runs unattended"
                        : "the host's answer carries the key this viewer knows: session prepared");
        inner_->approvePending();
    }
    std::string rejectionDocument(const std::string& reason) override { return inner_->rejectionDocument(reason); }
    void bindAccountChallenge(const AccountProof& proof) override { inner_->bindAccountChallenge(proof); }
    void checkBootstrapDeadline() override { inner_->checkBootstrapDeadline(); }
    bool isPendingFrom(const Body& incoming) const override { return inner_->isPendingFrom(incoming); }
    bool matchesPeerHello(const SignalHello& hello) const override { return inner_->matchesPeerHello(hello); }
    std::optional<std::string> computeFingerprint() const override { return inner_->computeFingerprint(); }
    std::string outgoingSummary() const override { return inner_->outgoingSummary(); }
    void close() override { inner_->close(); }
    void markEstablished() override { inner_->markEstablished(); }
    std::string candidateSummary() const override { return inner_->candidateSummary(); }

private:
    const char* role_;
    std::shared_ptr<ManualConnection> inner_;
    int received_ = 0;
};

struct End {
    const char* role;
    DeviceIdentity identity;
    std::shared_ptr<SavedConnection> saved;
    std::shared_ptr<PrintingConnection> connection;
    std::shared_ptr<NativePeer> peer;
};

DeviceIdentity loadIdentity(KeychainSessionStore& store, const char* role) {
    auto identity = DeviceIdentity::load(store);
    step(role, "identity " + hexDigest(Platform::Crypto::sha256(identity.publicKey())).substr(0, 16) + "…");
    return identity;
}

std::shared_ptr<SavedConnection> makeSaved(End& end, bool host, KeychainSessionStore& store, Platform::Web::TLSTrust trust) {
    SavedConnection::Services s;
    s.readStore = [&store](const std::string& account) { return store.read(account); };
    s.writeStore = [&store](const Bytes& data, const std::string& account) { store.write(data, account); };
    s.removeStore = [&store](const std::string& account) { store.remove(account); };
    s.makeIdentity = [&end] { return end.identity; };
    s.client = std::make_shared<Platform::Web::HTTPSClient>(std::move(trust));
    s.makeConnection = [&end](bool isHost, const DeviceIdentity& id) -> SavedConnection::Connection {
        auto inner = ManualConnection::make(isHost, id, {});
        inner->peerFactory = [&end](const SessionPeerConfiguration& configuration) -> std::shared_ptr<SessionPeer> {
            end.peer = NativePeer::create(configuration);
            step(end.role, "WebRTC peer created");
            return end.peer;
        };
        if (isHost) {
            inner->onPeer = [](const std::shared_ptr<SessionPeer>& p) {
                std::weak_ptr<SessionPeer> weakPeer = p;
                Platform::MainActor::post([weakPeer] {
                    if (auto peer = weakPeer.lock()) peer->createOffer(false);
                });
            };
        }
        end.connection = PrintingConnection::make(end.role, inner);
        return end.connection;
    };
    return std::make_shared<SavedConnection>(host, false, std::nullopt, std::move(s));
}

} // namespace

int runRoomsJob(const fs::path& state) {
    NativePeer::setLocalAddresses({"127.0.0.1"});
    NativePeer::setPublicSTUNEnabled(false);
    auto& loop = Platform::MainActor::loop();

    // Made once per process up front, so that no step below waits for it.
    Platform::WebRTC::prepareCertificate();
    step("both", "DTLS certificate ready");
    Platform::Files::ensurePrivateDirectory(state);
    Platform::Files::ensurePrivateDirectory(state / "host");
    Platform::Files::ensurePrivateDirectory(state / "viewer");
    RoomsServer server;
    server.start(state / "rooms-ca.pem");
    const std::string base = "https://127.0.0.1:" + std::to_string(server.port);
    step("rooms", "service on " + base + " (its test CA trusted explicitly)");
    const auto trust = Platform::Web::TLSTrust::customCA(server.caPEM);

    Platform::Keychain::Store hostKeychain(state / "host" / "keychain"), viewerKeychain(state / "viewer" / "keychain");
    KeychainSessionStore hostStore(hostKeychain), viewerStore(viewerKeychain);
    End host{"host", loadIdentity(hostStore, "host"), nullptr, nullptr, nullptr};
    End viewer{"viewer", loadIdentity(viewerStore, "viewer"), nullptr, nullptr, nullptr};

    // What the log tells of the room: registration and every posted document.
    const int observer = Platform::Log::addObserver([](const Platform::Log::Record& r) {
        if (r.category != "ConnectionStartup") return;
        auto field = [&r](const std::string& key) {
            for (const auto& f : r.fields)
                if (f.key == key) return f.value;
            return std::string();
        };
        if (r.event == "host_room_registered") step("host", "room registered (" + field("duration_ms") + " ms)");
        else if (r.event == "signal_send_ok")
            step(field("host") == "1" ? "host" : "viewer", "document posted (" + field("bytes") + " bytes)");
        else if (r.event == "signal_send_failure" || r.event == "signal_validation_failure") step("rooms", r.line);
    });

    host.saved = makeSaved(host, true, hostStore, trust);
    viewer.saved = makeSaved(viewer, false, viewerStore, trust);
    host.saved->unattended = [] { return true; };

    // The host's stored route pins the viewer's key; the viewer's knows the host's.
    const std::string roomID = randomHex(16), hostToken = randomHex(32), viewerToken = randomHex(32);
    const auto url = validatedServerURL(base);
    const SavedRoute hostRoute{url, roomID, hostToken, viewerToken, viewer.identity.publicKey(), "Zorvik host", std::nullopt};
    hostStore.write(hostRoute.storedJSON(), host.saved->routeAccount());
    host.saved->route = SavedRoute::decode(hostStore.read(host.saved->routeAccount()).value());
    viewer.saved->route = SavedRoute{url, roomID, viewerToken, std::nullopt, host.identity.publicKey(), "Zorvik host",
                                     std::nullopt};

    bool registered = false;
    const int registration = Platform::Log::addObserver([&registered](const Platform::Log::Record& r) {
        if (r.event == "host_room_registered") registered = true;
    });
    host.saved->startRoom("Zorvik host", false, false);
    const bool hostReady = loop.runUntil([&] { return registered; }, Platform::seconds(15));
    Platform::Log::removeObserver(registration);
    if (hostReady) viewer.saved->startRoom("Zorvik viewer", false, false);

    auto open = [](const End& e) { return e.peer && e.peer->isControlReady(); };
    bool hostOpen = false, viewerOpen = false;
    const bool ok = hostReady && loop.runUntil([&] {
        if (!hostOpen && open(host)) step("host", "data channels open");
        if (!viewerOpen && open(viewer)) step("viewer", "data channels open");
        hostOpen = open(host);
        viewerOpen = open(viewer);
        return hostOpen && viewerOpen;
    }, Platform::seconds(30));
    if (!ok) {
        step("host", "status: " + host.saved->status.get());
        step("viewer", "status: " + viewer.saved->status.get());
    }

    // The viewer says goodbye on the data channel; both ends then close.
    if (ok) viewer.peer->announceSessionEnd();
    loop.runUntil([] { return false; }, Platform::milliseconds(200));
    host.saved->stop();
    viewer.saved->stop();
    if (host.peer) host.peer->close();
    if (viewer.peer) viewer.peer->close();
    loop.runUntil([] { return false; }, Platform::milliseconds(200));
    Platform::Log::removeObserver(observer);
    server.stop();
    step("rooms", "service stopped");
    std::printf("%s\n", ok ? "session through the rooms service: start document, approval, offer, answer and candidates "
                             "in the room's documents, WebRTC data channels open on both ends"
                           : "session through the rooms service FAILED");
    return ok ? 0 : 1;
}

} // namespace Zorvik
