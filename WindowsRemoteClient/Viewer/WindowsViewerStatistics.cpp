// The status and statistics texts: the four-line latency summary, the latency
// table, the peer's once-a-second metrics, the diagnosis line and the
// compatible mode's statistics line.
#include "WindowsRemoteClient/Viewer/WindowsViewer.h"

#include "WindowsRemoteClient/Video/StreamDisplay.h"

#include "Platform/Core/Localization.h"

#include <cmath>
#include <fmt/format.h>

namespace WindowsRemoteClient {

namespace {

constexpr double kFresh = 3;

bool inRange(std::optional<double> ms) { return ms && std::isfinite(*ms) && *ms >= 0 && *ms <= 60'000; }

bool freshAt(double arrival, double now) { return now - arrival >= 0 && now - arrival < kFresh; }

// The PC's timing when it is of the stream shown, of this display state and recent.
const SenderVideoTiming* freshTiming(const WindowsViewer& v, double now) {
    const auto& latest = v.videoStatistics.latest;
    if (!latest) return nullptr;
    const auto track = v.activeVideoTrackID();
    if (!track || latest->report.trackID != *track) return nullptr;
    const SessionReady* r = v.readyRecord();
    const std::optional<UUID> epoch = r ? std::optional<UUID>(r->geometry.epoch) : std::nullopt;
    if (latest->report.windowsEpoch != epoch) return nullptr;
    return freshAt(latest->acceptedAt, now) ? &latest->report : nullptr;
}

const Kaldrevian::StreamMetrics* freshMetrics(const WindowsViewer& v, double now) {
    if (!v.latencyReceiver || !freshAt(v.latencyReceiver->second, now)) return nullptr;
    return &v.latencyReceiver->first;
}

struct LatencyValues {
    std::optional<double> encode, sendQueue, decode, presentationQueue;
};

LatencyValues latencyValues(const WindowsViewer& v, double now) {
    LatencyValues out;
    const auto* timing = freshTiming(v, now);
    const auto* m = freshMetrics(v, now);
    out.encode = timing && timing->encodeMS ? timing->encodeMS : (m ? m->encodeMS : std::nullopt);
    out.sendQueue = timing && timing->sendQueueMS ? timing->sendQueueMS : (m ? m->sendQueueMS : std::nullopt);
    if (isStreamVideoMode(v.requestedMode)) {
        const auto track = v.activeVideoTrackID();
        if (v.latencyDecode && track && v.latencyDecode->trackID == *track && freshAt(v.latencyDecode->at, now))
            out.decode = v.latencyDecode->milliseconds;
    } else if (v.requestedMode == "standard" && m) {
        out.decode = m->decodeMS;
    }
    if (m) out.presentationQueue = m->presentationQueueMS;
    return out;
}

std::string summaryText(const std::string& roundTripLabel, std::optional<double> roundTrip, const LatencyValues& values) {
    using Platform::localized;
    const auto ms = [](std::optional<double> v) { return ConnectionLatencyOverlay::millisecondsText(v); };
    return roundTripLabel + " " + ms(roundTrip) + "\n" + localized("인코딩 ") + ms(values.encode) + localized(" · 전송 대기 ") +
           ms(values.sendQueue) + "\n" + localized("디코딩 ") + ms(values.decode) + localized(" · 표시 요청 대기 ") +
           ms(values.presentationQueue) + "\n" + localized("전체 화면 지연 미측정");
}

bool showsLatency(const WindowsViewer& v) { return *v.connected && !v.backgrounded && !*v.ending; }

} // namespace

void WindowsViewer::refreshLatencySummary() {
    const double now = environment_.uptime();
    std::string text;
    if (showsLatency(*this)) {
        // 1.
        const auto [label, value] = latencyOverlay.roundTripRow(now);
        text = summaryText(label, value, latencyValues(*this, now));
    } else {
        // 2.
        latencyOverlay = ConnectionLatencyOverlay{};
        latencyReceiver.reset();
        latencyDecode.reset();
        text = emptyLatencySummary();
    }
    // 3.
    if (*latencySummary != text) latencySummary = text;
}

std::pair<std::string, std::map<std::string, double>> WindowsViewer::latencySnapshot() {
    // 1.-2.
    refreshLatencySummary();
    if (!showsLatency(*this)) return {*latencySummary, {}};
    // 3.
    const double now = environment_.uptime();
    std::map<std::string, double> table;
    const auto add = [&table](const std::string& label, std::optional<double> ms) {
        if (inRange(ms)) table[label] = *ms;
    };
    const auto [label, roundTrip] = latencyOverlay.roundTripRow(now);
    add(label, roundTrip);
    const auto values = latencyValues(*this, now);
    using Platform::localized;
    add(localized("인코딩"), values.encode);
    add(localized("전송 대기"), values.sendQueue);
    add(localized("디코딩"), values.decode);
    add(localized("표시 요청 대기"), values.presentationQueue);
    // The display's own measurement replaces ours under the same label: it is
    // taken where the picture is shown.
    if (zorvikStreamDisplay)
        for (auto& [name, value] : zorvikStreamDisplay->statisticsValues()) table.insert_or_assign(name, value);
    // 4.
    return {*latencySummary, std::move(table)};
}

void WindowsViewer::receiveMetrics(const Kaldrevian::StreamMetrics& received, UUID current) {
    if (generation != current) return;
    // 1.-3.
    const double now = environment_.uptime();
    auto health = received.connectionHealth;
    // webrtcbin reports no round trip for its candidate pair; the input
    // clock's probe and answer on the control channel then measure one. An
    // anchor is renewed every 5 s probe, so one older than two probes is gone.
    if (!health.rttMS && inputClock.anchor && now >= inputClock.anchor->received && now - inputClock.anchor->received <= 10) {
        health.rttMS = inputClock.anchor->rttMS;
        health.applicationRTT = true;
        if (health.path.empty()) health.path = "control-reliable";
    }
    latencyOverlay.update(health, now);
    latencyReceiver = std::pair{received, now};
    refreshLatencySummary();
    // 4.
    auto sample = health;
    sample.decodeMS = received.decodeMS;
    if (const auto* timing = freshTiming(*this, now)) {
        sample.encodeMS = timing->encodeMS;
        sample.queueMS = timing->sendQueueMS;
    }
    // 5.
    const auto& modes = *sessionModes;
    const bool videoExpected = (*connected || *reconnecting) && *firstFrame && *interactive && !backgrounded && !*hostLocked &&
                               (!modes.hasFileStatus() || modes.expectsScreen());
    // 6.
    if (auto diagnosis = connectionHealth.record(sample, videoExpected, now)) {
        connectionDiagnosis = std::optional<std::string>(diagnosis->title + " · " + diagnosis->evidence);
        if (!*networkSlow) networkSlow = true;
    } else {
        if (*connectionDiagnosis) connectionDiagnosis = std::nullopt;
        if (*networkSlow) networkSlow = false;
    }
    // 7.
    const auto rtt = received.rttMS;
    comparisonNetwork = ComparisonNetwork{now, received.connectionType,
                                          rtt && std::isfinite(*rtt) && *rtt >= 0 ? rtt : std::nullopt};
    // 8.
    if (requestedMode == "standard") {
        receivedResolution = received.resolution;
        const std::string dash = "—";
        const std::string fps = received.fps ? fmt::format("{:.0f}", *received.fps) : dash;
        const std::string mbps = received.mbps ? fmt::format("{:.1f}", *received.mbps) : dash;
        using Platform::localized;
        metrics = localized("호환 영상 · ") + received.resolution + "\n" + fps + localized(" FPS · ") + mbps + localized(" Mbps");
    }
}

} // namespace WindowsRemoteClient
