// Text composition: the local copy, marked text and the key edits it plays.
#include "Kaldrevian/ViewerInput/DesktopTextComposition.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <vector>

namespace Kaldrevian {

void PrintTo(const DesktopTextComposition::Edit& e, std::ostream* os) {
    *os << "{" << e.leftBefore << ", " << e.backspaces << ", \"" << e.text << "\", " << e.leftAfter << "}";
}

namespace {

using C = DesktopTextComposition;
using E = C::Edit;
using R = C::Range;
constexpr std::int64_t none = C::notFound;
constexpr std::int64_t nsNotFound = 0x7fffffffffffffff;

C state(std::string sent, std::string document, R marked, R selection) {
    C c;
    c.sent = std::move(sent);
    c.document = std::move(document);
    c.markedRange = marked;
    c.selection = selection;
    return c;
}

TEST(DesktopTextComposition, TheEmptyState) {
    const C c;
    EXPECT_EQ(C::notFound, nsNotFound);
    EXPECT_EQ(c.sent, "");
    EXPECT_EQ(c.document, "");
    EXPECT_EQ(c.origin, 0);
    EXPECT_EQ(c.markedRange, (R{nsNotFound, 0}));
    EXPECT_EQ(c.selection, (R{0, 0}));
    EXPECT_FALSE(c.hasMarkedText());
}

TEST(DesktopTextComposition, CommitsGiveTheShortestEdit) {
    struct Case {
        const char* what;
        C before;
        std::function<std::optional<E>(C&)> act;
        std::optional<E> edit;
        std::string sentAfter;
        R selectionAfter;
    };
    const Case cases[] = {
        {"가 from the empty state", C{}, [](C& c) { return c.edit("가", {none, 0}); }, E{0, 0, "가", 0}, "가", {1, 0}},
        {"X in place of b in abc", state("abc", "abc", {none, 0}, {3, 0}), [](C& c) { return c.edit("X", {1, 1}); },
         E{1, 1, "X", 0}, "aX", {2, 0}},
        {"X in place of b while Y is marked", state("ab", "abY", {2, 1}, {3, 0}),
         [](C& c) { return c.edit("X", {1, 1}); }, E{0, 1, "XY", 1}, "aX", {2, 0}},
        {"a decomposed 가 over a precomposed one", state("\uAC00", "\uAC00", {none, 0}, {1, 0}),
         [](C& c) { return c.edit("\u1100\u1161", {0, 1}); }, E{0, 0, "", 0}, "\u1100\u1161", {2, 0}},
        {"delete backward at the start", state("", "", {none, 0}, {0, 0}), [](C& c) { return c.deleteBackward(); },
         E{0, 1, "", 0}, "", {0, 0}},
        {"delete backward of a committed character", state("ab", "ab", {none, 0}, {2, 0}),
         [](C& c) { return c.deleteBackward(); }, E{0, 1, "", 0}, "a", {1, 0}},
        {"delete backward of a whole emoji", state("a\U0001F600", "a\U0001F600", {none, 0}, {3, 0}),
         [](C& c) { return c.deleteBackward(); }, E{0, 1, "", 0}, "a", {1, 0}},
        {"delete backward of all the marked text", state("a", "ab", {1, 1}, {2, 0}),
         [](C& c) { return c.deleteBackward(); }, E{0, 0, "", 0}, "a", {1, 0}},
    };
    for (const auto& c : cases) {
        C comp = c.before;
        EXPECT_EQ(c.act(comp), c.edit) << c.what;
        EXPECT_EQ(comp.sent, c.sentAfter) << c.what;
        EXPECT_EQ(comp.document, comp.sent) << c.what;
        EXPECT_EQ(comp.selection, c.selectionAfter) << c.what;
        EXPECT_FALSE(comp.hasMarkedText()) << c.what;
    }
}

TEST(DesktopTextComposition, MarkedTextStaysLocalUntilCommitted) {
    C c;
    c.setMarkedText("ㅎ", {1, 0}, {none, 0});
    EXPECT_EQ(c.document, "ㅎ");
    EXPECT_EQ(c.markedRange, (R{0, 1}));
    EXPECT_EQ(c.selection, (R{1, 0}));
    EXPECT_EQ(c.sent, "");
    c.setMarkedText("하", {1, 0}, {none, 0});
    EXPECT_EQ(c.document, "하");
    EXPECT_EQ(c.markedRange, (R{0, 1}));
    EXPECT_EQ(c.edit("하", {none, 0}), (E{0, 0, "하", 0}));
    EXPECT_EQ(c.sent, "하");
    EXPECT_FALSE(c.hasMarkedText());

    // Cancelled marked text: back to what was sent.
    c.setMarkedText("ㄱ", {5, 3}, {none, 0}); // a selection past the text is clamped
    EXPECT_EQ(c.selection, (R{2, 0}));
    c.setMarkedText("", {0, 0}, {none, 0});
    EXPECT_EQ(c.document, "하");
    EXPECT_FALSE(c.hasMarkedText());
    EXPECT_EQ(c.selection, (R{1, 0}));

    // Deleting inside longer marked text shortens it and sends nothing.
    C d;
    d.setMarkedText("abc", {3, 0}, {none, 0});
    EXPECT_EQ(d.deleteBackward(), std::nullopt);
    EXPECT_EQ(d.document, "ab");
    EXPECT_EQ(d.markedRange, (R{0, 2}));
    EXPECT_EQ(d.selection, (R{2, 0}));
    EXPECT_EQ(d.sent, "");

    // With marked text, a caret at the start deletes nothing.
    C e;
    e.setMarkedText("ㅎ", {0, 0}, {none, 0});
    const C before = e;
    EXPECT_EQ(e.deleteBackward(), std::nullopt);
    EXPECT_EQ(e, before);
}

TEST(DesktopTextComposition, KeepsTheLast64CharactersSent) {
    C c;
    std::string all;
    for (int i = 0; i < 70; ++i) {
        const std::string ch(1, char('A' + i % 26));
        all += ch;
        ASSERT_EQ(c.edit(ch, {none, 0}), (E{0, 0, ch, 0}));
    }
    EXPECT_EQ(c.sent, all.substr(6));
    EXPECT_EQ(c.origin, 6);
    EXPECT_EQ(c.selection, (R{70, 0}));
    // Text the composition no longer holds.
    EXPECT_EQ(c.substring({5, 1}), std::nullopt);
    EXPECT_EQ(c.substring({6, 2}), all.substr(6, 2));
    const C before = c;
    EXPECT_EQ(c.edit("x", {5, 1}), std::nullopt);
    EXPECT_EQ(c, before);
}

TEST(DesktopTextComposition, RefusesUnusableRangesAndLongTexts) {
    const std::string limit(8192, 'a');
    C ok;
    EXPECT_TRUE(ok.edit(limit, {none, 0}));
    C c = state("a\U0001F600", "a\U0001F600", {none, 0}, {3, 0});
    const C before = c;
    EXPECT_EQ(c.edit(limit + "a", {none, 0}), std::nullopt);
    c.setMarkedText(limit + "a", {0, 0}, {none, 0});
    struct Case {
        const char* what;
        R range;
    };
    const Case unusable[] = {
        {"past the end", {4, 0}},
        {"longer than the text", {1, 3}},
        {"a negative length", {1, -1}},
        {"inside a surrogate pair", {2, 0}},
        {"ending inside a surrogate pair", {1, 1}},
        {"an overflowing length", {1, std::numeric_limits<std::int64_t>::max()}},
    };
    for (const auto& u : unusable) {
        EXPECT_EQ(c.substring(u.range), std::nullopt) << u.what;
        EXPECT_EQ(c.edit("x", u.range), std::nullopt) << u.what;
        c.setMarkedText("x", {1, 0}, u.range);
    }
    EXPECT_EQ(c, before);
    EXPECT_EQ(c.substring({1, 2}), "\U0001F600");
}

} // namespace
} // namespace Kaldrevian
