/*
 * Turns the viewer window's size and UI scale wish into display fit requests and takes in the PC's
 * answers. setDisplayFit() stores the wish in desiredDisplayFit, and sendDisplayFit() decides
 * whether it still has to go out, given what lastDisplayFit holds. While pendingDisplayFit is set
 * nothing further is sent; handleDisplayFitResult() clears it and calls sendDisplayFit() again, so
 * a wish changed in the meantime follows. A call that comes too soon after a request is left to
 * retryAfterPause(), which is tied to the generation that started it.
 */
#include "WindowsRemoteClient/Viewer/WindowsViewer.h"

#include "WindowsRemoteClient/Protocol/ChannelRouting.h"
#include "WindowsRemoteClient/Session/DisplayFitRules.h"
#include "WindowsRemoteClient/Signalling/AuthenticatedSession.h"

#include "Kaldrevian/Protocol/WireCoding.h"

#include "Platform/Core/ContinuousSleep.h"
#include "Platform/Core/Localization.h"

#include <cmath>

namespace WindowsRemoteClient {

namespace {

using Kaldrevian::DesktopUIScale;
using Kaldrevian::DisplayFitResult;
using Kaldrevian::DisplayFitSelection;

bool windowsViewerDisplayFitIs(const std::optional<std::int64_t>& v, std::int64_t want) { return v && *v == want; }
bool inBounds(double v) { return std::isfinite(v) && v >= 32 && v <= 8192; }

std::optional<DisplayFitResult> resultNamed(const std::string& name) {
    for (const auto& [c, raw] : wireRawValues(DisplayFitResult{}))
        if (raw == name) return c;
    return std::nullopt;
}

std::optional<DesktopUIScale> scaleNamed(const std::optional<std::string>& name) {
    if (!name) return std::nullopt;
    for (auto s : {DesktopUIScale::recommended, DesktopUIScale::compact, DesktopUIScale::large})
        if (Kaldrevian::Wire::rawValueText(s) == *name) return s;
    return std::nullopt;
}

constexpr const char* kNoMatchingMode = "컴퓨터 모니터가 맞는 해상도를 제공하지 않아 원래 비율로 표시해요.";
constexpr const char* kFitting = "화면 비율을 맞추고 있어요.";
constexpr const char* kScaling = "UI 크기를 바꾸고 있어요.";
constexpr const char* kRestoring = "원래 화면 설정으로 돌아가고 있어요.";

// Holds the viewer weakly so that a waiting retry doesn't keep it alive. The wish is read when the
// pause ends, so the latest size goes out, not the one that was current when the retry was
// started.
Platform::Task<void> retryAfterPause(std::weak_ptr<WindowsViewer> weak, UUID generation) {
    co_await Platform::sleepOnContinuousClock(Platform::milliseconds(600));
    if (co_await Platform::isCancelled()) co_return;
    auto v = weak.lock();
    if (v && v->generation == generation) v->sendDisplayFit();
}

} // namespace

void WindowsViewer::setDisplayFit(bool enabledWanted, std::optional<std::string> uiScale, bool explicitRequest, double width,
                                  double height) {
    // 1.-3.
    if (!inBounds(width) || !inBounds(height)) return;
    // A square or portrait window is stored as a wish without a fit: 800 x 800 gives enabled =
    // false.
    const bool enabled = enabledWanted && height < width;
    const auto scale = scaleNamed(uiScale);
    // 4. std::round takes halves away from zero.
    const double w = std::round(width), h = std::round(height);
    if (!inBounds(w) || !inBounds(h)) return;
    // 1000.4 x 1000.3 passes the test above but rounds to 1000 x 1000; the call is dropped and the
    // earlier wish stays.
    if (enabled && h >= w) return;
    // 5.
    const DisplayFitSelection next{std::int64_t(w), std::int64_t(h), enabled, scale};
    const bool same = desiredDisplayFit && *desiredDisplayFit == next;
    // 6.-8.
    if (same && !explicitRequest) return;
    if (!explicitRequest) {
        // A change that isn't explicit carries over an unsent explicit request while matches()
        // still accepts the new selection against the old wish.
        explicitFitPending = explicitFitPending && matches(next, desiredDisplayFit);
    } else {
        if (matches(next, desiredDisplayFit) && pendingDisplayFit && matches(next, pendingDisplayFit->selection)) return;
        explicitFitPending = true;
    }
    // 9.
    correctedAspect = false;
    // Stored even if the send below returns early, so a later sendDisplayFit() can still pick it
    // up.
    desiredDisplayFit = next;
    sendDisplayFit();
}

void WindowsViewer::sendDisplayFit() {
    const SessionReady* r = readyRecord();
    if (*ending || !*interactive || !isStreamVideoMode(requestedMode)) return;
    if (pendingDisplayFit || pendingVideoConfiguration || pendingAdvancedVideo) return;
    if (!*firstFrame || !*connected || !canConnect || !canConnect()) return;
    if (!r || !windowsViewerDisplayFitIs(r->windowsDisplayFitVersion, 1) || !r->capabilities.control) return;
    if (!desiredDisplayFit || !session || !session->peer()) return;
    const auto d = *desiredDisplayFit;
    // 1.
    std::optional<DesktopUIScale> scale;
    const bool scaleV1 = windowsViewerDisplayFitIs(r->windowsDesktopScaleVersion, 1), scaleV2 = windowsViewerDisplayFitIs(r->windowsDesktopScaleVersion, 2);
    // Version 1 carries a scale together with a fit, version 2 also without one. Under version 1 a
    // wish for large without a fit therefore leaves scale empty, and asked, not the raw wish, is
    // what gets compared and remembered.
    if (((scaleV1 || scaleV2) && d.enabled) || (scaleV2 && !d.enabled)) scale = d.uiScale;
    const DisplayFitSelection asked{d.width, d.height, d.enabled, scale};
    // 2.
    bool correction = false;
    // An explicit request after an unmatched answer skips this comparison, so the same selection
    // can be tried again. Otherwise a selection that was already answered ends here unless its
    // aspect still needs correcting.
    if (!(explicitFitPending && !lastFitMatched)) {
        if (matches(asked, lastDisplayFit)) {
            explicitFitPending = false;
            if (!d.enabled || !lastFitMatched) return;
            const double gw = double(r->geometry.logicalWidth), gh = double(r->geometry.logicalHeight);
            // Compares the PC's width with the width its height would have at the wished aspect.
            // For a wish of 1600 x 900 and a PC at 1920 x 1200, 1200 * 1600 / 900 is 2133.3, a
            // deviation of 213.3 against a tolerance of 3.84, so a correction is due.
            const double deviation = std::fabs(gw - gh * double(d.width) / double(d.height));
            if (deviation <= std::max(0.002 * gw, 1.0)) {
                correctedAspect = false;
                return;
            }
            if (correctedAspect) {
                displayFitNotice = Platform::localized(kNoMatchingMode);
                return;
            }
            correction = true;
        }
    }
    // 3. Nothing to undo.
    if (!lastDisplayFit && !scale && !explicitFitPending && !d.enabled && !scaleV2) {
        lastDisplayFit = DisplayFitSelection{d.width, d.height, false, std::nullopt};
        return;
    }
    // 4. Requests at least 0.6 s apart; the retry belongs to this connection.
    const double now = environment_.uptime();
    if (lastDisplayFitAt && now - *lastDisplayFitAt < 0.6) {
        displayFitRetry.cancel();
        displayFitRetry = Platform::spawn(retryAfterPause(weak_from_this(), generation));
        return;
    }
    // 5. The PC's display changes under held keys otherwise.
    const UUID current = generation;
    releaseHeldKeys();
    // If releasing the keys ended this attempt, r belongs to a finished connection and must not be
    // used for a request.
    if (generation != current) return;
    // 6.-7.
    DisplayFitRequest request;
    request.epoch = r->geometry.epoch;
    if (windowsViewerDisplayFitIs(r->windowsConfigurationVersion, 2)) request.requestID = UUID::random();
    request.width = d.width;
    request.height = d.height;
    request.enabled = d.enabled;
    request.uiScale = scale;
    if (scaleV2 && !d.enabled && scale) request.scaleWithoutFit = true;
    auto channel = controlChannel();
    // A refused send returns before the state below changes: the explicit mark stays and the 0.6 s
    // pacing doesn't start.
    if (!channel || !channel->sendControl(ControlMessage{ControlMessage::DisplayFit{request}}, ChannelLabel::controlReliable)) return;
    // 8.
    if (correction) correctedAspect = true;
    explicitFitPending = false;
    lastDisplayFitAt = now;
    pendingDisplayFit = WindowsPendingDisplayFit{request.epoch, asked, now, request.requestID};
    displayFitNotice = Platform::localized(d.enabled ? kFitting : scale ? kScaling : kRestoring);
    changes.notify();
}

bool WindowsViewer::handleDisplayFitResult(const WindowsConfigurationResult& result) {
    const SessionReady* r = readyRecord();
    if (!pendingDisplayFit || !r || !session || !matchesPendingDisplayFit(result, session->sessionID(), *r, *pendingDisplayFit))
        return false;
    // 1.-3.
    const auto selection = pendingDisplayFit->selection;
    pendingDisplayFit.reset();
    // Kept for refused answers too. The sendDisplayFit() below then finds the same selection with
    // lastFitMatched false and stops, instead of repeating a refused request in a loop, unless it
    // was explicitly asked for again.
    lastDisplayFit = selection;
    displayFitNotice = notice(result);
    lastFitMatched = result.status == "unchanged" &&
                     (result.result == "matched" || (result.result == "restored" && !selection.enabled));
    // 4.
    if (result.status == "unchanged")
        if (auto fit = resultNamed(result.result)) {
            confirmDesktopScale(selection.enabled, selection.uiScale, *fit, false);
            if (auto text = uiScaleNotice(*fit, selection.enabled, selection.uiScale)) displayFitNotice = Platform::localized(*text);
        }
    // 5.
    sendVideoConfiguration();
    sendDisplayFit();
    return true;
}

void WindowsViewer::confirmDesktopScale(bool enabled, std::optional<DesktopUIScale> uiScale, DisplayFitResult result,
                                        bool resetOnFailure) {
    auto preset = [&]() -> std::optional<Kaldrevian::WindowsDesktopScaleChoice> {
        if (!uiScale) return std::nullopt;
        return Kaldrevian::WindowsDesktopScaleChoice{std::string(Kaldrevian::Wire::rawValueText(*uiScale))};
    };
    switch (result) {
    case DisplayFitResult::matched: confirmedDesktopScale = preset(); break;
    case DisplayFitResult::restored:
        // A set choice with no preset inside stands for the original size, while an empty
        // confirmedDesktopScale means nothing is confirmed. With a fit on, restored means the
        // requested preset wasn't kept either.
        if (!uiScale || enabled) confirmedDesktopScale = Kaldrevian::WindowsDesktopScaleChoice{std::nullopt};
        else confirmedDesktopScale = preset();
        break;
    case DisplayFitResult::unavailable:
    case DisplayFitResult::mirrored: break;
    case DisplayFitResult::failed:
        if (resetOnFailure) confirmedDesktopScale = std::nullopt;
        break;
    }
}

} // namespace WindowsRemoteClient
