#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace Platform::X11 {

// Text on the X server's CLIPBOARD selection: taken with setText and served
// to other clients, and told when another client puts text there. One
// private connection and one thread of its own.
class Clipboard {
public:
    // Larger texts are neither served nor read.
    static constexpr std::size_t maximumBytes = 1 << 20;

    // Runs on the clipboard's thread with each text another client puts on
    // the CLIPBOARD (never with this object's own texts).
    using ChangeHandler = std::function<void(const std::string&)>;

    // None when the server cannot be opened; none as the name means $DISPLAY.
    static std::unique_ptr<Clipboard> open(const std::optional<std::string>& displayName, ChangeHandler onChange);
    ~Clipboard();
    Clipboard(const Clipboard&) = delete;
    Clipboard& operator=(const Clipboard&) = delete;

    // Any thread: this text becomes the CLIPBOARD's.
    void setText(std::string text);
    // The server went away.
    bool failed() const;

    struct Impl;

private:
    explicit Clipboard(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace Platform::X11
