#include "WindowsRemoteClient/Session/MacRemotePlaybackAudioDevice.h"

#include "Platform/Core/Clock.h"
#include "Platform/Core/RunLoop.h"

#include <algorithm>
#include <cstring>

namespace WindowsRemoteClient {

// ---------------------------------------------------------------------------
// Ring and playout stack

void RemotePlaybackRing::push(const std::int16_t* samples, std::size_t frames) {
    std::lock_guard l(writers_);
    const std::uint64_t w = written_.load(std::memory_order_relaxed);
    const std::uint64_t r = read_.load(std::memory_order_acquire);
    const std::size_t n = std::min<std::size_t>(frames, capacityFrames - std::size_t(w - r));
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t at = std::size_t((w + i) % capacityFrames) * 2;
        samples_[at] = samples[i * 2];
        samples_[at + 1] = samples[i * 2 + 1];
    }
    written_.store(w + n, std::memory_order_release);
}

bool RemotePlaybackRing::pull(std::int16_t* out, std::size_t frames) {
    const std::uint64_t w = written_.load(std::memory_order_acquire);
    std::uint64_t r = read_.load(std::memory_order_relaxed);
    if (w - r > holdFrames) r = w - holdFrames / 2; // a backlog is latency: keep the newest stretch
    const std::size_t n = std::min<std::size_t>(frames, std::size_t(w - r));
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t at = std::size_t((r + i) % capacityFrames) * 2;
        out[i * 2] = samples_[at];
        out[i * 2 + 1] = samples_[at + 1];
    }
    std::memset(out + n * 2, 0, (frames - n) * 2 * sizeof(std::int16_t));
    read_.store(r + n, std::memory_order_release);
    return n > 0;
}

void RemotePlaybackRing::clear() {
    std::lock_guard l(writers_);
    read_.store(written_.load(std::memory_order_relaxed), std::memory_order_release);
}

std::size_t RemotePlaybackRing::queuedFrames() const {
    return std::size_t(written_.load(std::memory_order_acquire) - read_.load(std::memory_order_acquire));
}

int WindowsPlayoutStack::getPlayoutData(std::uint32_t& flags, const AudioTimeStamp&, int, std::uint32_t frames,
                                        AudioBufferList& list) {
    if (list.numberBuffers != 1 || list.buffers[0].numberChannels != 2 || !list.buffers[0].data ||
        list.buffers[0].dataByteSize < std::size_t(frames) * 4)
        return Kaldrevian::audioParameterError;
    if (!ring.pull(static_cast<std::int16_t*>(list.buffers[0].data), frames)) flags |= Kaldrevian::audioRenderOutputIsSilence;
    return 0;
}

void WindowsPlayoutStack::dispatchSync(const std::function<void()>& work) {
    if (audioThread_.isCurrent()) work();
    else audioThread_.sync(work);
}

} // namespace WindowsRemoteClient
