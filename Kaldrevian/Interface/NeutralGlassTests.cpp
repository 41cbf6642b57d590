// The neutral glass surface on screen: the desktop's high-contrast setting,
// flipped in GIO's memory settings backend, and the reduce-transparency
// default restyle a shown surface at once.
#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

#include "Kaldrevian/Interface/AgentViewQt.h"
#include "Kaldrevian/Interface/tests/InterfaceTestSupport.h"
#include "Kaldrevian/Interface/QuorrelixApp.h"
#include "Platform/Core/Settings.h"
#include "testing/QtDisplay.h"
#include "testing/TempDir.h"

#include <QQmlComponent>
#include <QQmlEngine>

#include <gtest/gtest.h>

#include <cstdlib>

namespace Kaldrevian::Interface {
namespace {

using namespace Kaldrevian::Interface::Testing;

int brightness(QColor c) { return (c.red() + c.green() + c.blue()) / 3; }

TEST(NeutralGlass, HighContrastAndReduceTransparencyRestyleTheShownSurface) {
    // Before anything reads settings: never the user's own store.
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    ZORVIK_REQUIRE_QT(app);
    GSettingsBackend* backend = g_settings_backend_get_default();
    const std::string kind = G_OBJECT_TYPE_NAME(backend);
    g_object_unref(backend);
    if (kind != "GMemorySettingsBackend") GTEST_SKIP() << "settings were read with the " << kind << " backend before";
    GSettingsSchema* schema =
        g_settings_schema_source_lookup(g_settings_schema_source_get_default(), "org.gnome.desktop.a11y.interface", TRUE);
    ASSERT_TRUE(schema) << "no gsettings-desktop-schemas: bash scripts/setup.sh";
    g_settings_schema_unref(schema);
    GSettings* a11y = g_settings_new("org.gnome.desktop.a11y.interface");
    g_settings_set_boolean(a11y, "high-contrast", FALSE);

    ::Testing::TempDir scratch("glass");
    Platform::UserDefaults defaults(scratch.path() / "defaults.json");
    GlassSource::shared().setDefaults(&defaults);

    // The surface over black, so the fill's translucency shows, in a light palette with black text.
    QQuickWindow window;
    window.resize(240, 80);
    window.setColor(Qt::black);
    QQmlComponent component(&interfaceEngine());
    component.setData(R"(
        import QtQuick
        import QtQuick.Controls.Basic
        import Zorvik.Interface
        Pane {
            padding: 0
            palette.window: "#efefef"
            palette.windowText: "#000000"
            background: Rectangle { color: "black" }
            NeutralGlass { objectName: "glass"; anchors.fill: parent; clear: false }
        })", QUrl("qrc:/Zorvik/Interface/qml/GlassTest.qml"));
    ASSERT_TRUE(component.isReady()) << component.errorString().toStdString();
    std::unique_ptr<QQuickItem> item(qobject_cast<QQuickItem*>(component.create()));
    ASSERT_TRUE(item);
    item->setParentItem(window.contentItem());
    item->setSize(QSizeF(240, 80));
    window.show();
    ASSERT_TRUE(waitForFrame(&window));
    auto fill = [&] { return grab(&window).pixelColor(120, 40); };
    auto border = [&] { return grab(&window).pixelColor(120, 0); };

    // Material: translucent, a faint border.
    const QColor materialFill = fill(), faintBorder = border();
    EXPECT_LT(brightness(materialFill), 240) << materialFill.name().toStdString();
    EXPECT_GT(brightness(materialFill), 60) << materialFill.name().toStdString();

    // High contrast: the border darkens at once.
    g_settings_set_boolean(a11y, "high-contrast", TRUE);
    ASSERT_TRUE(waitFor([&] { return brightness(border()) < brightness(faintBorder) - 30; }, 10))
        << faintBorder.name().toStdString() << " then " << border().name().toStdString();
    EXPECT_TRUE(GlassSource::shared().increasedContrast());
    g_settings_set_boolean(a11y, "high-contrast", FALSE);
    ASSERT_TRUE(waitFor([&] { return std::abs(brightness(border()) - brightness(faintBorder)) <= 3; }, 10));

    // Reduce transparency: the opaque light grey 0.98.
    defaults.set("interface.reduceTransparency", Platform::Json::Value(true));
    GlassSource::shared().refresh();
    ASSERT_TRUE(waitFor([&] { return near(fill(), QColor(250, 250, 250), 2); }, 10)) << fill().name().toStdString();
    defaults.set("interface.reduceTransparency", Platform::Json::Value(false));
    GlassSource::shared().refresh();
    EXPECT_TRUE(waitFor([&] { return near(fill(), materialFill, 2); }, 10)) << fill().name().toStdString();

    // Its border takes no input: a click on the edge reaches what lies under it.
    auto* edge = findItem(item.get(), "glass.border");
    ASSERT_TRUE(edge);
    EXPECT_FALSE(edge->isEnabled());
    EXPECT_FALSE(edge->acceptedMouseButtons());

    GlassSource::shared().setDefaults(nullptr);
    g_object_unref(a11y);
}

} // namespace
} // namespace Kaldrevian::Interface
