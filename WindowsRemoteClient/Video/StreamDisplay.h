#pragma once
// The PC's own HEVC stream on one display layer, for the life of the viewer
// controller. Each accepted offer starts a presentation: paced (the paced
// display decodes and hands one picture per refresh back), realtime and
// measured (the realtime decoder's pictures shown at once) or plain (the
// layer decodes the compressed frames itself). An epoch, renewed by every
// reset, tags every late answer. One lock guards the state; no owner
// callback runs with it held. Lock order: this display's lock, then the
// paced display's, the decoder's or the clock's.
#include "Kaldrevian/Transport/ZorvikStreamVideoPayload.h"
#include "Kaldrevian/Viewer/ZorvikStreamSamples.h"
#include "Platform/Core/UUID.h"
#include "Platform/UI/DisplayLink.h"
#include "WindowsRemoteClient/Video/PacedDisplay.h"
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace Kaldrevian {
class SampleBufferLayer;
}

namespace WindowsRemoteClient {

class ZorvikStreamRealtimeDecoder;
class ZorvikStreamRealtimeFeedbackClock;
using Kaldrevian::ZorvikStreamParameterSets;
using Kaldrevian::ZorvikStreamVideoFrame;

// The last admission at which the video was usable for input.
struct WindowsInputVideoGrace {
    std::optional<double> lastUsable;
};

// The renderer's previous counters, for its statistics rows.
struct S1RendererProbe {
    struct Sample {
        std::int64_t total = 0, dropped = 0;
        double delay = 0; // seconds, summed
        double at = 0;
    };
    std::optional<Sample> last;
};

class ZorvikStreamDisplay : public std::enable_shared_from_this<ZorvikStreamDisplay> {
    struct Private {};

public:
    static constexpr const char* presentationSetupFailureText = "화면 표시 준비에 실패했어요. 다시 연결해 주세요.";
    // Kept for the failure table: the host-clock timebase here cannot fail to be made.
    static constexpr const char* timebaseFailureText = "화면 표시 시계를 준비하지 못했어요.";
    static constexpr const char* orderingFailureText =
        "이 PC 영상의 즉시 표시 정렬 조건을 확인하지 못했어요. 최고화질 모드로 연결해 주세요.";
    static constexpr const char* realtimeDecoderFailureText = "저지연 영상 디코더를 준비하지 못했어요. 다시 연결해 주세요.";
    static constexpr const char* pacingReadyText = "화면 간격 맞춤 표시 준비 완료";

    struct PendingPresentation {
        std::string track;
        int fps = 60;
        bool realtime = false;
        bool measured = false;
    };
    struct PresentationState {
        int admissionAgeMS = -1;
        bool ready = false;
        bool failed = false;
        bool waitingForKeyframe = true;
    };

    static std::shared_ptr<ZorvikStreamDisplay> make();
    explicit ZorvikStreamDisplay(Private);
    ~ZorvikStreamDisplay();
    ZorvikStreamDisplay(const ZorvikStreamDisplay&) = delete;
    ZorvikStreamDisplay& operator=(const ZorvikStreamDisplay&) = delete;

    // The layer the video view puts on its stream surface.
    const std::shared_ptr<Kaldrevian::SampleBufferLayer> layer;

    // Set by the owner before the first presentation; never called with the lock held.
    std::function<void(int width, int height, const std::string& track)> onFrame;
    std::function<void()> onNeedsKeyframe;
    std::function<void(const std::string& text)> onFailure;
    std::function<void(const std::string& text, const UUID& epoch)> onPresentationFailure;
    std::function<void(const std::string& text)> onPacingStatus;
    std::function<void(const std::string& text, const UUID& epoch)> onMeasuredFailure;
    std::function<void(const UUID& epoch)> onMeasuredNeedsKeyframe;
    // Where the paced display's and the feedback clock's links come from
    // (tests: virtual links).
    ZorvikStreamPacedDisplay::LinkMaker linkMaker = ZorvikStreamPacedDisplay::surfaceLinks();
    // The picture the layer shows, for thumbnails (none: the layer's own). A ready
    // layer always has its picture, so only tests reach the keyframe decode behind it.
    std::function<Platform::Video::PixelBufferRef()> displayedPicture;

    // Main actor, set by a viewer without a window: no view will host the
    // layer, so each accepted offer's presentation starts at once without a
    // surface (decoded and measured, drawn nowhere).
    bool offscreen = false;

    void reset();
    // The owner, after reset, on an accepted offer (main actor).
    void setPendingPresentation(PendingPresentation pending);
    // Main actor: starts the pending presentation once the surface's window
    // can draw. A null surface starts it without a view (a viewer without a
    // window, the test tools): paced on the link maker's link, realtime
    // without a feedback clock.
    void attach(const std::shared_ptr<Platform::UI::VideoSurface>& surface);
    void enqueue(const ZorvikStreamVideoFrame& frame, const std::string& track);
    void referenceLost(const std::string& track);
    void setSuspended(bool flag);
    bool admitsInput();
    PresentationState presentationState();
    bool presentsRecently();
    bool realtimeDecoderWaiting(const UUID& epoch);
    void setPictureLimit(int limit);
    UUID currentEpoch() const;
    // The read side for the owner's statistics, quality feedback and screen thumbnails.
    std::map<std::string, double> statisticsValues();
    std::optional<ZorvikStreamFeedback> feedbackSample(const std::string& track);
    Platform::Video::PixelBufferRef thumbnailImage(const std::string& track);
    // The renderer rows of one metrics sample against the probe's last; the sample becomes the last.
    static std::map<std::string, double> rendererRows(S1RendererProbe& probe, std::int64_t total, std::int64_t dropped,
                                                      double delay, double now);

    // Guards every field below.
    mutable std::mutex lock;
    std::shared_ptr<ZorvikStreamPacedDisplay> pacer;
    S1RendererProbe s1RendererProbe;
    std::map<std::string, double> s1RendererValues;
    double s1RendererAt = -std::numeric_limits<double>::infinity();
    double s1PollAt = -std::numeric_limits<double>::infinity();
    std::optional<UUID> s1RequestID;
    int requestedPictureLimit = 2;
    std::shared_ptr<ZorvikStreamRealtimeFeedbackClock> realtimeFeedbackClock;
    std::shared_ptr<ZorvikStreamRealtimeDecoder> realtimeDecoder;
    bool measuredFormatRejected = false;
    double lastAdmission = 0;
    WindowsInputVideoGrace inputVideoGrace;
    Platform::Video::PixelBufferRef thumbnailBuffer;
    Kaldrevian::SampleRef thumbnailKeyframe;
    std::optional<UUID> thumbnailDecodeID;
    std::optional<PendingPresentation> pendingPresentation;
    bool realtime = false;
    bool suspended = false;
    UUID epoch = UUID::random();
    std::optional<std::string> track;
    HEVCFormat format;
    std::optional<ZorvikStreamParameterSets> parameters;
    bool waitingForKeyframe = true;
    int width = 0, height = 0;
    bool announced = false;
    bool announcementQueued = false;
    double lastFailureTrace = -std::numeric_limits<double>::infinity();
    std::map<std::string, std::int64_t> unreportedFailures;

    static double mediaTime();

private:
    void resetLocked(std::unique_lock<std::mutex>& guard); // releases and retakes the lock to close parts
    void startPresentation(const PendingPresentation& p, const std::shared_ptr<Platform::UI::VideoSurface>& surface);
    void recordFailure(const std::string& reason, int code); // lock held
    // Lock held on entry, released on return.
    void askForKeyframe(std::unique_lock<std::mutex>& guard);
    void reportFailure(const std::string& text, const UUID& forEpoch);
    void noteUsability(); // lock held
    bool layerReady() const;
    bool layerFailed() const;
    void scheduleAnnouncement();
    void announce();
    bool pacedOutput(Kaldrevian::SampleRef sample, const UUID& generation, const UUID& forEpoch, const std::string& forTrack);
    bool pacedReady(const UUID& forEpoch);
    void realtimeOutput(Kaldrevian::SampleRef sample, const UUID& generation, const UUID& forEpoch,
                        const std::string& forTrack);
};

} // namespace WindowsRemoteClient
