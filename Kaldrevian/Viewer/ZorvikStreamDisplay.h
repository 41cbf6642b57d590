#pragma once
// The own stream's display in one viewer window: it keeps the HEVC format
// made from the sender's parameter sets, drops what the decoder cannot use
// until a keyframe comes, and shows each access unit through its layer (or
// hands it to the paced display), announcing the first picture of each
// format and tracing every dropped frame.
#include "Kaldrevian/Protocol/Common.h"
#include "Kaldrevian/Transport/ZorvikStreamVideoPayload.h"
#include "Kaldrevian/Viewer/SampleBufferLayer.h"
#include "Kaldrevian/Viewer/ZorvikStreamPacedDisplay.h"
#include "Platform/Core/Clock.h"
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Platform::UI {
class VideoSurface;
}

namespace Kaldrevian {

// At most two decoder re-creations in any 30 seconds.
struct ZorvikStreamDecoderRecovery {
    std::vector<double> attempts; // uptime seconds, oldest first
    bool allowsAttempt(double at);
};

class ZorvikStreamDisplay : public std::enable_shared_from_this<ZorvikStreamDisplay> {
public:
    static std::shared_ptr<ZorvikStreamDisplay> make(std::shared_ptr<SampleBufferLayer> layer = nullptr);
    ~ZorvikStreamDisplay();

    static constexpr const char* chromaFailureText = "4:4:4 화면을 표시하지 못했어요.";
    static constexpr const char* recoveryFailureText = "영상 디코딩에 실패했어요. 다시 연결해 주세요.";
    static constexpr const char* pacingReadyText = "화면 간격 맞춤 표시 준비 완료";
    // Keyframe requests while one is awaited come at most this often (seconds).
    static constexpr double keyframeRequestSpacing = 0.25;

    const std::shared_ptr<SampleBufferLayer> layer;
    // Main queue: the picture's size in pixels and the track.
    std::function<void(const std::string& trackID, int width, int height)> onFrame;
    // On the thread that found the need.
    std::function<void()> onNeedsKeyframe;
    std::function<void(const std::string& message)> onFailure;
    std::function<void(const std::string& message)> onDecoderFailure;
    std::function<void(const std::string& text)> onPacingStatus;
    int requestedPictureLimit = 2;
    // How paced displays get their display link (tests: a virtual one).
    ZorvikStreamPacedDisplay::LinkMaker makeLink = ZorvikStreamPacedDisplay::surfaceLinks();

    // Guards every field below.
    std::mutex lock;
    UUID pacerID = UUID::random();
    ZorvikStreamDecoderRecovery decoderRecovery;
    std::optional<UUID> awaitingRecoveryPicture;
    std::shared_ptr<ZorvikStreamPacedDisplay> pacer;
    UUID epoch = UUID::random();
    std::optional<std::string> track;
    HEVCFormat format;
    std::optional<ZorvikStreamParameterSets> parameters;
    bool chromaFailureReported = false;
    bool waitingForKeyframe = true;
    int width = 0, height = 0; // of format
    bool announced = false;
    bool announcementQueued = false;
    double lastFailureTrace = -std::numeric_limits<double>::infinity();
    std::map<std::string, std::int64_t> unreportedFailures;
    double lastKeyframeRequest = -std::numeric_limits<double>::infinity();

    // Any thread (the stream's receive path).
    void enqueue(const ZorvikStreamVideoFrame& frame, const std::string& trackID);
    // Main actor.
    void reset();
    // Main actor, lock held.
    void startPacing(const std::shared_ptr<Platform::UI::VideoSurface>& surface, int fps, const std::string& trackID);
    // Main actor: true when a recovery started.
    bool recoverDecoder(const std::string& trackID, const std::shared_ptr<Platform::UI::VideoSurface>& surface, int fps);
    // Main actor.
    void announceIfReady();
    // Lock held.
    void traceFailure(const std::string& reason, std::int64_t errorCode = 0);
    bool reportChromaFailure();

private:
    explicit ZorvikStreamDisplay(std::shared_ptr<SampleBufferLayer> layer);
    // Lock held: whether a keyframe request goes out now (the spacing rule).
    bool keyframeRequestDue();
};

} // namespace Kaldrevian
