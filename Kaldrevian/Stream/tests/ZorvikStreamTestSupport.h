#pragma once
// Shared by the stream engine's tests: a stream whose queue is the main
// actor's loop, so its timers run in virtual time.
#include "Kaldrevian/Stream/ZorvikStreamStream.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/RunLoop.h"
#include "testing/StreamChannelDouble.h"
#include <gtest/gtest.h>

namespace Kaldrevian::StreamTests {

using Platform::MainActor::loop;

inline Bytes pin(std::size_t size = 32, std::uint8_t fill = 7) { return Bytes(size, fill); }

inline ZorvikStreamStream::Settings settings(std::int64_t bitrate = 8'000'000,
                                             ZorvikStreamStutterTest test = ZorvikStreamStutterTest::off,
                                             ZorvikStreamTransport transport = ZorvikStreamTransport::webRTC) {
    ZorvikStreamStream::Settings s;
    s.enabled = true;
    s.clientPin = pin();
    s.track = "screen-0";
    s.fps = 60;
    s.bitrate = bitrate;
    s.transport = transport;
    s.stutterTest = test;
    return s;
}

// Hardware tests that answer at once: no hardware encoder, nothing abandoned.
inline ZorvikStreamStream::HardwareTests noHardware() {
    ZorvikStreamStream::HardwareTests t;
    t.available = [] { return false; };
    t.speed = [](std::int64_t, std::int64_t) { return ZorvikStreamHEVCEncoder::BenchmarkResult{}; };
    t.abandoned = [] { return std::int64_t{0}; };
    return t;
}

struct StreamFixture : ::testing::Test {
    Platform::ScopedVirtualClock clock;
    ZorvikStreamStream::HardwareTests hardware = noHardware();
    std::shared_ptr<::Testing::StreamChannelDouble> channel = std::make_shared<::Testing::StreamChannelDouble>();
    std::vector<ZorvikStreamOffer> offers;
    std::vector<std::string> failures;                                       // onFailure
    std::vector<std::pair<std::string, PeerTransportLoss>> transportFailures; // onTransportFailure
    std::vector<std::string> events;                                         // onReady, onTCPRoute in order
    std::vector<S2Feedback> feedback;

    void SetUp() override { loop().discardAll(); }
    void TearDown() override {
        // Closed, not only let go: a stream a callback still holds would keep
        // its encoder working into the process's exit.
        for (auto& s : made) {
            s->close();
            s->rtc->drainQueue();
        }
        loop().drain();
        made.clear();
        loop().discardAll();
    }

    std::shared_ptr<ZorvikStreamStream> make(bool host = true, ZorvikStreamStream::Services services = {}) {
        if (!services.makeQueue) services.makeQueue = [] { return ZorvikStreamQueue::mainRunLoop(); };
        if (!services.hardwareTests) services.hardwareTests = hardware;
        auto s = ZorvikStreamStream::create(host, services);
        s->onOffer = [this](const ZorvikStreamOffer& o) { offers.push_back(o); };
        s->onFailure = [this](const std::string& t) { failures.push_back(t); };
        s->onTransportFailure = [this](const std::string& t, PeerTransportLoss l) { transportFailures.emplace_back(t, l); };
        s->onReady = [this] { events.push_back("ready"); };
        s->onTCPRoute = [this](bool remote) { events.push_back(remote ? "route:remote" : "route:local"); };
        s->onS2Feedback = [this](const S2Feedback& f) { feedback.push_back(f); };
        made.push_back(s);
        return s;
    }
    // A host stream bound to the data channels, ready, its channel the double.
    std::shared_ptr<ZorvikStreamStream> readyHost(ZorvikStreamStutterTest test = ZorvikStreamStutterTest::off) {
        auto s = make(true);
        s->rtc->attach(channel);
        s->startOnQueue(settings(8'000'000, test));
        s->markReady();
        // Tests drive the tick themselves (tick()): its keep-alives, pings and
        // reports would otherwise join what the test counts on the channel.
        if (s->watchdog) s->queue->cancel(*s->watchdog);
        s->watchdog.reset();
        loop().drain();
        s->rtc->drainQueue();
        return s;
    }
    // Waits until a host's start-up policy exchange and initial probe are done
    // (it then runs the software encoder).
    static bool settle(ZorvikStreamStream& s) {
        return loop().runUntil(
            [&] {
                std::lock_guard guard(s.lock);
                return s.initialProbeComplete && !s.probing && !s.changingEncoderPolicy && !s.preparingEncoder &&
                       !s.encoderPreparation().pending();
            },
            Platform::seconds(20));
    }
    // The stream messages that reached the channel, without their 36-byte epoch.
    std::vector<Bytes> carried() const {
        std::vector<Bytes> out;
        for (auto& m : channel->messages()) out.emplace_back(m.begin() + ZorvikStreamRTCTransport::epochSize, m.end());
        return out;
    }
    // Lets the channel drain and waits for the transport's completions to reach the stream.
    bool drainChannel(const std::function<bool()>& done) {
        channel->setBuffered(0);
        return loop().runUntil(done, Platform::seconds(5));
    }

protected:
    std::vector<std::shared_ptr<ZorvikStreamStream>> made;
};

} // namespace Kaldrevian::StreamTests
