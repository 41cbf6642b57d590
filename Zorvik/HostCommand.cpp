// zorvik host: shares this computer's X display with viewers that ask with
// its code, through the configured services.
//
// The host model (AgentModel) does not wire a session to its peer, capture
// and input yet, so this command wires the same parts itself: the rooms
// client's code connection (SavedConnection in assistance mode with
// CodeAccess), the signed-document connection and its WebRTC peer, the X
// capture into the peer, the input executor over XTEST and the X clipboard.
#include "Zorvik/HostCommand.h"

#include "Kaldrevian/Account/CloudAccount.h"
#include "Kaldrevian/Capture/CaptureForwarder.h"
#include "Kaldrevian/Capture/CaptureManager.h"
#include "Kaldrevian/CodeAccess/CodeAccess.h"
#include "Kaldrevian/CodeAccess/ManualConnection.h"
#include "Kaldrevian/Input/RemoteInputExecutor.h"
#include "Kaldrevian/Peer/NativePeer.h"
#include "Kaldrevian/Protocol/KeychainSessionStore.h"
#include "Kaldrevian/Rendezvous/SavedConnection.h"
#include "Platform/Core/HostName.h"
#include "Platform/Core/Keychain.h"
#include "Platform/Core/RunLoop.h"
#include "Platform/Core/SecureFile.h"
#include "Platform/Core/Settings.h"
#include "Platform/WebRTC/PeerConnection.h"
#include "Platform/X11/Clipboard.h"
#include "Platform/X11/HostProbes.h"
#include "Zorvik/CommandLine.h"
#include "Zorvik/ServiceEndpoints.h"
#include "Zorvik/ServiceTrust.h"

#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace Zorvik {

using namespace Kaldrevian;
namespace fs = std::filesystem;

namespace {

const CommandRole hostRole{
    "host",
    "[--display NAME] [--services URL] [--state DIR] [--name NAME] [--approve-known-only] [--view-only] "
    "[--no-clipboard] [--sessions N]",
    "Shares this computer's X display with a viewer. The host registers with the code service and prints a code; "
    "a viewer that enters it (zorvik viewer --code CODE) asks to connect, and the host asks on this terminal "
    "whether to approve it once, always (the viewer is remembered as one of your own computers) or to reject "
    "it. When this device is signed in (zorvik account login), the host also publishes its route to the account, "
    "and the account's other devices connect without a code (zorvik viewer --account). While a session runs the "
    "viewer sees the screen and, unless --view-only, controls pointer and keyboard; "
    "clipboard text goes both ways unless --no-clipboard. The host serves one viewer at a time until it is "
    "stopped with Ctrl-C or SIGTERM, which ends the running session and tells the viewer.",
    {
        {"--display", "NAME", "the X display to share", "$DISPLAY"},
        {"--services", "URL", "base address of the account, rooms and code services",
         "QuorrelixAPIURL of the property list"},
        {"--state", "DIR", "folder for this device's keys and settings", "the user's keychain and settings folders"},
        {"--name", "NAME", "the name viewers see", "this computer's name"},
        {"--approve-known-only", "", "admit only viewers approved \"always\" before, without asking; refuse others", ""},
        {"--view-only", "", "viewers see the screen but cannot control it", ""},
        {"--no-clipboard", "", "no clipboard text in either direction", ""},
        {"--sessions", "N", "end after N sessions", "no limit"},
    }};

volatile std::sig_atomic_t stopRequested = 0;
extern "C" void requestHostStop(int) { stopRequested = 1; }

void say(const std::string& text) {
    std::printf("host: %s\n", text.c_str());
    std::fflush(stdout);
}

// CPU seconds this process has used.
double processCPUSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Lines typed on standard input, handed to the main actor.
class TerminalLines {
public:
    explicit TerminalLines(std::function<void(std::optional<std::string>)> onLine) : onLine_(std::move(onLine)) {
        thread_ = std::thread([this] { run(); });
    }
    ~TerminalLines() {
        stop_ = true;
        thread_.join();
    }

private:
    void run() {
        std::string pending;
        while (!stop_) {
            pollfd p{STDIN_FILENO, POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0) continue;
            char buffer[256];
            const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (n <= 0) {
                // The terminal is gone: nobody can answer any more.
                post(std::nullopt);
                return;
            }
            pending.append(buffer, std::size_t(n));
            for (auto at = pending.find('\n'); at != std::string::npos; at = pending.find('\n')) {
                post(pending.substr(0, at));
                pending.erase(0, at + 1);
            }
        }
    }
    void post(std::optional<std::string> line) {
        auto handler = onLine_;
        Platform::MainActor::post([handler, line] { handler(line); });
    }
    std::function<void(std::optional<std::string>)> onLine_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct HostOptions {
    std::optional<std::string> display;
    ServiceEndpoints services;
    fs::path state;
    bool customState = false;
    std::string name;
    bool knownOnly = false, control = true, clipboard = true;
    std::optional<long> sessions;
};

class Host : public std::enable_shared_from_this<Host> {
public:
    explicit Host(HostOptions options) : options_(std::move(options)) {}

    void start() {
        if (options_.customState) {
            Platform::Files::ensurePrivateDirectory(options_.state);
            ownKeychain_ = std::make_unique<Platform::Keychain::Store>(options_.state / "keychain");
        }
        store_ = std::make_unique<KeychainSessionStore>(ownKeychain_ ? *ownKeychain_ : Platform::Keychain::Store::standard());
        identity_ = DeviceIdentity::load(*store_);
        say("device " + hexDigest(Platform::Crypto::sha256(identity_->publicKey())).substr(0, 16));
        Platform::WebRTC::prepareCertificate();

        queue_ = std::make_shared<Platform::DispatchQueue>("Quorrelix.capture");
        capture_ = CaptureManager::create(queue_);
        auto* forwarder = &forwarder_;
        capture_->onFrame = [forwarder](const CaptureManager::SampleBuffer& sample) { forwarder->deliverFrame(sample); };
        input_ = RemoteInputExecutor::make(std::make_shared<RemoteGamepadExecutor>(), RemoteInputExecutor::defaultServices());
        if (options_.clipboard) {
            std::weak_ptr<Host> weak = weak_from_this();
            clipboard_ = Platform::X11::Clipboard::open(options_.display, [weak](const std::string& text) {
                Platform::MainActor::post([weak, text] {
                    if (auto h = weak.lock()) h->localClipboardChanged(text);
                });
            });
            if (!clipboard_) say("the clipboard of this display cannot be used; clipboard text stays off");
        }

        saved_ = makeConnection(true, std::nullopt);
        account_ = makeAccount();
        if (account_) accountSaved_ = makeConnection(false, std::string("direct-account-host-route-v1"));
        terminal_ = std::make_unique<TerminalLines>([weak = weak_from_this()](std::optional<std::string> line) {
            if (auto h = weak.lock()) h->answer(line);
        });
        offerCode();
        publishAccountRoute();
    }

    // Called by the main loop about every 50 ms.
    bool tick() {
        if (stopRequested && !stopping_) {
            stopping_ = true;
            say("told to stop");
            // The viewer hears that the session ends, as when the application quits.
            if (peer_ && sessionID_ && live_) {
                peer_->sendControl(ControlMessage{ControlMessage::SessionEnded{*sessionID_}}, "control-reliable");
                say("told the viewer that the session ends");
            }
            stopAt_ = Platform::uptimeSeconds() + 0.3;
        }
        if (stopping_) {
            if (Platform::uptimeSeconds() < stopAt_) return false;
            endSession("the host stopped");
            saved_->stop();
            if (accountSaved_) accountSaved_->stop();
            return true;
        }
        if (peer_ && !live_ && peer_->isControlReady()) beginSession();
        if (live_ && (peer_->closed() || peer_->expectedSessionEnd() || (manual_ && manual_->closed()))) {
            if (!endingAt_) endingAt_ = Platform::uptimeSeconds() + (peer_->expectedSessionEnd() ? 0.3 : 0);
            if (Platform::uptimeSeconds() >= *endingAt_) {
                endSession(peer_->expectedSessionEnd() ? "the viewer ended the session" : "the viewer's connection ended");
                if (options_.sessions && served_ >= *options_.sessions) return true;
                offerCode();
                publishAccountRoute();
            }
        }
        return false;
    }

    int served() const { return served_; }

private:
    std::shared_ptr<SavedConnection> makeConnection(bool assistance, std::optional<std::string> storage) {
        SavedConnection::Services s;
        auto* store = store_.get();
        s.readStore = [store](const std::string& a) { return store->read(a); };
        s.writeStore = [store](const Bytes& d, const std::string& a) { store->write(d, a); };
        s.removeStore = [store](const std::string& a) { store->remove(a); };
        s.makeIdentity = [identity = *identity_] { return identity; };
        auto client = std::make_shared<Platform::Web::HTTPSClient>(serviceTrust());
        s.client = client;
        s.makeCodeAccess = [client](bool isHost, auto read, auto write, auto identity, auto network) {
            return std::shared_ptr<CodeAccessInterface>(
                CodeAccess::make(isHost, read, write, identity, network, CodeAccessTransport{client, serviceTrust()}));
        };
        std::weak_ptr<Host> weak = weak_from_this();
        s.makeConnection = [weak](bool isHost, const DeviceIdentity& id) -> SavedConnection::Connection {
            auto c = ManualConnection::make(isHost, id, {});
            c->peerFactory = [weak](const SessionPeerConfiguration& configuration) -> std::shared_ptr<SessionPeer> {
                auto peer = NativePeer::create(configuration);
                if (auto h = weak.lock()) h->adoptPeer(peer);
                return peer;
            };
            c->onPeer = [](const std::shared_ptr<SessionPeer>& p) {
                std::weak_ptr<SessionPeer> weakPeer = p;
                Platform::MainActor::post([weakPeer] {
                    if (auto peer = weakPeer.lock()) peer->createOffer(false);
                });
            };
            if (auto h = weak.lock()) h->manual_ = c;
            return c;
        };
        auto saved = std::make_shared<SavedConnection>(true, assistance, std::move(storage), std::move(s));
        saved->available = [weak] {
            auto h = weak.lock();
            return h && !h->live_ && !h->peer_;
        };
        observations_.push_back(saved->changes.observe([weak] {
            if (auto h = weak.lock()) h->connectionChanged();
        }));
        return saved;
    }

    // This device's account, when it is signed in.
    std::shared_ptr<CloudAccount> makeAccount() {
        CloudAccount::Services cs;
        cs.keychain = store_.get();
        if (options_.customState) {
            ownDefaults_ = std::make_unique<Platform::UserDefaults>(options_.state / "defaults.json");
            cs.defaults = ownDefaults_.get();
        }
        cs.http = std::make_shared<Platform::Web::HTTPSClient>(serviceTrust());
        cs.loadIdentity = [id = *identity_] { return id; };
        auto account = std::make_shared<CloudAccount>(false, cs);
        account->restoreCredential();
        if (!account->isSignedIn()) {
            say("not signed in to an account: viewers connect with the code only");
            return nullptr;
        }
        return account;
    }

    // The account route: a room registered with the rendezvous service and
    // published to the account; the account's check admits its own devices.
    void publishAccountRoute() {
        if (!account_ || !accountSaved_) return;
        std::weak_ptr<CloudAccount> weakAccount = account_;
        accountSaved_->accountCheck = [weakAccount](Bytes key) -> Platform::Task<bool> {
            auto a = weakAccount.lock();
            if (!a) co_return false;
            Platform::Json::Value body = Platform::Json::Value::object();
            body.set("viewerKey", Platform::base64Encode(key));
            bool ok = true;
            try {
                co_await a->request("/v1/direct/hosts/self/check", "POST", body);
            } catch (const Platform::CancellationError&) {
                throw;
            } catch (const std::exception&) {
                ok = false; // refused or unreachable: not admitted
            }
            if (!ok) say("an account viewer was refused by the account's check");
            co_return ok;
        };
        Platform::spawn(publish(weak_from_this()));
    }

    static Platform::Task<void> publish(std::weak_ptr<Host> weak) {
        auto h = weak.lock();
        if (!h) co_return;
        auto saved = h->accountSaved_;
        auto account = h->account_;
        const std::string server = h->options_.services.rendezvous, name = h->options_.name;
        h.reset();
        try {
            auto [room, hostToken, viewerToken] = co_await saved->registerAccountRoom(server, name);
            Platform::Json::Value route = Platform::Json::Value::object();
            route.set("room", room);
            route.set("hostToken", hostToken);
            route.set("viewerToken", viewerToken);
            co_await account->request("/v1/direct/hosts/self", "PUT", route);
            say("route published to the account: its devices can connect with zorvik viewer --account");
        } catch (const Platform::CancellationError&) {
            throw;
        } catch (const std::exception& e) {
            say(std::string("the account route could not be published: ") + e.what());
        }
    }

    void offerCode() {
        lastCode_.clear();
        Platform::spawn(prepare(weak_from_this()));
    }

    static Platform::Task<void> prepare(std::weak_ptr<Host> weak) {
        auto h = weak.lock();
        if (!h) co_return;
        auto saved = h->saved_;
        const std::string server = h->options_.services.rendezvous, name = h->options_.name;
        h.reset();
        try {
            co_await saved->prepareCodeAccess(server, name);
        } catch (const std::exception& e) {
            say(std::string("the code service could not be reached: ") + e.what());
        }
        if (auto again = weak.lock()) again->connectionChanged();
    }

    void connectionChanged() {
        const std::string status = saved_->status.get();
        if (status != lastStatus_ && !status.empty()) {
            lastStatus_ = status;
            say("status: " + status);
        }
        try {
            auto access = saved_->codeAccess();
            if (access->listening() && !access->code().empty() && access->code() != lastCode_) {
                lastCode_ = access->code();
                say("code to enter on the viewer: " + lastCode_);
                say("waiting for a viewer (zorvik viewer --code " + lastCode_ + ")");
            }
        } catch (const std::exception&) {
            // No code access yet.
        }
        auto pending = saved_->pending.get();
        if (pending && pending != asked_) {
            asked_ = pending;
            askAbout(pending);
        } else if (!pending && asked_) {
            if (awaitingAnswer_) say("the request was withdrawn or expired");
            asked_ = nullptr;
            awaitingAnswer_ = false;
        }
    }

    void askAbout(const SavedConnection::Connection& pending) {
        const std::string name = pending->pendingName();
        const std::string key = pending->pendingFingerprint().value_or("?");
        if (!saved_->pendingViewerIsUntrusted()) {
            say("viewer \"" + name + "\" is known (approved always before): admitted");
            decide("once");
            return;
        }
        if (options_.knownOnly) {
            say("viewer \"" + name + "\" (key " + key + ") is not known: refused (--approve-known-only)");
            decide("reject");
            return;
        }
        awaitingAnswer_ = true;
        std::printf("host: viewer \"%s\" (key %s) asks to connect. Approve once / always / reject? [once/always/reject] ",
                    name.c_str(), key.c_str());
        std::fflush(stdout);
    }

    void answer(const std::optional<std::string>& line) {
        if (!line) {
            if (awaitingAnswer_) {
                std::printf("\n");
                say("no terminal to answer on: refused");
                decide("reject");
            }
            terminalGone_ = true;
            return;
        }
        if (!awaitingAnswer_) return;
        std::string word = *line;
        while (!word.empty() && (word.back() == '\r' || word.back() == ' ')) word.pop_back();
        while (!word.empty() && word.front() == ' ') word.erase(0, 1);
        for (auto& c : word) c = char(std::tolower(static_cast<unsigned char>(c)));
        if (word == "o") word = "once";
        if (word == "a") word = "always";
        if (word == "r") word = "reject";
        if (word != "once" && word != "always" && word != "reject") {
            std::printf("host: please answer once, always or reject: ");
            std::fflush(stdout);
            return;
        }
        decide(word);
    }

    void decide(const std::string& word) {
        awaitingAnswer_ = false;
        try {
            if (word == "reject") {
                Platform::spawn(saved_->decline());
                say("rejected");
            } else {
                saved_->approve(word == "always");
                say(word == "always" ? "approved always: this viewer is remembered as one of your computers"
                                     : "approved once");
            }
        } catch (const std::exception& e) {
            say(std::string("the request could not be answered: ") + e.what());
        }
    }

    void adoptPeer(const std::shared_ptr<NativePeer>& peer) {
        peer_ = peer;
        std::weak_ptr<Host> weak = weak_from_this();
        std::weak_ptr<NativePeer> weakPeer = peer;
        peer->onControl = [weak, weakPeer](const ControlMessage& m, bool fast) {
            auto h = weak.lock();
            if (h && weakPeer.lock() == h->peer_) h->control(m, fast);
        };
        say("viewer approved: connecting the peer");
    }

    void beginSession() {
        live_ = true;
        endingAt_.reset();
        ++served_;
        sessionID_ = manual_ ? manual_->sessionID() : std::nullopt;
        // The viewer renews its documents once the session stands; an unmarked
        // connection would refuse the renewal as another session's.
        if (manual_) manual_->markEstablished();
        cpuAtStart_ = processCPUSeconds();
        wallAtStart_ = Platform::uptimeSeconds();
        say("session " + std::to_string(served_) + " connected: data channels open");
        Platform::spawn(startCapture(weak_from_this(), peer_));
    }

    static Platform::Task<void> startCapture(std::weak_ptr<Host> weak, std::shared_ptr<NativePeer> peer) {
        std::vector<Platform::ScreenCapture::Display> displays;
        try {
            displays = co_await CaptureManager::fetchDisplays();
        } catch (const std::exception& e) {
            say(std::string("the screen cannot be captured: ") + e.what());
            co_return;
        }
        auto h = weak.lock();
        if (!h || h->peer_ != peer || !h->live_ || displays.empty()) {
            if (displays.empty()) say("the X display has no screen to capture");
            co_return;
        }
        const auto display = displays.front();
        auto capture = h->capture_;
        h.reset();
        try {
            co_await capture->start(display.displayID, 1920, 1080, 30, displays, [] { return true; });
        } catch (const std::exception& e) {
            say(std::string("capture did not start: ") + e.what());
            co_return;
        }
        h = weak.lock();
        if (!h || h->peer_ != peer || !h->live_) co_return;
        DisplayGeometry geometry{UUID::random(),       display.displayID,     display.frame.x,      display.frame.y,
                                 double(display.width), double(display.height), capture->sourceWidth ? capture->sourceWidth : display.width,
                                 capture->sourceHeight ? capture->sourceHeight : display.height};
        h->geometry_ = geometry;
        if (h->sessionID_) h->input_->beginSession(*h->sessionID_, geometry, h->options_.control);
        h->forwarder_.setPeer(peer, false);
        SessionReady ready;
        ready.videoTrackID = peer->videoTrackID();
        ready.geometry = geometry;
        ready.capabilities = SessionCapabilities{true, h->options_.control, false, h->clipboard_ != nullptr, false, false};
        ready.supportsSessionEnd = true;
        peer->sendControl(ControlMessage{ControlMessage::Ready{ready}}, "control-reliable");
        say("sharing display " + std::to_string(display.displayID) + " (" + std::to_string(display.width) + "x" +
            std::to_string(display.height) + ")" + (h->options_.control ? " with control" : ", view only"));
    }

    void control(const ControlMessage& m, bool fast) {
        if (auto input = m.get<ControlMessage::Input>()) {
            if (geometry_) input_->handle(input->_0, fast);
            return;
        }
        if (auto text = m.get<ControlMessage::ClipboardText>()) {
            if (!clipboard_ || !sessionID_ || text->_0 != *sessionID_) return;
            lastClipboardIn_ = text->_1;
            clipboard_->setText(text->_1);
            say("clipboard text from the viewer (" + std::to_string(text->_1.size()) + " bytes)");
            return;
        }
        if (auto end = m.get<ControlMessage::EndSession>()) {
            if (sessionID_ && end->_0 == *sessionID_ && peer_) {
                peer_->sendControl(ControlMessage{ControlMessage::SessionEnded{end->_0}}, "control-reliable");
                if (!endingAt_) endingAt_ = Platform::uptimeSeconds() + 0.3;
            }
        }
    }

    void localClipboardChanged(const std::string& text) {
        if (!live_ || !peer_ || !sessionID_ || text == lastClipboardIn_) return;
        if (peer_->sendControl(ControlMessage{ControlMessage::ClipboardText{*sessionID_, text}}, "clipboard"))
            say("clipboard text to the viewer (" + std::to_string(text.size()) + " bytes)");
        else say("clipboard text not sent: too large for one message or the channel is closed");
    }

    void endSession(const std::string& why) {
        if (!peer_ && !live_) return;
        forwarder_.setPeer(nullptr, false);
        input_->endSession();
        Platform::spawn(capture_->stop());
        if (peer_) peer_->close();
        if (manual_) manual_->close();
        if (live_) {
            const double wall = std::max(0.001, Platform::uptimeSeconds() - wallAtStart_);
            say("session " + std::to_string(served_) + " ended: " + why);
            std::printf("host: session %d used %.0f%% of one CPU core in the host process over %.1f s\n", served_,
                        100.0 * (processCPUSeconds() - cpuAtStart_) / wall, wall);
            std::fflush(stdout);
        }
        live_ = false;
        peer_.reset();
        manual_.reset();
        geometry_.reset();
        sessionID_.reset();
        endingAt_.reset();
        saved_->stop();
        if (accountSaved_) accountSaved_->stop();
    }

    HostOptions options_;
    std::unique_ptr<Platform::Keychain::Store> ownKeychain_;
    std::unique_ptr<KeychainSessionStore> store_;
    std::optional<DeviceIdentity> identity_;
    std::shared_ptr<SavedConnection> saved_, accountSaved_;
    std::shared_ptr<CloudAccount> account_;
    std::unique_ptr<Platform::UserDefaults> ownDefaults_;
    std::vector<std::shared_ptr<void>> observations_;
    std::shared_ptr<ManualConnection> manual_;
    std::shared_ptr<NativePeer> peer_;
    std::shared_ptr<Platform::DispatchQueue> queue_;
    std::shared_ptr<CaptureManager> capture_;
    CaptureForwarder forwarder_;
    std::shared_ptr<RemoteInputExecutor> input_;
    std::unique_ptr<Platform::X11::Clipboard> clipboard_;
    std::unique_ptr<TerminalLines> terminal_;
    std::optional<UUID> sessionID_;
    std::optional<DisplayGeometry> geometry_;
    std::string lastStatus_, lastCode_, lastClipboardIn_;
    SavedConnection::Connection asked_;
    bool awaitingAnswer_ = false, terminalGone_ = false, live_ = false, stopping_ = false;
    std::optional<double> endingAt_;
    double stopAt_ = 0, cpuAtStart_ = 0, wallAtStart_ = 0;
    int served_ = 0;
};

} // namespace

int runHostCommand(int argc, char** argv) {
    HostOptions options;
    try {
        auto args = CommandArguments::parse(hostRole, argc, argv);
        if (args.help) return printHelp(hostRole);
        options.display = args.value("--display");
        if (!options.display)
            if (const char* d = std::getenv("DISPLAY"); d && *d) options.display = std::string(d);
        if (!options.display) throw UsageError("no X display: set DISPLAY or pass --display NAME");
        options.services = ServiceEndpoints::resolve(args.value("--services"));
        if (auto state = args.value("--state")) {
            options.state = *state;
            options.customState = true;
        }
        options.name = args.value("--name").value_or(Platform::prettyHostName("Linux"));
        options.knownOnly = args.has("--approve-known-only");
        options.control = !args.has("--view-only");
        options.clipboard = !args.has("--no-clipboard");
        options.sessions = args.number("--sessions", 1, 1'000'000);
    } catch (const UsageError& e) {
        return usageFailure(hostRole, e.what());
    }
    // The capture service, XTEST and the clipboard all open $DISPLAY.
    ::setenv("DISPLAY", options.display->c_str(), 1);
    if (!Platform::X11::screenCapturePreflight(options.display)) {
        std::fprintf(stderr, "zorvik host: the X display %s cannot be opened or captured\n", options.display->c_str());
        return 1;
    }
    options.services.applyToPeers();
    std::signal(SIGINT, requestHostStop);
    std::signal(SIGTERM, requestHostStop);
    say("sharing X display " + *options.display + " as \"" + options.name + "\" through " + options.services.api);

    auto host = std::make_shared<Host>(std::move(options));
    host->start();
    auto& loop = Platform::MainActor::loop();
    loop.runUntil([&] { return host->tick(); }, std::chrono::hours(24 * 365 * 10));
    loop.runUntil([] { return false; }, Platform::milliseconds(200));
    say("stopped after " + std::to_string(host->served()) + " session(s)");
    host.reset();
    loop.runUntil([] { return false; }, Platform::milliseconds(100));
    return 0;
}

} // namespace Zorvik
