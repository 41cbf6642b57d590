// The viewer's frame count: a picture shown again with the same stamp (a
// frozen stream after its sender died) is not counted as a frame shown.
#include "Zorvik/ViewerFrames.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

std::vector<std::uint8_t> stamped(std::uint32_t frame, int width, int height) {
    std::vector<std::uint8_t> pixels(std::size_t(width) * height * 4, 128);
    Zorvik::FrameStamp::Stamp s;
    s.frame = frame;
    s.wallMS = 1'700'000'000'000ull + frame;
    Zorvik::FrameStamp::draw(pixels.data(), width, height, width * 4, s);
    return pixels;
}

Platform::WebRTC::VideoFrameView view(const std::vector<std::uint8_t>& pixels, int width, int height) {
    Platform::WebRTC::VideoFrameView v;
    v.data = pixels.data();
    v.width = width;
    v.height = height;
    v.stride = width * 4;
    return v;
}

} // namespace

TEST(ViewerFrames, APictureShownAgainIsNoNewFrame) {
    constexpr int w = 640, h = 360;
    Zorvik::ViewerFrames frames;
    const auto one = stamped(1, w, h), two = stamped(2, w, h);
    frames.deliver(view(one, w, h));
    frames.deliver(view(one, w, h)); // the same picture again
    frames.deliver(view(two, w, h));
    const auto lastNew = frames.lastFrameAtMS();
    ASSERT_TRUE(lastNew);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (int i = 0; i < 5; ++i) frames.deliver(view(two, w, h)); // frozen
    EXPECT_EQ(frames.frames(), 2u);
    // The picture's time ends with its last new frame, not with the frozen repeats.
    EXPECT_EQ(frames.lastFrameAtMS(), lastNew);
    EXPECT_EQ(frames.readings().size(), 2u);
    // A picture without a stamp cannot be told apart: each counts.
    const std::vector<std::uint8_t> plain(std::size_t(w) * h * 4, 40);
    frames.deliver(view(plain, w, h));
    frames.deliver(view(plain, w, h));
    EXPECT_EQ(frames.frames(), 4u);
}
