#pragma once
// Which HEVC decoder the PC's stream displays use: the user default
// "WindowsVideoDecoder", "automatic" (VAAPI when a device opens, else
// software; the default) or "hardware" (a session that is not on the GPU
// counts as a failed creation).
#include "Platform/Video/CompressionSession.h"
#include <memory>

namespace Platform {
class UserDefaults;
namespace Video {
class HEVCDecoderSession;
}
} // namespace Platform

namespace WindowsRemoteClient {

inline constexpr const char* kWindowsVideoDecoderKey = "WindowsVideoDecoder";
enum class WindowsVideoDecoder { automatic, hardware };

// Read at each session creation; anything but "hardware" is automatic.
WindowsVideoDecoder windowsVideoDecoder();
// Tests: the defaults read instead of the standard ones (none: the standard ones again).
void useDefaultsForVideoDecoder(Platform::UserDefaults* defaults);

// A session as the setting allows; none with the status in *status
// (libavcodec's code, or AVERROR(ENODEV) for a software session where
// hardware is required).
std::unique_ptr<Platform::Video::HEVCDecoderSession> makeWindowsDecoderSession(
    const Platform::Video::FormatDescription& format, bool bgra, int* status);

} // namespace WindowsRemoteClient
