/*
 * Builds a QML settings view and ties it to a controller and a preference. Clicks reach C++
 * through two QAction objects the QML sees by name, and the controller's changes come back through
 * one update function that sets properties on the item. The view owns its context, actions and
 * observation, so they end with it.
 */
#include "Kaldrevian/Interface/MonitorContinuityView.h"
#include "Kaldrevian/Displays/MonitorContinuityController.h"
#include "MonitorContinuityViewQml.h"
#include "Platform/Core/Log.h"

#include <QAction>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>

namespace Kaldrevian::Interface {
namespace {

QQmlEngine& monitorContinuityViewEngine() {
    // One engine for the settings views, never destroyed (like the application).
    static QQmlEngine* e = new QQmlEngine();
    return *e;
}

// Keeps the controller's observation as long as the view item.
class Binding : public QObject {
public:
    using QObject::QObject;
    std::shared_ptr<void> observation;
};

} // namespace

QQuickItem* makeMonitorContinuityView(QQuickItem* parent, std::shared_ptr<MonitorContinuityController> controller,
                                      MonitorContinuityPreference preference) {
    auto* context = new QQmlContext(monitorContinuityViewEngine().rootContext());
    auto* preferenceAction = new QAction(context);
    auto* retryAction = new QAction(context);
    // Both names must be set before create(), so that the QML finds them when its bindings first
    // run.
    context->setContextProperty(QStringLiteral("preference"), preferenceAction);
    context->setContextProperty(QStringLiteral("retry"), retryAction);

    QQmlComponent component(&monitorContinuityViewEngine());
    component.setData(monitorContinuityViewQML, QUrl(QStringLiteral("qrc:/zorvik/MonitorContinuityView.qml")));
    auto* item = qobject_cast<QQuickItem*>(component.create(context));
    if (!item) {
        Platform::Log("com.telvorani.kaldrevian.agent", "Interface")
            .error("monitor_continuity_view_failed", {Platform::Log::pub("error", component.errorString().toStdString())});
        // Nothing owns the context yet; deleting it takes both actions, its children, along.
        delete context;
        return nullptr;
    }
    context->setParent(item);
    item->setParentItem(parent);
    // setParentItem places the view in the scene; this call makes the parent its owner as well.
    item->setParent(parent);

    std::weak_ptr<MonitorContinuityController> weak = controller;
    // With item as the context object, the connection ends when the view is destroyed.
    QObject::connect(retryAction, &QAction::triggered, item, [weak] {
        if (auto c = weak.lock()) c->retry();
    });
    auto* toggle = item->findChild<QObject*>(QStringLiteral("agent.monitorContinuity"));
    QObject::connect(preferenceAction, &QAction::triggered, item, [toggle, write = preference.write] {
        if (write && toggle) write(toggle->property("checked").toBool());
    });
    // Set, not bound: a binding of the switch's state ends at the first click.
    auto update = [item, toggle, weak, read = preference.read] {
        auto c = weak.lock();
        // Once the controller is gone, the view keeps its last values.
        if (!c) return;
        item->setProperty("message", QString::fromStdString(c->message.get()));
        item->setProperty("failed", c->failed.get());
        // Without a reader the switch shows on.
        const bool on = read ? read() : true;
        if (toggle && toggle->property("checked").toBool() != on) toggle->setProperty("checked", on);
    };
    // Run once by hand, as observing alone would leave the view unfilled until the first change.
    update();
    auto* binding = new Binding(item);
    binding->observation = controller->changes.observe(update);
    return item;
}

} // namespace Kaldrevian::Interface
