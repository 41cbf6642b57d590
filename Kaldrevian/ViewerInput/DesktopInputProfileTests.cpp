// Input profiles: their key, JSON, validation and chord rules; key ownership.
#include "Kaldrevian/ViewerInput/DesktopInputProfile.h"
#include "Platform/Core/Bytes.h"
#include "Kaldrevian/ViewerInput/DesktopKeyOwnership.h"

#include "Platform/Core/Crypto.h"
#include "Platform/Core/Json.h"
#include "Platform/Core/Settings.h"
#include "testing/TempDir.h"

#include <gtest/gtest.h>

namespace Kaldrevian {
namespace {

using P = DesktopInputProfile;
using Chord = DesktopKeyChord;

// Rebuilds the digest part of a storage key from JSON text written out by hand, so the tests do
// not depend on the JSON writer.
std::string hex(const std::string& text) {
    const auto d = Platform::Crypto::sha256(Platform::toBytes(text));
    return Platform::hexString(ByteView(d.data(), d.size()));
}

// The id keeps its random default, so remaps built here do not collide by id unless a test copies
// one over.
DesktopKeyRemap remap(Chord from, Chord to) {
    DesktopKeyRemap r;
    r.source = from;
    r.destination = to;
    return r;
}

// Checks the key in two ways: against a fixed digest, which notices any change in the bytes
// hashed, and against a digest of the expected JSON text, which shows what those bytes are.
TEST(DesktopInputProfile, TheStorageKeyHashesTheCompactPair) {
    EXPECT_EQ(P::storageKey("registered-code", "abc"),
              "desktop.input.v1.f2e4c8a5e84c66cc3d5a4a29f4ee4c061bab5dfe987d1bacb13f40c8299fb84a");
    // Two brackets, one comma, 17 characters for the quoted owner and 5 for the quoted host make
    // 25, so there is no room for a space.
    EXPECT_EQ(std::string("[\"registered-code\",\"abc\"]").size(), 25u);
    EXPECT_EQ(P::storageKey("registered-code", "abc"), "desktop.input.v1." + hex("[\"registered-code\",\"abc\"]"));
    // The solidus as the platform encoder writes it.
    EXPECT_EQ(P::storageKey("u:d", "a/b"), "desktop.input.v1." + hex("[\"u:d\",\"a\\/b\"]"));
    // The same host under another owner gets its own key, so two owners do not share a profile.
    EXPECT_NE(P::storageKey("user-1:device", "abc"), P::storageKey("registered-code", "abc"));
}

TEST(DesktopInputProfile, TheDefaultProfileAndItsJSON) {
    const P profile;
    EXPECT_FALSE(profile.validate());
    auto json = Platform::Json::parse(profile.encode());
    std::set<std::string> keys;
    for (const auto& [k, value] : json.asObject()) keys.insert(k);
    EXPECT_EQ(keys, (std::set<std::string>{"shortcuts", "textInput", "systemKeys", "release", "fullscreen", "inputSource",
                                           "automaticInputSource", "relativeMouse", "remaps"}));
    // Fixes the field order and the compact form as well as the values; the set compared above
    // would not notice a reordering.
    EXPECT_EQ(Platform::toString(profile.encode()),
              "{\"shortcuts\":\"familiar\",\"textInput\":\"remote\",\"systemKeys\":\"fullscreen\","
              "\"release\":{\"key\":53,\"modifiers\":6},\"fullscreen\":{\"key\":3,\"modifiers\":5},"
              "\"inputSource\":{\"key\":49,\"modifiers\":6},\"automaticInputSource\":true,\"relativeMouse\":false,\"remaps\":[]}");
    P unset;
    unset.automaticInputSource.reset();
    // An unset optional is left out altogether, not written as null.
    EXPECT_EQ(Platform::toString(unset.encode()).find("automaticInputSource"), std::string::npos);
}

TEST(DesktopInputProfile, StoredProfilesLoadOrFallBack) {
    Testing::TempDir tmp;
    Platform::UserDefaults defaults(tmp / "d.json");
    const std::string key = P::storageKey("registered-code", "abc");
    // A profile without braces, remaps or automaticInputSource, so that each use can add or omit
    // the rest. Its values differ from the defaults, which makes a fallback easy to tell from a
    // successful load.
    const std::string base =
        "\"shortcuts\":\"original\",\"textInput\":\"local\",\"systemKeys\":\"focused\","
        "\"release\":{\"key\":53,\"modifiers\":6},\"fullscreen\":{\"key\":3,\"modifiers\":5},"
        "\"inputSource\":{\"key\":49,\"modifiers\":6},\"relativeMouse\":true";
    auto store = [&](const std::string& json) { defaults.setData(key, Platform::toBytes(json)); };

    store("{" + base + ",\"remaps\":[]}");
    auto read = P::load(key, defaults);
    EXPECT_EQ(read.shortcuts, P::Shortcuts::original);
    EXPECT_EQ(read.textInput, P::TextInput::local);
    // A missing field becomes unset although the member's initial value is true, and the two
    // behave differently below.
    EXPECT_FALSE(read.automaticInputSource); // unset, not true
    EXPECT_TRUE(read.relativeMouse);
    // Unset: Caps Lock still switches (with remote text input), Control+Space does not.
    read.textInput = P::TextInput::remote;
    EXPECT_TRUE(read.matchesInputSourceChord(57, 0));
    EXPECT_FALSE(read.matchesInputSourceChord(49, 4));

    struct Case {
        const char* what;
        std::string json;
    };
    // Each entry must load as the default profile. A missing remaps list is refused, unlike a
    // missing automaticInputSource. 65589 is 65536 + 53, so cutting it to 16 bits would give the
    // valid key 53; the case makes sure the number is refused instead. The invalid profile
    // decodes, but puts full screen on the release chord and is turned away by validate.
    const Case defaults_[] = {
        {"no remaps", "{" + base + "}"},
        {"an unknown systemKeys text", "{" + base + ",\"remaps\":[]}" },
        {"a negative key", "{\"shortcuts\":\"familiar\",\"textInput\":\"remote\",\"systemKeys\":\"fullscreen\","
                           "\"release\":{\"key\":-1,\"modifiers\":6},\"fullscreen\":{\"key\":3,\"modifiers\":5},"
                           "\"inputSource\":{\"key\":49,\"modifiers\":6},\"relativeMouse\":false,\"remaps\":[]}"},
        {"a key beyond 16 bits", "{\"shortcuts\":\"familiar\",\"textInput\":\"remote\",\"systemKeys\":\"fullscreen\","
                                 "\"release\":{\"key\":65589,\"modifiers\":6},\"fullscreen\":{\"key\":3,\"modifiers\":5},"
                                 "\"inputSource\":{\"key\":49,\"modifiers\":6},\"relativeMouse\":false,\"remaps\":[]}"},
        {"an invalid profile", "{\"shortcuts\":\"familiar\",\"textInput\":\"remote\",\"systemKeys\":\"fullscreen\","
                               "\"release\":{\"key\":53,\"modifiers\":6},\"fullscreen\":{\"key\":53,\"modifiers\":6},"
                               "\"inputSource\":{\"key\":49,\"modifiers\":6},\"relativeMouse\":false,\"remaps\":[]}"},
        {"not JSON", "{"},
    };
    // The second entry is a sound profile as written. The loop swaps in this copy, where the
    // quoted word, 9 characters long, is replaced by a systemKeys text that has no enum value.
    std::string unknown = defaults_[1].json;
    unknown.replace(unknown.find("\"focused\""), 9, "\"always\"");
    for (auto c : defaults_) {
        if (std::string(c.what) == "an unknown systemKeys text") c.json = unknown;
        store(c.json);
        EXPECT_EQ(P::load(key, defaults), P{}) << c.what;
    }
    // Nothing was ever stored under this key, which is the path where the defaults return no data.
    EXPECT_EQ(P::load("desktop.input.v1.none", defaults), P{});

    // 32,768 bytes are read; one more gives the default.
    std::string padded = "{" + base + ",\"remaps\":[]}";
    // Spaces after the opening brace are plain JSON whitespace, so the text stays valid and its
    // length alone decides the outcome.
    padded.insert(1, std::string(32768 - padded.size(), ' '));
    ASSERT_EQ(padded.size(), 32768u);
    store(padded);
    EXPECT_EQ(P::load(key, defaults).shortcuts, P::Shortcuts::original);
    // The 32,769th byte crosses maxStoredBytes; the content is otherwise the one that has just
    // loaded.
    padded.insert(1, " ");
    store(padded);
    EXPECT_EQ(P::load(key, defaults), P{});
}

TEST(DesktopInputProfile, SavingStoresOnlySoundProfiles) {
    Testing::TempDir tmp;
    Platform::UserDefaults defaults(tmp / "d.json");
    P profile;
    profile.remaps.push_back(remap({8, 1}, {8, 4}));
    P::save(profile, "k", defaults);
    EXPECT_EQ(P::load("k", defaults), profile);
    P bad = profile;
    // Breaks the first validation rule, since full screen may not sit on the emergency chord.
    bad.fullscreen = P::emergencyRelease;
    P::save(bad, "k", defaults);
    // A refused save leaves the earlier value in place; it neither overwrites nor clears it.
    EXPECT_EQ(P::load("k", defaults), profile);
    P::save(bad, "k2", defaults);
    // Looks at the raw data, because load would return a default profile whether or not something
    // had been written.
    EXPECT_FALSE(defaults.data("k2"));
}

TEST(DesktopInputProfile, ValidationReportsTheFirstProblem) {
    const std::string locals = "로컬 단축키가 겹치거나 사용할 수 없는 키예요.";
    const std::string duplicate = "같은 입력 키를 중복 지정할 수 없어요.";
    const std::string overlaps = "입력 해제·전체 화면·한/영 단축키와 겹쳐요.";
    // Builds n remaps with distinct sources by counting through keys 0 to 49 and then raising the
    // modifiers: 49 gives key 49 with 0, 50 gives key 0 with 1, and 64 gives key 14 with 1. None
    // is a modifier key or a local chord, so 65 of them can fail by their number alone.
    auto remaps = [](int n) {
        std::vector<DesktopKeyRemap> out;
        for (int i = 0; i < n; ++i) out.push_back(remap({std::uint16_t(i % 50), std::uint64_t(i / 50)}, {0, 0}));
        return out;
    };
    struct Case {
        const char* what;
        std::function<void(P&)> change;
        std::optional<std::string> message;
    };
    // Each change is applied to a new default profile, and the message tells which of the three
    // checks stopped it. Modifiers 20 are Function 16 plus Control 4, which is past the assignable
    // range. Equal destinations pass, while equal sources or ids do not.
    const Case cases[] = {
        {"full screen on Control+Option+Escape", [](P& p) { p.fullscreen = {53, 6}; }, locals},
        {"input source equal to release", [](P& p) { p.inputSource = p.release; }, locals},
        {"release with Function", [](P& p) { p.release = {53, 20}; }, locals},
        {"release on a modifier key", [](P& p) { p.release = {55, 0}; }, locals},
        {"release Control+Option+Escape", [](P& p) { p.release = {53, 6}; }, std::nullopt},
        {"64 remaps", [&](P& p) { p.remaps = remaps(64); }, std::nullopt},
        {"65 remaps", [&](P& p) { p.remaps = remaps(65); }, duplicate},
        {"a destination on Shift", [](P& p) { p.remaps = {remap({0, 0}, {56, 0})}; }, duplicate},
        {"two equal destinations", [](P& p) { p.remaps = {remap({0, 0}, {1, 0}), remap({2, 0}, {1, 0})}; }, std::nullopt},
        {"two equal sources", [](P& p) { p.remaps = {remap({0, 0}, {1, 0}), remap({0, 0}, {2, 0})}; }, duplicate},
        {"two equal ids", [](P& p) {
             p.remaps = {remap({0, 0}, {1, 0}), remap({2, 0}, {1, 0})};
             // The sources differ, so the shared id is the only thing left to refuse.
             p.remaps[1].id = p.remaps[0].id;
         }, duplicate},
        {"a source on the full-screen chord", [](P& p) { p.remaps = {remap({3, 5}, {1, 0})}; }, overlaps},
        {"a source on Control+Option+Escape under another release", [](P& p) {
             // With release moved away from Control+Option+Escape, only the separate comparison
             // with emergencyRelease can catch the remap below.
             p.release = {53, 4};
             p.remaps = {remap({53, 6}, {1, 0})};
         }, overlaps},
        {"tests 1 and 3 fail: only the first", [](P& p) {
             p.fullscreen = {53, 6};
             // This source is the default input-source chord and would fail the third check, but
             // the first check has already returned.
             p.remaps = {remap({49, 6}, {1, 0})};
         }, locals},
    };
    for (const auto& c : cases) {
        P p;
        c.change(p);
        EXPECT_EQ(p.validate(), c.message) << c.what;
    }
    // Caps Lock may be assigned, unlike the modifier keys around it. The next two lines stand on
    // the first values out of range, key 128 and modifiers 16.
    EXPECT_TRUE(Chord({57, 0}).isAssignable());
    EXPECT_FALSE(Chord({128, 0}).isAssignable());
    EXPECT_FALSE(Chord({0, 16}).isAssignable());
}

TEST(DesktopInputProfile, OutputChordsForAWindowsPCAndAMac) {
    struct Case {
        const char* what;
        Chord pressed;
        Chord sent;
    };
    // Command+Shift+Q turns 9 into 12 and keeps its key, so the Alt+F4 case is tied to Command
    // alone. Control+Command+E turns 5 into 1. Option+A has no Command bit and passes unchanged.
    const Case familiar[] = {
        {"Command+C", {8, 1}, {8, 4}},        {"Control+Command+E", {14, 5}, {14, 1}},
        {"Command+Q", {12, 1}, {118, 2}},     {"Command+Shift+Z", {6, 9}, {16, 4}},
        {"Command+Shift+Q", {12, 9}, {12, 12}}, {"Option+A", {0, 2}, {0, 2}},
    };
    const P profile;
    for (const auto& c : familiar) {
        auto [k, m] = profile.outputChord(c.pressed.key, c.pressed.modifiers, true);
        EXPECT_EQ(Chord({k, m}), c.sent) << c.what;
        // The same profile leaves each chord alone when the host is not a Windows PC.
        EXPECT_EQ(profile.outputChord(c.pressed.key, c.pressed.modifiers, false),
                  std::make_pair(c.pressed.key, c.pressed.modifiers)) << c.what;
    }
    P original;
    original.shortcuts = P::Shortcuts::original;
    EXPECT_EQ(original.outputChord(8, 1, true), std::make_pair(std::uint16_t(8), std::uint64_t(1)));
    EXPECT_EQ(original.outputModifiers(5, true), 5u);
    EXPECT_EQ(profile.outputModifiers(5, true), 1u);
    EXPECT_EQ(profile.outputModifiers(9, true), 12u);
    EXPECT_EQ(profile.outputModifiers(9, false), 9u);
    P remapped;
    // Without the remap this chord would go out as key 8 with 4. The expected 1 shows that a
    // remap's destination keeps Command and skips the translation.
    remapped.remaps = {remap({8, 1}, {9, 1})};
    EXPECT_EQ(remapped.outputChord(8, 1, true), std::make_pair(std::uint16_t(9), std::uint64_t(1)));
}

TEST(DesktopInputProfile, WhichChordsSwitchTheInputSource) {
    // The defaults have remote text input, automatic switching on and Control+Option+Space as the
    // chord, so all three ways of switching are open.
    const P base;
    EXPECT_TRUE(base.matchesInputSourceChord(49, 6));
    EXPECT_TRUE(base.matchesInputSourceChord(57, 0));
    EXPECT_TRUE(base.matchesInputSourceChord(49, 4));
    // Caps Lock switches only when no modifier is held.
    EXPECT_FALSE(base.matchesInputSourceChord(57, 8));
    struct Case {
        const char* what;
        std::function<void(P&)> change;
        bool capsLock, controlSpace;
    };
    // Each change closes one or both of the automatic ways. Text input and the choice of chord
    // matter to Caps Lock only, while using Control+Space as the release chord affects just that
    // chord. Off and unset differ: off closes both, unset leaves Caps Lock working.
    const Case cases[] = {
        {"local text input", [](P& p) { p.textInput = P::TextInput::local; }, false, true},
        {"another input-source chord", [](P& p) { p.inputSource = {49, 5}; }, false, true},
        {"automatic switching off", [](P& p) { p.automaticInputSource = false; }, false, false},
        {"automatic switching unset", [](P& p) { p.automaticInputSource.reset(); }, true, false},
        {"Caps Lock remapped", [](P& p) { p.remaps = {remap({57, 0}, {0, 0})}; }, false, true},
        {"Control+Space remapped", [](P& p) { p.remaps = {remap({49, 4}, {0, 0})}; }, true, false},
        {"Control+Space releases", [](P& p) { p.release = {49, 4}; }, true, false},
    };
    for (const auto& c : cases) {
        P p;
        c.change(p);
        EXPECT_EQ(p.matchesInputSourceChord(57, 0), c.capsLock) << c.what;
        EXPECT_EQ(p.matchesInputSourceChord(49, 4), c.controlSpace) << c.what;
    }
}

TEST(DesktopKeyOwnership, EachLocalKeyReleasesWhatItPressed) {
    using O = DesktopKeyOwnership::Output;
    // One object serves the whole test, so each section has to release its keys before the next
    // one counts on a clean start. In the calls to press, the local key comes first, then the
    // remote key and modifiers, then the repeat flag.
    DesktopKeyOwnership o;
    // Two local keys on one remote key.
    EXPECT_EQ(o.press(0, 11, 0, false, false), (std::vector<O>{O{{11, 0}, true, false}}));
    // The remote key 11 is already down for local key 0, so no second press is expected, and its
    // release must wait until the last local holder lets go.
    EXPECT_TRUE(o.press(1, 11, 0, false, false).empty());
    EXPECT_TRUE(o.release(0).empty());
    EXPECT_EQ(o.release(1), (std::vector<O>{O{{11, 0}, false, false}}));
    EXPECT_TRUE(o.sources.empty());
    // A repeat repeats the held chord; a second press without the flag gives nothing.
    o.press(8, 8, 4, false, false);
    // The repeat arrives with key 9 and modifiers 1, yet the chord of the first press, 8 with 4,
    // is expected, so that the later release matches what the remote saw go down.
    EXPECT_EQ(o.press(8, 9, 1, true, false), (std::vector<O>{O{{8, 4}, true, true}}));
    EXPECT_TRUE(o.press(8, 8, 4, false, false).empty());
    // Release or repeat of a key never seen.
    EXPECT_TRUE(o.release(40).empty());
    EXPECT_TRUE(o.press(41, 41, 0, true, false).empty());
    // An ignored repeat must not leave an entry behind, or key 41 would count as held.
    EXPECT_FALSE(o.sources.count(41));
    o.release(8);
    // A held unmapped key follows Shift on a Mac host; a translated one keeps its modifiers.
    o.press(0, 0, 0, false, true);
    o.press(8, 8, 4, false, false);
    o.followModifiers(8);
    EXPECT_EQ(o.press(0, 0, 0, true, true), (std::vector<O>{O{{0, 8}, true, true}}));
    EXPECT_EQ(o.sources.at(8).chord.modifiers, 4u);
    // The union of 8 from key 0 and 4 from key 8.
    EXPECT_EQ(o.heldModifiers(), 12u);
    o.release(0);
    o.release(8);
    // Command and Shift held: 9; empty after both releases.
    o.press(1, 1, 1, false, false);
    o.press(2, 2, 8, false, false);
    EXPECT_EQ(o.heldModifiers(), 9u);
    o.release(1);
    o.release(2);
    EXPECT_EQ(o.heldModifiers(), 0u);
}

} // namespace
} // namespace Kaldrevian
