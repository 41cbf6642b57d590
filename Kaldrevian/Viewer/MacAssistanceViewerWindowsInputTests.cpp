// Input to a Windows PC, at the scripted Windows session that stands in for
// the Windows client (a later deliverable): every call it receives.
#include "Kaldrevian/Viewer/tests/ViewerTestSupport.h"

#include "testing/ScriptedWindowsSession.h"

namespace Kaldrevian {
namespace {

using namespace ViewerTesting;
using Calls = std::vector<std::string>;

// Places a scripted controller straight on the viewer, so these tests need no account, device list
// or connection attempt. Requests go in through the viewer's public calls and come out as text
// lines in the session's call list, which the tests compare in full, order included.
class ViewerWindowsInputTest : public ViewerHarness {
protected:
    void SetUp() override {
        ViewerHarness::SetUp();
        makeViewer();
        controller = std::make_shared<Testing::ScriptedWindowsController>(nullptr);
        viewer->windowsController = controller;
    }
    // Returned by reference: tests change its state fields between calls to play a PC with other
    // abilities.
    Testing::ScriptedWindowsSession& pc() { return controller->session(); }
    // Hands over the recorded calls and leaves the list empty, so the next check sees only what
    // happened after this one.
    Calls take() { return std::exchange(pc().calls, {}); }
    // The modifiers are raw bits. As the cases below show, 1 arrives as virtual key 91, 4 as 17
    // and 8 as 16, while 16 is Function and has no virtual key.
    static RemoteInputRequest request(InputKind kind, std::uint64_t modifiers = 0) {
        RemoteInputRequest r;
        r.kind = kind;
        r.modifiers = KeyModifiers{modifiers};
        return r;
    }
    static RemoteInputRequest key(InputKind kind, std::uint16_t code, std::uint64_t modifiers = 0) {
        auto r = request(kind, modifiers);
        r.keyCode = code;
        return r;
    }
    // The point is normalized, so 0.5 and 0.25 reach the session unchanged instead of being turned
    // into pixels.
    static RemoteInputRequest at(InputKind kind, double x, double y) {
        auto r = request(kind);
        r.point = NormalizedPoint{x, y};
        return r;
    }
    std::shared_ptr<Testing::ScriptedWindowsController> controller;
};

// Covers the key branch of sendWindowsInput: modifiers are synchronised first, then a key is sent
// if the PC's keyboard version knows it. A case that expects only the syncModifiers line is a key
// dropped after that first step.
TEST_F(ViewerWindowsInputTest, KeysBecomeVirtualKeysWithScanCodesInOneSetting) {
    DesktopInputProfile original;
    original.shortcuts = DesktopInputProfile::Shortcuts::original;
    // Differs from the other profile in text input alone, so its case shows that original
    // shortcuts are not enough to get a scan code.
    DesktopInputProfile originalLocal = original;
    originalLocal.textInput = DesktopInputProfile::TextInput::local;
    struct Case {
        const char* what;
        int version;
        bool desktopInput;
        DesktopInputProfile profile;
        RemoteInputRequest request;
        Calls calls;
    };
    // The same key changes outcome with the version: code 76 is dropped on version 1 and becomes
    // virtual key 13 with the keypad flag on version 2. Versions 0 and 3 drop even a plain letter.
    // The scan code cases start from one that gets a code and then take away one condition at a
    // time.
    const Case cases[] = {
        {"Control-C on version 1", 1, false, {}, key(InputKind::keyDown, 8, 4),
         {"syncModifiers {17}", "sendKey 67 down {17} keypad=false scan=none extended=none"}},
        {"a release", 1, false, {}, key(InputKind::keyUp, 8, 4),
         {"syncModifiers {17}", "sendKey 67 up {17} keypad=false scan=none extended=none"}},
        {"keypad Enter on version 2", 2, false, {}, key(InputKind::keyDown, 76),
         {"syncModifiers {}", "sendKey 13 down {} keypad=true scan=none extended=none"}},
        {"keypad Enter on version 1", 1, false, {}, key(InputKind::keyDown, 76), {"syncModifiers {}"}},
        {"semicolon on version 1", 1, true, original, key(InputKind::keyDown, 41), {"syncModifiers {}"}},
        {"a letter on version 0", 0, true, original, key(InputKind::keyDown, 0), {"syncModifiers {}"}},
        {"a letter on version 3", 3, true, original, key(InputKind::keyDown, 0), {"syncModifiers {}"}},
        {"no key code", 1, false, {}, request(InputKind::keyDown, 8), {"syncModifiers {16}"}},
        {"scan codes with original shortcuts and remote text", 2, true, original, key(InputKind::keyDown, 8, 1),
         {"syncModifiers {91}", "sendKey 67 down {91} keypad=false scan=46 extended=false"}},
        {"an extended scan code", 2, true, original, key(InputKind::keyDown, 76),
         {"syncModifiers {}", "sendKey 13 down {} keypad=true scan=28 extended=true"}},
        {"familiar shortcuts: no scan code", 2, true, {}, key(InputKind::keyDown, 8),
         {"syncModifiers {}", "sendKey 67 down {} keypad=false scan=none extended=none"}},
        {"local text input: no scan code", 2, true, originalLocal, key(InputKind::keyDown, 8),
         {"syncModifiers {}", "sendKey 67 down {} keypad=false scan=none extended=none"}},
        {"no desktop input: no scan code", 2, false, original, key(InputKind::keyDown, 8),
         {"syncModifiers {}", "sendKey 67 down {} keypad=false scan=none extended=none"}},
        {"a key without a scan code", 2, true, original, key(InputKind::keyDown, 71),
         {"syncModifiers {}", "sendKey 12 down {} keypad=false scan=none extended=none"}},
        {"Function held", 1, true, {}, key(InputKind::keyDown, 8, 16), {"releaseAllInput"}},
    };
    // Version, desktop input and profile are all set again for every case, so no case depends on
    // the one before it.
    for (const auto& c : cases) {
        pc().state.keyboardVersion = c.version;
        pc().state.supportsDesktopInput = c.desktopInput;
        viewer->inputProfile = c.profile;
        viewer->sendInputEvent(c.request);
        EXPECT_EQ(take(), c.calls) << c.what;
    }
}

// Covers the remaining kinds, above all the two routes for buttons: sendMouseButton when the PC
// has desktop input and the request has a point, sendPointerAction otherwise.
TEST_F(ViewerWindowsInputTest, PointerTextAndOtherKinds) {
    // Builds a left click with a chosen click count. Counts 1 and 2 must both give a single click,
    // since the first press of the pair has already been sent as its own request.
    auto clicks = [](std::int64_t n) {
        auto r = at(InputKind::leftClick, 0.5, 0.25);
        r.clickCount = n;
        return r;
    };
    // The button number travels unchanged: 3 here is expected as sendMouseButton 3.
    auto aux = at(InputKind::auxiliaryMouseDown, 0.5, 0.25);
    aux.mouseButton = 3;
    auto delta = request(InputKind::mouseDelta);
    delta.deltaX = 3;
    delta.deltaY = -4;
    auto scroll = request(InputKind::scroll, 8);
    scroll.deltaX = 1;
    scroll.deltaY = 12;
    auto text = request(InputKind::textInput);
    text.text = "안녕";
    // The only request here with the relative flag and a click count of 2. Both must show up in
    // the sendMouseButton line, whereas the other button cases show the defaults, false and 1.
    auto relative = at(InputKind::mouseDown, 0.5, 0.25);
    relative.relative = true;
    relative.clickCount = 2;
    struct Case {
        const char* what;
        bool desktopInput;
        RemoteInputRequest request;
        Calls calls;
    };
    // An empty call list is a result in its own right: a right press without a point, a text
    // request without text and a heartbeat must leave the PC untouched. A left press without a
    // point is still sent, with none for both coordinates.
    const Case cases[] = {
        {"a double click", false, at(InputKind::doubleClick, 0.5, 0.25),
         {"sendPointerAction click 0.5 0.25 {}", "sendPointerAction click 0.5 0.25 {}"}},
        {"a click", false, clicks(1), {"sendPointerAction click 0.5 0.25 {}"}},
        {"the second press of a double click", false, clicks(2), {"sendPointerAction click 0.5 0.25 {}"}},
        {"a right click", false, at(InputKind::rightClick, 0.5, 0.25), {"sendPointerAction rightClick 0.5 0.25 {}"}},
        {"a move", false, at(InputKind::mouseMove, 0.5, 0.25), {"sendPointerAction move 0.5 0.25 {}"}},
        {"a press without desktop input", false, at(InputKind::mouseDown, 0.5, 0.25),
         {"sendPointerAction down 0.5 0.25 {}"}},
        {"a release without desktop input", false, at(InputKind::mouseUp, 0.5, 0.25), {"sendPointerAction up 0.5 0.25 {}"}},
        {"a press without a point", false, request(InputKind::mouseDown), {"sendPointerAction down none none {}"}},
        {"a press with desktop input", true, relative, {"sendMouseButton 0 down 2 {} true 0.5 0.25"}},
        {"a right press with desktop input", true, at(InputKind::rightMouseDown, 0.5, 0.25),
         {"sendMouseButton 1 down 1 {} false 0.5 0.25"}},
        {"a middle release", true, at(InputKind::middleMouseUp, 0.5, 0.25), {"sendMouseButton 2 up 1 {} false 0.5 0.25"}},
        {"an auxiliary button", true, aux, {"sendMouseButton 3 down 1 {} false 0.5 0.25"}},
        {"a right press without a point", true, request(InputKind::rightMouseDown), {}},
        {"relative motion", true, delta, {"sendPointerMove {} 3 -4"}},
        {"a scroll", false, scroll, {"sendScroll {16} 1 12"}},
        {"text", false, text, {"sendText 안녕"}},
        {"no text", false, request(InputKind::textInput), {}},
        {"an input-source toggle", true, request(InputKind::inputSourceToggle), {"toggleInputSource true"}},
        {"an input-source query", true, request(InputKind::inputSourceQuery), {"toggleInputSource false"}},
        {"a heartbeat", true, request(InputKind::heartbeat), {}},
        {"release all", true, request(InputKind::releaseAll), {"releaseAllInput"}},
        {"a click with Function held", false, [] {
             auto r = at(InputKind::leftClick, 0.5, 0.25);
             // 17 is 16 + 1. Bit 1 alone would map to virtual key 91, but the Function bit makes
             // the whole set unusable, so the click is replaced by a release.
             r.modifiers = KeyModifiers{17};
             return r;
         }(), {"releaseAllInput"}},
    };
    for (const auto& c : cases) {
        pc().state.supportsDesktopInput = c.desktopInput;
        viewer->sendInputEvent(c.request);
        EXPECT_EQ(take(), c.calls) << c.what;
    }
}

// Follows the calls that do not pass through sendInputEvent: releasing, synchronising modifiers,
// switching applications, and input sources with their label.
TEST_F(ViewerWindowsInputTest, ReleasesModifiersSwitchingAndInputSources) {
    viewer->releaseRemoteInput();
    EXPECT_EQ(take(), (Calls{"releaseAllInput"}));
    viewer->sendReleaseAll(); // nothing pending
    EXPECT_EQ(take(), Calls{});
    // 9 is 8 + 1, which gives virtual keys 16 and 91. The next call, with 16, must add nothing to
    // the list, so one line is expected for the two calls.
    viewer->syncModifiers(KeyModifiers{9});
    viewer->syncModifiers(KeyModifiers{16});
    EXPECT_EQ(take(), (Calls{"syncModifiers {16,91}"}));

    viewer->canControl = true;
    viewer->hasVideo = true;
    // The release has to come before the shortcut; a key still held on the PC would otherwise
    // combine with Alt+Tab.
    viewer->switchRemoteApplication();
    EXPECT_EQ(take(), (Calls{"releaseAllInput", "sendShortcut 9 {18} false"}));

    // Input sources: the PC's own toggle, which needs desktop input; a query sends nothing there.
    viewer->requestInputSource(true);
    EXPECT_EQ(take(), Calls{});
    // The toggle just before this sent nothing. The same request now goes through, so the PC's
    // ability is what decides, not the request.
    pc().state.supportsDesktopInput = true;
    viewer->requestInputSource(true);
    viewer->requestInputSource(false);
    EXPECT_EQ(take(), (Calls{"toggleInputSource true", "toggleInputSource false"}));

    // The label takes each value the PC has over the Mac host's last answer.
    RemoteInputSourceStatus mac;
    mac.sequence = 1;
    mac.inputSourceLanguage = "en";
    mac.inputSourceName = "ABC";
    // With no values from the PC, the label is made from this answer alone. The steps below then
    // replace one part at a time: the language first, with the name still ABC, then the name.
    viewer->inputSourceStatus = mac;
    EXPECT_EQ(viewer->inputSourceLabel(), "영문 · ABC");
    pc().state.inputSourceLanguage = "ko";
    EXPECT_EQ(viewer->inputSourceLabel(), "한글 · ABC");
    pc().state.inputSourceName = "Microsoft 입력기";
    EXPECT_EQ(viewer->inputSourceLabel(), "한글 · Microsoft 입력기");
    // A notice takes the place of the whole label instead of being joined to the language and
    // name.
    pc().state.inputSourceNotice = "입력기를 바꾸지 못했어요.";
    EXPECT_EQ(viewer->inputSourceLabel(), "입력기를 바꾸지 못했어요.");
}


// Goes through the settings calls in turn: quality choices, sending them, picking a display, and
// display fit. The parts share one session state, so the order matters: what an earlier part sets
// is still in force in a later one.
TEST_F(ViewerWindowsInputTest, VideoSettingsAndDisplayFitGoToThePC) {
    auto& s = pc().state;
    // The offer is filtered before it is shown: 2,000,000 and 25,000,000 are left out and the
    // three values between them stay.
    s.offeredBitrates = {2'000'000, 3'000'000, 12'000'000, 20'000'000, 25'000'000};
    EXPECT_EQ(viewer->bitrateChoices(), (std::vector<std::int64_t>{3'000'000, 12'000'000, 20'000'000}));
    EXPECT_EQ(viewer->longEdgeChoices(), (std::vector<std::int64_t>{1280, 1920, 2560, 3200, 4096}));
    s.supportsAutomaticVideo = true;
    // Once the PC supports automatic video, its own list replaces the five standard long edges.
    s.automaticResolutionChoices = {1280, 1920};
    EXPECT_EQ(viewer->longEdgeChoices(), (std::vector<std::int64_t>{1280, 1920}));
    viewer->customLongEdge = 1920;
    viewer->customFPS = 30;
    viewer->customBitrate = 12'000'000;
    viewer->sendQualitySettings();
    // The same three custom values go out twice by different calls. With automatic video they are
    // limits and name no display; without it they are settings and carry display 4.
    s.supportsAutomaticVideo = false;
    s.videoSettings.displayID = 4;
    viewer->sendQualitySettings();
    EXPECT_EQ(take(), (Calls{"applyAutomaticVideoLimits 1920 30 12000000", "applyVideoSettings 1920 30 12000000 4"}));
    s.videoSettingsNotice = "PC 설정 안내";
    EXPECT_EQ(viewer->videoSettingsNotice(), std::optional<std::string>("PC 설정 안내"));
    EXPECT_DOUBLE_EQ(viewer->videoAspectRatio(), 16.0 / 9.0);

    // Another display of the PC: its current settings with that display.
    s.displays = {WindowsRemoteDisplay{1, "A", 1920, 1080}, WindowsRemoteDisplay{2, "B", 2560, 1440}};
    // Display 7 is not in the list, so nothing is sent. Display 2 is sent, and display 1 is
    // refused again because input is no longer allowed. One line is therefore expected for three
    // calls.
    viewer->selectDisplay(7);
    viewer->selectDisplay(2);
    s.inputAllowed = false;
    viewer->selectDisplay(1);
    // 60 frames and 10000000 are the session's own current settings. The viewer's custom 30 and
    // 12,000,000 from the earlier part must not leak into a change of display.
    EXPECT_EQ(take(), (Calls{"applyVideoSettings 1920 60 10000000 2"}));

    // Display fit requests as the PC's support and the display mode decide.
    struct Case {
        const char* what;
        bool fit, scale, scaleWithoutFit, original;
        DesktopDisplayMode mode;
        double width, height;
        Calls calls;
    };
    // Fitting needs a landscape workspace and a fill mode. Safe fill takes 48 off the width, 1600
    // to 1552, and leaves the height. At 1000 by 1600, or in normal mode, the fit flag is false,
    // and a scale goes along only if the PC can scale without fitting and the original size is not
    // kept. A width of 9000 sends nothing at all.
    const Case cases[] = {
        {"no display fit", false, true, true, false, DesktopDisplayMode::edgeFill, 1600, 1000, {}},
        {"fill with a scale", true, true, false, true, DesktopDisplayMode::edgeFill, 1600, 1000,
         {"requestDisplayFit true large false 1600 1000"}},
        {"safe fill keeps a margin", true, false, false, true, DesktopDisplayMode::safeFill, 1600, 1000,
         {"requestDisplayFit true none false 1552 1000"}},
        {"portrait: the scale alone", true, true, true, false, DesktopDisplayMode::edgeFill, 1000, 1600,
         {"requestDisplayFit false large false 1000 1600"}},
        {"normal keeping the original size", true, true, true, true, DesktopDisplayMode::normal, 1600, 1000,
         {"requestDisplayFit false none false 1600 1000"}},
        {"portrait without scale support", true, false, false, true, DesktopDisplayMode::edgeFill, 1000, 1600,
         {"requestDisplayFit false none false 1000 1600"}},
        {"too large", true, true, false, true, DesktopDisplayMode::edgeFill, 9000, 1000, {}},
    };
    for (const auto& c : cases) {
        s.supportsDisplayFit = c.fit;
        s.supportsDesktopScale = c.scale;
        s.supportsScaleWithoutFit = c.scaleWithoutFit;
        viewer->windowsOriginalDesktopSize = c.original;
        viewer->displayMode = c.mode;
        // Forgets the last fit sent. Without this, a case that leads to the same request as an
        // earlier one could be held back as a repeat.
        viewer->windowsFit.reset();
        viewer->windowsWorkspace.width = c.width;
        viewer->windowsWorkspace.height = c.height;
        viewer->requestWindowsDisplayFit(false);
        EXPECT_EQ(take(), c.calls) << c.what;
    }
    // The same fit again goes out only when forced by a scale choice.
    s.supportsDisplayFit = s.supportsDesktopScale = true;
    viewer->displayMode = DesktopDisplayMode::edgeFill;
    viewer->windowsWorkspace.width = 1600;
    viewer->windowsWorkspace.height = 1000;
    viewer->requestWindowsDisplayFit(false);
    // Identical to the call before it, so it is swallowed. The scale choice that follows asks for
    // the same size and scale, yet goes out because it sets the forced flag.
    viewer->requestWindowsDisplayFit(false);
    viewer->selectWindowsDesktopScale("large");
    EXPECT_EQ(take(), (Calls{"requestDisplayFit true large false 1600 1000", "requestDisplayFit true large true 1600 1000"}));
    // The choice is remembered as a request, not as a fact. It is compared later with what the PC
    // confirms, before anything is stored.
    EXPECT_EQ(viewer->windowsRequestedScale, std::optional<WindowsDesktopScaleChoice>(WindowsDesktopScaleChoice{"large"}));
}

} // namespace
} // namespace Kaldrevian
