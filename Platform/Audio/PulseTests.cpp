#include "Platform/Audio/Pulse.h"
#include "testing/PulseServer.h"
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <future>
#include <cmath>
#include <mutex>
#include <thread>

using namespace Platform::Audio;

namespace {
template <class P> bool waitFor(P pred, int ms = 5000) {
    for (int i = 0; i < ms / 10; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

// Runs work on its own thread; a hang fails the test instead of blocking it
// (the stuck thread is left behind, as a std::async future would wait for it).
template <class F> bool finishesWithin(std::chrono::milliseconds limit, F work) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    std::thread([done, work = std::move(work)]() mutable {
        work();
        done->set_value();
    }).detach();
    return finished.wait_for(limit) == std::future_status::ready;
}
} // namespace

TEST(PulseConnection, ListsSinksAndChangesDefaultAndMute) {
    Testing::PulseServer server({{"speakers", {{"device.bus", "pci"}, {"device.form_factor", "internal"}}},
                                 {"earbuds", {{"device.bus", "bluetooth"}}}});
    ZORVIK_REQUIRE_PULSE(server);
    auto c = Connection::open({server.address()});
    auto sinks = c->sinks();
    ASSERT_EQ(sinks.size(), 2u);
    EXPECT_EQ(sinks[0].name, "speakers");
    EXPECT_EQ(sinks[0].formFactor, "internal");
    EXPECT_EQ(sinks[1].bus, "bluetooth");
    EXPECT_EQ(sinks[1].monitorSource, "earbuds.monitor");
    EXPECT_EQ(c->sinkByIndex(sinks[1].index)->name, "earbuds");
    EXPECT_FALSE(c->sink("missing"));

    std::atomic<int> serverChanges{0}, sinkChanges{0};
    int id = c->addChangeObserver([&](Connection::Change ch) { (ch == Connection::Change::server ? serverChanges : sinkChanges)++; });
    ASSERT_TRUE(c->setDefaultSink("earbuds"));
    EXPECT_EQ(c->defaultSink(), "earbuds");
    EXPECT_FALSE(c->setDefaultSink("missing"));
    ASSERT_TRUE(c->setSinkMute("speakers", true));
    EXPECT_TRUE(c->sink("speakers")->muted);
    EXPECT_TRUE(waitFor([&] { return serverChanges > 0 && sinkChanges > 0; }));
    c->removeChangeObserver(id);
    EXPECT_FALSE(c->setSinkMute("missing", true));
}

TEST(PulseConnection, UnreachableServerThrows) {
    EXPECT_THROW(Connection::open({"unix:/nonexistent/zorvik-socket"}, Platform::seconds(1)), AudioError);
}

TEST(PulseCapture, ToneIntoTheDefaultSinkArrivesFromItsMonitor) {
    Testing::PulseServer server;
    ZORVIK_REQUIRE_PULSE(server);
    std::mutex m;
    double peak = 0;
    int frames = 0, maxBuffer = 0;
    double firstTime = 0;
    CaptureStream::Options options;
    options.server = {server.address()};
    CaptureStream capture(options, [&](const std::int16_t* s, int n, double t) {
        std::lock_guard<std::mutex> l(m);
        if (frames == 0) firstTime = t;
        frames += n;
        maxBuffer = std::max(maxBuffer, n);
        for (int i = 0; i < n * 2; ++i) peak = std::max(peak, std::fabs(double(s[i])));
    }, {});
    capture.start();
    double phase = 0;
    PlaybackStream::Options toneOptions;
    toneOptions.server = {server.address()};
    PlaybackStream tone(toneOptions, [&](float* out, int n) {
        for (int i = 0; i < n; ++i) {
            float v = 0.5f * float(std::sin(phase));
            phase += 2 * M_PI * 1000 / 48000;
            out[i * 2] = v;
            out[i * 2 + 1] = v;
        }
    });
    tone.start();
    EXPECT_TRUE(waitFor([&] { std::lock_guard<std::mutex> l(m); return peak > 8000 && frames > 9600; }));
    std::lock_guard<std::mutex> l(m);
    EXPECT_GT(peak, 8000);      // about half scale
    EXPECT_LE(maxBuffer, 480);
    EXPECT_GT(firstTime, 0);
    EXPECT_LT(std::fabs(firstTime - Platform::uptimeSeconds()), 10);
    auto timing = tone.timing();
    EXPECT_TRUE(timing.ioBuffer.has_value());
    EXPECT_EQ(tone.sinkName(), "zorvik_test");
}

TEST(PulseCapture, ServerLossIsReportedOnce) {
    Testing::PulseServer server;
    ZORVIK_REQUIRE_PULSE(server);
    std::atomic<int> stops{0};
    CaptureStream::Options lossOptions;
    lossOptions.server = {server.address()};
    CaptureStream capture(lossOptions, [](const std::int16_t*, int, double) {}, [&](const std::string&) { ++stops; });
    capture.start();
    ASSERT_TRUE(capture.isRunning());
    server.stop();
    EXPECT_TRUE(waitFor([&] { return stops.load() > 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(stops.load(), 1);
    EXPECT_FALSE(capture.isRunning());
    capture.stop();
}

TEST(PulseCapture, StreamMayBeDestroyedFromItsOwnStopHandler) {
    Testing::PulseServer server;
    ZORVIK_REQUIRE_PULSE(server);
    std::mutex m;
    std::unique_ptr<CaptureStream> capture;
    std::atomic<bool> destroyed{false};
    CaptureStream::Options options;
    options.server = {server.address()};
    // Started before it is shared: the stop handler takes `m` under the library's lock.
    auto started = std::make_unique<CaptureStream>(options, [](const std::int16_t*, int, double) {}, [&](const std::string&) {
        std::unique_ptr<CaptureStream> mine;
        {
            std::lock_guard<std::mutex> l2(m);
            mine = std::move(capture);
        }
        mine.reset(); // on the library's own thread
        destroyed = true;
    });
    started->start();
    {
        std::lock_guard<std::mutex> l(m);
        capture = std::move(started);
    }
    server.stop();
    EXPECT_TRUE(waitFor([&] { return destroyed.load(); }));
}

// A capture that never reached a server is torn down without hanging: after a
// refused connection, after a second failed start, and from another thread
// than the one that started it.
TEST(PulseCapture, FailedStartIsTornDownWithoutHanging) {
    for (int round = 0; round < 3; ++round) {
        CaptureStream::Options options;
        options.server = {"unix:/nonexistent/zorvik-socket"};
        auto capture = std::make_unique<CaptureStream>(options, [](const std::int16_t*, int, double) {}, [](const std::string&) {});
        EXPECT_THROW(capture->start(), AudioError);
        if (round > 0) {
            EXPECT_THROW(capture->start(), AudioError);
        }
        EXPECT_FALSE(capture->isRunning());
        ASSERT_TRUE(finishesWithin(std::chrono::seconds(10), [c = std::move(capture)]() mutable { c.reset(); })) << "round " << round;
    }
}

// The server goes while the stream's stop report may still be pending: the
// stream is destroyed at once, on another thread, without hanging.
TEST(PulseCapture, DestroyedRightAfterServerLossWithoutHanging) {
    for (int round = 0; round < 3; ++round) {
        Testing::PulseServer server;
        ZORVIK_REQUIRE_PULSE(server);
        auto stops = std::make_shared<std::atomic<int>>(0);
        CaptureStream::Options options;
        options.server = {server.address()};
        auto capture = std::make_unique<CaptureStream>(options, [](const std::int16_t*, int, double) {}, [stops](const std::string&) { ++*stops; });
        capture->start();
        ASSERT_TRUE(capture->isRunning());
        server.stop();
        if (round == 1) waitFor([&] { return !capture->isRunning(); });
        if (round == 2) waitFor([&] { return stops->load() > 0; });
        ASSERT_TRUE(finishesWithin(std::chrono::seconds(10), [c = std::move(capture)]() mutable { c.reset(); })) << "round " << round;
        EXPECT_LE(stops->load(), 1);
    }
}
