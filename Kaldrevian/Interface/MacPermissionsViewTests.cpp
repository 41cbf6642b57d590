// The permissions panel on screen: which of its parts each state shows, and
// that its buttons run the owner's actions.
#include "Kaldrevian/Interface/tests/InterfaceTestSupport.h"
#include "Kaldrevian/Interface/QuorrelixApp.h"

#include <QQmlComponent>

#include <gtest/gtest.h>

namespace Kaldrevian::Interface {
namespace {

using namespace Kaldrevian::Interface::Testing;

// Loads the panel's QML with the given properties and shows it in a window of its own. The item is
// declared after the window and so is destroyed before it; setParentItem gives it a place in the
// scene, while the unique_ptr stays the owner.
struct Panel {
    QQuickWindow window;
    std::unique_ptr<QQuickItem> item;
    QString error;
    explicit Panel(const QVariantMap& values) {
        window.resize(560, 560);
        window.setColor(Qt::white);
        QQmlComponent component(&interfaceEngine(), QUrl("qrc:/Zorvik/Interface/qml/MacPermissionsView.qml"));
        // The properties are set as part of creation, so the panel never shows its defaults first.
        // A root object that is not a QQuickItem casts to null and is treated as a failed load.
        item.reset(qobject_cast<QQuickItem*>(component.createWithInitialProperties(values)));
        if (!item) {
            // Kept for the test to print, because a gtest ASSERT cannot be used in a constructor.
            error = component.errorString();
            return;
        }
        item->setParentItem(window.contentItem());
        item->setWidth(540);
        window.show();
    }
    bool shown(const char* name) {
        auto* i = findItem(item.get(), name);
        // isVisible() also takes the ancestors into account, so a part inside a hidden group is
        // not shown. A part that is not found counts as not shown either.
        return i && i->isVisible();
    }
    bool enabled(const char* name) {
        auto* i = findItem(item.get(), name);
        return i && i->isEnabled();
    }
    std::string text(const char* name) {
        auto* i = findItem(item.get(), name);
        // The marker keeps a part that was not found apart from one whose text is empty.
        return i ? i->property("text").toString().toStdString() : "<none>";
    }
};

TEST(MacPermissionsView, WhatEachStateShows) {
    ZORVIK_REQUIRE_QT(app);
    struct Case {
        const char* name;
        QVariantMap values;
        std::vector<const char*> shown, hidden;
    };
    // Each case sets just the properties it is about and leaves the others at the component's
    // defaults. The names in shown and hidden are looked up in the panel made from those values.
    const std::vector<Case> cases{
        {"checking: the progress text even without screen recording; no relaunch",
         {{"screen", false}, {"checking", true}, {"screenNeedsRestart", true}},
         {"agent.permissions.checking"},
         {"agent.permissions.allowScreen", "agent.permissions.verifyCapture", "agent.permissions.captureVerified",
          "agent.permissions.restartGroup"}},
        {"not allowed: 허용하기", {{"screen", false}}, {"agent.permissions.allowScreen"},
         {"agent.permissions.checking", "agent.permissions.verifyCapture", "agent.permissions.restartGroup"}},
        {"allowed and proven", {{"screen", true}, {"captureVerified", true}}, {"agent.permissions.captureVerified"},
         {"agent.permissions.allowScreen", "agent.permissions.verifyCapture"}},
        {"allowed, unproven: 캡처 확인", {{"screen", true}}, {"agent.permissions.verifyCapture"},
         {"agent.permissions.allowScreen", "agent.permissions.captureVerified"}},
        {"relaunch owed, blocked", {{"screen", false}, {"screenNeedsRestart", true}, {"restartBlocked", true}},
         {"agent.permissions.restartGroup", "agent.permissions.restartBlocked"}, {}},
        {"relaunch owed, compact: no group", {{"screen", false}, {"screenNeedsRestart", true}, {"compact", true}}, {},
         {"agent.permissions.restartGroup"}},
        {"full layout without accessibility", {{"accessibility", false}},
         {"agent.permissions.accessibilityStatus", "agent.permissions.openAccessibility"},
         {"agent.permissions.allowAccessibility", "agent.permissions.accessibilityAllowed"}},
        {"compact without accessibility", {{"accessibility", false}, {"compact", true}},
         {"agent.permissions.allowAccessibility"},
         {"agent.permissions.accessibilityStatus", "agent.permissions.openAccessibility"}},
        {"compact with accessibility", {{"accessibility", true}, {"compact", true}},
         {"agent.permissions.accessibilityAllowed"}, {"agent.permissions.allowAccessibility"}},
        {"notices", {{"captureNotice", "Mac 잠금을 해제한 뒤 캡처를 확인하세요."}, {"restartNotice", "앱을 다시 열고 있어요…"}},
         {"agent.permissions.captureNotice", "agent.permissions.restartNotice"}, {}},
    };
    // A new panel for each case, so no state carries over from the one before.
    for (const auto& c : cases) {
        Panel panel(c.values);
        // Must come before the frame is awaited: after a failed load the window was never shown.
        ASSERT_TRUE(panel.item) << panel.error.toStdString();
        ASSERT_TRUE(waitForFrame(&panel.window)) << c.name;
        for (const char* n : c.shown) EXPECT_TRUE(panel.shown(n)) << c.name << ": " << n;
        for (const char* n : c.hidden) EXPECT_FALSE(panel.shown(n)) << c.name << ": " << n;
    }

    // While a check runs, the refresh button changes its text and is disabled, and so is the
    // accessibility row.
    Panel checking({{"checking", true}});
    ASSERT_TRUE(waitForFrame(&checking.window));
    EXPECT_EQ(checking.text("agent.permissions.refresh"), "확인 중…");
    EXPECT_FALSE(checking.enabled("agent.permissions.refresh"));
    EXPECT_FALSE(checking.enabled("agent.permissions.accessibilityRow"));

    Panel blocked({{"screen", false}, {"screenNeedsRestart", true}, {"restartBlocked", true}});
    ASSERT_TRUE(waitForFrame(&blocked.window));
    EXPECT_EQ(blocked.text("agent.permissions.restart"), "앱 다시 열기");
    EXPECT_FALSE(blocked.enabled("agent.permissions.restart"));
    EXPECT_EQ(blocked.text("agent.permissions.restartBlocked"), "연결 또는 작업 진행 중");
    EXPECT_EQ(blocked.text("agent.permissions.title"), "화면·조작 권한");
    // text() reads the property whether or not the part is visible, so one panel can serve for all
    // these wordings.
    EXPECT_EQ(blocked.text("agent.permissions.allowScreen"), "허용하기");
    EXPECT_EQ(blocked.text("agent.permissions.openAccessibility"), "손쉬운 사용 설정 열기");
    EXPECT_EQ(blocked.text("agent.permissions.accessibilityStatus"), "! 설정 필요");
    EXPECT_EQ(blocked.text("agent.permissions.refresh"), "권한·캡처 다시 확인");
}

TEST(MacPermissionsView, ButtonsRunTheOwnersActions) {
    ZORVIK_REQUIRE_QT(app);
    QQuickWindow window;
    window.resize(560, 560);
    window.setColor(Qt::white);
    QQmlComponent component(&interfaceEngine());
    // Wraps the panel in a small component whose handlers each add their own name to ran. With
    // screen allowed but the capture unproven, and accessibility missing, the verify and
    // open-settings buttons are on screen to be clicked.
    component.setData(R"(
        import QtQuick
        import Zorvik.Interface
        MacPermissionsView {
            width: 540
            property string ran: ""
            screen: true
            accessibility: false
            onOpenScreen: ran += "openScreen,"
            onOpenAccessibility: ran += "openAccessibility,"
            onRefresh: ran += "refresh,"
            onVerifyCapture: ran += "verifyCapture,"
            onRestart: ran += "restart,"
        })", QUrl("qrc:/Zorvik/Interface/qml/PermissionsTest.qml"));
    // Errors in the inline QML show up here with their message, before anything is created from
    // it.
    ASSERT_TRUE(component.isReady()) << component.errorString().toStdString();
    std::unique_ptr<QQuickItem> item(qobject_cast<QQuickItem*>(component.create()));
    ASSERT_TRUE(item);
    item->setParentItem(window.contentItem());
    window.show();
    ASSERT_TRUE(waitForFrame(&window));
    XInput input;
    ASSERT_TRUE(input.ok());
    window.requestActivate();
    // The click order fixes the expected string: verifyCapture first, then openAccessibility, then
    // refresh.
    for (const char* button : {"agent.permissions.verifyCapture", "agent.permissions.openAccessibility", "agent.permissions.refresh"})
        input.click(findItem(item.get(), button));
    // Polled, since the handlers may run some time after the clicks. Comparing the whole string
    // also shows that no action ran twice and that neither openScreen nor restart ran.
    EXPECT_TRUE(waitFor([&] { return item->property("ran").toString() == "verifyCapture,openAccessibility,refresh,"; }, 10))
        << item->property("ran").toString().toStdString();
}

} // namespace
} // namespace Kaldrevian::Interface
