/*
 * Keeps at most one activity token and pairs a begin action with a matching end action. The
 * default constructor delegates to the injecting one with two logging lambdas, so both share the
 * same bookkeeping. Whether token_ holds a value is the whole state, and lock_ guards it.
 */
#include "Kaldrevian/Capture/HostStreamingActivity.h"

#include "Platform/Core/Localization.h"
#include "Platform/Core/Log.h"

#include <atomic>

namespace Kaldrevian {

namespace {
const Platform::Log& activityLog() {
    static const Platform::Log log("com.telvorani.kaldrevian.agent", "HostStreamingActivity");
    return log;
}
} // namespace

HostStreamingActivity::HostStreamingActivity()
    : HostStreamingActivity(
          [] {
              static std::atomic<Token> next{0};
              // The counter is shared by the whole process, so tokens from different objects stay
              // distinct in the log; the first is 1.
              const Token token = ++next;
              using L = Platform::Log;
              activityLog().info("streaming_activity_begin",
                                 {L::pub("token", std::int64_t(token)), L::pub("options", "userInitiatedAllowingIdleSystemSleep,latencyCritical"),
                                  L::pub("reason", Platform::localized(reason))});
              return token;
          },
          [](Token token) {
              activityLog().info("streaming_activity_end", {Platform::Log::pub("token", std::int64_t(token))});
          }) {}

HostStreamingActivity::HostStreamingActivity(BeginAction begin, EndAction end)
    : beginAction_(std::move(begin)), endAction_(std::move(end)) {}

HostStreamingActivity::~HostStreamingActivity() { endIfHeld(); }

void HostStreamingActivity::beginIfNeeded() {
    std::lock_guard lock(lock_);
    if (token_) return;
    token_ = beginAction_();
}

void HostStreamingActivity::endIfHeld() {
    std::lock_guard lock(lock_);
    if (!token_) return;
    // Copied and cleared before the action runs, so an action that throws is not run again for the
    // same token.
    const Token token = *token_;
    token_.reset();
    endAction_(token);
}

bool HostStreamingActivity::isActive() const {
    std::lock_guard lock(lock_);
    return token_.has_value();
}

} // namespace Kaldrevian
