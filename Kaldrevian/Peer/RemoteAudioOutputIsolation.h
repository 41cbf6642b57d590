#pragma once
#include "Kaldrevian/Peer/RemoteAudioOutputJournal.h"
#include "Platform/Core/DispatchQueue.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/UUID.h"
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Kaldrevian {

// Keeps the session's sound off the host's own outputs: moves the default
// output off a Bluetooth device to the built-in output and mutes that; puts
// back only what is still as it was left. Used on the coordinator's worker.
class RemoteAudioOutputIsolation {
public:
    static constexpr const char* noticeKey =
        "Mac의 Bluetooth 출력 자동 분리를 완료하지 못했어요. 원격 소리는 계속 재생하지만 AirPods 연결이 바뀔 수 있어요.";

    RemoteAudioOutputIsolation(std::shared_ptr<RemoteAudioOutputHardware> hardware, std::shared_ptr<RemoteAudioOutputJournal> journal);

    void recover();
    void release();
    void apply(const std::optional<Platform::UUID>& session, bool playbackReady, bool wanted);
    std::optional<std::string> noticeText() const;
    void restoreChanges(const std::vector<RemoteAudioOutputChange>& changes);

    const std::string& state() const { return state_; }
    const std::vector<RemoteAudioOutputChange>& changes() const { return changes_; }
    const std::optional<Platform::UUID>& session() const { return session_; }
    bool ownsJournal() const { return ownsJournal_; }

private:
    void journalFailed();

    std::shared_ptr<RemoteAudioOutputHardware> hardware_;
    std::shared_ptr<RemoteAudioOutputJournal> journal_;
    std::optional<Platform::UUID> session_;
    bool ownsJournal_ = false;
    std::vector<RemoteAudioOutputChange> changes_;
    Platform::Log logger_{"com.telvorani.kaldrevian.agent", "AudioRoute"};
    std::string state_ = "idle";
};

// Main-thread front of the isolation: coalesces requests and runs one job at
// a time on "Zorvik.audio.route"; publishes the notice of the last job.
class RemoteAudioOutputCoordinator : public std::enable_shared_from_this<RemoteAudioOutputCoordinator> {
public:
    struct Request {
        Platform::UUID session;
        bool playbackReady = false;
        bool operator==(const Request&) const = default;
    };

    static std::shared_ptr<RemoteAudioOutputCoordinator> create(std::shared_ptr<RemoteAudioOutputIsolation> isolation);

    void request(const std::optional<Platform::UUID>& session, bool playbackReady, bool wanted);
    void restore();
    void scheduleRecovery();

    const std::optional<std::string>& notice() const { return notice_; }
    std::function<void()> onNoticeChanged;

    // Tests: jobs started so far, and whether one is running or pending.
    int jobsStarted() const { return jobsStarted_; }
    bool isIdle() const { return !busy_ && !pending_; }

private:
    explicit RemoteAudioOutputCoordinator(std::shared_ptr<RemoteAudioOutputIsolation> isolation);
    void clearNotice();
    void startNextJob();

    std::shared_ptr<Platform::DispatchQueue> worker_;
    std::shared_ptr<RemoteAudioOutputIsolation> isolation_;
    std::optional<Request> desired_;
    std::uint64_t revision_ = 0;
    bool busy_ = false;
    bool pending_ = false;
    bool restoreFirst_ = false;
    bool recoverFirst_ = false;
    std::optional<std::string> notice_;
    Platform::Log logger_{"com.telvorani.kaldrevian.agent", "AudioRoute"};
    int jobsStarted_ = 0;
};

} // namespace Kaldrevian
