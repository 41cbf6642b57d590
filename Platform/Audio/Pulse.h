#pragma once
// PulseAudio (libpulse) behind plain C++: the control connection (sinks,
// default sink, mute, change events), a capture stream and a playback stream.
#include "Platform/Core/Clock.h"
#include "Platform/Core/Error.h"
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Platform::Audio {

class AudioError : public Error {
public:
    using Error::Error;
};

enum class SampleType { int16, int32, float32 };

// A linear PCM layout. Planar data holds the channels one after another.
struct Format {
    double sampleRate = 48000;
    int channels = 2;
    SampleType type = SampleType::int16;
    bool interleaved = true;
    int bytesPerSample() const { return type == SampleType::int16 ? 2 : 4; }
    int bytesPerFrame() const { return bytesPerSample() * channels; }
    bool operator==(const Format&) const = default;
};

// One captured buffer of system audio, as the capture side hands it on.
struct SampleBuffer {
    Format format;
    int frames = 0;
    std::vector<std::uint8_t> data;
    // Host-clock (system uptime) seconds of the first frame; NaN when unknown.
    double presentationTime = std::numeric_limits<double>::quiet_NaN();
    bool isValid() const { return frames > 0 && format.channels > 0 && data.size() >= size_t(frames) * size_t(format.bytesPerFrame()); }
};

struct Sink {
    std::uint32_t index = 0;
    std::string name;
    std::string description;
    std::string bus;         // "device.bus" ("bluetooth", "pci", "usb", ...)
    std::string formFactor;  // "device.form_factor" ("internal", "headphone", ...)
    std::string monitorSource;
    bool muted = false;
    bool available = true;   // not unplugged
    double configuredLatency = 0; // seconds
    bool operator==(const Sink&) const = default;
};

// The server to talk to: empty means libpulse's own choice ($PULSE_SERVER,
// then the user's session server). Never autospawns a server.
struct Server {
    std::string address;
};

class Connection {
public:
    enum class Change { sinks, server };

    // Throws AudioError when the server cannot be reached.
    static std::shared_ptr<Connection> open(const Server& server = {}, Duration timeout = seconds(5));
    ~Connection();

    bool isConnected() const;
    std::vector<Sink> sinks();
    std::optional<Sink> sink(const std::string& name);
    std::optional<Sink> sinkByIndex(std::uint32_t index);
    std::optional<std::string> defaultSink();
    bool setDefaultSink(const std::string& name);
    bool setSinkMute(const std::string& name, bool mute);

    // Called on the library's thread; never call back into this connection's
    // blocking operations from there.
    int addChangeObserver(std::function<void(Change)> observer);
    void removeChangeObserver(int id);

    struct Impl;
private:
    explicit Connection(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Records 48 kHz, 2 channels, signed 16-bit interleaved from a source (the
// monitor of the default sink unless told otherwise).
class CaptureStream {
public:
    struct Options {
        Server server;
        std::optional<std::string> source; // default: monitor of the default sink
        int framesPerBuffer = 480;          // largest buffer handed on
    };
    // Interleaved frames and the host-clock seconds of the first one.
    using DataHandler = std::function<void(const std::int16_t* samples, int frames, double captureTime)>;
    // The stream ended without stop(): the reason as text.
    using StopHandler = std::function<void(const std::string& reason)>;

    CaptureStream(Options options, DataHandler onData, StopHandler onStop);
    ~CaptureStream();
    void start(); // throws AudioError
    void stop();
    bool isRunning() const;

    struct Impl;
private:
    std::unique_ptr<Impl> impl_;
};

// Plays 48 kHz stereo float32 interleaved, pulled by a render callback on the
// library's real-time thread.
class PlaybackStream {
public:
    struct Options {
        Server server;
        std::optional<std::string> sink;   // default sink unless named
        double targetLatency = 0.02;       // seconds of buffered audio asked for
    };
    using RenderHandler = std::function<void(float* interleaved, int frames)>;
    using StopHandler = std::function<void(const std::string& reason)>;

    struct Timing {
        double sampleRate = 48000;
        std::optional<double> ioBuffer;       // seconds per request
        std::optional<double> deviceLatency;  // seconds, the sink's own latency
        double presentationLatency = 0;       // seconds until a written sample is heard
    };

    PlaybackStream(Options options, RenderHandler render, StopHandler onStop = {});
    ~PlaybackStream();
    void start(); // throws AudioError
    void stop();
    bool isRunning() const;
    Timing timing();
    std::optional<std::string> sinkName();

    struct Impl;
private:
    std::unique_ptr<Impl> impl_;
};

} // namespace Platform::Audio
