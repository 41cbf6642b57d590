// The session window's settings sheets under Xvfb over a real viewer: the
// screen-and-quality sheet alone (as before any session) and both sheets in
// the session window over a scripted host on loopback, where their choices
// must reach the host.
#include "Kaldrevian/Interface/DisplaySettingsQt.h"
#include "Kaldrevian/Interface/tests/InterfaceTestSupport.h"
#include "Kaldrevian/Interface/tests/SessionWindowTestSupport.h"
#include "Kaldrevian/Interface/MacAssistanceWindowQt.h"
#include "Kaldrevian/Interface/QuorrelixApp.h"
#include "Kaldrevian/Viewer/MacAssistanceViewer.h"
#include "Kaldrevian/Viewer/tests/ViewerHostTestSupport.h"
#include "testing/QtDisplay.h"
#include "testing/ScriptedWindowsSession.h"
#include "testing/TempDir.h"

#include <QFont>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>

#include <fstream>
#include <gtest/gtest.h>

namespace Kaldrevian {
namespace {

using namespace ViewerTesting;
using namespace Interface::Testing;
using Interface::MacAssistanceWindowView;
using CM = ControlMessage;
using Item = SessionControlsState::Item;

// Serves two set-ups with one set of helpers. openSheet shows the settings sheet alone in a window
// of its own, and openWindow shows the whole session window, usually after sessionWithPicture has
// connected the viewer to the scripted host. The lookups start from whichever of the two is open.
// Most choices are made with real X clicks, and since their effects arrive through the event loop,
// tests poll with waitFor or wait for a frame before they check.
class DisplaySettingsView : public SessionWindowHarness {
protected:
    // The sheet alone.
    std::unique_ptr<QObject> model;
    // Null in the session-window tests, which use the harness's view instead.
    std::unique_ptr<QQuickWindow> window;
    std::unique_ptr<QQuickItem> sheet;
    // Close requests of the sheet. The callback just counts, so the sheet stays open and can be
    // asked to close several times in one test.
    int closes = 0;

    void TearDown() override {
        // The sheet reads the model and sits in the window, so it goes first and the model last,
        // all before the harness takes the viewer down.
        sheet.reset();
        window.reset();
        model.reset();
        SessionWindowHarness::TearDown();
    }

    // May be called again within a test to see how the sheet opens in the viewer's present state.
    // The old sheet and window go before the assignment below frees the model they read. The count
    // of closes is kept.
    bool openSheet() {
        sheet.reset();
        window.reset();
        model = Interface::makeDisplaySettingsModel(viewer);
        Interface::onDisplaySettingsClose(model.get(), [this] { ++closes; });
        // On failure the reason is left in why, which the tests print with their ASSERT.
        return showSheet(QStringLiteral("qrc:/Zorvik/Interface/qml/controls/MacRemoteDisplaySettings.qml"), model.get(),
                         QSize(560, 640), window, sheet, &why);
    }
    // The session window wins when both could be meant, so a test works with one of the two
    // set-ups at a time.
    QQuickWindow* shownWindow() const { return view ? view->window() : window.get(); }
    QQuickItem* root() const { return view ? view->window()->contentItem() : sheet.get(); }
    QQuickItem* item(const QString& name) const { return findItem(root(), name); }
    // False for an item that is hidden and also for one that does not exist. A test that needs it
    // to be absent checks item() for null instead.
    bool shows(const QString& name) const {
        auto* i = item(name);
        return i && i->isVisible();
    }
    QString text(const QString& name) const {
        auto* i = item(name);
        return i ? i->property("text").toString() : QStringLiteral("<none>");
    }
    // Reads the model made by openSheet, so it is of use just for the sheet alone.
    QVariantMap state() const { return model->property("state").toMap(); }
    // The first visible item under `from` whose text is `wanted`.
    static QQuickItem* withText(QQuickItem* from, const QString& wanted) {
        // Accepts null, so the result of item() can be passed on unchecked; a missing parent then
        // simply finds nothing.
        if (!from) return nullptr;
        if (from->isVisible() && from->property("text").toString() == wanted) return from;
        // Depth first, with a parent tried before its children, so the outermost match on the
        // first matching branch is returned. A control that shows the same text as an entry in its
        // popup may therefore be found first.
        for (auto* child : from->childItems())
            if (auto* found = withText(child, wanted)) return found;
        return nullptr;
    }
    // Scrolls the sheet's form so that the item is in view.
    void scrollTo(QQuickItem* target, const QString& formName = QStringLiteral("display.form")) {
        // A failed ASSERT in this helper leaves just the helper: the test is marked as failed, but
        // its caller carries on with the next statement.
        ASSERT_TRUE(target);
        auto* form = item(formName);
        ASSERT_TRUE(form);
        // The form's contentItem is the flickable, and the flickable's contentItem is the surface
        // that moves inside it.
        auto* flick = form->property("contentItem").value<QQuickItem*>();
        ASSERT_TRUE(flick);
        auto* content = flick->property("contentItem").value<QQuickItem*>();
        ASSERT_TRUE(content);
        // Measured on the moving surface, so the result does not depend on how far the form is
        // scrolled now.
        const double y = target->mapToItem(content, QPointF(0, 0)).y();
        // The furthest the form can scroll. The floor of zero covers a form shorter than its view
        // and keeps the upper bound of the clamp below from falling under the lower one.
        const double most = std::max(0.0, flick->property("contentHeight").toDouble() - flick->height());
        // Leaves 40 above the target where possible. With a content height of 1000 in a view of
        // 600, an item at 700 would want 660 and gets 400; an item at 20 would want -20 and gets
        // 0.
        flick->setProperty("contentY", std::clamp(y - 40, 0.0, most));
        // A click that follows takes its position from the item, so the scrolled form has to be
        // drawn first.
        ASSERT_TRUE(waitForFrame(shownWindow()));
    }
    // Finds the item, brings it into view and clicks it through the X server, so the click passes
    // through the window like a user's. The form's name has to be that of the open sheet, since
    // scrollTo fails if it cannot find the form.
    void press(const QString& name, const QString& formName = QStringLiteral("display.form")) {
        auto* target = item(name);
        ASSERT_TRUE(target) << name.toStdString();
        scrollTo(target, formName);
        XInput x;
        ASSERT_TRUE(x.ok());
        x.click(target);
    }
    // The game help opened, its overlay button in view.
    void showOverlayButton() {
        // The help is pressed just while its content is hidden, so a call with the help already
        // open does not press it a second time.
        if (!shows(QStringLiteral("help.macGameMode.content"))) press(QStringLiteral("help.macGameMode"));
        ASSERT_TRUE(waitFor([&] { return shows(QStringLiteral("help.macGameMode.content")); }, 5));
        // Scrolled after the content is visible, because the button has its final place in the
        // form from then on.
        scrollTo(item(QStringLiteral("help.macGameMode.openOverlay")));
    }

    // ---- the session window ----
    void openWindow() {
        view = MacAssistanceWindowView::open(viewer, [] {});
        ASSERT_TRUE(view);
        // Waits for a first frame, since lookups and clicks need a window that has been laid out.
        ASSERT_TRUE(waitForFrame(view->window(), 10));
    }
    // A session with control whose host sends a 640 x 400 screen.
    SessionReady sessionWithPicture(std::function<void(SessionReady&)> adjust = {}) {
        // The order matters: the account connection comes first, then the picture, and the ready
        // record last, because that record names the video track and so needs the track to have
        // arrived at the viewer.
        reachByAccount();
        feedHostScreen(640, 400);
        // EXPECT, not ASSERT, since ASSERT cannot be used in a function that returns a value.
        // Without a track the failure is recorded here and the next line falls back to a fixed
        // track name.
        EXPECT_TRUE(settle([&] { return viewer->renderer->track != nullptr; }, 20));
        auto ready = readyRecord(UUID::random(), viewer->renderer->track ? viewer->renderer->track->trackID() : "screen-0");
        // Logical and pixel sizes are both 640 x 400, the size of the fed picture, so one point of
        // the host's screen is one pixel.
        ready.geometry.logicalWidth = ready.geometry.pixelWidth = 640;
        ready.geometry.logicalHeight = ready.geometry.pixelHeight = 400;
        ready.capabilities.control = true;
        // Runs last before sending, so a test can override anything set above, even the control
        // right by replacing all the capabilities.
        if (adjust) adjust(ready);
        EXPECT_TRUE(host->send(CM{CM::Ready{ready}}));
        // The viewer holding the same geometry is the sign that it has taken the ready record.
        EXPECT_TRUE(settle([&] { return viewer->geometry == ready.geometry; }, 20)) << viewer->status.get();
        return ready;
    }
    void waitForPicture() {
        // Control comes from the ready record and video from the decoded picture, and the two may
        // arrive in either order, so both are awaited together.
        ASSERT_TRUE(waitFor([&] { return viewer->canControl.get() && viewer->hasVideo.get(); }, 30)) << viewer->status.get();
    }
    void openSessionSheet() {
        view->triggerMenu(Item::displaySettings);
        // The sheet is loaded on demand: its title being visible shows that it has been created,
        // and the frame after it that it has been laid out.
        ASSERT_TRUE(waitFor([&] { return shows(QStringLiteral("display.title")); }, 10));
        ASSERT_TRUE(waitForFrame(view->window()));
    }
    // Reads the flag behind the sheet, not the sheet's items. The flag clears first, and the items
    // may exist a little longer.
    bool sessionSheetShown() const { return view->actions() && view->actions()->showingDisplaySettings.get(); }
    std::vector<QualitySettings> qualities() const { return qualitiesAtHost(); }
    std::vector<DisplayFitRequest> fits() const { return fitsAtHost(); }
};

std::string fileText(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return "<none>";
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A list property of numbers, such as the video controls' choices.
std::vector<qint64> numbers(QQuickItem* from, const char* name) {
    std::vector<qint64> out;
    // An entry that is not a number becomes 0, which then fails the comparison with the expected
    // list.
    for (const auto& v : from->property(name).toList()) out.push_back(v.toLongLong());
    return out;
}

// Uses the fixture's app and why, so it belongs in the bodies of these tests. It stands first in
// each, before a viewer or a window is made.
#define REQUIRE_QT()                                                  \
    if (!app) ZORVIK_SERVER_UNAVAILABLE("no X server for Qt: " << why)

// ---- the sheet alone ----

TEST_F(DisplaySettingsView, TheMacFormBeforeAnySession) {
    REQUIRE_QT();
    // No session is opened in this test: later changes are written into the viewer directly, and
    // the sheet has to follow them.
    makeViewer();
    ASSERT_TRUE(openSheet()) << why;
    EXPECT_EQ(sheet->width(), 560);
    EXPECT_EQ(sheet->height(), 640);
    EXPECT_EQ(text("display.title").toStdString(), "원격 화면 설정");
    EXPECT_EQ(text("display.caption").toStdString(),
              "연결한 컴퓨터의 화면과 조작에 적용돼요. 이 Mac의 접속 권한은 설정에서 관리하세요.");
    // The glyphs of the caption (drawn in full ink for the comparison: the secondary grey thins its mask).
    auto* caption = item("display.caption");
    // The colour is changed on the live item, so it is kept here and put back after the
    // comparison; the screenshot at the end then shows the real one.
    const QVariant grey = caption->property("color");
    caption->setProperty("color", QColor(Qt::black));
    ASSERT_TRUE(waitForFrame(window.get()));
    std::string reason;
    EXPECT_TRUE(rendersText(caption, QStringLiteral("연결한 컴퓨터의 화면과 조작에 적용돼요. 이 Mac의 접속 권한은 설정에서 관리하세요."), &reason))
        << reason;
    caption->setProperty("color", grey);
    // The six sections, in order.
    const std::vector<std::pair<const char*, const char*>> sections{
        {"display.screenMode", "화면 모드"}, {"display.quality", "화질"},         {"display.labs", "실험실"},
        {"display.controls", "조작"},        {"display.gameHelp", "게임 연결 도움말"}, {"display.workScreen", "작업 화면"}};
    // Starts below zero, so a first section at the very top of the sheet still counts as lower
    // than the one before.
    double lastY = -1;
    for (const auto& [name, title] : sections) {
        const QString n = QString::fromLatin1(name);
        ASSERT_TRUE(shows(n)) << name;
        EXPECT_EQ(text(n + ".title").toStdString(), title);
        // Mapped to the sheet, because each section's own y is relative to its parent and could
        // not be compared across parents.
        const double y = item(n)->mapToItem(sheet.get(), QPointF(0, 0)).y();
        EXPECT_GT(y, lastY) << name;
        lastY = y;
    }
    EXPECT_TRUE(withText(item("display.controls"),
                         QStringLiteral("평소 쓰는 복사·붙여넣기와 마우스로 조작하세요. 한/영과 내 컴퓨터로 돌아가기는 화면 위 버튼을 사용하면 돼요.")));

    // The screen mode: exactly the two choices, the summary only for the normal mode.
    auto* picker = item("mac.remote.screenMode");
    ASSERT_TRUE(picker);
    EXPECT_EQ(picker->property("model").toStringList(), (QStringList{"일반 모드", "최고화질 모드"}));
    EXPECT_EQ(picker->property("currentText").toString().toStdString(), "일반 모드");
    EXPECT_TRUE(shows("quality.summary"));
    // Written into the viewer and not chosen in the picker, which shows that the open sheet
    // follows changes made elsewhere.
    viewer->quality = QualityProfile::pacedBacklog;
    ASSERT_TRUE(waitFor([&] { return !shows("quality.summary"); }, 5));
    EXPECT_EQ(picker->property("currentText").toString().toStdString(), "최고화질 모드");
    EXPECT_TRUE(shows("mac.remote.screenMode"));
    // A pinned WebRTC session: its mode is shown after the two, never a blank picker.
    viewer->quality = QualityProfile::automatic;
    ASSERT_TRUE(waitFor([&] { return picker->property("currentText").toString() == QStringLiteral("대안 모드"); }, 5))
        << picker->property("currentText").toString().toStdString();
    EXPECT_EQ(picker->property("model").toStringList(), (QStringList{"일반 모드", "최고화질 모드", "대안 모드"}));
    // An extra picture, saved when ZORVIK_GRAB_DIR names a directory; nothing is checked with it.
    if (const char* dir = std::getenv("ZORVIK_GRAB_DIR")) window->grabWindow().save(QString(dir) + "/display-settings-webrtc.png");
    viewer->quality = QualityProfile::pacedBacklog;
    // The third entry goes with the profile that needed it; the model shrinks from three entries
    // to two.
    ASSERT_TRUE(waitFor([&] { return picker->property("model").toStringList().size() == 2; }, 5));

    // The quality sliders: enabled, the form's own lists and titles, no chroma choice.
    for (auto [id, title] : {std::pair{"quality.resolution", "전송 해상도"}, {"quality.bitrate", "비트레이트"}, {"quality.fps", "프레임"}}) {
        auto* slider = item(QString::fromLatin1(id));
        ASSERT_TRUE(slider) << id;
        EXPECT_TRUE(slider->isEnabled()) << id;
        EXPECT_EQ(text(QString::fromLatin1(id) + ".title").toStdString(), title);
    }
    auto* controls = item("display.videoControls");
    ASSERT_TRUE(controls);
    auto list = [&](const char* name) { return numbers(controls, name); };
    EXPECT_EQ(list("resolutions"), (std::vector<qint64>{1280, 1920, 2560, 3200, 4096}));
    EXPECT_EQ(list("frameRates"), (std::vector<qint64>{15, 30, 60, 90, 120}));
    EXPECT_EQ(list("bitrates"), (std::vector<qint64>{3'000'000, 5'000'000, 10'000'000, 15'000'000, 20'000'000}));
    EXPECT_EQ(controls->property("recommendedLongEdge").toInt(), 1920);
    // The property holds no value at all, which is different from a recommendation of zero.
    EXPECT_FALSE(controls->property("recommendedBitrate").isValid()) << "no recommended bit rate";
    EXPECT_FALSE(controls->property("showsHelp").toBool());
    EXPECT_FALSE(controls->property("previewsWhileDragging").toBool());
    EXPECT_EQ(controls->property("adaptationHelp").toString().toStdString(),
              "연결이 밀리면 자동 조절하고, 안정되면 선택한 값으로 복구해요. 실제 프레임은 화면 주사율과 기기 성능에 따라 달라져요.");
    // Checks the item itself for null: the picker has not been created, not merely hidden.
    EXPECT_FALSE(item("quality.chroma")) << "no chroma picker for a Mac";

    // The file-paste switch: off on a fresh installation.
    ASSERT_TRUE(item("display.filePaste"));
    EXPECT_EQ(text("display.filePaste").toStdString(), "파일 복사·붙여넣기");
    EXPECT_FALSE(item("display.filePaste")->property("checked").toBool());

    // No session: the scale tiles are enabled (the choice is stored for the next).
    viewer->displayMode = DesktopDisplayMode::safeFill;
    // A fill mode is needed as well, since the normal mode disables the tiles of a Mac even
    // without a session. The null check lets the poll go on while the tiles are not there yet.
    ASSERT_TRUE(waitFor([&] { return item("session.desktopScale.large") && item("session.desktopScale.large")->isEnabled(); }, 5));
    EXPECT_FALSE(shows("session.desktopScale.caption"));
    // Back to the normal mode, so the screenshot shows the sheet together with its summary.
    viewer->quality = QualityProfile::s2;
    ASSERT_TRUE(waitFor([&] { return shows("quality.summary"); }, 5));
    ASSERT_TRUE(waitForFrame(window.get()));
    saveScreenshot(window.get(), "12-display-settings-no-session");
}

TEST_F(DisplaySettingsView, TheWorkScreenFollowsTheViewer) {
    REQUIRE_QT();
    makeViewer();
    // With a presented session the host's abilities count. Without one the scale would be
    // available whatever supportsDesktopScale says.
    viewer->presented = true;
    viewer->displayMode = DesktopDisplayMode::normal;
    viewer->supportsDesktopScale = true;
    ASSERT_TRUE(openSheet()) << why;
    scrollTo(item("display.workScreen"));
    // Normal mode: the tiles disabled, the fit text.
    for (const char* tile : {"session.desktopScale.large", "session.desktopScale.recommended", "session.desktopScale.compact"}) {
        ASSERT_TRUE(item(tile)) << tile;
        EXPECT_FALSE(item(tile)->isEnabled()) << tile;
    }
    // The caption gives the reason for the disabled tiles. Here the mode is the cause; further
    // down, when the host has no scale, the same item asks for an app update.
    EXPECT_EQ(text("session.desktopScale.caption").toStdString(), "화면 꽉 채우기에서 사용 가능");
    // The tiles in the order large, recommended, compact.
    const double large = item("session.desktopScale.large")->mapToItem(sheet.get(), QPointF(0, 0)).x();
    const double recommended = item("session.desktopScale.recommended")->mapToItem(sheet.get(), QPointF(0, 0)).x();
    const double compact = item("session.desktopScale.compact")->mapToItem(sheet.get(), QPointF(0, 0)).x();
    EXPECT_LT(large, recommended);
    EXPECT_LT(recommended, compact);
    // Safe fill with a host that has a scale: enabled.
    viewer->displayMode = DesktopDisplayMode::safeFill;
    // Changing the mode alone enables the tiles and removes the caption, since the host's scale
    // support was set at the start.
    ASSERT_TRUE(waitFor([&] { return item("session.desktopScale.large")->isEnabled(); }, 5));
    EXPECT_FALSE(shows("session.desktopScale.caption"));
    // A presented session whose host lacks a scale.
    viewer->supportsDesktopScale = false;
    // The mode still allows a scale at this point, so the caption that returns can come from the
    // host's missing support alone.
    ASSERT_TRUE(waitFor([&] { return shows("session.desktopScale.caption"); }, 5));
    EXPECT_EQ(text("session.desktopScale.caption").toStdString(), "Mac 앱 업데이트 필요");
    EXPECT_FALSE(item("session.desktopScale.large")->isEnabled());
    // A fit under way.
    EXPECT_FALSE(shows("display.fitting"));
    viewer->fittingDisplay = true;
    ASSERT_TRUE(waitFor([&] { return shows("display.fitting"); }, 5));
    EXPECT_EQ(text("display.fitting.text").toStdString(), "화면 설정 적용 중…");
    // The host's notice: a key without translation shows itself, a pattern shows verbatim.
    EXPECT_FALSE(shows("display.fitNotice"));
    viewer->displayFitNotice = std::optional<std::string>("display.fit.noSuchKey");
    ASSERT_TRUE(waitFor([&] { return shows("display.fitNotice"); }, 5));
    EXPECT_EQ(text("display.fitNotice").toStdString(), "display.fit.noSuchKey");
    viewer->displayFitNotice = std::optional<std::string>("%s%n <b>%1</b>");
    // Holds a printf pattern, a Qt placeholder and markup at once, so any formatting step on the
    // way to the label would change the text.
    ASSERT_TRUE(waitFor([&] { return text("display.fitNotice") == QStringLiteral("%s%n <b>%1</b>"); }, 5));
    EXPECT_EQ(item("display.fitNotice")->property("textFormat").toInt(), int(Qt::PlainText)) << "never markup";
    // Opened again in these states, the form's end holds the last lines.
    ASSERT_TRUE(openSheet()) << why;
    // A new sheet has new items, so the flickable is looked up again; pointers from the first
    // sheet are no longer valid.
    auto* flick = item("display.form")->property("contentItem").value<QQuickItem*>();
    ASSERT_TRUE(flick);
    QMetaObject::invokeMethod(flick, "positionViewAtEnd");
    // Sets the end position by calculation. The origin is added because a view's content need not
    // start at zero: with content 1000 high in a view of 600 the end is at 400, and with an origin
    // of -50 it is at 350.
    flick->setProperty("contentY", flick->property("contentHeight").toDouble() - flick->height() +
                                       flick->property("originY").toDouble());
    ASSERT_TRUE(waitForFrame(window.get()));
    // One unit wide, since just the top and bottom edges matter. Mapped to the flickable, a top of
    // at least 0 and a bottom within its height mean that the notice is fully in view.
    const QRectF notice = item("display.fitNotice")->mapRectToItem(flick, QRectF(0, 0, 1, item("display.fitNotice")->height()));
    EXPECT_GE(notice.top(), 0);
    EXPECT_LE(notice.bottom(), flick->height()) << notice.top() << " " << notice.bottom() << " contentY "
                                                << flick->property("contentY").toDouble();
    saveScreenshot(window.get(), "12-display-settings-work-screen");
    // The display mode is written through the viewer, which stores it.
    press("settings.displayMode.edgeFill");
    ASSERT_TRUE(waitFor([&] { return viewer->displayMode.get() == DesktopDisplayMode::edgeFill; }, 5));
    // The mode is read back from the defaults under its own key, which shows that the click went
    // through the viewer's storing path and did not just set the property.
    EXPECT_EQ(defaults.string("viewer.macDisplayModeV2"), std::optional<std::string>("edgeFill"));
    EXPECT_EQ(closes, 0);
}

TEST_F(DisplaySettingsView, DoneAndReturnCloseAndDoNothingElse) {
    REQUIRE_QT();
    makeViewer();
    ASSERT_TRUE(openSheet()) << why;
    // The snapshots are taken after the sheet has opened, so whatever opening it does to the
    // viewer or the defaults is not counted against the buttons.
    const auto stored = fileText(defaults.file());
    const auto quality = viewer->quality.get();
    const auto sequence = viewer->sequence;
    int published = 0;
    auto observation = viewer->changes.observe([&] { ++published; });
    XInput x;
    ASSERT_TRUE(x.ok());
    EXPECT_EQ(text("display.done").toStdString(), "완료");
    // The sheet stays after this click, because the callback just counts, so the same sheet can
    // receive the two keys below.
    x.click(item("display.done"));
    ASSERT_TRUE(waitFor([&] { return closes == 1; }, 5));
    x.key(XK_Return);
    ASSERT_TRUE(waitFor([&] { return closes == 2; }, 5)) << "Return is the default action";
    // The keypad's Enter is a key of its own in X, so it is tested apart from Return.
    x.key(XK_KP_Enter);
    ASSERT_TRUE(waitFor([&] { return closes == 3; }, 5));
    // The three closes are over by now, so one check of each snapshot covers the button and both
    // keys.
    EXPECT_EQ(published, 0) << "nothing changed in the viewer";
    EXPECT_EQ(viewer->quality.get(), quality);
    EXPECT_EQ(viewer->sequence, sequence) << "no keys";
    EXPECT_EQ(fileText(defaults.file()), stored) << "nothing stored";
}

TEST_F(DisplaySettingsView, ARefusedValueLeavesTheSliderOnTheViewersValue) {
    REQUIRE_QT();
    makeViewer();
    ASSERT_TRUE(openSheet()) << why;
    // The numbers below are searched for with a space on either side, so that 2560 cannot match as
    // a part of a longer number.
    auto shownEdge = [&] { return text("quality.resolution.value"); };
    ASSERT_TRUE(waitFor([&] { return shownEdge().contains(QStringLiteral(" 2560 ")); }, 5)) << shownEdge().toStdString();
    // 3000 is none of the viewer's long edges: refused, and the controls read 2560 again.
    QMetaObject::invokeMethod(model.get(), "selectLongEdge", Q_ARG(int, 3000));
    // A refused value leaves no change to poll for, so one drawn frame is awaited before the old
    // value is checked.
    ASSERT_TRUE(waitForFrame(window.get()));
    EXPECT_EQ(viewer->customLongEdge.get(), 2560);
    // The value is checked in three places: the viewer, the model's state and the QML control. A
    // control that kept 3000 for itself would fail just the last.
    EXPECT_EQ(state()["longEdge"].toInt(), 2560);
    EXPECT_EQ(item("display.videoControls")->property("longEdge").toInt(), 2560);
    EXPECT_TRUE(shownEdge().contains(QStringLiteral(" 2560 "))) << shownEdge().toStdString();
    // A value of its list is taken and shown.
    QMetaObject::invokeMethod(model.get(), "selectLongEdge", Q_ARG(int, 1920));
    // The accepted value shows that the refusal above was due to the number and not to a call that
    // does not reach the viewer.
    ASSERT_TRUE(waitFor([&] { return shownEdge().contains(QStringLiteral(" 1920 ")); }, 5)) << shownEdge().toStdString();
    EXPECT_EQ(viewer->customLongEdge.get(), 1920);
}

// ---- a Windows PC ----

class WindowsPCSheet : public DisplaySettingsView {
protected:
    // Shared with the viewer and kept by the fixture, so that pc() still works after the viewer
    // has let go of it.
    std::shared_ptr<::Testing::ScriptedWindowsController> controller;
    ::Testing::ScriptedWindowsSession& pc() { return controller->session(); }
    // To be called before openSheet, so that the sheet is built for a PC from the start.
    void makePCViewer() {
        makeViewer();
        controller = std::make_shared<::Testing::ScriptedWindowsController>(nullptr);
        viewer->windowsController = controller;
    }
    void TearDown() override {
        // The viewer does not exist if the test ended at REQUIRE_QT, hence the check.
        if (viewer) viewer->windowsController.reset();
        DisplaySettingsView::TearDown();
    }
    std::size_t callCount(const std::string& prefix) {
        // rfind from position 0 compares just the start of each entry, so a prefix without
        // arguments, such as "setChroma", counts the calls with either value. The list grows
        // throughout the test, so counts are totals.
        return std::size_t(std::count_if(pc().calls.begin(), pc().calls.end(), [&](const std::string& c) { return c.rfind(prefix, 0) == 0; }));
    }
    // The PC answers and announces it.
    void answer(const std::function<void(::Testing::ScriptedWindowsSession::State&)>& change) {
        // Changing the state alone tells the sheet nothing; publish announces it, and the frame
        // gives the bindings time to follow. State set before openSheet needs no announcement,
        // since the form is built from it.
        change(pc().state);
        pc().publish();
        ASSERT_TRUE(waitForFrame(window.get()));
    }
    // The item has to exist: there is no null check, so tests look it up with shows or press
    // first.
    double top(const char* name) const { return item(QString::fromLatin1(name))->mapToItem(sheet.get(), QPointF(0, 0)).y(); }
};

TEST_F(WindowsPCSheet, TheFormStartsWithTheScreenModeAndTheCurtainAndActsOnThePC) {
    REQUIRE_QT();
    makePCViewer();
    pc().state.curtainOffered = true;
    pc().state.canUseCurtain = true;
    pc().state.canToggleCurtain = true;
    pc().state.frameRateChoices = {24, 30, 60};
    pc().state.canConfigureVideo = true;
    // The selected mode is "general" while the applied text names the other one. The sheet has to
    // show both as the PC gives them and must not work out one from the other. The fields left
    // empty at the end bring no lines.
    pc().state.screenModeControls = {{{"general", "일반 모드"}, {"standardHEVC", "최고화질 모드"}},
                                     "general",
                                     "적용된 모드: 최고화질 모드",
                                     "선택한 화면 모드를 준비하고 있어요.",
                                     std::nullopt,
                                     std::nullopt};
    ASSERT_TRUE(openSheet()) << why;
    // No Mac screen mode and no game help; the PC's screen mode, then its curtain, then the rest.
    EXPECT_FALSE(shows("display.screenMode"));
    // These sections belong to the Mac layout. shows is enough here, because hidden and absent
    // look the same to the user.
    EXPECT_FALSE(shows("display.gameHelp"));
    EXPECT_FALSE(item("mac.remote.screenMode") && item("mac.remote.screenMode")->isVisible());
    for (const char* name : {"display.windowsScreenMode", "display.curtain", "display.quality", "display.labs",
                             "display.controls", "display.workScreen"})
        ASSERT_TRUE(shows(QString::fromLatin1(name))) << name;
    EXPECT_LT(top("display.windowsScreenMode"), top("display.curtain"));
    EXPECT_LT(top("display.curtain"), top("display.quality"));
    EXPECT_EQ(text("display.curtain.title").toStdString(), "컴퓨터 화면 가리기");
    // The screen-mode controls as the PC gives them.
    auto* modes = item("windows.screenMode");
    ASSERT_TRUE(modes);
    EXPECT_EQ(modes->property("model").toStringList(), (QStringList{"일반 모드", "최고화질 모드"}));
    EXPECT_EQ(modes->property("currentText").toString().toStdString(), "일반 모드");
    EXPECT_EQ(text("windows.screenMode.applied").toStdString(), "적용된 모드: 최고화질 모드");
    EXPECT_EQ(text("windows.screenMode.notice").toStdString(), "선택한 화면 모드를 준비하고 있어요.");
    EXPECT_FALSE(shows("windows.screenMode.transport"));
    EXPECT_FALSE(shows("windows.screenMode.realtime"));
    // Emits the picker's own signal with an index, as choosing the second entry would. The model
    // has to turn index 1 into the PC's identifier "standardHEVC", not into the title.
    QMetaObject::invokeMethod(modes, "activated", Q_ARG(int, 1));
    EXPECT_EQ(callCount("selectScreenMode standardHEVC"), 1u);

    // The PC's frame rates and help; the fixed resolutions without automatic video.
    auto* controls = item("display.videoControls");
    ASSERT_TRUE(controls);
    auto list = [&](const char* name) { return numbers(controls, name); };
    EXPECT_EQ(list("frameRates"), (std::vector<qint64>{24, 30, 60}));
    EXPECT_EQ(list("resolutions"), (std::vector<qint64>{1280, 1920, 2560, 3200, 4096}));
    EXPECT_EQ(controls->property("adaptationHelp").toString().toStdString(),
              "이 PC가 지원하는 프레임 중에서 선택해요. 실제 화질과 프레임은 PC 성능과 연결 상태에 따라 달라져요.");
    // Enabled by canConfigureVideo, which was set before the sheet opened.
    EXPECT_TRUE(item("quality.fps")->isEnabled());
    // A PC that cannot take a configuration now: the whole group disabled.
    answer([](auto& s) { s.canConfigureVideo = false; });
    for (const char* slider : {"quality.resolution", "quality.bitrate", "quality.fps"}) {
        ASSERT_TRUE(item(slider)) << slider;
        EXPECT_FALSE(item(slider)->isEnabled()) << slider;
    }
    // canConfigureVideo is still false from the step before. The group becomes enabled again
    // because automatic video has a flag of its own, and the resolutions change to the PC's
    // automatic list.
    answer([](auto& s) {
        s.supportsAutomaticVideo = true;
        s.automaticResolutionChoices = {1280, 1600};
        s.canConfigureAutomaticVideo = true;
    });
    EXPECT_TRUE(item("quality.fps")->isEnabled()) << "automatic video: its own test";
    EXPECT_EQ(list("resolutions"), (std::vector<qint64>{1280, 1600}));

    // The curtain: on sends the request; the switch follows the PC's answer, not the tap.
    scrollTo(item("mac.remote.windows.curtain"));
    EXPECT_EQ(text("mac.remote.windows.curtain").toStdString(), "컴퓨터 화면 가리기");
    EXPECT_TRUE(item("mac.remote.windows.curtain")->isEnabled());
    EXPECT_FALSE(shows("curtain.status"));
    // The scripted PC records the request but does not answer it by itself; the answers further
    // down are given by hand.
    press("mac.remote.windows.curtain");
    ASSERT_TRUE(waitFor([&] { return callCount("setCurtain true") == 1; }, 5));
    ASSERT_TRUE(waitForFrame(window.get()));
    // The state between the tap and the answer: a switch that flipped by itself would claim that
    // the screen is covered when it is not.
    EXPECT_FALSE(item("mac.remote.windows.curtain")->property("checked").toBool()) << "not up before the PC says so";
    // While a request is pending the switch is disabled, so a second one cannot be made before the
    // PC has answered.
    answer([](auto& s) { s.curtainRequested = true; });
    EXPECT_FALSE(item("mac.remote.windows.curtain")->isEnabled());
    EXPECT_TRUE(shows("curtain.busy"));
    EXPECT_EQ(text("curtain.status.text").toStdString(), "화면을 가리는 중…");
    saveScreenshot(window.get(), "18-pc-curtain");
    answer([](auto& s) {
        // The answer empties the request and sets the active state together. Clearing the request
        // is what removes the busy line and enables the switch again.
        s.curtainRequested = std::nullopt;
        s.curtainActive = true;
        s.curtainNotice = "<b>%@</b> windows.curtain.notice";
    });
    EXPECT_TRUE(item("mac.remote.windows.curtain")->property("checked").toBool());
    EXPECT_TRUE(item("mac.remote.windows.curtain")->isEnabled());
    EXPECT_FALSE(shows("curtain.status"));
    EXPECT_EQ(text("curtain.notice").toStdString(), "<b>%@</b> windows.curtain.notice");
    EXPECT_EQ(item("curtain.notice")->property("textFormat").toInt(), int(Qt::PlainText));

    // The chroma: absent until the PC offers it; shown from "viewer.chroma"; only a change is sent.
    EXPECT_FALSE(item("quality.chroma"));
    int reconnects = 0;
    // Plays the PC's part of a chroma change: the same value again is dropped, another one is
    // stored, counted as a reconnection and announced. It captures a local by reference, so it has
    // to be removed before the test returns.
    pc().chromaHandler = [&](bool yuv444) {
        const bool stored = defaults.string("viewer.chroma") == std::optional<std::string>("444");
        if (stored == yuv444) return;
        defaults.set("viewer.chroma", Platform::Json::Value(yuv444 ? "444" : "420"));
        ++reconnects;
        pc().publish();
    };
    answer([](auto& s) { s.canChangeChroma = true; });
    // The picker is created when the PC starts to offer the choice, so it is looked up after
    // waiting and not before.
    ASSERT_TRUE(waitFor([&] { return item("session.chroma") != nullptr; }, 5));
    auto* chroma = item("session.chroma");
    EXPECT_EQ(chroma->property("currentText").toString().toStdString(), "4:2:0 · 기본") << "nothing stored";
    scrollTo(item("display.windowsScreenMode"));
    saveScreenshot(window.get(), "18-pc-display-settings");
    // Index 1 is 4:4:4 and index 0 is 4:2:0. The label is awaited afterwards because it is read
    // back from the stored value and not taken from the tap.
    QMetaObject::invokeMethod(chroma, "activated", Q_ARG(int, 1));
    EXPECT_EQ(defaults.string("viewer.chroma"), std::optional<std::string>("444"));
    EXPECT_EQ(reconnects, 1);
    ASSERT_TRUE(waitFor([&] { return chroma->property("currentText").toString() == QStringLiteral("4:4:4 · 색상 선명도"); }, 5));
    QMetaObject::invokeMethod(chroma, "activated", Q_ARG(int, 0));
    EXPECT_EQ(defaults.string("viewer.chroma"), std::optional<std::string>("420"));
    EXPECT_EQ(reconnects, 2);
    ASSERT_TRUE(waitFor([&] { return chroma->property("currentText").toString() == QStringLiteral("4:2:0 · 기본"); }, 5));
    const auto stored = fileText(defaults.file());
    QMetaObject::invokeMethod(chroma, "activated", Q_ARG(int, 0));
    // Still two calls after three activations: the repeated choice is stopped before it reaches
    // the session, so the handler's own check for an equal value is not what keeps the count down.
    EXPECT_EQ(callCount("setChroma"), 2u) << "the stored value again is no change";
    EXPECT_EQ(fileText(defaults.file()), stored);
    EXPECT_EQ(reconnects, 2);
    // Gone again when the PC stops offering it.
    answer([](auto& s) { s.canChangeChroma = false; });
    // Polls for null, since the picker has to be removed and not just disabled.
    EXPECT_TRUE(waitFor([&] { return item("quality.chroma") == nullptr; }, 5));
    // A PC with no screen-mode choice and nothing to say about it: no empty section.
    answer([](auto& s) { s.screenModeControls = {}; });
    EXPECT_FALSE(shows("display.windowsScreenMode"));
    EXPECT_TRUE(shows("display.curtain"));
    // A notice alone brings the section back, without a picker, because there are still no modes
    // to choose from.
    answer([](auto& s) { s.screenModeControls.notice = "선택한 모드는 연결을 종료하고 다시 접속하면 적용돼요."; });
    EXPECT_TRUE(shows("display.windowsScreenMode"));
    EXPECT_FALSE(shows("windows.screenMode.picker"));
    // The handler refers to a counter of this test, while the session lives on into TearDown.
    pc().chromaHandler = nullptr;
}

TEST_F(WindowsPCSheet, ThePCsWorkScreen) {
    REQUIRE_QT();
    makePCViewer();
    pc().state.supportsDisplayFit = true;
    pc().state.supportsDesktopScale = true;
    pc().state.supportsScaleWithoutFit = true;
    pc().state.confirmedDesktopScale = WindowsDesktopScaleChoice{"recommended"};
    // Normal mode in a landscape window: with scaling independent of the fit this gives both the
    // original row and enabled tiles.
    viewer->displayMode = DesktopDisplayMode::normal;
    viewer->windowsWorkspace = {1280, 720};
    ASSERT_TRUE(openSheet()) << why;
    scrollTo(item("display.workScreen"));
    const char* tiles[] = {"session.desktopScale.large", "session.desktopScale.recommended", "session.desktopScale.compact"};
    // Version 2 in the normal mode: the original row and the tiles enabled, the PC's preset marked.
    EXPECT_EQ(text("session.desktopScale.title").toStdString(), "Windows UI 크기");
    ASSERT_TRUE(shows("session.desktopScale.original"));
    EXPECT_TRUE(item("session.desktopScale.original")->isEnabled());
    EXPECT_FALSE(item("session.desktopScale.original")->property("checked").toBool());
    for (const char* tile : tiles) EXPECT_TRUE(item(tile)->isEnabled()) << tile;
    // The mark follows the preset the PC has confirmed, set to "recommended" above, not a tile
    // that was pressed.
    EXPECT_TRUE(item("session.desktopScale.recommended")->property("checked").toBool());
    EXPECT_FALSE(shows("session.desktopScale.caption"));
    EXPECT_FALSE(shows("display.fitUnsupported"));
    // Version 1 in safe fill with a window higher than wide: the tiles disabled with the update text.
    viewer->displayMode = DesktopDisplayMode::safeFill;
    // Portrait in a fill mode is a case in which version 1 cannot scale. Version 2 would show the
    // original row here, so its absence below also comes from the version.
    viewer->windowsWorkspace = {720, 1280};
    answer([](auto& s) { s.supportsScaleWithoutFit = false; });
    for (const char* tile : tiles) EXPECT_FALSE(item(tile)->isEnabled()) << tile;
    EXPECT_FALSE(shows("session.desktopScale.original"));
    EXPECT_EQ(text("session.desktopScale.caption").toStdString(), "모든 화면 모드에서 크기를 바꾸려면 PC 앱을 업데이트해 주세요.");
    // A confirmed original size: no tile marked, the original row checked.
    viewer->displayMode = DesktopDisplayMode::normal;
    viewer->windowsWorkspace = {1280, 720};
    answer([](auto& s) {
        s.supportsScaleWithoutFit = true;
        s.confirmedDesktopScale = WindowsDesktopScaleChoice{std::nullopt};
    });
    // The viewer keeps its own flag for the original size besides what the PC has confirmed. Both
    // are set here, so the steps below start from a viewer and a PC that agree.
    viewer->windowsOriginalDesktopSize = true;
    ASSERT_TRUE(waitForFrame(window.get()));
    EXPECT_TRUE(item("session.desktopScale.original")->property("checked").toBool());
    for (const char* tile : tiles) EXPECT_FALSE(item(tile)->property("checked").toBool()) << tile;
    scrollTo(item("session.desktopScale.tiles"));
    saveScreenshot(window.get(), "18-pc-work-screen-original");
    // Switching the original row off changes nothing.
    const auto before = pc().calls.size();
    // Off alone does not say which size should follow, so no request goes out. The original size
    // is left by choosing a preset, as the next step does.
    QMetaObject::invokeMethod(model.get(), "setOriginalSize", Q_ARG(bool, false));
    EXPECT_EQ(pc().calls.size(), before);
    EXPECT_TRUE(viewer->windowsOriginalDesktopSize.get());
    // Large from the original size is a change: the PC is asked for "large" by name.
    press("session.desktopScale.large");
    // The recorded call carries the preset by name. For the original size, further down, the same
    // place reads "none".
    ASSERT_TRUE(waitFor([&] { return callCount("requestDisplayFit false large true") == 1; }, 5))
        << fmt::format("{}", fmt::join(pc().calls, " | "));
    // The viewer drops its original-size flag with the request itself; the scripted PC has not
    // confirmed anything new.
    EXPECT_FALSE(viewer->windowsOriginalDesktopSize.get());
    EXPECT_EQ(viewer->desktopScale.get(), DesktopUIScale::large);
    // The original row asks the PC for its own size.
    press("session.desktopScale.original");
    ASSERT_TRUE(waitFor([&] { return callCount("requestDisplayFit false none true") == 1; }, 5))
        << fmt::format("{}", fmt::join(pc().calls, " | "));
    EXPECT_TRUE(viewer->windowsOriginalDesktopSize.get());
    // Without display fitting: the PC's text under the selector.
    answer([](auto& s) { s.supportsDisplayFit = false; });
    // The tiles stay visible: the missing fit adds a message below them and does not remove the
    // selector.
    ASSERT_TRUE(shows("display.fitUnsupported"));
    EXPECT_EQ(text("display.fitUnsupported").toStdString(), "이 PC는 화면 비율 변경을 지원하지 않아요.");
    EXPECT_GT(top("display.fitUnsupported"), top("session.desktopScale.tiles"));
}

TEST_F(DisplaySettingsView, TheOverlayButtonNeedsControlPictureAndAnUnlockedScreen) {
    REQUIRE_QT();
    makeViewer();
    // Control and a picture are there from the start, so the lock is the sole reason for the
    // disabled button.
    viewer->canControl = true;
    viewer->hasVideo = true;
    viewer->screenLocked = true;
    ASSERT_TRUE(openSheet()) << why;
    showOverlayButton();
    EXPECT_FALSE(item("help.macGameMode.openOverlay")->isEnabled()) << "locked, even with control and picture";
    viewer->screenLocked = false;
    ASSERT_TRUE(waitFor([&] { return item("help.macGameMode.openOverlay")->isEnabled(); }, 5));
    // From here one condition at a time is taken away from an otherwise enabled button, and given
    // back before the next.
    viewer->canControl = false;
    ASSERT_TRUE(waitFor([&] { return !item("help.macGameMode.openOverlay")->isEnabled(); }, 5));
    viewer->canControl = true;
    viewer->hasVideo = false;
    ASSERT_TRUE(waitFor([&] { return !item("help.macGameMode.openOverlay")->isEnabled(); }, 5));
    // Enabled without a session: the sheet closes and nothing is sent.
    viewer->hasVideo = true;
    ASSERT_TRUE(waitFor([&] { return item("help.macGameMode.openOverlay")->isEnabled(); }, 5));
    XInput x;
    // No scrolling is needed, since showOverlayButton has left the button in view.
    x.click(item("help.macGameMode.openOverlay"));
    ASSERT_TRUE(waitFor([&] { return closes == 1; }, 5));
    EXPECT_EQ(viewer->sequence, 0u) << "no session, no keys";
}

// ---- in the session window, against a scripted host ----

TEST_F(DisplaySettingsView, TheSessionMenuOpensItAndTheChoicesReachTheHost) {
    REQUIRE_QT();
    // The host announces that it can fit and scale, and that its fit requests carry an ID, which
    // the answers below have to repeat.
    sessionWithPicture([](SessionReady& r) {
        r.supportsDisplayFit = true;
        r.supportsDisplayFitRequestID = true;
        r.supportsDesktopScale = true;
    });
    // Both modes are set before the window opens, because opening it already makes the viewer ask
    // for a fit.
    viewer->displayMode = DesktopDisplayMode::safeFill;
    viewer->connectionDisplayMode = DesktopDisplayMode::safeFill;
    openWindow();
    waitForPicture();
    // The window's size asks for the first fit; the host answers it.
    ASSERT_TRUE(waitFor([&] { return !fits().empty(); }, 20));
    // The answer repeats the request's ID. The first fit has to be over before the sheet is tried,
    // or the fits counted later could not be told from it.
    ASSERT_TRUE(host->send(CM{CM::DisplayFitResult{DisplayFitResult::matched, fits().back().requestID}}));
    ASSERT_TRUE(waitFor([&] { return !viewer->fittingDisplay.get(); }, 10));
    openSessionSheet();
    // The dialog of the session screen holds this sheet at its size.
    auto* dialog = view->window()->findChild<QObject*>(QStringLiteral("mac.remote.sheet.display"));
    // Found by object name in the window's object tree, since a dialog is an object and not an
    // item that findItem would look for.
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->property("contentWidth").toInt(), 560);
    EXPECT_EQ(dialog->property("contentHeight").toInt(), 640);
    EXPECT_TRUE(view->actions()->showingDisplaySettings.get());
    saveScreenshot(view->window(), "12-display-settings-top");

    // "최고화질 모드" from the menu: the viewer's selectQuality, and the host's quality message.
    const auto qualitiesBefore = qualities().size();
    XInput x;
    ASSERT_TRUE(x.ok());
    x.click(item("mac.remote.screenMode"));
    QQuickItem* choice = nullptr;
    // The picker and the entry in its popup can show the same text. The match therefore must not
    // be the picker itself nor another control whose name starts with "mac.remote".
    ASSERT_TRUE(waitFor([&] {
        choice = withText(view->window()->contentItem(), QStringLiteral("최고화질 모드"));
        return choice && choice != item("mac.remote.screenMode") && !choice->objectName().startsWith("mac.remote");
    }, 5));
    // A condition that cannot become true makes this a plain pause of 0.3 seconds, during which
    // the popup can settle before its entry is clicked.
    waitFor([] { return false; }, 0.3);
    x.click(choice);
    ASSERT_TRUE(waitFor([&] { return viewer->quality.get() == QualityProfile::pacedBacklog; }, 5));
    ASSERT_TRUE(waitFor([&] { return qualities().size() > qualitiesBefore; }, 10));
    // This mode travels to the host in the stutterTest field of the quality message, so that field
    // is checked rather than a title or a raw value.
    EXPECT_EQ(qualities().back().stutterTest, std::optional<ZorvikStreamStutterTest>(ZorvikStreamStutterTest::pacedBacklog));
    EXPECT_TRUE(waitFor([&] { return !shows("quality.summary"); }, 5));
    EXPECT_TRUE(sessionSheetShown()) << "a choice leaves the sheet open";

    // The resolution slider's left end: 1280 reaches the host.
    auto* slider = item("quality.resolution");
    ASSERT_TRUE(slider);
    scrollTo(slider);
    const auto beforeSlider = qualities().size();
    // A click three pixels inside the slider's left edge selects its first stop, which is 1280.
    // The slider's place on the screen is taken after scrolling, since scrolling moves it.
    const QRect bar = screenRect(slider);
    x.click(QPoint(bar.left() + 3, bar.center().y()));
    ASSERT_TRUE(waitFor([&] { return viewer->customLongEdge.get() == 1280; }, 5)) << viewer->customLongEdge.get();
    ASSERT_TRUE(waitFor([&] { return qualities().size() > beforeSlider; }, 10));
    // Checks the message as well as the viewer's value above: a value kept locally but not sent
    // would pass the first check alone.
    EXPECT_EQ(qualities().back().longEdge, 1280);
    EXPECT_TRUE(waitFor([&] { return text("quality.resolution.value").contains(QStringLiteral(" 1280 ")); }, 5))
        << text("quality.resolution.value").toStdString();

    // A scale tile: the host is asked for a fit with that scale.
    const auto fitsBefore = fits().size();
    press("session.desktopScale.compact");
    ASSERT_TRUE(waitFor([&] { return fits().size() > fitsBefore; }, 10));
    // The scale is sent as a part of a fit request, not in a message of its own.
    EXPECT_EQ(fits().back().uiScale, std::optional<DesktopUIScale>(DesktopUIScale::compact));
    EXPECT_EQ(viewer->desktopScale.get(), DesktopUIScale::compact);
    // Answered like the first one, so that no fit is under way when the display modes are tried
    // next.
    ASSERT_TRUE(host->send(CM{CM::DisplayFitResult{DisplayFitResult::matched, fits().back().requestID}}));
    ASSERT_TRUE(waitFor([&] { return !viewer->fittingDisplay.get(); }, 10));
    // The same mode again is ignored by the viewer: no new fit.
    const auto fitsNow = fits().size();
    press("settings.displayMode.safeFill");
    // Nothing can be polled for when nothing should happen, so half a second is allowed for a
    // wrongly sent request to arrive.
    waitFor([] { return false; }, 0.5);
    EXPECT_EQ(fits().size(), fitsNow) << "an unchanged mode sends nothing";
    // Another mode asks for a fit.
    press("settings.displayMode.edgeFill");
    // The same kind of press with another mode does send a request, which shows that the silence
    // above was not a press that missed.
    ASSERT_TRUE(waitFor([&] { return fits().size() > fitsNow; }, 10));

    // "완료" closes it and clears the screen's flag.
    press("display.done");
    ASSERT_TRUE(waitFor([&] { return !sessionSheetShown(); }, 5));
    // The flag clears first and the items go a little later, so their absence is awaited
    // separately.
    EXPECT_TRUE(waitFor([&] { return !item("display.title"); }, 5)) << "the sheet's view goes with it";
}

// The copy-paste panel over a PC session, as the session sheet makes it.
TEST_F(WindowsPCSheet, TheFilePanelOfAPC) {
    REQUIRE_QT();
    ::Testing::TempDir data{"file-panel-data"};
    // The old value is copied at once, because setenv may invalidate the pointer that getenv
    // returned. From then on the pointer just tells whether the variable was set.
    const char* before = std::getenv("XDG_DATA_HOME");
    const std::string saved = before ? before : "";
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    // Puts the variable back on every way out of the test, a failed ASSERT included. A variable
    // that was not set before is removed again and not left empty. It is declared after the
    // directory and so runs before the directory object goes.
    struct Restore {
        const char* before;
        std::string saved;
        ~Restore() {
            if (before) ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
            else ::unsetenv("XDG_DATA_HOME");
        }
    } restore{before, saved};
    makePCViewer();
    viewer->setFilePasteSetting(true);
    // Everything the panel needs for fetching is allowed, but writeFiles is left out, so
    // refreshing is enabled and pasting is not.
    pc().transferFiles = pc().readFiles = pc().clipboard = true;
    pc().pcKey = Platform::Bytes(32, 7);
    QObject owner;
    // The panel's model is kept apart from the fixture's own one, so state() does not describe it.
    auto* panel = Interface::makeSessionSheetModel("files", viewer, &owner);
    ASSERT_TRUE(panel);
    // The adapter's class is private: its closeRequested is seen as the deletion of a watcher.
    auto* watcher = new QObject;
    bool asked = false;
    // The connection is made by name because the class cannot be named here. The deletion it
    // triggers happens in the event loop, so the flag is polled for later and not read straight
    // after the signal.
    QObject::connect(panel, SIGNAL(closeRequested()), watcher, SLOT(deleteLater()));
    QObject::connect(watcher, &QObject::destroyed, [&asked] { asked = true; });
    ASSERT_TRUE(showSheet(QStringLiteral("qrc:/Zorvik/Interface/qml/controls/MacClipboardFiles.qml"), panel, QSize(520, 420),
                          window, sheet, &why))
        << why;
    // The first task binds the PC's file part.
    ASSERT_TRUE(waitFor([&] { return pc().fileBinds == 1; }, 5));
    EXPECT_EQ(text("files.paste").toStdString(), "붙여넣기");
    EXPECT_EQ(text("files.refresh").toStdString(), "파일 목록 새로고침");
    EXPECT_EQ(text("files.copyReceived").toStdString(), "받은 파일 복사");
    EXPECT_EQ(text("files.resume").toStdString(), "전송 재개");
    EXPECT_EQ(text("files.cancel").toStdString(), "전송 취소");
    EXPECT_EQ(text("files.close").toStdString(), "닫기");
    EXPECT_TRUE(withText(sheet.get(), QStringLiteral("파일 복사·붙여넣기")));
    EXPECT_GE(item("files.list")->height(), 135);
    // The PC lets this side fetch but not send.
    EXPECT_FALSE(item("files.paste")->isEnabled());
    EXPECT_TRUE(item("files.refresh")->isEnabled());
    // The remaining actions depend on a transfer: with none running, stopped or completed there is
    // nothing to copy, cancel or resume.
    EXPECT_FALSE(item("files.copyReceived")->isEnabled()) << "nothing received yet";
    EXPECT_FALSE(item("files.cancel")->isEnabled());
    EXPECT_FALSE(item("files.resume")->isEnabled());
    EXPECT_FALSE(shows("files.hint"));
    // Sending allowed (a permission change at the PC): the key changes, the panel binds again.
    pc().writeFiles = true;
    // The generation is raised along with the new right, and publish announces both. The second
    // bind is the panel's reaction, and pasting is enabled after it.
    pc().permissionsGeneration = 1;
    pc().publish();
    ASSERT_TRUE(waitFor([&] { return pc().fileBinds == 2 && item("files.paste")->isEnabled(); }, 5));
    // The desktop's clipboard holds no single file: the hint.
    XInput x;
    ASSERT_TRUE(x.ok());
    x.click(item("files.paste"));
    // The button is enabled by the PC's rights alone; what the clipboard holds is looked at on the
    // click, and the hint is its result.
    ASSERT_TRUE(waitFor([&] { return shows("files.hint"); }, 5));
    EXPECT_EQ(text("files.hint").toStdString(), "사진이나 파일 하나를 복사한 뒤 다시 붙여넣어 주세요.");
    ASSERT_TRUE(waitForFrame(window.get()));
    saveScreenshot(window.get(), "18-file-panel");
    // The labs switch turned off while open: the panel asks to be closed.
    EXPECT_FALSE(asked);
    viewer->setFilePasteSetting(false);
    EXPECT_TRUE(waitFor([&] { return asked; }, 5));
    // Released here and not left to TearDown, which runs after this test's local owner is gone.
    sheet.reset();
    window.reset();
}

TEST_F(DisplaySettingsView, TheFilePasteSwitchShowsTheMenuItemAtOnce) {
    REQUIRE_QT();
    // Replaces the capabilities as a whole, including the control right set by sessionWithPicture.
    // The new list has to grant control itself, or waitForPicture would time out.
    sessionWithPicture([](SessionReady& r) { r.capabilities = SessionCapabilities{true, true, false, true, true, true}; });
    openWindow();
    waitForPicture();
    // Asks the view for its state on each call, so it can be used before and after the switch.
    auto menuHasFiles = [&] { return view->controlsState().find(Item::windowsFiles) != nullptr; };
    EXPECT_FALSE(menuHasFiles()) << "off on a fresh installation";
    openSessionSheet();
    EXPECT_FALSE(item("display.filePaste")->property("checked").toBool());
    press("display.filePaste");
    ASSERT_TRUE(waitFor([&] { return defaults.boolean("viewer.labs.filePaste") == std::optional<bool>(true); }, 5));
    EXPECT_TRUE(menuHasFiles());
    // The screen's own list, as the bar's menu shows it.
    auto* screen = view->window()->property("screen").value<QObject*>();
    ASSERT_TRUE(screen);
    // The list that the QML screen holds is separate from the state checked above, and it is the
    // one the user sees, so it has to be refreshed as well.
    auto listed = [&] {
        for (const auto& m : screen->property("menuItems").toList())
            if (m.toMap()["title"].toString() == QStringLiteral("파일 복사·붙여넣기")) return true;
        return false;
    };
    EXPECT_TRUE(waitFor(listed, 5)) << "the screen reads the switch again without reopening the window";
    // The second press shows that the item goes as promptly as it came. The sheet is still open,
    // since the switch does not close it.
    press("display.filePaste");
    ASSERT_TRUE(waitFor([&] { return !menuHasFiles(); }, 5));
    EXPECT_EQ(defaults.boolean("viewer.labs.filePaste"), std::optional<bool>(false));
}

// The menu's file item with the switch on: the session screen's sheet is the
// panel over the Mac host's viewer, bound while it shows.
TEST_F(DisplaySettingsView, TheMenusFileItemOpensThePanelForAMacHost) {
    REQUIRE_QT();
    ::Testing::TempDir data{"file-panel-data"};
    const char* before = std::getenv("XDG_DATA_HOME");
    const std::string saved = before ? before : "";
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    struct Restore {
        const char* before;
        std::string saved;
        ~Restore() {
            if (before) ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
            else ::unsetenv("XDG_DATA_HOME");
        }
    } restore{before, saved};
    sessionWithPicture([](SessionReady& r) { r.capabilities = SessionCapabilities{true, true, false, true, true, true}; });
    // Switched on before the window opens; the menu item triggered below exists just with this
    // setting.
    viewer->setFilePasteSetting(true);
    openWindow();
    waitForPicture();
    view->triggerMenu(Item::windowsFiles);
    ASSERT_TRUE(waitFor([&] { return shows(QStringLiteral("files.paste")); }, 10));
    // The screen has two dialogs for files, the panel and an empty sheet. Both are looked up so
    // that the test can tell which one was opened.
    auto* panel = view->window()->findChild<QObject*>(QStringLiteral("mac.remote.sheet.filePanel"));
    auto* empty = view->window()->findChild<QObject*>(QStringLiteral("mac.remote.sheet.files"));
    ASSERT_TRUE(panel && empty);
    EXPECT_TRUE(panel->property("visible").toBool());
    EXPECT_FALSE(empty->property("visible").toBool()) << "not the empty sheet";
    // The binding is checked in the viewer, because with a Mac host there is no scripted session
    // that would count it.
    EXPECT_TRUE(waitFor([&] { return viewer->fileBinding.has_value(); }, 10)) << "the first task binds the viewer";
    EXPECT_TRUE(waitFor([&] { return item(QStringLiteral("files.paste"))->isEnabled(); }, 10));
    // "닫기" closes the sheet, and the panel's disappearance unbinds.
    XInput x;
    ASSERT_TRUE(x.ok());
    x.click(item(QStringLiteral("files.close")));
    ASSERT_TRUE(waitFor([&] { return !view->actions()->showingWindowsFiles.get(); }, 5));
    // The binding ends after the sheet's flag has cleared, so it is awaited on its own. Without
    // this a closed panel would stay bound to the viewer.
    EXPECT_TRUE(waitFor([&] { return !viewer->fileBinding; }, 5));
}

TEST_F(DisplaySettingsView, TheOverlayButtonClosesTheSheetThenSendsCommandEscape) {
    REQUIRE_QT();
    const auto ready = sessionWithPicture();
    openWindow();
    waitForPicture();
    openSessionSheet();
    showOverlayButton();
    ASSERT_TRUE(item("help.macGameMode.openOverlay")->isEnabled());
    // The host's list of inputs covers the whole session; just what comes after this index belongs
    // to the click.
    const auto before = host->inputs().size();
    // Heartbeats number themselves too: the keys must be numbered after the close.
    std::optional<std::uint64_t> sequenceAtClose;
    // Runs on every change of the actions, so the second condition keeps the number from the first
    // moment at which the sheet was closed. Later changes do not overwrite it.
    auto observation = view->actions()->changes.observe([&] {
        if (!view->actions()->showingDisplaySettings.get() && !sequenceAtClose) sequenceAtClose = viewer->sequence;
    });
    XInput x;
    x.click(item("help.macGameMode.openOverlay"));
    ASSERT_TRUE(waitFor([&] { return !sessionSheetShown(); }, 5));
    ASSERT_TRUE(sequenceAtClose);
    std::vector<InputEvent> keys;
    ASSERT_TRUE(waitFor([&] {
        // The lambda runs again on each poll and reads the list from the same index, so the keys
        // of the last round have to be dropped or they would be counted twice.
        keys.clear();
        auto inputs = host->inputs();
        for (std::size_t i = before; i < inputs.size(); ++i)
            if (inputs[i].second.keyCode == std::optional<std::uint16_t>(53)) keys.push_back(inputs[i].second);
        return keys.size() >= 2;
    }, 10));
    // The wait ends with two or more keys; exactly two are allowed, one press and one release of
    // the key.
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].kind, InputKind::keyDown);
    EXPECT_EQ(keys[1].kind, InputKind::keyUp);
    // Consecutive numbers mean that the viewer numbered no other input, not even a heartbeat,
    // between press and release.
    EXPECT_EQ(keys[1].sequence, keys[0].sequence + 1);
    // For example, a number of 7 at the close requires the press to be 8 or higher.
    EXPECT_GT(keys[0].sequence, *sequenceAtClose) << "the sheet closes before the keys go";
    for (const auto& k : keys) {
        EXPECT_EQ(k.modifiers, KeyModifiers{1}) << "Command";
        // Both keys carry the epoch of the geometry that the host sent in its ready record, which
        // is why that record was kept.
        EXPECT_EQ(k.epoch, ready.geometry.epoch);
    }
}

// ---- the keyboard-and-mouse sheet in the session window ----

class InputSettingsSession : public DisplaySettingsView {
protected:
    // Counts the input-source queries of the whole session on all channels, so the tests compare
    // with a count taken earlier.
    std::size_t queries() const {
        std::size_t n = 0;
        for (const auto& [channel, e] : host->inputs())
            if (e.kind == InputKind::inputSourceQuery) ++n;
        return n;
    }
    void openInputSheet() {
        view->triggerMenu(Item::inputSettings);
        ASSERT_TRUE(waitFor([&] { return shows(QStringLiteral("input.title")); }, 10));
        ASSERT_TRUE(waitForFrame(view->window()));
    }
    bool inputSheetShown() const { return view->actions() && view->actions()->showingInputSettings.get(); }
    // press scrolls the display sheet's form by default, and that form does not exist in this
    // sheet, so the form has to be named.
    void pressInSheet(const QString& name) { press(name, QStringLiteral("input.form")); }
    // A chord pressed through X, the held keys first.
    void chord(std::initializer_list<KeySym> held, KeySym key) {
        // Uses an X connection of its own, to the display the application runs on, so the keys
        // arrive as if typed on a keyboard.
        Display* d = XOpenDisplay(app->displayName().c_str());
        ASSERT_TRUE(d);
        // The held keys go down before the main key and come up after it, so both events of the
        // main key carry the modifiers.
        for (auto h : held) XTestFakeKeyEvent(d, XKeysymToKeycode(d, h), True, 0);
        XTestFakeKeyEvent(d, XKeysymToKeycode(d, key), True, 0);
        XTestFakeKeyEvent(d, XKeysymToKeycode(d, key), False, 0);
        for (auto h : held) XTestFakeKeyEvent(d, XKeysymToKeycode(d, h), False, 0);
        // Makes the server process all the key events before the connection is closed.
        XSync(d, False);
        XCloseDisplay(d);
        // A pause of 0.3 seconds for the events to reach the window and be handled there.
        waitFor([] { return false; }, 0.3);
    }
};

TEST_F(InputSettingsSession, EachOpeningAsksForTheInputSourceOnce) {
    REQUIRE_QT();
    sessionWithPicture([](SessionReady& r) { r.desktopInputVersion = 1; });
    openWindow();
    waitForPicture();
    // The sheet is opened after the viewer has taken the host's input version, so that the count
    // below belongs to a session that knows it.
    ASSERT_TRUE(waitFor([&] { return viewer->desktopInputVersion == std::optional<int>(1); }, 10));
    // Gives queries sent by the connection itself half a second to arrive, so that they are part
    // of the count taken next.
    waitFor([] { return false; }, 0.5);
    const auto before = queries();
    openInputSheet();
    EXPECT_TRUE(waitFor([&] { return queries() == before + 1; }, 10));
    // The wait above ends at the first query. A further second is allowed so that a second one,
    // sent late, would still be noticed.
    waitFor([] { return false; }, 1.0);
    EXPECT_EQ(queries(), before + 1) << "one query on opening";
    auto* dialog = view->window()->findChild<QObject*>(QStringLiteral("mac.remote.sheet.input"));
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->property("contentWidth").toInt(), 620);
    EXPECT_EQ(dialog->property("contentHeight").toInt(), 620);
    saveScreenshot(view->window(), "13-input-settings-session");
    // "취소" closes it; opening it again asks once more.
    pressInSheet(QStringLiteral("input.cancel"));
    ASSERT_TRUE(waitFor([&] { return !inputSheetShown(); }, 5));
    // The old sheet has to be gone before the menu is used again; otherwise its title could pass
    // for that of the new one.
    EXPECT_TRUE(waitFor([&] { return !item(QStringLiteral("input.title")); }, 5));
    openInputSheet();
    // Two more than at the start: one query for each opening, and none for the cancel in between.
    EXPECT_TRUE(waitFor([&] { return queries() == before + 2; }, 10));
    waitFor([] { return false; }, 1.0);
    EXPECT_EQ(queries(), before + 2);
}

TEST_F(InputSettingsSession, ARemapSavedInTheSheetReachesTheHostAsItsChord) {
    REQUIRE_QT();
    sessionWithPicture([](SessionReady& r) { r.desktopInputVersion = 1; });
    openWindow();
    waitForPicture();
    // ASSERT, because the key is dereferenced on the next line and used at the end to read the
    // stored profile.
    ASSERT_TRUE(viewer->inputProfileKey);
    const std::string key = *viewer->inputProfileKey;
    openInputSheet();
    pressInSheet(QStringLiteral("input.advanced"));
    ASSERT_TRUE(waitFor([&] { return shows(QStringLiteral("input.advancedGroup")); }, 5));
    // ⌘K and ⌃K recorded from the keyboard: Super is Command, Ctrl is Control.
    pressInSheet(QStringLiteral("input.source"));
    // The keys may be sent once the field is recording; before that they would not be taken as its
    // shortcut.
    ASSERT_TRUE(waitFor([&] { return item(QStringLiteral("input.source.item"))->property("recording").toBool(); }, 5));
    chord({XK_Super_L}, XK_k);
    // The title is awaited before the next field is pressed, so the first recording is over when
    // the second begins.
    ASSERT_TRUE(waitFor([&] { return text(QStringLiteral("input.source.title")) == QStringLiteral("⌘K"); }, 5))
        << text(QStringLiteral("input.source.title")).toStdString();
    pressInSheet(QStringLiteral("input.destination"));
    ASSERT_TRUE(waitFor([&] { return item(QStringLiteral("input.destination.item"))->property("recording").toBool(); }, 5));
    chord({XK_Control_L}, XK_k);
    ASSERT_TRUE(waitFor([&] { return text(QStringLiteral("input.destination.title")) == QStringLiteral("⌃K"); }, 5))
        << text(QStringLiteral("input.destination.title")).toStdString();
    pressInSheet(QStringLiteral("input.addOrApply"));
    // The new remap shows in the sheet's list at index 0. It is still a draft at this point; the
    // save below writes it into the viewer.
    ASSERT_TRUE(waitFor([&] { return text(QStringLiteral("input.remap.0")) == QStringLiteral("⌘K → ⌃K"); }, 5));
    pressInSheet(QStringLiteral("input.save"));
    ASSERT_TRUE(waitFor([&] { return !inputSheetShown(); }, 5));
    ASSERT_EQ(viewer->inputProfile->remaps.size(), 1u);
    // A chord is a key code with a set of modifiers. Both chords have code 40 for K; the source
    // has 1 for Command and the destination 4 for Control.
    EXPECT_EQ(viewer->inputProfile->remaps[0].source, (DesktopKeyChord{40, 1}));
    EXPECT_EQ(viewer->inputProfile->remaps[0].destination, (DesktopKeyChord{40, 4}));
    // Stored under the computer's key in the defaults file.
    EXPECT_EQ(key.rfind("desktop.input.v1.", 0), 0u) << key;
    // The prefix is 17 characters long, so the whole key has 81.
    EXPECT_EQ(key.size(), std::string("desktop.input.v1.").size() + 64) << key;
    // A second defaults object on the same file: it can find the profile just if the save has
    // reached the file, not merely the memory of the first object.
    Platform::UserDefaults reread(defaults.file());
    EXPECT_EQ(DesktopInputProfile::load(key, reread), viewer->inputProfile.get());

    // ⌘K pressed in the picture: the host receives ⌃K.
    ASSERT_TRUE(waitFor([&] { return view->window()->isActive(); }, 10));
    XInput x;
    x.click(view->desktop()->quickItem());
    // The desktop view forwards keys once it has been granted the keyboard, which the click on the
    // picture brings about.
    ASSERT_TRUE(waitFor([&] { return view->desktop()->view()->keyboardFocusGranted(); }, 10));
    // Taken after the click, so the mouse events it causes are left out of the search.
    const auto before = host->inputs().size();
    chord({XK_Super_L}, XK_k);
    std::optional<InputEvent> down;
    ASSERT_TRUE(waitFor([&] {
        auto inputs = host->inputs();
        for (std::size_t i = before; i < inputs.size(); ++i)
            if (inputs[i].second.kind == InputKind::keyDown && inputs[i].second.keyCode == std::optional<std::uint16_t>(40))
                down = inputs[i].second;
        return down.has_value();
    }, 10));
    // The key code is 40 on both sides of the remap, so the modifiers are what proves it: 4 for
    // Control here, where 1 would mean that Command had passed through unchanged.
    EXPECT_EQ(down->modifiers, KeyModifiers{4}) << "Control, not Command";
}

} // namespace
} // namespace Kaldrevian
