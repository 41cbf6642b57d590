#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace Platform::Session {
class InputMethod;
}

namespace Kaldrevian {

// One text input source as the system describes it.
struct InputSourceProperties {
    std::optional<std::string> id;
    std::optional<std::string> name; // localised name
    std::vector<std::string> languages;
    std::optional<bool> enabled, selectable, asciiCapable;
    bool keyboard = false; // of the keyboard input-source category
};

struct MacRemoteInputSourceDescriptor {
    std::string id;
    bool enabled = false, selectable = false, keyboard = false, korean = false, asciiCapable = false;

    // None for a source without an id.
    static std::optional<MacRemoteInputSourceDescriptor> make(const InputSourceProperties& source);
    bool isCandidate() const { return enabled && selectable && keyboard; }
    bool operator==(const MacRemoteInputSourceDescriptor&) const = default;
};

// Flips the host's keyboard input source between the last Korean and the
// last Latin source it has seen, and describes the current one. Main actor.
class MacRemoteInputSourceSelector {
public:
    static constexpr const char* noCurrentNotice = "이 컴퓨터의 현재 입력 소스를 확인하지 못했어요.";
    static constexpr const char* noKoreanNotice =
        "이 컴퓨터에 사용 가능한 한국어 입력 소스가 없어요. 데스크톱의 키보드 설정에서 확인해 주세요.";
    static constexpr const char* noLatinNotice =
        "이 컴퓨터에 사용 가능한 영문 입력 소스가 없어요. 데스크톱의 키보드 설정에서 확인해 주세요.";
    static constexpr const char* switchFailedNotice =
        "이 컴퓨터의 입력 소스를 전환하지 못했어요. 데스크톱의 입력 메뉴에서 상태를 확인해 주세요.";

    // The system's text-input-source services.
    struct System {
        std::function<std::optional<std::vector<InputSourceProperties>>()> listEnabled;
        std::function<std::optional<InputSourceProperties>()> current;
        // The Latin source in use, if any.
        std::function<std::optional<InputSourceProperties>()> currentASCIICapable;
        // False when the system reported an error.
        std::function<bool(const InputSourceProperties&)> select;
        // Said after a notice of a missing Korean source or a failed switch (what is missing here).
        std::function<std::string()> note;
    };
    // The keyboard's XKB layout groups on the X server ($DISPLAY when empty).
    // Hangul composition on X11 needs an input method, which this does not
    // switch: a layout group is what the X server switches by itself.
    static System xkbSystem(const std::string& displayName = {});
    // The engines of a running input method: its Korean engine and the Latin
    // engine used before it (IBus "hangul" and back, Fcitx the same).
    static System inputMethodSystem(std::shared_ptr<Platform::Session::InputMethod> method);
    // The desktop's: its input method when IBus or Fcitx runs, else the layout
    // groups with a note that names the missing input method.
    static System desktopSystem(const std::string& displayName = {});
    static constexpr const char* noInputMethodNote =
        "IBus나 Fcitx 입력기가 실행되고 있지 않아 키보드 배치만 바꿀 수 있어요. 한글을 입력하려면 입력기를 켜 주세요.";

    // Over the layout groups of $DISPLAY.
    MacRemoteInputSourceSelector();
    explicit MacRemoteInputSourceSelector(System system);

    // None on success, else one of the four notices.
    std::optional<std::string> toggle();
    struct Snapshot {
        std::string id, name, language;
        bool operator==(const Snapshot&) const = default;
    };
    std::optional<Snapshot> snapshot();

    enum class Failure { noCurrentSource, noKorean, noLatin };
    static std::variant<std::string, Failure> chooseTarget(const std::vector<MacRemoteInputSourceDescriptor>& descriptors,
                                                           const std::optional<std::string>& currentID,
                                                           const std::optional<std::string>& latinHint,
                                                           const std::optional<std::string>& koreanHint);
    // "ko", "en" or "other".
    static std::string language(const std::vector<std::string>& languages);
    static bool isKorean(const std::vector<std::string>& languages);

    std::optional<std::string> lastKoreanID;
    std::optional<std::string> lastLatinID;

private:
    std::optional<std::string> toggleSource();
    System system_;
};

} // namespace Kaldrevian
