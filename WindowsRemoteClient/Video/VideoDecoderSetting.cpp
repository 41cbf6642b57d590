/*
 * Reads the decoder setting from the user defaults and creates decoder sessions that obey it,
 * refusing a software session when the setting demands hardware.
 */
#include "WindowsRemoteClient/Video/VideoDecoderSetting.h"
#include "Platform/Core/Settings.h"
#include "Platform/Video/HEVCDecoder.h"
#include <atomic>
#include <cerrno>

namespace WindowsRemoteClient {

namespace {
// Not owned: a replacement must stay alive until it is taken back with nullptr.
std::atomic<Platform::UserDefaults*> replacedDefaults{nullptr};
}

void useDefaultsForVideoDecoder(Platform::UserDefaults* defaults) { replacedDefaults = defaults; }

WindowsVideoDecoder windowsVideoDecoder() {
    Platform::UserDefaults* replaced = replacedDefaults;
    const auto value = (replaced ? *replaced : Platform::UserDefaults::standard()).string(kWindowsVideoDecoderKey);
    return value && *value == "hardware" ? WindowsVideoDecoder::hardware : WindowsVideoDecoder::automatic;
}

std::unique_ptr<Platform::Video::HEVCDecoderSession> makeWindowsDecoderSession(
    const Platform::Video::FormatDescription& format, bool bgra, int* status) {
    Platform::Video::HEVCDecoderSession::Options options;
    options.bgra = bgra;
    options.hardware = true;
    int code = 0;
    auto session = Platform::Video::HEVCDecoderSession::create(format, options, &code);
    // Hardware is requested under both settings, and creation may still yield a software session.
    // Automatic keeps that one; here it is dropped and reported as -ENODEV.
    if (session && windowsVideoDecoder() == WindowsVideoDecoder::hardware && !session->hardware()) {
        session.reset();
        code = -ENODEV;
    }
    if (status) *status = session ? 0 : code;
    return session;
}

} // namespace WindowsRemoteClient
