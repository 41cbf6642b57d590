#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace Platform::X11 {

// The X client that holds the keyboard: the window with the input focus, its
// top-level window and the process that made it. The pid comes from the X
// server (X-Resource), never from a property the client sets.
struct FocusOwner {
    std::uint32_t focusWindow = 0;
    std::uint32_t topLevel = 0;
    std::int32_t pid = 0;
};

// One kept connection; used from one thread.
class FocusOwnerReader {
public:
    // $DISPLAY when empty.
    explicit FocusOwnerReader(const std::string& displayName = {});
    ~FocusOwnerReader();
    FocusOwnerReader(const FocusOwnerReader&) = delete;
    FocusOwnerReader& operator=(const FocusOwnerReader&) = delete;

    // None without a server, XRes, a focus window (None, PointerRoot) or a pid.
    std::optional<FocusOwner> read();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace Platform::X11
