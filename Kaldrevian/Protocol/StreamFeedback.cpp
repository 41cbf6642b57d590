/*
 * Applies the rules that JSON decoding leaves open. Decoding settles types and required keys;
 * isValid then checks ranges, knownPipeline filters labels, and acceptedByViewer checks sizes and
 * turns a Platform::Error into an empty result.
 */
#include "Kaldrevian/Protocol/StreamFeedback.h"
#include <algorithm>
#include <cmath>

namespace Kaldrevian {

bool ZorvikStreamUDPFeedback::isValid() const {
    if (received < 0 || received > 512 || lost < 0 || lost > 512 || recovered < 0 || recovered > 65536) return false;
    if (videoBytes && (*videoBytes < 0 || *videoBytes > 67108864)) return false;
    // NaN compares false with both bounds and would pass them, hence the isfinite test.
    if (sampleSeconds && (!std::isfinite(*sampleSeconds) || *sampleSeconds < 0.2 || *sampleSeconds > 5)) return false;
    // Both optionals or neither: a byte count means nothing without its time span.
    return videoBytes.has_value() == sampleSeconds.has_value();
}

const std::vector<std::string_view>& ZorvikStreamConfigurationReport::knownPipelineLabels() {
    // Compared byte for byte with incoming keys, so these are identifiers and not display text to
    // reword.
    static const std::vector<std::string_view> labels{
        "호스트 캡처 FPS", "호스트 인코딩 FPS", "압축 전 원본 교체", "송신 예약 프레임", "인코딩", "인코딩 구간 P95",
        "전송 대기", "호스트 복구 횟수", "S2 목표 Mbps", "S2 실시간 변경", "S2 변경 실패", "S2 원본 대기",
        "S2 기준 왕복", "S2 미확인 영상 나이", "S2 초과 대기", "S2 수신 확인 나이", "S2 원본 정지 시간",
        "S2 원본 정지 최대", "S2 기한 전송", "S2 연속 전송 복구", "S2 송신 기한 폐기", "S2 호스트 ICE 왕복"};
    return labels;
}

std::map<std::string, double> ZorvikStreamConfigurationReport::knownPipeline() const {
    std::map<std::string, double> out;
    if (!pipeline) return out;
    const auto& known = knownPipelineLabels();
    for (const auto& [k, v] : *pipeline)
        if (std::find(known.begin(), known.end(), k) != known.end()) out.emplace(k, v);
    return out;
}

namespace {
// Unicode scalar values in UTF-8 text (continuation bytes are not counted).
size_t streamFeedbackCharacterCount(std::string_view s) {
    // For example, "화" is one lead byte and two continuation bytes and counts as 1.
    return size_t(std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}
} // namespace

std::optional<ZorvikStreamConfigurationReport> ZorvikStreamConfigurationReport::acceptedByViewer(ByteView payload) {
    // Checked first, so an oversized payload is never parsed.
    if (payload.size() > maximumSize) return std::nullopt;
    try {
        auto r = decode(payload);
        if (streamFeedbackCharacterCount(r.configuration) >= configurationLimit) return std::nullopt;
        return r;
    } catch (const Platform::Error&) {
        return std::nullopt;
    }
}

} // namespace Kaldrevian
