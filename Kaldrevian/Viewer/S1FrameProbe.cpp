/*
 * Keeps short per-name histories of values and events, and estimates how much of the screen
 * changed between pictures. measureMotion() samples a fixed grid of brightness values, compares it
 * with the grid of the previous measurement and feeds the result through recordValue(), so the
 * same lease and limits apply to it. S1MotionSampler::transfer() stands apart from the probe's
 * state and shrinks a picture of any supported format to a small BGRA one that measureMotion() can
 * read.
 */
#include "Kaldrevian/Viewer/S1FrameProbe.h"
#include "Platform/Video/PixelScaling.h"
#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace Kaldrevian {

namespace {
// The first character lands in the highest byte: "420v" becomes 0x34323076. The inner casts to an
// unsigned byte prevent sign extension, and the array length of 5 counts the terminator.
constexpr std::uint32_t s1FrameProbeFourCC(const char (&c)[5]) {
    return std::uint32_t(std::uint8_t(c[0])) << 24 | std::uint32_t(std::uint8_t(c[1])) << 16 |
           std::uint32_t(std::uint8_t(c[2])) << 8 | std::uint32_t(std::uint8_t(c[3]));
}
// How a grid point's brightness is fetched from plane 0; none means the format is not read.
enum class Reading { eightBit, tenBit, bgra, none };
Reading readingOf(std::uint32_t code) {
    for (auto c : {s1FrameProbeFourCC("420f"), s1FrameProbeFourCC("420v"), s1FrameProbeFourCC("444f"), s1FrameProbeFourCC("444v")})
        if (code == c) return Reading::eightBit;
    if (code == s1FrameProbeFourCC("x420") || code == s1FrameProbeFourCC("xf20")) return Reading::tenBit;
    if (code == s1FrameProbeFourCC("BGRA")) return Reading::bgra;
    return Reading::none;
}
// Keeps the last second (and at most 240) of one name's samples before adding at.
template <class Sample>
void keepRecent(std::vector<Sample>& list, double at, bool notAhead) {
    // With at = 10, a sample from 8.9 goes and one from exactly 9 stays. One from 10.5 goes only
    // when notAhead is set, as it is for values but not for events.
    std::erase_if(list, [&](const Sample& s) {
        const double age = at - s.first;
        return age > 1 || (notAhead && age < 0);
    });
}
template <class Sample>
void cap(std::vector<Sample>& list) {
    // Called after adding, so the newest sample survives and the earliest added go first.
    if (list.size() > S1FrameProbe::maximumSamples) list.erase(list.begin(), list.end() - S1FrameProbe::maximumSamples);
}
} // namespace

std::uint32_t pixelFormatCode(Platform::Video::PixelFormat format) {
    using F = Platform::Video::PixelFormat;
    switch (format) {
    case F::nv12: return s1FrameProbeFourCC("420v");
    case F::bgra: return s1FrameProbeFourCC("BGRA");
    case F::i420: return s1FrameProbeFourCC("y420");
    case F::i444: return s1FrameProbeFourCC("y444");
    }
    return 0;
}

bool measuredDirectly(std::uint32_t code) { return readingOf(code) != Reading::none; }

void S1FrameProbe::reset() {
    values.clear();
    events.clear();
    submissions.clear();
    lastGrid.reset();
    // Minus infinity lets the next picture through the 0.25 s limit at once; with lastGrid empty,
    // that picture only sets a new base and records no change rate.
    lastImageAt = -std::numeric_limits<double>::infinity();
    lastSubmission.reset();
    recoveryPending = true;
    trace.reset();
}

void S1FrameProbe::recordValue(const std::string& name, double value, double at) {
    if (!leaseOpen(at) || !std::isfinite(value) || value < 0) return;
    auto& list = values[name];
    keepRecent(list, at, true);
    list.emplace_back(at, value);
    cap(list);
}

void S1FrameProbe::recordEvent(const std::string& name, std::int64_t count, double at) {
    if (!leaseOpen(at) || count < 1) return;
    // Compares text, not pointers. An unknown name is refused before events[name] could create an
    // entry for it.
    if (std::none_of(eventNames.begin(), eventNames.end(), [&](const char* n) { return name == n; })) return;
    auto& list = events[name];
    keepRecent(list, at, false);
    list.emplace_back(at, count);
    cap(list);
}

void S1FrameProbe::measureMotion(const Platform::Video::PixelBuffer& image, double at) {
    // 1.
    if (at > leaseUntil || at - lastImageAt < 0.25) return;
    // 2.
    const std::uint32_t code = pixelFormatCode(image.format());
    // Recorded before the format check, so a failure still shows which format caused it. Failures
    // leave lastImageAt alone, so the next picture is tried without the 0.25 s wait.
    recordValue("화면 변화 픽셀 형식", double(code), at);
    // 3.
    const Reading reading = readingOf(code);
    if (reading == Reading::none) return recordValue("화면 변화 측정 실패 단계", 1, at);
    // 4. Memory pictures need no locking; 5.
    if (image.planeCount() < 1) return recordValue("화면 변화 측정 실패 단계", 3, at);
    const int w = image.width(), h = image.height(), rowBytes = image.stride(0);
    const std::uint8_t* base = image.plane(0);
    // At the smallest size, 16 x 9, the grid points fall on columns 0 to 15 and rows 0 to 8, each
    // once; anything smaller would repeat some.
    if (w < 16 || h < 9 || !base) return recordValue("화면 변화 측정 실패 단계", 3, at);
    // 6.
    std::vector<double> grid;
    grid.reserve(gridRows * gridColumns);
    for (int i = 0; i < gridRows; ++i) {
        // Samples the centre of each cell: a height of 72 gives rows 4, 12 and so on to 68, and a
        // width of 128 gives columns 4 to 124.
        const std::size_t y = std::size_t(h) * std::size_t(2 * i + 1) / 18;
        for (int j = 1; j < 32; j += 2) {
            const std::size_t x = std::size_t(w) * std::size_t(j) / 32;
            const std::uint8_t* row = base + y * std::size_t(rowBytes);
            switch (reading) {
            case Reading::eightBit: grid.push_back(row[x]); break;
            // The second byte of a little-endian 16-bit sample holds its top bits, which keeps the
            // values on the 8-bit scale.
            case Reading::tenBit: grid.push_back(row[2 * x + 1]); break;
            default: {
                const std::uint8_t* p = row + 4 * x;
                // Blue, green and red in memory order; the weights sum to 1, so the result stays
                // within 0 to 255.
                grid.push_back(0.114 * p[0] + 0.587 * p[1] + 0.299 * p[2]);
            }
            }
        }
    }
    // 7.
    if (lastGrid && at - lastImageAt <= 1 && lastGrid->size() == grid.size()) {
        int changed = 0;
        for (std::size_t k = 0; k < grid.size(); ++k) changed += std::fabs(grid[k] - (*lastGrid)[k]) >= 10;
        recordValue("화면 변화율", double(changed) * 100 / double(grid.size()), at);
    }
    // 8.
    lastGrid = std::move(grid);
    lastImageAt = at;
}

S1MotionSampler::Result S1MotionSampler::transfer(const Platform::Video::PixelBuffer& image) {
    if (replaced_) return replaced_(image);
    using Platform::Video::PixelBuffer;
    using Platform::Video::PixelFormat;
    // The result buffer is made once and handed out by every successful built-in conversion, so
    // the next call overwrites the picture returned before.
    if (!buffer_) buffer_ = PixelBuffer::create(PixelFormat::bgra, width, height);
    if (!buffer_) return {nullptr, -1};
    if (image.format() == PixelFormat::bgra) {
        if (int status = Platform::Video::scalePixels(image, *buffer_); status != 0) return {nullptr, status};
        return {buffer_, 0};
    }
    // Scaling comes first, in the picture's own format, so the conversion to BGRA handles only the
    // small picture. The intermediate buffer is remade only when the format changes.
    if (!scaled_ || scaled_->format() != image.format()) scaled_ = PixelBuffer::create(image.format(), width, height);
    if (!scaled_) return {nullptr, -1};
    // Copied for each picture, because the reused buffer would otherwise keep the range of an
    // earlier one.
    scaled_->setRange(image.range());
    if (int status = Platform::Video::scalePixels(image, *scaled_); status != 0) return {nullptr, status};
    if (!Platform::Video::convertPixels(*scaled_, *buffer_)) return {nullptr, -1};
    return {buffer_, 0};
}

} // namespace Kaldrevian
