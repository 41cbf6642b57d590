/*
 * Puts a ScriptedWindowsHost behind the account fixture or the room fixture and plays the person
 * who approves a viewer. Viewer text arrives through a handler set on the fixture, is posted to
 * the main actor and goes to the host, whose replies return through the function given to
 * attachRelay(). Approval runs on a main actor timer. Posted work and timers hold the State
 * weakly, so they do nothing after the double is destroyed. The State refers to its fixture
 * directly, so the fixture must outlive the double.
 */
#include "testing/WindowsRelayHosts.h"

#include "testing/AccountFixture.h"
#include "testing/WindowsRoomFixture.h"

#include "Platform/Core/Crypto.h"
#include "Platform/Core/RunLoop.h"

#include <vector>

namespace Testing {

namespace {

// Keeps a given key, so that a test can fix the device's identity, and generates a new Ed25519 key
// otherwise.
std::optional<Platform::Bytes> orFresh(std::optional<Platform::Bytes> key) {
    if (key) return key;
    return Platform::Crypto::Ed25519PrivateKey::generate().rawRepresentation();
}

} // namespace

struct WindowsAccountHostDouble::State : std::enable_shared_from_this<WindowsAccountHostDouble::State> {
    AccountFixture& account;
    Options options;
    // Declared after options because the constructor builds the host from the stored options, the
    // argument having been moved from by then.
    ScriptedWindowsHost host;
    std::string deviceId, current; // the session the PC serves now
    std::vector<Platform::TimerHandle> approvals;
    // Points at the double's public onEvent member, so a callback assigned after construction is
    // still found. The destructor resets it.
    std::function<void(const std::string&)>* onEvent = nullptr;

    State(AccountFixture& a, Options o)
        : account(a), options(std::move(o)), host(ScriptedWindowsHost::Relay{}, options.script, orFresh(options.deviceKey)) {}

    void event(const std::string& line) {
        if (onEvent && *onEvent) (*onEvent)(line);
    }

    // On the main actor, for each new session of the account.
    void created(const std::string& id) {
        auto session = account.windowsSession(id);
        // The factory hears of the account's sessions for other devices too, and those are passed
        // over.
        if (!session || session->deviceId != deviceId) return;
        event("session " + id + " created");
        // The newest session takes over the host: text from an earlier one is dropped in
        // viewerText() from here on, while an approval already timed for it still runs.
        current = id;
        AccountFixture* fixture = &account;
        host.attachRelay([fixture, id](const std::string& text) { fixture->sendToWindowsViewer(id, text); });
        // A session the service has already accepted needs no timer.
        if (session->state != "pending") return;
        std::weak_ptr<State> weak = shared_from_this();
        approvals.push_back(Platform::MainActor::after(Platform::seconds(options.approveAfter), [weak, id] {
            auto self = weak.lock();
            if (!self) return;
            auto s = self->account.windowsSession(id);
            // The state is read again when the timer fires, because the session may have ended or
            // been settled during the delay.
            if (!s || s->state != "pending") return;
            self->account.acceptWindowsSession(id);
            self->event("session " + id + " accepted");
        }));
    }

    void viewerText(const std::string& id, const std::string& text) {
        if (id == current) host.receiveRelayText(text);
    }
};

WindowsAccountHostDouble::WindowsAccountHostDouble(AccountFixture& account, Options options)
    : state_(std::make_shared<State>(account, std::move(options))) {
    auto& s = *state_;
    s.onEvent = &onEvent;
    s.host.onEvent = [this](const std::string& line) {
        if (onEvent) onEvent(line);
    };
    // The device is registered under the host's own public key. Its id must be stored before the
    // factory below is set, as created() compares sessions against it.
    s.deviceId = account.addDevice(s.options.userId, s.host.publicKey(), s.options.name, "Windows");
    account.setUnattended(s.deviceId, s.options.unattended ? 1 : 0);
    account.setPresence(s.deviceId, "online");
    std::weak_ptr<State> weak = state_;
    // Called under the fixture's lock: everything else happens on the main actor.
    account.setWindowsHosts([weak](const std::string& id) -> std::function<void(const std::string&)> {
        // Posting here, before the text function is returned, queues created() ahead of any text
        // of the session, so the relay is attached and `current` set by then.
        Platform::MainActor::post([weak, id] {
            if (auto self = weak.lock()) self->created(id);
        });
        return [weak, id](const std::string& text) {
            Platform::MainActor::post([weak, id, text] {
                if (auto self = weak.lock()) self->viewerText(id, text);
            });
        };
    });
}

WindowsAccountHostDouble::~WindowsAccountHostDouble() {
    // The factory goes first so that no new session reaches the double while the rest is taken
    // down.
    state_->account.setWindowsHosts(nullptr);
    for (auto& t : state_->approvals) t.cancel();
    state_->onEvent = nullptr;
    state_->host.onEvent = nullptr;
}

const std::string& WindowsAccountHostDouble::deviceId() const { return state_->deviceId; }
ScriptedWindowsHost& WindowsAccountHostDouble::host() { return state_->host; }

struct WindowsRoomHostDouble::State {
    WindowsRoomFixture& rooms;
    Options options;
    ScriptedWindowsHost host;
    Platform::TimerHandle approval;
    // Both flags go from false to true once: the relay is attached on the first viewer text, the
    // approval timer started on the first poll.
    bool attached = false, approvalStarted = false;
    std::function<void(const std::string&)>* onEvent = nullptr;

    void event(const std::string& line) {
        if (onEvent && *onEvent) (*onEvent)(line);
    }

    State(WindowsRoomFixture& r, Options o)
        : rooms(r), options(std::move(o)), host(ScriptedWindowsHost::Relay{}, options.script, orFresh(options.deviceKey)) {}
};

WindowsRoomHostDouble::WindowsRoomHostDouble(WindowsRoomFixture& rooms, Options options)
    : state_(std::make_shared<State>(rooms, std::move(options))) {
    auto& s = *state_;
    s.onEvent = &onEvent;
    s.host.onEvent = [this](const std::string& line) {
        if (onEvent) onEvent(line);
    };
    const std::string room = s.options.room;
    // The room must exist before setHost() and setPolled(), which ignore a name they don't know.
    rooms.addRoom(room, s.options.token);
    std::weak_ptr<State> weak = state_;
    rooms.setHost(room, [weak](const std::string& text) {
        Platform::MainActor::post([weak, text] {
            auto self = weak.lock();
            if (!self) return;
            // A viewer's first text begins its exchange with the PC.
            if (!self->attached) {
                self->attached = true;
                WindowsRoomFixture* fixture = &self->rooms;
                const std::string r = self->options.room;
                self->host.attachRelay([fixture, r](const std::string& t) { fixture->sendToSockets(r, t); });
            }
            self->host.receiveRelayText(text);
        });
    });
    // The PC shows its approval when a viewer first asks, and allows after the delay.
    rooms.setPolled(room, [weak, room] {
        Platform::MainActor::post([weak, room] {
            auto self = weak.lock();
            // A viewer polls again and again, and only the first poll starts the timer. With
            // approveAfter at 2, polls at 0, 1 and 1.5 seconds still lead to approval at 2.
            if (!self || self->approvalStarted) return;
            self->approvalStarted = true;
            self->approval = Platform::MainActor::after(Platform::seconds(self->options.approveAfter), [weak, room] {
                auto self = weak.lock();
                // The viewer may have deleted the room during the delay; then nothing is accepted
                // and no event is sent.
                if (!self || !self->rooms.roomExists(room)) return;
                self->rooms.acceptWindowsRoom(room);
                self->event("room accepted");
            });
        });
    });
}

WindowsRoomHostDouble::~WindowsRoomHostDouble() {
    state_->approval.cancel();
    state_->onEvent = nullptr;
    // Clearing both handlers lets the room stay in the fixture without a host: it can still be
    // polled, but viewer text goes nowhere.
    state_->rooms.setHost(state_->options.room, nullptr);
    state_->rooms.setPolled(state_->options.room, nullptr);
    state_->host.onEvent = nullptr;
}

ScriptedWindowsHost& WindowsRoomHostDouble::host() { return state_->host; }

} // namespace Testing
