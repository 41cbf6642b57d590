#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <unistd.h>
#include <vector>

struct _GUnixFDList;
struct _GVariant;

typedef struct _GMainLoop GMainLoop;
typedef struct _GDBusConnection GDBusConnection;

namespace Testing {

// A private D-Bus message bus for one test: dbus-daemon on a socket in a
// scratch folder, stopped by its pid.
class DBusDaemon {
public:
    // Null (with the reason in *why) when dbus-daemon cannot be started.
    // With `everyUser` processes of other users may connect too, as to a
    // system bus (scratch users of helper tests).
    // A `listen` address ("unix:path=...") fixes where it listens.
    static std::unique_ptr<DBusDaemon> start(std::string* why = nullptr, bool everyUser = false,
                                             const std::string& listen = {});
    pid_t pid() const { return pid_; }
    ~DBusDaemon();
    DBusDaemon(const DBusDaemon&) = delete;
    DBusDaemon& operator=(const DBusDaemon&) = delete;

    // The bus address clients connect to ("unix:path=...,guid=...").
    const std::string& address() const { return address_; }
    void stop();
    // How many connections the bus has numbered so far (":1.N"), this
    // question's own among them; -1 when it cannot ask.
    int connectionsSoFar() const;

private:
    DBusDaemon(pid_t pid, std::string address, std::string dir)
        : pid_(pid), address_(std::move(address)), dir_(std::move(dir)) {}
    pid_t pid_;
    std::string address_;
    std::string dir_;
};

// A stand-in logind on a private bus: the manager answers GetSessionByPID
// with one session, whose LockedHint the test sets. (No system bus or logind
// runs here; a client speaks to this one exactly as to the real one.)
class FakeLogind {
public:
    explicit FakeLogind(const std::string& busAddress);
    ~FakeLogind();
    FakeLogind(const FakeLogind&) = delete;
    FakeLogind& operator=(const FakeLogind&) = delete;

    bool ok() const { return owned_; }
    // Sets the session's LockedHint and signals the change, as logind does.
    void setLocked(bool locked);
    // The session's owner (default this process's effective uid), whether it
    // is the active one of its seat (default true) and its login state
    // (default "active"); each change is signalled as logind does.
    void setSessionUser(std::uint32_t uid);
    void setSessionActive(bool active);
    void setSessionState(const std::string& state);
    // Every answer of this logind waits this long first.
    void setLatency(std::chrono::milliseconds latency) { latencyMS_ = int(latency.count()); }
    int lockedHintReads() const { return lockedHintReads_; }
    void setHasSession(bool has) { hasSession_ = has; }
    int managerCalls() const { return managerCalls_; }
    // Inhibitor locks handed out by Inhibit; `held` until the client closes its descriptor.
    struct Inhibitor {
        std::string what, who, why, mode;
        bool held = true;
    };
    std::vector<Inhibitor> inhibitors() const;
    int held(const std::string& what, const std::string& mode) const;
    void addInhibitor(Inhibitor inhibitor, int readEnd); // from the bus thread
    void handingOver(::_GUnixFDList* list);               // from the bus thread
    // Emits the manager's PrepareForSleep signal, as logind does around a sleep.
    bool emitPrepareForSleep(bool goingToSleep);
    // seat0's ActiveSession: the session above, of `uid` with Class
    // `sessionClass` ("user", "greeter") and Display `display`; none: seat0
    // has no active session.
    struct Console {
        std::uint32_t uid = 0;
        std::string sessionClass = "user";
        std::string display;
    };
    void setConsole(std::optional<Console> console);
    std::optional<Console> console() const; // also from the bus thread

    // Called from the bus thread.
    bool hasSession() const { return hasSession_; }
    bool locked() const { return locked_; }
    std::uint32_t sessionUser() const { return user_; }
    bool sessionActive() const { return active_; }
    std::string sessionState() const;
    void countManagerCall() { managerCalls_++; }
    void countLockedHintRead() { lockedHintReads_++; }
    void wait() const;

private:
    void run(const std::string& address);
    std::mutex mutex_;
    std::condition_variable ready_;
    bool started_ = false;
    std::atomic<bool> owned_{false};
    std::atomic<bool> locked_{false};
    std::atomic<std::uint32_t> user_{std::uint32_t(::geteuid())};
    std::atomic<bool> active_{true};
    mutable std::mutex stateMutex_;
    std::string state_ = "active";
    void announce(const char* property, ::_GVariant* value);
    std::atomic<bool> hasSession_{true};
    std::atomic<int> managerCalls_{0};
    std::atomic<int> lockedHintReads_{0};
    std::atomic<int> latencyMS_{0};
    mutable std::mutex consoleMutex_;
    std::optional<Console> console_;
    mutable std::mutex inhibitorMutex_;
    std::vector<Inhibitor> inhibitors_;
    std::vector<int> inhibitorFds_;
    std::shared_ptr<std::atomic<int>> inFlight_ = std::make_shared<std::atomic<int>>(0);
    GMainLoop* loop_ = nullptr;
    std::atomic<GDBusConnection*> bus_{nullptr};
    std::thread thread_;
};

// A stand-in power-profiles-daemon on a private bus: net.hadess.PowerProfiles
// with the one property ActiveProfile, which the test sets. (No system bus
// runs here; a client reads this one exactly as the real one.)
class FakePowerProfiles {
public:
    FakePowerProfiles(const std::string& busAddress, std::string profile);
    ~FakePowerProfiles();
    FakePowerProfiles(const FakePowerProfiles&) = delete;
    FakePowerProfiles& operator=(const FakePowerProfiles&) = delete;

    bool ok() const { return owned_; }
    void setProfile(std::string profile);
    std::string profile() const; // also from the bus thread

private:
    void run(const std::string& address);
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    bool started_ = false;
    std::string profile_;
    std::atomic<bool> owned_{false};
    GMainLoop* loop_ = nullptr;
    std::thread thread_;
};

// A file manager's side on a private bus as GNOME Files exports it:
// org.freedesktop.FileManager1 with OpenWindowsWithLocations (window object
// path to the locations of its tabs), which the test sets. No file manager
// is installed here; a client reads this one exactly as the real one.
class FakeFileManager {
public:
    explicit FakeFileManager(const std::string& busAddress);
    ~FakeFileManager();
    FakeFileManager(const FakeFileManager&) = delete;
    FakeFileManager& operator=(const FakeFileManager&) = delete;

    bool ok() const { return owned_; }
    // The connection's unique name, which the application's windows carry.
    std::string uniqueName() const;
    void setWindows(std::map<std::string, std::vector<std::string>> windows);
    std::map<std::string, std::vector<std::string>> windows() const; // also from the bus thread

private:
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    bool started_ = false;
    std::string uniqueName_;
    std::map<std::string, std::vector<std::string>> windows_;
    std::atomic<bool> owned_{false};
    GMainLoop* loop_ = nullptr;
    std::thread thread_;
};

} // namespace Testing
