#pragma once
// What `zorvik-windows-wire lan --show` adds to the local-network run: the
// session's picture in a Qt window through the Windows video view (the PC's
// WebRTC track, or the stream display for the own stream), then one pointer
// move and one click at the centre, the screen switched off and on where the
// hellos agreed on session modes, and the user's end of the session. A test
// tool's part, not the product. Main actor only.
#include "WindowsRemoteClient/Protocol/ControlMessage.h"
#include "WindowsRemoteClient/Protocol/InputSender.h"
#include "WindowsRemoteClient/Protocol/SessionModes.h"
#include "WindowsRemoteClient/Protocol/SessionReady.h"
#include "WindowsRemoteClient/Protocol/StreamOffer.h"

#include "Kaldrevian/Transport/ZorvikStreamVideoPayload.h"

#include "Platform/Core/RunLoop.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace Platform {
namespace UI {
class Window;
}
namespace WebRTC {
class RemoteVideoTrack;
}
} // namespace Platform

namespace WindowsRemoteClient {
class NativePeer;
class VideoTouchView;
class ZorvikStreamDisplay;
} // namespace WindowsRemoteClient

namespace Testing {

class WindowsLanShow : public std::enable_shared_from_this<WindowsLanShow> {
public:
    struct Options {
        std::optional<std::filesystem::path> png; // the window's grab after the first frame
        double holdSeconds = 0;                   // the picture is shown at least this long before the end
    };
    // Starts Qt and shows the window; none (with the reason) without a display.
    static std::shared_ptr<WindowsLanShow> start(Options options, std::string* why);
    ~WindowsLanShow();
    WindowsLanShow(const WindowsLanShow&) = delete;
    WindowsLanShow& operator=(const WindowsLanShow&) = delete;

    // How the run ends: 0 when everything happened, else 1.
    std::function<void(int code)> finish;
    // Asks the PC for a keyframe of the running stream.
    std::function<void()> requestKeyframe;

    // The PC's hello was checked: the session modes are negotiated from it.
    void helloAccepted(const WindowsRemoteClient::SignalHello& pc, const std::string& requestedMode,
                       const WindowsRemoteClient::UUID& sessionID);
    void peerMade(const std::shared_ptr<WindowsRemoteClient::NativePeer>& peer);
    void videoTrack(const std::shared_ptr<Platform::WebRTC::RemoteVideoTrack>& track);
    // An accepted stream offer; the receiver's frames go to `streamFrame` (any thread).
    void streamOffer(const WindowsRemoteClient::WindowsZorvikStreamOffer& offer, bool realtimeSettingsAccepted);
    void streamFrame(const Kaldrevian::ZorvikStreamVideoFrame& frame);
    void control(const WindowsRemoteClient::ControlMessage& message);
    // A failure of the session: true when it is the end that follows the PC's sessionEnded.
    bool endedAsExpected() const { return stage_ == Stage::ended; }

private:
    enum class Stage { waitingForFrame, showing, switchingOff, switchingOn, holding, ending, ended };
    WindowsLanShow() = default;
    void firstFrame(int width, int height);
    void tick();
    void fail(const std::string& text);
    WindowsRemoteClient::WindowsModeContext modeContext() const;
    void sendInput();
    void sendNextScreenRequest();
    void endSession();

    Options options_;
    std::unique_ptr<Platform::UI::Window> window_;
    std::shared_ptr<WindowsRemoteClient::VideoTouchView> view_;
    std::shared_ptr<WindowsRemoteClient::ZorvikStreamDisplay> display_;
    std::shared_ptr<WindowsRemoteClient::NativePeer> peer_;
    std::string streamTrack_;
    std::optional<WindowsRemoteClient::UUID> sessionID_;
    std::optional<WindowsRemoteClient::SessionReady> ready_;
    WindowsRemoteClient::WindowsInputSender input_;
    WindowsRemoteClient::WindowsSessionModes modes_;
    Stage stage_ = Stage::waitingForFrame;
    double firstFrameAt_ = 0, stageAt_ = 0;
    bool grabbed_ = false;
    Platform::ScopedTimer ticker_;
};

} // namespace Testing
