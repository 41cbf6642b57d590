// The account's side of the live device directory: watchers, the feed's
// four callbacks, the reset, and presence.
#include "Kaldrevian/Account/AccountDirectoryFeed.h"
#include "Kaldrevian/Account/CloudAccount.h"

#include "Platform/Core/Log.h"

#include <cmath>

namespace Kaldrevian {

using Platform::CancellationError;
using Platform::Task;
using Platform::UUID;

namespace {

const Platform::Log& cloudAccountDirectoryLog() {
    static const Platform::Log l("Quorrelix", "directory");
    return l;
}

double seconds(CloudAccount::Time t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

} // namespace

void CloudAccount::stopDirectory() {
    if (directoryFeed) {
        auto feed = directoryFeed;
        feed->stop(std::make_exception_ptr(CancellationError()));
        directoryFeed.reset();
    }
    directoryDemand.clear();
    checkingDirectory = false;
    directoryConnected = false;
    directoryExpiresAt.reset();
    directoryRetryAt = distantPast();
    directoryLastFailure = nullptr;
    directoryRevision = directoryRevision.get() + 1;
    directoryGeneration = UUID::random();
}

void CloudAccount::releaseDirectoryDemand(UUID id) {
    directoryDemand.erase(id);
    if (directoryDemand.empty()) checkingDirectory = false;
}

std::shared_ptr<AccountDirectoryFeed> CloudAccount::makeDirectoryFeed(UUID epoch) {
    std::weak_ptr<CloudAccount> weak = weak_from_this();
    return AccountDirectoryFeed::make(
        [weak, epoch] { return directorySupported(weak, epoch); },
        [weak, epoch] { return connectDirectory(weak, epoch); },
        [weak, epoch](const AccountDirectorySnapshot& s) {
            auto self = weak.lock();
            if (!self) throw CancellationError();
            self->applyDirectorySnapshot(epoch, s);
        },
        [weak, epoch] {
            if (auto self = weak.lock()) self->directoryDisconnected(epoch);
        });
}

Task<bool> CloudAccount::watchDirectory(std::function<void()> onSnapshot) {
    auto self = shared_from_this();
    if (co_await Platform::isCancelled() || !isSignedIn()) throw CancellationError();
    const UUID epoch = authEpoch;
    const Time now = Platform::Clock::current().wallNow();
    if (now < std::max(directoryRetryAt, refreshDeferredUntil)) {
        if (directoryLastFailure) std::rethrow_exception(directoryLastFailure);
        throw CloudAPIError("service_capacity_exhausted");
    }
    const UUID watcher = UUID::random();
    directoryDemand.insert(watcher);
    if (!directoryConnected.get()) checkingDirectory = true;
    if (!directoryFeed) directoryFeed = makeDirectoryFeed(epoch);
    auto channel = AccountDirectoryFeed::Channel::make();
    directoryFeed->subscribe(channel.first, UUID::random());

    std::exception_ptr failure;
    try {
        for (;;) {
            auto update = co_await channel.second.next();
            if (co_await Platform::isCancelled()) throw CancellationError();
            if (!update) {
                releaseDirectoryDemand(watcher);
                co_return true;
            }
            if (authEpoch != epoch) throw CancellationError();
            if (*update == AccountDirectoryFeed::Update::unsupported) {
                releaseDirectoryDemand(watcher);
                co_return false;
            }
            if (onSnapshot) onSnapshot();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (authEpoch == epoch) watchFailed(failure);
    releaseDirectoryDemand(watcher);
    std::rethrow_exception(failure);
}

void CloudAccount::watchFailed(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const AccountDirectoryFailure& f) {
        const bool carries =
            f.kind() == AccountDirectoryFailure::Kind::server || f.kind() == AccountDirectoryFailure::Kind::upgrade;
        if (carries && f.retryAfter() && std::isfinite(*f.retryAfter()) && *f.retryAfter() >= 0) {
            directoryLastFailure = failure;
            directoryRetryAt = Platform::Clock::current().wallNow() +
                               std::chrono::duration_cast<Time::duration>(
                                   Platform::seconds(std::min(*f.retryAfter(), 86'400.0)));
        }
        const std::string& r = f.reason();
        if (f.kind() == AccountDirectoryFailure::Kind::server &&
            (r == "device_revoked" || r == "account_deleted" || r == "device_revoked_or_wrong_owner")) {
            resetAuthorization();
            requiresReauthentication = true;
            devicesCheckedAt = std::nullopt;
            notice = CloudAPIError(r).errorDescription();
            cloudAccountDirectoryLog().notice("directory_device_revoked");
        }
    } catch (...) {
        // Not a directory failure: passed on as it is.
    }
}

Task<bool> CloudAccount::directorySupported(std::weak_ptr<CloudAccount> weak, UUID epoch) {
    auto self = weak.lock();
    if (!self || self->authEpoch != epoch) throw CancellationError();
    if (co_await Platform::isCancelled()) throw CancellationError();
    std::optional<Capabilities> capabilities;
    std::exception_ptr failure;
    try {
        auto request = self->makeRequest("/v1/account/capabilities", "GET", std::nullopt, false, false);
        capabilities = decodeReply<Capabilities>(co_await self->perform(std::move(request)));
    } catch (const CloudAPIError& e) {
        // A service without the endpoint has no live directory.
        if (e.code() != "not_found" && e.code() != "HTTP 404") failure = std::current_exception();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) std::rethrow_exception(failure);
    if (self->authEpoch != epoch) throw CancellationError();
    co_return capabilities && capabilities->accountDirectoryEventsVersion == 1;
}

Task<std::shared_ptr<AccountDirectorySocket>> CloudAccount::connectDirectory(std::weak_ptr<CloudAccount> weak,
                                                                              UUID epoch) {
    auto self = weak.lock();
    if (!self || self->authEpoch != epoch) throw CancellationError();
    co_await self->refreshIfNeeded();
    if (co_await Platform::isCancelled() || self->authEpoch != epoch || !self->isSignedIn())
        throw CancellationError();
    auto request = self->makeRequest("/v1/account/events", "GET", std::nullopt, true, false);
    if (request.url.scheme != "https") throw CancellationError();
    Platform::Web::WebSocketRequest upgrade;
    upgrade.url = request.url;
    upgrade.url.scheme = "wss";
    upgrade.headers = request.headers;
    upgrade.timeout = request.timeout;
    upgrade.maximumMessageBytes = maximumDirectoryMessageBytes;
    co_return std::make_shared<URLAccountDirectorySocket>(std::move(upgrade), self->httpSession->trust());
}

void CloudAccount::applyDirectorySnapshot(UUID epoch, const AccountDirectorySnapshot& snapshot) {
    if (authEpoch != epoch || !isSignedIn()) throw CancellationError();
    devices = snapshot.devices;
    devicesCheckedAt = Platform::Clock::current().wallNow();
    directoryExpiresAt = snapshot.expiresAt;
    directoryConnected = true;
    checkingDirectory = false;
    directoryRevision = directoryRevision.get() + 1;
    if (baseURL && credential.get() && deviceCache) deviceCache->save(snapshot.devices, baseURLText_, *credential.get());
    notice = std::nullopt;
}

void CloudAccount::directoryDisconnected(UUID epoch) {
    if (authEpoch != epoch) return;
    directoryConnected = false;
    directoryExpiresAt.reset();
    devicesCheckedAt = std::nullopt;
}

DevicePresence CloudAccount::presence(const CloudDevice& device, Time now) const {
    const DevicePresence base =
        checkingDevices.get() || checkingDirectory.get() ? DevicePresence::checking : DevicePresence::unknown;
    const auto& checkedAt = devicesCheckedAt.get();
    if (!checkedAt) return base;
    auto reading = [&] {
        if (!device.connectionStatus) return base;
        auto p = devicePresence(*device.connectionStatus);
        return p && *p != DevicePresence::checking ? *p : base;
    };
    if (directoryConnected.get() && directoryExpiresAt && seconds(now) < double(*directoryExpiresAt)) return reading();
    const double age = seconds(now) - seconds(*checkedAt);
    if (age >= 0 && age < 60) return reading();
    return base;
}

} // namespace Kaldrevian
