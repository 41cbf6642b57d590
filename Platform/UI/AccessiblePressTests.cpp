// A screen reader's Press and Toggle, through the accessible interface Qt's
// AT-SPI bridge exports, against the controls of Qt Quick Controls.
#include "Platform/UI/AccessiblePress.h"
#include "testing/QtDisplay.h"

#include <QAccessible>
#include <QCoreApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <gtest/gtest.h>
#include <memory>

namespace {

// Each control names itself, so Qt makes its accessible object with the control
// (an active screen reader has Qt do so for every control).
constexpr const char* form = R"(
import QtQuick
import QtQuick.Controls.Basic
Column {
    property int clicks: 0
    property int refused: 0
    property bool on: false
    property int switchToggles: 0
    property int rows: 0
    property int radioToggles: 0
    property int radioClicks: 0
    Button { objectName: "button"; Accessible.name: "button"; onClicked: parent.clicks++ }
    Button { objectName: "disabled"; Accessible.name: "disabled"; enabled: false; onClicked: parent.refused++ }
    Item {
        enabled: false
        width: 100; height: 30
        Button { objectName: "insideDisabled"; Accessible.name: "insideDisabled"; onClicked: parent.parent.refused++ }
    }
    Switch {
        objectName: "switch"; Accessible.name: "switch"
        checked: parent.on
        onToggled: { parent.on = checked; parent.switchToggles++ }
    }
    ItemDelegate { objectName: "row"; Accessible.name: "row"; text: "row"; onClicked: parent.rows++ }
    RadioButton {
        objectName: "radio"; Accessible.name: "radio"; checked: true
        onToggled: parent.radioToggles++
        onClicked: parent.radioClicks++
    }
    ComboBox { objectName: "box"; Accessible.name: "box"; model: ["one", "two"] }
}
)";

class AccessiblePress : public ::testing::Test {
protected:
    QQuickItem* find(const char* name) { return root->findChild<QQuickItem*>(QString::fromLatin1(name)); }
    int count(const char* property) { return root->property(property).toInt(); }
    // The reader's action by Qt's name; false when the control offers none of that name.
    bool act(const char* name, const QString& action) {
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(find(name));
        if (!a || !a->actionInterface() || !a->actionInterface()->actionNames().contains(action)) return false;
        a->actionInterface()->doAction(action);
        QCoreApplication::processEvents();
        return true;
    }
    bool press(const char* name) { return act(name, QAccessibleActionInterface::pressAction()); }

    void make() {
        engine = std::make_unique<QQmlEngine>();
        QQmlComponent component(engine.get());
        component.setData(form, QUrl());
        root.reset(qobject_cast<QQuickItem*>(component.create()));
        ASSERT_TRUE(root) << component.errorString().toStdString();
        window = std::make_unique<QQuickWindow>();
        root->setParentItem(window->contentItem());
        window->resize(300, 400);
        window->show();
    }

    std::unique_ptr<QQmlEngine> engine;
    std::unique_ptr<QQuickWindow> window;
    std::unique_ptr<QQuickItem> root;
};

TEST_F(AccessiblePress, APressDoesWhatAClickDoesAndNothingOnAControlThatCannotAct) {
    ZORVIK_REQUIRE_QT(app);
    Platform::UI::answerAccessiblePresses();
    make();
    ASSERT_TRUE(root);

    ASSERT_TRUE(press("button"));
    EXPECT_EQ(count("clicks"), 1);
    // A list row, which Qt gives no action of its own, is pressed as it is clicked.
    ASSERT_TRUE(press("row"));
    EXPECT_EQ(count("rows"), 1);

    // Disabled, or inside a disabled part: the press is taken and nothing happens.
    for (const char* name : {"disabled", "insideDisabled"}) {
        press(name);
        EXPECT_EQ(count("refused"), 0) << name;
    }

    // A switch turns as a click turns it: toggled, so the value it is bound to follows; Toggle does the same.
    ASSERT_TRUE(press("switch"));
    EXPECT_TRUE(root->property("on").toBool());
    EXPECT_EQ(count("switchToggles"), 1);
    ASSERT_TRUE(act("switch", QAccessibleActionInterface::toggleAction()));
    EXPECT_FALSE(root->property("on").toBool());
    EXPECT_FALSE(find("switch")->property("checked").toBool());
    EXPECT_EQ(count("switchToggles"), 2);

    // A checked radio button stays checked, as under a click, and the press is still a click.
    ASSERT_TRUE(press("radio"));
    EXPECT_TRUE(find("radio")->property("checked").toBool());
    EXPECT_EQ(count("radioToggles"), 0);
    EXPECT_EQ(count("radioClicks"), 1);

    // A menu box opens its list, and a second press closes it.
    auto* popup = find("box")->property("popup").value<QObject*>();
    ASSERT_TRUE(popup);
    ASSERT_TRUE(press("box"));
    EXPECT_TRUE(popup->property("visible").toBool());
    ASSERT_TRUE(press("box"));
    EXPECT_FALSE(popup->property("visible").toBool());
    EXPECT_EQ(count("clicks"), 1);
}

} // namespace
