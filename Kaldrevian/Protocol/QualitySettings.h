#pragma once
#include "Kaldrevian/Protocol/WireCoding.h"
#include "Kaldrevian/Protocol/ZorvikStreamOffer.h"
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace Kaldrevian {

// Stutter tests of the own stream; on the wire as the integers 0...6.
enum class ZorvikStreamStutterTest { off, transport, encoder, combined, displayPacing, pacedBacklog, s2 };
constexpr auto wireRawValues(ZorvikStreamStutterTest) {
    using T = ZorvikStreamStutterTest;
    return std::array<std::pair<T, int>, 7>{{{T::off, 0}, {T::transport, 1}, {T::encoder, 2}, {T::combined, 3},
                                             {T::displayPacing, 4}, {T::pacedBacklog, 5}, {T::s2, 6}}};
}
namespace StutterTest {
// The partner must announce display-pacing support for these tests.
constexpr bool needsDisplayPacingSupport(ZorvikStreamStutterTest t) {
    return t == ZorvikStreamStutterTest::displayPacing || t == ZorvikStreamStutterTest::pacedBacklog ||
           t == ZorvikStreamStutterTest::s2;
}
constexpr bool includesTransport(ZorvikStreamStutterTest t) {
    return t == ZorvikStreamStutterTest::transport || t == ZorvikStreamStutterTest::combined ||
           t == ZorvikStreamStutterTest::pacedBacklog;
}
constexpr bool includesEncoder(ZorvikStreamStutterTest t) {
    return t == ZorvikStreamStutterTest::encoder || t == ZorvikStreamStutterTest::combined || t == ZorvikStreamStutterTest::s2;
}
// Localised display name.
std::string displayName(ZorvikStreamStutterTest t);
} // namespace StutterTest

// Chroma subsampling; on the wire as "420" / "444".
enum class VideoChroma { yuv420, yuv444 };
constexpr auto wireRawValues(VideoChroma) {
    return std::array<std::pair<VideoChroma, std::string_view>, 2>{{{VideoChroma::yuv420, "420"}, {VideoChroma::yuv444, "444"}}};
}

// The viewer's explicit video request to a host.
struct QualitySettings {
    std::int64_t longEdge = 0;
    std::int64_t fps = 0;
    std::int64_t bitrate = 0;
    std::optional<bool> prioritizesLatency;
    std::optional<bool> experimentalLatency;
    std::optional<bool> preservesResolution;
    std::optional<bool> zorvikStreamMode;
    std::optional<Bytes> zorvikStreamClientFingerprint;
    std::optional<ZorvikStreamTransport> zorvikStreamTransport;
    std::optional<bool> userTuned;
    std::optional<bool> gameMode;
    std::optional<ZorvikStreamStutterTest> stutterTest;
    std::optional<std::int64_t> testSAutomaticVersion;
    std::optional<std::int64_t> testSMaxLongEdge;
    std::optional<std::int64_t> testSMaxBitrate;
    std::optional<bool> fixedVideo;
    std::optional<UUID> fixedRequestID;
    std::optional<UUID> fixedRequestEpoch;
    std::optional<bool> automaticBitrate;
    std::optional<VideoChroma> chroma;

    // Every receiver runs this before acting on a record from a peer.
    bool isValid() const;

    static auto wireFields() {
        using Q = QualitySettings;
        using Wire::field;
        return std::tuple{
            field("longEdge", &Q::longEdge),
            field("fps", &Q::fps),
            field("bitrate", &Q::bitrate),
            field("prioritizesLatency", &Q::prioritizesLatency),
            field("experimentalLatency", &Q::experimentalLatency),
            field("preservesResolution", &Q::preservesResolution),
            field("sillMode", &Q::zorvikStreamMode),
            field("sillClientFingerprint", &Q::zorvikStreamClientFingerprint),
            field("sillTransport", &Q::zorvikStreamTransport),
            field("userTuned", &Q::userTuned),
            field("gameMode", &Q::gameMode),
            field("stutterTest", &Q::stutterTest),
            field("testSAutomaticVersion", &Q::testSAutomaticVersion),
            field("testSMaxLongEdge", &Q::testSMaxLongEdge),
            field("testSMaxBitrate", &Q::testSMaxBitrate),
            field("fixedVideo", &Q::fixedVideo),
            field("fixedRequestID", &Q::fixedRequestID),
            field("fixedRequestEpoch", &Q::fixedRequestEpoch),
            field("automaticBitrate", &Q::automaticBitrate),
            field("chroma", &Q::chroma),
        };
    }
    ZORVIK_WIRE_RECORD(QualitySettings)
};

// The host's answer to a fixed-video request.
struct FixedVideoResult {
    UUID sessionID;
    UUID requestID;
    UUID requestEpoch;
    UUID epoch;
    bool success = false;
    bool fixedVideo = false;
    std::optional<std::int64_t> appliedLongEdge;
    std::optional<std::int64_t> appliedFPS;
    std::optional<std::int64_t> appliedBitrate;
    std::optional<std::string> notice;

    static auto wireFields() {
        using R = FixedVideoResult;
        using Wire::field;
        return std::tuple{field("sessionID", &R::sessionID),       field("requestID", &R::requestID),
                          field("requestEpoch", &R::requestEpoch), field("epoch", &R::epoch),
                          field("success", &R::success),           field("fixedVideo", &R::fixedVideo),
                          field("appliedLongEdge", &R::appliedLongEdge), field("appliedFPS", &R::appliedFPS),
                          field("appliedBitrate", &R::appliedBitrate), field("notice", &R::notice)};
    }
    ZORVIK_WIRE_RECORD(FixedVideoResult)
};

// Long edge, frame rate and bit rate all from the own stream's target sets.
bool isStreamVideoTarget(std::int64_t longEdge, std::int64_t fps, std::int64_t bitrate);

} // namespace Kaldrevian
