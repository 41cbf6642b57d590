#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Core/Pasteboard.h"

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
    // Any thread: the CLIPBOARD becomes this data, offered under each target
    // name (such as "text/uri-list"). Nothing is taken when a part is over
    // maximumBytes.
    using Content = std::vector<std::pair<std::string, std::string>>;
    void setContent(Content content);
    // Any thread but the clipboard's: the CLIPBOARD's text now, asked of its
    // owner and waited for at most `timeout`. None when it holds no text (data
    // of another type, or bytes that are not UTF-8), its
    // owner did not answer in time or the server is gone; throws
    // Platform::Error for a text over maximumBytes.
    std::optional<std::string> readText(std::chrono::milliseconds timeout);
    // As readText, for the bytes of one target as its owner gives them.
    std::optional<std::string> readTarget(const std::string& target, std::chrono::milliseconds timeout);
    // The server went away.
    bool failed() const;

    struct Impl;

private:
    explicit Clipboard(std::unique_ptr<Impl> impl);
    std::optional<std::string> read(const std::string& target, std::chrono::milliseconds timeout);
    std::unique_ptr<Impl> impl_;
};

// The host model's pasteboard over the CLIPBOARD selection.
class ClipboardPasteboard : public Pasteboard {
public:
    // None when the server cannot be opened.
    static std::shared_ptr<ClipboardPasteboard> open(const std::optional<std::string>& displayName);
    std::optional<std::string> text() override;
    bool clearAndWrite(std::string text) override;
    void observeChanges(ChangeHandler handler) override;
    std::vector<std::filesystem::path> fileURLs() override;
    bool clearAndWriteFile(const std::filesystem::path& path) override;
    // The local files of a text/uri-list: file:// URLs with no host or
    // "localhost", percent-decoded to absolute paths; other lines are left out.
    static std::vector<std::filesystem::path> localFiles(const std::string& uriList);
    // file:// and the absolute path, every byte but unreserved ones and "/" percent-encoded.
    static std::string fileURL(const std::filesystem::path& path);
    // How long an owner may take to answer a read.
    static constexpr std::chrono::milliseconds answerTime{1000};

    struct Observer;
    ClipboardPasteboard(std::unique_ptr<Clipboard> clipboard, std::shared_ptr<Observer> observer);

private:
    std::unique_ptr<Clipboard> clipboard_;
    std::shared_ptr<Observer> observer_;
};

} // namespace Platform::X11
