#include "Platform/UI/Window.h"
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>

namespace Platform::UI {

namespace {
class TopWindow : public QQuickWindow {
public:
    std::function<void()>* onClosed = nullptr;

protected:
    bool event(QEvent* e) override {
        if (e->type() == QEvent::Close && onClosed && *onClosed) {
            auto closed = *onClosed; // the handler may drop the window's owner
            closed();
        }
        return QQuickWindow::event(e);
    }
};
} // namespace

struct Window::State {
    std::unique_ptr<TopWindow> window;
};

std::unique_ptr<Window> Window::make(const std::string& title, int width, int height) {
    std::unique_ptr<Window> w(new Window());
    w->state_ = std::make_unique<State>();
    w->state_->window = std::make_unique<TopWindow>();
    w->state_->window->onClosed = &w->onClosed;
    w->state_->window->setTitle(QString::fromStdString(title));
    w->state_->window->resize(width, height);
    w->state_->window->setColor(Qt::black);
    return w;
}

Window::~Window() {
    if (state_ && state_->window) state_->window->onClosed = nullptr;
}

QQuickItem* Window::contentItem() const { return state_->window->contentItem(); }
void Window::show() {
    state_->window->show();
    state_->window->requestActivate();
}
void Window::close() { state_->window->close(); }
void Window::setTitle(const std::string& title) { state_->window->setTitle(QString::fromStdString(title)); }
bool Window::exposed() const { return state_->window->isExposed(); }
bool Window::active() const { return state_->window->isActive(); }

WindowGeometry Window::geometry() const {
    const QRect g = state_->window->geometry();
    return WindowGeometry{g.x(), g.y(), g.width(), g.height()};
}

bool Window::saveGrab(const std::filesystem::path& file) {
    if (!state_->window->isExposed()) return false;
    const QImage image = state_->window->grabWindow();
    return !image.isNull() && image.save(QString::fromStdString(file.string()), "PNG");
}

} // namespace Platform::UI
