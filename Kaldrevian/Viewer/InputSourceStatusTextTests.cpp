// The keyboard-and-mouse sheet's input-source line.
#include "Kaldrevian/Viewer/InputSourceStatusText.h"

#include <gtest/gtest.h>

namespace Kaldrevian {
namespace {

// Runs the free function alone, with no viewer. The facts are filled by position (localTextInput,
// localNotice, notice, language, name), so reordering the struct's fields would silently shift
// values between the four optional strings.
TEST(InputSourceStatusText, LocalNoticeLanguageAndName) {
    struct Case {
        const char* name;
        InputSourceFacts facts;
        std::string text;
    };
    // The first row also sets remote facts, to show that local composition hides them.
    const std::vector<Case> cases{
        {"local text input, no notice", {true, std::nullopt, "원격 알림", "ko", "2-Set Korean"}, "이 Mac의 입력기 사용"},
        {"local text input with its notice", {true, "이 Mac 입력기: 한글", std::nullopt, std::nullopt, std::nullopt},
         "이 Mac 입력기: 한글"},
        {"ko and a name", {false, std::nullopt, std::nullopt, "ko", "2-Set Korean"}, "한글 · 2-Set Korean"},
        {"en alone", {false, std::nullopt, std::nullopt, "en", std::nullopt}, "영문"},
        {"kor is no known language", {false, std::nullopt, std::nullopt, "kor", "2-Set Korean"}, "2-Set Korean"},
        {"the remote's notice first", {false, std::nullopt, "입력기를 바꾸지 못했어요", "ko", "2-Set Korean"},
         "입력기를 바꾸지 못했어요"},
        {"nothing known", {false, std::nullopt, std::nullopt, std::nullopt, std::nullopt}, ""},
        {"a %@ in a name is a name", {false, std::nullopt, std::nullopt, "en", "%@ ABC"}, "영문 · %@ ABC"},
    };
    // The cases share this one line, so the row's name in the message tells which of them failed.
    for (const auto& c : cases) EXPECT_EQ(inputSourceStatusText(c.facts), c.text) << c.name;
}

} // namespace
} // namespace Kaldrevian
