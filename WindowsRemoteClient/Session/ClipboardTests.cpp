// The clipboard exchange with the PC, in virtual time.
#include "WindowsRemoteClient/Session/Clipboard.h"

#include "Platform/Core/Clock.h"
#include "Platform/Core/RunLoop.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace WindowsRemoteClient {
namespace {

// The texts below have to match those in the implementation character for character. kNotAllowed
// serves two cases: a begin without permission and a "denied" answer.
constexpr const char* kTooLarge = "보낼 수 있는 텍스트 크기를 넘었거나 지원하지 않는 문자가 있어요.";
constexpr const char* kNotAllowed = "PC에서 복사·붙여넣기를 허용해 주세요.";
constexpr const char* kNotSent = "클립보드를 전송하지 못했어요. 잠시 후 다시 시도해 주세요.";
constexpr const char* kNoAnswer = "클립보드 응답이 없어요. 다시 시도해 주세요.";

struct WindowsClipboardModel : ::testing::Test {
    // Declared first, so virtual time is in place before the clipboard is built and outlives it.
    Platform::ScopedVirtualClock clock;
    // Held by pointer so that a test can destroy the clipboard in the middle of an exchange.
    std::unique_ptr<WindowsClipboard> clipboard = std::make_unique<WindowsClipboard>();
    std::vector<ControlMessage> sent;
    // Set to false to make the channel refuse; `send` reads it at each call, so a test can switch
    // it at any point.
    bool channelTakes = true;
    WindowsClipboard::Send send = [this](const ControlMessage& m) {
        if (!channelTakes) return false;
        sent.push_back(m);
        return true;
    };

    void TearDown() override {
        // Destroying the clipboard cancels its time-out, so this has to come before the loop is
        // advanced and emptied.
        clipboard.reset();
        // The cancelled time-out ends on the main actor.
        Platform::MainActor::loop().advance(Platform::seconds(1));
        Platform::MainActor::loop().discardAll();
    }
    void advance(double s) { Platform::MainActor::loop().advance(Platform::seconds(s)); }
    static ControlMessage result(const UUID& id, const std::string& status) {
        return ControlMessage{ControlMessage::ClipboardResult{WindowsClipboardResult{id, status}}};
    }
    static ControlMessage text(const UUID& id, const std::string& t) {
        return ControlMessage{ControlMessage::ClipboardText{id, t}};
    }
    std::optional<std::string> notice() const { return clipboard->notice.get(); }
};

TEST_F(WindowsClipboardModel, SendingAText) {
    // Exactly the limit, so this also shows that 16,000 bytes still pass.
    const std::string largest(16'000, 'x');
    const auto id = clipboard->begin(largest, true, send);
    ASSERT_TRUE(id);
    ASSERT_EQ(sent.size(), 1u);
    const auto* t = sent[0].as<ControlMessage::ClipboardText>();
    ASSERT_TRUE(t);
    EXPECT_EQ(t->_0, *id);
    EXPECT_EQ(t->_1, largest);
    EXPECT_TRUE(clipboard->busy.get());
    // A text was given, so the exchange counts as a send; begin marks it as a fetch only when
    // there is none.
    EXPECT_FALSE(clipboard->pending()->reading);

    // A second exchange while busy changes nothing.
    clipboard->notice = std::string("shown");
    EXPECT_FALSE(clipboard->begin(std::nullopt, true, send));
    // The busy check comes before the send, so the refused fetch puts no message on the channel.
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(notice(), std::optional<std::string>("shown"));
    EXPECT_EQ(clipboard->pending()->id, *id);
    // Not allowed: the permission notice, even while busy.
    EXPECT_FALSE(clipboard->begin(std::nullopt, false, send));
    EXPECT_EQ(notice(), std::optional<std::string>(kNotAllowed));
    EXPECT_TRUE(clipboard->busy.get());

    // A text answering a send is ignored; "ok" ends it.
    clipboard->receive(text(*id, "from the PC"), true);
    // The id matches, but a text is taken only while reading, so the send stays open.
    EXPECT_TRUE(clipboard->busy.get());
    // The right status with a foreign id must not end the exchange.
    clipboard->receive(result(UUID::random(), "ok"), true);
    EXPECT_TRUE(clipboard->busy.get());
    clipboard->receive(result(*id, "ok"), false);
    EXPECT_TRUE(clipboard->busy.get()) << "not while the clipboard may not be used";
    clipboard->receive(result(*id, "ok"), true);
    EXPECT_FALSE(clipboard->busy.get());
    EXPECT_FALSE(clipboard->pending());
    EXPECT_EQ(notice(), std::optional<std::string>("PC에 클립보드를 보냈어요."));
    // `text` holds only what came from the PC; neither the text sent nor the ignored answer
    // reaches it.
    EXPECT_FALSE(clipboard->text.get());
    // The finished exchange's time-out does nothing.
    advance(7);
    // Seven seconds is past the six-second wait, so a time-out still alive would have replaced
    // this notice.
    EXPECT_EQ(notice(), std::optional<std::string>("PC에 클립보드를 보냈어요."));
}

TEST_F(WindowsClipboardModel, TextsThatMayNotCross) {
    EXPECT_TRUE(WindowsClipboard::acceptsText(std::string(16'000, 'x')));
    EXPECT_TRUE(WindowsClipboard::acceptsText(""));
    // The length 3 is needed because a string built from the bare literal would stop at the NUL.
    // The last sample is only 5,334 bytes long, far below the limit, so it is refused for its NULs
    // alone.
    for (const std::string& bad : {std::string(16'001, 'x'), std::string("a\0b", 3), std::string(5'334, '\0')}) {
        EXPECT_FALSE(WindowsClipboard::acceptsText(bad));
        EXPECT_FALSE(clipboard->begin(bad, true, send));
        EXPECT_EQ(notice(), std::optional<std::string>(kTooLarge));
    }
    // Three-byte characters past 16,000 bytes.
    std::string korean;
    // Each character takes three bytes, so 5,334 of them make 16,002 bytes, two over the limit.
    for (int i = 0; i < 5'334; ++i) korean += "\xEA\xB0\x80";
    EXPECT_FALSE(WindowsClipboard::acceptsText(korean)) << korean.size();
    // Texts are checked before a message is built, so none of the refused ones reached the
    // channel.
    EXPECT_TRUE(sent.empty());
    EXPECT_FALSE(clipboard->busy.get());

    // The text below is acceptable, so the failure can only come from the channel.
    channelTakes = false;
    EXPECT_FALSE(clipboard->begin(std::string("text"), true, send));
    EXPECT_EQ(notice(), std::optional<std::string>(kNotSent));
    EXPECT_FALSE(clipboard->busy.get());
    EXPECT_FALSE(clipboard->pending());
}

TEST_F(WindowsClipboardModel, AnswerStatuses) {
    struct Row {
        const char* status;
        std::optional<std::string> notice; // none: the request waits
    };
    // Statuses are matched exactly: "denied" ends the request, while "Denied" is unknown and
    // leaves it waiting.
    const Row rows[] = {
        {"denied", std::string(kNotAllowed)},
        {"busy", std::string("PC 클립보드가 사용 중이에요. 다시 시도해 주세요.")},
        {"invalid", std::string("이 텍스트는 전송할 수 없어요.")},
        {"tooLarge", std::string("이 텍스트는 전송할 수 없어요.")},
        {"unavailable", std::string("PC 클립보드를 사용할 수 없어요.")},
        {"Denied", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& r : rows) {
        const auto id = clipboard->begin(std::string("text"), true, send);
        ASSERT_TRUE(id) << r.status;
        clipboard->receive(result(*id, r.status), true);
        // Rows without a notice expect the exchange to stay open, so busy is the opposite of
        // having one.
        EXPECT_EQ(clipboard->busy.get(), !r.notice) << r.status;
        if (r.notice) {
            EXPECT_EQ(notice(), r.notice) << r.status;
        } else {
            // Ended by hand, since the next row's begin would return no id while this exchange is
            // open.
            clipboard->finish(std::nullopt);
        }
    }
}

TEST_F(WindowsClipboardModel, FetchingThePCsText) {
    // Gives begin an old notice to clear, which the check after sending relies on.
    clipboard->notice = std::string("old notice");
    const auto id = clipboard->begin(std::nullopt, true, send);
    ASSERT_TRUE(id);
    ASSERT_TRUE(sent.at(0).as<ControlMessage::ClipboardRequest>());
    EXPECT_EQ(sent.at(0).as<ControlMessage::ClipboardRequest>()->_0, *id);
    EXPECT_FALSE(notice());
    EXPECT_TRUE(clipboard->pending()->reading);

    // "ok" for a fetch keeps waiting for the text.
    clipboard->receive(result(*id, "ok"), true);
    EXPECT_TRUE(clipboard->busy.get());
    // A text is matched by id as well, so one for another request is dropped even during a fetch.
    clipboard->receive(text(UUID::random(), "someone else's"), true);
    EXPECT_TRUE(clipboard->busy.get());

    // Gives finish something to clear; without it the order of notice and text could not be
    // observed.
    clipboard->notice = std::string("while waiting");
    std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> seen;
    // Records the notice and the text together at each change, so the pairs show which of them
    // moved first.
    auto token = clipboard->changes.observe([&] { seen.emplace_back(clipboard->notice.get(), clipboard->text.get()); });
    clipboard->receive(text(*id, "from the PC"), true);
    EXPECT_FALSE(clipboard->busy.get());
    EXPECT_EQ(clipboard->text.get(), std::optional<std::string>("from the PC"));
    // The notice is cleared before the text is published.
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen.back(), (std::pair<std::optional<std::string>, std::optional<std::string>>(std::nullopt, "from the PC")));
    // Finds the first moment without a notice. Had the text been published before finish ran, that
    // pair would already contain it.
    const auto cleared = std::find_if(seen.begin(), seen.end(), [](const auto& s) { return !s.first; });
    ASSERT_NE(cleared, seen.end());
    EXPECT_FALSE(cleared->second) << "the notice went first";
    token.reset();

    // A received text over the rule keeps the old text.
    const auto again = clipboard->begin(std::nullopt, true, send);
    // One byte over the limit. The exchange still ends, with a notice, but the assignment to
    // `text` is never reached.
    clipboard->receive(text(*again, std::string(16'001, 'y')), true);
    EXPECT_EQ(notice(), std::optional<std::string>("받은 클립보드 텍스트를 표시할 수 없어요."));
    EXPECT_EQ(clipboard->text.get(), std::optional<std::string>("from the PC"));
    // finish never touches the text.
    clipboard->finish(std::string("ended"));
    EXPECT_EQ(clipboard->text.get(), std::optional<std::string>("from the PC"));
}

TEST_F(WindowsClipboardModel, NoAnswerWithinSixSeconds) {
    const auto id = clipboard->begin(std::nullopt, true, send);
    ASSERT_TRUE(id);
    clipboard->receive(result(*id, ""), true);
    // Just short of the wait; the further 0.2 s below brings the total to 6.1 s and crosses it.
    advance(5.9);
    EXPECT_TRUE(clipboard->busy.get());
    EXPECT_FALSE(notice());
    advance(0.2);
    EXPECT_FALSE(clipboard->busy.get());
    EXPECT_EQ(notice(), std::optional<std::string>(kNoAnswer));
    // A late answer is dropped.
    clipboard->receive(text(*id, "late"), true);
    // The time-out cleared the pending request, so receive returns before it looks at the message.
    EXPECT_FALSE(clipboard->text.get());

    // The time-out of an earlier exchange does not end a later one.
    const auto first = clipboard->begin(std::string("one"), true, send);
    // The second exchange starts at 3 s, which puts its own deadline at 9 s.
    advance(3);
    clipboard->receive(result(*first, "ok"), true);
    const auto second = clipboard->begin(std::string("two"), true, send);
    ASSERT_TRUE(second);
    // Now at 7 s, past the first deadline of 6 s but short of the second.
    advance(4);
    EXPECT_TRUE(clipboard->busy.get()) << "7 s after the first, 4 s after the second";
    // Reaches 9.5 s, so this time the second exchange's own wait has run out.
    advance(2.5);
    EXPECT_EQ(notice(), std::optional<std::string>(kNoAnswer));

    // A clipboard released while waiting: its time-out finds nothing.
    ASSERT_TRUE(clipboard->begin(std::nullopt, true, send));
    // Releases the shared pointer that the time-out refers to only weakly. Advancing past six
    // seconds then shows that it does not touch the destroyed clipboard.
    clipboard.reset();
    advance(7);
}

} // namespace
} // namespace WindowsRemoteClient
