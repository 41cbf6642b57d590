#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Platform {

// The system's clipboard: plain text, and a list of local files as file
// managers copy them.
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
    // The local files the clipboard holds as file URLs, in order; empty for
    // anything else (text, an image, nothing, no answer in time).
    virtual std::vector<std::filesystem::path> fileURLs() = 0;
    // Drops whatever the clipboard held, then makes this one file its content
    // for file managers to paste; answers whether the clipboard took it.
    virtual bool clearAndWriteFile(const std::filesystem::path& path) = 0;
};

} // namespace Platform
