// Text composed at the viewer's window reaches the text field that has the
// focus on the host, and the host finds that field editable with its caret.
// The host model shares an accessible X desktop (Xvfb, at-spi2-core on a
// private session bus, a Qt Widgets window whose line edit has the focus) and
// replays input there through XTEST; the Mac viewer asks with the host's code
// and shows the picture in its window on the window tests' own Xvfb. No IBus
// or Fcitx runs on this machine: the test sends the window's input item the
// events an input method sends.
#include "Kaldrevian/Agent/tests/AgentCodeSessionTestSupport.h"
#include "Kaldrevian/Peer/NativePeerStreamSessions.h"
#include "Kaldrevian/Protocol/QualityProfile.h"
#include "Kaldrevian/Viewer/MacAssistanceInputTarget.h"
#include "Kaldrevian/ViewerInput/MacAssistanceInputView.h"
#include "Platform/UI/RemoteInputItem.h"
#include "Platform/UI/VideoSurface.h"
#include "Platform/UI/Window.h"
#include "testing/AccessibleDesktop.h"
#include "testing/QtDisplay.h"

#include <QCoreApplication>
#include <QInputMethodEvent>
#include <QQuickItem>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <atomic>

namespace Kaldrevian {
namespace {

using Platform::seconds;
using Snapshot = FocusedInputDetector::Snapshot;

constexpr const char* controlPreferences =
    R"({"audio":false,"clipboard":false,"control":true,"keepAwake":true,"startSharing":false,"unattended":false})";

class TextEntryEndToEnd : public Testing::CodeSessionHarness {
protected:
    ::Testing::AccessibleDesktop* desktop = nullptr;
    bool entered = false;
    std::optional<::Testing::AccessibleDesktop::Window> field;
    std::unique_ptr<Platform::UI::Window> window;
    std::shared_ptr<Platform::UI::VideoSurface> surface;
    std::shared_ptr<Platform::UI::RemoteInputItem> item;
    std::shared_ptr<MacAssistanceInputTarget> target;
    std::shared_ptr<MacAssistanceInputView> view;
    std::shared_ptr<void> observation;

    void SetUp() override {
        AgentHome::SetUp();
        std::string why;
        if (!::Testing::qtApplication(&why)) ZORVIK_SERVER_UNAVAILABLE("no X server for Qt: " << why);
        desktop = ::Testing::AccessibleDesktop::get(&why);
        if (!desktop) ZORVIK_SERVER_UNAVAILABLE("no accessibility bus: " << why);
        // The host's detector reads the accessible desktop's buses from the environment.
        desktop->enter();
        entered = true;
        ASSERT_TRUE(::Testing::setAccessibilityEnabled(desktop->sessionBus(), true));
        field = desktop->openWindow("line", &why);
        ASSERT_TRUE(field) << why;
        prepare(desktop->display().displayName(), controlPreferences);
    }
    void TearDown() override {
        observation.reset();
        if (view) {
            view->releaseAllInput();
            item->setSink({});
            view->setWindow(nullptr);
        }
        view.reset();
        item.reset();
        if (surface) surface->fill(nullptr);
        surface.reset();
        window.reset();
        CodeSessionHarness::TearDown();
        field.reset();
        if (entered) desktop->leave();
    }

    // The viewer's window as the viewer's command makes it: the input item
    // over the renderer's surface, the input view as the item's sink.
    void openWindow() {
        window = Platform::UI::Window::make("text entry", 1024, 768);
        surface = viewer->renderer->surface();
        ASSERT_TRUE(surface);
        item = Platform::UI::RemoteInputItem::make();
        item->fill(window->contentItem());
        item->attachVideo(*surface);
        // The view holds its target weakly, as the window does.
        target = MacAssistanceInputTarget::of(viewer);
        view = MacAssistanceInputView::make(target, MacAssistanceWindowControls::make());
        item->setSink(view);
        view->setWindow(item.get());
        // Kept in step with the viewer, as the viewer's window does.
        observation = viewer->changes.observe([this] {
            view->setAspect(viewer->videoAspectRatio());
            view->syncInputState();
        });
        view->setAspect(viewer->videoAspectRatio());
        window->show();
        ASSERT_TRUE(waitFor([&] { return window->exposed() && window->active(); }, 10));
    }
    // What an input method sends: a preedit with its cursor, or a commit.
    void inputMethod(const QString& preedit, const QString& commit) {
        QList<QInputMethodEvent::Attribute> attributes;
        if (!preedit.isEmpty()) attributes.append({QInputMethodEvent::Cursor, int(preedit.size()), 1});
        QInputMethodEvent e(preedit, attributes);
        if (!commit.isEmpty()) e.setCommitString(commit);
        QCoreApplication::sendEvent(item->item(), &e);
    }
    // The host's own detector, as its focus hints ask it: at a point, or the
    // keyboard focus. It gives each accessibility call 0.1 s, which a busy
    // machine can miss, so a snapshot without its caret is asked for again
    // (bounded): the field's caret must still be found.
    Snapshot detected(std::optional<std::pair<double, double>> point) {
        const auto [x, y] = point.value_or(std::pair{0.0, 0.0});
        Snapshot s;
        for (int attempt = 0; attempt < 10; ++attempt) {
            s = Platform::runBlocking(model->focusedInputSnapshot(x, y, !point, true), seconds(10));
            if (s.hasCaretBounds) break;
            waitFor([] { return false; }, 0.2);
        }
        return s;
    }
    std::string fieldOutput() const { return field->child->output(); }
    void typeIntoTheHostsField(bool ownStream);
};

class OwnStreamTextEntryEndToEnd : public TextEntryEndToEnd {
protected:
    static void SetUpTestSuite() { setOwnStreamSessions(true); }
    static void TearDownTestSuite() { setOwnStreamSessions(false); }
};

// Over WebRTC video, or as the host's own stream over the data channels,
// shown by the paced display.
void TextEntryEndToEnd::typeIntoTheHostsField(bool ownStream) {
    makeHost(true);
    // The window is up before the viewer connects, as the viewer's command
    // makes it: the paced display ticks with the window's screen.
    connectByCode([&] {
        if (ownStream) viewer->quality = QualityProfile::zorvikStreamWebRTC;
        openWindow();
    });
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(viewer->currentPeer()->zorvikStreamMode(), ownStream);
    // Control once the picture is on the window.
    ASSERT_TRUE(waitFor([&] { return viewer->canControl.get() && model->input->enabled; }, 20)) << viewer->status.get();
    if (ownStream) {
        EXPECT_GT(viewer->renderer->zorvikStreamDisplay->layer->shownCount(), 0u);
    }
    // The first picture makes the viewer fit the host's display to its window:
    // the host changes its display, control pauses (a composition is dropped,
    // text is not sent) and comes back with the new picture. Text is composed
    // once that has settled.
    ASSERT_TRUE(waitFor([&] {
        return viewer->lastFit == viewer->desiredDisplayFit() && !viewer->fittingDisplay.get() &&
               viewer->canControl.get() && model->input->enabled;
    }, 20)) << viewer->status.get();
    // This computer composes the text (after the host's ready record, which
    // selects the computer's stored profile).
    auto profile = viewer->inputProfile.get();
    profile.textInput = DesktopInputProfile::TextInput::local;
    viewer->inputProfile = profile;
    view->syncInputState();
    ASSERT_TRUE(item->item()->inputMethodQuery(Qt::ImEnabled).toBool());
    // Whether the host ends the session when the viewer asks.
    auto hostEnded = std::make_shared<std::atomic<bool>>(false);
    auto peer = viewer->currentPeer();
    ASSERT_TRUE(peer);
    peer->onControl = [hostEnded, prior = peer->onControl](const ControlMessage& m, bool fast) {
        if (m.get<ControlMessage::SessionEnded>()) *hostEnded = true;
        if (prior) prior(m, fast);
    };

    // The field holds "hello" with the caret at its end.
    const ::Testing::WidgetRect line = field->rects["line"];
    const Snapshot before = detected(line.centre());
    ASSERT_TRUE(before.editable);
    ASSERT_TRUE(before.hasCaretBounds);
    ASSERT_TRUE(before.anchor);

    // Marked text is never sent.
    inputMethod("ㅎ", "");
    inputMethod("하", "");
    waitFor([] { return false; }, 1);
    EXPECT_EQ(fieldOutput().find("text line"), std::string::npos) << fieldOutput();
    // The commit reaches the field on the host.
    inputMethod("", "하");
    ASSERT_TRUE(waitFor([&] { return fieldOutput().find("text line hello하\n") != std::string::npos; }, 20))
        << fieldOutput();
    EXPECT_EQ(fieldOutput().find("text line", fieldOutput().find("text line") + 1), std::string::npos)
        << "one change only: " << fieldOutput();

    // The host finds the field editable, its caret moved past the syllable.
    for (const auto& point : {std::optional(line.centre()), std::optional<std::pair<double, double>>()}) {
        SCOPED_TRACE(point ? "at a point on the field" : "the keyboard focus");
        const Snapshot after = detected(point);
        EXPECT_TRUE(after.editable);
        EXPECT_FALSE(after.isProtected);
        EXPECT_TRUE(after.hasCaretBounds);
        ASSERT_TRUE(after.anchor);
        EXPECT_TRUE(line.holds(*after.anchor)) << after.anchor->first << "," << after.anchor->second;
        EXPECT_GT(after.anchor->first, before.anchor->first + 4);
    }

    // A letter pressed on the viewer's keyboard (XTEST on the viewer's display)
    // goes as its key and is typed into the same field.
    ASSERT_TRUE(waitFor([&] { return item->focusOwner() == Platform::XInput::ViewInputWindow::Focus::view; }, 10));
    Display* x = XOpenDisplay(::Testing::qtApplication()->displayName().c_str());
    ASSERT_TRUE(x);
    const KeyCode a = XKeysymToKeycode(x, XK_a);
    XTestFakeKeyEvent(x, a, True, CurrentTime);
    XTestFakeKeyEvent(x, a, False, CurrentTime);
    XFlush(x);
    XCloseDisplay(x);
    EXPECT_TRUE(waitFor([&] { return fieldOutput().find("text line hello하a\n") != std::string::npos; }, 20))
        << fieldOutput();

    // Ending from the viewer: the host answers with its end.
    viewer->disconnect();
    ASSERT_TRUE(waitFor([&] { return hostEnded->load() && !viewer->presented.get(); }, 10)) << viewer->status.get();
    EXPECT_TRUE(waitFor([&] { return !model->session; }, 10));
}

TEST_F(TextEntryEndToEnd, ACommittedSyllableReachesTheHostsFocusedFieldWhichTheHostFindsEditable) {
    typeIntoTheHostsField(false);
}

TEST_F(OwnStreamTextEntryEndToEnd, ACommittedSyllableReachesTheHostsFocusedFieldOverThePacedOwnStream) {
    typeIntoTheHostsField(true);
}

} // namespace
} // namespace Kaldrevian
