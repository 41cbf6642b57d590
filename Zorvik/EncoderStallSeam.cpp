/*
 * Wraps compression sessions so that one picture of the process is held back for a set time.
 * installEncoderStallSeam puts a factory in place that makes the real session and hands it out
 * inside a StallingSession. That session forwards its calls, except that the first picture goes to
 * a sleeping thread instead of the encoder. Completing, invalidating or destroying the session
 * joins that thread before the real session is touched.
 */
#include "Zorvik/EncoderStallSeam.h"

#include "Platform/Video/CompressionSession.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace Zorvik {
namespace {

using namespace Platform::Video;

// Guards stallUsed, which all sessions share: two sessions encoding at once cannot both stall a
// picture.
std::mutex stallLock;
bool stallUsed = false; // one picture of the process stalls

class StallingSession final : public CompressionSession {
public:
    StallingSession(std::shared_ptr<CompressionSession> inner, std::chrono::seconds stall)
        : inner_(std::move(inner)), stall_(stall) {}
    // A std::thread destroyed while still joinable ends the process, so the join is needed even if
    // nobody completed or invalidated the session.
    ~StallingSession() override { waitForStalled(); }

    std::int32_t setProperty(std::string_view key, const PropertyValue& value) override {
        return inner_->setProperty(key, value);
    }
    std::int32_t copyProperty(std::string_view key, std::optional<PropertyValue>& value) override {
        return inner_->copyProperty(key, value);
    }
    std::optional<std::map<std::string, SupportedProperty>> supportedProperties() override {
        return inner_->supportedProperties();
    }
    std::int32_t prepareToEncodeFrames() override { return inner_->prepareToEncodeFrames(); }
    std::int32_t encodeFrame(PixelBufferRef picture, MediaTime pts, MediaTime duration, bool forceKeyFrame,
                             OutputHandler handler) override {
        {
            // Held just for the choice, so a picture that goes on to the real session is encoded
            // outside this lock.
            std::lock_guard lock(stallLock);
            if (!stallUsed) {
                stallUsed = true;
                std::fprintf(stderr, "zorvik host: test seam: this picture stays in the encoder for %lld s\n",
                             static_cast<long long>(stall_.count()));
                // Assigned at most once in the process, as stallUsed is never reset, so no running
                // thread is overwritten. The lambda takes copies and not the session. After the
                // sleep the handler hears of a dropped frame, with invalidSession and no output.
                stalled_ = std::thread([stall = stall_, handler = std::move(handler)] {
                    std::this_thread::sleep_for(stall);
                    if (handler) handler(SessionStatus::invalidSession, infoFrameDropped, nullptr);
                });
                // The caller sees the picture accepted; the failure reaches it through the handler
                // alone.
                return 0;
            }
        }
        return inner_->encodeFrame(std::move(picture), pts, duration, forceKeyFrame, std::move(handler));
    }
    std::int32_t completeFrames() override {
        waitForStalled();
        return inner_->completeFrames();
    }
    void invalidate() override {
        waitForStalled();
        inner_->invalidate();
    }

private:
    // As the real session joins its worker, which is inside the library.
    void waitForStalled() {
        std::lock_guard lock(joinLock_);
        // After a join the thread is no longer joinable, so invalidate followed by the destructor
        // waits once. A second caller meanwhile waits on the lock.
        if (stalled_.joinable()) stalled_.join();
    }

    std::shared_ptr<CompressionSession> inner_;
    std::chrono::seconds stall_;
    std::mutex joinLock_;
    std::thread stalled_;
};

} // namespace

void installEncoderStallSeam() {
    const char* value = std::getenv("ZORVIK_TEST_ENCODER_STALL_SECONDS");
    // Unset, or text without a leading number, gives 0 and installs nothing.
    const long seconds = value ? std::strtol(value, nullptr, 10) : 0;
    if (seconds <= 0) return;
    const auto stall = std::chrono::seconds(seconds);
    // Static because the lambda names it when it puts itself back, long after this function has
    // returned.
    static CompressionSession::Factory self;
    self = [stall](std::int32_t width, std::int32_t height, const std::optional<EncoderSpecification>& specification) {
        // The built-in factory makes the real session; it is reached by
        // taking this one out for the call (the factory has no other way in).
        static std::mutex making;
        std::lock_guard lock(making);
        CompressionSession::installFactory({});
        auto [status, session] = CompressionSession::create(width, height, specification);
        // Put back before the result is looked at, so a failed creation does not leave the seam
        // uninstalled.
        CompressionSession::installFactory(self);
        // A failure is passed on as it came, with no wrapper around a missing session.
        if (status != 0 || !session) return std::pair{status, std::move(session)};
        return std::pair<std::int32_t, std::shared_ptr<CompressionSession>>{
            status, std::make_shared<StallingSession>(std::move(session), stall)};
    };
    CompressionSession::installFactory(self);
}

} // namespace Zorvik
