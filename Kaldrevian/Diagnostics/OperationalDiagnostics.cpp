#include "Kaldrevian/Diagnostics/OperationalDiagnostics.h"

#include "Kaldrevian/Account/CloudAccount.h"

#include "Platform/Core/Localization.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/Settings.h"
#include <chrono>
#include <ctime>

namespace Kaldrevian {

namespace {
const Platform::Log& logger() {
    static const Platform::Log log{"com.telvorani.kaldrevian.agent", "Diagnostics"};
    return log;
}
void sayOnce(std::once_flag& flag, const char* event) {
    std::call_once(flag, [event] { logger().notice(event, {Platform::Log::pub("state", "unsupported here")}); });
}
} // namespace

std::string OperationalDiagnostics::name(Flow::Phase p) {
    switch (p) {
    case Flow::Phase::start: return "start";
    case Flow::Phase::route: return "route";
    case Flow::Phase::approval: return "approval";
    case Flow::Phase::negotiation: return "negotiation";
    case Flow::Phase::transport: return "transport";
    case Flow::Phase::capture: return "capture";
    case Flow::Phase::active: return "active";
    case Flow::Phase::seek: return "seek";
    case Flow::Phase::transfer: return "transfer";
    case Flow::Phase::unknown: return "unknown";
    }
    return "unknown";
}

std::string OperationalDiagnostics::name(Flow::Route r) {
    switch (r) {
    case Flow::Route::account: return "account";
    case Flow::Route::code: return "code";
    case Flow::Route::legacy: return "legacy";
    case Flow::Route::mac: return "mac";
    case Flow::Route::cloud: return "cloud";
    case Flow::Route::local: return "local";
    case Flow::Route::unknown: return "unknown";
    }
    return "unknown";
}

OperationalDiagnostics& OperationalDiagnostics::shared() {
    static OperationalDiagnostics* d = new OperationalDiagnostics();
    return *d;
}

void OperationalDiagnostics::refreshOwner() { ++ownerRefreshes; }
void OperationalDiagnostics::startUploadWorker() {}

Platform::UserDefaults& OperationalDiagnostics::defaults() const {
    return defaults_ ? *defaults_ : Platform::UserDefaults::standard();
}

std::function<void(const OperationalDiagnostics::Event&)> OperationalDiagnostics::eventSink() {
    static std::once_flag once;
    sayOnce(once, "diagnostics_upload");
    refreshOwner();
    std::optional<std::string> owner;
    if (auto a = account.lock(); a && a->credential.get())
        owner = a->credential.get()->userId + ":" + a->credential.get()->deviceId;
    return [this, owner](const Event& e) {
        Event event = e;
        if (owner) event["owner"] = *owner;
        std::lock_guard g(lock_);
        events_.push_back(std::move(event));
        // Only the recent ones matter for a failure log.
        if (events_.size() > 200) events_.erase(events_.begin());
    };
}

void OperationalDiagnostics::logViewerFailure(const Flow& flow, const std::string& line) {
    std::string text = "flow=" + flow.id + " route=" + name(flow.route) + " phase=" + name(flow.phase) +
                       " target=" + flow.target + "\n" + line;
    storeFailureLog(text);
}

void OperationalDiagnostics::storeFailureLog(const std::string& text) {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    char stamp[32] = {};
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
    auto version = Platform::InfoPlist::main().string("CFBundleShortVersionString").value_or("0");
    auto build = Platform::InfoPlist::main().string("CFBundleVersion").value_or("0");
    std::string full = "Zorvik " + version + " (" + build + ") Linux " + stamp + "\n" + text;
    {
        std::lock_guard g(lock_);
        lastFailureLog_ = full;
    }
    defaults().set(failureLogKey, Platform::Json::Value(full));
}

std::optional<std::string> OperationalDiagnostics::lastFailureLog() const {
    std::lock_guard g(lock_);
    return lastFailureLog_;
}

std::vector<OperationalDiagnostics::Event> OperationalDiagnostics::events() const {
    std::lock_guard g(lock_);
    return events_;
}

} // namespace Kaldrevian
