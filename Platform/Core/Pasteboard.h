#pragma once
#include <functional>
#include <optional>
#include <string>

namespace Platform {

// The system's text clipboard as the host model uses it: plain text only.
class Pasteboard {
public:
    virtual ~Pasteboard() = default;
    // The clipboard's text; none when it holds no text (an image, nothing)
    // or its owner did not answer in time.
    virtual std::optional<std::string> text() = 0;
    // Drops whatever the clipboard held, then makes this text its content;
    // answers whether the clipboard took it.
    virtual bool clearAndWrite(std::string text) = 0;
    // Told, on a thread of the pasteboard's own, of each text another
    // program puts on the clipboard (never of this object's own writes).
    using ChangeHandler = std::function<void(const std::string&)>;
    virtual void observeChanges(ChangeHandler handler) = 0;
};

} // namespace Platform
