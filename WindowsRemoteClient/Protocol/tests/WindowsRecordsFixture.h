#pragma once
// Records the Windows protocol tests start from: a ready record that is valid
// and usable at the given viewer time, and an offer that serves "sillWebRTC".
#include "WindowsRemoteClient/Protocol/SessionReady.h"
#include "WindowsRemoteClient/Protocol/StreamOffer.h"

namespace WindowsRemoteClient::Fixture {

inline constexpr double kNowMS = 1'800'000'000'000.0;

inline UUID uuid(const char* text) { return *UUID::parse(text); }

// An encoder parameter the viewer may set to any value in minimum...maximum.
inline WindowsAdvancedVideoField tunableField(std::int64_t minimum, std::int64_t maximum) {
    WindowsAdvancedVideoField f;
    f.supported = true;
    f.modifiable = true;
    f.minimum = minimum;
    f.maximum = maximum;
    f.step = 1;
    return f;
}
inline const UUID kEpoch = uuid("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
inline const UUID kOtherEpoch = uuid("0B0C6E9A-4A3C-4D52-9D7B-3F1E2A5C8D10");

inline SessionReady ready() {
    SessionReady r;
    r.hostTimestampMS = kNowMS;
    r.videoTrackID = "video-1";
    r.displays = {Kaldrevian::RemoteDisplay{1, "Monitor", 1920, 1080}};
    r.geometry = Kaldrevian::DisplayGeometry{kEpoch, 1, 0, 0, 1920, 1080, 1920, 1080};
    r.capabilities = Kaldrevian::SessionCapabilities{true, true, true, false, false, false};
    r.screenLocked = false;
    return r;
}

inline WindowsZorvikStreamOffer offer(const char* presentation = "pacedBacklog") {
    WindowsZorvikStreamOffer o;
    o.id = uuid("5A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9");
    o.trackID = "video-1";
    o.presentation = presentation;
    return o;
}

} // namespace WindowsRemoteClient::Fixture
