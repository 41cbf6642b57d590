#pragma once
// The session status records of the Windows protocol and the viewer's rules
// for taking them: pre-video status, host pointer, file session, screen
// sharing, viewer activity, curtain and input source.
#include "WindowsRemoteClient/Protocol/SessionReady.h"
#include "WindowsRemoteClient/Protocol/WindowsCoding.h"

#include "Kaldrevian/Protocol/DisplayFit.h"
#include "Kaldrevian/Protocol/SessionStatus.h"
#include "Platform/Image/PNGImage.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace WindowsRemoteClient {

class WindowsControlChannel;

using Kaldrevian::CurtainRequest;
using Kaldrevian::CurtainStatus;
using Kaldrevian::HostCursorAppearance;
using Kaldrevian::NormalizedPoint;
using Kaldrevian::RemoteInputSourceStatus;

struct PreVideoSessionStatus {
    enum class Capture { locked, preparing, unavailable };
    UUID sessionID;
    UUID epoch;
    Capture capture = Capture::preparing;
    std::optional<bool> screenLocked;
    bool unlockAllowed = false;
    std::optional<std::string> unlockNotice;
    std::optional<bool> videoAvailable;
    std::optional<bool> supportsLiveLockInput;
    static auto wireFields() {
        using S = PreVideoSessionStatus;
        using Wire::field;
        return std::tuple{field("sessionID", &S::sessionID),         field("epoch", &S::epoch),
                          field("capture", &S::capture),             field("screenLocked", &S::screenLocked),
                          field("unlockAllowed", &S::unlockAllowed), field("unlockNotice", &S::unlockNotice),
                          field("videoAvailable", &S::videoAvailable), field("supportsLiveLockInput", &S::supportsLiveLockInput)};
    }
    WINDOWS_WIRE_RECORD(PreVideoSessionStatus)
};
constexpr auto wireRawValues(PreVideoSessionStatus::Capture) {
    using C = PreVideoSessionStatus::Capture;
    return std::array<std::pair<C, std::string_view>, 3>{{{C::locked, "locked"}, {C::preparing, "preparing"}, {C::unavailable, "unavailable"}}};
}

struct HostPointerPosition {
    UUID sessionID;
    UUID epoch;
    std::uint64_t sequence = 0;
    std::optional<NormalizedPoint> point;
    std::optional<HostCursorAppearance> cursor;
    std::optional<bool> embeddedCursor;
    static auto wireFields() {
        using P = HostPointerPosition;
        using Wire::field;
        return std::tuple{field("sessionID", &P::sessionID), field("epoch", &P::epoch),   field("sequence", &P::sequence),
                          field("point", &P::point),         field("cursor", &P::cursor), field("embeddedCursor", &P::embeddedCursor)};
    }
    WINDOWS_WIRE_RECORD(HostPointerPosition)
};

struct FileSessionStatus {
    UUID sessionID;
    bool filesOnly = false;
    bool readAllowed = false;
    bool locked = false;
    bool direct = false;
    bool channelReady = false;
    std::optional<std::int64_t> windowsSessionModesVersion;
    std::optional<std::string> windowsNotice;
    std::optional<UUID> windowsScreenRecoveryID;
    static auto wireFields() {
        using F = FileSessionStatus;
        using Wire::field;
        return std::tuple{field("sessionID", &F::sessionID),
                          field("filesOnly", &F::filesOnly),
                          field("readAllowed", &F::readAllowed),
                          field("locked", &F::locked),
                          field("direct", &F::direct),
                          field("channelReady", &F::channelReady),
                          field("windowsSessionModesVersion", &F::windowsSessionModesVersion),
                          field("windowsNotice", &F::windowsNotice),
                          field("windowsScreenRecoveryID", &F::windowsScreenRecoveryID)};
    }
    WINDOWS_WIRE_RECORD(FileSessionStatus)
};

struct ScreenSharingRequest {
    UUID sessionID;
    UUID requestID;
    bool enabled = false;
    std::optional<Kaldrevian::DisplayFitSelection> displayFit;
    std::optional<std::string> windowsResult;
    static auto wireFields() {
        using R = ScreenSharingRequest;
        using Wire::field;
        return std::tuple{field("sessionID", &R::sessionID), field("requestID", &R::requestID), field("enabled", &R::enabled),
                          field("displayFit", &R::displayFit), field("windowsResult", &R::windowsResult)};
    }
    WINDOWS_WIRE_RECORD(ScreenSharingRequest)
};
// The eight outcomes a PC may answer a screen-sharing request with.
bool isScreenSharingResult(std::string_view word);

struct WindowsViewerActivity {
    UUID sessionID;
    std::uint64_t sequence = 0;
    bool active = false;
    static auto wireFields() {
        using A = WindowsViewerActivity;
        return std::tuple{Wire::field("sessionID", &A::sessionID), Wire::field("sequence", &A::sequence),
                          Wire::field("active", &A::active)};
    }
    WINDOWS_WIRE_RECORD(WindowsViewerActivity)
};

// A PC's text made safe to show: C0 and C1 control characters other than
// line feed and the bidirectional embedding, override and isolate
// characters are removed; malformed UTF-8 becomes U+FFFD. Views show the
// result as plain text only.
std::string displayableText(std::string_view text);

// The cursor's picture as it may be drawn: decoded within 16,384 bytes and
// 192 x 192 pixels, and of the size its header announced; none means the
// built-in arrow.
std::optional<Platform::Image::PNGImage> windowsCursorPicture(const HostCursorAppearance& cursor);

// What the pointer rules read of the viewer.
struct WindowsStatusContext {
    const SessionReady* ready = nullptr;
    std::optional<UUID> sessionID;
    bool hasVideoTrack = false;
    double uptime = 0;
};

struct WindowsHostPointerState {
    std::uint64_t sequence = 0;
    std::optional<HostCursorAppearance> cursor;
    std::optional<NormalizedPoint> point;
    std::optional<bool> embeddedCursor;
    bool hidden = false;
    std::optional<UUID> epoch;
    std::optional<double> localInputAt; // uptime of the last input event with a position

    struct Change {
        bool applied = false;
        bool cursorChanged = false;
        bool pointChanged = false;
        bool hiddenChanged = false;
        bool embeddedChanged = false;
        // For a changed cursor: its picture, or none for the built-in arrow.
        std::optional<Platform::Image::PNGImage> cursorPicture;
    };
    Change apply(const HostPointerPosition& position, bool viaPointerFast, const WindowsStatusContext& context);
    void noteLocalPointerInput(double uptime) { localInputAt = uptime; }
    void reset() { *this = WindowsHostPointerState{}; }
};

// The outstanding input-source toggle and the status that answers it.
struct WindowsInputSourceRequest {
    std::optional<std::uint64_t> sourceRequestSequence;
    void toggled(std::uint64_t inputSequence) { sourceRequestSequence = inputSequence; }
    void releasedAll() { sourceRequestSequence.reset(); }
    // True when the status answers the toggle; the request is then forgotten.
    bool accept(const RemoteInputSourceStatus& status, const WindowsStatusContext& context);
};

struct WindowsCurtainState {
    bool shownActive = false;
    std::optional<bool> waitingFor; // the state a sent request asked for
    std::optional<std::string> notice;

    static bool available(const SessionReady& ready);
    // The request to send for the wanted state, or none when it may not go now.
    std::optional<CurtainRequest> request(bool wanted, const SessionReady* ready, const std::optional<UUID>& sessionID);
    void requestSent(bool wanted) { waitingFor = wanted; }
    // True when the status was applied.
    bool apply(const CurtainStatus& status, const SessionReady* ready, const std::optional<UUID>& sessionID);
    // The same, with whether the stored ready offers the curtain.
    bool apply(const CurtainStatus& status, const std::optional<UUID>& sessionID, bool offered);
};

// The steps after the session modes accepted a file status.
struct WindowsFileStatusFollowUp {
    std::optional<std::string> endSession; // "컴퓨터가 잠겨 공유를 종료했습니다."; nothing more then
    bool withdrawRead = false;
    bool screenOff = false;
    bool tryScreenRecovery = false;
    bool checkActivity = false;
    static WindowsFileStatusFollowUp after(const FileSessionStatus& status, bool screenEnablePending);
    // Whether the status grants reading the PC's files.
    static bool grantsRead(const FileSessionStatus& status);
};

struct WindowsViewerActivityDelivery {
    static constexpr std::uint64_t maxSequence = 9'007'199'254'740'991; // 2^53 - 1
    std::uint64_t sequence = 0;
    std::optional<bool> delivered;

    struct Context {
        std::optional<UUID> sessionID;
        WindowsControlChannel* channel = nullptr;
        bool sessionModesNegotiated = false;
        const SessionReady* ready = nullptr;
        bool active = true;
    };
    // Sends a viewerActivity when one is due; true when one was sent.
    bool check(const Context& context);
};

} // namespace WindowsRemoteClient
