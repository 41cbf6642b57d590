#pragma once
// Synthetic pictures for the quality library's tests and benchmarks.
#include "ZorvikHEVCQuality/QualityKernels.h"
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>

namespace ZorvikHEVCQuality::TestPictures {

inline QualityPixel bgra(int width, int height, const std::function<void(int x, int y, std::uint8_t* bgra)>& paint) {
    auto p = QualityPicture::allocate(PictureFormat::bgra, width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) paint(x, y, p->planes[0].data + std::size_t(y) * p->planes[0].stride + std::size_t(x) * 4);
    return p;
}

inline QualityPixel flat(int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return bgra(width, height, [&](int, int, std::uint8_t* px) { px[0] = b, px[1] = g, px[2] = r, px[3] = 255; });
}

// Gradients with text-like stripes and a block that moves with frame.
inline QualityPixel detailed(int width, int height, int frame) {
    return bgra(width, height, [&](int x, int y, std::uint8_t* px) {
        const bool stripe = ((y / 3) % 4 == 0) && ((x / 2) % 7 != 0) && (y % 40) < 24;
        const bool block = x >= 40 + frame * 12 && x < 200 + frame * 12 && y >= 60 && y < 220;
        std::uint8_t r = std::uint8_t(x * 255 / width), g = std::uint8_t(y * 255 / height), b = std::uint8_t((x + y) & 255);
        if (stripe) r = g = b = 20;
        if (block) r = 230, g = 40, b = 40;
        px[0] = b, px[1] = g, px[2] = r, px[3] = 255;
    });
}

// A callback's value, waited for with a bound.
template <class T>
struct Catch {
    std::promise<T> promise;
    std::future<T> future = promise.get_future();
    std::atomic<int> calls{0};
    std::function<void(T)> callback() {
        return [this](T v) {
            if (++calls == 1) promise.set_value(std::move(v));
        };
    }
    bool ready(std::chrono::milliseconds wait = std::chrono::seconds(20)) {
        return future.wait_for(wait) == std::future_status::ready;
    }
    T get() { return future.get(); }
};

} // namespace ZorvikHEVCQuality::TestPictures
