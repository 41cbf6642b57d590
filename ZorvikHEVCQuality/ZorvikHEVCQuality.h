#pragma once
// The quality library's two classes: image copies and scales one at a time
// per instance, and the HEVC window measurement with its checks, one at a
// time in the process and cancelled by generation.
#include "ZorvikHEVCQuality/HEVCWindow.h"
#include "ZorvikHEVCQuality/QualityKernels.h"
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace ZorvikHEVCQuality {

// Set while any measurement of any probe runs.
extern std::atomic<bool> hevcQualityBusy;

class ZorvikQualityImages {
public:
    using Completion = std::function<void(QualityPixel)>;
    // None when the worker cannot start.
    static std::shared_ptr<ZorvikQualityImages> make();

    // A second request while one is in flight gets none at once, on the
    // calling thread. Otherwise the completion runs once on the library's
    // threads with the result or none.
    void performImage(QualityPixel image, std::int64_t width, std::int64_t height, bool copy, bool fullChroma,
                      Completion completion);
    void scaleImage(QualityPixel image, std::int64_t width, std::int64_t height, Completion completion) {
        performImage(std::move(image), width, height, false, false, std::move(completion));
    }
    void scaleImage(QualityPixel image, std::int64_t width, std::int64_t height, bool fullChroma, Completion completion) {
        performImage(std::move(image), width, height, false, fullChroma, std::move(completion));
    }
    void duplicateImage(QualityPixel image, Completion completion) {
        performImage(std::move(image), 0, 0, true, false, std::move(completion));
    }

    struct Work;
    explicit ZorvikQualityImages(std::shared_ptr<Work> work) : work_(std::move(work)) {}

private:
    std::shared_ptr<Work> work_;
};

class ZorvikHEVCQualityProbe {
public:
    // None: the arguments were invalid or the measurement failed; empty: refused or cancelled.
    using Result = std::optional<std::vector<Measurement>>;

    ZorvikHEVCQualityProbe();
    // Tests that are not about time give the measurement a longer budget than
    // the product's one second, so a loaded machine does not fail them.
    explicit ZorvikHEVCQualityProbe(std::int64_t measurementBudgetUS);
    ~ZorvikHEVCQualityProbe(); // cancels first
    ZorvikHEVCQualityProbe(const ZorvikHEVCQualityProbe&) = delete;
    ZorvikHEVCQualityProbe& operator=(const ZorvikHEVCQualityProbe&) = delete;

    void cancel();
    std::uint64_t generationToken() const;

    // Answers at once on the calling thread for a stale generation, invalid
    // arguments or another measurement running; else measures on a utility
    // thread and completes there.
    void measureImages(std::vector<QualityPixel> images, std::vector<std::int64_t> timestamps, std::vector<std::int64_t> edges,
                       std::int64_t fps, std::int64_t bitrate, bool rateWindow, bool prioritizeSpeed, std::uint64_t generation,
                       std::function<void(Result)> completion);

private:
    std::shared_ptr<std::atomic<std::uint64_t>> generation_;
    std::int64_t budgetUS_ = WindowHooks{}.budgetUS;
};

} // namespace ZorvikHEVCQuality
