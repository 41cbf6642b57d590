// A screen locker for the lock-screen typing's tests: a full-screen Qt
// Widgets window that grabs the keyboard, with one focused password field.
// Prints "ready" once it holds the focus, "text <text>" at every change of the
// field and "return" when Return is pressed in it (the field then gives up the
// focus, as a locker checking the password does).
// Arguments: "field" (default), "none" (no field), "two" (two fields, neither
// focused), "unfocused" (one field, the focus on a button), "idle" (no
// window: sleeps, for the process checks). "--no-accessibility" keeps the
// accessibility bridge off, as a locker without a tree; "--text=T" puts T
// in the field first.
#include <QApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <xcb/xcb.h>

namespace {
class Field : public QLineEdit {
public:
    using QLineEdit::QLineEdit;

protected:
    void keyPressEvent(QKeyEvent* e) override {
        if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
            std::printf("return\n");
            std::fflush(stdout);
            setEnabled(false);
            return;
        }
        QLineEdit::keyPressEvent(e);
    }
};
} // namespace

int main(int argc, char** argv) {
    std::string mode = "field";
    bool accessible = true;
    std::string initial;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--no-accessibility") accessible = false;
        else if (a.rfind("--text=", 0) == 0) initial = a.substr(7);
        else mode = a;
    }
    if (mode == "idle") {
        std::printf("ready\n");
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::seconds(120));
        return 0;
    }
    if (!accessible) {
        // No bus to find the accessibility bus on: Qt's bridge stays off.
        ::unsetenv("AT_SPI_BUS_ADDRESS");
        ::unsetenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON");
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/zorvik-no-bus", 1);
    }
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle("test lock screen");
    window.setStyleSheet("background: #202020; color: white;");
    auto* button = new QPushButton("Other user", &window);
    button->setGeometry(20, 20, 160, 30);
    Field* first = nullptr;
    if (mode != "none") {
        first = new Field(&window);
        first->setEchoMode(QLineEdit::Password);
        first->setGeometry(300, 280, 200, 30);
        first->setText(QString::fromStdString(initial));
        QObject::connect(first, &QLineEdit::textChanged, [](const QString& text) {
            std::printf("text %s\n", text.toUtf8().constData());
            std::fflush(stdout);
        });
    }
    if (mode == "two") {
        auto* second = new Field(&window);
        second->setEchoMode(QLineEdit::Password);
        second->setGeometry(300, 320, 200, 30);
    }
    QWidget* target = (mode == "field" && first) ? static_cast<QWidget*>(first) : button;
    window.showFullScreen();
    window.activateWindow();
    QTimer poll;
    poll.setInterval(50);
    bool grabbed = false;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!window.isActiveWindow()) {
            window.activateWindow();
            return;
        }
        if (QApplication::focusWidget() != target) {
            target->setFocus(Qt::OtherFocusReason);
            return;
        }
        if (!grabbed) {
            // An X grab as lockers take it; Qt's own grab would send every
            // key to one widget instead of the focused one.
            auto* x11 = app.nativeInterface<QNativeInterface::QX11Application>();
            if (!x11 || !x11->connection()) return;
            auto cookie = xcb_grab_keyboard(x11->connection(), 1, xcb_window_t(window.winId()), XCB_CURRENT_TIME,
                                            XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
            xcb_grab_keyboard_reply_t* reply = xcb_grab_keyboard_reply(x11->connection(), cookie, nullptr);
            grabbed = reply && reply->status == XCB_GRAB_STATUS_SUCCESS;
            std::free(reply);
            if (!grabbed) return;
        }
        poll.stop();
        std::printf("ready\n");
        std::fflush(stdout);
    });
    poll.start();
    return app.exec();
}
