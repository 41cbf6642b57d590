#pragma once
// The viewer's end of the PC's own video stream carried in data channels:
// one session per accepted offer, on the paced ("sill-hevc"), realtime
// ("sill-realtime-v1") or S2 ("sill-hevc-s2-v2") path. Every field sits under
// one non-recursive lock. onVideo, onFailure and onReferenceLoss run with it
// held (the receiver's lock comes before the display's); the report callbacks
// run after it is released, on the main actor.
#include "WindowsRemoteClient/Protocol/WindowsCoding.h"
#include "WindowsRemoteClient/Video/RealtimeAssembler.h"
#include "WindowsRemoteClient/Video/StreamFraming.h"

#include "Kaldrevian/Transport/ZorvikStreamS2Reassembly.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace Platform {
class DispatchQueue;
}

namespace WindowsRemoteClient {

inline constexpr std::size_t kEpochSize = 36;
inline constexpr const char* kRealtimeReportKind = "RealtimeVideoReport";

// The epoch of an offer: the 36 bytes of its id's lower-case text.
Bytes streamEpoch(const UUID& offerID);

// The report sent back to the PC on "sill-realtime-v1".
struct RealtimeVideoReport {
    std::int64_t version = 1;
    std::string id;
    std::uint64_t serial = 0;
    std::uint64_t loss = 0;
    bool waiting = false;
    std::optional<std::int64_t> probeVersion;
    std::optional<std::uint64_t> probeBytes;
    std::optional<std::uint64_t> probePackets;
    std::optional<std::uint64_t> videoBytes;
    static auto wireFields() {
        using R = RealtimeVideoReport;
        using Wire::field;
        return std::tuple{field("version", &R::version),           field("id", &R::id),
                          field("serial", &R::serial),             field("loss", &R::loss),
                          field("waiting", &R::waiting),           field("probeVersion", &R::probeVersion),
                          field("probeBytes", &R::probeBytes),     field("probePackets", &R::probePackets),
                          field("videoBytes", &R::videoBytes)};
    }
    WINDOWS_WIRE_RECORD(RealtimeVideoReport)
};

class WindowsZorvikStreamReceiver : public std::enable_shared_from_this<WindowsZorvikStreamReceiver> {
    struct Private {};

public:
    // Uptime for deadlines, timers and report ages; the media clock (the
    // display layer's host time) for arrivals and frame timing. Both default
    // to the installed clock's uptime, which is CLOCK_MONOTONIC.
    struct Clocks {
        std::function<double()> uptime;
        std::function<double()> media;
    };
    static std::shared_ptr<WindowsZorvikStreamReceiver> make(Clocks clocks = {});
    WindowsZorvikStreamReceiver(Private, Clocks clocks);
    // Cancels the timer: no callback runs after this returns.
    ~WindowsZorvikStreamReceiver();
    WindowsZorvikStreamReceiver(const WindowsZorvikStreamReceiver&) = delete;
    WindowsZorvikStreamReceiver& operator=(const WindowsZorvikStreamReceiver&) = delete;

    using VideoHandler = std::function<void(const ZorvikStreamVideoFrame&)>;
    void setOnVideo(VideoHandler handler);
    void setOnFailure(std::function<void()> handler);
    void setOnReferenceLoss(std::function<void()> handler);
    void setOnS2Report(std::function<void(std::uint64_t retired, std::uint64_t received, bool waiting, bool stalled)> handler);
    void setOnReport(std::function<void(const Bytes& json)> handler);
    void setOnRealtimeStatus(std::function<void(std::uint64_t delivered, std::uint64_t loss, const std::string& rate)> handler);

    void start(const UUID& offerID, bool realtime, bool hevcSettingsAccepted, bool keyframeDeadlineAccepted, bool s2);
    void stop();
    // "sill-hevc" and "sill-realtime-v1".
    void receive(ByteView message, bool binary);
    // "sill-hevc-s2-v2".
    void receiveS2(ByteView message, bool binary);
    void setFrameClock(const S1RemoteClock& clock);
    void noteDecoderPressure(bool countsAsLoss);
    bool noteMeasuredDecoderPressure(const std::function<bool(ByteView epoch)>& decoderWaits);
    bool fallbackToReliable(std::uint64_t retired, std::uint64_t received, std::uint64_t sequence);
    // The S2 answer's fallback switch (WindowsS2Rules::answer), holding the receiver weakly.
    std::function<bool(std::uint64_t, std::uint64_t, std::uint64_t)> fallbackEntry();

    std::optional<std::uint64_t> reliableVideoBytes(const UUID& offerID) const;
    struct ComparisonSample {
        std::uint64_t bytes = 0;
        std::uint64_t frames = 0;
        double at = 0;
    };
    std::optional<ComparisonSample> comparisonSample(const UUID& offerID) const;

    // For tests and diagnostics.
    struct Snapshot {
        bool session = false, realtime = false, s2 = false, s2Reliable = false, timer = false, waitingForKeyframe = true;
        std::uint64_t s2Retired = 0, s2Received = 0, probeBytes = 0, probePackets = 0, realtimeVideoBytes = 0,
                      realtimeVideoPackets = 0, reliableVideoBytes = 0, loss = 0, delivered = 0, reportSerial = 0;
        std::string rateText;
        RealtimeVideoAssembler::Diagnostics diagnostics;
    };
    Snapshot snapshot() const;

private:
    void tick();
    void fail();
    void resetSession();
    // False when the bytes failed the session (fail() has run).
    bool ingest(ByteView bytes, std::size_t offset);
    void deliverUnits(std::vector<RealtimeVideoAssembler::Unit>&& units);
    void deliverS2(std::vector<Kaldrevian::ZorvikStreamS2Reassembly::Output>&& outputs);
    void reportRealtime(double now);
    void reportS2(double now);
    bool sameEpoch(ByteView message) const;
    double uptime() const { return clocks_.uptime(); }

    Clocks clocks_;
    mutable std::mutex lock_;
    std::optional<Bytes> epoch_;
    bool realtime_ = false, s2_ = false, s2Reliable_ = false;
    WindowsStreamFraming framing_;
    S1RemoteClock frameClock_;
    Kaldrevian::ZorvikStreamS2Reassembly s2Assembler_;
    std::uint64_t s2Retired_ = 0, s2Received_ = 0, s2FallbackSequence_ = 0;
    double s2Started_ = 0, s2LastFrame_ = 0;
    RealtimeVideoAssembler assembler_{true, false};
    std::uint64_t observedLoss_ = 0;
    bool observedWaiting_ = true;
    std::unique_ptr<Platform::DispatchQueue> queue_;
    std::optional<std::uint64_t> timer_;
    std::uint64_t probeBytes_ = 0, probePackets_ = 0, realtimeVideoBytes_ = 0, realtimeVideoPackets_ = 0;
    std::uint64_t reliableVideoBytes_ = 0, comparisonVideoBytes_ = 0, comparisonVideoFrames_ = 0;
    std::uint64_t reportSerial_ = 0;
    bool reportPending_ = false;
    UUID reportGeneration_ = UUID::random();
    double lastReport_, lastTrace_;
    double rateTime_ = 0;
    std::uint64_t rateBytes_ = 0, ratePackets_ = 0, rateDelivered_ = 0;
    std::string rateText_;

    VideoHandler onVideo_;
    std::function<void()> onFailure_, onReferenceLoss_;
    std::function<void(std::uint64_t, std::uint64_t, bool, bool)> onS2Report_;
    std::function<void(const Bytes&)> onReport_;
    std::function<void(std::uint64_t, std::uint64_t, const std::string&)> onRealtimeStatus_;
};

} // namespace WindowsRemoteClient
