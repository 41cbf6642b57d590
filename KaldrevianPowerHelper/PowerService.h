#pragma once
// The power helper's service: one lease for the whole machine, taken and
// kept by sessions (one per accepted connection) of the console user while
// the machine is on external power and not critically hot. Everything runs
// on the helper's one service thread.
#include "KaldrevianPowerHelper/ClosedDisplayLease.h"
#include "Platform/Core/UUID.h"
#include "Platform/Helpers/HelperSocket.h"
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

namespace Platform::Session { class PowerSourceObservation; }

namespace KaldrevianPowerHelper {

// Debian's first ordinary user id: root and the system accounts never hold a lease.
inline constexpr uid_t firstUserID = 1000;

// The words of the protocol, exactly.
std::string replyWord(LeaseOutcome outcome, bool askerOwnsLease);

class PowerService : public std::enable_shared_from_this<PowerService> {
public:
    struct Inputs {
        std::function<std::optional<uid_t>()> consoleUser;
        std::function<bool()> onExternalPower;
        std::function<bool()> thermalCritical;
        std::function<double()> uptime; // seconds on the monotonic clock
    };
    // The machine's own: logind, UPower and the thermal zones on the system bus.
    static Inputs systemInputs();

    PowerService(std::unique_ptr<ClosedDisplaySleepSetting> setting, Inputs inputs);
    ~PowerService();

    // One request line ("begin", "renew", "end") of a session; its reply word.
    std::string perform(const Platform::UUID& session, uid_t uid, const std::string& method);
    LeaseOutcome evaluate();
    // The session's connection is gone: its lease (if it holds it) ends.
    void sessionClosed(const Platform::UUID& session);
    bool isPowerAllowed();
    LeaseOutcome restore() { return lease.restore(); }

    // Where the service changes are observed (UPower); `post` brings them onto the service's thread.
    void observePower(std::function<void(std::function<void()>)> post);

    // Accepts ordinary users only; the session speaks the line protocol.
    std::unique_ptr<Platform::Helpers::LineSession> accept(const Platform::Helpers::Peer& peer);

    ClosedDisplayLease lease;
    std::optional<uid_t> ownerUID;
    std::unique_ptr<Platform::Session::PowerSourceObservation> power;

private:
    Inputs inputs_;
};

class PowerSession : public Platform::Helpers::LineSession {
public:
    PowerSession(Platform::UUID id, std::weak_ptr<PowerService> service, uid_t uid)
        : id(id), service(std::move(service)), uid(uid) {}
    std::optional<std::string> line(const std::string& line) override;
    void closed() override;

    const Platform::UUID id;
    const std::weak_ptr<PowerService> service;
    const uid_t uid;
};

} // namespace KaldrevianPowerHelper
