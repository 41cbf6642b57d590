#pragma once
// The scripted Windows PC behind the service relays, for tests and for
// zorvik-local-services: a Windows device of an account whose sessions it
// accepts after a delay (at once when unattended), and the host side of a
// code room. Test doubles, never shipped. Main actor; the relays call in from
// their server threads and are hopped onto it.
#include "testing/ScriptedWindowsHost.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace Testing {

class AccountFixture;
class WindowsRoomFixture;

class WindowsAccountHostDouble {
public:
    struct Options {
        std::string userId, name;
        double approveAfter = 0; // seconds on the main actor's clock
        bool unattended = false; // the device's "unattended" 1: the service accepts at once
        ScriptedWindowsHost::Script script;
        std::optional<Platform::Bytes> deviceKey;
    };
    // Registers the device ("Windows", online) and serves its sessions. Takes
    // the fixture's Windows host factory.
    WindowsAccountHostDouble(AccountFixture& account, Options options);
    ~WindowsAccountHostDouble();
    WindowsAccountHostDouble(const WindowsAccountHostDouble&) = delete;
    WindowsAccountHostDouble& operator=(const WindowsAccountHostDouble&) = delete;

    const std::string& deviceId() const;
    ScriptedWindowsHost& host();
    // "session <id> created", "session <id> accepted" and the host's own events.
    std::function<void(const std::string&)> onEvent;

    struct State;

private:
    std::shared_ptr<State> state_;
};

class WindowsRoomHostDouble {
public:
    struct Options {
        std::string room, token;
        double approveAfter = 0;
        ScriptedWindowsHost::Script script;
        std::optional<Platform::Bytes> deviceKey;
    };
    // Adds the room to the fixture and is its host side.
    WindowsRoomHostDouble(WindowsRoomFixture& rooms, Options options);
    ~WindowsRoomHostDouble();
    WindowsRoomHostDouble(const WindowsRoomHostDouble&) = delete;
    WindowsRoomHostDouble& operator=(const WindowsRoomHostDouble&) = delete;

    ScriptedWindowsHost& host();
    // "room accepted" and the host's own events.
    std::function<void(const std::string&)> onEvent;

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace Testing
