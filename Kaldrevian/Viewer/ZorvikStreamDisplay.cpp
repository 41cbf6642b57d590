#include "Kaldrevian/Viewer/ZorvikStreamDisplay.h"
#include "Platform/Core/Log.h"
#include <atomic>

namespace Kaldrevian {

namespace {
const Platform::Log logger{"com.telvorani.kaldrevian.agent", "ZorvikStreamDisplay"};
void unsupportedOnce() {
    static std::atomic<bool> said{false};
    if (!said.exchange(true)) logger.notice("zorvik_stream_display_unsupported", {Platform::Log::pub("reason", "unsupported here")});
}
} // namespace

Platform::Duration HostClockTimebase::time() const {
    auto elapsed = hostTime() - anchorHost_;
    return anchorMedia_ + std::chrono::duration_cast<Platform::Duration>(elapsed * rate_);
}
void HostClockTimebase::setTime(Platform::Duration time) {
    anchorMedia_ = time;
    anchorHost_ = hostTime();
}
void HostClockTimebase::setRate(double rate) {
    anchorMedia_ = this->time();
    anchorHost_ = hostTime();
    rate_ = rate;
}

void ZorvikStreamDisplay::reset() {
    std::lock_guard guard(lock);
    pacing_ = false;
}

void ZorvikStreamDisplay::startPacing(const std::shared_ptr<Platform::UI::VideoSurface>&, int, const std::string&) {
    pacing_ = true;
    unsupportedOnce();
}

void ZorvikStreamDisplay::enqueue(const ZorvikStreamVideoFrame&, const std::string&) {
    std::lock_guard guard(lock);
    ++dropped_;
    unsupportedOnce();
}

bool ZorvikStreamDisplay::recoverDecoder(const std::string&, const std::shared_ptr<Platform::UI::VideoSurface>&, int) {
    unsupportedOnce();
    return false;
}

} // namespace Kaldrevian
