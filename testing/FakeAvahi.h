#pragma once
#include "testing/DBusDaemon.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

typedef struct _GMainLoop GMainLoop;
typedef struct _GDBusConnection GDBusConnection;
typedef struct _GDBusMethodInvocation GDBusMethodInvocation;
struct _GVariant;

namespace Testing {

// The private bus this test process uses as its system bus, started on first
// use and kept until the process ends. libdbus reads DBUS_SYSTEM_BUS_ADDRESS
// once per process, so every client of the process must meet one bus: the
// test main points the variable at a scratch socket, and the bus listens
// there. Null (with the reason) when dbus-daemon cannot be started.
DBusDaemon* processSystemBus(std::string* why = nullptr);

// A stand-in Avahi daemon on a private bus: org.freedesktop.Avahi.Server
// (running) and its entry groups, which record every service added. The real
// avahi-daemon needs the machine's system bus and multicast interfaces, and
// its fixed pid file allows one per machine, so a test cannot start its own.
class FakeAvahi {
public:
    struct Service {
        std::string name, type, domain, host;
        std::uint16_t port = 0;
        std::vector<std::string> txt;
        int interface = 0, protocol = 0;
        std::uint32_t flags = 0;
        std::string client; // the adding connection's unique name
    };

    explicit FakeAvahi(const std::string& busAddress);
    ~FakeAvahi(); // gives up the daemon's name first: clients see the daemon go
    FakeAvahi(const FakeAvahi&) = delete;
    FakeAvahi& operator=(const FakeAvahi&) = delete;

    bool ok() const { return owned_; }
    // Every service an AddService call added, in order (refused ones not).
    std::vector<Service> added() const;
    // The services of committed groups that stand (established) now.
    std::vector<Service> established() const;
    int addServiceCalls() const { return addServiceCalls_; }
    // Another host on the network uses this name: a commit of it collides.
    void claimOnNetwork(const std::string& name);

    // Called from the bus thread.
    void onServerMethod(const std::string& method, GDBusMethodInvocation* invocation);
    void onGroupMethod(const std::string& path, const std::string& method, ::_GVariant* parameters,
                       GDBusMethodInvocation* invocation);
    void clientGone(const std::string& uniqueName);

private:
    struct Group {
        std::string client;
        unsigned registration = 0;
        int state = 0; // uncommitted
        std::vector<Service> services;
    };
    void run(const std::string& address);
    void signalGroup(const std::string& path, const Group& group, const char* error);

    mutable std::mutex mutex_;
    std::condition_variable ready_;
    bool started_ = false;
    std::atomic<bool> owned_{false};
    std::atomic<int> addServiceCalls_{0};
    std::map<std::string, Group> groups_;
    std::vector<Service> added_;
    std::set<std::string> network_;
    int nextGroup_ = 1;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* bus_ = nullptr; // bus thread
    std::thread thread_;
};

} // namespace Testing
