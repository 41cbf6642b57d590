// Input sources from the viewer: this computer's own XKB groups on a private
// X server for local text input, toggles and queries to a scripted host on
// loopback for remote text input, and the per-computer input profile.
#include "Kaldrevian/Viewer/tests/ViewerHostTestSupport.h"
#include "Platform/Core/Bytes.h"

#include "Platform/XInput/KeyboardGroups.h"
#include "testing/ChildProcess.h"
#include "testing/RequireServer.h"
#include "testing/Xvfb.h"

namespace Kaldrevian {
namespace {

using namespace ViewerTesting;
using CM = ControlMessage;
using Profile = DesktopInputProfile;
using Selector = MacRemoteInputSourceSelector;

// These must match the viewer's and the selector's texts exactly. The first two come from the
// viewer itself, the other two from the selector's failed toggles.
constexpr const char* kLocalUnread = "이 컴퓨터의 입력기를 확인하지 못했어요.";
constexpr const char* kLocalDefault = "이 컴퓨터의 입력기 사용";
constexpr const char* kNoKorean = "이 컴퓨터에 사용 가능한 한국어 입력 소스가 없어요. 데스크톱의 키보드 설정에서 확인해 주세요.";
constexpr const char* kNoCurrent = "이 컴퓨터의 현재 입력 소스를 확인하지 못했어요.";

// Everything but the text input stays at its default, so tests can compare whole profiles.
Profile localTextInput() {
    Profile p;
    p.textInput = Profile::TextInput::local;
    return p;
}

// Runs the viewer's selector against a real X server without any host session. A second connection
// to the same server reads the locked group independently, so a test sees what was really switched
// and not just what the viewer reports.
class LocalInputSourceTest : public ViewerHarness {
protected:
    void SetUp() override {
        ViewerHarness::SetUp();
        std::string why;
        xvfb = Testing::Xvfb::start(640, 480, &why);
        if (!xvfb) ZORVIK_SERVER_UNAVAILABLE("Xvfb could not start: " << why);
        groups = Platform::XInput::KeyboardGroups::open(xvfb->displayName());
        ASSERT_TRUE(groups);
        makeViewer();
        // Replaces the selector the viewer was made with, so the tests switch groups on the
        // private server and not on the desktop they run on.
        viewer->localInputSourceSelector = Selector(Selector::xkbSystem(xvfb->displayName()));
        viewer->inputProfile = localTextInput();
        // No host grants control or sends a picture here, so the flags that requestInputSource
        // checks are set by hand.
        viewer->canControl = true;
        viewer->hasVideo = true;
    }
    // The test's own keymap on its server (the plain Korean layout is merged into US: kr104 stays apart).
    bool layouts(const std::string& layout, const std::string& variant = {}) {
        std::vector<std::string> args = {"/usr/bin/setxkbmap", "-display", xvfb->displayName(), "-layout", layout};
        // Variants line up with layouts by position: ",kr104" leaves "us" plain and applies kr104
        // to "kr".
        if (!variant.empty()) args.insert(args.end(), {"-variant", variant});
        Testing::Child child(args, tmp / "setxkbmap.log");
        auto status = child.wait(std::chrono::seconds(20));
        // No exit status within the wait counts as failure, just like a nonzero one.
        return status && *status == 0;
    }
    std::string groupName(int index) {
        auto list = groups->groups();
        // An unreadable list and an index past its end both give an empty name, which the toggle
        // test rules out before it compares labels.
        return list && index < int(list->size()) ? (*list)[index].name : std::string();
    }
    std::unique_ptr<Testing::Xvfb> xvfb;
    std::unique_ptr<Platform::XInput::KeyboardGroups> groups;
};

TEST_F(LocalInputSourceTest, AToggleSwitchesThisComputersGroupAndNamesIt) {
    // Group 0 is US and group 1 is Korean, so one toggle from 0 has to land on 1.
    ASSERT_TRUE(layouts("us,kr", ",kr104"));
    ASSERT_EQ(groups->lockedGroup(), 0);
    // No request has been made yet, so there is no notice and the label falls back to its default.
    EXPECT_EQ(viewer->inputSourceLabel(), kLocalDefault);

    viewer->requestInputSource(true);
    EXPECT_EQ(groups->lockedGroup(), 1);
    const std::string korean = groupName(1);
    ASSERT_FALSE(korean.empty());
    EXPECT_EQ(viewer->localInputSourceNotice.get(), std::optional<std::string>("이 컴퓨터 · " + korean));
    EXPECT_EQ(viewer->inputSourceLabel(), "이 컴퓨터 · " + korean);

    // Describing only reads the group.
    ASSERT_TRUE(groups->lockGroup(0));
    // The group was moved back without the viewer's knowledge, so a correct label proves that the
    // server was read again and the old notice was not reused.
    viewer->requestInputSource(false);
    EXPECT_EQ(groups->lockedGroup(), 0);
    EXPECT_EQ(viewer->inputSourceLabel(), "이 컴퓨터 · " + groupName(0));

    // Refused: no control, a locked screen, no picture yet.
    const std::function<void(bool)> gates[] = {[&](bool on) { viewer->canControl = on; },
                                               [&](bool on) { viewer->screenLocked = !on; },
                                               [&](bool on) { viewer->hasVideo = on; }};
    // Each gate closes one condition and opens it again before the next, so every refusal has a
    // single cause. The lock gate is inverted so that false closes all three alike.
    for (const auto& gate : gates) {
        gate(false);
        viewer->requestInputSource(true);
        // An accepted toggle would have moved the group to 1.
        EXPECT_EQ(groups->lockedGroup(), 0);
        EXPECT_EQ(viewer->inputSourceLabel(), "이 컴퓨터 · " + groupName(0));
        gate(true);
    }
}

TEST_F(LocalInputSourceTest, FailuresBecomeTheNotice) {
    ASSERT_TRUE(layouts("us"));
    // With only a US layout there is nothing Korean to switch to, so the toggle returns a notice
    // and the label shows it unchanged.
    viewer->requestInputSource(true);
    EXPECT_EQ(viewer->inputSourceLabel(), kNoKorean);

    // A system that cannot say which source is current: an X server cannot be made to fail so.
    Selector::System blind;
    // An empty optional stands for a failed read, which is not the same as a list without entries.
    blind.listEnabled = [] { return std::optional<std::vector<InputSourceProperties>>(); };
    blind.current = [] { return std::optional<InputSourceProperties>(); };
    blind.currentASCIICapable = [] { return std::optional<InputSourceProperties>(); };
    blind.select = [](const InputSourceProperties&) { return false; };
    viewer->localInputSourceSelector = Selector(blind);
    // A description skips the toggle and ends in the viewer's own text; the toggle below fails
    // inside the selector, whose text takes precedence.
    viewer->requestInputSource(false);
    EXPECT_EQ(viewer->inputSourceLabel(), kLocalUnread);
    viewer->requestInputSource(true);
    EXPECT_EQ(viewer->inputSourceLabel(), kNoCurrent);
}

// Runs the viewer against a scripted host and inspects both ends: the events that reach the host,
// and the label, profile and revision the viewer keeps.
class RemoteInputSourceTest : public HostSessionHarness {
protected:
    RemoteInputSourceTest() : HostSessionHarness(true) {}
    void showPicture(const SessionReady& r) {
        ASSERT_TRUE(host->send(CM{CM::Ready{r}}));
        ASSERT_TRUE(settle([&] { return viewer->readyTrack == r.videoTrackID && viewer->geometry == r.geometry; }, 10));
        // Requests are refused until the viewer has video, so a frame of the announced track is
        // reported by hand.
        viewer->handleFramePresented(r.videoTrackID);
        // What the ready record made the viewer send (its release) reaches the host first.
        settle([] { return false; }, 0.5);
        // Later counts then start from zero, without the events caused by the connection itself.
        host->clearReceived();
    }
    // Grants control but leaves the input source and desktop input support for each test to
    // choose.
    SessionReady withControl() {
        auto r = readyRecord(UUID::random());
        r.capabilities.control = true;
        return r;
    }
    std::vector<InputEvent> inputsAtHost(std::size_t count) {
        EXPECT_TRUE(settle([&] { return host->inputs().size() >= count; }, 10)) << host->inputs().size();
        // The extra wait lets surplus events arrive, so a check for one event also catches a
        // duplicate. With a count of 0 the first wait ends at once and this one alone shows that
        // nothing came.
        settle([] { return false; }, 0.3);
        std::vector<InputEvent> out;
        for (const auto& [channel, e] : host->inputs())
            if (e.kind != InputKind::heartbeat) out.push_back(e);
        return out;
    }
    // Counts every release since the last clearReceived, so successive checks in one test see a
    // running total.
    std::size_t releasesAtHost() {
        settle([] { return false; }, 0.3);
        std::size_t n = 0;
        for (const auto& [channel, e] : host->inputs()) n += e.kind == InputKind::releaseAll;
        return n;
    }
    // The host's answer to the awaited request.
    void answer(std::optional<std::string> language, std::optional<std::string> name,
                std::optional<std::string> notice = std::nullopt) {
        // An answer needs a request still waiting, because it has to carry that request's sequence
        // number.
        ASSERT_TRUE(viewer->sourceRequestSequence);
        RemoteInputSourceStatus st;
        st.sessionID = viewer->session->sessionID;
        st.epoch = viewer->geometry->epoch;
        st.sequence = *viewer->sourceRequestSequence;
        // Success follows from the notice: an answer with a notice is a failed one.
        st.succeeded = !notice;
        st.notice = notice;
        st.inputSourceLanguage = language;
        st.inputSourceName = name;
        ASSERT_TRUE(host->send(CM{CM::InputSourceStatus{st}}));
        // The viewer empties the awaited sequence when it takes the answer, so the label can be
        // read after this.
        ASSERT_TRUE(settle([&] { return !viewer->sourceRequestSequence; }, 10));
    }
    // Has to be built exactly as the viewer identifies a connected host, the device id, a colon
    // and the public key in Base64, or the storage keys in the tests would not match.
    std::string hostIdentifier() const {
        return device(host->identity().publicKey()).id + ":" + Platform::base64Encode(host->identity().publicKey());
    }
};

TEST_F(RemoteInputSourceTest, TogglesQueriesAndTheLabel) {
    reachByAccount();
    auto r = withControl();
    // Makes the toggle available while desktop input stays unavailable, which is the one
    // combination where a toggle passes and a query does not.
    r.supportsInputSourceToggle = true; // without desktop input version 1
    showPicture(r);
    ASSERT_TRUE(viewer->canControl);
    host->clearReceived();

    viewer->requestInputSource(false); // a query needs desktop input
    viewer->requestInputSource(true);
    auto sent = inputsAtHost(1);
    // Two requests were made and one event arrived, so the query was dropped.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].kind, InputKind::inputSourceToggle);
    EXPECT_EQ(sent[0].modifiers.rawValue, 0u);
    EXPECT_FALSE(sent[0].keyCode);
    EXPECT_FALSE(sent[0].text);
    EXPECT_EQ(viewer->sourceRequestSequence, std::optional<std::uint64_t>(sent[0].sequence));
    // The request is out but no status has come back, so there is neither a word nor a name to
    // show.
    EXPECT_EQ(viewer->inputSourceLabel(), "");

    answer("en", "ABC");
    EXPECT_EQ(viewer->inputSourceLabel(), "영문 · ABC");

    // Refused requests send nothing and leave the label.
    host->clearReceived();
    // Three refusals in turn: no control, a locked screen, and a query without desktop input. Each
    // flag is restored before the next so that the causes stay separate.
    viewer->canControl = false;
    viewer->requestInputSource(true);
    viewer->canControl = true;
    viewer->screenLocked = true;
    viewer->requestInputSource(true);
    viewer->screenLocked = false;
    viewer->requestInputSource(false);
    EXPECT_TRUE(inputsAtHost(0).empty());
    EXPECT_EQ(viewer->inputSourceLabel(), "영문 · ABC");

    struct Case {
        std::optional<std::string> language, name, notice;
        std::string label;
    };
    // Covers a mapped language with and without a name, then an unmapped one with and without. The
    // last case has all three values, to show that the notice wins.
    const Case answers[] = {
        {"ko", "2-Set Korean", std::nullopt, "한글 · 2-Set Korean"},
        {"ko", std::nullopt, std::nullopt, "한글"},
        {"other", "Kotoeri", std::nullopt, "Kotoeri"},
        {"other", std::nullopt, std::nullopt, ""},
        {"en", "ABC", "입력 소스를 전환하지 못했어요.", "입력 소스를 전환하지 못했어요."},
    };
    for (const auto& a : answers) {
        viewer->requestInputSource(true);
        ASSERT_TRUE(settle([&] { return viewer->sourceRequestSequence.has_value(); }, 5));
        answer(a.language, a.name, a.notice);
        EXPECT_EQ(viewer->inputSourceLabel(), a.label) << a.label;
    }
}

TEST_F(RemoteInputSourceTest, AQueryGoesOutWithDesktopInput) {
    reachByAccount();
    auto r = withControl();
    // Version 1 is what lets the query through that the previous test saw dropped.
    r.desktopInputVersion = 1;
    showPicture(r);
    host->clearReceived();
    viewer->requestInputSource(false);
    auto sent = inputsAtHost(1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].kind, InputKind::inputSourceQuery);
    answer("ko", "Korean");
    EXPECT_EQ(viewer->inputSourceLabel(), "한글 · Korean");
}

// Follows one revision and one running release count through a repeat load, a refused edit, an
// accepted edit and a change of computer.
TEST_F(RemoteInputSourceTest, TheConnectedComputersProfileIsLoadedAppliedAndStored) {
    reachByAccount();
    ASSERT_TRUE(viewer->accountOwner);
    const std::string key = Profile::storageKey(*viewer->accountOwner, hostIdentifier());
    Profile stored = localTextInput();
    stored.shortcuts = Profile::Shortcuts::original;
    // Stored before the ready record arrives, because the profile is loaded while the connection
    // is being set up.
    Profile::save(stored, key, defaults);
    showPicture(withControl());
    EXPECT_EQ(viewer->inputProfileKey, std::optional<std::string>(key));
    EXPECT_EQ(viewer->inputProfile.get(), stored);

    // The active computer again: no release, the same revision.
    host->clearReceived();
    const UUID revision = viewer->inputRevision;
    // The key is unchanged, so loading returns before the release and the new revision.
    viewer->loadInputProfile(hostIdentifier());
    EXPECT_EQ(releasesAtHost(), 0u);
    EXPECT_EQ(viewer->inputRevision.get(), revision);

    // An edited profile that is not sound changes nothing.
    Profile bad;
    bad.fullscreen = {53, 6};
    // Validation comes first in applyInputProfile, so neither a release nor a new revision nor a
    // stored profile results.
    viewer->applyInputProfile(bad);
    EXPECT_EQ(releasesAtHost(), 0u);
    EXPECT_EQ(viewer->inputProfile.get(), stored);
    EXPECT_EQ(viewer->inputRevision.get(), revision);

    Profile edited;
    edited.relativeMouse = true;
    viewer->applyInputProfile(edited);
    EXPECT_EQ(releasesAtHost(), 1u);
    EXPECT_NE(viewer->inputRevision.get(), revision);
    EXPECT_EQ(viewer->inputProfile.get(), edited);
    // Read back from the settings, which shows that the edit was saved and not only held in the
    // viewer.
    EXPECT_EQ(Profile::load(key, defaults), edited);

    // Another computer: a release and its own (default) profile.
    viewer->loadInputProfile("other-pc:key");
    // The second release in the running total: one for the edit, one for leaving the computer.
    EXPECT_EQ(releasesAtHost(), 2u);
    EXPECT_EQ(viewer->inputProfileKey, std::optional<std::string>(Profile::storageKey(*viewer->accountOwner, "other-pc:key")));
    EXPECT_EQ(viewer->inputProfile.get(), Profile{});
}

// Without a loaded computer there is no key to store under, so even a valid profile is refused.
TEST_F(RemoteInputSourceTest, WithoutAComputerNothingIsAppliedOrStored) {
    makeViewer();
    const UUID revision = viewer->inputRevision;
    viewer->applyInputProfile(localTextInput());
    EXPECT_EQ(viewer->inputProfile.get(), Profile{});
    EXPECT_EQ(viewer->inputRevision.get(), revision);
    EXPECT_FALSE(viewer->inputProfileKey);
    EXPECT_FALSE(defaults.data(Profile::storageKey("registered-code", "")));

    // No account owner: the profile is the registered code's.
    const std::string key = Profile::storageKey("registered-code", "pc:key");
    Profile::save(localTextInput(), key, defaults);
    viewer->loadInputProfile("pc:key");
    EXPECT_EQ(viewer->inputProfileKey, std::optional<std::string>(key));
    EXPECT_EQ(viewer->inputProfile.get(), localTextInput());
    // A load renews the revision even without a session, where its release has no peer to go to.
    EXPECT_NE(viewer->inputRevision.get(), revision);
}

// The command line's relative pointer holds over the stored profile, for this run only.
TEST_F(RemoteInputSourceTest, TheRunsRelativePointerChoiceIsAppliedButNotStored) {
    makeViewer();
    // Set before the load, since that is where the choice is merged into the profile.
    viewer->relativeMouseChoice = true;
    const std::string key = Profile::storageKey("registered-code", "pc:key");
    Profile::save(localTextInput(), key, defaults);
    viewer->loadInputProfile("pc:key");
    Profile expected = localTextInput();
    expected.relativeMouse = true;
    EXPECT_EQ(viewer->inputProfile.get(), expected);
    EXPECT_EQ(Profile::load(key, defaults), localTextInput()) << "the stored profile is left as it was";
    // A computer without a stored profile gets the default one with the choice.
    viewer->loadInputProfile("other-pc:key");
    EXPECT_TRUE(viewer->inputProfile.get().relativeMouse);
    // Using the default profile with the choice applied must not create a stored entry for that
    // computer.
    EXPECT_FALSE(defaults.data(Profile::storageKey("registered-code", "other-pc:key")));
}

} // namespace
} // namespace Kaldrevian
