// The paced path on screen: a libx265 stream of the numbered test desktop
// fed at its rate into the stream display in paced mode, decoded on the
// decode queue and presented on the real display link through the layer
// into a video surface in a Qt window under Xvfb; the window grabbed while
// it plays. Real time; only the order is checked (the rate is the
// benchmark's).
#include "Kaldrevian/Viewer/tests/StreamTestFrames.h"
#include "Kaldrevian/Viewer/ZorvikStreamDisplay.h"
#include "Platform/Core/RunLoop.h"
#include "Platform/Image/PNGImage.h"
#include "Platform/UI/VideoSurface.h"
#include "Platform/UI/Window.h"
#include "testing/QtDisplay.h"
#include "testing/TempDir.h"
#include <algorithm>
#include <atomic>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <thread>

namespace Kaldrevian {
namespace {

using namespace std::chrono_literals;

std::optional<std::uint32_t> numberInWindow(Platform::UI::Window& window, const std::filesystem::path& file) {
    if (!window.saveGrab(file)) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    const Platform::Bytes png{std::istreambuf_iterator<char>(in), {}};
    Platform::Image::PNGLimits limits;
    limits.maxBytes = 16 << 20;
    auto image = Platform::Image::decodePNG(Platform::ByteView(png.data(), png.size()), limits);
    if (!image) return std::nullopt;
    // Black and white blocks: the channel order does not matter.
    return ::Testing::SyntheticDesktop::readNumber(image->rgba.data(), int(image->width), int(image->height),
                                                 int(image->width * 4));
}

TEST(PacedDisplayOnScreen, TheStreamsPicturesAppearInOrder) {
    ZORVIK_REQUIRE_QT(app);
    constexpr int kWidth = 640, kHeight = 360, kFrames = 60, kFPS = 30;
    const auto frames = StreamTesting::encodeFrames(kWidth, kHeight, kFrames, 1, false, 30);
    ASSERT_EQ(frames.size(), std::size_t(kFrames));
    ::Testing::TempDir tmp;
    auto& loop = Platform::MainActor::loop();

    auto window = Platform::UI::Window::make("Zorvik paced display", kWidth, kHeight);
    auto surface = Platform::UI::VideoSurface::make();
    surface->fill(window->contentItem());
    surface->setHidden(false);
    std::vector<std::pair<std::uint64_t, double>> shown;
    surface->onShown = [&](std::uint64_t stamp, Platform::Duration at) {
        shown.emplace_back(stamp, std::chrono::duration<double>(at).count());
    };
    window->show();
    ASSERT_TRUE(loop.runUntil([&] { return window->exposed(); }, 10s));

    auto display = ZorvikStreamDisplay::make();
    std::vector<std::string> failures;
    display->onFailure = display->onDecoderFailure = [&](const std::string& m) { failures.push_back(m); };
    display->layer->setSurface(surface);
    auto timebase = std::make_shared<HostClockTimebase>();
    timebase->setTime(HostClockTimebase::hostTime());
    timebase->setRate(1.0);
    display->layer->controlTimebase = timebase;
    {
        std::lock_guard guard(display->lock);
        display->track = "screen-1";
        display->startPacing(surface, kFPS, "screen-1");
        ASSERT_TRUE(display->pacer);
        std::lock_guard pacer(display->pacer->lock);
        ASSERT_TRUE(display->pacer->link && display->pacer->link->valid()) << "the window's display link";
    }

    // The stream's receive path, at the stream's rate.
    std::atomic<int> fed{0};
    std::thread feeder([&] {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kFrames; ++i) {
            std::this_thread::sleep_until(start + std::chrono::microseconds(1'000'000 * i / kFPS));
            display->enqueue(frames[i], "screen-1");
            fed = i + 1;
        }
    });
    // The window while it plays: the numbers it shows only go forward.
    std::vector<std::uint32_t> seen;
    while (fed < kFrames) {
        loop.runUntil([] { return false; }, 150ms);
        if (auto n = numberInWindow(*window, tmp / "grab.png")) seen.push_back(*n);
    }
    feeder.join();
    loop.runUntil([] { return false; }, 300ms);
    const auto last = numberInWindow(*window, tmp / "last.png");
    if (const char* dir = std::getenv("ZORVIK_GRAB_DIR")) window->saveGrab(std::filesystem::path(dir) / "paced-display.png");
    EXPECT_TRUE(failures.empty()) << failures.front();
    ASSERT_GE(seen.size(), 5u);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_GT(seen.back(), seen.front());
    EXPECT_EQ(last, std::optional<std::uint32_t>(kFrames)) << "the last picture stays on screen";

    // The pictures reached the screen in the stream's order. How close their
    // intervals come to the stream's period is measured by bench/PacedDisplayBench,
    // not here: a loaded machine stretches them.
    ASSERT_FALSE(shown.empty());
    for (std::size_t i = 1; i < shown.size(); ++i) EXPECT_GE(shown[i].first, shown[i - 1].first) << "report " << i;
    display->reset();
    loop.runUntil([] { return false; }, 50ms);
}

} // namespace
} // namespace Kaldrevian
