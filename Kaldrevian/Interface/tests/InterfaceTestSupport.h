#pragma once
// Window tests of the application's views: items found by objectName, their
// place on the screen, real X input there, grabs, colours and whether a text
// is drawn in the interface font. Header-only: only window tests include it.
#include "Kaldrevian/Interface/QuorrelixApp.h"
#include "Platform/Core/RunLoop.h"
#include "Platform/UI/Application.h"
#include "testing/ChildProcess.h"
#include "testing/QtDisplay.h"
#include "testing/TempDir.h"

#include <QAccessible>
#include <QApplication>
#include <QCoreApplication>
#include <QWidget>
#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickItemGrabResult>
#include <QQuickWindow>
#include <QSystemTrayIcon>
#include <QString>
#include <QWindow>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gtest/gtest.h>
// Xlib's macros would break Qt headers included after this one.
#undef Bool
#undef None
#undef Status
#undef Always
#undef Unsorted
#undef KeyPress
#undef KeyRelease
#undef FocusIn
#undef FocusOut
#undef Expose
#undef CursorShape

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>
#include <string>

namespace Kaldrevian::Interface::Testing {

// Runs Qt and the main actor until `done` holds or `seconds` pass.
inline bool waitFor(const std::function<bool()>& done, double seconds = 20) {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        Platform::MainActor::loop().runUntil([] { return false; }, Platform::milliseconds(10));
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// A window's first frame is drawn and the window is exposed.
inline bool waitForFrame(QQuickWindow* window, double seconds = 20) {
    if (!window) return false;
    bool swapped = false;
    auto connection = QObject::connect(window, &QQuickWindow::frameSwapped, [&] { swapped = true; });
    window->update();
    const bool ok = waitFor([&] { return swapped && window->isExposed(); }, seconds);
    QObject::disconnect(connection);
    return ok;
}

inline QQuickItem* findItem(QQuickItem* root, const QString& objectName) {
    if (!root) return nullptr;
    if (root->objectName() == objectName) return root;
    for (auto* child : root->childItems())
        if (auto* found = findItem(child, objectName)) return found;
    return nullptr;
}

inline QQuickItem* findItem(QQuickWindow* window, const QString& objectName) {
    return window ? findItem(window->contentItem(), objectName) : nullptr;
}

// A sheet's QML (its `model` given) in a white window of `size`, shown and active.
inline bool showSheet(const QString& url, QObject* model, QSize size, std::unique_ptr<QQuickWindow>& window,
                      std::unique_ptr<QQuickItem>& sheet, std::string* why) {
    sheet.reset();
    window = std::make_unique<QQuickWindow>();
    window->resize(size);
    window->setColor(Qt::white);
    QQmlComponent component(&Kaldrevian::Interface::interfaceEngine(), QUrl(url));
    if (component.isReady())
        sheet.reset(qobject_cast<QQuickItem*>(component.createWithInitialProperties({{"model", QVariant::fromValue(model)}})));
    if (!sheet) {
        if (why) *why = component.errorString().toStdString();
        return false;
    }
    sheet->setParentItem(window->contentItem());
    window->show();
    window->requestActivate();
    return waitForFrame(window.get()) && waitFor([&] { return window->isActive(); }, 10);
}

// The item's rectangle in screen coordinates.
inline QRect screenRect(QQuickItem* item) {
    const QPointF topLeft = item->mapToGlobal(QPointF(0, 0));
    return QRect(topLeft.toPoint(), QSize(int(std::lround(item->width())), int(std::lround(item->height()))));
}

// The item's rectangle in its window's coordinates.
inline QRect windowRect(QQuickItem* item) {
    const QPointF topLeft = item->mapToScene(QPointF(0, 0));
    return QRect(topLeft.toPoint(), QSize(int(std::lround(item->width())), int(std::lround(item->height()))));
}

// Real X input through XTest on the application's display.
class XInput {
public:
    XInput() : display_(XOpenDisplay(Platform::UI::Application::current()->displayName().c_str())) {}
    ~XInput() {
        if (display_) XCloseDisplay(display_);
    }
    XInput(const XInput&) = delete;
    XInput& operator=(const XInput&) = delete;
    bool ok() const { return display_ != nullptr; }

    void click(QPoint at, unsigned button = 1) {
        XTestFakeMotionEvent(display_, -1, at.x(), at.y(), 0);
        XSync(display_, False);
        settle();
        XTestFakeButtonEvent(display_, button, True, 0);
        XTestFakeButtonEvent(display_, button, False, 0);
        XSync(display_, False);
        settle();
    }
    void click(QQuickItem* item, unsigned button = 1) { click(screenRect(item).center(), button); }
    void key(KeySym symbol, KeySym modifier = NoSymbol) {
        send(symbol, modifier);
        settle();
    }
    // The key without the pause after it, for a caller that waits for what the key does (the X server
    // hands the window its keys in order, so a later wait covers the ones before).
    void send(KeySym symbol, KeySym modifier = NoSymbol) {
        const KeyCode code = XKeysymToKeycode(display_, symbol);
        const KeyCode mod = modifier == NoSymbol ? 0 : XKeysymToKeycode(display_, modifier);
        if (mod) XTestFakeKeyEvent(display_, mod, True, 0);
        XTestFakeKeyEvent(display_, code, True, 0);
        XTestFakeKeyEvent(display_, code, False, 0);
        if (mod) XTestFakeKeyEvent(display_, mod, False, 0);
        XSync(display_, False);
    }

private:
    static void settle() { waitFor([] { return false; }, 0.15); }
    Display* display_;
};

// An X window's place on the screen and whether another client's window holds it (it is embedded).
struct NativePlace {
    QRect rect;
    bool embedded = false;
};
inline NativePlace nativePlace(unsigned long window) {
    NativePlace place;
    Display* display = XOpenDisplay(Platform::UI::Application::current()->displayName().c_str());
    if (!display) return place;
    Window root = 0, parent = 0, child = 0, *children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, window, &root, &parent, &children, &count)) {
        if (children) XFree(children);
        int x = 0, y = 0;
        unsigned int w = 0, h = 0, border = 0, depth = 0;
        Window ignored = 0;
        if (XGetGeometry(display, window, &ignored, &x, &y, &w, &h, &border, &depth) &&
            XTranslateCoordinates(display, window, root, 0, 0, &x, &y, &child))
            place.rect = QRect(x, y, int(w), int(h));
        // Embedded: its parent is no top-level frame of ours but the tray's window.
        place.embedded = parent != root;
    }
    XCloseDisplay(display);
    return place;
}

inline QImage grab(QQuickWindow* window) { return window->grabWindow().convertToFormat(QImage::Format_ARGB32); }

// The item as its window draws it.
inline QImage grab(QQuickItem* item) {
    const QImage whole = grab(item->window());
    const qreal ratio = item->window()->devicePixelRatio();
    const QRect r = windowRect(item);
    return whole.copy(QRect(QPoint(int(r.x() * ratio), int(r.y() * ratio)), r.size() * ratio));
}

inline QColor meanColour(const QImage& image, QRect region) {
    region = region.intersected(image.rect());
    double red = 0, green = 0, blue = 0;
    const double n = std::max(1, region.width() * region.height());
    for (int y = region.top(); y <= region.bottom(); ++y)
        for (int x = region.left(); x <= region.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            red += c.red();
            green += c.green();
            blue += c.blue();
        }
    return QColor(int(red / n), int(green / n), int(blue / n));
}

inline bool near(const QColor& a, const QColor& b, int tolerance = 24) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

namespace detail {
// Pixels that differ clearly from the image's most common colour (its background).
inline std::vector<bool> inkMask(const QImage& image, QRect* bounds) {
    std::map<QRgb, int> counts;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) ++counts[image.pixel(x, y) | 0xff000000u];
    QRgb background = 0;
    int best = -1;
    for (auto [colour, count] : counts)
        if (count > best) best = count, background = colour;
    const QColor bg(background);
    std::vector<bool> mask(size_t(image.width() * image.height()));
    QRect box;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c(image.pixel(x, y));
            const int d = std::abs(c.red() - bg.red()) + std::abs(c.green() - bg.green()) + std::abs(c.blue() - bg.blue());
            if (d > 160) {
                mask[size_t(y * image.width() + x)] = true;
                box = box.united(QRect(x, y, 1, 1));
            }
        }
    *bounds = box;
    return mask;
}
} // namespace detail

// Whether the item shows `text` in "Noto Sans CJK KR": its ink against the
// same string drawn by QPainter at the item's pixel size and weight; the two
// masks, aligned at their ink's top left, overlap by at least 80 %. Boxes
// drawn for missing glyphs do not.
inline bool rendersText(QQuickItem* item, const QString& text, std::string* why = nullptr) {
    const QImage shown = grab(item);
    QFont font(QStringLiteral("Noto Sans CJK KR"));
    const QFont itemFont = item->property("font").value<QFont>();
    font.setPixelSize(itemFont.pixelSize() > 0 ? itemFont.pixelSize() : 13);
    font.setBold(itemFont.bold());
    font.setWeight(itemFont.weight());
    QImage drawn(QFontMetrics(font).horizontalAdvance(text) + 20, QFontMetrics(font).height() + 20, QImage::Format_ARGB32);
    drawn.fill(Qt::white);
    {
        QPainter painter(&drawn);
        painter.setFont(font);
        painter.setPen(Qt::black);
        painter.drawText(10, 10 + QFontMetrics(font).ascent(), text);
    }
    QRect a, b;
    const auto maskA = detail::inkMask(shown, &a);
    const auto maskB = detail::inkMask(drawn, &b);
    if (a.isEmpty() || b.isEmpty()) {
        if (why) *why = "no ink";
        return false;
    }
    double best = 0;
    for (int dy = -2; dy <= 2; ++dy)
        for (int dx = -2; dx <= 2; ++dx) {
            int both = 0, either = 0;
            const int w = std::max(a.width(), b.width()) + 4, h = std::max(a.height(), b.height()) + 4;
            for (int y = -2; y < h; ++y)
                for (int x = -2; x < w; ++x) {
                    const int ax = a.left() + x, ay = a.top() + y, bx = b.left() + x + dx, by = b.top() + y + dy;
                    const bool inA = ax >= 0 && ay >= 0 && ax < shown.width() && ay < shown.height() &&
                                     maskA[size_t(ay * shown.width() + ax)];
                    const bool inB = bx >= 0 && by >= 0 && bx < drawn.width() && by < drawn.height() &&
                                     maskB[size_t(by * drawn.width() + bx)];
                    both += inA && inB;
                    either += inA || inB;
                }
            if (either) best = std::max(best, double(both) / either);
        }
    if (why) *why = "ink overlap " + std::to_string(int(best * 100)) + " %";
    return best >= 0.8;
}

#ifndef ZORVIK_TRAYER
#define ZORVIK_TRAYER "/usr/bin/trayer"
#endif

// The tray icon's window once a tray embedded it: its place on the screen,
// once it held still for 300 ms. The tray sizes itself to its icons and
// moves along its edge after an embed, so the first place seen can be stale.
inline std::optional<QRect> embeddedTrayIcon(double seconds = 20) {
    std::optional<QRect> place;
    auto seen = std::chrono::steady_clock::now();
    waitFor([&] {
        std::optional<QRect> now;
        for (auto* w : QApplication::topLevelWidgets())
            if (QLatin1String(w->metaObject()->className()) == QLatin1String("QSystemTrayIconSys")) {
                const auto p = nativePlace(w->winId());
                if (p.embedded && p.rect.width() > 0) now = p.rect;
            }
        if (now != place) {
            place = now;
            seen = std::chrono::steady_clock::now();
            return false;
        }
        return place.has_value() && std::chrono::steady_clock::now() - seen >= std::chrono::milliseconds(300);
    }, seconds);
    return place;
}

// A real XEMBED system tray on the tests' display, stopped with the test.
class TrayHost {
public:
    bool start(std::string* why) {
        if (!std::filesystem::exists(ZORVIK_TRAYER)) {
            *why = "no XEMBED tray (trayer) installed: bash scripts/setup.sh";
            return false;
        }
        auto* application = ::Testing::qtApplication(why);
        if (!application) return false;
        const std::string display = application->displayName();
        child_ = std::make_unique<::Testing::Child>(
            std::vector<std::string>{"/usr/bin/env", "DISPLAY=" + display, ZORVIK_TRAYER, "--edge", "top", "--align",
                                     "right", "--widthtype", "request", "--height", "24", "--SetDockType", "false",
                                     "--SetPartialStrut", "false", "--transparent", "false"},
            dir_.path() / "trayer.log");
        if (!waitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 30)) {
            *why = "the tray did not take the system tray selection: " + child_->output();
            return false;
        }
        return true;
    }
    ~TrayHost() {
        if (child_) child_->kill();
        // Qt hears that the selection's owner is gone.
        waitFor([] { return !QSystemTrayIcon::isSystemTrayAvailable(); }, 10);
    }

private:
    ::Testing::TempDir dir_{"tray-host"};
    std::unique_ptr<::Testing::Child> child_;
};

// A scrolled view's whole content, drawn piece by piece as the window shows
// it (a screenshot of the page below the fold too); the scroll is put back.
inline QImage grabScrolled(QQuickItem* flickable) {
    const double contentHeight = flickable->property("contentHeight").toDouble();
    const double viewHeight = flickable->height();
    const double saved = flickable->property("contentY").toDouble();
    const qreal ratio = flickable->window()->devicePixelRatio();
    QImage whole(QSize(int(flickable->width() * ratio), int(std::max(contentHeight, viewHeight) * ratio)),
                 QImage::Format_ARGB32);
    whole.fill(Qt::white);
    QPainter painter(&whole);
    for (double y = 0;;) {
        flickable->setProperty("contentY", y);
        waitFor([] { return false; }, 0.15);
        painter.drawImage(QPointF(0, y * ratio), grab(flickable));
        if (y + viewHeight >= contentHeight) break;
        y = std::min(y + viewHeight, contentHeight - viewHeight);
    }
    painter.end();
    flickable->setProperty("contentY", saved);
    waitFor([] { return false; }, 0.1);
    return whole;
}

// What a page's screenshots must not show: a visible card (a Pane) with no
// more than a headline in it, and a visible text that is cut off (elided, or
// past its line limit). One line per fault; none for a sound page.
inline std::vector<std::string> pageFaults(QQuickItem* page) {
    std::vector<std::string> faults;
    std::function<int(QQuickItem*)> texts = [&](QQuickItem* item) {
        int n = 0;
        for (auto* child : item->childItems()) {
            if (!child->isVisible()) continue;
            if (child->inherits("QQuickText") && !child->property("text").toString().trimmed().isEmpty()) ++n;
            n += texts(child);
        }
        return n;
    };
    std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
        for (auto* child : item->childItems()) {
            if (!child->isVisible()) continue;
            if (child->inherits("QQuickText") && child->property("truncated").toBool())
                faults.push_back("clipped text: " + child->property("text").toString().toStdString());
            if (child->inherits("QQuickPane") && texts(child) < 2)
                faults.push_back("empty card: " + child->objectName().toStdString());
            walk(child);
        }
    };
    if (page) walk(page);
    return faults;
}

// What the accessibility bus carries of an item: Qt's AT-SPI bridge exports
// each item through this interface, so a reader gets this role and name.
struct AccessibleText {
    QAccessible::Role role = QAccessible::NoRole;
    std::string name;
    bool ignored = true;
};
inline AccessibleText accessibleText(QQuickItem* item) {
    AccessibleText out;
    QAccessibleInterface* a = item ? QAccessible::queryAccessibleInterface(item) : nullptr;
    if (!a) return out;
    out.role = a->role();
    out.name = a->text(QAccessible::Name).toStdString();
    out.ignored = a->state().invisible;
    return out;
}

// Writes name.png into $ZORVIK_SCREENSHOT_DIR, else into the build tree's folder the
// window tests are built with (so that their own runs leave the pictures); true when written.
inline bool saveScreenshot(const QImage& image, const std::string& name) {
    const char* folder = std::getenv("ZORVIK_SCREENSHOT_DIR");
#ifdef ZORVIK_SCREENSHOT_BUILD_DIR
    if (!folder || !*folder) folder = ZORVIK_SCREENSHOT_BUILD_DIR;
#endif
    if (!folder || !*folder) return false;
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    return image.save(QString::fromStdString((std::filesystem::path(folder) / (name + ".png")).string()));
}
inline bool saveScreenshot(QQuickWindow* window, const std::string& name) { return saveScreenshot(grab(window), name); }

// The page's controls a person can use: visible and enabled buttons, switches and
// other controls below `root`, with their names (object name, else text).
inline void controlsBelow(QQuickItem* root, std::vector<std::pair<QQuickItem*, std::string>>& out) {
    for (QQuickItem* child : root->childItems()) {
        if (!child->isVisible() || !child->isEnabled()) continue;
        if (child->inherits("QQuickAbstractButton") || child->inherits("QQuickSlider") || child->inherits("QQuickComboBox") ||
            child->inherits("QQuickSpinBox")) {
            const QString name = child->objectName().isEmpty() ? child->property("text").toString() : child->objectName();
            out.emplace_back(child, name.toStdString());
            continue;
        }
        controlsBelow(child, out);
    }
}

// Tabs with real keys, twice round the window at most, until every control
// took the focus; then Shift+Tab goes back to the control before.
inline void expectTabReachesEach(XInput& input, QQuickWindow* window,
                                 const std::vector<std::pair<QQuickItem*, std::string>>& controls, const std::string& where) {
    std::set<QQuickItem*> reached;
    QQuickItem* last = nullptr;
    const std::size_t presses = 2 * (controls.size() + 12);
    for (std::size_t i = 0; i < presses && reached.size() < controls.size(); ++i) {
        input.send(XK_Tab);
        waitFor([&] { return window->activeFocusItem() != last; }, 1);
        last = window->activeFocusItem();
        for (const auto& [control, name] : controls)
            if (last && (last == control || control->isAncestorOf(last))) reached.insert(control);
    }
    for (const auto& [control, name] : controls)
        EXPECT_TRUE(reached.count(control)) << where << ": " << name << " never took the focus";
    if (last) {
        QQuickItem* before = last;
        input.send(XK_Tab, XK_Shift_L);
        waitFor([&] { return window->activeFocusItem() != before; }, 1);
        input.send(XK_Tab);
        EXPECT_TRUE(waitFor([&] { return window->activeFocusItem() == before; }, 2)) << where << ": Shift+Tab";
    }
}

} // namespace Kaldrevian::Interface::Testing
