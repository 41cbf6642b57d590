#pragma once
// A short H.264 clip in an MP4 file, made with GStreamer for the player's tests.
#include <filesystem>
#include <string>

namespace Testing {

// `frames` frames of the test pattern at 30 per second, a key frame every `keyInterval` frames (0: the
// encoder's own choice); false (with why) when it cannot be made.
bool writeTestClip(const std::filesystem::path& file, int frames, int width, int height, std::string* why = nullptr,
                   int keyInterval = 0);

} // namespace Testing
