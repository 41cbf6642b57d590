// A Qt Widgets window for the focused-field detector's tests, run as a child
// so that its accessibility tree is read out of process as a real
// application's is: a line edit, a password line edit, a multi-line text
// edit, a button, a group holding one text area and a group holding two at
// the same place. argv[1] names the widget that takes the keyboard focus.
// Prints each widget's screen rectangle ("rect <name> x y w h"), then "ready",
// and then the line edit's text at every change ("text line <text>").
#include <QApplication>
#include <QGroupBox>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QTextEdit>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <map>
#include <string>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const std::string focus = argc > 1 ? argv[1] : "line";

    // A main window, as applications have: a frame in the tree.
    QMainWindow frame;
    frame.setWindowTitle("accessible test window");
    frame.setGeometry(0, 0, 640, 400);
    auto* central = new QWidget(&frame);
    frame.setCentralWidget(central);
    QWidget& window = *central;

    auto* line = new QLineEdit(&window);
    line->setGeometry(20, 20, 200, 30);
    line->setText("hello");
    line->setCursorPosition(5);
    auto* password = new QLineEdit(&window);
    password->setGeometry(20, 60, 200, 30);
    password->setEchoMode(QLineEdit::Password);
    password->setText("secret");
    auto* area = new QTextEdit(&window);
    area->setGeometry(20, 100, 200, 80);
    area->setPlainText("one\ntwo");
    auto* button = new QPushButton("OK", &window);
    button->setGeometry(240, 20, 100, 30);

    auto* groupOne = new QGroupBox("one", &window);
    groupOne->setGeometry(20, 200, 280, 150);
    groupOne->setFocusPolicy(Qt::StrongFocus);
    auto* inOne = new QTextEdit(groupOne);
    inOne->setGeometry(10, 30, 200, 80);
    inOne->setFocusPolicy(Qt::NoFocus);

    auto* groupTwo = new QGroupBox("two", &window);
    groupTwo->setGeometry(320, 200, 280, 150);
    groupTwo->setFocusPolicy(Qt::StrongFocus);
    auto* firstInTwo = new QTextEdit(groupTwo);
    firstInTwo->setGeometry(10, 30, 200, 80);
    firstInTwo->setFocusPolicy(Qt::NoFocus);
    auto* secondInTwo = new QTextEdit(groupTwo);
    secondInTwo->setGeometry(10, 30, 200, 80);
    secondInTwo->setFocusPolicy(Qt::NoFocus);

    const std::map<std::string, QWidget*> widgets{{"line", line},         {"password", password}, {"area", area},
                                                  {"button", button},     {"groupOne", groupOne}, {"inOne", inOne},
                                                  {"groupTwo", groupTwo}, {"inTwo", secondInTwo}};
    QObject::connect(line, &QLineEdit::textChanged, [](const QString& text) {
        std::printf("text line %s\n", text.toUtf8().constData());
        std::fflush(stdout);
    });
    frame.show();
    frame.activateWindow();
    // Ready once the window is active and the focus where it was asked.
    QWidget* target = widgets.count(focus) ? widgets.at(focus) : line;
    QTimer poll;
    poll.setInterval(50);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!frame.isActiveWindow()) {
            frame.activateWindow();
            return;
        }
        if (QApplication::focusWidget() != target) {
            target->setFocus(Qt::OtherFocusReason);
            return;
        }
        poll.stop();
        for (const auto& [name, w] : widgets) {
            const QPoint p = w->mapToGlobal(QPoint(0, 0));
            std::printf("rect %s %d %d %d %d\n", name.c_str(), p.x(), p.y(), w->width(), w->height());
        }
        std::printf("ready\n");
        std::fflush(stdout);
    });
    poll.start();
    return app.exec();
}
