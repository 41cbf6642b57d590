// The agent window's Qt-free rules: pages, the update entry, the home page's
// choice, the status card's texts and the glass style.
#include "Kaldrevian/Interface/AgentView.h"
#include "Kaldrevian/Interface/MacDashboard.h"
#include "Kaldrevian/Interface/NeutralGlassStyle.h"
#include "Kaldrevian/Diagnostics/MacUpdater.h"

#include <gtest/gtest.h>

#include <vector>

namespace Kaldrevian::Interface {
namespace {

// Checks the mapping both ways: a title gives its case, and that case's `rawValue` gives the same
// title back. ASSERT_TRUE comes first because `made` is dereferenced on the next lines, which an
// empty optional would not allow.
TEST(AgentPage, FromGivesTheFourTitlesAndNothingElse) {
    const std::vector<std::pair<std::string, AgentPage::Case>> titles{
        {"홈", AgentPage::home}, {"계정", AgentPage::account}, {"설정", AgentPage::settings}, {"정보·진단", AgentPage::details}};
    for (const auto& [title, page] : titles) {
        auto made = AgentPage::from(title);
        ASSERT_TRUE(made) << title;
        EXPECT_EQ(made->value, page) << title;
        EXPECT_EQ(made->rawValue(), title);
    }
    // Near misses must be refused, so matching is exact: spaces round the dot, a full stop in its
    // place, a trailing space, the English word and the empty string each give no page. A lookup
    // that trimmed or normalised its input would fail here.
    for (const char* other : {"정보 · 진단", "Home", "", "홈 ", "정보.진단"}) EXPECT_FALSE(AgentPage::from(other)) << other;
    // The middle dot is U+00B7.
    EXPECT_EQ(AgentPage{AgentPage::details}.rawValue(), "정보\xC2\xB7진단");
    // Whole vectors are compared, so the order of `allCases` is fixed here as well as the names.
    // The names are separate from the Korean titles; `AgentViewAdapter::select` takes a case name.
    std::vector<std::string> names;
    for (const auto& p : AgentPage::allCases()) names.emplace_back(p.caseName());
    EXPECT_EQ(names, (std::vector<std::string>{"home", "account", "settings", "details"}));
}

struct UpdateCase {
    const char* name;
    std::optional<std::string> version;
    std::optional<MacUpdateAvailability::Probe> probe;
    bool deferred, installing, connection;
    // The expected entry lists the version, the deferred flag, the connection flag, and last
    // whether work is under way, which is true for a probe of either kind or for an installation.
    // Empty means that the sidebar has no entry, and then `first` and `second` are not compared.
    std::optional<AgentSidebarUpdate> entry;
    std::string first, second;
};

// The first row sets deferred, installing and connection yet expects nothing, so the version alone
// decides whether an entry exists. Work under way wins over deferral in the first line: the
// installing row is also deferred but still reads "업데이트 준비 중". The second line is the version,
// except in the row that is deferred, connected and idle, where it says that installation waits
// for the connection to end.
TEST(AgentSidebarUpdate, EntryFollowsTheUpdaterAndTheConnection) {
    const std::vector<UpdateCase> cases{
        {"no version", std::nullopt, std::nullopt, true, true, true, std::nullopt, "", ""},
        {"a probe running", "1.4", MacUpdateAvailability::Probe::automatic, false, false, false,
         AgentSidebarUpdate{"1.4", false, false, true}, "업데이트 준비 중", "1.4"},
        {"a requested probe", "1.4", MacUpdateAvailability::Probe::requested, false, false, true,
         AgentSidebarUpdate{"1.4", false, true, true}, "업데이트 준비 중", "1.4"},
        {"installing", "1.4", std::nullopt, true, true, false, AgentSidebarUpdate{"1.4", true, false, true},
         "업데이트 준비 중", "1.4"},
        {"deferred with a connection", "1.4", std::nullopt, true, false, true, AgentSidebarUpdate{"1.4", true, true, false},
         "업데이트 설치", "접속 종료 후 설치"},
        {"deferred without a connection", "1.4", std::nullopt, true, false, false,
         AgentSidebarUpdate{"1.4", true, false, false}, "업데이트 설치", "1.4"},
        {"known, not deferred", "1.4 (57)", std::nullopt, false, false, true, AgentSidebarUpdate{"1.4 (57)", false, true, false},
         "업데이트", "1.4 (57)"},
    };
    for (const auto& c : cases) {
        // A new updater for each row keeps one row's probe or flags from leaking into the next.
        MacUpdater updater;
        updater.availability = MacUpdateAvailability{c.version, c.probe};
        updater.installation.deferred = c.deferred;
        updater.installation.installing = c.installing;
        const auto entry = sidebarUpdate(updater, c.connection);
        EXPECT_EQ(entry, c.entry) << c.name;
        // The two lines can be read only from an existing entry; the comparison above has already
        // covered the row that expects none.
        if (entry) {
            EXPECT_EQ(entry->firstLine(), c.first) << c.name;
            EXPECT_EQ(entry->secondLine(), c.second) << c.name;
        }
    }
}

TEST(AgentSidebarUpdate, PressingTheEntry) {
    struct Case {
        const char* name;
        bool deferred, connection;
        // The actions expected, in order. With a connection the settings page is selected first,
        // and a deferred update is then not installed, so pressing the entry does not start the
        // installation during a connection.
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases{
        {"deferred with a connection: the settings page only", true, true, {"select settings"}},
        {"deferred without a connection: install", true, false, {"install"}},
        {"not deferred with a connection: settings first, then the check", false, true, {"select settings", "check"}},
        {"not deferred without a connection: the check", false, false, {"check"}},
    };
    for (const auto& c : cases) {
        // The log is local to the row and the lambdas hold it by reference, so `openUpdate` has to
        // run its actions before it returns to be recorded here.
        std::vector<std::string> calls;
        OpenUpdateActions actions;
        actions.select = [&](AgentPage p) { calls.push_back("select " + std::string(p.caseName())); };
        actions.install = [&] { calls.push_back("install"); };
        actions.checkForUpdates = [&] { calls.push_back("check"); };
        openUpdate(c.deferred, c.connection, actions);
        // Equality of the whole log also catches an extra action, a missing one or a swapped
        // order.
        EXPECT_EQ(calls, c.calls) << c.name;
    }
}

// Signing in changes the rule. Signed out, the status block needs sharing on, control allowed and
// no restart pending, and a running permission check does not disturb it. Signed in, a running
// check or a missing grant brings the setup card back even after setup was completed. With the
// grants in place and no check or restart pending, either sharing or the completed flag is enough
// for the status block.
TEST(HomeSetup, ChoiceBetweenTheSetupCardAndTheStatusBlock) {
    HomeSetupTerms ready;
    // The base for the rows has the four grants and leaves the other terms at their defaults. Rows
    // that don't touch `signedIn` are the signed-out ones, so they depend on that default being
    // false.
    ready.allowControl = ready.screenAllowed = ready.screenCaptureVerified = ready.accessibilityAllowed = true;
    struct Case {
        const char* name;
        std::function<void(HomeSetupTerms&)> change;
        bool setup;
    };
    const std::vector<Case> cases{
        {"signed out, all granted, sharing: status", [](auto& t) { t.sharing = true; }, false},
        {"the same while a permission check runs: status",
         [](auto& t) { t.sharing = true, t.checkingScreenPermission = true; }, false},
        {"the same needing a restart: setup", [](auto& t) { t.sharing = true, t.permissionRestartRequired = true; }, true},
        {"signed out, sharing, control not allowed: setup", [](auto& t) { t.sharing = true, t.allowControl = false; }, true},
        {"signed out, not sharing: setup", [](auto&) {}, true},
        {"signed in, sharing off, flag false: setup", [](auto& t) { t.signedIn = true; }, true},
        {"signed in, sharing off, after sharing once: status", [](auto& t) { t.signedIn = true, t.homeSetupCompleted = true; }, false},
        {"signed in, sharing: status", [](auto& t) { t.signedIn = true, t.sharing = true; }, false},
        {"signed in, a permission check: setup", [](auto& t) { t.signedIn = t.homeSetupCompleted = t.checkingScreenPermission = true; }, true},
        {"signed in, no screen: setup", [](auto& t) { t.signedIn = t.homeSetupCompleted = true, t.screenAllowed = false; }, true},
        {"signed in, capture unproven: setup",
         [](auto& t) { t.signedIn = t.homeSetupCompleted = true, t.screenCaptureVerified = false; }, true},
        {"signed in, no accessibility: setup",
         [](auto& t) { t.signedIn = t.homeSetupCompleted = true, t.accessibilityAllowed = false; }, true},
        {"signed in, sharing, restart needed: setup",
         [](auto& t) { t.signedIn = t.sharing = t.permissionRestartRequired = true; }, true},
    };
    for (const auto& c : cases) {
        // Each row edits its own copy, so `ready` stays as it was for the rows after it.
        HomeSetupTerms t = ready;
        c.change(t);
        EXPECT_EQ(showsHomeSetup(t), c.setup) << c.name;
    }
}

// The function takes the text of the machine-info file, not its path. Quotes round the value are
// removed, and reading stops at the line's end. A missing key, an empty value and no text at all
// share the fallback "이 Mac", so the subtitle is not blank in these cases.
TEST(HomeSetup, ThisMacSubtitle) {
    EXPECT_EQ(thisMacSubtitle(std::string("PRETTY_HOSTNAME=\"Studio Mac\"\nICON_NAME=computer\n")), "Studio Mac");
    EXPECT_EQ(thisMacSubtitle(std::string("ICON_NAME=computer\n")), "이 Mac");
    EXPECT_EQ(thisMacSubtitle(std::string("PRETTY_HOSTNAME=\n")), "이 Mac");
    EXPECT_EQ(thisMacSubtitle(std::nullopt), "이 Mac");
}

// Sixteen hex digits are the first 8 of the digest's 32 bytes, in lower case. The result is a
// shortened form for display or comparison and can't stand for the whole digest.
TEST(HomeSetup, HelloKeyFingerprintIsTheDigestsFirstSixteenHexDigits) {
    // SHA-256("abc") = ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad
    EXPECT_EQ(helloKeyFingerprint(Platform::view("abc")), "ba7816bf8f01cfea");
}

// ---- the status card ----

struct DashboardCase {
    const char* name;
    // The input shared by the text functions and the control choice, so one row checks that they
    // agree about the same moment.
    MacDashboard::State state;
    std::string label, headline, network;
    // The sharing button: absent (nullopt), or enabled or not.
    std::optional<bool> button;
};

// The common start of the rows: the screen is allowed, while sharing, sign-in and the device stay
// at their defaults. The path and permission texts matter only where a device's detail line is
// built from them.
MacDashboard::State base() {
    MacDashboard::State s;
    s.screenAllowed = true;
    s.connectionPath = "직접 연결";
    s.permissionSummary = "화면 보기";
    return s;
}

TEST(MacDashboard, TextsAndTheSharingControl) {
    std::vector<DashboardCase> cases;
    {
        auto s = base();
        cases.push_back({"sharing off, nothing else", s, "공유 꺼짐", "Mac 화면을 공유하세요", "계정 연결 필요", true});
    }
    {
        auto s = base();
        // Without the screen permission the button stays visible but disabled, because sharing
        // can't be started.
        s.screenAllowed = false;
        cases.push_back({"sharing off, no screen permission", s, "공유 꺼짐", "Mac 화면을 공유하세요", "계정 연결 필요", false});
    }
    {
        auto s = base();
        s.sharing = s.captureActive = true;
        // The same missing permission does not disable the button once sharing and capture run.
        // The button then stops the transfer, and stopping must remain possible.
        s.screenAllowed = false;
        s.connectedDevice = "Phone";
        cases.push_back({"sharing, capture, device", s, "화면 전송 중", "Mac을 사용 중입니다", "계정 연결 필요", true});
    }
    {
        auto s = base();
        s.sharing = true;
        // Busy disables the button even in a running transfer, where the row above has it enabled.
        s.busy = true;
        s.captureActive = true;
        cases.push_back({"sharing and busy: disabled", s, "공유 꺼짐", "연결할 준비가 됐어요", "계정 연결 필요", false});
    }
    {
        auto s = base();
        // Sharing without capture leaves no button. The label text is still computed for this
        // state, although `showsStatusLabel` is false for it.
        s.sharing = true;
        cases.push_back({"sharing, capture off, no files-only: no button", s, "공유 꺼짐", "연결할 준비가 됐어요",
                         "계정 연결 필요", std::nullopt});
    }
    {
        auto s = base();
        // `sharedSession` is what the row names call "modes". Together with a device it makes a
        // files-only connection read as a connected one that waits for the screen, instead of "파일
        // 전용 연결".
        s.sharing = s.filesOnly = s.sharedSession = true;
        s.connectedDevice = "Phone";
        cases.push_back({"files-only with a device and modes", s, "화면 전송 대기", "Mac에 연결되어 있어요", "계정 연결 필요",
                         std::nullopt});
    }
    {
        auto s = base();
        s.filesOnly = s.sharedSession = true;
        cases.push_back({"files-only, modes, no device", s, "연결 확인 중", "Mac 연결을 확인하고 있어요", "계정 연결 필요", true});
    }
    {
        auto s = base();
        s.filesOnly = true;
        s.connectedDevice = "Phone";
        cases.push_back({"files-only, device, no modes", s, "파일 전용 연결", "파일에 접근할 수 있어요", "계정 연결 필요", true});
    }
    {
        auto s = base();
        s.signedIn = s.unattended = s.sharing = s.accountRouteRunning = s.captureActive = true;
        // Retrying outranks running: both flags are set, and the network text is still "연결 상태 확인
        // 중". Without the retry flag the next row reports the route as available.
        s.accountRouteRetrying = true;
        cases.push_back({"signed in, route retrying", s, "공유 꺼짐", "연결할 준비가 됐어요", "연결 상태 확인 중", true});
    }
    {
        auto s = base();
        s.signedIn = s.unattended = s.sharing = s.accountRouteRunning = s.captureActive = true;
        cases.push_back({"signed in, route running", s, "공유 꺼짐", "연결할 준비가 됐어요", "같은 계정에서 연결 가능", true});
    }
    {
        auto s = base();
        s.signedIn = s.unattended = s.sharing = s.captureActive = true;
        cases.push_back({"signed in, route not running", s, "공유 꺼짐", "연결할 준비가 됐어요", "연결 상태 확인 중", true});
    }
    {
        auto s = base();
        // Unattended access is tested before the route: the route runs here, but with `unattended`
        // off the text asks for the account connection to be checked.
        s.signedIn = s.sharing = s.accountRouteRunning = s.captureActive = true;
        cases.push_back({"signed in, not unattended", s, "공유 꺼짐", "연결할 준비가 됐어요", "계정 연결 확인 필요", true});
    }
    {
        auto s = base();
        s.signedIn = true;
        cases.push_back({"signed in, sharing off", s, "공유 꺼짐", "Mac 화면을 공유하세요", "공유를 켜면 연결 가능", true});
    }
    {
        auto s = base();
        // A pending recovery replaces the label, the headline and the network text at once.
        // Without it, this signed-in state with sharing off would read "공유를 켜면 연결 가능".
        s.sleepRecoveryPending = true;
        s.signedIn = true;
        cases.push_back({"sleep recovery pending", s, "잠자기 · 접속 복구 대기", "Mac의 연결 복구를 기다리고 있어요",
                         "잠자기 후 연결 복구 대기", true});
    }
    {
        auto s = base();
        s.sharing = s.backgroundStandby = s.captureActive = true;
        cases.push_back({"background standby", s, "공유 꺼짐", "백그라운드에서 연결을 기다려요", "계정 연결 필요", true});
    }
    {
        auto s = base();
        s.sharing = true;
        s.connectedDevice = "Phone";
        cases.push_back({"device, capture not running", s, "화면 전송 준비 중", "Mac을 사용 중입니다", "계정 연결 필요",
                         std::nullopt});
    }
    for (const auto& c : cases) {
        EXPECT_EQ(MacDashboard::statusLabel(c.state), c.label) << c.name;
        EXPECT_EQ(MacDashboard::headline(c.state), c.headline) << c.name;
        EXPECT_EQ(MacDashboard::networkStatus(c.state), c.network) << c.name;
        const bool button = MacDashboard::sharingControl(c.state) == MacDashboard::SharingControl::button;
        // The enabled state is asked only when the control is a button. An empty value therefore
        // means "no button", whatever else stands there, and differs from false, which is a
        // visible but disabled button.
        EXPECT_EQ(button ? std::optional<bool>(MacDashboard::sharingButtonEnabled(c.state)) : std::nullopt, c.button) << c.name;
    }
}

TEST(MacDashboard, LayoutTexts) {
    auto s = base();
    EXPECT_TRUE(MacDashboard::showsStatusLabel(s));
    EXPECT_EQ(MacDashboard::statusSymbol(s), "display");
    EXPECT_EQ(MacDashboard::sharingButtonTitle(s), "원격 접속 켜기");
    EXPECT_EQ(MacDashboard::deviceLabel(s), "연결된 기기 없음");
    EXPECT_FALSE(MacDashboard::deviceDetail(s));
    EXPECT_EQ(MacDashboard::networkButtonTitle(s), "로그인");
    EXPECT_EQ(MacDashboard::unattendedText(s), "Apple 로그인 필요");
    EXPECT_EQ(MacDashboard::controlText(s), "화면 보기만");
    EXPECT_FALSE(MacDashboard::showsPermissionWarning(s));

    // The same state is carried on from the first half, so the fields set by `base` still hold and
    // the expectations below depend on both steps.
    s.sharing = s.captureActive = s.signedIn = s.unattended = s.controlEnabled = true;
    s.screenAllowed = false;
    s.connectedDevice = "Phone";
    EXPECT_TRUE(MacDashboard::showsStatusLabel(s));
    EXPECT_EQ(MacDashboard::statusSymbol(s), "checkmark.circle.fill");
    EXPECT_EQ(MacDashboard::sharingButtonTitle(s), "화면 전송 중단");
    EXPECT_EQ(MacDashboard::deviceLabel(s), "접속한 기기");
    // The detail joins the path and the permission summary from `base` with a middle dot. With no
    // device, as in the first half, there is no detail at all.
    EXPECT_EQ(MacDashboard::deviceDetail(s), "직접 연결 \xC2\xB7 화면 보기");
    EXPECT_EQ(MacDashboard::networkButtonTitle(s), "새로고침");
    EXPECT_EQ(MacDashboard::unattendedText(s), "같은 계정 자동 연결");
    EXPECT_EQ(MacDashboard::controlText(s), "원격 제어 허용");
    EXPECT_TRUE(MacDashboard::showsPermissionWarning(s));

    // Sharing with nothing connected hides the label.
    auto idle = base();
    // Starts from a fresh `base`, since `s` now has a device and an active capture that would keep
    // the label visible.
    idle.sharing = true;
    EXPECT_FALSE(MacDashboard::showsStatusLabel(idle));
    // Files-only, sharing, capture off: the label stands where the button was.
    idle.filesOnly = true;
    EXPECT_EQ(MacDashboard::sharingControl(idle), MacDashboard::SharingControl::filesOnlyLabel);

    // The status already contains a middle dot, which is kept as it is; only the name is joined on
    // in front.
    EXPECT_EQ(connectionStatusAccessibleName("Studio", "연결됨 · 60 fps"), "Studio \xC2\xB7 연결됨 · 60 fps");
}

// ---- glass ----

TEST(NeutralGlassStyle, ChoiceTable) {
    using K = NeutralGlassStyle::Kind;
    struct Case {
        const char* name;
        bool reduce, clear, contrast, dark;
        K kind;
        // `white` is compared in the opaque rows only; the 0 in the material rows is a filler.
        double white, border;
    };
    // Reduced transparency forces the opaque fill, and so does contrast combined with clear;
    // contrast alone keeps the material. The opaque white is 0.12 when dark and 0.98 when light.
    // The border is 0.45 under contrast, otherwise 0.18 for opaque and 0.12 for material, so
    // "reduce, clear, dark, contrast" gives 0.12 and 0.45.
    const std::vector<Case> cases{
        {"reduce, light", true, false, false, false, K::opaqueFallback, 0.98, 0.18},
        {"reduce, dark", true, false, false, true, K::opaqueFallback, 0.12, 0.18},
        {"reduce, clear, light", true, true, false, false, K::opaqueFallback, 0.98, 0.18},
        {"reduce, clear, dark, contrast", true, true, true, true, K::opaqueFallback, 0.12, 0.45},
        {"clear + contrast", false, true, true, false, K::opaqueFallback, 0.98, 0.45},
        {"not clear + contrast", false, false, true, false, K::material, 0, 0.45},
        {"plain", false, false, false, false, K::material, 0, 0.12},
        {"clear", false, true, false, true, K::material, 0, 0.12},
    };
    for (const auto& c : cases) {
        // The arguments are four bools in the order of the fields in `Case`. Swapping two would
        // still compile, and only the table would show it.
        const auto s = NeutralGlassStyle::choose(c.reduce, c.clear, c.contrast, c.dark);
        EXPECT_EQ(s.kind, c.kind) << c.name;
        EXPECT_DOUBLE_EQ(s.borderOpacity, c.border) << c.name;
        if (c.kind == K::opaqueFallback) {
            EXPECT_DOUBLE_EQ(s.fillWhite, c.white) << c.name;
            EXPECT_DOUBLE_EQ(s.fillOpacity, 1) << c.name;
        } else {
            // The material's exact opacity is left open, so it can be tuned without touching the
            // table as long as it stays translucent.
            EXPECT_LT(s.fillOpacity, 1) << c.name;
        }
    }
    // The clear material lets more through than the regular one.
    EXPECT_LT(NeutralGlassStyle::choose(false, true, false, false).fillOpacity,
              NeutralGlassStyle::choose(false, false, false, false).fillOpacity);
    // The limit lies above 0.2 and no higher than 0.5, and 0.5 itself counts as light.
    EXPECT_TRUE(NeutralGlassStyle::isDark(0.2));
    EXPECT_FALSE(NeutralGlassStyle::isDark(0.5));
}

} // namespace
} // namespace Kaldrevian::Interface
