#include "Platform/UI/AccessiblePress.h"

#include <QAccessible>
#include <QMetaObject>
#include <QPointer>
#include <QQuickItem>

#include <mutex>

namespace Platform::UI {

namespace {

// Held by the control it presses; answers the control's accessible Press and Toggle.
class PressRelay : public QObject {
    Q_OBJECT
public:
    explicit PressRelay(QQuickItem* control) : QObject(control), control_(control) {}

public slots:
    void press() {
        QQuickItem* c = control_;
        // A disabled control ignores the press. A hidden one does not: Qt 6.4 puts hidden controls on the bus
        // as it puts those scrolled away, so a reader cannot tell which of two copies is the one shown.
        if (!c || !c->isEnabled()) return;
        if (c->inherits("QQuickComboBox")) {
            if (auto* popup = c->property("popup").value<QObject*>())
                QMetaObject::invokeMethod(popup, popup->property("visible").toBool() ? "close" : "open");
            return;
        }
        // A click's order: the check state first (a checked exclusive button stays checked), then clicked.
        if (c->property("checkable").toBool()) {
            const bool was = c->property("checked").toBool();
            const bool exclusive = c->property("autoExclusive").toBool() || c->inherits("QQuickRadioButton");
            if (!(was && exclusive)) {
                QMetaObject::invokeMethod(c, "toggle");
                if (c->property("checked").toBool() != was) QMetaObject::invokeMethod(c, "toggled");
            }
        }
        QMetaObject::invokeMethod(c, "clicked");
    }

private:
    QPointer<QQuickItem> control_;
};

// The control's Accessible attached object, which carries the Press signal; null before Qt made it.
QObject* accessibleAttached(QQuickItem* item) {
    for (QObject* child : item->children())
        if (qstrcmp(child->metaObject()->className(), "QQuickAccessibleAttached") == 0) return child;
    return nullptr;
}

// Asked first each time Qt makes an accessible interface (ours is installed after Qt Quick's):
// it makes none, and wires the control before a reader can reach it.
QAccessibleInterface* wireOnFirstSight(const QString&, QObject* object) {
    auto* item = qobject_cast<QQuickItem*>(object);
    if (!item || !(object->inherits("QQuickAbstractButton") || object->inherits("QQuickComboBox"))) return nullptr;
    if (item->findChild<PressRelay*>(QString(), Qt::FindDirectChildrenOnly)) return nullptr;
    QObject* attached = accessibleAttached(item);
    if (!attached) return nullptr;
    auto* relay = new PressRelay(item);
    QObject::connect(attached, SIGNAL(pressAction()), relay, SLOT(press()));
    if (item->property("checkable").toBool()) QObject::connect(attached, SIGNAL(toggleAction()), relay, SLOT(press()));
    return nullptr;
}

} // namespace

void answerAccessiblePresses() {
    static std::once_flag once;
    std::call_once(once, [] { QAccessible::installFactory(&wireOnFirstSight); });
}

} // namespace Platform::UI

#include "AccessiblePress.moc"
