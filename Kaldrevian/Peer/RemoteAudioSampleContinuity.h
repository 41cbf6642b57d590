#pragma once

namespace Kaldrevian {

// Linear 96-frame crossfade state shared by the host's PCM queue (Int16 units
// held as floats) and the viewer's playout renderer (floats of ±1.0), so the
// output never steps between signal and silence or across a timeline jump.
struct RemoteAudioSampleContinuity {
    static constexpr int crossfadeFrames = 96;

    float left = 0;
    float right = 0;
    float anchorLeft = 0;
    float anchorRight = 0;
    bool available = true;
    int remaining = 0;

    void reset() { *this = RemoteAudioSampleContinuity{}; }

    // One frame through the crossfade; real tells whether the value is signal.
    // startNew forces a new crossfade (a jump in the timeline).
    void mix(float& l, float& r, bool real, bool startNew = false) {
        int steps;
        if (real != available || startNew) {
            anchorLeft = left;
            anchorRight = right;
            available = real;
            steps = crossfadeFrames;
        } else {
            available = real;
            steps = remaining;
            if (steps <= 0) {
                left = l;
                right = r;
                return;
            }
        }
        float w = float(steps) / crossfadeFrames;
        l = l * (1 - w) + anchorLeft * w;
        r = r * (1 - w) + anchorRight * w;
        left = l;
        right = r;
        remaining = steps - 1;
    }

    // One frame of fade to silence: decays from the last written sample.
    void fadeToSilence(float& l, float& r) {
        int steps;
        if (available) {
            anchorLeft = left;
            anchorRight = right;
            available = false;
            steps = crossfadeFrames;
        } else {
            steps = remaining;
            if (steps <= 0) {
                left = right = 0;
                l = r = 0;
                return;
            }
        }
        float w = float(steps) / crossfadeFrames;
        l = anchorLeft * w;
        r = anchorRight * w;
        left = l;
        right = r;
        remaining = steps - 1;
    }

    bool operator==(const RemoteAudioSampleContinuity&) const = default;
};

} // namespace Kaldrevian
