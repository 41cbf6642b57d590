#pragma once
// The picture of the scripted Windows PC: a moving synthetic desktop with its
// frame number along the top and the known three-colour strip along the
// bottom, 1280 x 720 at 30 fps unless told, encoded by the project's libx265 compression
// session without frame reordering. A test double, never shipped.
#include "Platform/Core/ByteTypes.h"
#include "testing/SyntheticDesktop.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace Platform::Video {
class CompressionSession;
}

namespace Testing {

class WindowsPCVideo {
public:
    static constexpr int width = 1280, height = 720, desktopHeight = 600, fps = 30; // fps: the default rate
    // Dark grey, light grey and one colour, left to right.
    static constexpr std::uint32_t strip[3] = {0x202020, 0xE0E0E0, 0x3366CC};

    struct Frame {
        std::vector<Platform::Bytes> parameterSets; // with every key frame
        Platform::Bytes unit;                       // length-prefixed NAL units
        bool key = false;
        double timestamp = 0; // seconds
        std::uint32_t number = 0;
    };

    // Paints picture `number` (BGRA, width x height).
    static const std::uint8_t* paint(SyntheticDesktop& desktop, std::uint32_t number);

    // Encoded frames reach onFrame on the main actor, in order. Throws when
    // no compression session can be made.
    explicit WindowsPCVideo(std::function<void(const Frame&)> onFrame, int frameRate = fps);
    ~WindowsPCVideo();
    WindowsPCVideo(const WindowsPCVideo&) = delete;
    WindowsPCVideo& operator=(const WindowsPCVideo&) = delete;

    // Encodes and hands over one more picture (the caller paces them).
    void encodeNext();
    void requestKeyframe() { keyframeWanted_ = true; }
    std::uint32_t submitted() const { return next_; }

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<Platform::Video::CompressionSession> session_;
    SyntheticDesktop desktop_{width, height};
    std::uint32_t next_ = 0;
    int frameRate_ = fps;
    bool keyframeWanted_ = true;
};

} // namespace Testing
