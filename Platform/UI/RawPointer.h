#pragma once
// The relative pointer's X side, without Qt types: XInput 2 raw motion read on
// a connection of its own (the device's movement before acceleration and
// before the pointer stops at a screen edge; warps make none), and the
// pointer grab confined to the window, made on the window's own connection
// so the window keeps its button events. Main actor only.
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace Platform::UI {

class RawPointer {
public:
    // windowDisplay: the window's Xlib Display; window: its X window. None,
    // with the reason, when XInput 2 or the grab is not to be had.
    static std::unique_ptr<RawPointer> start(void* windowDisplay, unsigned long window, std::string* why = nullptr);
    // Lets go of the pointer and puts it back where it was at the start.
    ~RawPointer();
    RawPointer(const RawPointer&) = delete;
    RawPointer& operator=(const RawPointer&) = delete;

    // Readable when raw events wait.
    int fd() const;
    // The movement read since the last call (x, y; y grows downward); none when nothing moved.
    std::optional<std::pair<double, double>> drain();
    // Puts the pointer in the middle of the window once it comes within `margin` of an edge,
    // so that a move towards the edge is never stopped there.
    void recentre(int margin);

    struct State;

private:
    RawPointer() = default;
    std::unique_ptr<State> state_;
};

} // namespace Platform::UI
