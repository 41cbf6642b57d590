// Chord names and the keyboard-and-mouse sheet's draft: its remap editor,
// the order of its messages and when it may be saved.
#include "Kaldrevian/ViewerInput/DesktopKeyNames.h"
#include "Kaldrevian/ViewerInput/InputProfileDraft.h"

#include <set>

#include <gtest/gtest.h>

namespace Kaldrevian {
namespace {

TEST(DesktopKeyChordName, SymbolsThenTheKeysName) {
    struct Case {
        std::uint16_t key;
        std::uint64_t modifiers;
        const char* text;
    };
    // The bits are 1 for ⌘, 2 for ⌥, 4 for ⌃ and 8 for ⇧, and the symbols come out as ⌃⌥⇧⌘
    // whatever the bit order, as 15 shows. Bits 16 and 32 add no symbol. Codes 10, 52 and 200 have
    // no name and fall back to "Key" and the number.
    for (const auto& c : std::vector<Case>{
             {53, 6, "⌃⌥Esc"}, {3, 5, "⌃⌘F"}, {49, 6, "⌃⌥Space"}, {8, 1, "⌘C"}, {10, 0, "Key 10"},
             {27, 0, "\u2212"}, {126, 15, "⌃⌥⇧⌘\u2191"}, {57, 16, "Caps Lock"}, {42, 0, "\\"}, {50, 0, "`"},
             {78, 8, "⇧Keypad \u2212"}, {123, 0, "\u2190"}, {124, 0, "\u2192"}, {125, 0, "\u2193"}, {122, 0, "F1"},
             {111, 4, "⌃F12"}, {36, 0, "Return"}, {76, 0, "Keypad Enter"}, {200, 2, "⌥Key 200"}, {52, 32, "Key 52"}}) {
        // The extra parentheses keep the comma inside the braces from splitting the macro's
        // arguments.
        EXPECT_EQ((DesktopKeyChord{c.key, c.modifiers}.displayName()), c.text) << c.key << "/" << c.modifiers;
    }
    const auto& names = desktopKeyNames();
    EXPECT_EQ(names.size(), 86u);
    std::set<std::uint16_t> codes;
    for (const auto& [code, name] : names) {
        // insert().second is false when the code is already in the set, so a code listed twice
        // fails here.
        EXPECT_TRUE(codes.insert(code).second) << "code " << code << " twice";
        EXPECT_FALSE(name.empty());
    }
}

// A plain call can stand inside the EXPECT macros, where a braced chord would need its own
// parentheses.
DesktopKeyChord chord(std::uint16_t key, std::uint64_t modifiers) { return {key, modifiers}; }

TEST(InputProfileDraftTest, AddEditRemoveAndRefusals) {
    InputProfileDraft d;
    EXPECT_EQ(d.source, chord(8, 1));
    EXPECT_EQ(d.destination, chord(8, 4));

    // A remap onto the input-source key is refused and leaves the list alone.
    d.source = chord(49, 6);
    // Key 49 with modifiers 6 is the default input-source chord, which the reset test below reads
    // back.
    d.addOrApply();
    EXPECT_EQ(d.notice, "입력 해제·전체 화면·한/영 단축키와 겹쳐요.");
    EXPECT_EQ(d.message(), "입력 해제·전체 화면·한/영 단축키와 겹쳐요.");
    EXPECT_TRUE(d.draft.remaps.empty());

    // A good one: both chords stay, the notice clears.
    d.source = chord(40, 1);
    d.destination = chord(40, 4);
    d.addOrApply();
    ASSERT_EQ(d.draft.remaps.size(), 1u);
    EXPECT_EQ(d.notice, std::nullopt);
    EXPECT_EQ(d.source, chord(40, 1));
    EXPECT_EQ(d.destination, chord(40, 4));
    EXPECT_TRUE(d.canSave("desktop.input.v1.ab"));

    // The same source again is a duplicate.
    d.destination = chord(11, 4);
    // The source is still 40 with 1, because a successful add leaves the editor's chords in place;
    // a different destination does not make the entry distinct.
    d.addOrApply();
    EXPECT_EQ(d.notice, "같은 입력 키를 중복 지정할 수 없어요.");
    EXPECT_EQ(d.draft.remaps.size(), 1u);

    // Editing an entry that keeps its own source replaces it in place.
    d.source = chord(1, 1);
    d.destination = chord(1, 4);
    d.notice.reset();
    d.addOrApply();
    ASSERT_EQ(d.draft.remaps.size(), 2u);
    const auto first = d.draft.remaps[0].id, second = d.draft.remaps[1].id;
    // edit() loads both chords of the entry. Only the destination is changed afterwards, from 4 to
    // 12, so the applied entry keeps its source and does not count as a duplicate of itself.
    d.edit(first);
    EXPECT_EQ(d.editing, first);
    EXPECT_EQ(d.source, chord(40, 1));
    d.destination = chord(40, 12);
    d.addOrApply();
    ASSERT_EQ(d.draft.remaps.size(), 2u);
    EXPECT_EQ(d.draft.remaps[0].id, first);
    EXPECT_EQ(d.draft.remaps[0].destination, chord(40, 12));
    EXPECT_EQ(d.editing, std::nullopt);

    // Removing another entry keeps the edit; removing the edited one ends it.
    d.edit(first);
    d.remove(second);
    EXPECT_EQ(d.editing, first);
    d.remove(first);
    EXPECT_EQ(d.editing, std::nullopt);
    EXPECT_TRUE(d.draft.remaps.empty());

    // An edit whose entry is gone appends.
    d.source = chord(2, 1);
    d.destination = chord(2, 4);
    d.addOrApply();
    const auto third = d.draft.remaps.back().id;
    d.edit(third);
    d.remove(third);
    // remove() has just cleared `editing`, so the old id is put back by hand to reach the case
    // where no entry matches it.
    d.editing = third;
    d.addOrApply();
    ASSERT_EQ(d.draft.remaps.size(), 1u);
    EXPECT_NE(d.draft.remaps[0].id, third);
}

TEST(InputProfileDraftTest, TheSixtyFifthRemapIsRefused) {
    InputProfileDraft d;
    // Keys 54 to 63 are skipped, so the list holds keys 0 to 53 and 64 to 73, which makes 54 + 10
    // = 64 entries. The next line checks that this many is still valid.
    for (std::uint16_t key = 0; d.draft.remaps.size() < 64; ++key)
        if (key < 54 || key > 63) d.draft.remaps.push_back({UUID::random(), chord(key, 8 | 2), chord(key, 4)});
    ASSERT_EQ(d.draft.validate(), std::nullopt);
    // Modifiers 13 repeat no listed source, since those all carry 10, yet the refusal uses the
    // duplicate text.
    d.source = chord(0, 1 | 4 | 8);
    d.addOrApply();
    EXPECT_EQ(d.notice, "같은 입력 키를 중복 지정할 수 없어요.");
    EXPECT_EQ(d.draft.remaps.size(), 64u);
}

TEST(InputProfileDraftTest, LocalChordConflictsResetAndSaving) {
    InputProfileDraft d;
    DesktopInputProfile applied;
    applied.shortcuts = DesktopInputShortcuts::original;
    applied.remaps.push_back({UUID::random(), chord(40, 1), chord(40, 4)});
    d.appear(applied);
    EXPECT_EQ(d.draft, applied);

    // Two local actions on one chord make the draft itself invalid, which blocks saving even with
    // a profile key.
    d.draft.fullscreen = d.draft.release;
    EXPECT_EQ(d.message(), "로컬 단축키가 겹치거나 사용할 수 없는 키예요.");
    EXPECT_FALSE(d.canSave("desktop.input.v1.ab"));
    d.notice = "같은 입력 키를 중복 지정할 수 없어요.";
    EXPECT_EQ(d.message(), "로컬 단축키가 겹치거나 사용할 수 없는 키예요.") << "the draft's own problem first";

    d.recordInputSource(chord(57, 0));
    EXPECT_EQ(d.draft.inputSource, chord(57, 0));
    EXPECT_EQ(d.draft.automaticInputSource, false);
    // Chords unlike the defaults show below that the reset leaves the editor's fields alone, while
    // the `editing` id set here must be cleared.
    d.source = chord(5, 1);
    d.destination = chord(5, 4);
    d.editing = d.draft.remaps[0].id;
    d.resetToDefaults();
    EXPECT_EQ(d.draft, DesktopInputProfile{});
    EXPECT_EQ(d.draft.automaticInputSource, true);
    EXPECT_EQ(d.draft.release, chord(53, 6));
    EXPECT_EQ(d.draft.fullscreen, chord(3, 5));
    EXPECT_EQ(d.draft.inputSource, chord(49, 6));
    EXPECT_EQ(d.editing, std::nullopt);
    EXPECT_EQ(d.notice, std::nullopt);
    EXPECT_EQ(d.source, chord(5, 1)) << "the editor's chords stay";
    EXPECT_EQ(d.destination, chord(5, 4));
    EXPECT_TRUE(d.canSave("desktop.input.v1.ab"));
    EXPECT_FALSE(d.canSave(std::nullopt)) << "no key for this computer";
}

TEST(InputProfileDraftTest, EnablingRules) {
    // `remote` is a default profile, so these cases also rely on remote being the default text
    // input.
    DesktopInputProfile remote, local;
    local.textInput = DesktopInputTextInput::local;
    struct Case {
        const DesktopInputProfile* applied;
        bool control, locked, video, supported, enabled;
    };
    // Rows two and three differ only in the profile: without host support the toggle stays on for
    // local text input. The last three rows each break one condition, in turn control, the
    // unlocked screen and video.
    for (const auto& c : std::vector<Case>{{&remote, true, false, true, true, true},
                                           {&remote, true, false, true, false, false},
                                           {&local, true, false, true, false, true},
                                           {&local, false, false, true, true, false},
                                           {&local, true, true, true, true, false},
                                           {&local, true, false, false, true, false}})
        EXPECT_EQ(inputSourceToggleEnabled(*c.applied, c.control, c.locked, c.video, c.supported), c.enabled)
            << c.control << c.locked << c.video << c.supported;
    EXPECT_TRUE(relativeMouseSupported(false, false, 1));
    // The Windows flag is true here and still ignored for a Mac host; further down, version 1 does
    // not help a PC whose own answer is false.
    EXPECT_FALSE(relativeMouseSupported(false, true, std::nullopt));
    EXPECT_FALSE(relativeMouseSupported(false, true, 2));
    EXPECT_TRUE(relativeMouseSupported(true, true, std::nullopt));
    EXPECT_FALSE(relativeMouseSupported(true, false, 1));
    EXPECT_TRUE(showsCapsLockCaption(true, remote));
    EXPECT_FALSE(showsCapsLockCaption(true, local));
    EXPECT_FALSE(showsCapsLockCaption(false, remote));
}

} // namespace
} // namespace Kaldrevian
