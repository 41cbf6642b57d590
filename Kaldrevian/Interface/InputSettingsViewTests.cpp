// The keyboard-and-mouse sheet under Xvfb over a real viewer model: what it
// shows for a Mac and a Windows PC, its enabling, and saving or cancelling.
#include "Kaldrevian/Interface/InputSettingsQt.h"
#include "Kaldrevian/Interface/tests/InterfaceTestSupport.h"
#include "Kaldrevian/Interface/QuorrelixApp.h"
#include "Kaldrevian/Viewer/tests/ViewerTestSupport.h"
#include "testing/ScriptedWindowsSession.h"

#include <QQmlComponent>

#include <gtest/gtest.h>

namespace Kaldrevian {
namespace {

using namespace ViewerTesting;
using namespace Interface::Testing;

// Fixture for one sheet over a viewer model. A test sets the viewer's fields, then calls open(),
// which builds the model, the window and the sheet from them; after that it works through real
// clicks or the model's methods called by name.
class InputSettingsSheet : public ViewerHarness {
protected:
    InputSettingsSheet() : ViewerHarness(false) {}
    Platform::UI::Application* app = nullptr;
    std::string why;
    std::unique_ptr<QObject> model;
    std::unique_ptr<QQuickWindow> window;
    std::unique_ptr<QQuickItem> sheet;
    // Not reset by open(), so it counts across sheets: in the test that cancels and then saves,
    // the second close is expected as 2.
    int closes = 0;

    // Without a Qt application this returns before makeViewer(), so a test has to pass
    // REQUIRE_QT() before it touches `viewer`.
    void SetUp() override {
        ViewerHarness::SetUp();
        app = ::Testing::qtApplication(&why);
        if (!app) return;
        makeViewer();
        viewer->name = "스튜디오 맥";
        viewer->inputProfileKey = "desktop.input.v1.test";
    }
    // The sheet goes before the window that shows it, and both before the model their QML reads;
    // the harness, which the viewer comes from, is taken down last.
    void TearDown() override {
        sheet.reset();
        window.reset();
        model.reset();
        ViewerHarness::TearDown();
    }
    // Can be called again within a test. The old sheet and window are dropped first, because
    // assigning `model` destroys the model they were built on.
    bool open() {
        QFont font(QStringLiteral("Noto Sans CJK KR"));
        font.setPixelSize(13);
        QGuiApplication::setFont(font);
        sheet.reset();
        window.reset();
        model = Interface::makeInputSettingsModel(viewer);
        Interface::onInputSettingsClose(model.get(), [this] { ++closes; });
        return showSheet(QStringLiteral("qrc:/Zorvik/Interface/qml/controls/DesktopInputSettings.qml"), model.get(),
                         QSize(640, 640), window, sheet, &why);
    }
    QQuickItem* item(const char* name) { return findItem(sheet.get(), name); }
    std::string text(const char* name) {
        auto* i = item(name);
        return i ? i->property("text").toString().toStdString() : "<none>";
    }
    QVariantMap state() { return model->property("state").toMap(); }
    // A real click on a control of the form, scrolled into view first.
    void press(const char* name) {
        // A failed ASSERT here leaves press() but not the test that called it; the test then fails
        // at its next wait.
        auto* target = item(name);
        ASSERT_TRUE(target) << name;
        auto* form = item("input.form");
        auto* flick = form ? form->property("contentItem").value<QQuickItem*>() : nullptr;
        if (flick && flick->property("contentItem").value<QQuickItem*>()) {
            auto* content = flick->property("contentItem").value<QQuickItem*>();
            // The position is taken in the scrolled content's own coordinates, so it doesn't
            // depend on how far the form is scrolled now. The target then gets 60 pixels of room
            // above it: y = 400 scrolls to 340, while y = 30 would give -30 and is held at 0.
            const double y = target->mapToItem(content, QPointF(0, 0)).y();
            flick->setProperty("contentY", std::max(0.0, y - 60));
            // The click is aimed at where the item stands, so the scrolled frame has to be drawn
            // first.
            ASSERT_TRUE(waitForFrame(window.get()));
        }
        XInput input;
        input.click(target);
    }
    // The click toggles the group, so this must be called while it is closed; on an open group it
    // would close it and the wait would time out.
    void openAdvanced() {
        XInput input;
        input.click(item("input.advanced"));
        ASSERT_TRUE(waitFor([&] { return item("input.advancedGroup")->isVisible(); }, 5));
        ASSERT_TRUE(waitForFrame(window.get()));
    }
};

#define REQUIRE_QT()                                                  \
    if (!app) ZORVIK_SERVER_UNAVAILABLE("no X server for Qt: " << why)

TEST_F(InputSettingsSheet, OpensWithTheAppliedProfileForAMac) {
    REQUIRE_QT();
    DesktopInputProfile applied;
    applied.shortcuts = DesktopInputShortcuts::original;
    // A chord is a key code and a modifier mask. The row's text expected below, "⌘K → ⌃K", shows
    // that 40 is K, mask 1 is Command and mask 4 is Control.
    applied.remaps.push_back({UUID::random(), {40, 1}, {40, 4}});
    viewer->inputProfile = applied;
    // With no version the relative-mouse switch is expected to be disabled and its caption to ask
    // for an update; the later test sets version 1 and expects it enabled.
    viewer->desktopInputVersion = std::nullopt;
    ASSERT_TRUE(open()) << why;
    EXPECT_EQ(text("input.title"), "키보드·마우스");
    EXPECT_EQ(text("input.subtitle"), "스튜디오 맥에 연결할 때 이 Mac에서 사용할 설정이에요.");
    std::string reason;
    EXPECT_TRUE(rendersText(item("input.subtitle"), "스튜디오 맥에 연결할 때 이 Mac에서 사용할 설정이에요.", &reason)) << reason;
    EXPECT_EQ(sheet->width(), 620);
    EXPECT_EQ(sheet->height(), 620);
    EXPECT_EQ(state()["shortcuts"].toString().toStdString(), "original") << "the applied profile, not the defaults";
    EXPECT_EQ(text("input.remap.0"), "⌘K → ⌃K");
    EXPECT_FALSE(item("input.capsLockCaption")->isVisible()) << "a Mac";
    EXPECT_EQ(text("input.status"), "입력기 상태 미확인");
    EXPECT_FALSE(item("input.toggleInputSource")->isEnabled()) << "no control, no picture";
    EXPECT_FALSE(item("input.advancedGroup")->isVisible()) << "starts closed";
    openAdvanced();
    EXPECT_EQ(text("input.shortcutsCaption"), "평소 쓰는 Mac 단축키를 그대로 전달해요.");
    EXPECT_FALSE(item("input.relativeMouse")->isEnabled()) << "no desktop input version 1";
    EXPECT_EQ(text("input.relativeCaption"),
              "상대 앱을 업데이트하면 우측 드래그·보조 버튼·상대 이동을 사용할 수 있어요. 현재 오른쪽 버튼은 클릭 한 번만 전달합니다.");
    saveScreenshot(window.get(), "13-input-settings-advanced");
}

// Opening "고급 설정" brings the remap rows into the form's view, each time it
// opens; a row's own button is then clicked where it stands, with no scrolling.
TEST_F(InputSettingsSheet, TheRemapRowsComeIntoViewWhenTheAdvancedSettingsOpen) {
    REQUIRE_QT();
    DesktopInputProfile applied;
    applied.remaps.push_back({UUID::random(), {40, 1}, {40, 4}});
    applied.remaps.push_back({UUID::random(), {11, 1}, {11, 4}});
    viewer->inputProfile = applied;
    ASSERT_TRUE(open()) << why;
    auto* form = item("input.form");
    ASSERT_TRUE(form);
    // True only when the item is visible and lies wholly inside the form vertically. In a form 500
    // high, a row from 480 to 508 doesn't count, as its lower edge is cut off.
    auto inView = [&](const char* name) {
        auto* i = item(name);
        if (!i || !i->isVisible()) return false;
        const QRectF r = i->mapRectToItem(form, QRectF(0, 0, i->width(), i->height()));
        return r.top() >= 0 && r.bottom() <= form->height();
    };
    // The second round starts from the top of the form, so rows in view then must come from a new
    // scroll and not from the position the first opening left.
    for (int opening = 1; opening <= 2; ++opening) {
        openAdvanced();
        EXPECT_TRUE(waitFor([&] { return inView("input.remap.1.delete") && inView("input.remap.0.edit"); }, 5))
            << "opening " << opening;
        ASSERT_TRUE(waitForFrame(window.get()));
        if (opening == 1) {
            // Closed from the top of the form, then opened again.
            auto* flick = form->property("contentItem").value<QQuickItem*>();
            ASSERT_TRUE(flick);
            flick->setProperty("contentY", 0.0);
            ASSERT_TRUE(waitForFrame(window.get()));
            XInput().click(item("input.advanced"));
            ASSERT_TRUE(waitFor([&] { return !item("input.advancedGroup")->isVisible(); }, 5));
            ASSERT_TRUE(waitForFrame(window.get()));
        }
    }
    // Clicked directly and not through press(), which would scroll the row into view itself and
    // hide a failure.
    XInput().click(item("input.remap.1.delete"));
    EXPECT_TRUE(waitFor([&] { return state()["remaps"].toList().size() == 1; }, 5));
}

// Tab reaches every control of the sheet with real keys, the advanced
// settings' rows below the fold too, and Shift+Tab goes back.
TEST_F(InputSettingsSheet, EveryControlTakesTheKeyboardFocus) {
    REQUIRE_QT();
    DesktopInputProfile applied;
    applied.remaps.push_back({UUID::random(), {40, 1}, {40, 4}});
    viewer->inputProfile = applied;
    ASSERT_TRUE(open()) << why;
    openAdvanced();
    std::vector<std::pair<QQuickItem*, std::string>> controls;
    controlsBelow(sheet.get(), controls);
    // An empty or short list would let the Tab check below pass without proving anything.
    ASSERT_GE(controls.size(), 6u);
    XInput input;
    ASSERT_TRUE(input.ok());
    expectTabReachesEach(input, window.get(), controls, "the input sheet");
}

TEST_F(InputSettingsSheet, RefusalsResetCancelAndSave) {
    REQUIRE_QT();
    viewer->desktopInputVersion = 1;
    ASSERT_TRUE(open()) << why;
    saveScreenshot(window.get(), "13-input-settings");
    openAdvanced();
    EXPECT_TRUE(item("input.relativeMouse")->isEnabled());
    XInput input;

    // A remap onto the input-source key is refused in red and cannot be saved as the message says.
    QMetaObject::invokeMethod(model.get(), "setSource", Q_ARG(int, 49), Q_ARG(int, 6));
    // The refused pair stays out of the draft, which is why Save is still expected to be enabled
    // while the message shows.
    press("input.addOrApply");
    ASSERT_TRUE(waitFor([&] { return item("input.message")->isVisible(); }, 5));
    EXPECT_EQ(text("input.message"), "입력 해제·전체 화면·한/영 단축키와 겹쳐요.");
    EXPECT_TRUE(item("input.save")->isEnabled()) << "the draft itself is sound";
    ASSERT_TRUE(waitForFrame(window.get()));
    saveScreenshot(window.get(), "13-remap-refused");

    // "전체 화면" equal to "입력 해제": the draft's own message, and no saving.
    QMetaObject::invokeMethod(model.get(), "setFullscreen", Q_ARG(int, 53), Q_ARG(int, 6));
    // Waits for the text and not for visibility, because the message item is already on screen
    // with the refusal from the previous step.
    ASSERT_TRUE(waitFor([&] { return text("input.message") == "로컬 단축키가 겹치거나 사용할 수 없는 키예요."; }, 5));
    EXPECT_FALSE(item("input.save")->isEnabled());

    // Reset, then cancel: nothing stored, the session's profile unchanged.
    input.click(item("input.reset"));
    ASSERT_TRUE(waitFor([&] { return !item("input.message")->isVisible(); }, 5));
    input.click(item("input.cancel"));
    ASSERT_TRUE(waitFor([&] { return closes == 1; }, 5));
    EXPECT_FALSE(defaults.data("desktop.input.v1.test")) << "cancel stores nothing";
    // The edits above went into the sheet's draft, so after a cancel the viewer still holds the
    // default profile.
    EXPECT_EQ(viewer->inputProfile.get(), DesktopInputProfile{});

    // Add ⌘K → ⌃K and save: the viewer's profile and the defaults hold it.
    ASSERT_TRUE(open()) << why;
    // The reopened sheet starts with its advanced group closed, so the group has to be opened
    // again before the remap controls can be clicked.
    openAdvanced();
    QMetaObject::invokeMethod(model.get(), "setSource", Q_ARG(int, 40), Q_ARG(int, 1));
    QMetaObject::invokeMethod(model.get(), "setDestination", Q_ARG(int, 40), Q_ARG(int, 4));
    press("input.addOrApply");
    ASSERT_TRUE(waitFor([&] { return text("input.remap.0") == "⌘K → ⌃K"; }, 5));
    EXPECT_EQ(state()["source"].toMap()["name"].toString().toStdString(), "⌘K") << "both chords stay";
    input.click(item("input.save"));
    ASSERT_TRUE(waitFor([&] { return closes == 2; }, 5));
    ASSERT_EQ(viewer->inputProfile->remaps.size(), 1u);
    // Reads the profile back from the defaults under the key given in SetUp(), so this covers the
    // stored form as well as the viewer's copy in memory.
    EXPECT_EQ(DesktopInputProfile::load("desktop.input.v1.test", defaults), viewer->inputProfile.get())
        << "stored under the computer's key";
    EXPECT_EQ(viewer->inputProfile->remaps[0].source, (DesktopKeyChord{40, 1}));
    EXPECT_EQ(viewer->inputProfile->remaps[0].destination, (DesktopKeyChord{40, 4}));
}

TEST_F(InputSettingsSheet, WindowsTextsFollowTheDraftAndTheSession) {
    REQUIRE_QT();
    auto controller = std::make_shared<::Testing::ScriptedWindowsController>(nullptr);
    controller->session().state.inputSourceLanguage = "ko";
    controller->session().state.inputSourceName = "Microsoft 입력기";
    controller->session().state.supportsDesktopInput = true;
    viewer->windowsController = controller;
    viewer->canControl = true;
    viewer->hasVideo = true;
    viewer->inputSourceSupported = true;
    // Without a key Save is disabled, yet no message is expected, since nothing in the draft is
    // wrong.
    viewer->inputProfileKey.reset();
    ASSERT_TRUE(open()) << why;
    EXPECT_FALSE(item("input.save")->isEnabled()) << "no key to store the profile under";
    EXPECT_FALSE(item("input.message")->isVisible());
    EXPECT_TRUE(item("input.capsLockCaption")->isVisible());
    EXPECT_EQ(text("input.status"), "한글 · Microsoft 입력기");
    EXPECT_TRUE(item("input.toggleInputSource")->isEnabled());
    openAdvanced();
    EXPECT_TRUE(item("input.relativeMouse")->isEnabled());
    // Compares the first 20 bytes, not characters. In UTF-8 "⌘ " takes 4, "조합은 " takes 10 and
    // "Window" takes 6, so the cut falls between two characters.
    EXPECT_EQ(text("input.shortcutsCaption").substr(0, 20), std::string("⌘ 조합은 Windows Ctrl 조합으로").substr(0, 20));

    // The picker's local text input hides the caption at once; the button follows the applied profile.
    viewer->inputSourceSupported = false;
    // Tells the viewer's observers about the support flag just cleared, before the draft is
    // changed as well.
    viewer->changes.notify();
    QMetaObject::invokeMethod(model.get(), "setTextInput", Q_ARG(QString, "local"));
    ASSERT_TRUE(waitFor([&] { return !item("input.capsLockCaption")->isVisible(); }, 5));
    EXPECT_FALSE(item("input.toggleInputSource")->isEnabled()) << "the applied profile is still remote";
    // Detaches the controller while the local pointer still holds it, so the viewer no longer
    // refers to it when TearDown() runs.
    viewer->windowsController.reset();
}

} // namespace
} // namespace Kaldrevian
