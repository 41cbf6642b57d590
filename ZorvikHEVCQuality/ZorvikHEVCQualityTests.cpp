#include "ZorvikHEVCQuality/ZorvikHEVCQuality.h"
#include "ZorvikHEVCQuality/tests/TestPictures.h"
#include <atomic>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <thread>

namespace ZorvikHEVCQuality {
namespace {

using namespace TestPictures;
using Result = ZorvikHEVCQualityProbe::Result;

struct Args {
    std::vector<QualityPixel> images;
    std::vector<std::int64_t> timestamps{1000, 17'667, 34'334, 51'001};
    std::vector<std::int64_t> edges{960, 1280};
    std::int64_t fps = 60;
    std::int64_t bitrate = 8'000'000;
};

// Small frames: these tests are about the class, not the codec's speed.
Args args(int w = 320, int h = 180) {
    Args a;
    for (int i = 0; i < 4; ++i) a.images.push_back(detailed(w, h, i));
    return a;
}

// Holds the process-wide kernels' scale callbacks until opened, so that a
// measurement is surely running while a test acts on it.
struct HeldScales {
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
    std::promise<void> reached;
    std::atomic<bool> first{true};
    HeldScales() {
        measurementKernels().setCallbackHook([this, opened = opened](QualityKernels::Stage stage, QualityKernels::Deliver deliver) {
            if (stage == QualityKernels::Stage::scale && first.exchange(false)) reached.set_value();
            opened.wait_for(std::chrono::seconds(20));
            deliver();
        });
    }
    bool running() { return reached.get_future().wait_for(std::chrono::seconds(20)) == std::future_status::ready; }
    void release() { open.set_value(); }
    ~HeldScales() { measurementKernels().setCallbackHook(nullptr); }
};

// Runs measureImages; immediate says whether it answered before returning.
Result measure(ZorvikHEVCQualityProbe& probe, const Args& a, std::uint64_t generation, bool* immediate = nullptr) {
    Catch<Result> out;
    probe.measureImages(a.images, a.timestamps, a.edges, a.fps, a.bitrate, false, true, generation, out.callback());
    if (immediate) *immediate = out.ready(std::chrono::milliseconds(0));
    EXPECT_TRUE(out.ready());
    return out.get();
}

TEST(ZorvikHEVCQualityProbe, ArgumentsAreAnsweredAtOnce) {
    ZorvikHEVCQualityProbe probe;
    EXPECT_EQ(probe.generationToken(), 1u);
    enum Answer { none, empty };
    struct Row {
        const char* name;
        std::function<void(Args&)> change;
        Answer answer;
    };
    const Row rows[] = {
        {"three images", [](Args& a) { a.images.pop_back(); }, none},
        {"three timestamps", [](Args& a) { a.timestamps.pop_back(); }, none},
        {"one edge", [](Args& a) { a.edges = {960}; }, none},
        {"bitrate 999,999", [](Args& a) { a.bitrate = 999'999; }, none},
        {"bitrate 30,000,001", [](Args& a) { a.bitrate = 30'000'001; }, none},
        {"fps 121", [](Args& a) { a.fps = 121; }, none},
        {"fps 14", [](Args& a) { a.fps = 14; }, none},
        {"four edges", [](Args& a) { a.edges = {960, 1280, 1920, 2560}; }, none},
        {"edge 959", [](Args& a) { a.edges = {959, 1280}; }, none},
        {"edge 4097", [](Args& a) { a.edges = {960, 4097}; }, none},
        {"two equal edges", [](Args& a) { a.edges = {1280, 960, 1280}; }, none},
        {"gap 150,001", [](Args& a) { a.timestamps[2] = a.timestamps[1] + 150'001; a.timestamps[3] = a.timestamps[2] + 1; }, none},
        {"equal timestamps", [](Args& a) { a.timestamps[2] = a.timestamps[1]; }, none},
        {"first timestamp 0", [](Args& a) { a.timestamps = {0, 16'667, 33'334, 50'001}; }, none},
        {"a 4097-wide frame", [](Args& a) { for (auto& i : a.images) i = flat(4097, 64, 1, 2, 3); }, none},
        {"frames of two sizes", [](Args& a) { a.images[3] = detailed(640, 362, 3); }, none},
        {"a 4:2:0 frame", [](Args& a) { a.images[1] = QualityPicture::allocate(PictureFormat::yuv420f, 640, 360); }, none},
        {"a missing frame", [](Args& a) { a.images[2] = nullptr; }, none},
    };
    for (const auto& row : rows) {
        Args a = args();
        row.change(a);
        bool immediate = false;
        const Result r = measure(probe, a, probe.generationToken(), &immediate);
        EXPECT_TRUE(immediate) << row.name;
        EXPECT_FALSE(r.has_value()) << row.name;
    }
    // A stale generation is answered before any check, even with bad arguments.
    Args bad = args();
    bad.images.pop_back();
    bad.fps = 500;
    bool immediate = false;
    const Result stale = measure(probe, bad, probe.generationToken() - 1, &immediate);
    EXPECT_TRUE(immediate);
    ASSERT_TRUE(stale.has_value());
    EXPECT_TRUE(stale->empty());
}

TEST(ZorvikHEVCQualityProbe, MeasuresAndAcceptsTheLongestGaps) {
    ZorvikHEVCQualityProbe probe(30'000'000);
    Args a = args();
    a.timestamps = {1000, 151'000, 301'000, 451'000};
    const Result r = measure(probe, a, probe.generationToken());
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0].edge, 960);
    EXPECT_EQ((*r)[1].edge, 1280);
    EXPECT_GT((*r)[0].wireBytes, 0u);
    EXPECT_FALSE(hevcQualityBusy.load()) << "cleared before the completion";
}

TEST(ZorvikHEVCQualityProbe, OneMeasurementAtATimeInTheProcess) {
    ZorvikHEVCQualityProbe first(30'000'000), second(30'000'000);
    Args a = args();
    Catch<Result> one;
    HeldScales held;
    first.measureImages(a.images, a.timestamps, a.edges, a.fps, a.bitrate, false, true, first.generationToken(), one.callback());
    ASSERT_TRUE(held.running());
    bool immediate = false;
    const Result other = measure(second, a, second.generationToken(), &immediate);
    held.release();
    EXPECT_TRUE(immediate);
    ASSERT_TRUE(other.has_value());
    EXPECT_TRUE(other->empty()) << "refused";
    ASSERT_TRUE(one.ready());
    const Result r = one.get();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->size(), 2u);
}

TEST(ZorvikHEVCQualityProbe, CancelEndsTheMeasurementAndAFreshTokenRuns) {
    ZorvikHEVCQualityProbe probe(30'000'000);
    Args a = args();
    Catch<Result> running;
    const auto token = probe.generationToken();
    auto held = std::make_unique<HeldScales>();
    probe.measureImages(a.images, a.timestamps, a.edges, a.fps, a.bitrate, false, true, token, running.callback());
    ASSERT_TRUE(held->running());
    probe.cancel();
    held->release();
    EXPECT_EQ(probe.generationToken(), token + 1);
    ASSERT_TRUE(running.ready());
    const Result r = running.get();
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->empty()) << "cancelled";
    held.reset();
    EXPECT_TRUE(measure(probe, args(), token).value().empty()) << "the old token stays stale";
    const Result fresh = measure(probe, args(), probe.generationToken());
    ASSERT_TRUE(fresh.has_value());
    EXPECT_EQ(fresh->size(), 2u);
}

TEST(ZorvikHEVCQualityProbe, DestroyingTheProbeCancels) {
    Args a = args();
    Catch<Result> running;
    HeldScales held;
    {
        ZorvikHEVCQualityProbe probe;
        probe.measureImages(a.images, a.timestamps, a.edges, a.fps, a.bitrate, false, true, probe.generationToken(), running.callback());
        ASSERT_TRUE(held.running());
    }
    held.release();
    ASSERT_TRUE(running.ready());
    const Result r = running.get();
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->empty());
}

// The process-wide kernels' compare callback comes after the budget: the
// measurement fails in about a second and the busy flag is free again.
TEST(ZorvikHEVCQualityProbe, AHeldBackCompareFailsWithinTheBudget) {
    ZorvikHEVCQualityProbe probe;
    auto& kernels = measurementKernels();
    std::mutex mutex;
    std::vector<QualityKernels::Deliver> held;
    kernels.setCallbackHook([&](QualityKernels::Stage stage, QualityKernels::Deliver deliver) {
        if (stage != QualityKernels::Stage::compare) return deliver();
        std::lock_guard guard(mutex);
        held.push_back(std::move(deliver));
    });
    const auto started = std::chrono::steady_clock::now();
    const Result failed = measure(probe, args(64, 64), probe.generationToken());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << "bounded by the budget";
    kernels.setCallbackHook(nullptr);
    EXPECT_FALSE(failed.has_value());
    {
        std::lock_guard guard(mutex);
        EXPECT_EQ(held.size(), 1u) << "the compare was reached";
        for (auto& d : held) d();
    }
    const Result next = measure(probe, args(64, 64), probe.generationToken());
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->size(), 2u);
}

TEST(ZorvikQualityImages, OneOperationAtATime) {
    auto images = ZorvikQualityImages::make();
    ASSERT_TRUE(images);
    auto src = detailed(1920, 1080, 0);
    // The first request can be done before the second is made when this thread
    // is held up (a loaded machine), and then the second is rightly taken: such
    // a round is waited out and tried again, a bounded number of times.
    bool refused = false;
    QualityPixel out;
    for (int round = 0; round < 50 && !refused; ++round) {
        Catch<QualityPixel> first;
        images->scaleImage(src, 1280, 720, first.callback());
        Catch<QualityPixel> second;
        images->scaleImage(src, 640, 360, second.callback());
        const bool answered = second.ready(std::chrono::milliseconds(0));
        ASSERT_TRUE(answered || second.ready());
        const QualityPixel taken = second.get();
        if (answered && !taken) {
            refused = true; // answered at once, on this thread
            EXPECT_EQ(second.calls.load(), 1);
        } else {
            EXPECT_TRUE(taken) << "a request that was taken completes with its picture";
        }
        ASSERT_TRUE(first.ready());
        out = first.get();
        ASSERT_TRUE(out);
    }
    EXPECT_TRUE(refused) << "a second request was never refused while the first was in flight";
    EXPECT_EQ(out->format, PictureFormat::yuv420f);
    EXPECT_EQ(out->width, 1280);
    EXPECT_EQ(out->height, 720);
    // Free again: 4:4:4, a duplicate, and a duplicate of a 4:2:0 picture.
    Catch<QualityPixel> full;
    images->scaleImage(src, 640, 360, true, full.callback());
    ASSERT_TRUE(full.ready());
    auto f = full.get();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->format, PictureFormat::yuv444f);
    Catch<QualityPixel> dup;
    images->duplicateImage(src, dup.callback());
    ASSERT_TRUE(dup.ready());
    auto d = dup.get();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->format, PictureFormat::bgra);
    EXPECT_EQ(d->width, 1920);
    Catch<QualityPixel> dup420;
    images->duplicateImage(out, dup420.callback());
    ASSERT_TRUE(dup420.ready());
    EXPECT_EQ(dup420.get(), nullptr);
}

TEST(ZorvikQualityImages, ACompletionMayStartTheNextOperation) {
    auto images = ZorvikQualityImages::make();
    ASSERT_TRUE(images);
    auto src = detailed(320, 180, 0);
    Catch<QualityPixel> second;
    images->scaleImage(src, 160, 90 + 2, [&](QualityPixel p) {
        EXPECT_TRUE(p);
        images->scaleImage(src, 64, 36, second.callback());
    });
    ASSERT_TRUE(second.ready());
    EXPECT_TRUE(second.get()) << "busy was cleared before the completion";
}

} // namespace
} // namespace ZorvikHEVCQuality
