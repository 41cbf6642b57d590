/*
 * Turns request lines from sessions into lease calls and one-word replies. A line goes from
 * PowerSession through perform, which checks the asker and the machine's state, to the lease. The
 * same checks run again in evaluate, on a timer and on power changes, so a lease also ends without
 * any request. ownerUID accompanies the lease's owner and is cleared once an evaluation or request
 * finds none.
 */
#include "KaldrevianPowerHelper/PowerService.h"
#include "Platform/Core/ThermalState.h"
#include "Platform/Session/ConsoleUser.h"
#include "Platform/Session/PowerSource.h"

#include <chrono>

namespace KaldrevianPowerHelper {

std::string replyWord(LeaseOutcome outcome, bool askerOwnsLease) {
    switch (outcome) {
    case LeaseOutcome::active: return askerOwnsLease ? "on" : "off";
    case LeaseOutcome::off: return "off";
    case LeaseOutcome::powerRequired: return "powerRequired";
    case LeaseOutcome::conflict: return "conflict";
    case LeaseOutcome::restorePending: return "restorePending";
    case LeaseOutcome::failed: return "failed";
    case LeaseOutcome::expired: return "expired";
    }
    // Each enumerator returns above, so only a value outside the enumeration gets here.
    return "failed";
}

PowerService::Inputs PowerService::systemInputs() {
    return {
        [] () -> std::optional<uid_t> {
            auto user = Platform::Session::readConsoleUser();
            if (!user) return std::nullopt;
            return user->uid;
        },
        [] { return Platform::Session::isOnExternalPower(); },
        [] { return Platform::currentThermalState() == Platform::ThermalState::critical; },
        [] {
            // A steady clock, so setting the wall time neither shortens nor extends a lease.
            return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
        },
    };
}

PowerService::PowerService(std::unique_ptr<ClosedDisplaySleepSetting> setting, Inputs inputs)
    : lease(std::move(setting)), inputs_(std::move(inputs)) {}

// Defined here because deleting the PowerSourceObservation needs its full type, which the header
// only declares.
PowerService::~PowerService() = default;

bool PowerService::isPowerAllowed() {
    if (!inputs_.onExternalPower()) return false;
    // With no owner there is nobody to compare with the console user; perform has checked the
    // asker itself.
    if (ownerUID) {
        const auto console = inputs_.consoleUser();
        if (!console || *ownerUID < firstUserID || *ownerUID != *console) return false;
    }
    return !inputs_.thermalCritical();
}

LeaseOutcome PowerService::evaluate() {
    const bool allowed = isPowerAllowed();
    const auto outcome = lease.tick(allowed, inputs_.uptime());
    if (!lease.owner()) ownerUID.reset();
    return outcome;
}

std::string PowerService::perform(const Platform::UUID& session, uid_t uid, const std::string& method) {
    LeaseOutcome result = LeaseOutcome::failed;
    if (method == "begin") {
        const auto console = inputs_.consoleUser();
        if (!console || uid < firstUserID || uid != *console) return "failed";
        const auto begun = lease.begin(session, isPowerAllowed(), inputs_.uptime());
        if (begun == LeaseOutcome::active) {
            // Has to be set before evaluate, so that the new owner is measured against the console
            // user at once.
            ownerUID = uid;
            result = evaluate();
        } else {
            // A restore still pending outranks the reason for the refusal: "powerRequired" becomes
            // "restorePending" if sleep could not be restored.
            result = evaluate() == LeaseOutcome::restorePending ? LeaseOutcome::restorePending : begun;
        }
    } else if (method == "renew") {
        result = lease.renew(session, isPowerAllowed(), inputs_.uptime());
    } else {
        // Takes any other word as an end; PowerSession::line lets only the three known words
        // through.
        result = lease.end(session);
    }
    if (!lease.owner()) ownerUID.reset();
    return replyWord(result, lease.owner() == session);
}

void PowerService::sessionClosed(const Platform::UUID& session) {
    (void)lease.end(session); // no one to tell; ownerUID waits for the next evaluation
}

void PowerService::observePower(std::function<void(std::function<void()>)> post) {
    // Held weakly, since the service owns the observation and a strong pointer in its callback
    // would keep both alive.
    std::weak_ptr<PowerService> weak = shared_from_this();
    power = Platform::Session::PowerSourceObservation::start([weak, post](std::optional<bool>) {
        post([weak] {
            if (auto self = weak.lock()) (void)self->evaluate();
        });
    });
}

std::unique_ptr<Platform::Helpers::LineSession> PowerService::accept(const Platform::Helpers::Peer& peer) {
    if (peer.uid < firstUserID) return nullptr;
    return std::make_unique<PowerSession>(Platform::UUID::random(), weak_from_this(), peer.uid);
}

std::optional<std::string> PowerSession::line(const std::string& line) {
    // No value closes the connection, whereas "failed" below is an ordinary reply.
    if (line != "begin" && line != "renew" && line != "end") return std::nullopt;
    auto s = service.lock();
    if (!s) return std::string("failed");
    return s->perform(id, uid, line);
}

void PowerSession::closed() {
    if (auto s = service.lock()) s->sessionClosed(id);
}

} // namespace KaldrevianPowerHelper
