#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace Kaldrevian {

// Marks the time a viewer watches this host. beginIfNeeded and endIfHeld are
// idempotent and safe from any thread; the begin and end actions run under
// the object's lock and must never call back into it; a held activity ends
// when the object is freed. The capture forwarder takes its own lock before
// this one.
class HostStreamingActivity {
public:
    using Token = std::uint64_t;
    using BeginAction = std::function<Token()>;
    using EndAction = std::function<void(Token)>;

    // The default actions: this platform has no process-activity throttling to
    // switch off, and idle sleep must stay allowed, so they only log
    // "streaming_activity_begin" (token, options, reason) and
    // "streaming_activity_end" (token) and hold nothing else.
    HostStreamingActivity();
    HostStreamingActivity(BeginAction begin, EndAction end);
    ~HostStreamingActivity();
    HostStreamingActivity(const HostStreamingActivity&) = delete;
    HostStreamingActivity& operator=(const HostStreamingActivity&) = delete;

    void beginIfNeeded();
    void endIfHeld();
    bool isActive() const;

    static constexpr const char* reason = "사용자가 연결한 실시간 원격 화면과 입력 전송";

private:
    mutable std::mutex lock_;
    BeginAction beginAction_;
    EndAction endAction_;
    std::optional<Token> token_;
};

} // namespace Kaldrevian
