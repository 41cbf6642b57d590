/*
 * Reads the chroma format and picture size out of an HEVC sequence parameter set. The set is found
 * by NAL type, stripped of its escape bytes and walked bit by bit, since later fields have no
 * fixed offsets. fromParameterSets and pictureSizeFromParameterSets each parse afresh;
 * fromFormatDescription first copies the sets out, and decoderPixelBufferAttributes builds on its
 * answer. Input that can't be read yields nullopt.
 */
#include "Kaldrevian/Encoding/VideoChromaReader.h"
#include <algorithm>

namespace Kaldrevian::Chroma {
namespace {

constexpr std::size_t maximumSetSize = 16384;

// Reads the most significant bit first. Running past the end sets failed_ for good and yields
// zeros, so callers can read several fields and check failed() once. Holds a reference, so the
// bytes must outlive the reader.
class BitReader {
public:
    explicit BitReader(const Bytes& data) : data_(data) {}
    bool failed() const { return failed_; }
    std::uint32_t bits(int n) {
        std::uint32_t v = 0;
        for (int i = 0; i < n; ++i) v = (v << 1) | bit();
        return v;
    }
    void skip(std::size_t n) {
        // position_ never exceeds the bit count, so the subtraction can't wrap.
        if (failed_ || n > data_.size() * 8 - position_) { failed_ = true; position_ = data_.size() * 8; return; }
        position_ += n;
    }
    // Some zeros, a one, then as many bits as there were zeros: 00101 has two zeros, giving (4 -
    // 1) + 1 = 4. Stopping at 24 zeros keeps the shift in range on corrupt data.
    std::uint32_t exponentialGolomb() {
        int zeros = 0;
        while (!failed_ && bit() == 0) {
            if (++zeros >= 24) { failed_ = true; return 0; }
        }
        if (failed_) return 0;
        return (1u << zeros) - 1 + bits(zeros);
    }

private:
    std::uint32_t bit() {
        if (position_ >= data_.size() * 8) { failed_ = true; return 0; }
        const std::uint32_t b = (data_[position_ / 8] >> (7 - position_ % 8)) & 1;
        ++position_;
        return b;
    }
    const Bytes& data_;
    std::size_t position_ = 0;
    bool failed_ = false;
};

Bytes removeEmulationPrevention(const Bytes& nal) {
    Bytes out;
    out.reserve(nal.size());
    int zeros = 0;
    // Starts after the two-byte NAL header; 00 00 03 01 comes out as 00 00 01.
    for (std::size_t i = 2; i < nal.size(); ++i) {
        const std::uint8_t b = nal[i];
        if (zeros >= 2 && b == 0x03) {
            if (i + 1 == nal.size()) break; // nothing follows: the payload ends here
            zeros = 0;
            continue;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}

} // namespace

namespace {

struct SequenceHeader {
    std::uint32_t chroma = 0;
    std::optional<PictureSize> size; // when the set reaches that far
};

// The sequence parameter set's fields up to the conformance window.
std::optional<SequenceHeader> readSequenceHeader(const std::vector<Bytes>& sets) {
    const Bytes* sps = nullptr;
    // 0x7E keeps the six type bits; 0x42 is type 33, the sequence parameter set. The first match
    // wins.
    for (const auto& set : sets)
        if (set.size() > 2 && (set[0] & 0x7E) == 0x42) { sps = &set; break; }
    if (!sps || sps->size() > maximumSetSize) return std::nullopt;
    const Bytes payload = removeEmulationPrevention(*sps);
    BitReader r(payload);
    r.skip(4);
    const std::uint32_t n = r.bits(3);
    r.skip(1);
    r.skip(96);
    if (r.failed() || n > 6) return std::nullopt;
    bool profilePresent[8] = {}, levelPresent[8] = {};
    for (std::uint32_t i = 0; i < n; ++i) {
        profilePresent[i] = r.bits(1) != 0;
        levelPresent[i] = r.bits(1) != 0;
    }
    // The flag pairs are padded to eight: n = 2 has 4 flag bits, then 12 to skip.
    if (n > 0) r.skip(2 * (8 - n));
    for (std::uint32_t i = 0; i < n; ++i) {
        if (profilePresent[i]) r.skip(88);
        if (levelPresent[i]) r.skip(8);
    }
    r.exponentialGolomb(); // sps_seq_parameter_set_id
    SequenceHeader h;
    h.chroma = r.exponentialGolomb();
    if (r.failed()) return std::nullopt;
    if (h.chroma == 3) r.skip(1); // separate_colour_plane_flag
    const std::uint32_t width = r.exponentialGolomb(), height = r.exponentialGolomb();
    std::uint32_t left = 0, right = 0, top = 0, bottom = 0;
    if (r.bits(1)) {
        left = r.exponentialGolomb(), right = r.exponentialGolomb();
        top = r.exponentialGolomb(), bottom = r.exponentialGolomb();
    }
    // The chroma format is already known, so a set that ends early still returns it, without a
    // size.
    if (r.failed()) return h;
    // Offsets count chroma samples: two luma columns (and rows in 4:2:0) each.
    const std::int64_t subWidth = h.chroma == 1 || h.chroma == 2 ? 2 : 1, subHeight = h.chroma == 1 ? 2 : 1;
    // Signed 64-bit keeps oversized offsets from wrapping; the clamp then turns a negative result
    // into 0. In 4:2:0, width 328 with right = 1 gives 328 - 2 * 1 = 326.
    const std::int64_t w = std::int64_t(width) - subWidth * (std::int64_t(left) + right);
    const std::int64_t hh = std::int64_t(height) - subHeight * (std::int64_t(top) + bottom);
    h.size = PictureSize{int(std::clamp<std::int64_t>(w, 0, 1 << 20)), int(std::clamp<std::int64_t>(hh, 0, 1 << 20))};
    return h;
}

} // namespace

std::optional<VideoChroma> fromParameterSets(const std::vector<Bytes>& sets) {
    auto h = readSequenceHeader(sets);
    if (!h) return std::nullopt;
    if (h->chroma == 1) return VideoChroma::yuv420;
    if (h->chroma == 3) return VideoChroma::yuv444;
    return std::nullopt;
}

std::optional<PictureSize> pictureSizeFromParameterSets(const std::vector<Bytes>& sets) {
    auto h = readSequenceHeader(sets);
    return h ? h->size : std::nullopt;
}

std::optional<VideoChroma> fromFormatDescription(const Platform::Video::FormatDescription* description) {
    if (!description) return std::nullopt;
    std::size_t count = 0;
    // Asks for the count alone; the sets are fetched one by one below.
    if (description->parameterSetAtIndex(0, nullptr, nullptr, &count, nullptr) != 0) return std::nullopt;
    if (count < 3 || count > 8) return std::nullopt;
    std::vector<Bytes> sets;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* data = nullptr;
        std::size_t size = 0;
        if (description->parameterSetAtIndex(i, &data, &size, nullptr, nullptr) != 0 || !data) return std::nullopt;
        if (size < 1 || size > maximumSetSize) return std::nullopt;
        sets.emplace_back(data, data + size);
    }
    return fromParameterSets(sets);
}

std::map<std::string, Platform::Video::PropertyValue>
decoderPixelBufferAttributes(const Platform::Video::FormatDescription* description) {
    using Platform::Video::PropertyValue;
    std::map<std::string, PropertyValue> attributes;
    attributes[std::string(attributeIOSurfaceProperties)] = PropertyValue(PropertyValue::Array{});
    attributes[std::string(attributeMetalCompatibility)] = PropertyValue(true);
    // An unreadable or missing description compares unequal too, which leaves the pixel format
    // out.
    if (fromFormatDescription(description) == VideoChroma::yuv444)
        attributes[std::string(attributePixelFormatType)] = PropertyValue(pixelFormatBGRA);
    return attributes;
}

} // namespace Kaldrevian::Chroma
