// The copy button's model over the real X clipboard of a private Xvfb,
// read back by xclip as another program would; the label's 2 s on virtual time.
#include "Kaldrevian/Diagnostics/CopyConnectionLogButton.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/Settings.h"
#include "Platform/X11/Clipboard.h"
#include "testing/ChildProcess.h"
#include "testing/TempDir.h"
#include "testing/Xvfb.h"
#include <gtest/gtest.h>

namespace Kaldrevian {
namespace {

using Platform::MainActor::loop;

class CopyLogButtonTest : public ::testing::Test {
protected:
    Platform::ScopedVirtualClock clock;
    Testing::TempDir tmp;
    Platform::UserDefaults defaults{tmp / "defaults.json"};
    OperationalDiagnostics diagnostics{&defaults};
    std::unique_ptr<Testing::Xvfb> xvfb;

    std::string readWithXclip() {
        Testing::Child out({"/usr/bin/xclip", "-o", "-display", xvfb->displayName(), "-selection", "clipboard"}, tmp / "xclip-out.log");
        EXPECT_EQ(out.wait(std::chrono::seconds(20)), std::optional<int>(0));
        return out.output();
    }
};

TEST_F(CopyLogButtonTest, APressPutsTheLogOnTheClipboardAndSaysSoForTwoSeconds) {
    std::string why;
    xvfb = Testing::Xvfb::start(320, 240, &why);
    if (!xvfb) ZORVIK_SERVER_UNAVAILABLE("Xvfb could not start: " << why);
    auto pasteboard = Platform::X11::ClipboardPasteboard::open(xvfb->displayName());
    ASSERT_TRUE(pasteboard);
    CopyConnectionLogButton button(diagnostics, pasteboard);
    EXPECT_FALSE(button.enabled()) << "no log yet";
    EXPECT_EQ(button.label(), "최근 연결 로그 복사");
    EXPECT_EQ(button.icon(), "edit-copy");
    button.press();
    EXPECT_FALSE(button.copied.get());

    diagnostics.storeFailureLog("attempt=ab12cd34 role=host\n연결이 끊겼어요");
    ASSERT_TRUE(button.enabled());
    button.press();
    EXPECT_TRUE(button.copied.get());
    EXPECT_EQ(button.label(), "연결 로그를 복사했어요");
    EXPECT_EQ(button.icon(), "object-select");
    EXPECT_EQ(readWithXclip(), *diagnostics.lastFailureLog.get()) << "exactly the log, header included";
    loop().advance(Platform::seconds(1.9));
    EXPECT_TRUE(button.copied.get());
    loop().advance(Platform::seconds(0.2));
    EXPECT_FALSE(button.copied.get());
    EXPECT_EQ(button.label(), "최근 연결 로그 복사");

    // A new log within the 2 s turns the label back at once; another change of the diagnostics does not.
    button.press();
    ASSERT_TRUE(button.copied.get());
    diagnostics.setSharing(true);
    EXPECT_TRUE(button.copied.get());
    diagnostics.storeFailureLog("another failure");
    EXPECT_FALSE(button.copied.get());
}

// A clipboard that refuses cannot be made of the real X one for a log of
// this size: this stand-in answers no.
struct RefusingPasteboard : Platform::Pasteboard {
    std::optional<std::string> text() override { return std::nullopt; }
    bool clearAndWrite(std::string) override { return false; }
    void observeChanges(ChangeHandler) override {}
    std::vector<std::filesystem::path> fileURLs() override { return {}; }
    bool clearAndWriteFile(const std::filesystem::path&) override { return false; }
};

TEST_F(CopyLogButtonTest, ARefusedWriteKeepsTheLabel) {
    diagnostics.storeFailureLog("failed");
    CopyConnectionLogButton button(diagnostics, std::make_shared<RefusingPasteboard>());
    button.press();
    EXPECT_FALSE(button.copied.get());
    EXPECT_EQ(button.label(), "최근 연결 로그 복사");
}

} // namespace
} // namespace Kaldrevian
