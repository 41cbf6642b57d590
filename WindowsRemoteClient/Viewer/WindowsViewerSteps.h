#pragma once
// The viewer operations that the connection controller and the facade call
// but that are built with the viewer's tick, stream and failure files. Each
// step calls the viewer's own operation when the viewer has it; until then it
// does the part that needs nothing else, and says once what it leaves out.
// Internal to this folder.
#include "WindowsRemoteClient/Viewer/WindowsViewer.h"
#include "WindowsRemoteClient/Signalling/WindowsCloudSession.h"

#include "Platform/Core/Log.h"

#include <mutex>
#include <set>
#include <string>

namespace WindowsRemoteClient::ViewerSteps {

inline void noteNotHere(const char* event) {
    static std::mutex lock;
    static std::set<std::string> said;
    {
        std::lock_guard guard(lock);
        if (!said.insert(event).second) return;
    }
    Platform::Log("com.telvorani.kaldrevian.windows", "SessionLifetime").notice(event, {Platform::Log::pub("status", "unsupported here")});
}

template <class V = WindowsViewer> bool setBackgrounded(V& v, bool on) {
    if constexpr (requires { v.setBackgrounded(on); }) {
        return v.setBackgrounded(on);
    } else {
        if (v.backgrounded == on) return false;
        v.backgrounded = on;
        if (v.cloud) v.cloud->setBackgrounded(on);
        if (on) {
            v.connectionHealth = {};
            v.connectionDiagnosis = std::nullopt;
            v.networkSlow = false;
        }
        noteNotHere("windows_background_peer");
        return true;
    }
}

template <class V = WindowsViewer> void applyInteractive(V& v) {
    if constexpr (requires { v.applyInteractive(); }) {
        v.applyInteractive();
    } else if (!v.interactive) {
        v.connectionHealth = {};
        v.connectionDiagnosis = std::nullopt;
        v.networkSlow = false;
    }
}

template <class V = WindowsViewer> void restartForegroundClocks(V& v) {
    if constexpr (requires { v.restartForegroundClocks(); }) {
        v.restartForegroundClocks();
    } else {
        // The viewer's own times are wall seconds, its answer waits uptime.
        const double now = v.environment().wall(), up = v.environment().uptime();
        v.started = now;
        v.foregroundResumedAt = now;
        if (v.sessionModes->pending) {
            auto modes = v.sessionModes.get();
            modes.foregrounded(up);
            v.sessionModes = modes;
        }
        if (v.pendingDisplayFit) v.pendingDisplayFit->started = up;
        if (v.pendingVideoConfiguration) v.pendingVideoConfiguration->started = up;
    }
}

template <class V = WindowsViewer> void requestKeyframe(V& v, const UUID& generation) {
    if constexpr (requires { v.requestKeyframe(generation); }) v.requestKeyframe(generation);
    else noteNotHere("windows_keyframe_request");
}

template <class V = WindowsViewer> void frameRendered(V& v, const std::string& trackID) {
    if constexpr (requires { v.frameRendered(trackID); }) v.frameRendered(trackID);
    else noteNotHere("windows_frame_rendered");
}

} // namespace WindowsRemoteClient::ViewerSteps
