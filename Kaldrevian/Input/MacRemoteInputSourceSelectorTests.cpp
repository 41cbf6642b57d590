#include "Kaldrevian/Input/MacRemoteInputSourceSelector.h"
#include "Kaldrevian/Input/RemoteInputExecutor.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/UnicodeText.h"
#include "Platform/XInput/KeyboardGroups.h"
#include "Platform/XInput/XTestInjector.h"
#include "testing/ChildProcess.h"
#include "testing/RequireServer.h"
#include "testing/TempDir.h"
#include "testing/Xvfb.h"
#include <gtest/gtest.h>

using namespace Kaldrevian;
using Selector = MacRemoteInputSourceSelector;

namespace {

constexpr const char* kNoCurrent = "이 컴퓨터의 현재 입력 소스를 확인하지 못했어요.";
constexpr const char* kNoKorean = "이 컴퓨터에 사용 가능한 한국어 입력 소스가 없어요. 데스크톱의 키보드 설정에서 확인해 주세요.";
constexpr const char* kNoLatin = "이 컴퓨터에 사용 가능한 영문 입력 소스가 없어요. 데스크톱의 키보드 설정에서 확인해 주세요.";
constexpr const char* kSwitchFailed = "이 컴퓨터의 입력 소스를 전환하지 못했어요. 데스크톱의 입력 메뉴에서 상태를 확인해 주세요.";
constexpr const char* kQueryFailed = "현재 입력 소스를 확인하지 못했어요.";

MacRemoteInputSourceDescriptor d(std::string id, bool korean, bool ascii, bool candidate = true) {
    MacRemoteInputSourceDescriptor out;
    out.id = std::move(id);
    out.enabled = out.selectable = out.keyboard = candidate;
    out.korean = korean;
    out.asciiCapable = ascii;
    return out;
}

} // namespace

TEST(InputSourceChoice, ChooseTargetTable) {
    using F = Selector::Failure;
    const std::vector<MacRemoteInputSourceDescriptor> list = {
        d("abc", false, true), d("ko1", true, false), d("ko2", true, false), d("dvorak", false, true)};
    struct Case {
        const char* name;
        std::vector<MacRemoteInputSourceDescriptor> list;
        std::optional<std::string> current, latin, korean;
        std::variant<std::string, F> expected;
    };
    auto disabledKorean = list;
    disabledKorean[1].selectable = false;
    disabledKorean[2].enabled = false;
    auto notKeyboard = list;
    notKeyboard[0].keyboard = false;
    const Case cases[] = {
        {"Latin to the first Korean in list order", list, "abc", {}, {}, std::string("ko1")},
        {"Latin to the hinted Korean", list, "abc", {}, "ko2", std::string("ko2")},
        {"a hint that is no candidate", list, "abc", {}, "gone", std::string("ko1")},
        {"Korean to the first Latin", list, "ko2", {}, {}, std::string("abc")},
        {"Korean to the hinted Latin", list, "ko1", "dvorak", {}, std::string("dvorak")},
        {"no current id", list, {}, {}, {}, F::noCurrentSource},
        {"current not listed", list, "other", {}, {}, F::noCurrentSource},
        {"current not a keyboard source", notKeyboard, "abc", {}, {}, F::noCurrentSource},
        {"no Korean candidate", disabledKorean, "abc", {}, {}, F::noKorean},
        {"no Latin candidate", {d("ko1", true, true), d("ru", false, false)}, "ko1", {}, {}, F::noLatin},
    };
    for (const auto& c : cases) EXPECT_EQ(Selector::chooseTarget(c.list, c.current, c.latin, c.korean), c.expected) << c.name;
}

TEST(InputSourceChoice, LanguagesAndDescriptors) {
    struct Case { std::vector<std::string> languages; bool korean; const char* language; };
    const Case cases[] = {
        {{"ko-KR"}, true, "ko"}, {{"kok"}, false, "other"}, {{"KO"}, true, "ko"}, {{"en-US", "ko"}, true, "ko"},
        {{"en"}, false, "en"}, {{"eng"}, false, "other"}, {{}, false, "other"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Selector::isKorean(c.languages), c.korean) << c.languages.size();
        EXPECT_EQ(Selector::language(c.languages), c.language);
    }
    InputSourceProperties noID;
    EXPECT_FALSE(MacRemoteInputSourceDescriptor::make(noID));
    InputSourceProperties bare;
    bare.id = "x";
    auto desc = MacRemoteInputSourceDescriptor::make(bare);
    ASSERT_TRUE(desc);
    EXPECT_FALSE(desc->enabled || desc->selectable || desc->asciiCapable || desc->keyboard);
}

TEST(InputSourceChoice, RulesDescriptionLanguages) {
    const std::string xml = R"(<?xml version="1.0"?>
<xkbConfigRegistry><layoutList>
  <layout><configItem><name>kr</name><languageList><iso639Id>kor</iso639Id></languageList></configItem>
    <variantList><variant><configItem><name>kr104</name></configItem></variant></variantList></layout>
  <layout><configItem><name>ie</name><languageList><iso639Id>eng</iso639Id></languageList></configItem>
    <variantList><variant><configItem><name>CloGaelach</name><languageList><iso639Id>gle</iso639Id></languageList>
    </configItem></variant></variantList></layout>
</layoutList></xkbConfigRegistry>)";
    using Platform::XInput::layoutLanguages;
    EXPECT_EQ(layoutLanguages(xml, "kr", ""), std::vector<std::string>{"ko"});
    EXPECT_EQ(layoutLanguages(xml, "kr", "kr104"), std::vector<std::string>{"ko"});
    EXPECT_EQ(layoutLanguages(xml, "ie", ""), std::vector<std::string>{"en"});
    EXPECT_EQ(layoutLanguages(xml, "ie", "CloGaelach"), std::vector<std::string>{"gle"});
    EXPECT_TRUE(layoutLanguages(xml, "us", "").empty());
    EXPECT_TRUE(layoutLanguages("<unclosed>", "kr", "").empty());
    // The installed description knows both layouts.
    EXPECT_EQ(Platform::XInput::installedLayoutLanguages("kr", "kr104"), std::vector<std::string>{"ko"});
    EXPECT_EQ(Platform::XInput::installedLayoutLanguages("us", ""), std::vector<std::string>{"en"});
}

TEST(InputSourceChoice, ASwitchTheSystemDoesNotConfirmFails) {
    auto source = [](std::string id, std::string language, bool ascii) {
        InputSourceProperties p;
        p.id = std::move(id);
        p.languages = {std::move(language)};
        p.enabled = p.selectable = true;
        p.asciiCapable = ascii;
        p.keyboard = true;
        return p;
    };
    std::vector<InputSourceProperties> listed = {source("abc", "en", true), source("ko", "ko", false)};
    std::string current = "abc";
    bool selectOK = true, moves = false;
    Selector::System system;
    system.listEnabled = [&] { return std::optional(listed); };
    system.current = [&]() -> std::optional<InputSourceProperties> {
        for (auto& s : listed)
            if (s.id == current) return s;
        return std::nullopt;
    };
    system.select = [&](const InputSourceProperties& s) {
        if (moves) current = *s.id;
        return selectOK;
    };
    Selector selector(system);
    EXPECT_EQ(selector.toggle(), std::optional<std::string>(kSwitchFailed)); // reported done, not seen
    selectOK = false;
    moves = true;
    EXPECT_EQ(selector.toggle(), std::optional<std::string>(kSwitchFailed)); // reported an error
    EXPECT_FALSE(selector.lastKoreanID);
    EXPECT_FALSE(selector.lastLatinID);
    selectOK = true;
    EXPECT_EQ(selector.toggle(), std::nullopt);
    EXPECT_EQ(selector.lastLatinID, std::optional<std::string>("abc"));
    EXPECT_EQ(selector.lastKoreanID, std::optional<std::string>("ko"));
    system.listEnabled = [] { return std::optional<std::vector<InputSourceProperties>>(); };
    EXPECT_EQ(Selector(system).toggle(), std::optional<std::string>(kNoCurrent));
}

TEST(InputSourceChoice, SnapshotCutsTheNameAndRefusesLongIDs) {
    InputSourceProperties current;
    current.id = "xkb:kr";
    current.name = std::string(70, 'k');
    current.languages = {"ko"};
    Selector::System system;
    system.current = [&] { return std::optional(current); };
    Selector selector(system);
    auto snap = selector.snapshot();
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->name, std::string(64, 'k'));
    EXPECT_EQ(snap->language, "ko");
    current.name.reset();
    EXPECT_EQ(selector.snapshot()->name, "xkb:kr");
    current.id = std::string(256, 'i');
    EXPECT_TRUE(selector.snapshot());
    current.id = std::string(257, 'i');
    EXPECT_FALSE(selector.snapshot());
}

// ---- the executor's route ----

namespace {
class InputSourceRoute : public ::testing::Test {
protected:
    Platform::ScopedVirtualClock clock;
    std::vector<RemoteInputSourceStatus> statuses;
    std::optional<std::string> toggleAnswer;
    std::optional<RemoteInputExecutor::Services::InputSource> snapshotAnswer;
    int toggles = 0;
    std::shared_ptr<RemoteInputExecutor> ex;
    DisplayGeometry geometry{UUID::random(), 1, 0, 0, 1440, 900, 1440, 900};
    UUID session = UUID::random();
    std::uint64_t sequence = 0;

    void SetUp() override {
        RemoteInputExecutor::Services s;
        s.deliver = [](const RemoteInputExecutor::Event&) { return true; };
        s.toggleInputSource = [this] { ++toggles; return toggleAnswer; };
        s.inputSourceSnapshot = [this] { return snapshotAnswer; };
        ex = RemoteInputExecutor::make(nullptr, s);
        ex->onInputSourceStatus = [this](const RemoteInputSourceStatus& st) { statuses.push_back(st); };
        ex->beginSession(session, geometry, true);
    }
    void TearDown() override { ex->endSession(); }
    InputEvent event(InputKind kind) {
        InputEvent e;
        e.sessionID = session;
        e.epoch = geometry.epoch;
        e.sequence = ++sequence;
        e.kind = kind;
        e.createdAtMS = Platform::wallMilliseconds();
        return e;
    }
};
} // namespace

TEST_F(InputSourceRoute, StatusesOfTogglesAndQueries) {
    snapshotAnswer = RemoteInputExecutor::Services::InputSource{"xkb:kr", "Korean", "ko"};
    auto toggle = event(InputKind::inputSourceToggle);
    ex->handle(toggle, false);
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_TRUE(statuses[0].succeeded);
    EXPECT_FALSE(statuses[0].notice);
    EXPECT_EQ(statuses[0].inputSourceID, std::optional<std::string>("xkb:kr"));
    EXPECT_EQ(statuses[0].inputSourceName, std::optional<std::string>("Korean"));
    EXPECT_EQ(statuses[0].inputSourceLanguage, std::optional<std::string>("ko"));
    EXPECT_EQ(statuses[0].sequence, toggle.sequence);
    EXPECT_EQ(statuses[0].sessionID, session);
    EXPECT_EQ(statuses[0].epoch, geometry.epoch);

    toggleAnswer = kNoLatin;
    ex->handle(event(InputKind::inputSourceToggle), false);
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_FALSE(statuses[1].succeeded);
    EXPECT_EQ(statuses[1].notice, std::optional<std::string>(kNoLatin));
    EXPECT_EQ(statuses[1].inputSourceID, std::optional<std::string>("xkb:kr"));

    ex->handle(event(InputKind::inputSourceQuery), false);
    EXPECT_EQ(toggles, 2);
    ASSERT_EQ(statuses.size(), 3u);
    EXPECT_TRUE(statuses[2].succeeded);
    EXPECT_FALSE(statuses[2].notice);

    snapshotAnswer.reset();
    ex->handle(event(InputKind::inputSourceQuery), false);
    ASSERT_EQ(statuses.size(), 4u);
    EXPECT_FALSE(statuses[3].succeeded);
    EXPECT_EQ(statuses[3].notice, std::optional<std::string>(kQueryFailed));
    EXPECT_FALSE(statuses[3].inputSourceID);

    // Without a listener the toggle still happens.
    ex->onInputSourceStatus = nullptr;
    ex->handle(event(InputKind::inputSourceToggle), false);
    EXPECT_EQ(toggles, 3);
}

// ---- XKB layout groups on a private X server ----

namespace {
class InputSourcesOnXvfb : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        xvfb = Testing::Xvfb::start(640, 480, &why);
        if (!xvfb) ZORVIK_SERVER_UNAVAILABLE("Xvfb could not start: " << why);
        groups = Platform::XInput::KeyboardGroups::open(xvfb->displayName());
        ASSERT_TRUE(groups);
    }
    // setxkbmap on the test's server; true when it succeeded.
    bool layouts(const std::string& layout, const std::string& variant = {}) {
        std::vector<std::string> args = {"/usr/bin/setxkbmap", "-display", xvfb->displayName(), "-layout", layout};
        if (!variant.empty()) args.insert(args.end(), {"-variant", variant});
        Testing::Child child(args, dir / "setxkbmap.log");
        auto status = child.wait(std::chrono::seconds(20));
        return status && *status == 0;
    }
    Selector selector() { return Selector(Selector::xkbSystem(xvfb->displayName())); }
    std::optional<int> locked() { return groups->lockedGroup(); }

    Testing::TempDir dir;
    std::unique_ptr<Testing::Xvfb> xvfb;
    std::unique_ptr<Platform::XInput::KeyboardGroups> groups;
};
} // namespace

TEST_F(InputSourcesOnXvfb, GroupsAreTheConfiguredLayouts) {
    ASSERT_TRUE(layouts("us,kr,kr", ",,kr104"));
    auto list = groups->groups();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ((*list)[0].id, "xkb:us");
    EXPECT_EQ((*list)[1].id, "xkb:kr");
    EXPECT_EQ((*list)[2].id, "xkb:kr:kr104");
    EXPECT_EQ((*list)[0].languages, std::vector<std::string>{"en"});
    EXPECT_EQ((*list)[2].languages, std::vector<std::string>{"ko"});
    EXPECT_TRUE((*list)[0].asciiCapable);
    EXPECT_TRUE((*list)[1].asciiCapable); // the Korean layout types Latin letters too
    EXPECT_EQ((*list)[1].name, "Korean");
    for (const auto& g : *list) EXPECT_TRUE(g.selectable) << g.id;
    // The plain Korean layout has the US keys: the keymap compiler merges it
    // into the first group, and the server cannot lock it.
    ASSERT_TRUE(layouts("us,kr"));
    list = groups->groups();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    EXPECT_TRUE((*list)[0].selectable);
    EXPECT_FALSE((*list)[1].selectable);
    EXPECT_EQ(selector().toggle(), std::optional<std::string>(kNoKorean));
    ASSERT_TRUE(layouts("ru"));
    list = groups->groups();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_FALSE((*list)[0].asciiCapable);
}

TEST_F(InputSourcesOnXvfb, TogglingRemembersTheKoreanGroupLastUsed) {
    ASSERT_TRUE(layouts("us,kr,kr", ",,kr104"));
    auto s = selector();
    ASSERT_EQ(locked(), 0);
    EXPECT_EQ(s.toggle(), std::nullopt);
    EXPECT_EQ(locked(), 1); // the first Korean group
    // The user moves to the second Korean group by other means.
    ASSERT_TRUE(groups->lockGroup(2));
    EXPECT_EQ(s.toggle(), std::nullopt);
    EXPECT_EQ(locked(), 0);
    EXPECT_EQ(s.toggle(), std::nullopt);
    EXPECT_EQ(locked(), 2);
    auto snap = s.snapshot();
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->id, "xkb:kr:kr104");
    EXPECT_EQ(snap->language, "ko");
    EXPECT_LE(Platform::UnicodeText::characterCount(snap->name), 64u);
    EXPECT_FALSE(snap->name.empty());
}

TEST_F(InputSourcesOnXvfb, NoLatinGroupSelectsNothing) {
    ASSERT_TRUE(layouts("kr,kr", ",kr104"));
    ASSERT_TRUE(groups->lockGroup(1));
    auto s = selector();
    EXPECT_EQ(s.toggle(), std::optional<std::string>(kNoLatin));
    EXPECT_EQ(locked(), 1);
    ASSERT_TRUE(layouts("us"));
    ASSERT_TRUE(groups->lockGroup(0));
    EXPECT_EQ(selector().toggle(), std::optional<std::string>(kNoKorean));
}

TEST_F(InputSourcesOnXvfb, TheExecutorReportsTheNewSource) {
    ASSERT_TRUE(layouts("us,kr", ",kr104"));
    Platform::ScopedVirtualClock clock;
    auto injector = std::shared_ptr<Platform::XInput::XTestInjector>(Platform::XInput::XTestInjector::make(xvfb->displayName()));
    auto ex = RemoteInputExecutor::make(nullptr, RemoteInputExecutor::defaultServices(injector, nullptr, xvfb->displayName()));
    std::vector<RemoteInputSourceStatus> statuses;
    ex->onInputSourceStatus = [&](const RemoteInputSourceStatus& st) { statuses.push_back(st); };
    DisplayGeometry g{UUID::random(), 1, 0, 0, 640, 480, 640, 480};
    UUID session = UUID::random();
    ex->beginSession(session, g, true);
    InputEvent e;
    e.sessionID = session;
    e.epoch = g.epoch;
    e.sequence = 1;
    e.kind = InputKind::inputSourceToggle;
    e.createdAtMS = Platform::wallMilliseconds();
    ex->handle(e, false);
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_TRUE(statuses[0].succeeded);
    EXPECT_FALSE(statuses[0].notice);
    EXPECT_EQ(statuses[0].inputSourceID, std::optional<std::string>("xkb:kr:kr104"));
    EXPECT_EQ(statuses[0].inputSourceLanguage, std::optional<std::string>("ko"));
    EXPECT_TRUE(statuses[0].inputSourceName && !statuses[0].inputSourceName->empty());
    EXPECT_EQ(locked(), 1);
    ex->endSession();
}

// Xlib's macros clash with GoogleTest: it comes after the tests that need neither.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

TEST_F(InputSourcesOnXvfb, ALockedGroupOutsideTheConfiguredOnesIsNoCurrentSource) {
    ASSERT_TRUE(layouts("us,kr", ",kr104"));
    ASSERT_TRUE(groups->lockGroup(1));
    // The recorded configuration names one layout while the server keeps its two groups.
    Display* dpy = XOpenDisplay(xvfb->displayName().c_str());
    ASSERT_TRUE(dpy);
    const char names[] = "evdev\0pc105\0us\0\0";
    XChangeProperty(dpy, DefaultRootWindow(dpy), XInternAtom(dpy, "_XKB_RULES_NAMES", False), XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(names), int(sizeof names));
    XSync(dpy, False);
    XCloseDisplay(dpy);
    auto s = selector();
    EXPECT_EQ(s.toggle(), std::optional<std::string>(kNoCurrent));
    EXPECT_FALSE(s.snapshot());
    EXPECT_EQ(locked(), 1);
}
