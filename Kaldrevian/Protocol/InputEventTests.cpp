/*
 * Checks the validity rules of input events and gamepad states, and how both are written as JSON.
 * The tables start from a minimal valid object, apply one change and compare the verdict, so a
 * wrong result points at the rule named in the row. The coding tests encode a value, look for
 * exact pieces of text, then edit that text to see what decoding ignores and what it refuses.
 */
#include "Kaldrevian/Protocol/InputEvent.h"
#include <gtest/gtest.h>
#include <functional>
#include <limits>

using namespace Kaldrevian;
using K = InputKind;

namespace {

// Gives the least a kind needs to be valid, which the tables rely on: if the base itself were
// invalid, the rows that expect false would pass for the wrong reason.
InputEvent base(InputKind kind) {
    InputEvent e;
    e.sessionID = UUID::random();
    e.epoch = UUID::random();
    // 0 would make the event invalid whatever its kind.
    e.sequence = 1;
    e.kind = kind;
    // A fixed time keeps the result independent of the clock of the machine running the test.
    e.createdAtMS = 1'700'000'000'000;
    switch (kind) {
    // 0 is a proper key code; what counts is that the optional is set.
    case K::keyDown: case K::keyUp: e.keyCode = 0; break;
    case K::textInput: e.text = "a"; break;
    case K::auxiliaryMouseDown: case K::auxiliaryMouseUp: e.mouseButton = 3; e.point = NormalizedPoint{0.5, 0.5}; break;
    case K::gamepad: e.gamepad = RemoteGamepadPacket{}; break;
    // These kinds need nothing more, and for mouseDelta and the input source kinds a point would
    // even be refused.
    case K::mouseDelta: case K::inputSourceQuery: case K::inputSourceToggle: case K::scroll: case K::releaseAll: case K::heartbeat: break;
    // What is left are the plain pointer kinds, which all need a point; the centre is well within
    // range.
    default: e.point = NormalizedPoint{0.5, 0.5};
    }
    return e;
}

// The change is applied to base(kind), so a row states only what differs from a valid event.
struct Case {
    const char* name;
    InputKind kind;
    std::function<void(InputEvent&)> change;
    bool valid;
};

// Builds text of n whole characters from a multi-byte sequence, which std::string's fill
// constructor can't do as it repeats a single char.
std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

} // namespace

// Walks the wire name table, so a kind added there is covered without touching this test. The raw
// name is printed if one fails.
TEST(InputEvent, MinimalEventOfEveryKindIsValid) {
    for (const auto& [kind, raw] : wireRawValues(InputKind{})) EXPECT_TRUE(base(kind).isValid()) << raw;
}

// Rows sit on both sides of a limit where there is one, so a shift from <= to < shows up.
TEST(InputEvent, ValidityRulesAtTheirBounds) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The text rows show the two measures in use. The emoji takes 4 bytes but 2 UTF-16 units, so
    // 64 make 128 units and pass on a keyDown although they are 256 bytes, while 65 make 130 and
    // fail. textInput counts bytes: 8192 pass, 8193 fail. The row with a false control-space flag
    // on a query shows that presence alone is refused there.
    const Case cases[] = {
        {"leftClick count 3", K::leftClick, [](auto& e) { e.clickCount = 3; }, false},
        {"leftClick count 2", K::leftClick, [](auto& e) { e.clickCount = 2; }, true},
        {"mouseDown count 3", K::mouseDown, [](auto& e) { e.clickCount = 3; }, true},
        {"count 0", K::mouseDown, [](auto& e) { e.clickCount = 0; }, false},
        {"count 4", K::rightMouseDown, [](auto& e) { e.clickCount = 4; }, false},
        {"count on rightClick", K::rightClick, [](auto& e) { e.clickCount = 1; }, false},
        {"pencil leaving on move", K::mouseMove, [](auto& e) { e.pencil = PencilSample{0, 0, 0, true}; }, true},
        {"pencil leaving on down", K::mouseDown, [](auto& e) { e.pencil = PencilSample{0, 0, 0, true}; }, false},
        {"pencil leaving with pressure", K::mouseMove, [](auto& e) { e.pencil = PencilSample{0.1, 0, 0, true}; }, false},
        {"pencil on keyDown", K::keyDown, [](auto& e) { e.pencil = PencilSample{0.5, 0, 0, false}; e.point = NormalizedPoint{0.5, 0.5}; }, false},
        {"pencil NaN tilt", K::mouseMove, [nan](auto& e) { e.pencil = PencilSample{0.5, nan, 0, false}; }, false},
        {"pencil tilt -1", K::mouseUp, [](auto& e) { e.pencil = PencilSample{1, -1, 1, false}; }, true},
        {"point at 1,0", K::mouseMove, [](auto& e) { e.point = NormalizedPoint{1.0, 0.0}; }, true},
        {"point just past 1", K::mouseMove, [](auto& e) { e.point = NormalizedPoint{1.0000001, 0.0}; }, false},
        {"point NaN", K::mouseMove, [nan](auto& e) { e.point = NormalizedPoint{nan, 0.5}; }, false},
        {"move without point", K::mouseMove, [](auto& e) { e.point.reset(); }, false},
        {"point on keyDown unchecked", K::keyDown, [](auto& e) { e.point = NormalizedPoint{5, 5}; }, true},
        {"deltaX 1000", K::scroll, [](auto& e) { e.deltaX = 1000; }, true},
        {"deltaY -1000", K::mouseDelta, [](auto& e) { e.deltaY = -1000; }, true},
        {"deltaX 1000.5", K::scroll, [](auto& e) { e.deltaX = 1000.5; }, false},
        {"deltaY infinite", K::keyDown, [inf](auto& e) { e.deltaY = inf; }, false},
        {"keyDown text 128 units", K::keyDown, [](auto& e) { e.text = std::string(128, 'a'); }, true},
        {"keyDown text 129 units", K::keyDown, [](auto& e) { e.text = std::string(129, 'a'); }, false},
        {"keyDown 64 emoji = 128 units", K::keyDown, [](auto& e) { e.text = repeat("\xF0\x9F\x98\x80", 64); }, true},
        {"keyDown 65 emoji = 130 units", K::keyDown, [](auto& e) { e.text = repeat("\xF0\x9F\x98\x80", 65); }, false},
        {"keyDown empty text", K::keyDown, [](auto& e) { e.text = ""; }, false},
        {"keyDown NUL text", K::keyDown, [](auto& e) { e.text = std::string("a\0b", 3); }, false},
        {"keyDown keyCode 128", K::keyDown, [](auto& e) { e.keyCode = 128; }, false},
        {"keyDown keyCode 127", K::keyDown, [](auto& e) { e.keyCode = 127; }, true},
        {"keyDown without keyCode", K::keyDown, [](auto& e) { e.keyCode.reset(); }, false},
        {"keyUp with text", K::keyUp, [](auto& e) { e.text = "a"; }, false},
        {"textInput 8192 bytes", K::textInput, [](auto& e) { e.text = std::string(8192, 'x'); }, true},
        {"textInput 8193 bytes", K::textInput, [](auto& e) { e.text = std::string(8193, 'x'); }, false},
        {"textInput empty", K::textInput, [](auto& e) { e.text = ""; }, false},
        {"textInput NUL", K::textInput, [](auto& e) { e.text = std::string(1, '\0'); }, false},
        {"toggle with shift", K::inputSourceToggle, [](auto& e) { e.modifiers.rawValue = KeyModifiers::shift; }, false},
        {"toggle with control-space flag", K::inputSourceToggle, [](auto& e) { e.inputSourceControlSpace = true; }, true},
        {"control-space flag on query", K::inputSourceQuery, [](auto& e) { e.inputSourceControlSpace = false; }, false},
        {"query with delta", K::inputSourceQuery, [](auto& e) { e.deltaX = 1; }, false},
        {"mouseDelta with point", K::mouseDelta, [](auto& e) { e.point = NormalizedPoint{0.5, 0.5}; }, false},
        {"scan code without extended", K::keyDown, [](auto& e) { e.windowsScanCode = 30; }, false},
        {"scan code with extended", K::keyDown, [](auto& e) { e.windowsScanCode = 30; e.windowsExtended = false; }, true},
        {"scan code 128", K::keyUp, [](auto& e) { e.windowsScanCode = 128; e.windowsExtended = true; }, false},
        {"scan code on mouse", K::mouseDown, [](auto& e) { e.windowsScanCode = 1; e.windowsExtended = true; }, false},
        {"heartbeat backgrounded", K::heartbeat, [](auto& e) { e.viewerBackgrounded = true; }, true},
        {"scroll backgrounded", K::scroll, [](auto& e) { e.viewerBackgrounded = true; }, false},
        {"audio flag on scroll", K::scroll, [](auto& e) { e.remoteAudioPlaybackReady = true; }, false},
        {"scroll phase on scroll", K::scroll, [](auto& e) { e.zorvikStreamScrollPhase = ZorvikStreamScrollPhase::began; }, true},
        {"scroll phase on move", K::mouseMove, [](auto& e) { e.zorvikStreamScrollPhase = ZorvikStreamScrollPhase::ended; }, false},
        {"sequence 0", K::heartbeat, [](auto& e) { e.sequence = 0; }, false},
        {"createdAt 0", K::heartbeat, [](auto& e) { e.createdAtMS = 0; }, false},
        {"modifiers 31", K::keyDown, [](auto& e) { e.modifiers.rawValue = 31; }, true},
        {"modifiers 32", K::keyDown, [](auto& e) { e.modifiers.rawValue = 32; }, false},
        {"relative on leftClick", K::leftClick, [](auto& e) { e.relativeMouse = true; }, false},
        {"relative on middle down", K::middleMouseDown, [](auto& e) { e.relativeMouse = true; }, true},
        {"mouse button 5", K::auxiliaryMouseDown, [](auto& e) { e.mouseButton = 5; }, false},
        {"aux without button", K::auxiliaryMouseUp, [](auto& e) { e.mouseButton.reset(); }, false},
        {"mouse button on mouseDown", K::mouseDown, [](auto& e) { e.mouseButton = 3; }, false},
        {"gamepad packet on keyDown", K::keyDown, [](auto& e) { e.gamepad = RemoteGamepadPacket{}; }, false},
        {"gamepad without packet", K::gamepad, [](auto& e) { e.gamepad.reset(); }, false},
        {"gamepad version 2", K::gamepad, [](auto& e) { e.gamepad->version = 2; }, false},
        {"gamepad 15 keys", K::gamepad, [](auto& e) { e.gamepad->mapping.keys.pop_back(); }, false},
        {"gamepad 17 keys", K::gamepad, [](auto& e) { e.gamepad->mapping.keys.push_back(PadKey::w); }, false},
        {"gamepad reset while pressed", K::gamepad, [](auto& e) { e.gamepad->reset = true; e.gamepad->state.buttons = 1; }, false},
        {"gamepad reset neutral", K::gamepad, [](auto& e) { e.gamepad->reset = true; }, true},
        {"gamepad stick out of range", K::gamepad, [](auto& e) { e.gamepad->state.lx = 1.0000001; }, false},
    };
    for (const auto& c : cases) {
        // A new event per row, so changes can't add up across rows.
        auto e = base(c.kind);
        c.change(e);
        EXPECT_EQ(e.isValid(), c.valid) << c.name;
    }
}

// Uses a scroll event since that is the kind that may carry a phase.
TEST(InputEvent, WireForm) {
    auto e = base(K::scroll);
    e.zorvikStreamScrollPhase = ZorvikStreamScrollPhase::momentumChanged;
    // command is 1 and shift is 8, which gives the 9 looked for below.
    e.modifiers.rawValue = KeyModifiers::command | KeyModifiers::shift;
    e.deltaY = -2.5;
    auto text = Platform::toString(e.encode());
    // Pins the wire key, which is not the member's name, and the phase written as text.
    EXPECT_NE(text.find(R"("sillScrollPhase":"momentumChanged")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("modifiers":9)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("kind":"scroll")"), std::string::npos) << text;
    // Optionals that aren't set are left out altogether instead of being written as null.
    EXPECT_EQ(text.find("null"), std::string::npos);
    // Equality covers the ids and the time too, so the round trip must lose nothing.
    EXPECT_EQ(InputEvent::decode(e.encode()), e);

    // A phase under any other key is ignored.
    auto renamed = text;
    // 15 is the length of sillScrollPhase without its quotes. The replacement is the C++ member's
    // name, which the decoder treats as an unknown key: no error, and no phase.
    renamed.replace(renamed.find("sillScrollPhase"), 15, "zorvikStreamScrollPhase");
    EXPECT_FALSE(InputEvent::decode(Platform::view(renamed)).zorvikStreamScrollPhase);

    // Edits a copy, so the attempts don't affect each other. If the text to replace isn't found,
    // replace throws std::out_of_range before the check, so a stale pattern can't pass unnoticed.
    auto failsDecoding = [&](std::string from, std::string to) {
        auto t = text;
        t.replace(t.find(from), from.size(), to);
        EXPECT_THROW(InputEvent::decode(Platform::view(t)), Wire::DecodingError) << t;
    };
    // Names are compared with case.
    failsDecoding(R"("kind":"scroll")", R"("kind":"Scroll")");
    // The modifiers are unsigned, so a negative number fails while decoding and never reaches
    // isValid.
    failsDecoding(R"("modifiers":9)", R"("modifiers":-1)");
    // Takes the whole field out, with its comma. The member has a default in C++, yet its absence
    // on the wire is an error.
    failsDecoding(R"("kind":"scroll",)", "");
}

// Covers the parts the event table only touches through a packet: the state's ranges, the button
// bits, and the coding of packet and status.
TEST(RemoteGamepad, StateRangesAndCoding) {
    struct Case { const char* name; std::function<void(RemoteGamepadState&)> change; bool valid; };
    // 0x3FFF has the lowest 14 bits set and is the largest accepted button value; 0x4000 is the
    // next bit alone. Sticks run from -1 to 1 and triggers start at 0. Negative zero passes
    // because it compares equal to 0.
    const Case cases[] = {
        {"buttons 0x3FFF", [](auto& s) { s.buttons = 0x3FFF; }, true},
        {"buttons 0x4000", [](auto& s) { s.buttons = 0x4000; }, false},
        {"lx 1", [](auto& s) { s.lx = 1.0; }, true},
        {"ry -1", [](auto& s) { s.ry = -1.0; }, true},
        {"lx past 1", [](auto& s) { s.lx = 1.0000001; }, false},
        {"rx inf", [](auto& s) { s.rx = std::numeric_limits<double>::infinity(); }, false},
        {"ly NaN", [](auto& s) { s.ly = std::numeric_limits<double>::quiet_NaN(); }, false},
        {"lt -0", [](auto& s) { s.lt = -0.0; }, true},
        {"lt -0.01", [](auto& s) { s.lt = -0.01; }, false},
        {"rt 1", [](auto& s) { s.rt = 1.0; }, true},
    };
    for (const auto& c : cases) {
        // A default state has no buttons and centred sticks, so the verdict depends on the one
        // changed field.
        RemoteGamepadState s;
        c.change(s);
        EXPECT_EQ(s.isValid(), c.valid) << c.name;
    }
    RemoteGamepadState s;
    EXPECT_TRUE(s.isNeutral());
    // A button's enum value is its bit position. Setting start's bit alone must read as pressed
    // for start, not for a, and must end the neutral state, which a reset packet requires.
    s.buttons = 1u << unsigned(PadButton::start);
    EXPECT_TRUE(s.isPressed(PadButton::start));
    EXPECT_FALSE(s.isPressed(PadButton::a));
    EXPECT_FALSE(s.isNeutral());

    RemoteGamepadPacket packet;
    // A new packet comes with a full mapping, one key for each of the 16 places; 15 or 17 make the
    // event invalid. The first and last entries are checked to catch a shifted order.
    EXPECT_EQ(packet.mapping.keys.size(), 16u);
    EXPECT_EQ(packet.mapping.keys[0], PadKey::space);
    EXPECT_EQ(packet.mapping.keys[15], PadKey::r);
    auto text = Platform::toString(packet.encode());
    // A reset flag that was not set leaves no key, while the output mode is written even at its
    // default.
    EXPECT_EQ(text.find("reset"), std::string::npos);
    EXPECT_NE(text.find(R"("output":"native")"), std::string::npos);
    EXPECT_EQ(RemoteGamepadPacket::decode(packet.encode()), packet);
    auto upper = text;
    // 7 is the length of "space" with its quotes. Key names are matched with case as well, so the
    // changed one fails to decode.
    upper.replace(upper.find(R"("space")"), 7, R"("Space")");
    EXPECT_THROW(RemoteGamepadPacket::decode(Platform::view(upper)), Wire::DecodingError);

    // The status is written by hand with "keyboard" as its output, and decoding must throw instead
    // of falling back to a default.
    EXPECT_THROW(RemoteGamepadStatus::decode(Platform::view(
                     R"({"sessionID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","epoch":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","sequence":1,"output":"keyboard","available":true})")),
                 Wire::DecodingError);
}
