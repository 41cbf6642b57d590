/*
 * Defines three wire records and the state they act on. A requestID ties one result to one
 * request, while a runID links the "begin", later requests and any interruption of the same run.
 * The session and epoch in each record are compared with the Context given to the accept calls, so
 * records from an earlier session or geometry are refused. The actions, statuses and reasons are
 * plain strings, checked in the accept methods against fixed lists or the pending request.
 */
#pragma once
// Encoder comparison runs: the viewer's request, the PC's result and its
// unasked interruption, and the viewer's comparison state. Nothing in the
// viewer issues requests yet; setPending is where one would be recorded.
#include "WindowsRemoteClient/Protocol/SessionReady.h"
#include "WindowsRemoteClient/Protocol/WindowsCoding.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace WindowsRemoteClient {

struct WindowsComparisonRequest {
    UUID sessionID;
    UUID epoch;
    UUID requestID;
    UUID runID;
    std::string action; // "begin", "restore" or "status"
    std::optional<bool> persistent;
    // Pairs each JSON key with its member; a member not listed here would not be part of the wire
    // form.
    static auto wireFields() {
        using R = WindowsComparisonRequest;
        using Wire::field;
        return std::tuple{field("sessionID", &R::sessionID), field("epoch", &R::epoch),   field("requestID", &R::requestID),
                          field("runID", &R::runID),         field("action", &R::action), field("persistent", &R::persistent)};
    }
    WINDOWS_WIRE_RECORD(WindowsComparisonRequest)
};

struct WindowsComparisonResult {
    // acceptResult takes only version 1.
    std::int64_t version = 1;
    UUID sessionID;
    UUID requestID;
    UUID epoch;
    UUID runID;
    std::string action;
    // One of eight words known to acceptResult. Together with the action it decides whether the
    // run ends.
    std::string status;
    std::optional<std::int64_t> targetBitrateBps;
    std::optional<std::int64_t> readbackBitrateBps;
    // Absent and empty are different: an empty list was sent as such.
    std::optional<std::vector<std::string>> differences;
    std::optional<bool> keyIntervalApplied;
    std::optional<bool> persistent;
    static auto wireFields() {
        using R = WindowsComparisonResult;
        using Wire::field;
        return std::tuple{field("version", &R::version),
                          field("sessionID", &R::sessionID),
                          field("requestID", &R::requestID),
                          field("epoch", &R::epoch),
                          field("runID", &R::runID),
                          field("action", &R::action),
                          field("status", &R::status),
                          field("targetBitrateBps", &R::targetBitrateBps),
                          field("readbackBitrateBps", &R::readbackBitrateBps),
                          field("differences", &R::differences),
                          field("keyIntervalApplied", &R::keyIntervalApplied),
                          field("persistent", &R::persistent)};
    }
    WINDOWS_WIRE_RECORD(WindowsComparisonResult)
};

// Carries no requestID, since it answers no request; it is matched by its run.
struct WindowsComparisonInterrupted {
    UUID sessionID;
    UUID epoch;
    UUID runID;
    // "paused", "screenStopped", "timeout" or "permissionRevoked"; any other word is refused.
    std::string reason;
    // Only "restored" or "restoreFailed" here, fewer than a result may carry.
    std::string status;
    static auto wireFields() {
        using I = WindowsComparisonInterrupted;
        using Wire::field;
        return std::tuple{field("sessionID", &I::sessionID), field("epoch", &I::epoch), field("runID", &I::runID),
                          field("reason", &I::reason), field("status", &I::status)};
    }
    WINDOWS_WIRE_RECORD(WindowsComparisonInterrupted)
};

struct WindowsComparisonState {
    static constexpr const char* restoredText = "컴퓨터가 비교를 중단하고 원래 설정을 복원했어요.";
    static constexpr const char* unconfirmedText = "컴퓨터의 원래 설정 복원을 확인하지 못했어요.";

    // At most one request is in flight.
    std::optional<WindowsComparisonRequest> comparisonPending;
    // Set by "begin" and kept until a restore is confirmed, the "begin" is refused or reset is
    // called.
    std::optional<UUID> comparisonActiveRun;
    // The last accepted result; a new request does not clear it.
    std::optional<WindowsComparisonResult> comparisonResult;        // published
    std::optional<std::string> comparisonInterrupted;              // published
    // True after an interruption with "restoreFailed", while the run is kept; a later "restored"
    // interruption sets it back to false.
    bool comparisonRestoreUnconfirmed = false;                     // published

    // Records an issued request (and its run, for "begin").
    void setPending(const WindowsComparisonRequest& request);
    // Does nothing when another request is pending. The active run stays even if the dropped
    // request was its "begin".
    void dropPending(const UUID& requestID);
    // Clears the published values as well as the request and the run.
    void reset() { *this = WindowsComparisonState{}; }

    struct Context {
        std::optional<UUID> sessionID;
        // Borrowed for the length of the call. Null means there is no geometry epoch to compare
        // with, so everything is refused.
        const SessionReady* ready = nullptr;
        bool viaPointerFast = false;
    };
    // True when taken; every refusal is silent and changes nothing.
    bool acceptResult(const WindowsComparisonResult& result, const Context& context);
    bool acceptInterruption(const WindowsComparisonInterrupted& interruption, const Context& context);
};

} // namespace WindowsRemoteClient
