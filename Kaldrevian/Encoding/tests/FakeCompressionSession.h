#pragma once
// A compression session double for the cases libx265 cannot be made to show here:
// a hardware session, a session that never answers, outputs finishing out of
// order, a refused encode call and a property that reads back other than set.
#include "Platform/Video/CompressionSession.h"

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>

namespace Kaldrevian::Testing {

class FakeCompressionSession : public Platform::Video::CompressionSession {
public:
    using PropertyValue = Platform::Video::PropertyValue;
    struct Call {
        Platform::Video::MediaTime pts;
        bool force;
        Platform::Video::OutputHandler handler;
    };

    bool hardware = false;
    std::optional<std::int64_t> expectedFrameRateReadsBack; // as a real encoder that rounds
    std::optional<std::int64_t> averageBitRateReadsBack;
    std::function<void()> duringInvalidate;                   // a session that takes its time to end
    std::atomic<bool> invalidating{false};
    std::vector<std::int64_t> failEncodeCalls;                // 1-based call numbers refused
    std::map<std::string, PropertyValue> properties;
    std::vector<std::pair<std::string, PropertyValue>> sets;
    std::vector<Call> calls; // kept until answered by the test
    bool invalidated = false;
    bool answerAtOnce = false; // a responding session: every call answered inside encodeFrame
    std::optional<std::map<std::string, Platform::Video::SupportedProperty>> supported =
        std::map<std::string, Platform::Video::SupportedProperty>{};

    std::int32_t setProperty(std::string_view key, const PropertyValue& v) override {
        std::lock_guard lock(mutex);
        sets.emplace_back(std::string(key), v);
        properties[std::string(key)] = v;
        return 0;
    }
    std::int32_t copyProperty(std::string_view key, std::optional<PropertyValue>& out) override {
        std::lock_guard lock(mutex);
        if (key == Platform::Video::PropertyKey::usingHardwareAcceleratedVideoEncoder) { out = PropertyValue(hardware); return 0; }
        if (key == Platform::Video::PropertyKey::expectedFrameRate && expectedFrameRateReadsBack) {
            out = PropertyValue(*expectedFrameRateReadsBack);
            return 0;
        }
        if (key == Platform::Video::PropertyKey::averageBitRate && averageBitRateReadsBack) {
            out = PropertyValue(*averageBitRateReadsBack);
            return 0;
        }
        auto it = properties.find(std::string(key));
        if (it == properties.end()) return Platform::Video::SessionStatus::propertyNotSupported;
        out = it->second;
        return 0;
    }
    std::optional<std::map<std::string, Platform::Video::SupportedProperty>> supportedProperties() override {
        std::lock_guard lock(mutex);
        return supported;
    }
    std::int32_t prepareToEncodeFrames() override { return 0; }
    std::int32_t encodeFrame(Platform::Video::PixelBufferRef, Platform::Video::MediaTime pts, Platform::Video::MediaTime,
                             bool force, Platform::Video::OutputHandler handler) override {
        std::unique_lock lock(mutex);
        ++encodeCalls;
        if (std::find(failEncodeCalls.begin(), failEncodeCalls.end(), encodeCalls) != failEncodeCalls.end())
            return Platform::Video::SessionStatus::encoderMalfunction;
        calls.push_back({pts, force, std::move(handler)});
        const std::size_t index = calls.size() - 1;
        const bool now = answerAtOnce;
        lock.unlock();
        if (now) answer(index, index == 0);
        return 0;
    }
    std::int32_t completeFrames() override { return 0; }
    void invalidate() override {
        invalidating = true;
        if (duringInvalidate) duringInvalidate();
        std::lock_guard lock(mutex);
        invalidated = true;
    }

    std::size_t pending() {
        std::lock_guard lock(mutex);
        return calls.size();
    }
    // Answers call number index (0-based, in call order) with a small sample.
    void answer(std::size_t index, bool key = false) {
        Platform::Video::OutputHandler handler;
        {
            std::lock_guard lock(mutex);
            handler = std::move(calls.at(index).handler);
        }
        auto sample = std::make_shared<Platform::Video::EncodedSample>();
        sample->data = {0, 0, 0, 2, 0x02, static_cast<std::uint8_t>(index)};
        sample->notSync = !key;
        if (handler) handler(0, 0, sample);
    }

    std::mutex mutex;
    std::int64_t encodeCalls = 0;
};

// Installs a factory that hands out the given session (RAII).
class ScopedSessionFactory {
public:
    explicit ScopedSessionFactory(std::shared_ptr<Platform::Video::CompressionSession> session) {
        previous_ = Platform::Video::CompressionSession::installFactory(
            [session](std::int32_t, std::int32_t, const std::optional<Platform::Video::EncoderSpecification>&) {
                return std::make_pair(std::int32_t{0}, session);
            });
    }
    ~ScopedSessionFactory() { Platform::Video::CompressionSession::installFactory(std::move(previous_)); }

private:
    Platform::Video::CompressionSession::Factory previous_;
};

} // namespace Kaldrevian::Testing
