#pragma once
#include "Platform/Audio/Pulse.h"
#include "Platform/Core/DispatchQueue.h"
#include "Platform/Core/Task.h"
#include "Platform/Core/UUID.h"
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace Kaldrevian {

// The capture engine's audio-only stream: the monitor of the default sink at
// 48 kHz, 2 channels. Switches may overlap; a switch-off always wins over a
// switch-on still in progress, and at most one stream runs.
class SystemAudioCapture : public std::enable_shared_from_this<SystemAudioCapture> {
public:
    using SampleHandler = std::function<void(std::shared_ptr<const Platform::Audio::SampleBuffer>)>;
    using StopHandler = std::function<void(const std::string& error, const Platform::UUID& generation)>;

    // hasVideoStream answers (under the engine's own lock) whether a video
    // output stream is set; audio only starts beside one.
    static std::shared_ptr<SystemAudioCapture> create(Platform::Audio::Server server, std::function<bool()> hasVideoStream);
    ~SystemAudioCapture();

    // Throws Platform::CancellationError when overtaken, AudioError from the server.
    Platform::Task<void> setAudioCapture(bool on);

    SampleHandler onAudio;       // called on "Kaldrevian.capture.audio"
    StopHandler onAudioStopped;  // the stream stopped by itself

    Platform::UUID audioGeneration() const;
    bool hasAudioStream() const;

private:
    struct Stream;
    SystemAudioCapture(Platform::Audio::Server server, std::function<bool()> hasVideoStream);
    void deliver(const Stream* stream, const std::int16_t* samples, int frames, double time);
    void stoppedByItself(const Stream* stream, const std::string& reason);

    Platform::Audio::Server server_;
    std::function<bool()> hasVideoStream_;
    mutable std::mutex streamLock_;
    std::shared_ptr<Stream> audioStream_;
    Platform::UUID audioGeneration_;
    Platform::DispatchQueue audioQueue_{"Kaldrevian.capture.audio"};
    Platform::DispatchQueue serviceQueue_{"Kaldrevian.capture.audio.service"};
};

} // namespace Kaldrevian
