// The first-run flow's logic over the real host model in a scratch home, on
// the virtual-time loop: the facts, the observers, the folder-check cycle, the
// background registration and the record writes.
#include "Kaldrevian/Agent/tests/AgentModelTestSupport.h"
#include "Kaldrevian/Displays/MacClosedDisplayController.h"
#include "Kaldrevian/Interface/MacFirstSetupFlow.h"
#include "Kaldrevian/Interface/MacFolderAccessCheck.h"
#include "Platform/Core/Clock.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/inotify.h>
#include <unistd.h>

namespace Kaldrevian::Interface {
namespace {

namespace fs = std::filesystem;
using S = MacFirstSetupState::Step;
using Status = Platform::Session::BackgroundItemStatus;
using Platform::MainActor::loop;

// The step's name as text, so a failed expectation prints a word such as "screen" instead of an
// enum value.
std::string name(S step) { return MacFirstSetupState::name(step); }

// Each case builds a folder laid out as the kernel's: one subfolder per power supply, one small
// file per attribute. The texts end in a newline, as the system's do, so a comparison that did not
// allow for it would miss "Battery".
TEST(HasInternalBattery, PowerSupplyEntries) {
    const struct {
        const char* name;
        std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> entries;
        bool expected;
    } cases[] = {
        {"no entries", {}, false},
        {"mains only", {{"AC", {{"type", "Mains\n"}}}}, false},
        {"a battery of the system", {{"AC", {{"type", "Mains\n"}}}, {"BAT0", {{"type", "Battery\n"}, {"scope", "System\n"}}}}, true},
        {"a battery without a scope", {{"BAT0", {{"type", "Battery\n"}}}}, true},
        {"only a device's battery", {{"hidpp_battery_0", {{"type", "Battery\n"}, {"scope", "Device\n"}}}}, false},
        {"a USB port and a mouse", {{"ucsi-source-psy", {{"type", "USB\n"}}}, {"mouse", {{"type", "Battery\n"}, {"scope", "Device\n"}}}}, false},
    };
    for (const auto& c : cases) {
        // A new folder for each case, so no entry of an earlier case is counted. With no entries
        // the folder still exists and is readable, which gives false; a folder that is missing
        // gives true further down.
        SCOPED_TRACE(c.name);
        ::Testing::TempDir sys{"power-supply"};
        for (const auto& [entry, files] : c.entries) {
            fs::create_directories(sys / entry);
            for (const auto& [file, text] : files) std::ofstream(sys / entry / file) << text;
        }
        EXPECT_EQ(hasInternalBattery(sys.path()), c.expected);
    }
    ::Testing::TempDir sys{"power-supply-unreadable"};
    fs::create_directories(sys / "BAT0"); // no type to read
    EXPECT_TRUE(hasInternalBattery(sys.path())) << "an unreadable entry counts as a laptop";
    EXPECT_TRUE(hasInternalBattery(sys / "missing")) << "an unreadable folder counts as a laptop";
}

// The rows fix the precedence: a running check hides earlier results, and a denied folder wins
// over an unavailable one. The number of results matters too: readable, missing, readable asks for
// a folder, while readable and missing alone give unknown.
TEST(FileActionsRule, FirstRuleThatApplies) {
    using F = MacFirstSetupState::FolderCheck;
    using R = FileActionsRule::Status;
    const struct {
        const char* name;
        std::vector<F> results;
        bool checking;
        R expected;
    } cases[] = {
        {"nothing yet", {}, false, R::allow},
        {"checking", {}, true, R::checking},
        {"checking over earlier results", {F::denied, F::readable, F::readable}, true, R::checking},
        {"one denied among an unavailable one", {F::readable, F::denied, F::unavailable}, false, R::denied},
        {"readable, missing, readable", {F::readable, F::missing, F::readable}, false, R::chooseFolder},
        {"one unavailable", {F::readable, F::unavailable, F::readable}, false, R::unknown},
        {"one result", {F::readable}, false, R::unknown},
        {"two results", {F::readable, F::missing}, false, R::unknown},
    };
    // Compared as int because the scoped enum has no stream operator; a failure then shows two
    // numbers beside the case's name.
    for (const auto& c : cases) EXPECT_EQ(int(FileActionsRule::choose(c.results, c.checking)), int(c.expected)) << c.name;
}

TEST(MacFirstSetupFlowTexts, TheTenTitlesAndDescriptions) {
    const std::pair<S, std::pair<const char*, const char*>> texts[] = {
        {S::welcome, {"다른 기기에서 이 Mac을 사용할 준비를 해요", "안내에 따라 Mac 권한을 허용하고 같은 Apple 계정으로 로그인하면 돼요."}},
        {S::screen, {"Mac 화면과 소리를 공유해 주세요", "시스템 설정에서 Zorvik의 화면 및 시스템 오디오 기록을 켜 주세요."}},
        {S::accessibility, {"키보드와 마우스 조작을 허용해 주세요", "시스템 설정의 손쉬운 사용에서 Zorvik을 허용해 주세요."}},
        {S::files,
         {"이 Mac의 파일 접근을 준비해 주세요",
          "다른 기기에서 이 컴퓨터의 파일을 보려면 Zorvik이 바탕화면, 문서, 다운로드 폴더를 열 수 있어야 해요. ‘파일 접근 "
          "허용’을 누르면 바로 확인하고, 모두 열리면 자동으로 다음 단계로 넘어가요."}},
        {S::background,
         {"자동 실행과 연결 대기를 준비해요", "Mac 로그인 시 자동 실행을 준비하고, 노트북은 덮개를 닫고 사용할 백그라운드 기능도 승인해요."}},
        {S::restart, {"권한 적용을 위해 앱을 다시 열어요", "다시 열면 허용한 권한과 화면 캡처를 확인해요."}},
        {S::capture, {"화면 공유를 확인해요", "실제로 Mac 화면을 읽을 수 있는지 확인해요."}},
        {S::login, {"같은 Apple 계정으로 로그인해 주세요", "다른 기기에서도 같은 계정으로 로그인하면 연결할 수 있어요."}},
        {S::connecting, {"원격 연결을 준비하고 있어요", "연결 대기 상태가 확인되면 자동으로 완료돼요."}},
        {S::complete, {"이 Mac을 사용할 준비가 끝났어요", "내 컴퓨터 목록에서 다른 기기를 선택할 수 있어요."}},
    };
    for (const auto& [step, t] : texts) {
        // STREQ compares the characters; EXPECT_EQ on two const char* would compare addresses.
        EXPECT_STREQ(MacFirstSetupFlow::title(step), t.first) << name(step);
        EXPECT_STREQ(MacFirstSetupFlow::description(step), t.second) << name(step);
    }
}

// The main application's item as a script: a status and what a registration answers.
class ScriptedItem : public Platform::Session::AppService {
public:
    // What status() answers. A registration changes it only when afterRegister is set.
    Status current = Status::notRegistered;
    // Independent of failure: with both empty, a registration reports no error and yet leaves the
    // status at notRegistered, the case RetryBackground begins with.
    std::optional<Status> afterRegister;
    std::optional<Failure> failure;
    // Counts calls, failed ones included.
    int registers = 0;
    Status status() override { return current; }
    std::optional<Failure> registerService() override {
        ++registers;
        if (afterRegister) current = *afterRegister;
        return failure;
    }
    std::optional<Failure> unregisterService() override { return std::nullopt; }
};

// Builds the flow over a real model with a scripted login item. The folder check is held here as
// well as in the flow, so that a test can swap its probe and read its results.
class FirstSetupFlow : public Kaldrevian::Testing::AgentHome {
protected:
    // Declared before the model and the flow, so it is destroyed after them and virtual time lasts
    // as long as they do.
    Platform::ScopedVirtualClock clock;
    std::shared_ptr<AgentModel> model;
    std::shared_ptr<ScriptedItem> item = std::make_shared<ScriptedItem>();
    std::shared_ptr<MacFolderAccessCheck> files;
    std::shared_ptr<MacFirstSetupFlow> flow;
    // Read through the callback passed to create(), and read once there: a test that needs a
    // laptop has to set it before the flow is made.
    bool battery = false;

    void SetUp() override {
        AgentHome::SetUp();
        // With both permissions granted and the three folders present, a record that is merely
        // started goes past the screen and accessibility steps and stops at files. Tests of an
        // earlier step take a permission away before start().
        screenGranted = postingGranted = true;
        for (const char* f : {"Desktop", "Documents", "Downloads"}) fs::create_directories(home / f);
    }
    void TearDown() override {
        // The flow holds a shared reference to the model, so resetting the model first would not
        // release it. Both references are dropped before the base's TearDown runs.
        flow.reset();
        model.reset();
        AgentHome::TearDown();
    }
    // A new installation: the model starts the flow.
    void start(const std::function<void(MacFirstSetupState&)>& stored = {}) {
        // The record has to be on disk before makeModel(), because the model takes its first setup
        // state from there. Without a callback nothing is saved, and the model is expected to
        // activate the flow by itself.
        if (stored) {
            MacFirstSetupState s;
            s.active = true;
            stored(s);
            MacFirstSetupState::save(*defaults, s);
        }
        model = makeModel();
        drain();
        ASSERT_TRUE(model->firstSetup().active);
        files = MacFolderAccessCheck::create({home.path(), home / ".config"});
        flow = MacFirstSetupFlow::create({model, item, files, [this] { return battery; }});
        // The first values are taken and the first refresh runs here, so a stored request or
        // verdict can already have started a folder check when start() returns.
        flow->appeared();
        drain();
    }
    // Opens the defaults file anew instead of asking the model, so an expectation on it shows that
    // the change was saved and not just held in memory.
    MacFirstSetupState stored() { return MacFirstSetupState::load(Platform::UserDefaults(defaults->file())); }
    // Runs the loop until the condition holds, and gives false after 20 seconds. A folder check
    // needs this rather than drain(), since its probe works off the main thread.
    bool settled(const std::function<bool()>& done) { return loop().runUntil(done, Platform::seconds(20)); }
};

TEST_F(FirstSetupFlow, GrantingScreenRecordingMovesOnWithoutAClick) {
    screenGranted = false;
    start([](MacFirstSetupState& s) { s.started = true; });
    EXPECT_EQ(name(flow->currentStep()), "screen");
    // Changes only what the next permission query answers; refreshPermissions() makes the model
    // ask. Accessibility is granted already, so the flow goes from screen straight to files.
    screenGranted = true;
    model->refreshPermissions();
    drain();
    EXPECT_EQ(name(flow->currentStep()), "files");
    EXPECT_FALSE(stored().fileAccessRequested) << "no action ran";
}

TEST_F(FirstSetupFlow, TheFolderCheckCycle) {
    start([](MacFirstSetupState& s) { s.started = true; });
    ASSERT_EQ(name(flow->currentStep()), "files");
    EXPECT_FALSE(flow->waitingForFileCheck.get()) << "no check before the settings were asked for";
    EXPECT_FALSE(files->checking.get());

    // "파일 접근 허용" checks the folders at once: no settings pane, no focus change to wait for.
    Platform::LogCapture logs;
    // The next three expectations run without a drain: the request is saved, and the wait and the
    // check have begun, by the time the call returns.
    flow->openFullDiskAccess();
    EXPECT_TRUE(stored().fileAccessRequested);
    EXPECT_TRUE(flow->waitingForFileCheck.get());
    EXPECT_TRUE(files->checking.get());
    // Waits for both flags: checking belongs to the folder check and waitingForFileCheck to the
    // flow, which clears its own when it has taken in the result.
    ASSERT_TRUE(settled([&] { return !files->checking.get() && !flow->waitingForFileCheck.get(); }));
    EXPECT_FALSE(logs.contains("x-apple")) << "no other system's settings address";
    ASSERT_TRUE(model->fileSharingConfigured());
    EXPECT_TRUE(flow->fileChecksRevalidated.get());
    EXPECT_TRUE(stored().fileVerified);
    EXPECT_EQ(name(flow->currentStep()), "background");
}

// A folder the user may not open keeps the step, and the flow names it with
// its path and what to change on this desktop.
TEST_F(FirstSetupFlow, ADeniedFolderIsNamedWithWhatToChange) {
    // Taken away before the flow exists, so no check can see the folder readable first.
    fs::permissions(home / "Documents", fs::perms::none);
    start([](MacFirstSetupState& s) { s.started = true; });
    // Root opens a mode-000 folder anyway: run as root, the probe answers what
    // the kernel answers any other user (EACCES for Documents).
    const bool root = ::geteuid() == 0;
    if (root) {
        const std::string documents = (home / "Documents").string();
        files->probe = [documents, this] {
            // The real probe still runs and only the entry for Documents is changed, so names,
            // paths and the other two results stay as found.
            auto found = MacFolderAccessCheck::probeStandardFolders(home.path(), home / ".config");
            for (auto& r : found)
                if (r.path == documents) r.access = MacFolderAccessResult::Access::denied;
            return found;
        };
    }
    flow->openFullDiskAccess();
    ASSERT_TRUE(settled([&] { return !files->checking.get() && !flow->waitingForFileCheck.get(); }));
    // Given back as soon as the check has ended. The expectations below use the results already
    // taken, and the second check needs the folder readable.
    fs::permissions(home / "Documents", fs::perms::owner_all);
    // An empty probe means the check's own one, which now finds Documents open for root too.
    if (root) files->probe = nullptr;
    EXPECT_EQ(name(flow->currentStep()), "files");
    const auto advice = folderAccessAdvice(files->results.get(), false);
    // One line for the denied folder and one for the remedy; the two readable folders add nothing.
    ASSERT_EQ(advice.size(), 2u);
    EXPECT_EQ(advice[0], "‘문서’ 폴더를 열 권한이 없어요: " + (home / "Documents").string());
    EXPECT_NE(advice[1].find("chmod u+rx"), std::string::npos) << advice[1];
    // With the mode given back, "다시 확인" passes and the flow moves on.
    flow->startFileCheckIfNeeded();
    ASSERT_TRUE(settled([&] { return !files->checking.get() && !flow->waitingForFileCheck.get(); }));
    EXPECT_EQ(name(flow->currentStep()), "background");
}

// A missing folder is no problem to report: the first list gives no lines, even when sandboxed.
// Otherwise the folders' lines come first, in the order of the results, and the remedies after
// them.
TEST(FolderAccessAdvice, OneLinePerFolderThenWhatToChange) {
    using A = MacFolderAccessResult::Access;
    const std::vector<MacFolderAccessResult> fine{{"바탕화면", A::readable, "/h/Desktop"},
                                                  {"문서", A::missing, "/h/Documents"},
                                                  {"다운로드", A::readable, "/h/Downloads"}};
    EXPECT_TRUE(folderAccessAdvice(fine, true).empty());
    const std::vector<MacFolderAccessResult> mixed{{"바탕화면", A::denied, "/h/Desktop"},
                                                   {"문서", A::unavailable, "/h/Documents"},
                                                   {"다운로드", A::readable, "/h/Downloads"}};
    const auto plain = folderAccessAdvice(mixed, false);
    // Two folder lines and two remedies. A denied folder alone gives two lines, as in the test
    // above; the unavailable one adds its own line and the hint about user-dirs.dirs.
    ASSERT_EQ(plain.size(), 4u);
    EXPECT_EQ(plain[0], "‘바탕화면’ 폴더를 열 권한이 없어요: /h/Desktop");
    EXPECT_EQ(plain[1], "‘문서’ 폴더를 확인하지 못했어요: /h/Documents");
    EXPECT_NE(plain[2].find("sudo chown"), std::string::npos);
    EXPECT_NE(plain[3].find("user-dirs.dirs"), std::string::npos);
    // Sandboxed, the desktop portal is where the folders are allowed.
    const auto sandboxed = folderAccessAdvice(mixed, true);
    // The same two folder lines, then three remedies instead of two, with the portal's at index 3.
    ASSERT_EQ(sandboxed.size(), 5u);
    EXPECT_NE(sandboxed[3].find("포털"), std::string::npos) << sandboxed[3];
    ::Testing::TempDir dir{"sandbox-marker"};
    // The marker's path is a parameter, so the answer does not depend on whether the tests
    // themselves run in a sandbox.
    EXPECT_FALSE(runsSandboxed(dir / ".flatpak-info"));
    std::ofstream(dir / ".flatpak-info") << "[Application]\n";
    EXPECT_TRUE(runsSandboxed(dir / ".flatpak-info"));
}

// Past the sign-in without it showing (the computer was signed in already):
// the flow says so instead of skipping it silently.
class FirstSetupSignInPassage : public FirstSetupFlow {
protected:
    // From the capture check to "connecting", signed in before it passed or on the sign-in step.
    void pass(bool signedInFirst) {
        // Putting off files and background leaves the capture check as the first open step, next
        // to the sign-in, without any folder check or registration.
        start([](MacFirstSetupState& s) {
            s.started = true;
            s.fileDeferred = true;
            s.backgroundDeferred = true;
        });
        ASSERT_EQ(name(flow->currentStep()), "capture");
        const CloudCredential credential{"token", "device-1", "user-1", 4'000'000'000, std::nullopt, std::nullopt};
        // Set before the capture passes and without a drain between, so the flow sees both at once
        // and goes from capture to connecting; login is at no time the current step.
        if (signedInFirst) model->cloud->credential = credential;
        model->screenCaptureVerified = true;
        drain();
        if (!signedInFirst) {
            // The drain above let the flow reach login with no credential, so the step counts as
            // shown before the sign-in arrives.
            ASSERT_EQ(name(flow->currentStep()), "login");
            model->cloud->credential = credential;
            drain();
        }
        EXPECT_EQ(name(flow->currentStep()), "connecting");
    }
};

TEST_F(FirstSetupSignInPassage, ASignInThatWasAlreadyDoneIsSaid) {
    pass(true);
    EXPECT_TRUE(flow->loginSkipped.get());
}

TEST_F(FirstSetupSignInPassage, ASignInOnItsStepNeedsNoWord) {
    pass(false);
    EXPECT_FALSE(flow->loginSkipped.get());
}

TEST_F(FirstSetupFlow, AStoredVerdictAloneDoesNotPassAndAFailedOneStays) {
    // A relaunch: the stored verdict starts a check, the files step shows until it passes again.
    fs::remove_all(home / "Downloads");
    // A plain file under the folder's name makes the result unavailable, where an absent folder
    // would be missing. The old folder has to be removed first, or the file could not be created.
    std::ofstream(home / "Downloads") << "a file, not a folder";
    start([](MacFirstSetupState& s) {
        s.started = true;
        s.fileVerified = true;
    });
    EXPECT_EQ(name(flow->currentStep()), "files");
    EXPECT_TRUE(flow->waitingForFileCheck.get()) << "the first refresh starts the check";
    ASSERT_TRUE(settled([&] { return !flow->waitingForFileCheck.get(); }));
    EXPECT_FALSE(flow->fileChecksRevalidated.get());
    // The stored true is overwritten, so a failed check also withdraws an earlier verdict for the
    // next launch.
    EXPECT_FALSE(stored().fileVerified) << "an unavailable folder";
    EXPECT_EQ(name(flow->currentStep()), "files");
}

TEST_F(FirstSetupFlow, ACheckThatEndsAfterDeferringChangesNothing) {
    start([](MacFirstSetupState& s) {
        s.started = true;
        s.fileAccessRequested = true;
    });
    // Hold the check until the file step is put off.
    std::atomic<bool> release{false};
    files->probe = [&] {
        // At most 3000 waits of 10 ms, about 30 seconds, so a test that stops early does not leave
        // the probe waiting forever.
        for (int i = 0; i < 3000 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // All three readable, a result that would normally pass the step; what keeps it out of the
        // record below can only be the deferral.
        return std::vector<MacFolderAccessResult>{{"바탕화면", MacFolderAccessResult::Access::readable},
                                                  {"문서", MacFolderAccessResult::Access::readable},
                                                  {"다운로드", MacFolderAccessResult::Access::readable}};
    };
    flow->refresh();
    ASSERT_TRUE(flow->waitingForFileCheck.get());
    // Ends the flow's wait at once, although the probe is still held; the check itself runs on
    // until it is released.
    flow->deferFiles();
    EXPECT_FALSE(flow->waitingForFileCheck.get());
    EXPECT_TRUE(stored().fileDeferred);
    EXPECT_EQ(name(flow->currentStep()), "background");
    release = true;
    // The probe refers to this test's local variable, so the check has to end before the test
    // does. The drain after it lets the flow's observers react, so the expectations below are not
    // merely early.
    ASSERT_TRUE(settled([&] { return !files->checking.get(); }));
    drain();
    EXPECT_FALSE(flow->fileChecksRevalidated.get());
    EXPECT_FALSE(stored().fileVerified);
}

// prerequisitesReady is derived from the current step, not kept from launch to launch: the stored
// true is cleared at capture, set at login and cleared again when the flow falls back to screen.
TEST_F(FirstSetupFlow, PrerequisitesFollowTheStepAndCaptureLossGoesBack) {
    start([](MacFirstSetupState& s) {
        s.started = true;
        s.fileDeferred = true;
        s.backgroundDeferred = true;
        s.prerequisitesReady = true; // from an earlier launch
    });
    EXPECT_EQ(name(flow->currentStep()), "capture");
    EXPECT_FALSE(stored().prerequisitesReady) << "cleared at start, and not yet at login";
    model->setScreenCaptureVerified(true);
    drain();
    ASSERT_EQ(name(flow->currentStep()), "login");
    EXPECT_TRUE(stored().prerequisitesReady) << "set again at login";
    EXPECT_FALSE(model->sharing.get()) << "not signed in: no hosting starts";
    // "다시 확인" runs only while active with the prerequisites ready.
    flow->retryConnection();

    // Losing screen recording goes back to the screen step, and the prerequisites with it.
    screenGranted = false;
    model->refreshPermissions();
    drain();
    // The earliest unmet step wins, so the flow goes back past files and background although both
    // are still deferred.
    EXPECT_EQ(name(flow->currentStep()), "screen");
    EXPECT_FALSE(stored().prerequisitesReady);
}

TEST_F(FirstSetupFlow, RetryBackground) {
    start([](MacFirstSetupState& s) { s.started = true; s.fileDeferred = true; });
    ASSERT_EQ(name(flow->currentStep()), "background");
    // A status of 0 after the registration, without a diagnostic.
    flow->retryBackground();
    EXPECT_EQ(item->registers, 1);
    // The item reported no failure but its status is still notRegistered, so the line falls back
    // to the status number, 0.
    EXPECT_EQ(flow->backgroundFailures(), std::vector<std::string>{"자동 실행: macOS 상태 0"});
    EXPECT_EQ(Platform::UserDefaults(defaults->file()).boolean("host.loginItemDefaultHandled"), std::optional<bool>(true));
    // A desktop computer shows no closed-lid line, whatever the helper's failure.
    model->closedDisplay->registrationFailure = std::string("not found");
    EXPECT_EQ(flow->backgroundFailures().size(), 1u);
    battery = true;
    EXPECT_EQ(flow->backgroundFailures().size(), 1u) << "read once, when the flow was made";
    // Registered: no failure, and the step passes.
    item->afterRegister = Status::enabled;
    flow->retryBackground();
    EXPECT_TRUE(flow->backgroundFailures().empty());
    // Without a battery the login item alone makes the background step ready, even with the
    // helper's failure still set. Files were put off, so capture is next.
    EXPECT_EQ(name(flow->currentStep()), "capture");
}

TEST_F(FirstSetupFlow, RetryBackgroundWithTheRealItemInAFolderThatCannotBeWritten) {
    // A plain file where the autostart folder should be: no user can write the entry.
    fs::create_directories(home / "config");
    // Creating an entry below a plain file fails for root as well, which removing write permission
    // from a folder would not ensure.
    std::ofstream(home / "config" / "autostart") << "not a folder";
    model = makeModel();
    drain();
    auto real = std::make_shared<Platform::Session::AutostartLoginItem>(Platform::Session::AutostartLoginItem::Places{
        home / "config" / "autostart", fs::path("/opt/zorvik/libexec/zorvik/zorvik"), std::nullopt});
    files = MacFolderAccessCheck::create({home.path(), home / ".config"});
    // Before create(), which reads it once; set later, the helper's line would not appear.
    battery = true;
    flow = MacFirstSetupFlow::create({model, real, files, [this] { return battery; }});
    flow->appeared();
    model->closedDisplay->registrationFailure = std::string("org.freedesktop.DBus.Error.NoServer (2)");
    flow->retryBackground();
    const auto failures = flow->backgroundFailures();
    ASSERT_EQ(failures.size(), 2u);
    // rfind with position 0 tests for a prefix. Only the fixed start is compared, as the rest is
    // the error's own text.
    EXPECT_EQ(failures[0].rfind("자동 실행: generic (", 0), 0u) << failures[0];
    EXPECT_EQ(failures[1].rfind("덮개 유지용 도우미: ", 0), 0u) << failures[1];
}

TEST_F(FirstSetupFlow, FinishWritesTheRecordOnce) {
    start([](MacFirstSetupState& s) {
        s.started = true;
        s.fileDeferred = true;
        s.backgroundDeferred = true;
    });
    // Opened after start(), so the saves made while setting up are not counted. Non-blocking, so
    // the read loop below ends when the queue is empty instead of waiting for another event.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // The folder is watched, not the file: a save that renames a new file into place replaces the
    // file, and a watch on the old one would not report the next.
    ASSERT_GE(::inotify_add_watch(watch, defaults->file().parent_path().c_str(), IN_MOVED_TO | IN_CLOSE_WRITE), 0);
    flow->finish();
    int writes = 0;
    // Aligned for inotify_event, since the bytes are read through a pointer to that type. One read
    // can return several events.
    alignas(inotify_event) char buffer[8192];
    for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;)
        for (char* p = buffer; p < buffer + n;) {
            auto* e = reinterpret_cast<inotify_event*>(p);
            // Counts only renames onto the defaults file; writes to a temporary file and events
            // without a name (len 0) are passed over.
            if (e->len && std::string(e->name) == defaults->file().filename().string() && (e->mask & IN_MOVED_TO)) ++writes;
            // Events vary in length: the header is followed by len bytes of padded name. With a
            // 16-byte header and len 32 the next event starts 48 bytes on.
            p += sizeof(inotify_event) + e->len;
        }
    ::close(watch);
    // completed and active both change, so two separate saves would count 2 and could leave a
    // half-finished record between them.
    EXPECT_EQ(writes, 1) << "one save";
    const auto record = stored();
    EXPECT_TRUE(record.completed);
    EXPECT_FALSE(record.active);
}

} // namespace
} // namespace Kaldrevian::Interface
