/*
 * Pins down which input events count as valid and how they look as JSON. Validity runs a table of
 * events, each a valid or nearly valid base with a small change, through isValid(). Coding
 * compares the exact text of a bare event and then damages that text to see what the decoder
 * tolerates. Both build on event(), which fills in the fields that every kind needs.
 */
#include "WindowsRemoteClient/Protocol/InputEvent.h"
#include "WindowsRemoteClient/Protocol/tests/WindowsRecordsFixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

using namespace WindowsRemoteClient;
using K = InputKind;

namespace {

// Gives the smallest event that meets the common rules. That is enough for a heartbeat, scroll or
// releaseAll, while a keyDown still lacks a key code and a mouseMove its point.
InputEvent event(K kind) {
    InputEvent e;
    e.sessionID = Fixture::uuid("A1A2A3A4-B1B2-4C1C-8D1D-E1E2E3E4E5E6");
    e.epoch = Fixture::kEpoch;
    // 1 is the lowest valid number; a row below sets 0 to see it refused.
    e.sequence = 1;
    e.kind = kind;
    // Any value from 1 up would pass isValid(); the Coding test also expects these exact digits in
    // the text.
    e.createdAtMS = 1'800'000'000'000;
    return e;
}
// The default is the middle of the normalized area, so a pointer row that expects false fails for
// the field it changes and not for its position.
InputEvent at(K kind, double x = 0.5, double y = 0.5) {
    auto e = event(kind);
    e.point = NormalizedPoint{x, y};
    return e;
}

} // namespace

// Covers the rules from both sides where there is a limit, so moving a bound by one step turns a
// row red.
TEST(WindowsInputEvent, Validity) {
    // The name is printed on failure. The event is made by a function, so it is built when the
    // loop reaches the row and not while the table is set up.
    struct Row {
        const char* name;
        std::function<InputEvent()> make;
        bool valid;
    };
    // Takes the event by value and returns the changed copy, which lets a row state base and
    // change in one expression. The change is a generic parameter, so each row can pass its own
    // lambda.
    auto with = [](InputEvent e, auto change) { change(e); return e; };
    // An untouched packet has to be acceptable: the "game pad" row sends it as it is and expects
    // true, and the rows after it spoil one thing each. The rows capture it by reference, so it
    // must outlive the table.
    Kaldrevian::RemoteGamepadPacket pad;
    // Limits come as neighbours: mouseDown takes 3 clicks and refuses 4, keyCode takes 127 and
    // refuses 128, text takes 8192 bytes and refuses 8193. For the extra buttons 3 passes while 2
    // and 5 fail. Other rows show that presence alone can decide, such as the audio flag that is
    // false on a move and still refused. When a rule in isValid() changes, the rows on both sides
    // of it need to change too.
    const std::vector<Row> rows = {
        {"a heartbeat", [] { return event(K::heartbeat); }, true},
        {"sequence 0", [&] { return with(event(K::heartbeat), [](auto& e) { e.sequence = 0; }); }, false},
        {"createdAtMS 0", [&] { return with(event(K::heartbeat), [](auto& e) { e.createdAtMS = 0; }); }, false},
        {"createdAtMS -5", [&] { return with(event(K::heartbeat), [](auto& e) { e.createdAtMS = -5; }); }, false},
        {"modifiers 31", [&] { return with(event(K::scroll), [](auto& e) { e.modifiers.rawValue = 31; }); }, true},
        {"modifiers 32", [&] { return with(event(K::scroll), [](auto& e) { e.modifiers.rawValue = 32; }); }, false},
        {"delta -1000", [&] { return with(event(K::scroll), [](auto& e) { e.deltaX = -1000, e.deltaY = 1000; }); }, true},
        {"delta 1000.5", [&] { return with(event(K::scroll), [](auto& e) { e.deltaY = 1000.5; }); }, false},
        {"delta infinite", [&] { return with(event(K::scroll), [](auto& e) { e.deltaX = INFINITY; }); }, false},
        {"delta NaN", [&] { return with(event(K::mouseDelta), [](auto& e) { e.deltaX = NAN; }); }, false},
        {"scroll without a point", [] { return event(K::scroll); }, true},
        {"move without a point", [] { return event(K::mouseMove); }, false},
        {"move at x 1.2", [] { return at(K::mouseMove, 1.2); }, false},
        {"move at 1, 0", [] { return at(K::mouseMove, 1, 0); }, true},
        {"leftClick count 2", [&] { return with(at(K::leftClick), [](auto& e) { e.clickCount = 2; }); }, true},
        {"leftClick count 3", [&] { return with(at(K::leftClick), [](auto& e) { e.clickCount = 3; }); }, false},
        {"mouseDown count 3", [&] { return with(at(K::mouseDown), [](auto& e) { e.clickCount = 3; }); }, true},
        {"mouseDown count 0", [&] { return with(at(K::mouseDown), [](auto& e) { e.clickCount = 0; }); }, false},
        {"mouseDown count 4", [&] { return with(at(K::mouseDown), [](auto& e) { e.clickCount = 4; }); }, false},
        {"rightClick with a count", [&] { return with(at(K::rightClick), [](auto& e) { e.clickCount = 1; }); }, false},
        {"auxiliary without button", [] { return at(K::auxiliaryMouseDown); }, false},
        {"auxiliary button 3", [&] { return with(at(K::auxiliaryMouseDown), [](auto& e) { e.mouseButton = 3; }); }, true},
        {"auxiliary button 2", [&] { return with(at(K::auxiliaryMouseUp), [](auto& e) { e.mouseButton = 2; }); }, false},
        {"auxiliary button 5", [&] { return with(at(K::auxiliaryMouseUp), [](auto& e) { e.mouseButton = 5; }); }, false},
        {"mouseDown button 3", [&] { return with(at(K::mouseDown), [](auto& e) { e.mouseButton = 3; }); }, false},
        {"relative on a press", [&] { return with(at(K::middleMouseDown), [](auto& e) { e.relativeMouse = true; }); }, true},
        {"relative on a move", [&] { return with(at(K::mouseMove), [](auto& e) { e.relativeMouse = true; }); }, false},
        {"both key codes", [&] { return with(event(K::keyDown), [](auto& e) { e.windowsKeyCode = 65, e.keyCode = 0; }); }, false},
        {"mac key 128", [&] { return with(event(K::keyDown), [](auto& e) { e.keyCode = 128; }); }, false},
        {"mac key 127", [&] { return with(event(K::keyUp), [](auto& e) { e.keyCode = 127; }); }, true},
        {"no key code", [] { return event(K::keyDown); }, false},
        {"F24 on the widest contract", [&] { return with(event(K::keyDown), [](auto& e) { e.windowsKeyCode = 135; }); }, true},
        {"code 7 is no key", [&] { return with(event(K::keyDown), [](auto& e) { e.windowsKeyCode = 7; }); }, false},
        {"key code on a move", [&] { return with(at(K::mouseMove), [](auto& e) { e.windowsKeyCode = 65; }); }, false},
        {"keypad Enter on 13", [&] { return with(event(K::keyDown), [](auto& e) { e.windowsKeyCode = 13, e.windowsKeypadEnter = true; }); }, true},
        {"keypad Enter on 65", [&] { return with(event(K::keyDown), [](auto& e) { e.windowsKeyCode = 65, e.windowsKeypadEnter = true; }); }, false},
        {"keypad false on 65", [&] { return with(event(K::keyDown), [](auto& e) { e.windowsKeyCode = 65, e.windowsKeypadEnter = false; }); }, true},
        {"keypad flag without a code", [&] { return with(event(K::keyDown), [](auto& e) { e.keyCode = 1, e.windowsKeypadEnter = false; }); }, false},
        {"scan code 0", [&] { return with(event(K::keyDown), [](auto& e) { e.windowsKeyCode = 65, e.windowsScanCode = 0, e.windowsExtended = false; }); }, false},
        {"scan code 128", [&] { return with(event(K::keyDown), [](auto& e) { e.windowsKeyCode = 65, e.windowsScanCode = 128, e.windowsExtended = false; }); }, false},
        {"scan code 30", [&] { return with(event(K::keyDown), [](auto& e) { e.windowsKeyCode = 65, e.windowsScanCode = 30, e.windowsExtended = false; }); }, true},
        {"scan code 30 alone", [&] { return with(event(K::keyDown), [](auto& e) { e.windowsKeyCode = 65, e.windowsScanCode = 30; }); }, false},
        {"scan code on a press", [&] { return with(at(K::mouseDown), [](auto& e) { e.windowsScanCode = 30, e.windowsExtended = false; }); }, false},
        {"text of 8192 bytes", [&] { return with(event(K::textInput), [](auto& e) { e.text = std::string(8192, 'a'); }); }, true},
        {"text of 8193 bytes", [&] { return with(event(K::textInput), [](auto& e) { e.text = std::string(8193, 'a'); }); }, false},
        {"empty text", [&] { return with(event(K::textInput), [](auto& e) { e.text = ""; }); }, false},
        {"text with U+0000", [&] { return with(event(K::textInput), [](auto& e) { e.text = std::string("a\0b", 3); }); }, false},
        {"audio flags on a heartbeat", [&] { return with(event(K::heartbeat), [](auto& e) {
             // The chained assignment sets the three optionals to true at once, which a heartbeat
             // may carry together.
             e.remoteAudioPlaybackRequested = e.remoteAudioPlaybackReady = e.windowsAudioOutputIsolationRequested = true; }); }, true},
        {"audio flag on a move", [&] { return with(at(K::mouseMove), [](auto& e) { e.remoteAudioPlaybackReady = false; }); }, false},
        {"pen at the limits", [&] { return with(at(K::mouseDown), [](auto& e) { e.windowsPen = WindowsPenSample{1, -1, 1, false}; }); }, true},
        {"pen leaving on a move", [&] { return with(at(K::mouseMove), [](auto& e) { e.windowsPen = WindowsPenSample{0, 0, 0, true}; }); }, true},
        {"pen leaving on mouseUp", [&] { return with(at(K::mouseUp), [](auto& e) { e.windowsPen = WindowsPenSample{0, 0, 0, true}; }); }, false},
        {"pen on leftClick", [&] { return with(at(K::leftClick), [](auto& e) { e.windowsPen = WindowsPenSample{}; }); }, false},
        {"pen with NaN tilt", [&] { return with(at(K::mouseMove), [](auto& e) { e.windowsPen = WindowsPenSample{0, NAN, 0, false}; }); }, false},
        {"pen pressure 1.1", [&] { return with(at(K::mouseMove), [](auto& e) { e.windowsPen = WindowsPenSample{1.1, 0, 0, false}; }); }, false},
        {"game pad", [&] { return with(event(K::gamepad), [&](auto& e) { e.gamepad = pad; }); }, true},
        {"game pad with 15 keys", [&] { return with(event(K::gamepad), [&](auto& e) { e.gamepad = pad; e.gamepad->mapping.keys.pop_back(); }); }, false},
        {"game pad version 2", [&] { return with(event(K::gamepad), [&](auto& e) { e.gamepad = pad; e.gamepad->version = 2; }); }, false},
        {"reset with a button held", [&] { return with(event(K::gamepad), [&](auto& e) {
             // A reset packet must not report a pressed button; here the one set bit in buttons
             // makes it unacceptable.
             e.gamepad = pad; e.gamepad->reset = true; e.gamepad->state.buttons = 1; }); }, false},
        {"game pad on a heartbeat", [&] { return with(event(K::heartbeat), [&](auto& e) { e.gamepad = pad; }); }, false},
        {"preserveGamepad on a heartbeat", [&] { return with(event(K::heartbeat), [](auto& e) { e.preserveGamepad = true; }); }, false},
        {"preserveGamepad on releaseAll", [&] { return with(event(K::releaseAll), [](auto& e) { e.preserveGamepad = true; }); }, true},
        {"toggle with a key code", [&] { return with(event(K::inputSourceToggle), [](auto& e) { e.windowsKeyCode = 20; }); }, false},
        {"toggle with a delta", [&] { return with(event(K::inputSourceToggle), [](auto& e) { e.deltaX = 1; }); }, false},
        {"toggle", [] { return event(K::inputSourceToggle); }, true},
        {"query with modifiers", [&] { return with(event(K::inputSourceQuery), [](auto& e) { e.modifiers.rawValue = 1; }); }, false},
        {"relative motion with text", [&] { return with(event(K::mouseDelta), [](auto& e) { e.text = "a"; }); }, false},
    };
    // EXPECT rather than ASSERT lets the loop go on after a mismatch, so one run reports every
    // wrong row by name.
    for (const auto& row : rows) EXPECT_EQ(row.make().isValid(), row.valid) << row.name;
}

// Guards the wire format: the text must stay byte for byte the same, unknown members are ignored,
// and missing or mistyped ones throw.
TEST(WindowsInputEvent, Coding) {
    // No optional field is set, so the text shows just the members that are always written.
    const auto bare = event(K::releaseAll);
    const std::string json = encodeText(bare);
    // A comparison of whole strings also fixes the member order and the number format: a delta of
    // 0 is written as 0, not 0.0, and modifiers is a plain number.
    EXPECT_EQ(json, R"({"sessionID":"A1A2A3A4-B1B2-4C1C-8D1D-E1E2E3E4E5E6","epoch":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F",)"
                    R"("sequence":1,"kind":"releaseAll","createdAtMS":1800000000000,"deltaX":0,"deltaY":0,"modifiers":0})");
    EXPECT_EQ(InputEvent::decode(json), bare);
    // The closing brace is cut off, a member the record does not know is added, and the result
    // must equal the original event. This lets a newer peer add fields.
    EXPECT_EQ(InputEvent::decode(json.substr(0, json.size() - 1) + R"(,"somethingNew":[1]})"), bare);
    // These members have defaults in the struct, yet the decoder must not fall back on them when
    // the text leaves them out.
    for (const char* key : {"modifiers", "deltaY", "createdAtMS", "kind"}) {
        auto j = parseJson(json);
        std::erase_if(j.asObject(), [&](const auto& m) { return m.first == key; });
        // Works on the parsed tree, from which one member was removed, so no text has to be
        // patched.
        EXPECT_THROW(Wire::decodeValue<InputEvent>(j), DecodingError) << key;
    }
    std::string unknown = json;
    // The 10 is the length of "releaseAll". The text stays well-formed JSON, so the kind that no
    // enumerator matches is what must throw.
    unknown.replace(unknown.find("releaseAll"), 10, "pencilDown");
    EXPECT_THROW(InputEvent::decode(unknown), DecodingError);
    // The pen object lacks "leaving", which shows that a nested record is held to its required
    // members as well.
    EXPECT_THROW(InputEvent::decode(json.substr(0, json.size() - 1) + R"(,"windowsPen":{"pressure":1,"tiltX":0,"tiltY":0}})"), DecodingError);
    std::string fraction = json;
    // The 12 characters are the quoted name, the colon and the digit. 1.0 is a whole number by
    // value but is still refused, because an integer field takes no fraction part.
    fraction.replace(fraction.find("\"sequence\":1"), 12, "\"sequence\":1.0");
    EXPECT_THROW(InputEvent::decode(fraction), DecodingError);
}
