/*
 * Checks requests on the calling thread, claims an atomic busy flag and hands the work to another
 * thread. Image requests hold a flag of their own instance and pass through its serial queue to
 * the kernels; measurements share one flag for the process and run on a detached thread. Both
 * release the flag before calling the completion, so a completion may start the next request
 * itself.
 */
#include "ZorvikHEVCQuality/ZorvikHEVCQuality.h"
#include "ZorvikHEVCQuality/SerialWorker.h"
#include <limits>
#include <thread>

namespace ZorvikHEVCQuality {

std::atomic<bool> hevcQualityBusy{false};

// Held by shared_ptr from the owner and from every queued job, so a request can finish after its
// ZorvikQualityImages is gone.
struct ZorvikQualityImages::Work {
    SerialWorker queue{"Zorvik.quality.images"};
    std::atomic<bool> busy{false};
    // Needs no lock, as only jobs on the queue use it.
    std::unique_ptr<QualityKernels> kernels; // made on first use, on queue
};

std::shared_ptr<ZorvikQualityImages> ZorvikQualityImages::make() {
    try {
        // Constructing Work starts the queue's thread, which throws when the system refuses one.
        return std::make_shared<ZorvikQualityImages>(std::make_shared<Work>());
    } catch (const std::exception&) {
        return nullptr; // "Quality image worker unavailable"
    }
}

void ZorvikQualityImages::performImage(QualityPixel image, std::int64_t width, std::int64_t height, bool copy, bool fullChroma,
                                       Completion completion) {
    bool idle = false;
    if (!work_->busy.compare_exchange_strong(idle, true)) {
        completion(nullptr);
        return;
    }
    // The completion may release this object, so everything below goes through the local
    // reference.
    auto work = work_;
    if (!image || !image->storage) {
        work->busy.exchange(false);
        completion(nullptr);
        return;
    }
    auto in32 = [](std::int64_t v) {
        // Without the range check 4294967328 would narrow to 32 and pass as a real size; -1 is a
        // size that scale refuses.
        return v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max() ? -1 : int(v);
    };
    const int w = in32(width), h = in32(height);
    auto finish = [work, completion](QualityPixel result) {
        work->busy.exchange(false);
        completion(std::move(result));
    };
    // The job may return before the kernels have answered. The flag stays set until finish runs,
    // so the instance counts as busy for the whole request.
    const bool queued = work->queue.submit([work, image = std::move(image), w, h, copy, fullChroma, finish]() mutable {
        if (!work->kernels) {
            try {
                work->kernels = std::make_unique<QualityKernels>(5);
            } catch (const std::exception&) {
                finish(nullptr); // the next request tries again
                return;
            }
        }
        if (copy) work->kernels->copyRGB(std::move(image), finish);
        else work->kernels->scale(std::move(image), w, h, finish, fullChroma);
    });
    // A refused job was dropped without running, so finish has not been called and the completion
    // still runs once.
    if (!queued) {
        work->busy.exchange(false);
        completion(nullptr);
    }
}

// Counting starts at 1, which keeps 0 as the token of a probe without a counter.
ZorvikHEVCQualityProbe::ZorvikHEVCQualityProbe() : generation_(std::make_shared<std::atomic<std::uint64_t>>(1)) {}

ZorvikHEVCQualityProbe::ZorvikHEVCQualityProbe(std::int64_t measurementBudgetUS) : ZorvikHEVCQualityProbe() {
    budgetUS_ = measurementBudgetUS;
}

// Only marks the running measurement stale and does not wait for it; its thread shares the
// counter.
ZorvikHEVCQualityProbe::~ZorvikHEVCQualityProbe() { cancel(); }

void ZorvikHEVCQualityProbe::cancel() {
    // Every token handed out so far goes stale, but the probe stays usable with a new one.
    if (generation_) generation_->fetch_add(1);
}

std::uint64_t ZorvikHEVCQualityProbe::generationToken() const { return generation_ ? generation_->load() : 0; }

void ZorvikHEVCQualityProbe::measureImages(std::vector<QualityPixel> images, std::vector<std::int64_t> timestamps,
                                           std::vector<std::int64_t> edges, std::int64_t fps, std::int64_t bitrate, bool rateWindow,
                                           bool prioritizeSpeed, std::uint64_t generation, std::function<void(Result)> completion) {
    if (!generation_ || generation != generation_->load()) {
        completion(std::vector<Measurement>{});
        return;
    }
    // Must come first, since the loop below indexes four images and timestamps.
    if (images.size() != 4 || timestamps.size() != 4 || edges.size() < 2) { completion(std::nullopt); return; }
    if (bitrate < 1'000'000 || bitrate > 30'000'000 || fps < 15 || fps > 120 || edges.size() > 3) {
        completion(std::nullopt);
        return;
    }
    for (std::size_t i = 0; i < 4; ++i) {
        const auto& image = images[i];
        if (!QualityKernels::valid(image, PictureFormat::bgra) || image->width > 4096 || image->height > 4096 || timestamps[i] <= 0) {
            completion(std::nullopt);
            return;
        }
        if (i > 0) {
            // Both timestamps are already known to be positive, so the subtraction cannot
            // overflow.
            const std::int64_t gap = timestamps[i] - timestamps[i - 1];
            if (timestamps[i] <= timestamps[i - 1] || gap < 1 || gap > 150'000 || image->width != images[0]->width ||
                image->height != images[0]->height) {
                completion(std::nullopt);
                return;
            }
        }
    }
    std::vector<std::int32_t> candidates;
    for (const auto e : edges) {
        if (e < 960 || e > 4096) { completion(std::nullopt); return; }
        for (const auto c : candidates)
            if (c == e) { completion(std::nullopt); return; }
        candidates.push_back(std::int32_t(e));
    }
    bool idle = false;
    // Claimed only after every argument check, so none of the returns above has a flag to release.
    if (!hevcQualityBusy.compare_exchange_strong(idle, true)) {
        completion(std::vector<Measurement>{});
        return;
    }
    // The thread may outlive the probe, so the job takes copies and never captures this.
    auto counter = generation_;
    auto work = [images = std::move(images), timestamps = std::move(timestamps), candidates = std::move(candidates), fps, bitrate,
                 rateWindow, prioritizeSpeed, counter, generation, completion, budgetUS = budgetUS_]() mutable {
        Result result;
        try {
            WindowHooks hooks;
            hooks.budgetUS = budgetUS;
            result = measureHEVCWindow(images, timestamps, candidates, int(fps), int(bitrate), rateWindow, prioritizeSpeed,
                                       [&] { return counter->load() == generation; }, hooks);
        } catch (const QualityCancelled&) {
            result = std::vector<Measurement>{};
        } catch (const std::exception&) {
            result = std::nullopt; // "Quality observation unavailable" or the kernels' failure
        }
        // Drops this job's pictures before the caller hears the result.
        images.clear();
        hevcQualityBusy.exchange(false);
        completion(std::move(result));
    };
    try {
        std::thread(std::move(work)).detach();
    } catch (const std::system_error&) {
        hevcQualityBusy.exchange(false);
        // Still callable because the job captured a copy of the completion.
        completion(std::nullopt);
    }
}

} // namespace ZorvikHEVCQuality
