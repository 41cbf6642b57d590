// The folder panel opens as a real modal dialog under Xvfb; an Escape typed
// through XTEST cancels it, and so does its owner.
#include "Platform/UI/FolderPanel.h"
#include "Platform/Core/RunLoop.h"
#include "testing/QtDisplay.h"

#include <QApplication>
#include <QFileDialog>
#include <QTimer>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

namespace {

TEST(FolderPanel, EscapeCancelsTheModalFolderDialog) {
    ZORVIK_REQUIRE_QT(app);
    std::atomic<bool> done{false}, shown{false};
    QString title;
    QFileDialog::FileMode mode = QFileDialog::AnyFile;
    bool dirsOnly = false;
    QObject scope;
    QTimer probe(&scope);
    probe.setInterval(20);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!dialog || shown) return;
        title = dialog->windowTitle();
        mode = dialog->fileMode();
        dirsOnly = dialog->testOption(QFileDialog::ShowDirsOnly);
        shown = true;
    });
    probe.start();
    // A guard: a dialog that never closes ends the test instead of hanging it.
    QTimer::singleShot(20000, &scope, [] {
        if (auto* w = QApplication::activeModalWidget()) w->close();
    });
    std::thread typist([&, name = app->displayName()] {
        Display* x = XOpenDisplay(name.c_str());
        if (!x) return;
        const KeyCode escape = XKeysymToKeycode(x, XK_Escape);
        for (int i = 0; i < 150 && !done; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (!shown) continue;
            // No window manager: the pointer's window takes the keys.
            XTestFakeMotionEvent(x, -1, 960, 600, CurrentTime);
            XTestFakeKeyEvent(x, escape, True, CurrentTime);
            XTestFakeKeyEvent(x, escape, False, CurrentTime);
            XFlush(x);
        }
        XCloseDisplay(x);
    });
    const auto chosen = Platform::UI::chooseFolder("받을 폴더를 선택하세요.");
    done = true;
    typist.join();
    EXPECT_TRUE(shown);
    EXPECT_FALSE(chosen);
    EXPECT_EQ(title.toStdString(), "받을 폴더를 선택하세요.");
    EXPECT_EQ(mode, QFileDialog::Directory);
    EXPECT_TRUE(dirsOnly);
}

// A stop asked while the panel is open (the host's signal) closes it from
// the main actor's timer, and nothing is chosen; with no panel open the call
// does nothing.
TEST(FolderPanel, TheOwnerCancelsTheOpenPanel) {
    ZORVIK_REQUIRE_QT(app);
    Platform::UI::cancelFolderPanel();
    std::atomic<bool> shown{false};
    QObject scope;
    QTimer probe(&scope);
    probe.setInterval(20);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        if (qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) shown = true;
    });
    probe.start();
    QTimer::singleShot(20000, &scope, [] {
        if (auto* w = QApplication::activeModalWidget()) w->close();
    });
    auto cancel = Platform::MainActor::every(Platform::milliseconds(50), [&] {
        if (shown) Platform::UI::cancelFolderPanel();
    });
    const auto started = std::chrono::steady_clock::now();
    const auto chosen = Platform::UI::chooseFolder("받을 폴더를 선택하세요.");
    cancel.cancel();
    EXPECT_TRUE(shown);
    EXPECT_FALSE(chosen);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15)) << "closed by the owner, not the guard";
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

} // namespace
