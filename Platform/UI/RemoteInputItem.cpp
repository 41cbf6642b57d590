/*
 * Joins a Qt Quick item to a ViewInputSink. Key, pointer, wheel, input-method and window events
 * reach the item, are translated into View events and go to the sink; the handle's methods act the
 * other way, on the window, cursor, focus and grabs. The handle and the item share one State. The
 * sink is held weakly and locked for each event, and without one the translated events go nowhere.
 * In relative mode raw motion, read through a socket notifier and RawPointer, takes the place of
 * item positions.
 */
#include "Platform/UI/RemoteInputItem.h"
#include "Platform/UI/RawPointer.h"
#include "Platform/UI/VideoSurface.h"
#include "Platform/Core/Log.h"
#include "Platform/XInput/LinuxKeyCodes.h"
#include <QCursor>
#include <QInputMethod>
#include <QInputMethodEvent>
#include <QGuiApplication>
#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPixmap>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QSocketNotifier>
#include <QStyleHints>
#include <QWheelEvent>
#include <QtGui/qguiapplication_platform.h>
#include <cmath>
#include <optional>
#include <set>

// Xlib's header would bring its macros into Qt's names; only this is needed.
extern "C" int XFlush(Display*);

namespace Platform::UI {

using namespace XInput;

class InputItem;

// Shared by the handle and the item, which holds its own share and so can still use it after the
// handle is gone. The pointers to the items are QPointers: they own nothing and turn null when Qt
// deletes the object.
struct RemoteInputItem::State {
    QPointer<InputItem> item;
    std::weak_ptr<ViewInputSink> sink;
    QPointer<QQuickItem> video;
    ViewRect videoRect;
    bool grabbed = false;
    // True only between a successful beginRelativePointer and endRelativePointer, while raw and
    // rawReadable are both set.
    bool relative = false;
    std::unique_ptr<RawPointer> raw;              // while relative: raw motion and the confined grab
    // Declared after raw, so it is destroyed first and does not watch a closed descriptor.
    std::unique_ptr<QSocketNotifier> rawReadable; // on the raw connection
    std::optional<QCursor> picture;
    std::optional<std::pair<double, double>> workspace;
    // The window's state reports, to their observers while their tokens are held.
    std::vector<std::weak_ptr<std::function<void(ViewInputWindow::StateReport)>>> stateObservers;

    // Works on a copy of the list, since an observer may add another through watchState while it
    // runs. lock() keeps each function alive during its call; one whose token an earlier observer
    // dropped in the same round is skipped.
    void report(ViewInputWindow::StateReport r) {
        std::erase_if(stateObservers, [](const auto& w) { return w.expired(); });
        auto current = stateObservers;
        for (auto& w : current)
            if (auto f = w.lock()) (*f)(r);
    }

    std::shared_ptr<ViewInputSink> lockSink() const { return sink.lock(); }
};

namespace {

// Under X11 Qt's Meta is the Super key, which becomes command, while Control stays control:
// Ctrl+Shift gives control | shift. Modifiers with no counterpart, such as the keypad's, are
// dropped.
std::uint64_t modifierSet(Qt::KeyboardModifiers m) {
    std::uint64_t out = 0;
    if (m & Qt::MetaModifier) out |= ViewModifier::command;
    // AltGr (ISO level-3 shift) is the right Option key it sits on.
    if (m & (Qt::AltModifier | Qt::GroupSwitchModifier)) out |= ViewModifier::option;
    if (m & Qt::ControlModifier) out |= ViewModifier::control;
    if (m & Qt::ShiftModifier) out |= ViewModifier::shift;
    return out;
}

// The modifier bit a modifier key holds; Caps Lock holds none.
std::optional<std::uint64_t> modifierKeyBit(std::uint16_t mac) {
    switch (mac) {
    case 54: case 55: return ViewModifier::command;
    case 56: case 60: return ViewModifier::shift;
    case 58: case 61: return ViewModifier::option;
    case 59: case 62: return ViewModifier::control;
    // Zero is not none. Callers test whether the optional holds a value, so these two are handled
    // as modifier keys and not as ordinary ones, though they add no bit.
    case 57: case 63: return 0;
    default: return std::nullopt;
    }
}

// Qt sends its X requests when its loop next waits; a grab or its end must
// reach the server now.
void flushX() {
    if (auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr)
        if (auto* display = x11->display()) XFlush(display);
}

int buttonNumber(Qt::MouseButton b) {
    switch (b) {
    case Qt::LeftButton: return 0;
    case Qt::RightButton: return 1;
    case Qt::MiddleButton: return 2;
    case Qt::BackButton: return 3;
    case Qt::ForwardButton: return 4;
    default: return -1;
    }
}

} // namespace

// The item Qt delivers events to. It accepts key, mouse and wheel events even without a sink, so
// they do not travel on to a parent item.
class InputItem : public QQuickItem {
public:
    explicit InputItem(std::shared_ptr<RemoteInputItem::State> state) : state_(std::move(state)) {
        setAcceptedMouseButtons(Qt::AllButtons);
        // Mouse moves arrive only while a pressed button is held; hover events carry the motion in
        // between.
        setAcceptHoverEvents(true);
        setFlag(ItemAcceptsInputMethod, false);
        setActiveFocusOnTab(true);
    }

    QQuickWindow* watched() const { return watched_; }

protected:
    bool event(QEvent* e) override {
        // No application shortcut takes a key the remote should get.
        if (e->type() == QEvent::ShortcutOverride) {
            e->accept();
            return true;
        }
        return QQuickItem::event(e);
    }

    void itemChange(ItemChange change, const ItemChangeData& data) override {
        QQuickItem::itemChange(change, data);
        if (change == ItemSceneChange) watch(data.window);
    }

    void geometryChange(const QRectF& now, const QRectF& before) override {
        QQuickItem::geometryChange(now, before);
        if (auto sink = state_->lockSink()) sink->layout();
    }

    // watch installs this on the window. Returning true stops the release there, so a key taken by
    // windowKeyUp does not reach keyReleaseEvent and send keyUp as well. Modifier keys and
    // auto-repeats pass on to the item.
    bool eventFilter(QObject* object, QEvent* e) override {
        // The window sees a key's release before any item: the view takes
        // the releases of keys pressed with Command here.
        if (object == watched_ && e->type() == QEvent::Close) {
            if (auto sink = state_->lockSink()) sink->windowChangedState(ViewInputSink::WindowChange::closing);
            // The sink may have dropped the handle in the call above; the item's own share of the
            // state and its deferred deletion keep this line valid.
            state_->report(ViewInputWindow::StateReport::closing);
        }
        if (object == watched_ && e->type() == QEvent::KeyRelease) {
            auto* key = static_cast<QKeyEvent*>(e);
            if (!key->isAutoRepeat())
                if (auto event = keyEvent(*key))
                    if (!modifierKeyBit(event->keyCode))
                        if (auto sink = state_->lockSink(); sink && sink->windowKeyUp(*event)) return true;
        }
        return QQuickItem::eventFilter(object, e);
    }

    void keyPressEvent(QKeyEvent* e) override {
        e->accept();
        auto event = keyEvent(*e);
        auto sink = state_->lockSink();
        if (!event || !sink) return;
        if (auto bit = modifierKeyBit(event->keyCode)) {
            if (e->isAutoRepeat()) return;
            // The key's own bit is set here and cleared at its release, whatever Qt's set says of
            // it, so the event describes the state after the change. Shift pressed alone gives
            // shift, and its release gives 0.
            sink->flagsChanged(ViewFlagsEvent{event->keyCode, event->modifiers | *bit});
            return;
        }
        if ((event->modifiers & ViewModifier::command) && sink->keyEquivalent(*event)) return;
        sink->keyDown(*event);
    }

    void keyReleaseEvent(QKeyEvent* e) override {
        e->accept();
        // X11 puts a release between auto-repeats; Qt marks it.
        if (e->isAutoRepeat()) return;
        auto event = keyEvent(*e);
        auto sink = state_->lockSink();
        if (!event || !sink) return;
        if (auto bit = modifierKeyBit(event->keyCode)) {
            // Caps Lock changes state at its press only.
            if (event->keyCode == 57 || event->keyCode == 63) return;
            sink->flagsChanged(ViewFlagsEvent{event->keyCode, event->modifiers & ~*bit});
            return;
        }
        sink->keyUp(*event);
    }

    void mousePressEvent(QMouseEvent* e) override {
        e->accept();
        const int b = buttonNumber(e->button());
        if (b < 0) return;
        press(*e, b);
    }
    // A double-click event stands for its press: it counts when that press did not come.
    void mouseDoubleClickEvent(QMouseEvent* e) override {
        e->accept();
        const int b = buttonNumber(e->button());
        // A button in down_ has had its press counted already; counting it again would turn a
        // double click into a triple one.
        if (b < 0 || down_.count(b)) return;
        press(*e, b);
    }

    void mouseReleaseEvent(QMouseEvent* e) override {
        e->accept();
        const int b = buttonNumber(e->button());
        if (b < 0) return;
        down_.erase(b);
        if (auto sink = state_->lockSink()) sink->mouseButton(pointerEvent(*e, b, clickCount_), false);
    }

    void mouseMoveEvent(QMouseEvent* e) override {
        e->accept();
        motion(e->position(), e->modifiers());
    }
    // Qt Quick repeats the hover at the resting pointer on every frame that changes the scene, and the
    // picture changes every frame: only a move goes on, or a pointer resting over the picture would pull
    // the remote pointer back to it many times a second, whatever else moved it.
    void hoverMoveEvent(QHoverEvent* e) override {
        const bool moved = !lastHover_ || *lastHover_ != e->position() || lastHoverModifiers_ != e->modifiers();
        lastHover_ = e->position();
        lastHoverModifiers_ = e->modifiers();
        if (moved) motion(e->position(), e->modifiers());
        // Worked out even for a repeated hover: the video rectangle may have changed under a
        // resting pointer, and setVideoRect does not touch the cursor.
        updateCursor(e->position());
    }
    void hoverLeaveEvent(QHoverEvent* e) override {
        lastHover_.reset();
        QQuickItem::hoverLeaveEvent(e);
    }

    void wheelEvent(QWheelEvent* e) override {
        e->accept();
        ViewScrollEvent s;
        s.x = e->position().x();
        s.y = e->position().y();
        s.modifiers = modifierSet(e->modifiers());
        // A phased event comes from a trackpad, whose deltas are pixels even when they are zero.
        if (!e->pixelDelta().isNull() || e->phase() != Qt::NoScrollPhase) {
            s.precise = true;
            s.deltaX = e->pixelDelta().x();
            s.deltaY = e->pixelDelta().y();
        } else {
            // angleDelta counts 120 for one wheel notch: 120 becomes 1, -240 becomes -2 and a fine
            // wheel's 30 becomes 0.25.
            s.deltaX = e->angleDelta().x() / 120.0;
            s.deltaY = e->angleDelta().y() / 120.0;
        }
        // ScrollEnd can end either the fingers' scroll or the glide after it; momentum_ tells
        // which. Begin, update, end gives phase began, changed, ended; momentum, momentum, end
        // gives momentumPhase began, changed, ended.
        switch (e->phase()) {
        case Qt::NoScrollPhase: momentum_ = false; break;
        case Qt::ScrollBegin: momentum_ = false; s.phase = ViewGesturePhase::began; break;
        case Qt::ScrollUpdate: s.phase = ViewGesturePhase::changed; break;
        case Qt::ScrollEnd:
            if (momentum_) s.momentumPhase = ViewGesturePhase::ended;
            else s.phase = ViewGesturePhase::ended;
            momentum_ = false;
            break;
        case Qt::ScrollMomentum:
            s.momentumPhase = momentum_ ? ViewGesturePhase::changed : ViewGesturePhase::began;
            momentum_ = true;
            break;
        }
        if (auto sink = state_->lockSink()) sink->scroll(s);
    }

    void focusOutEvent(QFocusEvent* e) override {
        QQuickItem::focusOutEvent(e);
        // Releases of keys still held no longer reach the item's key handlers after this, so the
        // sink has to hear of it.
        if (auto sink = state_->lockSink()) sink->focusLost();
    }

    // ---- this computer's input method, while the view's text client is on ----
    void inputMethodEvent(QInputMethodEvent* e) override {
        auto sink = state_->lockSink();
        if (!sink || !sink->acceptsInputMethod()) {
            e->ignore();
            return;
        }
        e->accept();
        const std::string commit = e->commitString().toStdString();
        const QString preedit = e->preeditString();
        // An empty commit with a replacement length deletes text, so it goes through insertText
        // too. The commit comes before the preedit because the new preedit stands at the caret the
        // commit leaves.
        if (!commit.empty() || e->replacementLength() > 0) {
            // Qt's replacement is relative to the caret; none means the marked text (or the selection).
            ViewTextRange replacement;
            if (e->replacementLength() > 0) {
                const auto state = sink->textState();
                // With the caret at 5, a replacement start of -2 and a length of 2 give the range
                // {3, 2}.
                const auto caret = state.selection.location + state.selection.length;
                replacement = {caret + e->replacementStart(), e->replacementLength()};
            }
            sink->insertText(commit, replacement);
        }
        if (!preedit.isEmpty()) {
            // Without a cursor attribute the caret goes behind the preedit: three characters give
            // {3, 0}. The count is in QString's UTF-16 units.
            ViewTextRange selected{preedit.size(), 0};
            for (const auto& a : e->attributes())
                if (a.type == QInputMethodEvent::Cursor) selected = {a.start, 0};
            sink->setMarkedText(preedit.toStdString(), selected, ViewTextRange{});
        } else if (commit.empty() && sink->textState().marked.location != ViewTextRange::notFound) {
            sink->setMarkedText("", {0, 0}, ViewTextRange{}); // the input method cancelled its preedit
        }
    }

    // Qt calls this when its input method wants to know about the text, so the answers are read
    // from the sink each time. While the sink takes no input method, only ImEnabled gets an answer
    // of its own.
    QVariant inputMethodQuery(Qt::InputMethodQuery query) const override {
        auto sink = state_->lockSink();
        const bool on = sink && sink->acceptsInputMethod();
        if (query == Qt::ImEnabled) return on;
        if (!on) return QQuickItem::inputMethodQuery(query);
        const auto state = sink->textState();
        const QString text = QString::fromStdString(state.text);
        // The start of the selection serves as the anchor and its end as the caret: {4, 3} gives 4
        // and 7.
        const auto anchor = state.selection.location, caret = anchor + state.selection.length;
        switch (query) {
        case Qt::ImCursorRectangle: {
            const auto r = sink->candidateRect();
            return QRectF(r.x, r.y, r.width, r.height);
        }
        case Qt::ImSurroundingText: return text;
        case Qt::ImCursorPosition: return int(caret);
        case Qt::ImAnchorPosition: return int(anchor);
        case Qt::ImCurrentSelection: return text.mid(int(anchor), int(state.selection.length));
        default: return QQuickItem::inputMethodQuery(query);
        }
    }

private:
    std::optional<ViewKeyEvent> keyEvent(const QKeyEvent& e) const {
        // xcb's native scan code is the X key code: evdev + 8.
        const quint32 x = e.nativeScanCode();
        // A code below 8 would wrap round in the unsigned subtraction below. X code 38 becomes
        // Linux code 30; a code with no counterpart gives none.
        if (x < 8) return std::nullopt;
        auto mac = XInput::macKeyCodeForLinuxKeyCode(x - 8);
        if (!mac) return std::nullopt;
        ViewKeyEvent k;
        k.keyCode = *mac;
        k.modifiers = modifierSet(e.modifiers());
        k.isRepeat = e.isAutoRepeat();
        k.text = e.text().toStdString();
        return k;
    }

    ViewPointerEvent pointerEvent(const QMouseEvent& e, int button, int count) const {
        ViewPointerEvent p;
        p.x = e.position().x();
        p.y = e.position().y();
        p.button = button;
        p.clickCount = count;
        p.modifiers = modifierSet(e.modifiers());
        return p;
    }

    void press(const QMouseEvent& e, int b) {
        const auto* hints = QGuiApplication::styleHints();
        const QPointF at = e.position();
        const bool near = std::abs(at.x() - lastPressAt_.x()) <= hints->mouseDoubleClickDistance() &&
                          std::abs(at.y() - lastPressAt_.y()) <= hints->mouseDoubleClickDistance();
        const bool quick = e.timestamp() - lastPressTime_ <= ulong(hints->mouseDoubleClickInterval());
        // A press joins the series when it has the same button and is close in place and time to
        // the press before it, not to the first one. Three quick left presses at one spot count 1,
        // 2, 3; a right press after them starts at 1.
        clickCount_ = b == lastButton_ && near && quick && clickCount_ > 0 ? clickCount_ + 1 : 1;
        lastButton_ = b;
        lastPressTime_ = e.timestamp();
        lastPressAt_ = at;
        down_.insert(b);
        if (auto sink = state_->lockSink()) sink->mouseButton(pointerEvent(e, b, clickCount_), true);
    }

    void motion(QPointF local, Qt::KeyboardModifiers modifiers) {
        auto sink = state_->lockSink();
        if (!sink) return;
        if (state_->relative) {
            // The movement comes as raw motion; the pointer itself only needs room to move.
            if (state_->raw) state_->raw->recentre(edgeMargin);
            rawMotion(); // the recentring's round trip may have queued raw events the notifier will not report
            return;
        }
        ViewPointerEvent p;
        p.x = local.x();
        p.y = local.y();
        // Drags and hovers share lastMotion_: from (100, 50) to (103, 48) the deltas are 3 and -2.
        p.deltaX = local.x() - lastMotion_.x();
        p.deltaY = local.y() - lastMotion_.y();
        p.modifiers = modifierSet(modifiers);
        lastMotion_ = local;
        sink->mouseMotion(p);
    }

public:
    static constexpr int edgeMargin = 32;

    // Reached from the socket notifier and from motion(). With no sink the drained movement is
    // dropped, so it does not pile up for a later one.
    void rawMotion() {
        if (!state_->raw) return;
        auto moved = state_->raw->drain();
        if (!moved) return;
        // Raw events come past Qt's event handling and bring no modifiers, so the current ones are
        // asked from the window system.
        if (auto sink = state_->lockSink())
            sink->relativeMotion(moved->first, moved->second, modifierSet(QGuiApplication::queryKeyboardModifiers()));
    }

    // Relative mode goes first and hides the pointer over the whole item; otherwise the picture
    // shows inside the video rectangle and the inherited cursor elsewhere. The point and the
    // rectangle are both in item coordinates.
    void updateCursor(QPointF at) {
        if (state_->relative) return setCursor(Qt::BlankCursor);
        const ViewRect& r = state_->videoRect;
        if (state_->picture && r.contains(at.x(), at.y())) setCursor(*state_->picture);
        else unsetCursor();
    }

private:
    // Moves the event filter and the connections from the old window to the new one. The old
    // connections have to go explicitly: their context is this item, which outlives the change, so
    // they would keep reporting the old window.
    void watch(QQuickWindow* window) {
        for (auto& c : connections_) QObject::disconnect(c);
        connections_.clear();
        if (watched_) watched_->removeEventFilter(this);
        watched_ = window;
        auto sink = state_->lockSink();
        if (!window) {
            if (sink) sink->windowChanged(false);
            return;
        }
        window->installEventFilter(this);
        connections_.push_back(QObject::connect(window, &QWindow::activeChanged, this, [this] {
            auto sink = state_->lockSink();
            if (!sink || !watched_) return;
            if (watched_->isActive()) sink->windowBecameKey();
            else sink->windowChangedState(ViewInputSink::WindowChange::resignedKey);
            state_->report(watched_->isActive() ? ViewInputWindow::StateReport::becameActive
                                                : ViewInputWindow::StateReport::resignedActive);
        }));
        // The window manager's answer: full screen entered or left, whoever asked.
        connections_.push_back(QObject::connect(window, &QWindow::windowStateChanged, this, [this](Qt::WindowState now) {
            // Only differences from the remembered state are reported: normal to maximised gives
            // nothing, while full screen to minimised gives leftFullScreen and then minimised.
            const bool full = now == Qt::WindowFullScreen, wasFull = fullScreenState_;
            const bool minimised = now == Qt::WindowMinimized, wasMinimised = minimisedState_;
            fullScreenState_ = full;
            minimisedState_ = minimised;
            if (full != wasFull)
                state_->report(full ? ViewInputWindow::StateReport::enteredFullScreen
                                    : ViewInputWindow::StateReport::leftFullScreen);
            if (minimised != wasMinimised)
                state_->report(minimised ? ViewInputWindow::StateReport::minimised : ViewInputWindow::StateReport::restored);
        }));
        // Taken from the window as it is now, so that joining one already in full screen reports
        // nothing and leaving it later counts as a change.
        fullScreenState_ = window->windowStates().testFlag(Qt::WindowFullScreen);
        minimisedState_ = window->windowStates().testFlag(Qt::WindowMinimized);
        connections_.push_back(QObject::connect(window, &QWindow::visibilityChanged, this, [this](QWindow::Visibility v) {
            auto sink = state_->lockSink();
            // The new value is stored even without a sink, so that the next change is compared
            // with the right one. A window going from Hidden to FullScreen makes no transition but
            // needs a redraw; one going from Minimized to FullScreen gets both.
            const QWindow::Visibility before = visibility_;
            visibility_ = v;
            if (!sink) return;
            if (v == QWindow::Minimized) sink->windowChangedState(ViewInputSink::WindowChange::minimised);
            else if ((v == QWindow::FullScreen) != (before == QWindow::FullScreen) && before != QWindow::Hidden)
                sink->windowChangedState(ViewInputSink::WindowChange::fullScreenTransition);
            if (before == QWindow::Minimized || before == QWindow::Hidden) sink->windowRedrawNeeded();
        }));
        visibility_ = window->visibility();
        // Last, so that a sink calling back finds the filter, the connections and the remembered
        // states in place.
        if (sink) sink->windowChanged(true);
    }

    std::shared_ptr<RemoteInputItem::State> state_;
    std::vector<QMetaObject::Connection> connections_;
    QPointer<QQuickWindow> watched_;
    QWindow::Visibility visibility_ = QWindow::Hidden;
    bool fullScreenState_ = false, minimisedState_ = false;
    int clickCount_ = 0, lastButton_ = -1;
    ulong lastPressTime_ = 0;
    QPointF lastPressAt_, lastMotion_;
    std::optional<QPointF> lastHover_;
    Qt::KeyboardModifiers lastHoverModifiers_;
    bool momentum_ = false;
    std::set<int> down_;
};

std::shared_ptr<RemoteInputItem> RemoteInputItem::make() {
    std::shared_ptr<RemoteInputItem> handle(new RemoteInputItem());
    handle->state_ = std::make_shared<State>();
    // fill sets only the visual parent, which does not own the item; the handle's destructor has
    // it deleted.
    handle->state_->item = new InputItem(handle->state_);
    return handle;
}

RemoteInputItem::~RemoteInputItem() {
    // Both grabs end while the item is still in its window; setKeyboardGrab cannot reach the
    // window once the item has left it.
    endRelativePointer();
    setKeyboardGrab(false);
    if (auto* item = state_->item.data()) {
        // Taking the item out of its window runs watch(nullptr), which would call
        // windowChanged(false) on a sink still set here.
        state_->sink.reset();
        item->setParentItem(nullptr);
        // Later: the handle may go from inside one of the item's own event handlers (the window's close).
        item->deleteLater();
    }
}

void RemoteInputItem::setSink(std::weak_ptr<ViewInputSink> sink) { state_->sink = std::move(sink); }
QQuickItem* RemoteInputItem::item() const { return state_->item; }

void RemoteInputItem::fill(QQuickItem* parent) {
    auto* item = state_->item.data();
    item->setParentItem(parent);
    if (!parent) return;
    auto resize = [item, parent] {
        item->setPosition({0, 0});
        item->setSize(parent->size());
    };
    resize();
    QObject::connect(parent, &QQuickItem::widthChanged, item, resize);
    QObject::connect(parent, &QQuickItem::heightChanged, item, resize);
}

void RemoteInputItem::attachVideo(VideoSurface& surface) { surface.fill(videoSlot()); }

QQuickItem* RemoteInputItem::videoSlot() {
    // A plain item of its own: a picture drawn by someone else goes beside the
    // attached surface, not inside it (a hidden surface would hide it too).
    if (!state_->video) {
        auto* slot = new QQuickItem(state_->item); // owned by the item
        state_->video = slot;
        // A rectangle given before the slot existed was only stored; this applies it.
        setVideoRect(state_->videoRect);
    }
    return state_->video.data();
}

void RemoteInputItem::setCursorPicture(const std::vector<std::uint8_t>& rgba, int pixelWidth, int pixelHeight,
                                       double width, double height, double hotX, double hotY) {
    // The buffer must hold four bytes a pixel, so 32 by 32 needs 4096. A size of zero or a short
    // buffer gives the arrow instead.
    if (pixelWidth <= 0 || pixelHeight <= 0 || rgba.size() < std::size_t(pixelWidth) * pixelHeight * 4 || width <= 0 ||
        height <= 0)
        return setArrowCursor();
    QImage image(rgba.data(), pixelWidth, pixelHeight, pixelWidth * 4, QImage::Format_RGBA8888);
    // The QImage only borrows the caller's bytes; the copy gives the cursor's picture its own.
    QPixmap pixmap = QPixmap::fromImage(image.copy());
    // A picture 64 pixels wide shown at width 32 gets a ratio of 2. The hot spot is therefore
    // given in shown units, not in the picture's pixels.
    pixmap.setDevicePixelRatio(pixelWidth / width);
    state_->picture = QCursor(pixmap, int(std::lround(hotX)), int(std::lround(hotY)));
    if (auto* item = state_->item.data()) item->updateCursor(item->mapFromGlobal(QCursor::pos()));
}

void RemoteInputItem::setArrowCursor() {
    state_->picture.reset();
    if (auto* item = state_->item.data()) item->updateCursor(item->mapFromGlobal(QCursor::pos()));
}

bool RemoteInputItem::hasWindow() const {
    auto* item = state_->item.data();
    return item && item->window();
}

ViewRect RemoteInputItem::bounds() const {
    auto* item = state_->item.data();
    if (!item) return {};
    return ViewRect{0, 0, item->width(), item->height()};
}

ViewRect RemoteInputItem::safeVideoBounds() const {
    const ViewRect b = bounds();
    if (!isFullScreen()) return b;
    auto* item = state_->item.data();
    auto* screen = item->window()->screen();
    if (!screen) return b;
    // The whole screen can show the picture; a full-screen window covers the panels.
    const QRect usable = screen->geometry();
    // For an item 1920 by 1120 whose top lies 40 above a 1920 by 1080 screen, this is (0, 40) and
    // the result {0, 40, 1920, 1080}.
    const QPointF topLeft = item->mapFromGlobal(usable.topLeft());
    const QRectF inView = QRectF(topLeft, QSizeF(std::max(0, usable.width()), std::max(0, usable.height())))
                              .intersected(QRectF(b.x, b.y, b.width, b.height));
    if (inView.isEmpty()) return {};
    return ViewRect{inView.x(), inView.y(), inView.width(), inView.height()};
}

void RemoteInputItem::setWorkspaceSize(std::optional<std::pair<double, double>> size) { state_->workspace = size; }

std::optional<std::pair<double, double>> RemoteInputItem::screenUsableSize() const {
    auto* item = state_->item.data();
    if (!item || !item->window() || !item->window()->screen()) return std::nullopt;
    // A size given by setWorkspaceSize wins, but only once the item is on a screen. Otherwise the
    // available area is used, which leaves out panels, unlike safeVideoBounds.
    if (state_->workspace) return state_->workspace;
    const QRect usable = item->window()->screen()->availableGeometry();
    return std::pair<double, double>{double(std::max(0, usable.width())), double(std::max(0, usable.height()))};
}

bool RemoteInputItem::isKey() const { return hasWindow() && state_->item->window()->isActive(); }

bool RemoteInputItem::hasModalChild() const {
    if (!hasWindow()) return false;
    auto* modal = QGuiApplication::modalWindow();
    // Another modal window of the application counts even if it is no child of this one; the
    // item's own window being modal does not.
    return modal && modal != state_->item->window();
}

ViewInputWindow::Focus RemoteInputItem::focusOwner() const {
    if (!hasWindow()) return Focus::window;
    auto* window = state_->item->window();
    auto* focus = window->activeFocusItem();
    if (focus == state_->item.data()) return Focus::view;
    if (!focus || focus == window->contentItem()) return Focus::window;
    // A container of the view holding the focus (an ApplicationWindow's own content item, a layout) is no
    // control of its own: counted as another control, the view would never take the initial focus there.
    for (auto* p = state_->item->parentItem(); p; p = p->parentItem())
        if (p == focus) return Focus::window;
    return Focus::other;
}

bool RemoteInputItem::takeFocus() {
    auto* item = state_->item.data();
    if (!item || !item->window()) return false;
    item->forceActiveFocus(Qt::OtherFocusReason);
    return item->hasActiveFocus();
}

void RemoteInputItem::dropFocus() {
    auto* item = state_->item.data();
    if (!item || !item->window()) return;
    // The grab goes first: left on, it would keep the keyboard for a window whose view no longer
    // has the focus.
    setKeyboardGrab(false);
    item->setFocus(false);
    if (item->hasActiveFocus()) item->window()->contentItem()->forceActiveFocus();
}

bool RemoteInputItem::isFullScreen() const {
    // The state, not the visibility: inside windowStateChanged the visibility is still the old one.
    return hasWindow() && state_->item->window()->windowStates().testFlag(Qt::WindowFullScreen);
}

void RemoteInputItem::toggleFullScreen() {
    if (!hasWindow()) return;
    auto* window = state_->item->window();
    if (window->windowStates().testFlag(Qt::WindowFullScreen)) window->showNormal();
    else window->showFullScreen();
}

// grabbed follows the window system's answer: a refused grab leaves it false, so the next call
// asks again. Turning it on when it is held does nothing, and turning it off clears the flag even
// when the item has no window left.
void RemoteInputItem::setKeyboardGrab(bool on) {
    auto* item = state_->item.data();
    if (!on) {
        if (state_->grabbed && item && item->window()) {
            item->window()->setKeyboardGrabEnabled(false);
            flushX();
        }
        state_->grabbed = false;
        return;
    }
    if (state_->grabbed || !item || !item->window()) return;
    state_->grabbed = item->window()->setKeyboardGrabEnabled(true);
    flushX();
}

bool RemoteInputItem::keyboardGrabbed() const { return state_->grabbed; }

bool RemoteInputItem::beginRelativePointer() {
    auto* item = state_->item.data();
    // Asking again in relative mode changes nothing and returns true; without a window a new start
    // is refused.
    if (!item || !item->window() || state_->relative) return state_->relative;
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    std::string why = "not an X11 window";
    if (x11 && x11->display()) state_->raw = RawPointer::start(x11->display(), item->window()->winId(), &why);
    if (!state_->raw) {
        static bool said = false;
        if (!std::exchange(said, true))
            Platform::Log("com.telvorani.kaldrevian", "Input").notice("relative_pointer_unavailable", {Platform::Log::pub("reason", why)});
        return false;
    }
    state_->rawReadable = std::make_unique<QSocketNotifier>(state_->raw->fd(), QSocketNotifier::Read);
    QObject::connect(state_->rawReadable.get(), &QSocketNotifier::activated, item, [item] { item->rawMotion(); });
    // Set once raw and the notifier exist, because motion() stops sending positions as soon as it
    // is true.
    state_->relative = true;
    item->setCursor(Qt::BlankCursor);
    return true;
}

void RemoteInputItem::endRelativePointer() {
    if (!state_->relative) return;
    state_->relative = false;
    // The notifier goes before raw closes the descriptor it watches.
    state_->rawReadable.reset();
    state_->raw.reset(); // lets go of the pointer where it was taken
    // relative is already false and the pointer has been put back, so this picks the ordinary
    // cursor for the place it returned to.
    if (auto* item = state_->item.data()) item->updateCursor(item->mapFromGlobal(QCursor::pos()));
}

// The token is the sole strong reference to the observer. Letting go of it ends the reports, and a
// caller who ignores the result gets none.
std::shared_ptr<void> RemoteInputItem::watchState(std::function<void(StateReport)> observer) {
    auto token = std::make_shared<std::function<void(StateReport)>>(std::move(observer));
    state_->stateObservers.push_back(token);
    return token;
}

bool RemoteInputItem::isVisible() const { return hasWindow() && state_->item->window()->isVisible(); }

bool RemoteInputItem::isMinimized() const {
    return hasWindow() && state_->item->window()->windowStates().testFlag(Qt::WindowMinimized);
}

void RemoteInputItem::raiseAndActivate() {
    if (!hasWindow()) return;
    auto* window = state_->item->window();
    window->raise();
    window->requestActivate();
}

void RemoteInputItem::minimize() {
    if (hasWindow()) state_->item->window()->showMinimized();
}

std::optional<ViewRect> RemoteInputItem::windowFrame() const {
    if (!hasWindow()) return std::nullopt;
    const QRect g = state_->item->window()->frameGeometry();
    return ViewRect{double(g.x()), double(g.y()), double(g.width()), double(g.height())};
}

std::optional<ViewRect> RemoteInputItem::screenFrame() const {
    if (!hasWindow() || !state_->item->window()->screen()) return std::nullopt;
    const QRect g = state_->item->window()->screen()->geometry();
    return ViewRect{double(g.x()), double(g.y()), double(g.width()), double(g.height())};
}

void RemoteInputItem::discardMarkedText() {
    if (auto* im = QGuiApplication::inputMethod()) im->reset();
}

void RemoteInputItem::inputMethodChanged() {
    auto* item = state_->item.data();
    if (!item) return;
    auto sink = state_->lockSink();
    // The item's flag mirrors the sink's answer, which Qt does not watch: this has to be called
    // when the answer may have changed.
    const bool on = sink && sink->acceptsInputMethod();
    // Without the flag Qt runs no input method for the item, so keys go as keys.
    if (item->flags().testFlag(QQuickItem::ItemAcceptsInputMethod) == on) return;
    // What the input method still holds (a dead key, a preedit) goes now: the view asks no resets
    // while its text client is off.
    if (!on)
        if (auto* im = QGuiApplication::inputMethod()) im->reset();
    item->setFlag(QQuickItem::ItemAcceptsInputMethod, on);
    if (auto* im = QGuiApplication::inputMethod()) im->update(Qt::ImEnabled | Qt::ImQueryInput);
}

void RemoteInputItem::setVideoRect(const ViewRect& rect) {
    // Stored even when there is no slot yet: videoSlot applies it later, and updateCursor uses it
    // to decide where the picture cursor shows.
    state_->videoRect = rect;
    if (auto* video = state_->video.data()) {
        if (video->position() != QPointF(rect.x, rect.y)) video->setPosition({rect.x, rect.y});
        if (video->size() != QSizeF(rect.width, rect.height)) video->setSize({rect.width, rect.height});
    }
}

} // namespace Platform::UI
