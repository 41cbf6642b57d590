// The browser sign-in block against the account fixture over real TLS: a
// real sign-in session, the desktop's opener replaced by a script that
// records its arguments, the clipboard of the test's X display.
#include "Kaldrevian/Account/CloudAccount.h"
#include "Kaldrevian/Protocol/KeychainSessionStore.h"
#include "Platform/Core/Crypto.h"
#include "Platform/Core/Keychain.h"
#include "Platform/Core/Settings.h"
#include "testing/ServiceOrigin.h"
#include "testing/TempDir.h"

#include "Kaldrevian/Interface/AgentViewQt.h"
#include "Kaldrevian/Interface/tests/InterfaceTestSupport.h"
#include "Kaldrevian/Interface/QuorrelixApp.h"

#include <QClipboard>
#include <QQmlComponent>

#include <gtest/gtest.h>

#include <fstream>

namespace Kaldrevian::Interface {
namespace {

using namespace Kaldrevian::Interface::Testing;

// The order of the members matters, since they are built from top to bottom: the keychain and
// defaults use dir, while info and http use origin. The account is declared last and refers to the
// members above it by address, so it has to go before they do.
class BrowserLoginView : public ::testing::Test {
protected:
    ::Testing::ServiceOrigin origin;
    ::Testing::TempDir dir{"browser-login-view"};
    Platform::Keychain::Store keychainFiles{dir.path() / "keychain"};
    KeychainSessionStore keychain{keychainFiles};
    Platform::UserDefaults defaults{dir.path() / "defaults.json"};
    Platform::InfoPlist info{plist()};
    DeviceIdentity identity{Platform::Crypto::Ed25519PrivateKey::generate()};
    std::shared_ptr<Platform::Web::HTTPSClient> http = std::make_shared<Platform::Web::HTTPSClient>(origin.trust());
    std::filesystem::path opener = dir.path() / "record-open";
    std::filesystem::path record = dir.path() / "opened";
    std::shared_ptr<CloudAccount> account;

    // Called while info is being initialized, which works because origin is declared earlier and
    // already has its URL.
    Platform::Json::Value plist() {
        Platform::Json::Value v = Platform::Json::Value::object();
        v.set("QuorrelixAPIURL", origin.baseURL());
        return v;
    }
    // The services hold raw pointers to fixture members, and the identity lambda captures this, so
    // the account must not be used after the fixture is gone. The program is a parameter so that a
    // test can name one that fails to start.
    void makeAccount(const std::string& program) {
        CloudAccount::Services s;
        s.keychain = &keychain;
        s.defaults = &defaults;
        s.infoPlist = &info;
        s.http = http;
        s.loadIdentity = [this] { return identity; };
        s.urlOpener = program;
        account = std::make_shared<CloudAccount>(false, s);
    }
    void SetUp() override {
        // The script writes one argument per line to a ".tmp" file and then renames it. The record
        // therefore appears complete or not at all, and a test that waits for it to exist cannot
        // read half a line.
        std::ofstream out(opener);
        out << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" << record.string() << ".tmp\" && mv \"" << record.string()
            << ".tmp\" \"" << record.string() << "\"\n";
        // Closing flushes the script before anything runs it; Linux can also refuse to execute a
        // file that is still open for writing.
        out.close();
        std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
    }
    void TearDown() override {
        // The order matters: cancel first, give the loop time to carry that out, release the
        // account, then drop what is still queued.
        if (account) account->cancelBrowserLogin();
        // The condition is never true, so the loop runs for the full 100 milliseconds.
        Platform::MainActor::loop().runUntil([] { return false; }, Platform::milliseconds(100));
        account.reset();
        // Work left in the queue could otherwise run in a later test, after this fixture's members
        // are destroyed.
        Platform::MainActor::loop().discardAll();
    }
    // Returns an empty string when nothing has been recorded.
    std::string opened() {
        std::ifstream in(record);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

// Members are destroyed in reverse order: the item first, then the window that shows it, and the
// adapter last.
struct Shown {
    BrowserLoginAdapter adapter; // outlives the view that reads it
    QQuickWindow window;
    std::unique_ptr<QQuickItem> item;
    QString error;
    explicit Shown(const std::shared_ptr<CloudAccount>& account) {
        // Attached before the component is created, so the first evaluation of the bindings
        // already sees the account.
        adapter.attach(account);
        window.resize(480, 200);
        window.setColor(Qt::white);
        QQmlComponent component(&interfaceEngine(), QUrl("qrc:/Zorvik/Interface/qml/MacBrowserLoginView.qml"));
        // The login property is passed at creation because setting it later would let the bindings
        // run once without it. If creation fails, item stays null and error holds the reason, so a
        // test checks item before anything else.
        item.reset(qobject_cast<QQuickItem*>(
            component.createWithInitialProperties({{"login", QVariant::fromValue<QObject*>(&adapter)}})));
        if (!item) {
            error = component.errorString();
            return;
        }
        // This sets only the visual parent; the unique_ptr remains the owner.
        item->setParentItem(window.contentItem());
        item->setWidth(480);
        window.show();
    }
    QQuickItem* find(const char* name) { return findItem(item.get(), name); }
    // A name that is not found counts as not shown.
    bool shown(const char* name) {
        auto* i = find(name);
        return i && i->isVisible();
    }
};

TEST_F(BrowserLoginView, StartShowsTheCodeAndOpensThePageCopyAndCancel) {
    ZORVIK_REQUIRE_QT(app);
    makeAccount(opener.string());
    // The server check has to finish before sign-in becomes available. The next test leaves it out
    // and finds the button disabled.
    Platform::runBlocking(account->checkServer(), Platform::seconds(20));
    Shown view(account);
    ASSERT_TRUE(view.item) << view.error.toStdString();
    ASSERT_TRUE(waitForFrame(&view.window));
    auto* start = view.find("agent.browserLogin.start");
    ASSERT_TRUE(start && start->isVisible());
    EXPECT_EQ(start->property("text").toString().toStdString(), "브라우저에서 Apple로 로그인");
    ASSERT_TRUE(waitFor([&] { return start->isEnabled(); }, 10)) << "browser sign-in not available";
    EXPECT_FALSE(view.shown("agent.browserLogin.preparing"));

    XInput input;
    ASSERT_TRUE(input.ok());
    view.window.requestActivate();
    input.click(start);
    ASSERT_TRUE(waitFor([&] { return view.shown("agent.browserLogin.code"); }, 20)) << account->notice.get().value_or("");
    // A copy, so the comparisons below do not depend on what the account holds later.
    const auto session = *account->browserLoginSession.get();
    EXPECT_EQ(view.find("agent.browserLogin.code")->property("text").toString().toStdString(),
              "확인 코드 · " + session.verificationCode);
    // The code is text on the accessibility bus, not an empty edit field.
    const auto spoken = accessibleText(view.find("agent.browserLogin.code"));
    EXPECT_EQ(spoken.role, QAccessible::StaticText);
    EXPECT_EQ(spoken.name, "확인 코드 · " + session.verificationCode);
    EXPECT_EQ(view.find("agent.browserLogin.waiting")->property("text").toString().toStdString(),
              "브라우저에서 로그인을 마쳐 주세요");
    EXPECT_FALSE(view.shown("agent.browserLogin.start"));
    // The page went to the opener, as its only argument.
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(record); }, 10));
    // The script ends each argument with a newline, so a second argument would add a line and
    // break the equality.
    EXPECT_EQ(opened(), session.authorizationURL.text + "\n");
    // Reopen, copy (the whole link, query included), cancel: in this order.
    auto* reopen = view.find("agent.browserLogin.reopen");
    auto* copy = view.find("agent.browserLogin.copy");
    auto* cancel = view.find("agent.browserLogin.cancel");
    ASSERT_TRUE(reopen && copy && cancel);
    // Screen positions are compared, so this checks the order the user sees, not the order of
    // declaration.
    EXPECT_LT(screenRect(reopen).x(), screenRect(copy).x());
    EXPECT_LT(screenRect(copy).x(), screenRect(cancel).x());
    // Without removing the first record, the wait after the click would succeed at once on the old
    // file.
    std::filesystem::remove(record);
    input.click(reopen);
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(record); }, 10));
    EXPECT_EQ(opened(), session.authorizationURL.text + "\n");
    input.click(copy);
    EXPECT_TRUE(waitFor([&] { return QGuiApplication::clipboard()->text().toStdString() == session.authorizationURL.text; }, 10))
        << QGuiApplication::clipboard()->text().toStdString();
    // Makes the clipboard check meaningful: the link does have a query that a shortened copy would
    // have lost.
    EXPECT_NE(session.authorizationURL.text.find('?'), std::string::npos);
    input.click(cancel);
    // Waits for both sides, the account dropping its session and the view returning to the start
    // button.
    EXPECT_TRUE(waitFor([&] { return !account->browserLoginSession.get() && view.shown("agent.browserLogin.start"); }, 10));
    // The account tells the service.
    EXPECT_TRUE(waitFor([&] { return !origin.account().requests("POST", "/v1/login/browser/cancel").empty(); }, 10));
}

TEST_F(BrowserLoginView, APageThatCannotBeOpenedLeavesTheNoticeAndTheSession) {
    ZORVIK_REQUIRE_QT(app);
    // The path lies in the test's own new folder, where nothing creates such a file, so launching
    // it must fail.
    makeAccount((dir.path() / "no-such-program").string());
    Shown view(account);
    ASSERT_TRUE(view.item) << view.error.toStdString();
    ASSERT_TRUE(waitForFrame(&view.window));
    // Not ready yet: the button waits and says so.
    EXPECT_FALSE(view.find("agent.browserLogin.start")->isEnabled());
    EXPECT_TRUE(view.shown("agent.browserLogin.preparing"));
    EXPECT_EQ(view.find("agent.browserLogin.preparing")->property("text").toString().toStdString(), "로그인을 준비하고 있어요.");
    // Called on the adapter because the button is still disabled and a click would do nothing.
    view.adapter.start();
    // The session alone is not enough: the notice comes from the failed launch, so both must be
    // present.
    ASSERT_TRUE(waitFor([&] { return account->browserLoginSession.get() && account->notice.get(); }, 20));
    EXPECT_EQ(account->notice.get(), std::optional<std::string>("브라우저를 열지 못했습니다. 로그인 링크를 복사해 브라우저에서 열어 주세요."));
    // The failed launch must not end the sign-in, since the user can still copy the link and
    // finish by hand.
    EXPECT_TRUE(view.shown("agent.browserLogin.code"));
}

} // namespace
} // namespace Kaldrevian::Interface
