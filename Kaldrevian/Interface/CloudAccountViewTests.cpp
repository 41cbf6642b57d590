// The account section against the account fixture over real TLS: its three
// states, the progress lines, the notice, sign-out and the retry, and the
// sign-in task that follows the sign-in and the window's activation. The
// desktop's opener is a script that records its argument.
#include "Kaldrevian/Account/CloudAccount.h"
#include "Kaldrevian/Protocol/KeychainSessionStore.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/Crypto.h"
#include "Platform/Core/Keychain.h"
#include "Platform/Core/Settings.h"
#include "testing/ServiceOrigin.h"
#include "testing/TempDir.h"

#include "Kaldrevian/Interface/CloudAccountAdapter.h"
#include "Kaldrevian/Interface/tests/InterfaceTestSupport.h"
#include "Kaldrevian/Interface/QuorrelixApp.h"

#include <QQmlComponent>

#include <gtest/gtest.h>

#include <fstream>
#include <set>

namespace Kaldrevian::Interface {
namespace {

using namespace Kaldrevian::Interface::Testing;

class CloudAccountView : public ::testing::Test {
protected:
    ::Testing::ServiceOrigin origin;
    ::Testing::TempDir dir{"cloud-account-view"};
    Platform::Keychain::Store keychainFiles{dir.path() / "keychain"};
    KeychainSessionStore keychain{keychainFiles};
    Platform::UserDefaults defaults{dir.path() / "defaults.json"};
    std::unique_ptr<Platform::InfoPlist> info;
    DeviceIdentity identity{Platform::Crypto::Ed25519PrivateKey::generate()};
    std::shared_ptr<Platform::Web::HTTPSClient> http = std::make_shared<Platform::Web::HTTPSClient>(origin.trust());
    std::filesystem::path opener = dir.path() / "record-open";
    std::filesystem::path record = dir.path() / "opened";
    std::shared_ptr<CloudAccount> account;

    void makeAccount(bool withService) {
        Platform::Json::Value v = Platform::Json::Value::object();
        if (withService) v.set("QuorrelixAPIURL", origin.baseURL());
        info = std::make_unique<Platform::InfoPlist>(v);
        CloudAccount::Services s;
        s.keychain = &keychain;
        s.defaults = &defaults;
        s.infoPlist = info.get();
        s.http = http;
        s.loadIdentity = [this] { return identity; };
        s.urlOpener = opener.string();
        account = std::make_shared<CloudAccount>(false, s);
    }
    void SetUp() override {
        std::ofstream out(opener);
        out << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" << record.string() << ".tmp\" && mv \"" << record.string()
            << ".tmp\" \"" << record.string() << "\"\n";
        out.close();
        std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
    }
    void TearDown() override {
        if (account) account->cancelBrowserLogin();
        Platform::MainActor::loop().runUntil([] { return false; }, Platform::milliseconds(100));
        account.reset();
        Platform::MainActor::loop().discardAll();
    }
    size_t sent(const char* method, const char* path) { return origin.account().requests(method, path).size(); }
};

struct Shown {
    CloudAccountAdapter adapter; // outlives the view that reads it
    QQuickWindow window;
    std::unique_ptr<QQuickItem> item;
    QString error;
    explicit Shown(const std::shared_ptr<CloudAccount>& account) {
        adapter.attach(account);
        window.resize(520, 320);
        window.setColor(Qt::white);
        QQmlComponent component(&interfaceEngine(), QUrl("qrc:/Zorvik/Interface/qml/CloudHostView.qml"));
        item.reset(qobject_cast<QQuickItem*>(
            component.createWithInitialProperties({{"account", QVariant::fromValue<QObject*>(&adapter)}})));
        if (!item) {
            error = component.errorString();
            return;
        }
        item->setParentItem(window.contentItem());
        item->setPosition(QPointF(16, 16));
        item->setWidth(480);
        window.show();
    }
    QQuickItem* find(const char* name) { return findItem(item.get(), name); }
    bool shown(const char* name) {
        auto* i = find(name);
        return i && i->isVisible();
    }
    std::string text(const char* name) {
        auto* i = find(name);
        return i ? i->property("text").toString().toStdString() : "<no item>";
    }
    std::string key() { return find("agent.cloudAccount")->property("taskKey").toString().toStdString(); }
    bool activate() {
        window.requestActivate();
        return waitFor([&] { return window.isActive(); }, 10);
    }
};

// Another window takes the focus: the account's window is no longer the active one.
struct OtherWindow {
    QQuickWindow window;
    bool activate() {
        window.resize(80, 80);
        window.setPosition(560, 0);
        window.show();
        window.requestActivate();
        return waitFor([&] { return window.isActive(); }, 10);
    }
};

const char* everyPart[] = {"agent.cloudAccount.notReady", "agent.cloudAccount.signedIn",
                           "agent.cloudAccount.checkingDevices", "agent.cloudAccount.signOut",
                           "agent.cloudAccount.busy", "agent.browserLogin", "agent.cloudAccount.retry",
                           "agent.cloudAccount.notice"};

std::set<std::string> shownParts(Shown& view) {
    std::set<std::string> parts;
    for (const char* name : everyPart)
        if (view.shown(name)) parts.insert(name);
    return parts;
}

TEST_F(CloudAccountView, WithoutAServiceOnlyTheHeadingAndTheNotReadyText) {
    ZORVIK_REQUIRE_QT(app);
    makeAccount(false);
    Shown view(account);
    ASSERT_TRUE(view.item) << view.error.toStdString();
    ASSERT_TRUE(waitForFrame(&view.window));
    ASSERT_TRUE(view.activate());
    EXPECT_EQ(view.text("agent.cloudAccount.title"), "Apple 계정");
    EXPECT_TRUE(view.shown("agent.cloudAccount.title"));
    EXPECT_EQ(shownParts(view), (std::set<std::string>{"agent.cloudAccount.notReady"}));
    EXPECT_EQ(view.text("agent.cloudAccount.notReady"), "지금은 Apple 로그인을 준비할 수 없어요. 잠시 후 다시 시도해 주세요.");

    // A notice shows in orange and can be selected, in this state too.
    account->notice = std::string("서버에 닿지 못했습니다.");
    ASSERT_TRUE(waitFor([&] { return view.shown("agent.cloudAccount.notice"); }, 10));
    auto* notice = view.find("agent.cloudAccount.notice");
    EXPECT_EQ(view.text("agent.cloudAccount.notice"), "서버에 닿지 못했습니다.");
    EXPECT_EQ(notice->property("color").value<QColor>(), QColor("#FF9500"));
    EXPECT_TRUE(notice->property("selectByMouse").toBool());
    EXPECT_TRUE(notice->property("readOnly").toBool());
    EXPECT_EQ(shownParts(view), (std::set<std::string>{"agent.cloudAccount.notReady", "agent.cloudAccount.notice"}));
    account->notice = std::nullopt;
    EXPECT_TRUE(waitFor([&] { return !view.shown("agent.cloudAccount.notice"); }, 10));
    // Nothing to prepare without a service.
    EXPECT_EQ(view.adapter.calls().preparations, 1);
    EXPECT_TRUE(origin.account().requests().empty());
}

TEST_F(CloudAccountView, SignedOutBusyAndASessionDisableTheRetry) {
    ZORVIK_REQUIRE_QT(app);
    makeAccount(true);
    Shown view(account);
    ASSERT_TRUE(view.item) << view.error.toStdString();
    ASSERT_TRUE(waitForFrame(&view.window));
    ASSERT_TRUE(view.activate());
    // Shown in the active window: the task fetched a login challenge.
    ASSERT_TRUE(waitFor([&] { return sent("POST", "/v1/login/challenge") >= 1 && !account->busy.get(); }, 20));
    ASSERT_TRUE(waitFor([&] { return view.find("agent.browserLogin.start")->isEnabled(); }, 20));
    EXPECT_EQ(shownParts(view), (std::set<std::string>{"agent.browserLogin", "agent.cloudAccount.retry"}));
    auto* retry = view.find("agent.cloudAccount.retry");
    EXPECT_EQ(view.text("agent.cloudAccount.retry"), "로그인 다시 시도");
    EXPECT_TRUE(retry->isEnabled());

    account->busy = true;
    ASSERT_TRUE(waitFor([&] { return view.shown("agent.cloudAccount.busy"); }, 10));
    EXPECT_EQ(view.text("agent.cloudAccount.busy.text"), "Apple 로그인 확인 중…");
    EXPECT_FALSE(retry->isEnabled());
    account->busy = false;
    ASSERT_TRUE(waitFor([&] { return retry->isEnabled() && !view.shown("agent.cloudAccount.busy"); }, 10));

    // The retry checks the server again: a health probe and a new challenge.
    ASSERT_TRUE(waitFor([&] { return !account->preparingLogin; }, 20));
    const size_t probes = sent("GET", "/health");
    const size_t challenges = sent("POST", "/v1/login/challenge");
    XInput input;
    ASSERT_TRUE(input.ok());
    grab(&view.window); // runs the layout's pending polish: the busy line just went
    input.click(retry);
    ASSERT_TRUE(waitFor([&] { return view.adapter.calls().retries == 1; }, 10)) << "the click did not reach the button";
    ASSERT_TRUE(waitFor([&] {
        return sent("GET", "/health") == probes + 1 && sent("POST", "/v1/login/challenge") == challenges + 1;
    }, 20));

    // A browser sign-in session disables it too.
    ASSERT_TRUE(waitFor([&] { return view.find("agent.browserLogin.start")->isEnabled(); }, 20));
    grab(&view.window);
    input.click(view.find("agent.browserLogin.start"));
    ASSERT_TRUE(waitFor([&] { return view.shown("agent.browserLogin.code"); }, 20)) << account->notice.get().value_or("");
    EXPECT_TRUE(view.shown("agent.cloudAccount.retry"));
    EXPECT_FALSE(retry->isEnabled());
    waitFor([] { return false; }, 0.3);
    saveScreenshot(&view.window, "04-sign-in-session");
}

TEST_F(CloudAccountView, TheSignInTaskFollowsTheSignInAndTheWindow) {
    ZORVIK_REQUIRE_QT(app);
    makeAccount(true);
    Shown view(account);
    ASSERT_TRUE(view.item) << view.error.toStdString();
    ASSERT_TRUE(waitForFrame(&view.window));
    ASSERT_TRUE(view.activate());
    EXPECT_EQ(view.key(), "false:true");
    ASSERT_TRUE(waitFor([&] { return sent("POST", "/v1/login/challenge") >= 1 && !account->busy.get(); }, 20));
    ASSERT_TRUE(waitFor([&] { return view.find("agent.browserLogin.start")->isEnabled(); }, 20));

    // Inactive: the restarted task does nothing.
    OtherWindow other;
    ASSERT_TRUE(other.activate());
    ASSERT_TRUE(waitFor([&] { return view.key() == "false:false"; }, 10)) << view.key();
    const int tasks = view.adapter.calls().signInTasks;
    const int preparations = view.adapter.calls().preparations;
    ASSERT_TRUE(view.activate());
    ASSERT_TRUE(waitFor([&] { return view.key() == "false:true"; }, 10)) << view.key();
    EXPECT_EQ(view.adapter.calls().signInTasks, tasks + 1);
    ASSERT_TRUE(waitFor([&] { return view.adapter.calls().preparations == preparations + 1; }, 10));
    // Active again with a challenge that stays valid: nothing is fetched.
    const size_t held = sent("POST", "/v1/login/challenge");
    waitFor([] { return false; }, 0.5);
    EXPECT_EQ(sent("POST", "/v1/login/challenge"), held);

    // The browser sign-in, approved at the service.
    ASSERT_TRUE(waitFor([&] { return view.find("agent.browserLogin.start")->isEnabled(); }, 20));
    XInput input;
    ASSERT_TRUE(input.ok());
    grab(&view.window);
    input.click(view.find("agent.browserLogin.start"));
    ASSERT_TRUE(waitFor([&] { return !origin.account().loginSessions().empty() && view.shown("agent.browserLogin.code"); }, 20));
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(record); }, 10));
    const size_t challenges = sent("POST", "/v1/login/challenge");
    const size_t probes = sent("GET", "/health");
    origin.account().approveLogin(origin.account().loginSessions().at(0), "user-1");
    ASSERT_TRUE(waitFor([&] { return view.shown("agent.cloudAccount.signedIn"); }, 30));
    EXPECT_EQ(view.key(), "true:true");
    EXPECT_EQ(view.text("agent.cloudAccount.signedIn"), "로그인됨");
    EXPECT_EQ(view.text("agent.cloudAccount.signOut"), "로그아웃");
    EXPECT_FALSE(view.shown("agent.browserLogin"));
    EXPECT_FALSE(view.shown("agent.cloudAccount.retry"));
    // The list check after sign-in shows its progress line while it runs.
    account->checkingDevices = true;
    ASSERT_TRUE(waitFor([&] { return view.shown("agent.cloudAccount.checkingDevices"); }, 10));
    EXPECT_EQ(view.text("agent.cloudAccount.checkingDevices.text"), "기기 목록 불러오는 중…");
    account->checkingDevices = false;
    ASSERT_TRUE(waitFor([&] { return !view.shown("agent.cloudAccount.checkingDevices"); }, 10));
    waitFor([] { return false; }, 0.5);
    saveScreenshot(&view.window, "04-account-signed-in");
    // The restarted task sent nothing for the signed-in device.
    EXPECT_EQ(sent("POST", "/v1/login/challenge"), challenges);
    EXPECT_EQ(sent("GET", "/health"), probes);

    // Sign-out: signed out again, and the task runs for the new identity.
    const int before = view.adapter.calls().signInTasks;
    grab(&view.window);
    input.click(view.find("agent.cloudAccount.signOut"));
    ASSERT_TRUE(waitFor([&] { return view.shown("agent.browserLogin") && !account->isSignedIn(); }, 10));
    EXPECT_EQ(view.key(), "false:true");
    EXPECT_EQ(view.adapter.calls().signInTasks, before + 1);

    // Hidden: the view's task ends, and a change of identity starts none.
    view.item->setVisible(false);
    const int hidden = view.adapter.calls().signInTasks;
    ASSERT_TRUE(other.activate());
    waitFor([] { return false; }, 0.3);
    EXPECT_EQ(view.adapter.calls().signInTasks, hidden);
}

// The service's clock runs 400 s behind: each challenge it gives has expired for this computer already.
TEST_F(CloudAccountView, AnExpiredChallengeIsFetchedAgainWhenTheWindowIsActiveAgain) {
    ZORVIK_REQUIRE_QT(app);
    origin.account().setClock(std::make_shared<Platform::VirtualClock>(std::chrono::system_clock::now() -
                                                                        std::chrono::seconds(400)));
    makeAccount(true);
    Shown view(account);
    ASSERT_TRUE(view.item) << view.error.toStdString();
    ASSERT_TRUE(waitForFrame(&view.window));
    ASSERT_TRUE(view.activate());
    ASSERT_TRUE(waitFor([&] { return sent("POST", "/v1/login/challenge") >= 1 && !account->preparingLogin; }, 20));
    const size_t first = sent("POST", "/v1/login/challenge");
    OtherWindow other;
    ASSERT_TRUE(other.activate());
    ASSERT_TRUE(waitFor([&] { return view.key() == "false:false"; }, 10));
    waitFor([] { return false; }, 0.3);
    EXPECT_EQ(sent("POST", "/v1/login/challenge"), first) << "nothing while the window is inactive";
    ASSERT_TRUE(view.activate());
    ASSERT_TRUE(waitFor([&] { return sent("POST", "/v1/login/challenge") == first + 1; }, 20));
}

} // namespace
} // namespace Kaldrevian::Interface
