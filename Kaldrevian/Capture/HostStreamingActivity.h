#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace Kaldrevian {

// Marks the time a viewer watches this host. Begin and end are idempotent and
// safe from any thread; a held activity ends when the object is freed.
class HostStreamingActivity {
public:
    using Token = std::uint64_t;
    using BeginAction = std::function<Token()>;
    using EndAction = std::function<void(Token)>;

    // The default actions: an X11 client has no process throttling to switch
    // off, so they log the activity and hold nothing else (idle sleep stays allowed).
    HostStreamingActivity();
    HostStreamingActivity(BeginAction begin, EndAction end);
    ~HostStreamingActivity();
    HostStreamingActivity(const HostStreamingActivity&) = delete;
    HostStreamingActivity& operator=(const HostStreamingActivity&) = delete;

    void begin();
    void end();
    bool isActive() const;

    static constexpr const char* reason = "사용자가 연결한 실시간 원격 화면과 입력 전송";

private:
    mutable std::mutex lock_;
    BeginAction beginAction_;
    EndAction endAction_;
    std::optional<Token> token_;
};

} // namespace Kaldrevian
