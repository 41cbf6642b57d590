#pragma once
// The PC's answer to a display-fit or video-configuration request that needed
// a new video stream: the new ready record and offer with what was applied.
#include "WindowsRemoteClient/Protocol/SessionReady.h"
#include "WindowsRemoteClient/Protocol/SettingsRecords.h"
#include "WindowsRemoteClient/Protocol/StreamOffer.h"
#include "WindowsRemoteClient/Protocol/VideoSettings.h"

#include "Kaldrevian/Protocol/DisplayFit.h"

#include <cstdint>
#include <optional>
#include <string>

namespace WindowsRemoteClient {

struct WindowsDisplayConfiguration {
    SessionReady ready;
    WindowsZorvikStreamOffer offer;
    Kaldrevian::DisplayFitResult result = Kaldrevian::DisplayFitResult::failed;
    UUID requestEpoch;
    std::optional<UUID> requestID;
    std::optional<bool> fixedVideo;
    std::optional<std::int64_t> appliedLongEdge;
    std::optional<std::int64_t> appliedFPS;
    std::optional<std::int64_t> appliedBitrate;

    bool isAcceptable(double viewerNowMS) const;
    bool isAcceptable() const; // against the installed clock

    static auto wireFields() {
        using C = WindowsDisplayConfiguration;
        using Wire::field;
        return std::tuple{field("ready", &C::ready),
                          field("offer", &C::offer),
                          field("result", &C::result),
                          field("requestEpoch", &C::requestEpoch),
                          field("requestID", &C::requestID),
                          field("fixedVideo", &C::fixedVideo),
                          field("appliedLongEdge", &C::appliedLongEdge),
                          field("appliedFPS", &C::appliedFPS),
                          field("appliedBitrate", &C::appliedBitrate)};
    }
    WINDOWS_WIRE_RECORD(WindowsDisplayConfiguration)
};

// The viewer's sent, unanswered display-fit request.
struct WindowsPendingDisplayFit {
    UUID epoch;
    Kaldrevian::DisplayFitSelection selection;
    double started = 0; // uptime seconds
    std::optional<UUID> requestID;
};

// The viewer's sent, unanswered video configuration.
struct WindowsPendingVideoConfiguration {
    UUID requestID;
    UUID epoch;
    WindowsVideoSettings settings; // what was asked for
    double started = 0;            // uptime seconds
    std::optional<bool> fixedVideo;

    // The display configuration answers this request: configuration version 2
    // (the ready record's), the same requestID (an absent one never matches)
    // and the same request epoch.
    bool matches(const WindowsDisplayConfiguration& record, std::optional<std::int64_t> configurationVersion) const;

    // The configuration result answers this request: configuration version 2,
    // an accepted "video" outcome of this session for this requestID and
    // epoch, and for "unchanged" a display that has not moved on since.
    bool isAnsweredBy(const WindowsConfigurationResult& result, const UUID& sessionID, const SessionReady& ready) const;
};

// The configuration answers the display fit in flight: the same request
// epoch, and under configuration version 2 the same requestID on both sides.
bool matchesPendingDisplayFit(const WindowsDisplayConfiguration& record, std::optional<std::int64_t> configurationVersion,
                              const WindowsPendingDisplayFit& fit);

enum class WindowsConfigurationAnswer { none, displayFit, videoConfiguration };

// Which pending request a record answers; the display fit is tried first.
WindowsConfigurationAnswer pairConfiguration(const WindowsDisplayConfiguration& record, const SessionReady& current,
                                             const std::optional<WindowsPendingDisplayFit>& fit,
                                             const std::optional<WindowsPendingVideoConfiguration>& video);

inline constexpr const char* kDisplayChangeUnchecked = "화면 변경 정보를 확인하지 못했습니다.";

struct WindowsConfigurationContext {
    WindowsVideoAcceptance accepted;
    std::string requestedMode;
    std::optional<WindowsZorvikStreamOffer> heldOffer;
    std::optional<WindowsKeyboardPair> keyboardPair;
    std::optional<double> viewerNowMS; // the installed clock when absent
};

// The checks before a paired record is applied: nothing when it may be
// applied, else the text that ends the session.
std::optional<std::string> checkConfiguration(const WindowsDisplayConfiguration& record,
                                              const WindowsConfigurationContext& context);

// The notice after a display-fit answer is applied.
std::string displayFitNotice(Kaldrevian::DisplayFitResult result);

// The notice after a video-configuration answer is applied; nothing when the
// PC applied other values than asked (the comparison reports the difference).
std::optional<std::string> videoConfigurationNotice(const WindowsDisplayConfiguration& record,
                                                    const WindowsPendingVideoConfiguration& asked,
                                                    bool automaticBitrate);

} // namespace WindowsRemoteClient
