/*
 * Checks the update dialogs twice over: first alone, fed with made-up items and clicked through X
 * input, then joined to a real updater, application and tray that read a signed feed from a
 * loopback server. In the second case one UpdateDialogs object is both the framework's user driver
 * and the place where alerts go. Visibility, replies and menu rows change while the event loop
 * runs, so most steps poll with waitFor before they compare. The app test is one long sequence in
 * which each stage depends on the state left by the one before.
 */
#include "Kaldrevian/Interface/UpdateDialogs.h"
#include "Platform/Core/Bytes.h"

#include "Kaldrevian/Agent/AgentModel.h"
#include "Kaldrevian/Agent/tests/AgentTestHome.h"
#include "Kaldrevian/Diagnostics/MacUpdater.h"
#include "Kaldrevian/Interface/tests/InterfaceTestSupport.h"
#include "Kaldrevian/Interface/QuorrelixApp.h"
#include "Platform/Core/Settings.h"
#include "Platform/Web/HTTPSClient.h"
#include "testing/RequireServer.h"
#include "testing/TempDir.h"
#include "testing/UpdateFeedServer.h"

#include <QAction>
#include <QMenu>
#include <QQuickWindow>

#include <gtest/gtest.h>
#include <fstream>
#include <sstream>

namespace Kaldrevian::Interface {
namespace {

namespace fs = std::filesystem;
using namespace Kaldrevian::Interface::Testing;

// Compared byte for byte with the updater's displayedNotice() and with a tray row further down, so
// a change to the updater's wording has to be made here too.
const std::string readyText = "업데이트가 준비됐습니다. 원격 접속을 마친 뒤 앱에서 준비된 업데이트를 설치하세요.";

// A file that can't be opened gives an empty string, so a missing file shows up as a failed
// comparison and not as an exception.
std::string readInstalledFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}
// The temporary stream is flushed and closed at the end of its own statement, so the content is
// complete before the permissions are set. Missing parent folders are created first.
void writeFile(const fs::path& p, const std::string& text, fs::perms perms = fs::perms(0644)) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    fs::permissions(p, perms);
}
// A null item gives "<missing>", so a failed lookup reads as a clear text mismatch and doesn't
// crash the test.
std::string dialogText(QQuickItem* item) { return item ? item->property("text").toString().toStdString() : "<missing>"; }

// Used for the failure message of the tray check: each row's text with its enabled state, in menu
// order.
std::vector<std::pair<std::string, bool>> rowsOf(QMenu* menu) {
    std::vector<std::pair<std::string, bool>> rows;
    for (auto* action : menu->actions()) rows.emplace_back(action->text().toStdString(), action->isEnabled());
    return rows;
}
// Returns the first row whose text matches exactly, or null. Callers that wait for a row look it
// up again on each poll, because rows and their enabled state follow the updater.
QAction* actionNamed(QMenu* menu, const std::string& name) {
    for (auto* action : menu->actions())
        if (action->text().toStdString() == name) return action;
    return nullptr;
}

// Nothing here downloads the archive. What the view test reads back is the version and build,
// which the dialog joins: "2.0" and "58" become "2.0 (58)".
UpdateItem sampleItem() { return UpdateItem{"https://h/downloads/Zorvik-2.0-x86_64.zip", "2.0", "58", 10, "s"}; }

// One dialogs object goes through all its states in turn. The window pointer is taken once and
// used to the end, so the test also relies on the same window being reused after it was hidden.
TEST(UpdateDialogsView, TheFrameworksDialogAsksThenShowsTheDownloadAndTheOutcomes) {
    ZORVIK_REQUIRE_QT(app);
    auto dialogs = UpdateDialogs::make();
    // Collects the answers in order, so both the value and the number of replies can be checked.
    std::vector<bool> replies;
    dialogs->showUpdateFound(sampleItem(), true, [&](bool install) { replies.push_back(install); });
    auto* window = dialogs->updateWindow();
    ASSERT_TRUE(window);
    ASSERT_TRUE(waitFor([&] { return window->isVisible(); }));
    ASSERT_TRUE(waitForFrame(window));
    EXPECT_EQ(window->title().toStdString(), "Zorvik 업데이트");
    EXPECT_EQ(dialogText(findItem(window, "update.dialog.title")), "Zorvik 업데이트");
    EXPECT_EQ(dialogText(findItem(window, "update.dialog.message")), "2.0 (58) 버전을 설치할까요?");
    auto* install = findItem(window, "update.dialog.install");
    auto* later = findItem(window, "update.dialog.later");
    ASSERT_TRUE(install && later);
    EXPECT_EQ(dialogText(install), "설치");
    EXPECT_EQ(dialogText(later), "나중에");
    EXPECT_TRUE(install->isVisible() && later->isVisible());
    XInput input;
    ASSERT_TRUE(input.ok());
    input.click(later);
    // The click travels through the X server and comes back as an event, so the reply can't be
    // expected right after click() returns.
    ASSERT_TRUE(waitFor([&] { return !replies.empty(); }, 10));
    EXPECT_EQ(replies, std::vector<bool>{false});
    EXPECT_TRUE(waitFor([&] { return !window->isVisible(); }, 10));

    // A second question after the first was answered: it brings the hidden window back and replies
    // through its own callback, which makes the list {false, true}.
    dialogs->showUpdateFound(sampleItem(), true, [&](bool install) { replies.push_back(install); });
    ASSERT_TRUE(waitFor([&] { return window->isVisible(); }));
    ASSERT_TRUE(waitForFrame(window));
    input.click(findItem(window, "update.dialog.install"));
    ASSERT_TRUE(waitFor([&] { return replies.size() == 2; }, 10));
    EXPECT_EQ(replies.back(), true);

    dialogs->showDownloading();
    ASSERT_TRUE(waitFor([&] { return window->isVisible(); }));
    EXPECT_EQ(dialogText(findItem(window, "update.dialog.message")), "업데이트를 내려받고 있어요…");
    EXPECT_TRUE(waitFor([&] { return findItem(window, "update.dialog.progress")->isVisible(); }, 5));
    // The download state has no answer to wait for; it is taken down from the code's side.
    dialogs->dismiss();
    EXPECT_TRUE(waitFor([&] { return !window->isVisible(); }, 10));

    dialogs->showUpToDate();
    ASSERT_TRUE(waitFor([&] { return window->isVisible(); }));
    EXPECT_EQ(dialogText(findItem(window, "update.dialog.message")), "최신 버전을 사용하고 있어요.");
    auto* ok = findItem(window, "update.dialog.ok");
    ASSERT_TRUE(ok);
    EXPECT_EQ(dialogText(ok), "확인");
    // The buttons belong to the state: up to date shows "확인" and has to hide the install button
    // left from the question.
    EXPECT_TRUE(waitFor([&] { return ok->isVisible() && !findItem(window, "update.dialog.install")->isVisible(); }, 5));
    // The window is still open from the state before. The text is compared without waiting, so
    // showError() has to change the message before it returns.
    dialogs->showError("보안 업데이트 주소가 필요합니다.");
    EXPECT_EQ(dialogText(findItem(window, "update.dialog.message")), "보안 업데이트 주소가 필요합니다.");

    // An installation owned by root: the dialog names the update and how to install it.
    replies.clear();
    dialogs->showUpdateFound(sampleItem(), false, [&](bool install) { replies.push_back(install); });
    ASSERT_TRUE(waitForFrame(window));
    EXPECT_NE(dialogText(findItem(window, "update.dialog.detail")).find("sudo zorvik update install"), std::string::npos);
    EXPECT_TRUE(waitFor([&] { return !findItem(window, "update.dialog.install")->isVisible(); }, 5));
    // Closing the window without choosing must still answer the callback, and it answers false,
    // the same as "나중에".
    window->close();
    EXPECT_TRUE(waitFor([&] { return replies == std::vector<bool>{false}; }, 10)) << "closing is later";
}

TEST(UpdateDialogsView, TheAlertIsModalOnAFreeMainWindowElseAWindowOfItsOwn) {
    ZORVIK_REQUIRE_QT(app);
    QQuickWindow main;
    main.resize(600, 400);
    main.show();
    ASSERT_TRUE(waitForFrame(&main));
    bool mainHasDialog = false;
    // Declared after the main window and the flag, so it is destroyed before both; the callback
    // below reads the flag by reference.
    auto dialogs = UpdateDialogs::make();
    dialogs->setMainWindow(&main, [&] { return mainHasDialog; });
    dialogs->showAttention(readyText);
    auto* alert = dialogs->attentionWindow();
    ASSERT_TRUE(alert);
    ASSERT_TRUE(waitForFrame(alert));
    EXPECT_EQ(alert->title().toStdString(), "Zorvik 업데이트");
    EXPECT_EQ(dialogText(findItem(alert, "update.attention.title")), "Zorvik 업데이트");
    EXPECT_EQ(dialogText(findItem(alert, "update.attention.message")), readyText);
    EXPECT_EQ(dialogText(findItem(alert, "update.attention.ok")), "확인");
    EXPECT_EQ(alert->transientParent(), &main);
    EXPECT_EQ(alert->modality(), Qt::WindowModal);
    // The condition is never true, so this just runs the event loop for 0.3 seconds to let the
    // window settle before the screenshot.
    waitFor([] { return false; }, 0.3);
    saveScreenshot(alert, "17-update-attention");

    // The callback reads this flag when an alert is shown, so the next alert sees true. The window
    // is then fetched again, because the second alert need not be the same one.
    mainHasDialog = true;
    dialogs->showAttention("두 번째");
    alert = dialogs->attentionWindow();
    ASSERT_TRUE(alert);
    ASSERT_TRUE(waitForFrame(alert));
    EXPECT_EQ(alert->transientParent(), nullptr);
    EXPECT_EQ(alert->modality(), Qt::NonModal);
    XInput input;
    ASSERT_TRUE(input.ok());
    input.click(findItem(alert, "update.attention.ok"));
    EXPECT_TRUE(waitFor([&] { return !alert->isVisible(); }, 10));
}

// The application with a real updater over a loopback feed: the update found
// by the first probe gets the badge; installed while a connection is active
// it waits with the ready notice; once the connection ended, the tray's
// "준비된 업데이트 설치" exchanges the trees and starts the new executable.
TEST(UpdateInApp, AnUpdateWaitsForTheConnectionToEndThenInstallsTheNewTree) {
    ZORVIK_REQUIRE_QT(app);
    // The tray host has to be running before the application below puts its icon there. Without a
    // host the test reports the missing server and ends.
    TrayHost tray;
    std::string why;
    if (!tray.start(&why)) {
        ZORVIK_SERVER_UNAVAILABLE(why);
        return;
    }
    ::Testing::UpdateFeedServer server;
    // Trusts the loopback server's own authority. The framework gets a plain pointer to this
    // client, so the client must outlive the updater.
    Platform::Web::HTTPSClient client(Platform::Web::TLSTrust::customCA(server.caPEM()));
    // One key signs both the feed and the archive; its public half reaches the updater through the
    // plist below.
    const auto key = Platform::Crypto::Ed25519PrivateKey::generate();
    ::Testing::TempDir scratch("update-in-app");
    const fs::path install = scratch.path() / "libexec" / "zorvik";
    // The installed tree is build 1 with a script that prints "old". The archive carries build 58,
    // whose script prints "new", so the file content tells which tree is in place.
    writeFile(install / "zorvik", "#!/bin/sh\necho old\n", fs::perms(0755));
    writeFile(install / "Info.json", "{\"CFBundleVersion\": \"1\"}\n");
    const std::string feedPath = "/updates/mac-beta.xml";
    const std::string archivePath = "/downloads/Zorvik-2.0-" + std::string(updateArchitecture()) + ".zip";
    const auto archive = ::Testing::zipArchive(::Testing::applicationTree("58", "2.0"));
    // The feed names the archive's real byte count and signature, so the archive has to be built
    // first.
    const std::string xml = ::Testing::feedXML({"58", "2.0", server.origin() + archivePath, std::to_string(archive.size()),
                                                ::Testing::signatureText(key, archive)});
    server.serve(feedPath, xml);
    // Signs exactly the bytes served above; a change to the XML after this point would no longer
    // match its signature.
    server.serve(feedPath + ".sig", ::Testing::signatureText(key, Platform::Bytes(xml.begin(), xml.end())));
    server.serve(archivePath, archive);

    auto object = Platform::Json::Value::object();
    object.set("ZorvikUpdateFeedURL", server.origin() + feedPath);
    object.set("ZorvikUpdatePublicKey", Platform::base64Encode(key.publicKey()));
    Platform::InfoPlist plist(object);
    auto dialogs = UpdateDialogs::make();
    std::vector<fs::path> relaunched;
    MacUpdater::Options o;
    o.info = &plist;
    o.showAlert = [&](const std::string& m) { dialogs->showAttention(m); };
    // Called by the updater with the feed address and key it read from the plist. The lambda
    // captures locals by reference, so they must live as long as the updater.
    o.makeFramework = [&](const MacUpdater::Configuration& config) {
        ZorvikUpdateFramework::Options f;
        f.feedURL = config.feedURL;
        f.publicKey = config.publicKey;
        f.runningVersion = "1";
        f.installFolder = install;
        f.client = &client;
        f.userDriver = dialogs;
        // Records the path and reports success without starting a process, which lets the test
        // observe the relaunch and go on.
        f.relaunch = [&](const fs::path& executable, std::string*) {
            relaunched.push_back(executable);
            return true;
        };
        return std::make_shared<ZorvikUpdateFramework>(f);
    };
    auto updater = MacUpdater::make(o);
    ASSERT_TRUE(updater->configured.get());

    Kaldrevian::Testing::AgentTestHome home;
    home.codeAccess = std::make_shared<Kaldrevian::Testing::CodeAccessSwitches>();
    QuorrelixApp::Options options;
    options.bundlePath = "/usr/local/libexec/zorvik";
    options.createModel = [&] { return home.makeModel(); };
    Platform::UserDefaults defaults(home.home.path() / "app-defaults.json");
    options.defaults = &defaults;
    options.trayAllowed = true;
    options.updater = updater;
    options.updateDialogs = dialogs;
    auto application = QuorrelixApp::make(options);
    auto model = application->startup().model.get();
    ASSERT_TRUE(model);
    // blocked() follows the model's connection state once the application has joined the updater
    // to the model, so this comes before the checks that use it.
    ASSERT_TRUE(waitFor([&] { return application->updaterWirings() > 0; }));
    ASSERT_TRUE(waitFor([&] { return updater->availability.get().version == std::optional<std::string>("2.0 (58)"); }, 60));
    // The version can be known while the probe is still marked as running. Waiting for its end
    // keeps it apart from the interactive check below.
    ASSERT_TRUE(waitFor([&] { return !updater->availability.get().probe; }, 60));
    ASSERT_TRUE(waitFor([&] { return !updater->installation.blocked(); }, 10)) << "the test home starts with no connection";

    // The interactive check while nothing is connected: the framework's dialog.
    updater->checkForUpdates();
    ASSERT_TRUE(waitFor([&] { return dialogs->updateDialogVisible(); }, 60));
    auto* window = dialogs->updateWindow();
    ASSERT_TRUE(window);
    ASSERT_TRUE(waitForFrame(window));
    EXPECT_EQ(dialogText(findItem(window, "update.dialog.message")), "2.0 (58) 버전을 설치할까요?");
    waitFor([] { return false; }, 0.3);
    saveScreenshot(window, "17-update-dialog");

    // A viewer's connection starts before the user answers.
    model->busy = true;
    // Checked without waiting: setting busy has to block the installation at once, or the click
    // below could still install.
    ASSERT_TRUE(updater->installation.blocked());
    XInput input;
    ASSERT_TRUE(input.ok());
    input.click(findItem(window, "update.dialog.install"));
    // The user's yes is kept, not lost: the update is deferred, while the old script is still in
    // place and nothing was relaunched.
    ASSERT_TRUE(waitFor([&] { return updater->installation.deferred.get(); }, 60));
    EXPECT_EQ(updater->displayedNotice(), readyText);
    EXPECT_FALSE(updater->installation.installing.get());
    EXPECT_TRUE(relaunched.empty());
    EXPECT_EQ(readInstalledFile(install / "zorvik"), "#!/bin/sh\necho old\n");
    waitFor([] { return false; }, 0.3);
    EXPECT_FALSE(dialogs->attentionWindow()) << "no alert while blocked";
    EXPECT_TRUE(waitFor([&] { return !dialogs->updateDialogVisible(); }, 10));

    // The tray: the badge, the found version and the prepared install, which waits.
    auto* menu = application->trayMenu();
    ASSERT_TRUE(menu);
    // The row must exist and be disabled at the same time. It is looked up on each poll, and a
    // timeout prints the rows that were there.
    ASSERT_TRUE(waitFor([&] {
        auto* a = actionNamed(menu, "준비된 업데이트 설치");
        return a && !a->isEnabled();
    }, 10)) << ::testing::PrintToString(rowsOf(menu));
    ASSERT_TRUE(actionNamed(menu, "업데이트 설치… · 2.0 (58)"));
    EXPECT_TRUE(actionNamed(menu, readyText)) << "the notice row";
    menu->popup(QPoint(40, 40));
    ASSERT_TRUE(waitFor([&] { return menu->isVisible(); }, 10));
    waitFor([] { return false; }, 0.3);
    saveScreenshot(menu->grab().toImage(), "17-tray-update-row");
    menu->hide();

    // The session ends; the tray's row installs and relaunches into the new tree.
    model->busy = false;
    QAction* installRow = nullptr;
    // Finds the row afresh and keeps the pointer from the poll that succeeded, so trigger() acts
    // on a row that is enabled now.
    ASSERT_TRUE(waitFor([&] {
        installRow = actionNamed(menu, "준비된 업데이트 설치");
        return installRow && installRow->isEnabled();
    }, 10));
    installRow->trigger();
    // The relaunch comes after the trees were exchanged, so once it is recorded the new files can
    // be read at the old path. On a timeout the updater's notice explains the failure.
    ASSERT_TRUE(waitFor([&] { return relaunched.size() == 1; }, 60)) << updater->displayedNotice().value_or("");
    EXPECT_EQ(relaunched[0], install / "zorvik");
    EXPECT_EQ(readInstalledFile(install / "zorvik"), "#!/bin/sh\necho new\n");
    EXPECT_EQ(Platform::InfoPlist::load(install / "Info.json").string("CFBundleVersion"), std::string("58"));
    // Both are dropped before the locals they point to, such as the client, the plist and the
    // defaults, go out of scope.
    application.reset();
    updater.reset();
}

} // namespace
} // namespace Kaldrevian::Interface
