#pragma once
// The peer's once-a-second statistics processing: a report of the WebRTC
// stack becomes a StreamMetrics sample, with the relay-pair check, the path
// label, the host encoder stall check and the throttled pipeline logs. Also
// the peer's diagnostic texts. Main actor only.
#include "Kaldrevian/Peer/ConnectionHealth.h"
#include "Kaldrevian/Peer/HostFrameDelivery.h"
#include "Kaldrevian/Peer/PeerTimingRecords.h"
#include "Kaldrevian/Peer/StreamMetrics.h"
#include "Platform/Core/Log.h"
#include "Platform/WebRTC/PeerConnection.h"
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace Kaldrevian {

class PeerStatistics {
public:
    using Report = Platform::WebRTC::StatisticsReport;
    using Entry = Platform::WebRTC::StatisticsEntry;

    struct HandoffStatistics {
        int replaced = 0;
        int delivered = 0;
        std::optional<double> averageWaitMS, maxWaitMS;
        bool pending = false;
    };
    // What the peer knows at the time of the report.
    struct Context {
        bool host = false;
        std::optional<std::string> trackID; // the host's videoTrackID, the viewer's metricsTrackID
        std::optional<double> configuredFPS, bitrateCeilingBps; // the host's lastQuality
        bool transportEverConnected = false;
        bool reliableChannelOpened = false;
        // Connected, signalling stable, a video sender with an enabled track.
        bool senderLive = false;
        ReceiveLatencyPolicy policy = ReceiveLatencyPolicy::standard;
        HostCaptureFigures* capture = nullptr;
        std::function<HandoffStatistics()> handoff; // host: reads and resets the hand-off figures
        // host: frames handed to the video source so far (a running count);
        // the sent rate when the stack reports no framesPerSecond
        std::function<std::uint64_t()> deliveredFrames;
        double now = 0;                             // uptime, seconds
    };
    struct Outcome {
        bool relayPair = false; // close the peer and report the direct-only text; no metrics
        StreamMetrics metrics = StreamMetrics::initial();
        bool recoveryProbe = false; // run the one encoder recovery probe
    };
    // The selected pair in stream mode, for the stream engine.
    struct StreamPath {
        bool relayPair = false;
        std::string label; // "직접 연결 · LAN" or "직접 연결 · 외부/분류 미확인"
        bool remote = true;
        std::string key;
        std::optional<bool> udp;
        std::optional<double> rttMS;
    };

    explicit PeerStatistics(const Platform::Log* pipelineLogger = nullptr) : log_(pipelineLogger) {}

    Outcome apply(const Report& report, const Context& context);
    // Nothing when a piece of the selected pair is missing.
    std::optional<StreamPath> applyStreamPath(const Report& report, int networkRevision, double now);
    // The audio averages every tick; the log at most once per 5 s.
    void logReceiveAudio(const Report& report, ReceiveLatencyPolicy policy, double now);

    // The primary sender or the received track changed.
    void resetBitrate() { previousBytes = previousTime = 0; }
    void networkChanged() { streamICERTT.reset(); }

    // State, read by the peer and tests.
    std::string selectedPath = "Unknown";
    ConnectionHealthChecks healthChecks;
    ConnectionHealthRTT healthRTT;
    ConnectionHealthLoss healthLoss;
    MediaTimingAverage encodeTiming, decodeTiming, bufferTiming, sendTiming, targetBufferTiming, minimumBufferTiming, quantizerTiming;
    MediaTimingAverage audioBufferTiming, audioTargetTiming, audioMinimumTiming;
    RemotePacketLossSample remotePacketLoss;
    HostVideoEncoderProgress hostEncoderProgress;
    bool loggedHostEncoderRecovery = false;
    // The stack reports no encoder frame counters: the stall check is off (said once).
    bool encoderCountersMissing = false;
    double previousBytes = 0, previousTime = 0;
    std::optional<double> captureStatsAt;
    struct Delivered {
        std::uint64_t frames = 0;
        double at = 0;
    };
    std::optional<Delivered> previousDelivered;
    double lastPipelineLog = -std::numeric_limits<double>::infinity();
    double lastAudioLog = -std::numeric_limits<double>::infinity();
    struct Sample {
        double ms = 0, at = 0;
    };
    std::optional<Sample> streamICERTT;
    std::optional<std::string> streamICEPath;

    // The selected pair and its candidates, when the report names them.
    struct SelectedPair {
        const Entry* pair = nullptr;
        const Entry* local = nullptr;
        const Entry* remote = nullptr;
        std::string pairID;
    };
    static std::optional<SelectedPair> selectedPair(const Report& report);
    // The video RTP entry of the track, or the only one.
    static const Entry* videoRTPEntry(const Report& report, bool host, const std::optional<std::string>& trackID);

private:
    void encoderStallCheck(const Entry& rtp, double T, const StreamMetrics& m, const Context& c, Outcome& out);
    void logVideoPipeline(const StreamMetrics& m, const Entry* rtp, const Context& c);
    const Platform::Log* log_;
};

// The peer's state as its diagnostic texts show it.
struct PeerDiagnosticState {
    std::string diagnosticTag;
    bool host = false;
    std::int64_t evidenceRevision = 0;
    std::optional<DirectICEEvidence> iceEvidence;
    double now = 0, openedAt = 0;
    int rtcState = 0, iceState = 0, gatheringState = 0, transportState = 0;
    int receivedDescriptions = 0, appliedDescriptions = 0, localDescriptionRequests = 0, localCandidateRequests = 0,
        receivedCandidates = 0, candidateApplyFailures = 0;
    std::map<std::string, int> localCandidates, remoteCandidates;
    std::string localDescription = "없음", remoteDescription = "없음";
    bool videoOfferReceived = false;
    std::size_t pendingCandidates = 0;
    bool controlOpen = false;
    std::uint64_t controlBuffered = 0;
    std::string selectedPath = "Unknown";
    std::vector<std::string> localStages;
};

namespace PeerDiagnostics {
std::string directPathStatisticsText(const PeerDiagnosticState& s);
std::string handshakeDiagnosticText(const PeerDiagnosticState& s);
std::string connectionSummaryText(const PeerDiagnosticState& s);
std::string connectionDiagnostics(const PeerDiagnosticState& s, const std::string& failureCode);
std::string candidateCounts(const std::map<std::string, int>& counts);
// "+<ms>ms <stage>"
std::string localStage(double openedAt, double now, const std::string& stage);
} // namespace PeerDiagnostics

} // namespace Kaldrevian
