// The host page in the application's window over the real host model and its
// Mac viewer: this computer's code (made at the code fixture, copied to the
// real X clipboard and read back by xclip), connecting by code, the
// signed-out box, the account's computers with their menus, and the
// thumbnail tile. Clicks and keys are XTest input on Xvfb.
#include "Kaldrevian/Agent/tests/AgentCodeSessionTestSupport.h"
#include "Kaldrevian/Agent/tests/AgentModelTestSupport.h"
#include "Kaldrevian/Interface/QuorrelixApp.h"
#include "Kaldrevian/Interface/tests/HostWindowTestSupport.h"
#include "Kaldrevian/Interface/tests/InterfaceTestSupport.h"
#include "Kaldrevian/Viewer/MacAssistanceViewer.h"
#include "Platform/Core/Crypto.h"
#include "Kaldrevian/Interface/QuickUnlock/QuickUnlockSheet.h"
#include "Kaldrevian/Recovery/QuickUnlockSettings.h"
#include "Platform/X11/Clipboard.h"
#include "testing/SecretService.h"

#include "Kaldrevian/Interface/MacAssistancePageAdapter.h"
#include "Kaldrevian/CodeAccess/CodeAccess.h"
#include "testing/ScriptedHost.h"

#include <QGuiApplication>

#include <QQuickWindow>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

namespace Kaldrevian::Interface {
namespace {

using Platform::seconds;
using namespace Kaldrevian::Interface::Testing;

constexpr const char* controlPreferences =
    R"({"audio":false,"clipboard":false,"control":true,"keepAwake":true,"startSharing":false,"unattended":false})";

QString text(QQuickItem* item) { return item ? item->property("text").toString() : QString("<no item>"); }

class HostPageWindow : public HostWindowHarness {
protected:
    HostPageWindow() : HostWindowHarness(controlPreferences) {}
    std::string display() const { return Platform::UI::Application::current()->displayName(); }
    void open() {
        // The viewer reads the code service's address from the main property list.
        Platform::InfoPlist::overrideMain(plistValues);
        makeHost();
        model->pasteboard = Platform::X11::ClipboardPasteboard::open(display());
        const auto machineInfo = home.path() / "machine-info";
        std::ofstream(machineInfo) << "PRETTY_HOSTNAME=\"Studio Mac\"\n";
        QuorrelixApp::Options options;
        options.bundlePath = "/usr/local/libexec/zorvik";
        options.createModel = [this] { return model; };
        options.defaults = defaults.get();
        options.trayAllowed = false;
        options.updater = updater;
        options.machineInfo = machineInfo;
        application = QuorrelixApp::make(options);
        window = application->mainWindow();
        ASSERT_TRUE(waitForFrame(window));
        ASSERT_TRUE(waitFor([&] { return findItem(window, "agent.view") != nullptr; }, 10)) << "no agent window";
        window->requestActivate();
        waitFor([&] { return window->isActive(); }, 5);
    }
    // The page is placed twice: a name is looked up in the placement that shows it.
    static void collect(QQuickItem* root, const QString& name, std::vector<QQuickItem*>& out) {
        if (!root) return;
        if (root->objectName() == name) out.push_back(root);
        for (auto* child : root->childItems()) collect(child, name, out);
    }
    QQuickItem* item(const QString& name) {
        std::vector<QQuickItem*> found;
        collect(window->contentItem(), name, found);
        for (auto* i : found)
            if (i->isVisible()) return i;
        return found.empty() ? nullptr : found.front();
    }
    // Objects that are no items (menus, timers): children of some item.
    static QObject* objectIn(QQuickItem* root, const QString& name) {
        if (!root) return nullptr;
        if (auto* o = root->findChild<QObject*>(name, Qt::FindDirectChildrenOnly)) return o;
        for (auto* child : root->childItems())
            if (auto* o = objectIn(child, name)) return o;
        return nullptr;
    }
    QObject* object(const QString& name) { return objectIn(window->contentItem(), name); }
    bool shown(const QString& name) {
        auto* i = item(name);
        return i && i->isVisible();
    }
    std::string textOf(const QString& name) { return text(item(name)).toStdString(); }
    // Scrolls the page so that the item shows, and lets the layouts settle.
    void scrollTo(QQuickItem* target) {
        auto* detail = item("agent.detail");
        auto* flick = detail ? detail->property("contentItem").value<QQuickItem*>() : nullptr;
        auto* content = flick ? flick->property("contentItem").value<QQuickItem*>() : nullptr;
        if (!content || !target) return;
        grab(window);
        const double top = target->mapToItem(content, QPointF(0, 0)).y();
        const double most = std::max(0.0, flick->property("contentHeight").toDouble() - flick->height());
        flick->setProperty("contentY", std::clamp(top - 40, 0.0, most));
        waitFor([] { return false; }, 0.2);
        grab(window);
    }
    void click(const QString& name) {
        auto* target = item(name);
        ASSERT_TRUE(target) << name.toStdString();
        scrollTo(target);
        XInput input;
        ASSERT_TRUE(input.ok());
        input.click(target);
    }
    std::string readClipboard() {
        ::Testing::Child out({"/usr/bin/xclip", "-o", "-display", display(), "-selection", "clipboard"},
                             home.path() / "xclip-out.log");
        EXPECT_EQ(out.wait(std::chrono::seconds(20)), std::optional<int>(0));
        return out.output();
    }
    // Code connects the code fixture saw, as their bodies.
    std::vector<std::string> connectBodies() {
        std::vector<std::string> out;
        for (const auto& r : codes->requests())
            if (r.method == "POST" && r.body.find("\"code\"") != std::string::npos) out.push_back(r.body);
        return out;
    }
    void typeCode(const std::string& code) {
        auto* field = item("assistance.code");
        ASSERT_TRUE(field);
        field->setProperty("text", QString());
        click("assistance.code");
        XInput input;
        const auto symbol = [](char c) { return c == ' ' ? KeySym(XK_space) : KeySym(c); };
        // The keys arrive in order: one pause after the last one covers them all.
        for (std::size_t i = 0; i + 1 < code.size(); ++i) input.send(symbol(code[i]));
        if (!code.empty()) input.key(symbol(code.back()));
    }
    // The remote-desktop window while it is shown.
    static QQuickWindow* remoteWindow() {
        for (auto* w : QGuiApplication::topLevelWindows())
            if (w->objectName() == QLatin1String("mac.remote.window") && w->isVisible()) return qobject_cast<QQuickWindow*>(w);
        return nullptr;
    }
    // The session this page started shows in the remote-desktop window with its screen and desktop surface; ended
    // from the screen's bar, the host hears it and the window goes.
    void remoteWindowFollowsTheSession(::Testing::ScriptedHost& host, const std::string& shot) {
        QQuickWindow* remote = nullptr;
        ASSERT_TRUE(waitFor([&] { return (remote = remoteWindow()) != nullptr; }, 40)) << model->assistanceViewer->status.get();
        EXPECT_TRUE(application->windows().isOpen("mac-remote-desktop"));
        ASSERT_TRUE(waitFor([&] { return findItem(remote, "mac.remote.screen") && findItem(remote, "mac.remote.desktop"); }, 20));
        ASSERT_TRUE(waitFor([&] { return host.channelsOpen(); }, 40)) << model->assistanceViewer->status.get();
        EXPECT_EQ(remote->title().toStdString(), "Studio Mac");
        ASSERT_TRUE(waitForFrame(remote, 10));
        waitFor([] { return false; }, 0.5);
        saveScreenshot(remote, shot);
        auto* end = findItem(remote, "mac.remote.end");
        ASSERT_TRUE(end && end->isVisible());
        XInput input;
        ASSERT_TRUE(input.ok());
        input.click(end);
        EXPECT_TRUE(waitFor([&] { return !host.received("endSession").empty(); }, 20));
        EXPECT_TRUE(waitFor([&] { return !remoteWindow() && !application->windows().isOpen("mac-remote-desktop"); }, 20));
        EXPECT_FALSE(model->assistanceViewer->presented.get());
    }
};

TEST_F(HostPageWindow, ThisComputersCodeIsMadeShownAndCopied) {
    if (!ready) return;
    open();
    ASSERT_TRUE(shown("agent.assistance.hosting"));
    ASSERT_TRUE(shown("assistance.thisMac"));
    EXPECT_EQ(item("assistance.thisMac")->property("title").toString().toStdString(), "이 Mac의 코드");
    // Before the first code: only the create button and the status line.
    ASSERT_TRUE(shown("assistance.create"));
    EXPECT_EQ(textOf("assistance.create"), "10자리 코드 만들기");
    EXPECT_FALSE(shown("assistance.invitation"));
    EXPECT_FALSE(shown("assistance.devices"));
    ASSERT_TRUE(waitFor([&] { return item("assistance.create")->isEnabled(); }, 20));
    EXPECT_FALSE(shown("assistance.createBlocked"));
    // Until the capture check has passed the start would do nothing: the button waits and says why.
    model->screenCaptureVerified = false;
    ASSERT_TRUE(waitFor([&] { return !item("assistance.create")->isEnabled(); }, 10));
    ASSERT_TRUE(shown("assistance.createBlocked"));
    EXPECT_EQ(textOf("assistance.createBlocked"), "화면 공유 확인이 끝나야 코드를 만들 수 있어요. 설정의 ‘캡처 확인’을 눌러 주세요.");
    model->screenCaptureVerified = true;
    ASSERT_TRUE(waitFor([&] { return item("assistance.create")->isEnabled(); }, 10));
    EXPECT_FALSE(shown("assistance.createBlocked"));
    click("assistance.create");
    ASSERT_TRUE(waitFor([&] { return shown("assistance.invitation") && shown("assistance.stop"); }, 30))
        << model->assistanceConnection->status.get();
    const std::string stored = model->assistanceConnection->invitation.get();
    const std::string shownCode = textOf("assistance.invitation");
    EXPECT_TRUE(std::regex_match(shownCode, std::regex("[0-9]{5} [0-9]{5}"))) << shownCode;
    EXPECT_EQ(shownCode, codeDisplay(stored));
    const auto spoken = accessibleText(item("assistance.invitation"));
    EXPECT_EQ(spoken.role, QAccessible::StaticText);
    EXPECT_EQ(spoken.name, "이 Mac의 코드 " + shownCode);
    EXPECT_EQ(textOf("assistance.stop"), "코드 연결 끄기");
    EXPECT_FALSE(shown("assistance.create"));
    // "복사" writes the code as stored, without the space of the shown form.
    click("assistance.copy");
    EXPECT_EQ(readClipboard(), stored);
    waitFor([] { return false; }, 0.3);
    saveScreenshot(window, "08-host-page-hosting");
    // Off again: the code stays, the button turns it back on.
    click("assistance.stop");
    ASSERT_TRUE(waitFor([&] { return shown("assistance.create"); }, 20));
    EXPECT_EQ(textOf("assistance.create"), "코드 연결 켜기");
    EXPECT_TRUE(shown("assistance.invitation"));
}

TEST_F(HostPageWindow, SignedOutTheConnectionsOfferTheSignIn) {
    if (!ready) return;
    open();
    ASSERT_TRUE(shown("agent.assistance.connections"));
    ASSERT_TRUE(shown("agent.otherMacs"));
    EXPECT_EQ(item("agent.otherMacs")->property("title").toString().toStdString(), "내 다른 Mac");
    EXPECT_EQ(textOf("agent.otherMacs.text"), "같은 계정의 Mac");
    EXPECT_EQ(textOf("agent.otherMacs.signIn"), "로그인");
    EXPECT_FALSE(shown("agent.accountMacs"));
    EXPECT_FALSE(shown("assistance.codeMacs"));
    EXPECT_TRUE(shown("assistance.connectByCode"));
    click("agent.otherMacs.signIn");
    ASSERT_TRUE(waitFor([&] { return application->agentPage() == AgentPage{AgentPage::account}; }, 10));
}

TEST_F(HostPageWindow, ConnectingByCodeFollowsTheButtonAlsoOnReturn) {
    if (!ready) return;
    open();
    auto* button = item("assistance.connect");
    ASSERT_TRUE(button);
    EXPECT_EQ(textOf("assistance.connect"), "연결");
    EXPECT_EQ(item("assistance.code")->property("placeholderText").toString().toStdString(), "코드 주소 입력");
    auto& transport = *model->assistanceViewer->transport;
    struct Case {
        const char* code;
        bool running;
        bool enabled;
    } cases[] = {
        {"123456789", false, false},
        {"12345abcde", false, false},
        {"12345 67890", true, false},
        {"12345 67890", false, true},
    };
    // What the viewer says before any attempt.
    const std::string idle = model->assistanceViewer->status.get();
    for (const auto& c : cases) {
        transport.running = c.running;
        typeCode(c.code);
        ASSERT_TRUE(waitFor([&] { return button->isEnabled() == c.enabled; }, 10)) << c.code << " running " << c.running;
        XInput input;
        input.key(XK_Return);
        waitFor([] { return false; }, 0.5);
        if (!c.enabled) {
            EXPECT_EQ(model->assistanceViewer->status.get(), idle) << c.code << " running " << c.running;
        }
    }
    // The last one started a connection by code.
    ASSERT_TRUE(waitFor([&] { return model->assistanceViewer->status.get() != idle; }, 20));
}

TEST_F(HostPageWindow, TheAccountsComputersWithTheirStatesAndMenus) {
    if (!ready) return;
    signIn();
    const auto k1 = Platform::Crypto::Ed25519PrivateKey::generate();
    const auto k2 = Platform::Crypto::Ed25519PrivateKey::generate();
    const auto k3 = Platform::Crypto::Ed25519PrivateKey::generate();
    const std::string mac10 = origin.account().addDevice("user-1", k1.publicKey(), "Mac 10");
    const std::string mac2 = origin.account().addDevice("user-1", k2.publicKey(), "Mac 2");
    const std::string pc = origin.account().addDevice("user-1", k3.publicKey(), "Desk", "Windows");
    origin.account().setPresence(mac2, std::string("online"));
    origin.account().setPresence(mac10, std::string("offline"));
    open();
    ASSERT_TRUE(model->cloud->isSignedIn());
    ASSERT_TRUE(waitFor([&] { return shown("agent.accountMac." + QString::fromStdString(mac10)); }, 30));
    EXPECT_EQ(textOf("agent.accountMacs.title"), "내 컴퓨터");
    EXPECT_FALSE(shown("agent.otherMacs"));
    EXPECT_FALSE(shown("agent.accountMacs.loading"));
    EXPECT_FALSE(shown("agent.accountMacs.empty"));
    // Name order: "Desk", "Mac 2", "Mac 10" (read once the layout has placed the rows).
    scrollTo(item("agent.accountMacs"));
    auto y = [&](const std::string& id) { return screenRect(item("agent.accountMac." + QString::fromStdString(id))).y(); };
    EXPECT_LT(y(pc), y(mac2));
    EXPECT_LT(y(mac2), y(mac10));
    // The row reads its state again on its timer, every 15 s.
    auto* timer = object("agent.accountMac.presenceTimer." + QString::fromStdString(mac2));
    ASSERT_TRUE(timer);
    EXPECT_EQ(timer->property("interval").toInt(), 15000);
    EXPECT_TRUE(timer->property("repeat").toBool());
    // The row may have been built before the account's presence came: its next tick reads it, here
    // after 0.2 s instead of 15.
    item("agent.assistance.connections")->setProperty("presenceInterval", 200);
    // The states: online green, offline secondary.
    auto status = [&](const std::string& id) { return item("agent.accountMac.status." + QString::fromStdString(id)); };
    ASSERT_TRUE(waitFor([&] { return text(status(mac2)).toStdString() == "온라인"; }, 20)) << text(status(mac2)).toStdString();
    EXPECT_EQ(status(mac2)->property("color").value<QColor>(), QColor("#28A745"));
    EXPECT_EQ(text(status(mac10)).toStdString(), "오프라인");
    EXPECT_NE(status(mac10)->property("color").value<QColor>(), QColor("#28A745"));
    waitFor([] { return false; }, 0.3);
    saveScreenshot(window, "08-host-page-connections");

    // A Windows row's menu holds only "등록 해제"; a Mac's all four items.
    click("agent.accountMac.more." + QString::fromStdString(pc));
    auto* pcMenu = object("agent.accountMac.pcMenu." + QString::fromStdString(pc));
    ASSERT_TRUE(pcMenu);
    ASSERT_TRUE(waitFor([&] { return pcMenu->property("visible").toBool(); }, 10));
    EXPECT_EQ(pcMenu->property("count").toInt(), 1);
    XInput input;
    input.key(XK_Escape);
    ASSERT_TRUE(waitFor([&] { return !pcMenu->property("visible").toBool(); }, 10));
    click("agent.accountMac.more." + QString::fromStdString(mac2));
    auto* macMenu = object("agent.accountMac.menu." + QString::fromStdString(mac2));
    ASSERT_TRUE(macMenu);
    ASSERT_TRUE(waitFor([&] { return macMenu->property("visible").toBool(); }, 10));
    EXPECT_EQ(macMenu->property("count").toInt(), 5); // four items and the divider
    waitFor([] { return false; }, 0.3);
    saveScreenshot(window, "08-account-list-menu");

    // "Mac 화면 가리기": the progress line while the relay runs, every row's curtain items disabled meanwhile.
    ::Testing::AccountFixture::Scripted held;
    held.hold = true;
    held.times = 1;
    held.status = 404;
    held.body = R"({"error":"host_unavailable"})";
    origin.account().script("GET", "/v1/direct/hosts/" + mac2, held);
    auto* cover = macMenu->findChild<QObject*>("agent.accountMac.curtainOn." + QString::fromStdString(mac2));
    ASSERT_TRUE(cover);
    EXPECT_EQ(cover->property("text").toString().toStdString(), "Mac 화면 가리기");
    // The item's own signal, as a click on it sends (the menu stays as it is).
    ASSERT_TRUE(QMetaObject::invokeMethod(cover, "triggered"));
    ASSERT_TRUE(waitFor([&] { return shown("agent.accountMac.pending." + QString::fromStdString(mac2)); }, 10));
    ASSERT_TRUE(waitFor([&] { return origin.account().heldCount() == 1; }, 20));
    auto* otherMenu = object("agent.accountMac.menu." + QString::fromStdString(mac10));
    ASSERT_TRUE(otherMenu);
    for (const char* name : {"agent.accountMac.curtainOn.", "agent.accountMac.curtainOff."}) {
        auto* entry = otherMenu->findChild<QObject*>(name + QString::fromStdString(mac10));
        ASSERT_TRUE(entry) << name;
        EXPECT_FALSE(entry->property("enabled").toBool()) << name;
    }
    EXPECT_TRUE(otherMenu->findChild<QObject*>("agent.accountMac.forget." + QString::fromStdString(mac10))->property("enabled").toBool());
    waitFor([] { return false; }, 0.3);
    saveScreenshot(window, "08-curtain-pending");
    origin.account().releaseHeld();
    const QString message = "agent.accountMac.message." + QString::fromStdString(mac2);
    ASSERT_TRUE(waitFor([&] { return shown(message); }, 20));
    EXPECT_FALSE(textOf(message).empty());
    EXPECT_EQ(item(message)->property("color").value<QColor>(), QColor("#FF9500"));
    EXPECT_FALSE(shown("agent.accountMac.pending." + QString::fromStdString(mac2)));

    // The state is read again on the row's timer: a device gone offline shows so at the next tick.
    origin.account().setPresence(mac2, std::string("offline"));
    origin.account().pushSnapshot("user-1");
    ASSERT_TRUE(waitFor([&] {
        for (const auto& d : model->cloud->devices.get())
            if (d.id == mac2) return d.connectionStatus == std::optional<std::string>("offline");
        return false;
    }, 20));
    ASSERT_TRUE(waitFor([&] { return text(status(mac2)).toStdString() == "오프라인"; }, 10));
    EXPECT_NE(status(mac2)->property("color").value<QColor>(), QColor("#28A745"));
}

TEST_F(HostPageWindow, TheQuickUnlockItemOpensTheSheetForThatComputer) {
    if (!ready) return;
    std::string why;
    auto keyring = ::Testing::SecretService::start(&why);
    if (!keyring) {
        ZORVIK_SERVER_UNAVAILABLE("no private Secret Service: " << why);
        return;
    }
    signIn();
    const auto key = Platform::Crypto::Ed25519PrivateKey::generate();
    const std::string id = origin.account().addDevice("user-1", key.publicKey(), "Studio");
    open();
    ASSERT_TRUE(waitFor([&] { return shown("agent.accountMac." + QString::fromStdString(id)); }, 30));
    auto* adapter = qobject_cast<MacAssistancePageAdapter*>(
        item("agent.assistance.connections")->property("page").value<QObject*>());
    ASSERT_TRUE(adapter);
    // The sheet's stores: a private keyring and scratch files, not this machine's.
    Platform::Secrets::Store secrets(keyring->address());
    Platform::Keychain::Store fileKeychain(home.path() / "quick-unlock-keychain");
    Platform::UserDefaults sheetDefaults(home.path() / "quick-unlock-defaults.json");
    std::vector<std::pair<std::string, std::string>> made;
    adapter->makeQuickUnlock = [&](const std::string& mac, const std::string& name) {
        made.emplace_back(mac, name);
        return std::make_shared<QuickUnlockSettings>(mac, name, std::function<void()>(),
                                                     QuickUnlockStores{&secrets, &fileKeychain, &sheetDefaults});
    };
    auto* menu = object("agent.accountMac.menu." + QString::fromStdString(id));
    ASSERT_TRUE(menu);
    auto* entry = menu->findChild<QObject*>("agent.accountMac.quickUnlock." + QString::fromStdString(id));
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->property("text").toString().toStdString(), "Mac 잠금 해제 설정");
    ASSERT_TRUE(QMetaObject::invokeMethod(entry, "triggered"));
    ASSERT_TRUE(waitFor([&] { return adapter->quickUnlockSheet() && adapter->quickUnlockSheet()->window()->isExposed(); }, 20));
    EXPECT_EQ(made, (std::vector<std::pair<std::string, std::string>>{{id, "Studio"}}));
    EXPECT_EQ(adapter->quickUnlockSheet()->window()->title().toStdString(), "Mac 잠금 해제");
    EXPECT_FALSE(adapter->quickUnlockSheet()->model()->onSaveAndUnlock) << "no save-and-unlock action here";
    // Closing the sheet clears the page's computer.
    adapter->quickUnlockSheet()->window()->close();
    ASSERT_TRUE(waitFor([&] { return !adapter->page()->quickUnlockMac.get(); }, 10));
    ASSERT_TRUE(waitFor([&] { return !adapter->quickUnlockSheet(); }, 10));
    // An account change closes an open sheet.
    ASSERT_TRUE(QMetaObject::invokeMethod(entry, "triggered"));
    ASSERT_TRUE(waitFor([&] { return adapter->quickUnlockSheet() != nullptr; }, 20));
    auto other = *model->cloud->credential.get();
    other.userId = "user-2";
    model->cloud->credential = other;
    ASSERT_TRUE(waitFor([&] { return !adapter->quickUnlockSheet(); }, 10));
    EXPECT_FALSE(adapter->page()->quickUnlockMac.get());
}

// A session started on this page, by code or from the account's list, opens the remote-desktop window.
TEST_F(HostPageWindow, ACodeSessionOpensTheRemoteDesktopWindow) {
    if (!ready) return;
    open();
    ::Testing::ScriptedHost host(origin, true);
    Platform::runBlocking(host.end->saved->prepareCodeAccess(origin.baseURL("/direct"), "Studio Mac"), seconds(20));
    auto hostAccess = std::dynamic_pointer_cast<CodeAccess>(host.end->saved->codeAccess());
    ASSERT_TRUE(hostAccess && hostAccess->listening());
    EXPECT_FALSE(remoteWindow());
    typeCode(hostAccess->code());
    ASSERT_TRUE(waitFor([&] { return item("assistance.connect")->isEnabled(); }, 10)) << hostAccess->code();
    click("assistance.connect");
    ASSERT_TRUE(waitFor([&] { return bool(host.end->saved->pending.get()); }, 40))
        << model->assistanceViewer->status.get() << " / "
        << model->assistanceViewer->transport->codeAccessFailure.value_or("no code service failure");
    host.end->saved->approve(false);
    remoteWindowFollowsTheSession(host, "09-app-code-session");
}

TEST_F(HostPageWindow, AComputerOfTheAccountOpensTheRemoteDesktopWindow) {
    if (!ready) return;
    signIn();
    ::Testing::ScriptedHost host(origin, false);
    const std::string id = origin.account().addDevice("user-1", host.identity().publicKey(), "Studio Mac");
    origin.account().setPresence(id, std::string("online"));
    ASSERT_EQ(host.publishAccountRoute("user-1"), id);
    open();
    const QString row = "agent.accountMac." + QString::fromStdString(id);
    ASSERT_TRUE(waitFor([&] { return shown(row) && item(row)->isEnabled(); }, 30));
    EXPECT_FALSE(remoteWindow());
    click(row);
    remoteWindowFollowsTheSession(host, "09-app-account-session");
}

// The window on screen is the scene phase, focused or not: without the keyboard focus the page still follows the
// live directory (a computer that comes online shows) and "새로고침" runs the page's task again; hidden, the page
// lets the directory go, and shown again it follows it anew.
TEST_F(HostPageWindow, TheShownWindowFollowsTheAccountsComputersWithoutTheFocus) {
    if (!ready) return;
    signIn();
    open();
    ASSERT_TRUE(model->cloud->isSignedIn());
    auto* connections = item("agent.assistance.connections");
    ASSERT_TRUE(connections);
    auto* adapter = qobject_cast<MacAssistancePageAdapter*>(connections->property("page").value<QObject*>());
    ASSERT_TRUE(adapter && adapter->page());
    ASSERT_TRUE(waitFor([&] { return shown("agent.accountMacs.empty"); }, 30));

    // Another window takes the focus.
    QWindow other;
    other.resize(200, 100);
    other.show();
    other.requestActivate();
    ASSERT_TRUE(waitFor([&] { return other.isActive() && !window->isActive(); }, 10));
    EXPECT_TRUE(adapter->page()->sceneActive());
    ASSERT_TRUE(waitFor([&] { return origin.account().directorySocketCount() == 1; }, 20));

    // A computer of the account comes online: its row shows in the unfocused window.
    const auto key = Platform::Crypto::Ed25519PrivateKey::generate();
    const std::string id = origin.account().addDevice("user-1", key.publicKey(), "Studio Mac");
    const QString row = "agent.accountMac." + QString::fromStdString(id);
    ASSERT_TRUE(waitFor([&] { return shown(row); }, 20));
    EXPECT_EQ(textOf("agent.accountMac.name." + QString::fromStdString(id)), "Studio Mac");

    // The refresh button, pressed without the focus, runs the page's task again.
    const int runs = adapter->page()->calls().directoryRuns;
    auto* refresh = item("agent.accountMacs.refresh");
    ASSERT_TRUE(refresh && refresh->isEnabled());
    ASSERT_TRUE(QMetaObject::invokeMethod(refresh, "clicked"));
    ASSERT_TRUE(waitFor([&] { return adapter->page()->calls().directoryRuns == runs + 1; }, 10));
    EXPECT_TRUE(waitFor([&] { return shown(row); }, 20));

    // Hidden, the page no longer follows the directory; shown again, it does.
    window->hide();
    ASSERT_TRUE(waitFor([&] { return origin.account().directorySocketCount() == 0; }, 20));
    EXPECT_FALSE(adapter->page()->sceneActive());
    window->show();
    ASSERT_TRUE(waitFor([&] { return origin.account().directorySocketCount() == 1; }, 20));
    EXPECT_TRUE(adapter->page()->sceneActive());
}

TEST_F(HostPageWindow, TheThumbnailFillsItsTileAndIsCropped) {
    if (!ready) return;
    signIn();
    const auto k1 = Platform::Crypto::Ed25519PrivateKey::generate();
    const auto k2 = Platform::Crypto::Ed25519PrivateKey::generate();
    const std::string wide = origin.account().addDevice("user-1", k1.publicKey(), "Wide");
    const std::string none = origin.account().addDevice("user-1", k2.publicKey(), "None");
    open();
    const QString wideTile = "agent.accountMac.thumbnail." + QString::fromStdString(wide);
    const QString noneTile = "agent.accountMac.thumbnail." + QString::fromStdString(none);
    ASSERT_TRUE(waitFor([&] { return shown(wideTile) && shown(noneTile); }, 30));
    // A 400 x 100 red picture, stored as the viewer stores the last picture of a computer.
    Platform::Image::RGBAImage picture;
    picture.width = 400;
    picture.height = 100;
    picture.rgba.assign(std::size_t(400) * 100 * 4, 0);
    for (std::size_t i = 0; i < picture.rgba.size(); i += 4) picture.rgba[i] = 220, picture.rgba[i + 3] = 255;
    ASSERT_TRUE(model->assistanceViewer->thumbnailStore.save(picture, "user-1", wide));
    model->assistanceViewer->reloadThumbnails(model->cloud);
    ASSERT_EQ(model->assistanceViewer->thumbnails.get().count(wide), 1u);
    auto* tile = item(wideTile);
    scrollTo(tile);
    EXPECT_EQ(tile->width(), 104);
    EXPECT_EQ(tile->height(), 65);
    waitFor([] { return false; }, 0.3);
    const QImage shot = grab(tile);
    // Every column is the picture's colour in the middle row: no letterbox bars.
    const int mid = shot.height() / 2;
    for (int x = 2; x < shot.width() - 2; x += 4) {
        const QColor c = shot.pixelColor(x, mid);
        EXPECT_GT(c.red(), 180) << "column " << x;
        EXPECT_LT(c.green(), 60) << "column " << x;
    }
    for (int y = 4; y < shot.height() - 4; y += 4) EXPECT_GT(shot.pixelColor(shot.width() / 2, y).red(), 180) << "row " << y;
    // The rounded corners show what lies behind, not the picture.
    for (QPoint corner : {QPoint(0, 0), QPoint(shot.width() - 1, 0), QPoint(0, shot.height() - 1),
                          QPoint(shot.width() - 1, shot.height() - 1)})
        EXPECT_LT(shot.pixelColor(corner).red() - shot.pixelColor(corner).green(), 60) << corner.x() << "," << corner.y();
    // Converted once for its time of saving, not on every paint.
    auto* painted = qobject_cast<ConnectionThumbnailItem*>(tile);
    ASSERT_TRUE(painted);
    const int conversions = painted->conversions();
    EXPECT_GE(conversions, 1);
    painted->update();
    waitFor([] { return false; }, 0.3);
    grab(tile);
    EXPECT_EQ(painted->conversions(), conversions);
    // Without a thumbnail: the computer icon on the button colour.
    auto* empty = item(noneTile);
    scrollTo(empty);
    const QImage blank = grab(empty);
    const QColor button = QGuiApplication::palette().color(QPalette::Button);
    EXPECT_TRUE(near(blank.pixelColor(8, blank.height() / 2), button, 12))
        << blank.pixelColor(8, blank.height() / 2).name().toStdString() << " vs " << button.name().toStdString();
    QRect inkBox;
    for (int yy = 0; yy < blank.height(); ++yy)
        for (int xx = 0; xx < blank.width(); ++xx)
            if (!near(blank.pixelColor(xx, yy), button, 40)) inkBox = inkBox.united(QRect(xx, yy, 1, 1));
    EXPECT_FALSE(inkBox.isEmpty()) << "no icon drawn";
    EXPECT_NEAR(inkBox.center().x(), blank.width() / 2, 6);
}

} // namespace
} // namespace Kaldrevian::Interface
