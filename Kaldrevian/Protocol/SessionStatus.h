#pragma once
#include "Kaldrevian/Protocol/DisplayFit.h"
#include "Kaldrevian/Protocol/InputEvent.h"
#include "Kaldrevian/Protocol/WireCoding.h"
#include "Platform/Image/PNGImage.h"
#include <array>
#include <cstdint>
#include <optional>
#include <string>

// The small status and request records that host and viewer exchange during a session.
namespace Kaldrevian {

// State of the host's screen capture (`PreVideoSessionStatus::Capture`).
enum class PreVideoCapture { locked, preparing, unavailable };
constexpr auto wireRawValues(PreVideoCapture) {
    using C = PreVideoCapture;
    return std::array<std::pair<C, std::string_view>, 3>{{{C::locked, "locked"}, {C::preparing, "preparing"}, {C::unavailable, "unavailable"}}};
}

struct PreVideoSessionStatus {
    using Capture = PreVideoCapture;

    UUID sessionID;
    UUID epoch;
    Capture capture = Capture::preparing;
    std::optional<bool> screenLocked;
    bool unlockAllowed = false;
    std::optional<std::string> unlockNotice;
    std::optional<bool> videoAvailable;
    std::optional<bool> supportsLiveLockInput;
    std::optional<bool> unlockInProgress;

    bool isValid() const;

    static auto wireFields() {
        using S = PreVideoSessionStatus;
        using Wire::field;
        return std::tuple{field("sessionID", &S::sessionID), field("epoch", &S::epoch), field("capture", &S::capture),
                          field("screenLocked", &S::screenLocked), field("unlockAllowed", &S::unlockAllowed),
                          field("unlockNotice", &S::unlockNotice), field("videoAvailable", &S::videoAvailable),
                          field("supportsLiveLockInput", &S::supportsLiveLockInput),
                          field("unlockInProgress", &S::unlockInProgress)};
    }
    ZORVIK_WIRE_RECORD(PreVideoSessionStatus)
};

// One cursor picture. The PNG comes from the other side: its header is
// checked by isValid(), and it is only ever decoded through picture().
struct HostCursorAppearance {
    std::string kind;
    double width = 0;
    double height = 0;
    NormalizedPoint hotspot;
    std::optional<Bytes> png;

    static constexpr std::size_t maxPNGBytes = 16384;
    static constexpr std::uint32_t maxPixels = 192;

    static HostCursorAppearance builtInArrow();
    bool isValid() const;
    // The decoded picture: only for a valid appearance with a PNG, decoded
    // within the size limits and agreeing with its header; else nothing.
    std::optional<Platform::Image::PNGImage> picture() const;

    static auto wireFields() {
        using C = HostCursorAppearance;
        using Wire::field;
        return std::tuple{field("kind", &C::kind), field("width", &C::width), field("height", &C::height),
                          field("hotspot", &C::hotspot), field("png", &C::png)};
    }
    ZORVIK_WIRE_RECORD(HostCursorAppearance)
};

struct HostPointerPosition {
    UUID sessionID;
    UUID epoch;
    std::uint64_t sequence = 0;
    std::optional<NormalizedPoint> point;
    std::optional<HostCursorAppearance> cursor;
    std::optional<std::uint64_t> appliedInputSequence;

    bool isValid() const;

    static auto wireFields() {
        using P = HostPointerPosition;
        using Wire::field;
        return std::tuple{field("sessionID", &P::sessionID), field("epoch", &P::epoch), field("sequence", &P::sequence),
                          field("point", &P::point), field("cursor", &P::cursor),
                          field("appliedInputSequence", &P::appliedInputSequence)};
    }
    ZORVIK_WIRE_RECORD(HostPointerPosition)
};

struct FileSessionStatus {
    UUID sessionID;
    bool filesOnly = false;
    bool readAllowed = false;
    bool locked = false;
    bool direct = false;
    bool channelReady = false;

    static auto wireFields() {
        using F = FileSessionStatus;
        using Wire::field;
        return std::tuple{field("sessionID", &F::sessionID), field("filesOnly", &F::filesOnly),
                          field("readAllowed", &F::readAllowed), field("locked", &F::locked), field("direct", &F::direct),
                          field("channelReady", &F::channelReady)};
    }
    ZORVIK_WIRE_RECORD(FileSessionStatus)
};

struct ScreenSharingRequest {
    UUID sessionID;
    UUID requestID = UUID::random();
    bool enabled = false;
    std::optional<DisplayFitSelection> displayFit;

    // The host ignores a request whose display fit fails the fit check.
    bool hasAcceptableDisplayFit() const { return !displayFit || displayFit->isValid(); }

    static auto wireFields() {
        using R = ScreenSharingRequest;
        using Wire::field;
        return std::tuple{field("sessionID", &R::sessionID), field("requestID", &R::requestID), field("enabled", &R::enabled),
                          field("displayFit", &R::displayFit)};
    }
    ZORVIK_WIRE_RECORD(ScreenSharingRequest)
};

struct CurtainRequest {
    UUID sessionID;
    bool enabled = false;
    static auto wireFields() {
        return std::tuple{Wire::field("sessionID", &CurtainRequest::sessionID), Wire::field("enabled", &CurtainRequest::enabled)};
    }
    ZORVIK_WIRE_RECORD(CurtainRequest)
};

struct CurtainStatus {
    UUID sessionID;
    bool active = false;
    std::optional<std::string> notice;
    static auto wireFields() {
        return std::tuple{Wire::field("sessionID", &CurtainStatus::sessionID), Wire::field("active", &CurtainStatus::active),
                          Wire::field("notice", &CurtainStatus::notice)};
    }
    ZORVIK_WIRE_RECORD(CurtainStatus)
};

struct RemoteInputSourceStatus {
    UUID sessionID;
    UUID epoch;
    std::uint64_t sequence = 0;
    bool succeeded = false;
    std::optional<std::string> notice;
    std::optional<std::string> inputSourceID;
    std::optional<std::string> inputSourceName;
    std::optional<std::string> inputSourceLanguage;

    bool isValid() const;

    static auto wireFields() {
        using S = RemoteInputSourceStatus;
        using Wire::field;
        return std::tuple{field("sessionID", &S::sessionID), field("epoch", &S::epoch), field("sequence", &S::sequence),
                          field("succeeded", &S::succeeded), field("notice", &S::notice),
                          field("inputSourceID", &S::inputSourceID), field("inputSourceName", &S::inputSourceName),
                          field("inputSourceLanguage", &S::inputSourceLanguage)};
    }
    ZORVIK_WIRE_RECORD(RemoteInputSourceStatus)
};

} // namespace Kaldrevian
