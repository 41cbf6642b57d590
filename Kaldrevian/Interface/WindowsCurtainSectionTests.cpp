// The PC curtain section's states, read from a scripted PC session.
#include "Kaldrevian/Interface/WindowsCurtainSection.h"
#include "testing/ScriptedWindowsSession.h"

#include <gtest/gtest.h>

namespace Kaldrevian::Interface {
namespace {

using State = WindowsCurtainSectionState;

TEST(WindowsCurtainSection, EveryStateOfTheTable) {
    const std::string support = "컴퓨터 앱과 화면 가림 지원을 확인해 주세요.";
    const std::string control = "화면을 가리려면 원격 제어 연결이 필요해요.";
    const std::string hiding = "화면을 가리는 중…";
    const std::string showing = "화면을 다시 표시하는 중…";
    struct Row {
        const char* what;
        bool offered, usable, toggleable, active;
        std::optional<bool> requested;
        State expected;
    };
    const Row rows[] = {
        {"no support", false, false, false, false, std::nullopt, {false, false, false, support, std::nullopt, std::nullopt}},
        {"no support, even with control", false, true, true, false, std::nullopt, {false, false, false, support, std::nullopt, std::nullopt}},
        {"offered, down, view-only", true, true, false, false, std::nullopt, {false, false, false, std::nullopt, control, std::nullopt}},
        {"offered and controllable", true, true, true, false, std::nullopt, {false, true, false, std::nullopt, std::nullopt, std::nullopt}},
        {"hiding requested", true, true, true, false, true, {false, false, true, hiding, std::nullopt, std::nullopt}},
        {"showing requested", true, true, true, true, false, {true, false, true, showing, std::nullopt, std::nullopt}},
        {"up and usable", true, true, false, true, std::nullopt, {true, true, false, std::nullopt, std::nullopt, std::nullopt}},
        {"up, not usable: cannot come down from here", true, false, true, true, std::nullopt, {true, false, false, std::nullopt, std::nullopt, std::nullopt}},
        {"hiding requested, view-only", true, true, false, false, true, {false, false, true, hiding, control, std::nullopt}},
    };
    for (const auto& r : rows) {
        ::Testing::ScriptedWindowsSession pc;
        pc.state.curtainOffered = r.offered;
        pc.state.canUseCurtain = r.usable;
        pc.state.canToggleCurtain = r.toggleable;
        pc.state.curtainActive = r.active;
        pc.state.curtainRequested = r.requested;
        EXPECT_EQ(State::make(pc), r.expected) << r.what;
        // A notice goes with any state, as the PC wrote it.
        pc.state.curtainNotice = "%@ <b>windows.curtain.failed</b>";
        auto withNotice = r.expected;
        withNotice.notice = "%@ <b>windows.curtain.failed</b>";
        EXPECT_EQ(State::make(pc), withNotice) << r.what << " with a notice";
    }
}

} // namespace
} // namespace Kaldrevian::Interface
