#pragma once
// The session check's Windows form: the main command's input script given to
// the window as a local user would, confirmed by what the PC reports back.
#include "Zorvik/SessionCheck.h"

#include <memory>
#include <optional>
#include <string>

namespace Zorvik {

class WindowsSessionCheck {
public:
    WindowsSessionCheck(std::shared_ptr<Kaldrevian::MacAssistanceViewer> viewer,
                        std::optional<SessionCheck::Options::LocalInput> input);

    // About every 50 ms on the main actor; true once the script is over.
    bool tick();
    // Prints the results; 0 when every check passed, else 1.
    int finish();

    // The PC's pointer report is within this many of its pixels of the target.
    static constexpr double pointerTolerance = 3;
    static constexpr const char* typedText = "hello from the viewer";
    // Sent to the PC's clipboard when it offers one; its text is fetched back.
    static constexpr const char* clipboardText = "clipboard from the viewer";

private:
    enum class Step { waiting, pointer, click, type, pressReturn, settle, clipboardSend, clipboardFetch, done };

    std::shared_ptr<Kaldrevian::MacAssistanceViewer> viewer_;
    std::optional<SessionCheck::Options::LocalInput> input_;
    Step step_ = Step::waiting;
    double startedAt_ = 0, stepAt_ = 0;
    std::size_t target_ = 0, seen_ = 0;
    bool moved_ = false, clicked_ = false, returnSent_ = false, gateBlocked_ = false;
    std::size_t typed_ = 0;
    bool typing_ = false;
    std::uint64_t sequenceBefore_ = 0;
    unsigned lastMask_ = 0;
    bool clipboardOffered_ = false, clipboardAsked_ = false;
    std::optional<std::string> clipboardSent_, clipboardReceived_;
};

} // namespace Zorvik
