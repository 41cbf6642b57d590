#pragma once
// The viewer's estimate of the PC's clock from probe and sample exchanges,
// for input stamps, and the bound on the PC's monotonic clock for frame timing.
#include "WindowsRemoteClient/Protocol/SessionReady.h"
#include "WindowsRemoteClient/Protocol/WindowsCoding.h"

#include "Kaldrevian/Transport/S1FrameTiming.h"

#include <cstdint>
#include <functional>
#include <optional>

namespace WindowsRemoteClient {

class WindowsControlChannel;

struct WindowsInputClockProbe {
    UUID sessionID;
    UUID epoch;
    UUID requestID;
    static auto wireFields() {
        using P = WindowsInputClockProbe;
        return std::tuple{Wire::field("sessionID", &P::sessionID), Wire::field("epoch", &P::epoch),
                          Wire::field("requestID", &P::requestID)};
    }
    WINDOWS_WIRE_RECORD(WindowsInputClockProbe)
};

struct WindowsInputClockSample {
    UUID sessionID;
    UUID epoch;
    UUID requestID;
    std::int64_t hostReceivedMS = 0;
    std::int64_t hostSentMS = 0;
    std::optional<std::int64_t> hostReceivedMonotonicUS;
    std::optional<std::int64_t> hostSentMonotonicUS;
    static auto wireFields() {
        using S = WindowsInputClockSample;
        using Wire::field;
        return std::tuple{field("sessionID", &S::sessionID),
                          field("epoch", &S::epoch),
                          field("requestID", &S::requestID),
                          field("hostReceivedMS", &S::hostReceivedMS),
                          field("hostSentMS", &S::hostSentMS),
                          field("hostReceivedMonotonicUS", &S::hostReceivedMonotonicUS),
                          field("hostSentMonotonicUS", &S::hostSentMonotonicUS)};
    }
    WINDOWS_WIRE_RECORD(WindowsInputClockSample)
};

struct WindowsInputClock {
    struct Pending {
        WindowsInputClockProbe probe;
        double sent = 0;   // uptime
        double wallMS = 0; // wall ms when made
    };
    struct Anchor {
        double hostMS = 0;
        double received = 0; // uptime
        double rttMS = 0;
        double elapsedMS = 0;
    };

    Kaldrevian::S1RemoteClock videoClock;
    std::optional<Pending> pending;
    std::optional<Anchor> anchor;
    std::optional<UUID> sessionID;
    std::optional<UUID> epoch;
    std::optional<double> nextProbe; // none: at once
    int burstRemaining = 3;

    void bind(const UUID& session, const UUID& displayEpoch, double now);
    std::optional<WindowsInputClockProbe> makeProbe(double now, double wallMS);
    void forgetProbe(const WindowsInputClockProbe& probe);
    bool receive(const WindowsInputClockSample& sample, double now);
    std::optional<std::int64_t> hostMilliseconds(double now) const;
    std::optional<std::int64_t> confidentHostMilliseconds(double now) const;
    // The return from the background: a new burst on the same session and epoch.
    void restartAfterBackground(double now);

    // What the probe and sample steps read of the viewer controller.
    struct Context {
        const SessionReady* ready = nullptr;
        std::optional<UUID> sessionID;
        bool background = false;
        bool ending = false;
        WindowsControlChannel* channel = nullptr;
        // Receives the video clock on the media-time base (the stream receiver's frame clock).
        std::function<void(const Kaldrevian::S1RemoteClock&)> frameClockSink;
        double uptime = 0;
        double wallMS = 0;
        std::optional<double> mediaTime; // the media clock; the same base as uptime when absent
    };
    struct Flags {
        bool inputClockAvailable = false;
        bool gamepadClockAvailable = false;
    };
    // The one-second tick's step; gives the refreshed flags when it got that far.
    std::optional<Flags> probeStep(const Context& context);
    // A received inputClockSample; gives the refreshed flags unless ignored.
    std::optional<Flags> sampleStep(const Context& context, const WindowsInputClockSample& sample);
};

} // namespace WindowsRemoteClient
