/*
 * Turns a sender's parameter sets into a shared format, then pairs that format with one access
 * unit's bytes as a sample for display; unusable input gives a null pointer at either step.
 */
#include "Kaldrevian/Viewer/ZorvikStreamSamples.h"
#include "Kaldrevian/Encoding/VideoChromaReader.h"
#include "Kaldrevian/Transport/ZorvikStreamVideoPayload.h"

namespace Kaldrevian {

bool sameFormat(const HEVCFormat& a, const HEVCFormat& b) {
    // Pointer equality also covers two null formats, which count as the same.
    if (a == b) return true;
    if (!a || !b) return false;
    // Compares contents, so a format rebuilt from identical parameter sets still matches.
    return a->width == b->width && a->height == b->height && a->nalUnitHeaderLength == b->nalUnitHeaderLength &&
           a->parameterSets == b->parameterSets;
}

HEVCFormat makeHEVCFormatDescription(std::int64_t nalUnitHeaderLength, const std::vector<Platform::Bytes>& sets) {
    // Runs before the narrowing to int below, so only an accepted length is cast.
    if (!ZorvikStreamParameterSets::isValid(nalUnitHeaderLength, sets)) return nullptr;
    auto size = Chroma::pictureSizeFromParameterSets(sets);
    if (!size) return nullptr;
    auto format = std::make_shared<Platform::Video::FormatDescription>();
    format->width = size->width;
    format->height = size->height;
    format->nalUnitHeaderLength = int(nalUnitHeaderLength);
    format->parameterSets = sets;
    return format;
}

SampleRef makeImmediateSampleBuffer(const Platform::Bytes& bytes, const HEVCFormat& format, std::optional<double> sentAt,
                                    std::optional<double> receivedAt) {
    if (bytes.empty() || !format) return nullptr;
    auto sample = std::make_shared<ImmediateSample>();
    sample->bytes = bytes;
    // Shares ownership, keeping the format alive as long as the sample.
    sample->format = format;
    sample->sentAt = sentAt;
    sample->receivedAt = receivedAt;
    return sample;
}

} // namespace Kaldrevian
