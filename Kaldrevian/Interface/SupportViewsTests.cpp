// The information and diagnostics page under Xvfb: the copy-log button over
// the real X clipboard (read back by xclip), the sharing switch, the problem
// report dialog typed and pasted into through XTEST, and the operator
// dashboard, against the account fixture on loopback (real TLS) with a real
// signed-in account; and the page reached from the application's window.
#include "Kaldrevian/Interface/SupportViews.h"

#include "Kaldrevian/Account/CloudAccount.h"
#include "Kaldrevian/Agent/AgentModel.h"
#include "Kaldrevian/Agent/tests/AgentTestHome.h"
#include "Kaldrevian/Diagnostics/OperationalDiagnostics.h"
#include "Kaldrevian/Interface/tests/InterfaceTestSupport.h"
#include "Kaldrevian/Interface/QuorrelixApp.h"
#include "Kaldrevian/Protocol/KeychainSessionStore.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/Keychain.h"
#include "Platform/Core/Settings.h"
#include "Platform/Core/UnicodeText.h"
#include "Platform/X11/Clipboard.h"
#include "testing/ChildProcess.h"
#include "testing/ServiceOrigin.h"
#include "testing/TempDir.h"

#include <QAccessible>
#include <QQmlComponent>
#include <QQmlEngine>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace Kaldrevian::Interface {
namespace {

using namespace Kaldrevian::Interface::Testing;
using Platform::Json::Value;

// A missing item gives a marker text, so a failed expectation prints "<missing>" in place of
// crashing on a null pointer.
std::string supportText(QQuickItem* item) { return item ? item->property("text").toString().toStdString() : std::string("<missing>"); }
// isVisible is false when a parent item is hidden too, so this tells whether the item can really
// be seen and not just its own flag.
bool shown(QQuickItem* item) { return item && item->isVisible(); }

// Builds an account, its diagnostics and a local service for each test. A test calls signIn if it
// needs a user, then show to put the page in a window, and drives it with X input. The bridge
// classes are not declared in a header, so the tests reach them by property and method name.
class SupportViewsTest : public ::testing::Test {
protected:
    ::Testing::TempDir tmp{"zorvik-support-views"};
    // The member order counts here: store keeps using keychain, and both they and the defaults use
    // files under tmp. Members are destroyed in reverse, so the directory goes last.
    Platform::Keychain::Store keychain{tmp / "kc"};
    KeychainSessionStore store{keychain};
    Platform::UserDefaults defaults{tmp / "defaults.json"};
    ::Testing::ServiceOrigin origin;
    // Trusts the fixture's certificate, so requests run through real TLS to the loopback service.
    std::shared_ptr<Platform::Web::HTTPSClient> client = std::make_shared<Platform::Web::HTTPSClient>(origin.trust());
    // One identity serves both sides: the account loads it through Services, and signIn has the
    // fixture issue a credential for its public key. Two different ones would not match.
    DeviceIdentity identity = DeviceIdentity::load(true);
    // Empty until SetUp puts the fixture's address in. It is a member because the account receives
    // a pointer to it.
    Platform::InfoPlist info{Value::object()};
    std::shared_ptr<CloudAccount> account;
    std::unique_ptr<OperationalDiagnostics> diagnostics;
    std::unique_ptr<QObject> views;
    std::unique_ptr<QQuickWindow> window;
    // A plain pointer, since the window takes the page only as a visual child. TearDown deletes
    // it.
    QQuickItem* page = nullptr;
    std::filesystem::path opener, opened;
    std::optional<QFont> savedFont;

    void SetUp() override {
        Value v = Value::object();
        // The fixture picks its address at run time, so the account is pointed to it through the
        // property list entry it reads.
        v.set("QuorrelixAPIURL", origin.baseURL());
        info = Platform::InfoPlist(v);
        CloudAccount::Services s;
        s.keychain = &store;
        s.defaults = &defaults;
        s.infoPlist = &info;
        s.http = client;
        s.loadIdentity = [this] { return identity; };
        account = std::make_shared<CloudAccount>(false, s);
        diagnostics = std::make_unique<OperationalDiagnostics>(&defaults);
        diagnostics->account = account;
        opener = tmp / "xdg-open";
        opened = tmp / "opened.txt";
        std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$1\" > '" << opened.string() << ".part'\nmv '" << opened.string()
                              << ".part' '" << opened.string() << "'\n";
        ::chmod(opener.c_str(), 0700);
    }
    void TearDown() override {
        // Users go before what they use: the page is bound to the bridges, and the bridges hold a
        // reference to diagnostics. Changing this order would leave live bindings on dead objects.
        // A test that never called show deletes null here.
        delete page;
        window.reset();
        views.reset();
        // A condition that is never met makes waitFor a plain pause that keeps the event loop
        // running, here so that deferred deletes are done before diagnostics goes. The tests use
        // the same form to give an unwanted change time to show itself.
        waitFor([] { return false; }, 0.1);
        diagnostics.reset();
        // Its cancelled upload worker wakes through a posted resumption.
        Platform::MainActor::loop().drain();
        if (savedFont) QGuiApplication::setFont(*savedFont);
    }
    // The operator flag is set at the service first, since the snapshot fetched below carries it
    // to the account. A failed assertion leaves only this helper, and the calling test goes on.
    void signIn(const std::string& userId, bool isOperator) {
        origin.account().setOperator(userId, isOperator);
        auto c = origin.account().issueCredential(identity.publicKey(), userId);
        account->adoptCredential(CloudCredential::decode(Platform::view(c.json)));
        // The account learns the operator flag from its snapshot.
        Platform::runBlocking(account->refreshSnapshot(), Platform::seconds(30));
        ASSERT_EQ(account->isOperator.get(), isOperator);
    }
    // Gives false after recording a failure, so callers wrap it in ASSERT_TRUE and stop before
    // using a page that is not there. A null pasteboard will do for tests that never press the
    // copy button.
    bool show(std::shared_ptr<Platform::Pasteboard> pasteboard, int height = 1000) {
        SupportViewsContext context;
        context.account = account;
        // The test's own diagnostics, not the shared ones, so no log or event from elsewhere shows
        // up on the page.
        context.diagnostics = diagnostics.get();
        context.pasteboard = std::move(pasteboard);
        context.urlOpener = opener.string();
        views = makeSupportViews(std::move(context));
        // The application's interface font, as the application sets it; the test's own ends with it.
        if (!savedFont) savedFont = QGuiApplication::font();
        QFont font(QStringLiteral("Noto Sans CJK KR"));
        font.setPixelSize(13);
        QGuiApplication::setFont(font);
        window = std::make_unique<QQuickWindow>();
        window->resize(760, height);
        QQmlComponent component(&interfaceEngine(), QUrl("qrc:/Zorvik/Interface/Support/InfoDiagnosticsPage.qml"));
        if (!component.isReady()) {
            ADD_FAILURE() << component.errorString().toStdString();
            return false;
        }
        // details is handed over at creation and not set afterwards, because the page's bindings
        // read it as soon as they are first evaluated.
        page = qobject_cast<QQuickItem*>(
            component.createWithInitialProperties({{"details", QVariant::fromValue<QObject*>(views.get())}}));
        if (!page) {
            ADD_FAILURE() << component.errorString().toStdString();
            return false;
        }
        page->setParentItem(window->contentItem());
        page->setSize(QSizeF(760, height));
        window->show();
        return waitForFrame(window.get());
    }
    // Looks the item up afresh at each call and may give null. Dialog contents and dashboard rows
    // come and go, so a kept pointer can be stale.
    QQuickItem* item(const char* name) { return findItem(window.get(), name); }
    std::string display() const { return Platform::UI::Application::current()->displayName(); }
    // A separate process reads the clipboard, which proves that the text is really offered to
    // other X clients and not just held in this one.
    std::string readClipboard() {
        ::Testing::Child out({"/usr/bin/xclip", "-o", "-display", display(), "-selection", "clipboard"}, tmp / "xclip-out.log");
        EXPECT_EQ(out.wait(std::chrono::seconds(20)), std::optional<int>(0));
        return out.output();
    }
    // The fixture records each request it receives, so the size of this list is the number of
    // reports that were really sent.
    std::vector<::Testing::AccountFixture::Recorded> reports() { return origin.account().requests("POST", "/v1/support"); }
    QObject* support() { return views->property("support").value<QObject*>(); }
    // Ask again after each reopening: openReport makes a new object, and the pointer is null while
    // no form is open.
    QObject* form() { return support()->property("report").value<QObject*>(); }
};

// Follows the copy button through no log, copied, timed out and replaced log, then switches
// sharing on and off and looks at the queued records.
TEST_F(SupportViewsTest, TheDiagnosticsCardCopiesTheLogAndSwitchesSharing) {
    ZORVIK_REQUIRE_QT(app);
    // The label's 2 s run on virtual time: a slow machine cannot pass them unseen.
    Platform::ScopedVirtualClock clock;
    // The service follows the same virtual clock, so it and the account agree on the time. This is
    // set before signIn makes the first requests.
    origin.account().setClock(clock.shared());
    signIn("user-1", false);
    auto pasteboard = Platform::X11::ClipboardPasteboard::open(display());
    ASSERT_TRUE(pasteboard);
    ASSERT_TRUE(show(pasteboard, 640));
    XInput input;
    ASSERT_TRUE(input.ok());

    EXPECT_FALSE(shown(item("details.operations"))) << "a plain member sees no dashboard";
    ASSERT_TRUE(shown(item("details.diagnostics")));
    auto* copy = item("diagnostics.copyLog");
    ASSERT_TRUE(copy);
    EXPECT_EQ(supportText(copy), "최근 연결 로그 복사");
    EXPECT_FALSE(copy->isEnabled()) << "no log yet";
    auto* sharing = item("diagnostics.sharing");
    ASSERT_TRUE(sharing);
    EXPECT_EQ(supportText(sharing), "품질 개선 진단 공유");
    EXPECT_FALSE(sharing->property("checked").toBool());
    EXPECT_EQ(supportText(item("diagnostics.report")), "문제 신고");
    EXPECT_EQ(supportText(item("details.title")), "정보·진단");

    // The page is already up, so the button can turn on only through the diagnostics' change
    // signal.
    diagnostics->storeFailureLog("attempt=ab12cd34 role=host\n연결이 끊겼어요");
    ASSERT_TRUE(waitFor([&] { return copy->isEnabled(); }, 5));
    input.click(copy);
    ASSERT_TRUE(waitFor([&] { return supportText(copy) == "연결 로그를 복사했어요"; }, 5));
    // Compared with the stored log and not with the literal above, as storing adds a header.
    EXPECT_EQ(readClipboard(), *diagnostics->lastFailureLog.get()) << "exactly the log, header included";
    saveScreenshot(window.get(), "15-copied");
    // The label turns back after its 2 s, and not before.
    Platform::MainActor::loop().advance(Platform::seconds(1.9));
    // Gives a label that turned back too early the time to reach the screen before the text is
    // checked.
    waitFor([] { return false; }, 0.1);
    EXPECT_EQ(supportText(copy), "연결 로그를 복사했어요");
    // 1.9 and 0.2 make 2.1 virtual seconds, just past the 2 s mark.
    Platform::MainActor::loop().advance(Platform::seconds(0.2));
    EXPECT_TRUE(waitFor([&] { return supportText(copy) == "최근 연결 로그 복사"; }, 10));
    // A new log within the 2 s turns it back at once.
    input.click(copy);
    ASSERT_TRUE(waitFor([&] { return supportText(copy) == "연결 로그를 복사했어요"; }, 5));
    // No virtual time passes after the second press, so only the new log can turn the label back
    // here.
    diagnostics->storeFailureLog("another failure");
    EXPECT_TRUE(waitFor([&] { return supportText(copy) == "최근 연결 로그 복사"; }, 5));

    // The switch stores the choice; turned off it reduces the queue to four-key records.
    input.click(sharing);
    ASSERT_TRUE(waitFor([&] { return diagnostics->sharing.get(); }, 5));
    // The fallback is the failing answer in both checks: false here, and true after switching off.
    // A value that was never stored therefore fails either way.
    EXPECT_TRUE(defaults.boolean("operations.shareDiagnostics").value_or(false));
    // The record has four keys of its own. While sharing is on the sink adds more to it, hence the
    // check for over four, and switching off brings it back to exactly four.
    Value record = Value::object();
    record.set("tag", "ab12cd34");
    record.set("role", "host");
    record.set("cause", "peer_failed");
    record.set("elapsedMs", 1200);
    diagnostics->eventSink()(record);
    ASSERT_FALSE(diagnostics->pending.empty());
    EXPECT_GT(diagnostics->pending.back().asObject().size(), 4u);
    input.click(sharing);
    ASSERT_TRUE(waitFor([&] { return !diagnostics->sharing.get(); }, 5));
    EXPECT_FALSE(defaults.boolean("operations.shareDiagnostics").value_or(true));
    EXPECT_FALSE(sharing->property("checked").toBool());
    // Checks the whole queue, as switching off must reduce records that are already waiting and
    // not just later ones.
    for (const auto& r : diagnostics->pending) EXPECT_EQ(r.asObject().size(), 4u) << Platform::Json::write(r);
    saveScreenshot(window.get(), "16-diagnostics-card");
}

// Takes one report from opening through an overlong paste, a double press and the answer to
// closing, then opens the dialog again to see that nothing is carried over.
TEST_F(SupportViewsTest, TheReportDialogTypesPastesSendsAndStartsAnewWhenReopened) {
    ZORVIK_REQUIRE_QT(app);
    signIn("user-1", false);
    ASSERT_TRUE(show(nullptr, 700));
    XInput input;
    ASSERT_TRUE(input.ok());

    input.click(item("diagnostics.report"));
    // The sheet is looked up as a plain QObject because a popup is not an item itself. Its
    // contents are items and are found through item().
    auto* sheet = page->findChild<QObject*>("support.sheet");
    ASSERT_TRUE(sheet);
    // Waits for the sheet to be fully open, since clicks go to screen positions and would miss
    // while it still moves.
    ASSERT_TRUE(waitFor([&] { return sheet->property("opened").toBool() && item("support.form.message"); }, 10));
    ASSERT_TRUE(waitForFrame(window.get()));
    EXPECT_GE(sheet->property("width").toDouble(), 480);
    EXPECT_GE(sheet->property("height").toDouble(), 550);
    EXPECT_EQ(supportText(item("support.sheet.title")), "문제 신고");
    EXPECT_EQ(supportText(item("support.sheet.close")), "닫기");
    EXPECT_EQ(supportText(item("support.form.attach")), "최근 동작의 기술 진단 첨부");
    EXPECT_EQ(supportText(item("support.form.previewToggle")), "▸ 전송할 진단 보기 · 0개");
    auto* send = item("support.form.send");
    EXPECT_EQ(supportText(send), "신고 보내기");
    EXPECT_FALSE(send->isEnabled()) << "no text yet";
    EXPECT_FALSE(shown(item("support.form.signInNote")));
    auto* editor = item("support.form.message");
    EXPECT_GE(editor->height(), 120.0);
    if (auto* accessible = QAccessible::queryAccessibleInterface(editor))
        EXPECT_EQ(accessible->text(QAccessible::Name).toStdString(), "문제 설명");
    else
        ADD_FAILURE() << "the editor has no accessible interface";
    // Read before anything is sent, to show later that the request carries this same number and
    // that a reopened form has another.
    const std::string firstID = form()->property("requestID").toString().toStdString();
    EXPECT_EQ(firstID.size(), 36u);

    // 1500 Hangul syllables pasted with Ctrl+V: the first 1000 stay.
    std::string syllables;
    // Each syllable is three bytes in UTF-8, so the paste is 4500 bytes and the kept part 3000. A
    // limit counted in bytes would keep far fewer than 1000 characters and fail the count below.
    for (int i = 0; i < 1500; ++i) syllables += "가";
    {
        // The stream is a temporary and closes at the end of this statement, so the file is
        // complete before xclip reads it.
        std::ofstream(tmp / "paste.txt") << syllables;
        ::Testing::Child owner({"/usr/bin/xclip", "-quiet", "-i", "-selection", "clipboard", "-display", display(),
                                (tmp / "paste.txt").string()},
                               tmp / "xclip-in.log");
        // The paste key goes to whatever has the focus, so the editor must have it first.
        input.click(editor);
        ASSERT_TRUE(waitFor([&] { return editor->hasActiveFocus(); }, 5));
        // xclip owns the clipboard once it runs; the paste is tried until the text arrives.
        ASSERT_TRUE(waitFor(
            [&] {
                // Checked before each key press as well, so that a paste which arrived late is not
                // followed by another one.
                if (!form()->property("message").toString().isEmpty()) return true;
                input.key(XK_v, XK_Control_L);
                return !form()->property("message").toString().isEmpty();
            },
            20));
    }
    // The model's text is the reference from here on: the editor, the request body and the check
    // after more typing are all compared with it.
    const std::string kept = form()->property("message").toString().toStdString();
    EXPECT_EQ(Platform::UnicodeText::characterCount(kept), 1000u);
    ASSERT_TRUE(waitFor([&] { return editor->property("text").toString().toStdString() == kept; }, 5))
        << "the editor shows what the model kept";
    // Typing more at the end changes nothing: 1000 stay 1000.
    EXPECT_EQ(editor->property("cursorPosition").toInt(), editor->property("length").toInt());
    // This would be character 1001. The model cuts it and ends up with the text it had, so only
    // the signal sent by setMessage itself can bring the editor back.
    input.key(XK_a);
    waitFor([] { return false; }, 0.2);
    EXPECT_EQ(form()->property("message").toString().toStdString(), kept);
    saveScreenshot(window.get(), "16-support-form");

    ASSERT_TRUE(waitFor([&] { return send->isEnabled(); }, 5));
    input.click(send);
    input.click(send); // a second press while sending sends nothing more
    ASSERT_TRUE(waitFor([&] { return shown(item("support.form.result")); }, 20));
    // Counted only once the result is shown, when both presses have been handled, so a second
    // request could not slip in unseen.
    ASSERT_EQ(reports().size(), 1u) << "one request per press, none for a press while sending";
    const Value body = Platform::Json::parse(reports()[0].body);
    EXPECT_EQ(body.asObject().size(), 4u);
    // The number belongs to the form and not to the press, which is what lets sending again mean
    // the same report.
    EXPECT_EQ(body.find("id")->asString(), firstID);
    EXPECT_EQ(body.find("message")->asString(), kept);
    const std::string result = supportText(item("support.form.result"));
    EXPECT_TRUE(result.starts_with("접수했어요. 신고 번호: ")) << result;
    EXPECT_TRUE(item("support.form.result")->property("selectByMouse").toBool()) << "the number can be copied";
    EXPECT_FALSE(send->isEnabled());
    EXPECT_EQ(supportText(send), "같은 신고 다시 보내기");
    EXPECT_FALSE(item("support.form.category")->isEnabled()) << "the built report cannot be edited";
    EXPECT_FALSE(editor->isEnabled());
    saveScreenshot(window.get(), "16-support-sent");

    // "닫기", then "문제 신고" again: an empty form with a new id.
    input.click(item("support.sheet.close"));
    // The first form has to be closed before the button is pressed again, because openReport does
    // nothing while one is showing.
    ASSERT_TRUE(waitFor([&] { return !sheet->property("visible").toBool(); }, 10));
    input.click(item("diagnostics.report"));
    ASSERT_TRUE(waitFor([&] { return sheet->property("opened").toBool() && form() && item("support.form.message"); }, 10));
    // The new number proves a new form object; the empty message alone could also come from an old
    // form that was cleared.
    EXPECT_NE(form()->property("requestID").toString().toStdString(), firstID);
    EXPECT_TRUE(form()->property("message").toString().isEmpty());
    EXPECT_EQ(supportText(item("support.form.message")), "");
    EXPECT_TRUE(shown(item("support.form.send")));
    EXPECT_FALSE(shown(item("support.form.result")));
}

// The form alone in a plain window: its section headers are drawn in the interface font.
TEST_F(SupportViewsTest, TheFormsSectionHeadersAreDrawnInTheInterfaceFont) {
    ZORVIK_REQUIRE_QT(app);
    ASSERT_TRUE(show(nullptr, 400));
    // Opens the form by name through the bridge, without a click, since only the form object is
    // needed for the separate window.
    QMetaObject::invokeMethod(support(), "openReport");
    ASSERT_TRUE(form());
    // Declared before view, so when an assertion leaves early the view is destroyed first and its
    // window after it.
    QQuickWindow plain;
    plain.resize(520, 560);
    plain.setColor(Qt::white);
    QQmlComponent component(&interfaceEngine(), QUrl("qrc:/Zorvik/Interface/Support/SupportReportView.qml"));
    ASSERT_TRUE(component.isReady()) << component.errorString().toStdString();
    // The form is passed in at creation. The view only refers to it, and the bridge stays its
    // owner.
    std::unique_ptr<QQuickItem> view(
        qobject_cast<QQuickItem*>(component.createWithInitialProperties({{"form", QVariant::fromValue<QObject*>(form())}})));
    ASSERT_TRUE(view);
    view->setParentItem(plain.contentItem());
    view->setWidth(500);
    plain.show();
    ASSERT_TRUE(waitForFrame(&plain));
    std::string why;
    // The drawn pixels are compared, not the text property, which would be right even in a wrong
    // font. On a mismatch, why receives the reason for the message.
    for (auto [name, header] : {std::pair{"support.form.problemHeader", "어떤 문제가 있었나요?"}, {"support.form.attachHeader", "첨부할 진단"}}) {
        auto* label = findItem(&plain, name);
        ASSERT_TRUE(label) << name;
        EXPECT_TRUE(rendersText(label, QString::fromUtf8(header), &why)) << name << ": " << why;
    }
    // The view is bound to the form, so it must go before closeReport lets that form be deleted.
    view.reset();
    QMetaObject::invokeMethod(support(), "closeReport");
}

// Records two events, reads them in the preview, then turns the attachment off and checks that the
// sent report carries none.
TEST_F(SupportViewsTest, TheAttachedEventsAndTheirPreview) {
    ZORVIK_REQUIRE_QT(app);
    signIn("user-1", false);
    OperationalDiagnostics::Flow flow;
    flow.id = "flow-1";
    // The owner is the user signed in above, so the events belong to the account that writes the
    // report.
    flow.owner = "user-1";
    flow.feature = OperationalDiagnostics::Flow::Feature::remote;
    flow.route = OperationalDiagnostics::Flow::Route::account;
    // Both events are recorded before the dialog opens, because a form takes its events at the
    // moment it appears. The two durations tell the lines apart.
    diagnostics->recordFlowEvent(OperationalDiagnostics::FlowEvent::start, flow, 850);
    diagnostics->recordFlowEvent(OperationalDiagnostics::FlowEvent::start, flow, 12);
    ASSERT_TRUE(show(nullptr, 700));
    XInput input;
    ASSERT_TRUE(input.ok());
    input.click(item("diagnostics.report"));
    QQuickItem* toggle = nullptr;
    ASSERT_TRUE(waitFor([&] { return (toggle = item("support.form.previewToggle")) && toggle->isVisible(); }, 10));
    ASSERT_TRUE(waitForFrame(window.get()));
    // The number in the label counts the attached events, two here, even while the list is still
    // folded.
    EXPECT_EQ(supportText(toggle), "▸ 전송할 진단 보기 · 2개");
    // Picks out the preview lines among the children: they are read-only texts without an object
    // name, which leaves out named controls.
    auto lines = [&] {
        std::vector<std::string> out;
        for (auto* child : item("support.form.preview")->childItems())
            if (child->objectName().isEmpty() && child->property("readOnly").toBool()) out.push_back(supportText(child));
        return out;
    };
    EXPECT_TRUE(lines().empty()) << "collapsed at first";
    input.click(toggle);
    ASSERT_TRUE(waitFor([&] { return lines().size() == 2; }, 5));
    const auto shownLines = lines();
    // The 850 ms event may stand on either line, so this check does not depend on the order of the
    // two.
    EXPECT_TRUE(shownLines[0].ends_with(" · 850 ms · 빌드 0") || shownLines[1].ends_with(" · 850 ms · 빌드 0"));
    EXPECT_TRUE(shownLines[0].starts_with("remote · start · ")) << shownLines[0];
    // Sharing plays no part in the attachment; the form's own switch does.
    EXPECT_FALSE(diagnostics->sharing.get());
    input.click(item("support.form.attach"));
    ASSERT_TRUE(waitFor([&] { return !item("support.form.preview")->isVisible(); }, 5)) << "no disclosure without the attachment";
    // One typed letter is enough to allow sending, so the attachment switch is the only thing left
    // that this report tests.
    input.click(item("support.form.message"));
    input.key(XK_x);
    ASSERT_TRUE(waitFor([&] { return item("support.form.send")->isEnabled(); }, 5));
    input.click(item("support.form.send"));
    ASSERT_TRUE(waitFor([&] { return shown(item("support.form.result")); }, 20));
    ASSERT_EQ(reports().size(), 1u);
    // The field is still sent, as an empty list: find must give a value here, so leaving events
    // out would not pass.
    EXPECT_TRUE(Platform::Json::parse(reports()[0].body).find("events")->asArray().empty());
}

// Writes a report while signed out, then signs in with the form still open. The form keeps the
// owner it had on opening, here nobody, and refuses to send for another.
TEST_F(SupportViewsTest, SignedOutTheDialogOpensWithItsNote) {
    ZORVIK_REQUIRE_QT(app);
    ASSERT_TRUE(show(nullptr, 700));
    XInput input;
    ASSERT_TRUE(input.ok());
    input.click(item("diagnostics.report"));
    ASSERT_TRUE(waitFor([&] { return item("support.form.signInNote") && shown(item("support.form.signInNote")); }, 10));
    EXPECT_EQ(supportText(item("support.form.signInNote")), "신고를 보내려면 로그인해 주세요.");
    input.click(item("support.form.message"));
    input.key(XK_h);
    input.key(XK_i);
    ASSERT_TRUE(waitFor([&] { return form()->property("message").toString() == "hi"; }, 5));
    // There is text in the form now, so only the missing sign-in can be holding the button back.
    EXPECT_FALSE(item("support.form.send")->isEnabled());
    // Signed in later, the form opened for nobody refuses to send.
    signIn("user-1", false);
    // The account's change signal reaches the open form and enables the button. The owner is
    // compared only when it is pressed.
    ASSERT_TRUE(waitFor([&] { return item("support.form.send")->isEnabled(); }, 5));
    input.click(item("support.form.send"));
    ASSERT_TRUE(waitFor([&] { return shown(item("support.form.result")); }, 10));
    EXPECT_EQ(supportText(item("support.form.result")), "계정이 바뀌었어요. 화면을 닫고 다시 작성해 주세요.");
    // The refusal is made on this side, so the service must not have seen a request.
    EXPECT_TRUE(reports().empty());
}

TEST_F(SupportViewsTest, TheOperatorSeesTheDashboardAndOpensTheWebPage) {
    ZORVIK_REQUIRE_QT(app);
    signIn("operator-1", true);
    // The figures are chosen for their edge cases. No frame samples together with a truncated
    // count gives the text for no usable figure, while usage with 12 samples gives "640 ms · 12
    // 표본". An oldest deletion of 5000 s is over the hour of 3600 s, so the warning row appears
    // even though no deletion is pending.
    origin.account().setOperationsSnapshot(Platform::Json::parse(std::string(R"({
        "observedAt": 1735689600, "accounts": 1000000, "recentlySeenDevices": 42, "activeSessions": 3,
        "sessionAttempts24h": 17, "pendingDeletions": 0, "oldestDeletionAgeSeconds": 5000,
        "frameSampleCount": 0, "frameSamplesTruncated": true,
        "events24h": [{"event": "session_start", "count": 9}, {"event": "relay_fallback", "count": 2}],
        "usage": {"observedUsers": 7, "openReports": 3, "firstFrameSamples": 12, "p95FirstFrameMs": 640}})")));
    const std::string ticket(64, 'c');
    origin.account().setOperationsTicket(ticket);
    ASSERT_TRUE(show(nullptr, 900));
    ASSERT_TRUE(shown(item("details.operations")));
    // It loads on appearance.
    ASSERT_TRUE(waitFor([&] { return item("operations.row.accounts") != nullptr; }, 20));
    // Every row has a child with the same name for its value, so the row is found first and the
    // value is searched for inside it.
    auto value = [&](const char* id) {
        auto* row = item(id);
        return row ? supportText(findItem(row, "operations.row.value")) : std::string("<missing>");
    };
    EXPECT_EQ(supportText(item("operations.title")), "운영 대시보드");
    EXPECT_EQ(value("operations.row.accounts"), "1000000");
    EXPECT_EQ(value("operations.row.usageP95FirstFrameMs"), "640 ms · 12 표본");
    EXPECT_EQ(value("operations.row.p95FirstFrameMs"), "표본 없음 또는 집계 한도 초과");
    // Event rows are named from "event:" and the event's own name, which keeps them apart from the
    // fixed rows.
    EXPECT_EQ(value("operations.row.event:relay_fallback"), "2");
    ASSERT_TRUE(item("operations.row.deletionWarning"));
    EXPECT_EQ(supportText(findItem(item("operations.row.deletionWarning"), "operations.row.label")),
              "삭제 후처리 1시간 초과 · 공급자 설정 확인");
    EXPECT_TRUE(supportText(item("operations.observed")).starts_with("관측: "));
    EXPECT_FALSE(shown(item("operations.error")));
    // The rows stand in the dashboard's order, once the layout has placed them.
    const std::vector<const char*> order{"operations.row.accounts", "operations.row.openReports",
                                         "operations.row.pendingDeletions", "operations.row.deletionWarning",
                                         "operations.row.p95FirstFrameMs", "operations.row.event:session_start",
                                         "operations.row.event:relay_fallback"};
    EXPECT_TRUE(waitFor(
        [&] {
            // Compares neighbours only, which is enough to prove the whole order. Rows not yet
            // placed can share one position, and the strict comparison then fails and is tried
            // again.
            for (size_t i = 1; i < order.size(); ++i)
                if (!(item(order[i - 1])->y() < item(order[i])->y())) return false;
            return true;
        },
        10));
    EXPECT_EQ(supportText(item("operations.refresh")), "새로고침");
    saveScreenshot(window.get(), "16-operations");

    XInput input;
    ASSERT_TRUE(input.ok());
    input.click(item("operations.web"));
    // The ticket is fetched and the opener started in the background after the click, so the file
    // is the sign that both are done.
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(opened); }, 20));
    std::ifstream in(opened);
    std::string address;
    std::getline(in, address);
    // The ticket stands after the "#". A browser keeps that part to itself and does not send it in
    // the page request.
    EXPECT_EQ(address, origin.baseURL() + "/ops#" + ticket);

    // A failed refresh removes the rows and shows the service's text in orange.
    ::Testing::AccountFixture::Scripted refused;
    // The refusal is scripted for one request only, so just the refresh below meets it and the
    // first load is not touched.
    refused.status = 403;
    refused.body = R"({"error":"operator_not_authorized"})";
    refused.times = 1;
    origin.account().script("GET", "/v1/operations", refused);
    input.click(item("operations.refresh"));
    ASSERT_TRUE(waitFor([&] { return shown(item("operations.error")); }, 20));
    // The text shown is the readable message for the code in the answer, not the code itself.
    EXPECT_EQ(supportText(item("operations.error")), "운영 진단 권한이 없는 기기입니다.");
    EXPECT_TRUE(near(item("operations.error")->property("color").value<QColor>(), QColor("#FF9500"), 4));
    // Old figures must not stay beside an error, where they could be taken for current ones.
    EXPECT_FALSE(item("operations.row.accounts"));
}

// The page is reached from the application's main window: the agent window's "정보·진단" page.
TEST_F(SupportViewsTest, TheApplicationWindowReachesThePage) {
    ZORVIK_REQUIRE_QT(app);
    // Declared before the application, as are the defaults below, so both outlive it. The model is
    // made from this home on request.
    Kaldrevian::Testing::AgentTestHome home;
    home.codeAccess = std::make_shared<Kaldrevian::Testing::CodeAccessSwitches>();
    home.open(home.home.path());
    home.markFirstSetupDone(); // past the first-run flow
    QuorrelixApp::Options options;
    options.bundlePath = "/usr/local/libexec/zorvik";
    options.createModel = [&] { return home.makeModel(); };
    // A settings file of its own keeps the application from reading or changing the real user's
    // settings.
    Platform::UserDefaults appDefaults(home.home.path() / "app-defaults.json");
    options.defaults = &appDefaults;
    options.trayAllowed = false;
    options.updater = std::make_shared<MacUpdater>();
    auto application = QuorrelixApp::make(options);
    auto* main = application->mainWindow();
    ASSERT_TRUE(waitForFrame(main));
    XInput input;
    ASSERT_TRUE(input.ok());
    QQuickItem* tab = nullptr;
    ASSERT_TRUE(waitFor([&] { return (tab = findItem(main, "agent.sidebar.details")) && tab->isVisible(); }, 10));
    EXPECT_EQ(supportText(findItem(main, "agent.sidebar.details.title")), "정보·진단");
    // The home page's copy button stands only while the shared diagnostics hold a log.
    auto* homeCopy = findItem(main, "agent.home.copyLog");
    ASSERT_TRUE(homeCopy);
    // The application uses the shared diagnostics, which may or may not hold a log at this point.
    // The check therefore goes one way only: a visible button needs a log, and a hidden one is
    // accepted.
    if (homeCopy->isVisible()) {
        EXPECT_TRUE(OperationalDiagnostics::shared().lastFailureLog.get().has_value());
    }
    input.click(tab);
    // The page's items may not exist until its tab is chosen, so the lookup is repeated and null
    // is allowed for.
    ASSERT_TRUE(waitFor([&] { auto* d = findItem(main, "details.diagnostics"); return d && d->isVisible(); }, 10));
    EXPECT_TRUE(findItem(main, "diagnostics.copyLog"));
    EXPECT_TRUE(findItem(main, "diagnostics.sharing"));
    // The dashboard block is present in the page but hidden, which is why it can be found and
    // asked for its visibility.
    EXPECT_FALSE(findItem(main, "details.operations")->isVisible()) << "not an operator";
    input.click(findItem(main, "diagnostics.report"));
    ASSERT_TRUE(waitFor([&] { auto* n = findItem(main, "support.form.signInNote"); return n && n->isVisible(); }, 10))
        << "the model's account is signed out";
    saveScreenshot(main, "16-app-details-page");
}

} // namespace
} // namespace Kaldrevian::Interface
