// The quality library's scaler (libyuv's bilinear downscale, then the float
// BT.709 full-range conversion), BGRA 1920x1080 -> '420f' 1280x720, beside
// libyuv doing the same work alone (ARGBScale bilinear then ARGBToI420), with
// the ratio (target: at most 3); and the time of one compare.
#include "ZorvikHEVCQuality/QualityKernels.h"
#include "ZorvikHEVCQuality/tests/TestPictures.h"

#include <libyuv.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

using namespace ZorvikHEVCQuality;
using Clock = std::chrono::steady_clock;

namespace {
// Runs the body the given number of times and returns the upper middle of the sorted times: with
// 31 runs that is index 15, the 16th smallest, so a few slow runs do not move the result. At least
// one run is needed, since the sorted list is indexed without a check for empty.
template <class F> double medianMS(int runs, F&& body) {
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = Clock::now();
        body();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}
} // namespace

int main() {
    constexpr int runs = 31;
    QualityKernels kernels(5);
    auto source = TestPictures::detailed(1920, 1080, 0);
    // The catcher is built anew inside the timed body, so its cost and that of the result's
    // picture count towards this figure. A failed scale is reported on stderr, but its time still
    // enters the median.
    const double ours = medianMS(runs, [&] {
        TestPictures::Catch<QualityPixel> out;
        kernels.scale(source, 1280, 720, out.callback(), false);
        if (!out.ready() || !out.get()) std::fprintf(stderr, "scale failed\n");
    });
    // Allocated once, outside the timed body, so the baseline reuses its buffers. Each chroma
    // plane is half the width and half the height: 640 * 360 = 230,400 bytes against 921,600 of
    // luma.
    std::vector<std::uint8_t> argb(1280 * 720 * 4), y(1280 * 720), u(640 * 360), v(640 * 360);
    const double bare = medianMS(runs, [&] {
        libyuv::ARGBScale(source->planes[0].data, source->planes[0].stride, 1920, 1080, argb.data(), 1280 * 4, 1280, 720,
                          libyuv::kFilterBilinear);
        libyuv::ARGBToI420(argb.data(), 1280 * 4, y.data(), 1280, u.data(), 640, v.data(), 640, 1280, 720);
    });
    auto decoded = TestPictures::detailed(1920, 1080, 1);
    const double compare = medianMS(runs, [&] {
        TestPictures::Catch<QualityError> out;
        kernels.compare(source, decoded, 1234, out.callback());
        if (!out.ready() || !out.get().ok) std::fprintf(stderr, "compare failed\n");
    });
    std::printf("scale BGRA 1920x1080 -> 420f 1280x720 (quality kernels): %.3f ms\n", ours);
    std::printf("libyuv ARGBScale + ARGBToI420, same picture (baseline):  %.3f ms\n", bare);
    std::printf("ratio: %.2f (target <= 3)\n", ours / bare);
    std::printf("compare 1920x1080 against 1920x1080 (131072 samples): %.3f ms\n", compare);
    return 0;
}
