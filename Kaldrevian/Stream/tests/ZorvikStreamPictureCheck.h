#pragma once
// Shared by the end-to-end tests whose host captures a private X server: the
// viewer's frames decoded in order, each picture's frame number read back and
// the known strip under the moving desktop checked in the last picture.
#include "Kaldrevian/Transport/ZorvikStreamVideoPayload.h"
#include "Platform/Video/HEVCDecoder.h"
#include "testing/SyntheticDesktop.h"
#include <gtest/gtest.h>
#include <cstdint>
#include <optional>
#include <vector>

namespace Kaldrevian::StreamTests {

// The private X server these tests capture. 640×360: a larger software
// encode can pass the encoder's 1.5 s hang limit on a loaded machine.
inline constexpr int kWidth = 640, kHeight = 360, kDesktopHeight = 300;
// The strip under the moving desktop: dark grey, light grey and one colour, left to right
// (levels a range mistake would move by more than the tolerance).
inline constexpr std::uint32_t kStrip[3] = {0x202020, 0xE0E0E0, 0x3366CC};

struct DesktopPicture {
    int width = 0, height = 0;
    int desktopHeight = 0;        // the moving desktop's rows; the strip fills the rest
    const std::uint32_t* strip{}; // three colours, left to right
};

// The frame numbers read from the pictures, in delivery order (nothing for a
// picture whose number could not be read). Every frame must decode, and at
// least half of `wanted` carry a readable number.
inline std::vector<std::optional<std::uint32_t>> expectDecodedDesktop(const std::vector<ZorvikStreamVideoFrame>& got,
                                                                      const DesktopPicture& desktop, std::size_t wanted) {
    std::vector<std::optional<std::uint32_t>> numbers;
    if (got.empty()) {
        ADD_FAILURE() << "no frames";
        return numbers;
    }
    EXPECT_TRUE(got[0].keyframe) << "the first frame is a keyframe";
    EXPECT_TRUE(got[0].parameters) << "and the parameter sets came with it";
    Platform::Video::HEVCDecoder decoder;
    std::optional<ZorvikStreamParameterSets> sets;
    std::optional<std::uint32_t> previous;
    auto bgra = Platform::Video::PixelBuffer::create(Platform::Video::PixelFormat::bgra, desktop.width, desktop.height);
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (got[i].parameters) sets = got[i].parameters;
        if (!sets) {
            ADD_FAILURE() << "frame " << i << " before any parameter sets";
            return numbers;
        }
        auto decoded = decoder.decode(sets->sets, got[i].bytes);
        if (!decoded) {
            ADD_FAILURE() << "frame " << i << " does not decode";
            return numbers;
        }
        EXPECT_EQ(decoded->picture->width(), desktop.width);
        EXPECT_EQ(decoded->picture->height(), desktop.height);
        if (!Platform::Video::convertPixels(*decoded->picture, *bgra)) {
            ADD_FAILURE() << "frame " << i << " does not convert";
            return numbers;
        }
        auto number = ::Testing::SyntheticDesktop::readNumber(bgra->plane(0), desktop.width, desktop.desktopHeight, bgra->stride(0));
        numbers.push_back(number);
        if (!number) continue;
        if (previous) {
            EXPECT_GE(*number, *previous) << "pictures in capture order (frame " << i << ")";
        }
        previous = number;
    }
    // The known colours of the strip in the last picture, within a tolerance for lossy coding.
    for (int c = 0; c < 3; ++c) {
        const int x = c * desktop.width / 3 + desktop.width / 6, y = (desktop.desktopHeight + desktop.height) / 2;
        const std::uint8_t* px = bgra->plane(0) + std::size_t(y) * bgra->stride(0) + std::size_t(x) * 4;
        const std::uint32_t want = desktop.strip[c];
        EXPECT_NEAR(int(px[2]), int((want >> 16) & 0xFF), 6) << "red of strip " << c;
        EXPECT_NEAR(int(px[1]), int((want >> 8) & 0xFF), 6) << "green of strip " << c;
        EXPECT_NEAR(int(px[0]), int(want & 0xFF), 6) << "blue of strip " << c;
    }
    std::size_t numbered = 0;
    for (auto& n : numbers) numbered += n.has_value();
    EXPECT_GE(numbered, wanted / 2) << "most pictures carry a readable frame number";
    EXPECT_TRUE(previous && *previous > 1) << "the desktop moved";
    return numbers;
}

} // namespace Kaldrevian::StreamTests
