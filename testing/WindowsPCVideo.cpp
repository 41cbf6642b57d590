/*
 * Paints numbered desktop pictures, encodes them and delivers the results to a callback on the
 * main actor. Each encodeNext() call paints one picture, copies it into a fresh pixel buffer and
 * submits it. The encoder's callback then builds a Frame and posts it. Callbacks hold only a weak
 * reference to the Shared block, so a frame that finishes late is dropped once the source has
 * gone.
 */
#include "testing/WindowsPCVideo.h"

#include "Platform/Core/RunLoop.h"
#include "Platform/Video/CompressionSession.h"

#include <cstring>
#include <mutex>
#include <stdexcept>

namespace Testing {

using namespace Platform::Video;

struct WindowsPCVideo::Shared {
    std::mutex mutex;
    std::function<void(const Frame&)> onFrame; // cleared when the source goes
};

const std::uint8_t* WindowsPCVideo::paint(SyntheticDesktop& desktop, std::uint32_t number) {
    desktop.render(number);
    auto* pixels = const_cast<std::uint8_t*>(desktop.pixels().data());
    // The strip goes on after render(), over the rows from desktopHeight down, so the order of the
    // two steps matters.
    for (int y = desktopHeight; y < desktop.height(); ++y)
        for (int x = 0; x < desktop.width(); ++x) {
            // At a width of 1,280 the colours change at x = 427 and x = 854. 0x3366CC is stored as
            // CC 66 33 FF, blue first.
            std::uint32_t c = strip[std::min(2, x * 3 / desktop.width())];
            std::uint8_t* p = pixels + std::size_t(y) * std::size_t(desktop.stride()) + std::size_t(x) * 4;
            p[0] = std::uint8_t(c & 0xFF);
            p[1] = std::uint8_t((c >> 8) & 0xFF);
            p[2] = std::uint8_t((c >> 16) & 0xFF);
            p[3] = 0xFF;
        }
    // The pointer leads into the desktop's own pixels, which the next paint() overwrites.
    return pixels;
}

WindowsPCVideo::WindowsPCVideo(std::function<void(const Frame&)> onFrame, int frameRate)
    : shared_(std::make_shared<Shared>()), frameRate_(frameRate) {
    shared_->onFrame = std::move(onFrame);
    auto [status, session] = CompressionSession::create(width, height, std::nullopt);
    if (status != 0 || !session) throw std::runtime_error("no compression session");
    session->setProperty(PropertyKey::allowFrameReordering, PropertyValue(false));
    session->setProperty(PropertyKey::realTime, PropertyValue(true));
    session->setProperty(PropertyKey::expectedFrameRate, PropertyValue(frameRate_));
    session->setProperty(PropertyKey::averageBitRate, PropertyValue(std::int64_t{4'000'000}));
    session->prepareToEncodeFrames();
    session_ = std::move(session);
}

WindowsPCVideo::~WindowsPCVideo() {
    {
        // Clearing the callback before the session is invalidated means that frames still coming
        // out, or already posted, find nothing to call.
        std::lock_guard l(shared_->mutex);
        shared_->onFrame = nullptr;
    }
    if (session_) session_->invalidate();
}

void WindowsPCVideo::encodeNext() {
    const std::uint32_t number = next_++;
    paint(desktop_, number);
    auto picture = PixelBuffer::create(PixelFormat::bgra, width, height);
    // A failed allocation uses up the picture number but leaves a wanted key frame pending for the
    // next call.
    if (!picture) return;
    // Rows are copied one at a time because the two buffers may have different strides.
    for (int y = 0; y < height; ++y)
        std::memcpy(picture->plane(0) + std::size_t(y) * std::size_t(picture->stride(0)),
                    desktop_.pixels().data() + std::size_t(y) * std::size_t(desktop_.stride()), std::size_t(width) * 4);
    const bool key = keyframeWanted_;
    keyframeWanted_ = false;
    std::weak_ptr<Shared> weak = shared_;
    const int fps = frameRate_;
    session_->encodeFrame(picture, MediaTime::make(number, fps), MediaTime::make(1, fps), key,
                          [weak, number, fps](std::int32_t status, std::uint32_t, std::shared_ptr<const EncodedSample> s) {
                              if (status != 0 || !s || !s->format) return;
                              // Timestamps start at 1,000 seconds and follow the picture number,
                              // not the clock: number 45 at 30 fps gives 1001.5.
                              Frame f{s->format->parameterSets, s->data, !s->notSync, 1000.0 + number / double(fps), number};
                              Platform::MainActor::post([weak, f = std::move(f)] {
                                  auto shared = weak.lock();
                                  if (!shared) return;
                                  std::function<void(const Frame&)> cb;
                                  {
                                      std::lock_guard l(shared->mutex);
                                      // The callback is copied under the lock and called after its
                                      // release, since it may destroy the source, whose destructor
                                      // takes the same mutex.
                                      cb = shared->onFrame;
                                  }
                                  if (cb) cb(f);
                              });
                          });
}

} // namespace Testing
