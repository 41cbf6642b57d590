/*
 * Checks the rules that govern startup, updates and windows, using plain values, counters and
 * lambdas where the application would have a model or a real window. The startup gate and the
 * updater's hooks share one counting model type, which shows how often they created, prepared or
 * resumed it. The window registry gets handles that only count, so its bookkeeping is tested apart
 * from any window system.
 */
#include "Kaldrevian/Interface/ApplicationScenes.h"
#include "Kaldrevian/Interface/BundleLocation.h"
#include "Kaldrevian/Interface/MacStartupGate.h"
#include "Kaldrevian/Interface/WindowRegistry.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/RunLoop.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace Kaldrevian::Interface {
namespace {

// The near misses matter as much as the hits. "/Volumes" lacks the trailing slash,
// "/home/a/Volumes/zorvik" has it in the wrong place, and "/home/a/AppTranslocation" has no slash
// after the name. A ".mount_" folder counts only directly below the temporary folder, not one
// level deeper.
TEST(BundleLocation, PlacesTheApplicationMustLeaveFirst) {
    // bundleNeedsMove asks the same library function, so the cases hold even where the environment
    // moves the temporary folder.
    const std::string temporary = std::filesystem::temp_directory_path().string();
    const struct {
        std::string path;
        bool needsMove;
    } cases[] = {
        {"/Volumes/Zorvik", true},
        {"/Volumes", false},
        {"/home/a/Volumes/zorvik", false},
        {"/home/a/x/AppTranslocation/y", true},
        {"/media/usb/zorvik", true},
        {"/run/media/a/disk/zorvik", true},
        {temporary + "/.mount_Zorvik1/usr/bin", true},
        {temporary + "/build/.mount_Zorvik1/usr/bin", false},
        {"/usr/local/libexec/zorvik", false},
        {"/home/a/AppTranslocation", false},
    };
    for (const auto& c : cases) EXPECT_EQ(bundleNeedsMove(c.path), c.needsMove) << c.path;
}

TEST(BundleLocation, TheRunningExecutablesFolder) {
    const auto folder = runningBundlePath();
    // An empty path is how runningBundlePath reports failure, so the checks below would have
    // nothing to examine.
    ASSERT_FALSE(folder.empty());
    EXPECT_TRUE(folder.is_absolute());
    EXPECT_TRUE(std::filesystem::is_directory(folder));
}

TEST(ApplicationScenes, MainContentOnEveryState) {
    EXPECT_EQ(mainContent(true, true, false), MainContent::installGuide);
    // Without a model the guide still wins over starting, which fixes the order of the two tests
    // in mainContent.
    EXPECT_EQ(mainContent(true, false, false), MainContent::installGuide);
    EXPECT_EQ(mainContent(false, false, false), MainContent::starting);
    EXPECT_EQ(mainContent(false, true, true), MainContent::firstSetup);
    EXPECT_EQ(mainContent(false, true, false), MainContent::agentView);
}

TEST(ApplicationScenes, UpdateCommandEnabling) {
    // model, configured, installing, deferred
    EXPECT_TRUE(checkForUpdatesEnabled(true, true, false, false));
    // From here each case flips one flag of the passing combination above, so a failure points at
    // a single condition.
    EXPECT_FALSE(checkForUpdatesEnabled(false, true, false, false));
    EXPECT_FALSE(checkForUpdatesEnabled(true, false, false, false));
    EXPECT_FALSE(checkForUpdatesEnabled(true, true, true, false));
    EXPECT_FALSE(checkForUpdatesEnabled(true, true, false, true));
}

TEST(ApplicationScenes, TrayLabelAndStartupMenu) {
    EXPECT_EQ(trayToolTip(true), "Zorvik 업데이트 있음");
    EXPECT_EQ(trayToolTip(false), "Zorvik");

    int quits = 0;
    auto rows = startupMenuRows(false, "ignored", [&] { ++quits; });
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].text, "처음 설정 준비 중");
    EXPECT_EQ(rows[0].kind, MenuRow::Kind::text);
    EXPECT_FALSE(rows[0].enabled);
    EXPECT_EQ(rows[1].text, "Zorvik 종료");
    EXPECT_EQ(rows[1].kind, MenuRow::Kind::button);
    // Running the row's action proves that the callback was moved into the row intact.
    rows[1].action();
    EXPECT_EQ(quits, 1);

    rows = startupMenuRows(true, "원격 접근 꺼짐", [&] { ++quits; });
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].text, "원격 접근 꺼짐");
    EXPECT_EQ(rows[1].text, "Zorvik 종료");
}

// The three calls the updater's hooks make of a model.
struct CountingModel {
    // A test sets active and prepared to choose the answers; the two counters record what the
    // hooks called.
    bool active = false;
    bool prepared = true;
    int prepares = 0, resumes = 0;
    bool hasActiveConnection() const { return active; }
    Platform::Task<bool> prepareForUpdate() {
        // Counted inside the coroutine body, so the number shows that the body ran.
        ++prepares;
        co_return prepared;
    }
    void resumeAfterUpdate() { ++resumes; }
};

TEST(MacStartupGate, MakesOneModel) {
    int made = 0;
    MacStartupGate<CountingModel> gate([&] {
        ++made;
        return std::make_shared<CountingModel>();
    });
    EXPECT_FALSE(gate.model.get());
    int notified = 0;
    // Observing begins after construction and before the first start, so the single notification
    // expected below belongs to the model's arrival. The second start must neither notify nor
    // create.
    auto token = gate.changes.observe([&] { ++notified; });
    gate.startIfNeeded();
    auto first = gate.model.get();
    gate.startIfNeeded();
    EXPECT_EQ(made, 1);
    EXPECT_EQ(gate.model.get(), first);
    EXPECT_EQ(notified, 1);
}

// With true, build returns a gate without calling create. With false it has already started the
// gate, so the later startIfNeeded must leave the count at 1.
TEST(MacStartupGate, TheBuilderMakesTheModelUnlessTheApplicationMustMove) {
    int made = 0;
    auto create = [&] {
        ++made;
        return std::make_shared<CountingModel>();
    };
    auto moving = MacStartupGate<CountingModel>::build(true, create);
    EXPECT_FALSE(moving->model.get());
    EXPECT_EQ(made, 0);
    auto normal = MacStartupGate<CountingModel>::build(false, create);
    EXPECT_TRUE(normal->model.get());
    EXPECT_EQ(made, 1);
    normal->startIfNeeded();
    EXPECT_EQ(made, 1);
}

TEST(UpdaterWiring, HooksFollowTheModelAndLetItGo) {
    MacUpdater updater;
    auto model = std::make_shared<CountingModel>();
    wireUpdater(updater, model);
    // Tested before use, because calling an empty std::function throws.
    ASSERT_TRUE(updater.installation.blocked && updater.installation.prepare && updater.recoverAfterFailure);

    EXPECT_FALSE(updater.installation.blocked());
    // The hook has to ask the model at each call: the same hook answered false just before this
    // change.
    model->active = true;
    EXPECT_TRUE(updater.installation.blocked());
    model->prepared = true;
    EXPECT_TRUE(Platform::runBlocking(updater.installation.prepare()));
    model->prepared = false;
    EXPECT_FALSE(Platform::runBlocking(updater.installation.prepare()));
    EXPECT_EQ(model->prepares, 2);
    updater.recoverAfterFailure();
    EXPECT_EQ(model->resumes, 1);

    // The hooks hold the model weakly.
    std::weak_ptr<CountingModel> weak = model;
    // This was the last strong reference outside the hooks, so an expired weak pointer proves they
    // hold none. With the model gone the answers turn to refusal: blocked is true and prepare
    // yields false.
    model.reset();
    EXPECT_TRUE(weak.expired());
    EXPECT_TRUE(updater.installation.blocked());
    EXPECT_FALSE(Platform::runBlocking(updater.installation.prepare()));
    updater.recoverAfterFailure(); // nothing to resume
}

TEST(MacUpdater, WithoutSettingsItStaysUnconfiguredAndDoesNothing) {
    MacUpdater updater;
    EXPECT_FALSE(updater.configured.get());
    EXPECT_FALSE(updater.availability.get().version);
    // These three calls must leave no trace: no probe is recorded and no installation starts.
    updater.checkForUpdates();
    updater.probeForUpdate(MacUpdateAvailability::Probe::requested);
    updater.installation.install();
    EXPECT_FALSE(updater.availability.get().probe);
    EXPECT_FALSE(updater.installation.installing.get());

    EXPECT_FALSE(updater.displayedNotice());
    updater.notice = std::string("own");
    EXPECT_EQ(updater.displayedNotice(), "own");
    // Both notices are set now, and the installation's takes precedence over the updater's own.
    updater.installation.notice = std::string("gate");
    EXPECT_EQ(updater.displayedNotice(), "gate");
}

TEST(WindowRegistry, OpensOnceRaisesAndForgetsClosedWindows) {
    WindowRegistry registry;
    int made = 0, raised = 0, closes = 0;
    std::function<void()> userClosed;
    registry.registerScene("mac-remote-desktop", [&](std::function<void()> closed) {
        ++made;
        userClosed = closed;
        auto handle = std::make_shared<WindowRegistry::Handle>();
        handle->raise = [&] { ++raised; };
        // Closing only counts and does not call the closed callback, so the registry must forget
        // the window by itself in dismissWindow.
        handle->close = [&] { ++closes; };
        return handle;
    });
    // An identifier without a registered scene is refused and creates nothing.
    EXPECT_FALSE(registry.openWindow("other"));
    EXPECT_TRUE(registry.openWindow("mac-remote-desktop"));
    EXPECT_TRUE(registry.openWindow("mac-remote-desktop"));
    EXPECT_EQ(made, 1);
    EXPECT_EQ(raised, 1);
    registry.dismissWindow("mac-remote-desktop");
    EXPECT_EQ(closes, 1);
    EXPECT_FALSE(registry.isOpen("mac-remote-desktop"));

    // Closed by the user: forgotten once its event is over, and the next open makes a new one.
    EXPECT_TRUE(registry.openWindow("mac-remote-desktop"));
    // The registry drops the window on a later turn of the main loop, so the test runs the loop
    // until that happens, for at most five seconds.
    userClosed();
    Platform::MainActor::loop().runUntil([&] { return !registry.isOpen("mac-remote-desktop"); }, Platform::seconds(5));
    EXPECT_FALSE(registry.isOpen("mac-remote-desktop"));
    EXPECT_TRUE(registry.openWindow("mac-remote-desktop"));
    // Three windows were made: at the first open, after the dismissal and after the user's close.
    // The repeated open near the start only raised the existing one.
    EXPECT_EQ(made, 3);
}

} // namespace
} // namespace Kaldrevian::Interface
