#pragma once
// A short H.264 clip in an MP4 file, made with GStreamer for the player's tests and benchmarks.
#include <cstdint>
#include <filesystem>
#include <string>

namespace Testing {

// `frames` frames of the test pattern at 30 per second, a key frame every `keyInterval` frames (0: the
// encoder's own choice); false (with why) when it cannot be made.
bool writeTestClip(const std::filesystem::path& file, int frames, int width, int height, std::string* why = nullptr,
                   int keyInterval = 0);

// The same player as the remote one, fed by GStreamer's own file source: playbin on the file's URI with
// fakesinks that do not wait for the clock, to the end of the stream. The frames that reached the video
// sink; false (with why) on an error or after `limitSeconds`.
bool decodeClipFromFile(const std::filesystem::path& file, std::uint64_t* frames, std::string* why = nullptr,
                        int limitSeconds = 300);

} // namespace Testing
