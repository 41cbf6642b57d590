#pragma once
// One keyframe decoded for a screen thumbnail, and the once-per-process
// answer whether the displays' decoder session decodes 4:4:4 HEVC, from a
// small 4:4:4 stream built into the program.
#include "Kaldrevian/Viewer/ZorvikStreamSamples.h"
#include "Platform/Core/ByteTypes.h"
#include <atomic>
#include <functional>
#include <optional>
#include <vector>

namespace Platform {
class DispatchQueue;
}

namespace WindowsRemoteClient {

struct ZorvikStreamThumbnailDecoder {
    // None without a format on the sample; otherwise one software decode of the
    // keyframe with the format's parameter sets in front, and the last picture.
    static Platform::Video::PixelBufferRef decode(const Kaldrevian::SampleRef& sample);
    // "zorvik.windows.thumbnail", made on first use.
    static Platform::DispatchQueue& queue();
    // Decoders made so far (tests).
    static std::atomic<int> decodersMade;
};

struct VideoChromaCapability {
    static constexpr double answerTimeout = 2;
    // The built-in stream: VPS, SPS and PPS (those that decode) and one access unit.
    static const std::vector<Platform::Bytes>& probeParameterSets();
    static const Platform::Bytes& probeAccessUnit();

    // The answer, computed once per process on a utility queue; completion is
    // called there. Concurrent callers share the first answer.
    static void check(std::function<void(bool)> completion);

    // One probe of a 4:4:4 stream: the sets say 4:4:4, the unit is 1 to
    // 2,000,000 bytes, a BGRA session as the WindowsVideoDecoder setting
    // allows, and a BGRA picture of the SPS's size within the time-out.
    static bool probe(const std::vector<Platform::Bytes>& sets, const Platform::Bytes& unit);

    // Tests: replaces the decode of the probe (nullptr: the real one), forgets the answer.
    static void replaceDecodeForTesting(std::function<void(const std::vector<Platform::Bytes>&, const Platform::Bytes&,
                                                           std::function<void(Platform::Video::PixelBufferRef)>)>
                                            decode);
    static void forgetAnswerForTesting();
    static std::atomic<int> probesRun;
};

} // namespace WindowsRemoteClient
