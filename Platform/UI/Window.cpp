/*
 * Puts a Qt Quick window behind a handle free of Qt types: the handle's methods forward to a
 * window object held in a private state, which its factory function sets up before the handle is
 * returned. Keys go to the focused item first, and only what it leaves is compared with the
 * registered chords. A close event calls the handler stored in the handle, reached through a
 * pointer. The two text layers are children of the content item, created by the first non-empty
 * text and from then on only changed or hidden.
 */
#include "Platform/UI/Window.h"
#include <QImage>
#include <QQuickItem>
#include <QPainter>
#include <QQuickPaintedItem>
#include <QKeySequence>
#include <QQuickWindow>
#include <QKeyEvent>
#include <stdexcept>
#include <vector>

namespace Platform::UI {

namespace {
class TopWindow : public QQuickWindow {
public:
    std::function<void()>* onClosed = nullptr;
    // Searched in the order added, so of two entries with the same chord only the first ever runs.
    std::vector<std::pair<QKeyCombination, std::function<void()>>> shortcuts;

protected:
    // A key no item took (the remote input view takes every key it gets).
    void keyPressEvent(QKeyEvent* e) override {
        QQuickWindow::keyPressEvent(e);
        // Holding the chord down runs its action once, not at the keyboard's repeat rate.
        if (e->isAccepted() || e->isAutoRepeat()) return;
        for (const auto& [keys, action] : shortcuts)
            if (keys == e->keyCombination()) {
                e->accept();
                auto run = action; // the action may drop the window's owner
                run();
                // The loop must end here: the action may have added a shortcut or destroyed the
                // list, which leaves the iterators invalid.
                return;
            }
    }
    bool event(QEvent* e) override {
        if (e->type() == QEvent::Close && onClosed && *onClosed) {
            auto closed = *onClosed; // the handler may drop the window's owner
            closed();
        }
        return QQuickWindow::event(e);
    }
};
class OverlayText : public QQuickPaintedItem {
public:
    explicit OverlayText(QQuickItem* parent) : QQuickPaintedItem(parent) { setZ(1000); }
    void setText(const QString& text) {
        text_ = text;
        setVisible(!text.isEmpty());
        QFont f = font_;
        f.setPixelSize(13);
        const QFontMetrics m(f);
        const QRect box = m.boundingRect(QRect(0, 0, 2000, 2000), Qt::AlignLeft | Qt::AlignTop, text_);
        setPosition({8, 8});
        // The margins match the insets in paint(), 8 at each side and 6 above and below: text
        // measured at 200 x 30 gives an item of 216 x 42, and paint() insets that back to 200 x
        // 30. Font and pixel size must also stay the same in both places.
        setSize(QSizeF(box.width() + 16, box.height() + 12));
        update();
    }
    void paint(QPainter* p) override {
        p->fillRect(boundingRect(), QColor(0, 0, 0, 170));
        QFont f = font_;
        f.setPixelSize(13);
        p->setFont(f);
        p->setPen(Qt::white);
        p->drawText(boundingRect().adjusted(8, 6, -8, -6), Qt::AlignLeft | Qt::AlignTop, text_);
    }

private:
    QString text_;
    QFont font_{"monospace"};
};

// A message over the middle of the window (wrapped, on a dark band so it reads over a picture too).
class CentredText : public QQuickPaintedItem {
public:
    explicit CentredText(QQuickItem* parent) : QQuickPaintedItem(parent) {
        setZ(900);
        auto fit = [this, parent] { setSize(parent->size()); };
        // The signals report only later changes, so the first size is taken here.
        fit();
        QObject::connect(parent, &QQuickItem::widthChanged, this, fit);
        QObject::connect(parent, &QQuickItem::heightChanged, this, fit);
    }
    void setText(const QString& text) {
        if (text == text_) return;
        text_ = text;
        setVisible(!text.isEmpty());
        update();
    }
    void paint(QPainter* p) override {
        QFont f;
        f.setPixelSize(18);
        p->setFont(f);
        const QRectF area = boundingRect().adjusted(48, 24, -48, -24);
        const int flags = Qt::AlignCenter | Qt::TextWordWrap;
        // Measured with the same area and flags as the drawing below, so the band lies behind the
        // text. In an 800 x 600 window the area is 704 x 552.
        const QRectF box = p->boundingRect(area, flags, text_);
        p->fillRect(box.adjusted(-16, -10, 16, 10), QColor(0, 0, 0, 190));
        p->setPen(QColor(0xe0, 0xe0, 0xe0));
        p->drawText(area, flags, text_);
    }

private:
    QString text_;
};

} // namespace

struct Window::State {
    std::unique_ptr<TopWindow> window;
    OverlayText* overlay = nullptr; // owned by the content item
    CentredText* centred = nullptr; // owned by the content item
};

std::unique_ptr<Window> Window::make(const std::string& title, int width, int height) {
    std::unique_ptr<Window> w(new Window());
    w->state_ = std::make_unique<State>();
    w->state_->window = std::make_unique<TopWindow>();
    // Points at the member itself, so a handler assigned after make() is still found.
    w->state_->window->onClosed = &w->onClosed;
    w->state_->window->setTitle(QString::fromStdString(title));
    w->state_->window->resize(width, height);
    w->state_->window->setColor(Qt::black);
    return w;
}

Window::~Window() {
    // A close event during teardown then finds no handler. The state is still null if its
    // allocation threw in make().
    if (state_ && state_->window) state_->window->onClosed = nullptr;
}

QQuickItem* Window::contentItem() const { return state_->window->contentItem(); }

void Window::addShortcut(const std::string& keys, std::function<void()> action) {
    const QKeySequence sequence(QString::fromStdString(keys));
    // "Ctrl+K, Ctrl+C" counts as two chords and throws before anything is stored.
    if (sequence.count() != 1) throw std::invalid_argument("one key chord expected: " + keys);
    state_->window->shortcuts.emplace_back(sequence[0], std::move(action));
}
void Window::show() {
    state_->window->show();
    state_->window->requestActivate();
}
// On a shown window this raises the same close event as the user does, so onClosed runs too.
void Window::close() { state_->window->close(); }
void Window::setTitle(const std::string& title) { state_->window->setTitle(QString::fromStdString(title)); }
bool Window::exposed() const { return state_->window->isExposed(); }
bool Window::active() const { return state_->window->isActive(); }

WindowGeometry Window::geometry() const {
    const QRect g = state_->window->geometry();
    return WindowGeometry{g.x(), g.y(), g.width(), g.height()};
}

void Window::setOverlayText(const std::string& text) {
    if (!state_->overlay) {
        if (text.empty()) return;
        state_->overlay = new OverlayText(state_->window->contentItem());
    }
    state_->overlay->setText(QString::fromStdString(text));
}

void Window::setCentredText(const std::string& text) {
    if (!state_->centred) {
        if (text.empty()) return;
        state_->centred = new CentredText(state_->window->contentItem());
    }
    state_->centred->setText(QString::fromStdString(text));
}

bool Window::saveGrab(const std::filesystem::path& file) {
    if (!state_->window->isExposed()) return false;
    const QImage image = state_->window->grabWindow();
    // The format is fixed, so the file holds PNG data whatever its extension.
    return !image.isNull() && image.save(QString::fromStdString(file.string()), "PNG");
}

} // namespace Platform::UI
