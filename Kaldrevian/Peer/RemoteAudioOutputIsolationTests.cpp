/*
 * Checks the isolation, its journal and the coordinator. The fixture tests pair an in-memory
 * FakeHardware with a real file journal in a temporary folder, call apply, release or recover, and
 * compare the resulting routing, state word and journal file. The coordinator test spins the main
 * actor's loop until no job is left. The last test runs against a PulseAudio server: a child
 * process isolates its output and is killed, and the parent then recovers from the journal left on
 * disk. That child is this same test binary, started again with a filter for the disabled helper
 * test.
 */
#include "Kaldrevian/Peer/RemoteAudioOutputIsolation.h"
#include "Platform/Core/RunLoop.h"
#include "testing/PulseServer.h"
#include "testing/TempDir.h"
#include <gtest/gtest.h>
#include <csignal>
#include <fstream>
#include <map>
#include <thread>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Kaldrevian;
using Kind = RemoteAudioOutputChange::Kind;
namespace fs = std::filesystem;

namespace {
// In-memory routing with both default outputs and per-device mute, so the
// isolation's rules can be checked for settings PulseAudio lacks ("system").
struct FakeHardware : RemoteAudioOutputHardware {
    // An empty mute stands for a device whose mute cannot be read, which differs from "0",
    // unmuted.
    struct Device { std::string uid; bool bluetooth = false; bool builtIn = false; std::optional<std::string> mute = "0"; };
    std::vector<Device> devices;
    std::optional<std::string> output, system;
    // Attempted writes in order, as "kind=value". They are logged before the target is looked up,
    // so a write to an unknown device appears too, but one refused by failWrites does not.
    std::vector<std::string> writes;
    bool failWrites = false;

    Device* find(const std::string& uid) {
        for (auto& d : devices) if (d.uid == uid) return &d;
        return nullptr;
    }
    // IDs are the position plus one: with two devices they are 1 and 2, and 0 names no device.
    // They shift if devices are removed from the vector.
    std::vector<std::uint32_t> deviceIDs() override {
        std::vector<std::uint32_t> ids;
        for (size_t i = 0; i < devices.size(); ++i) ids.push_back(std::uint32_t(i + 1));
        return ids;
    }
    std::optional<std::uint32_t> deviceWithUID(const std::string& uid) override {
        for (size_t i = 0; i < devices.size(); ++i) if (devices[i].uid == uid) return std::uint32_t(i + 1);
        return std::nullopt;
    }
    std::optional<std::string> deviceUID(std::uint32_t id) override {
        if (id == 0 || id > devices.size()) return std::nullopt;
        return devices[id - 1].uid;
    }
    std::optional<std::string> localOutputUID() override {
        for (auto& d : devices) if (d.builtIn) return d.uid;
        return std::nullopt;
    }
    bool isBluetoothOutput(const std::string& uid) override { auto* d = find(uid); return d && d->bluetooth; }
    // Reads by kind and device alone; before and after are ignored, so a probe may leave them
    // empty.
    std::optional<std::string> currentValue(const RemoteAudioOutputChange& c) override {
        if (c.kind == Kind::mute) { auto* d = c.device ? find(*c.device) : nullptr; return d ? d->mute : std::nullopt; }
        return c.kind == Kind::output ? output : system;
    }
    // A mute change must name a device, as it is dereferenced unchecked. For the two defaults the
    // value itself is a device UID and has to exist in devices.
    bool setValue(const RemoteAudioOutputChange& c, const std::string& v) override {
        if (failWrites) return false;
        writes.push_back(rawKind(c.kind) + "=" + v);
        if (c.kind == Kind::mute) { auto* d = find(*c.device); if (!d) return false; d->mute = v; return true; }
        if (!find(v)) return false;
        (c.kind == Kind::output ? output : system) = v;
        return true;
    }
    static std::string rawKind(Kind k) { return Wire::rawValueText(k); }
};

// The starting point of the cases: both defaults on the Bluetooth device, and an unmuted built-in
// speaker to move to.
std::shared_ptr<FakeHardware> airpodsMac() {
    auto h = std::make_shared<FakeHardware>();
    h->devices = {{"BuiltInSpeaker", false, true, "0"}, {"AirPods", true, false, "0"}};
    h->output = "AirPods";
    h->system = "AirPods";
    return h;
}

struct IsolationFixture : ::testing::Test {
    // The order of these members matters, as they are initialised from top to bottom: folder needs
    // dir, journal needs folder, and isolation needs hardware and journal.
    Testing::TempDir dir{"zorvik-audio-journal"};
    fs::path folder = dir / "AudioRouting";
    std::shared_ptr<FakeHardware> hardware = airpodsMac();
    std::shared_ptr<FileAudioOutputJournal> journal = std::make_shared<FileAudioOutputJournal>(folder);
    RemoteAudioOutputIsolation isolation{hardware, journal};
    Platform::UUID session = Platform::UUID::random();

    // Reads the file through a second journal object to see what is really on disk. Only one owner
    // is allowed at a time, so the fixture's journal steps aside and takes ownership back
    // afterwards; call it only while the isolation owns the journal.
    std::vector<RemoteAudioOutputChange> journalled() {
        FileAudioOutputJournal reader(folder);
        journal->relinquish();
        EXPECT_TRUE(reader.acquire());
        auto list = reader.load();
        reader.relinquish();
        EXPECT_TRUE(journal->acquire());
        return list;
    }
};
} // namespace

TEST(RemoteAudioOutputChange, CodingLeavesOutAnAbsentDevice) {
    std::vector<RemoteAudioOutputChange> list{{Kind::mute, "BuiltIn", "0", "1"}, {Kind::output, std::nullopt, "A", "B"}};
    auto text = Platform::toString(Wire::encode(list));
    // Pins the exact text, key order included: a journal may be read by a later process, and the
    // output entry has no "device" key at all rather than a null.
    EXPECT_EQ(text, R"([{"kind":"mute","device":"BuiltIn","before":"0","after":"1"},{"kind":"output","before":"A","after":"B"}])");
    EXPECT_EQ(Wire::decode<std::vector<RemoteAudioOutputChange>>(text), list);
    EXPECT_THROW(Wire::decode<std::vector<RemoteAudioOutputChange>>(R"([{"kind":"volume","before":"0","after":"1"}])"), Wire::DecodingError);
}

TEST_F(IsolationFixture, JournalFileRules) {
    // Without ownership nothing is read or written.
    EXPECT_THROW(journal->load(), AudioOutputJournalError);
    EXPECT_THROW(journal->write({}), AudioOutputJournalError);
    // Unlike load and write, clear is tolerated without ownership, so cleanup paths may call it
    // freely.
    EXPECT_NO_THROW(journal->clear());
    fs::create_directories(folder);
    // Set explicitly because the mode of a new directory depends on the umask, and the journal
    // refuses a folder open to others.
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    ASSERT_TRUE(journal->acquire()); // an existing private folder is accepted
    // Acquiring again as the owner succeeds.
    EXPECT_TRUE(journal->acquire());
    EXPECT_TRUE(journal->load().empty()); // no file yet
    std::vector<RemoteAudioOutputChange> list{{Kind::mute, "BuiltIn", "0", "1"}};
    journal->write(list);
    struct stat st{};
    ASSERT_EQ(::stat((folder / "session.json").c_str(), &st), 0);
    // Readable and writable by the user alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(journal->load(), list);

    // A second owner in this or another process is refused at once.
    FileAudioOutputJournal second(folder);
    EXPECT_FALSE(second.acquire());
    pid_t child = ::fork();
    // The child reports through its exit code, 0 meaning refused. It leaves with _exit so that it
    // does not run the parent's cleanup, such as removing the temporary folder.
    if (child == 0) {
        FileAudioOutputJournal other(folder);
        ::_exit(other.acquire() ? 1 : 0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // Expects load to throw with exactly this code; a load that returns is recorded as a failure
    // too.
    auto expectCode = [&](AudioOutputJournalError::Code code) {
        try {
            journal->load();
            ADD_FAILURE() << "load accepted a bad journal";
        } catch (const AudioOutputJournalError& e) {
            EXPECT_EQ(e.code, code);
        }
    };
    // Oversized.
    { std::ofstream(folder / "session.json") << std::string(16385, ' '); }
    // 16385 bytes is one more than 16 KiB.
    expectCode(AudioOutputJournalError::Code::fileReadCorruptFile);
    // A symbolic link.
    fs::remove(folder / "session.json");
    { std::ofstream(dir / "elsewhere.json") << "[]"; }
    fs::create_symlink(dir / "elsewhere.json", folder / "session.json");
    // The link's target holds a valid empty list, so its content cannot be the reason for the
    // refusal.
    expectCode(AudioOutputJournalError::Code::fileReadCorruptFile);
    fs::remove(folder / "session.json");
    // A mute entry that no setting takes.
    { std::ofstream(folder / "session.json") << R"([{"kind":"mute","device":"X","before":"0","after":"7"}])"; }
    // The file was created anew with the umask's mode. Making it private leaves the mute value "7"
    // as the reason for the error.
    fs::permissions(folder / "session.json", fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    EXPECT_THROW(journal->load(), Platform::Error);
    journal->clear();
    EXPECT_FALSE(fs::exists(folder / "session.json"));
    journal->relinquish();
    // Once the first owner has let go, the object refused earlier can acquire.
    EXPECT_TRUE(second.acquire());
}

TEST_F(IsolationFixture, JournalRefusesAFolderOpenToOthers) {
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::all, fs::perm_options::replace);
    EXPECT_FALSE(journal->acquire());
}

TEST_F(IsolationFixture, ReleasesBluetoothAndRestoresInReverse) {
    isolation.apply(session, true, true);
    EXPECT_EQ(isolation.state(), "bluetooth_output_released");
    auto list = journalled();
    ASSERT_EQ(list.size(), 3u);
    // The mute comes first, so the speaker is already silent when the defaults move to it.
    EXPECT_EQ(list[0], (RemoteAudioOutputChange{Kind::mute, "BuiltInSpeaker", "0", "1"}));
    EXPECT_EQ(list[1], (RemoteAudioOutputChange{Kind::output, std::nullopt, "AirPods", "BuiltInSpeaker"}));
    EXPECT_EQ(list[2], (RemoteAudioOutputChange{Kind::system, std::nullopt, "AirPods", "BuiltInSpeaker"}));
    EXPECT_EQ(hardware->output, "BuiltInSpeaker");
    EXPECT_EQ(hardware->find("BuiltInSpeaker")->mute, "1");
    EXPECT_FALSE(isolation.noticeText());
    // The viewer's connection recovers: nothing changes.
    isolation.apply(session, false, true);
    // The session is the same, so playbackReady being false does not undo the isolation.
    EXPECT_EQ(isolation.state(), "bluetooth_output_released");
    // Forget the writes made by apply, so that the next comparison sees those of release alone.
    hardware->writes.clear();
    isolation.release();
    EXPECT_EQ(hardware->writes, (std::vector<std::string>{"system=AirPods", "output=AirPods", "mute=0"}));
    EXPECT_EQ(isolation.state(), "idle");
    EXPECT_FALSE(fs::exists(folder / "session.json"));
}

TEST_F(IsolationFixture, OutcomesAsStateWords) {
    struct Case {
        const char* name;
        std::function<void(FakeHardware&)> setup;
        const char* state;
        bool notice;
        size_t changes;
    };
    // The last number is the count of changes left in force. It is 2 for "already muted", as no
    // mute entry is made, and 0 for "writes fail", as the rollback empties the list.
    std::vector<Case> cases = {
        {"built-in default", [](FakeHardware& h) { h.output = h.system = "BuiltInSpeaker"; }, "no_bluetooth_output", false, 0},
        {"no built-in output", [](FakeHardware& h) { h.devices[0].builtIn = false; }, "no_local_output", true, 0},
        {"mute unreadable", [](FakeHardware& h) { h.devices[0].mute.reset(); }, "local_mute_unavailable", true, 0},
        {"mute odd value", [](FakeHardware& h) { h.devices[0].mute = "2"; }, "local_mute_unavailable", true, 0},
        {"already muted", [](FakeHardware& h) { h.devices[0].mute = "1"; }, "bluetooth_output_released", false, 2},
        {"writes fail", [](FakeHardware& h) { h.failWrites = true; }, "route_change_failed", true, 0},
    };
    for (auto& c : cases) {
        auto h = airpodsMac();
        c.setup(*h);
        // Each case gets its own folder, so a journal still owned by one case cannot make the next
        // one busy.
        Testing::TempDir d{"zorvik-audio-case"};
        auto j = std::make_shared<FileAudioOutputJournal>(d / "AudioRouting");
        RemoteAudioOutputIsolation iso(h, j);
        iso.apply(session, true, true);
        EXPECT_EQ(iso.state(), c.state) << c.name;
        EXPECT_EQ(iso.noticeText().has_value(), c.notice) << c.name;
        EXPECT_EQ(iso.changes().size(), c.changes) << c.name;
        if (std::string(c.name) == "already muted") {
            iso.release();
            EXPECT_EQ(h->find("BuiltInSpeaker")->mute, "1") << "release must not unmute what was muted before";
            EXPECT_EQ(h->output, "AirPods");
        }
        if (std::string(c.name) == "writes fail") {
            // The very first write was refused, so the defaults never moved.
            EXPECT_EQ(h->output, "AirPods");
        }
    }
}

TEST_F(IsolationFixture, UserChoiceDuringASessionIsPreserved) {
    hardware->devices.push_back({"Headphones", false, false, "0"});
    isolation.apply(session, true, true);
    ASSERT_EQ(isolation.changes().size(), 3u);
    // The output now reads "Headphones" instead of the recorded "BuiltInSpeaker", so the second
    // apply drops that entry and keeps mute and system: 3 changes become 2.
    hardware->output = "Headphones"; // the user picks another output
    isolation.apply(session, true, true);
    EXPECT_EQ(isolation.state(), "user_route_preserved");
    EXPECT_EQ(isolation.changes().size(), 2u);
    EXPECT_EQ(journalled().size(), 2u);
    isolation.release();
    // Release undoes just the two remaining entries; the user's output is not touched.
    EXPECT_EQ(hardware->output, "Headphones");
    EXPECT_EQ(hardware->system, "AirPods");
    EXPECT_EQ(hardware->find("BuiltInSpeaker")->mute, "0");
}

TEST_F(IsolationFixture, SecondProcessIsBusyAndPlaybackNotReadyChangesNothing) {
    FileAudioOutputJournal holder(folder);
    // A second journal object on the same folder plays the other process.
    ASSERT_TRUE(holder.acquire());
    isolation.apply(session, true, true);
    EXPECT_EQ(isolation.state(), "busy");
    EXPECT_TRUE(isolation.noticeText());
    EXPECT_EQ(hardware->output, "AirPods");
    holder.relinquish();
    RemoteAudioOutputIsolation fresh(hardware, std::make_shared<FileAudioOutputJournal>(folder));
    // With playback not ready, apply returns before it records a session or acquires the journal,
    // so the state stays at its initial word.
    fresh.apply(Platform::UUID::random(), false, true);
    EXPECT_EQ(fresh.state(), "idle");
    EXPECT_EQ(hardware->output, "AirPods");
}

TEST_F(IsolationFixture, RecoveryUndoesWhatACrashedProcessLeft) {
    std::vector<RemoteAudioOutputChange> left{{Kind::mute, "BuiltInSpeaker", "0", "1"}, {Kind::output, std::nullopt, "AirPods", "BuiltInSpeaker"}};
    hardware->output = "BuiltInSpeaker";
    hardware->find("BuiltInSpeaker")->mute = "1";
    // Builds what a dead process leaves: the routing changed, the journal file written and nobody
    // owning it.
    ASSERT_TRUE(journal->acquire());
    journal->write(left);
    journal->relinquish();
    isolation.recover();
    EXPECT_EQ(hardware->output, "AirPods");
    EXPECT_EQ(hardware->find("BuiltInSpeaker")->mute, "0");
    EXPECT_FALSE(fs::exists(folder / "session.json"));
    // Recovery holds the journal only while it works, leaving it free for the next session.
    EXPECT_FALSE(journal->isOwned());
}

TEST_F(IsolationFixture, CoordinatorMergesRequestsAndPublishesTheNotice) {
    hardware->devices[0].builtIn = false; // makes the apply end in a notice
    auto iso = std::make_shared<RemoteAudioOutputIsolation>(hardware, journal);
    auto coordinator = RemoteAudioOutputCoordinator::create(iso);
    int noticeChanges = 0;
    coordinator->onNoticeChanged = [&] { ++noticeChanges; };
    auto& loop = Platform::MainActor::loop();
    // Completions reach the coordinator only when the loop runs, so the first job counts as busy
    // through all three calls, however fast the worker is. The first request raises the revision
    // to 1 and starts job one, the second is dropped, and restore raises it to 2 and waits. Job
    // one then reports revision 1, is ignored, and job two starts.
    coordinator->request(session, true, true);
    coordinator->request(session, true, true); // same while the job runs
    coordinator->restore();                    // merged into one more job
    ASSERT_TRUE(loop.runUntil([&] { return coordinator->isIdle(); }));
    EXPECT_EQ(coordinator->jobsStarted(), 2);
    EXPECT_FALSE(coordinator->notice()); // the apply's notice was outdated
    EXPECT_EQ(iso->state(), "idle");

    coordinator->request(session, true, true);
    ASSERT_TRUE(loop.runUntil([&] { return coordinator->isIdle(); }));
    EXPECT_EQ(coordinator->notice(), std::optional<std::string>(RemoteAudioOutputIsolation::noticeKey));
    // The first round published nothing, so this is the first callback.
    EXPECT_EQ(noticeChanges, 1);
    coordinator->request(std::nullopt, true, true); // no session: restore
    ASSERT_TRUE(loop.runUntil([&] { return coordinator->isIdle(); }));
    EXPECT_FALSE(coordinator->notice());
    // Restore clears the notice at once, which is the second callback. Its job then reports no
    // text, equal to what is held, and adds none.
    EXPECT_EQ(noticeChanges, 2);
}

// The host process that the next test kills while isolation is in force.
TEST(CoreAudioOutputHardware, DISABLED_IsolatingHostProcess) {
    // The parent passes "server address|journal folder" here. Without it the test skips, even when
    // disabled tests are run.
    const char* childArgs = std::getenv("ZORVIK_AUDIO_ISOLATION_CHILD");
    if (!childArgs) GTEST_SKIP() << "runs only as the helper process of IsolatesAndRecoversAfterAKilledProcess";
    std::string text = childArgs;
    auto bar = text.find('|');
    auto hw = std::make_shared<CoreAudioOutputHardware>(Platform::Audio::Server{text.substr(0, bar)});
    RemoteAudioOutputIsolation iso(hw, std::make_shared<FileAudioOutputJournal>(text.substr(bar + 1)));
    iso.apply(Platform::UUID::random(), true, true);
    // Reports on descriptor 3, which the parent has tied to its pipe: "y" for success, or "n"
    // followed by the state word, such as "nbusy", to show what went wrong.
    std::string st = iso.state() == "bluetooth_output_released" ? "y" : "n" + iso.state();
    (void)!::write(3, st.data(), st.size());
    // Killed by the parent; ends by itself should the parent be gone.
    std::this_thread::sleep_for(std::chrono::seconds(30));
    ::_exit(0);
}

// Real PulseAudio: a "bluetooth" null sink as default and a built-in one.
TEST(CoreAudioOutputHardware, IsolatesAndRecoversAfterAKilledProcess) {
    Testing::PulseServer server({{"earbuds", {{"device.bus", "bluetooth"}}}, {"speakers", {{"device.form_factor", "internal"}}}});
    ZORVIK_REQUIRE_PULSE(server);
    Testing::TempDir dir{"zorvik-audio-crash"};
    fs::path folder = dir / "AudioRouting";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // The first host runs in a fresh process image (libpulse refuses to run
    // in a plain fork of a process that already used it).
    pid_t child = ::fork();
    // The pipe's write end becomes descriptor 3 and survives the exec. Should the exec fail, the
    // child exits with 127, the pipe closes, and the parent's read returns 0 instead of blocking.
    if (child == 0) {
        ::dup2(ready[1], 3);
        ::setenv("ZORVIK_AUDIO_ISOLATION_CHILD", (server.address() + "|" + folder.string()).c_str(), 1);
        ::execl("/proc/self/exe", "child", "--gtest_filter=CoreAudioOutputHardware.DISABLED_IsolatingHostProcess", "--gtest_also_run_disabled_tests", (char*)nullptr);
        ::_exit(127);
    }
    ::close(ready[1]);
    // Zeroed and filled to one byte less than its size, so the text is always terminated.
    char buf[64] = {};
    // Blocks until the child has finished apply, so the checks below see its routing.
    ASSERT_GE(::read(ready[0], buf, sizeof buf - 1), 1);
    ::close(ready[0]);
    EXPECT_STREQ(buf, "y");
    auto hardware = std::make_shared<CoreAudioOutputHardware>(Platform::Audio::Server{server.address()});
    EXPECT_EQ(hardware->localOutputUID(), "speakers");
    EXPECT_TRUE(hardware->isBluetoothOutput("earbuds"));
    EXPECT_FALSE(hardware->isBluetoothOutput("speakers"));
    EXPECT_EQ(hardware->deviceIDs().size(), 2u);
    EXPECT_EQ(hardware->deviceUID(*hardware->deviceWithUID("speakers")), "speakers");
    // With no system setting to read, the child's journal holds just the mute and output entries.
    EXPECT_FALSE(hardware->currentValue({Kind::system, std::nullopt, "", ""})); // no such setting here
    for (const char* bad : {"2", "word", "", "-1"})
        EXPECT_FALSE(hardware->setValue({Kind::mute, "speakers", "0", "1"}, bad)) << bad;
    // A default output that does not exist is refused.
    EXPECT_FALSE(hardware->setValue({Kind::output, std::nullopt, "", ""}, "missing"));

    EXPECT_EQ(hardware->currentValue({Kind::output, std::nullopt, "", ""}), "speakers");
    EXPECT_EQ(hardware->currentValue({Kind::mute, "speakers", "", ""}), "1");
    // A refused value must also leave the current mute as it was.
    EXPECT_FALSE(hardware->setValue({Kind::mute, "speakers", "1", "0"}, "2"));
    EXPECT_EQ(hardware->currentValue({Kind::mute, "speakers", "", ""}), "1");
    // While the first host lives, recovery leaves its routing alone.
    RemoteAudioOutputIsolation next(hardware, std::make_shared<FileAudioOutputJournal>(folder));
    // The child still owns the journal, so recover() fails to acquire it and returns without
    // touching anything.
    next.recover();
    EXPECT_EQ(hardware->currentValue({Kind::output, std::nullopt, "", ""}), "speakers");
    ::kill(child, SIGKILL);
    // SIGKILL cannot be caught, so the child runs no cleanup. Waiting for it makes sure it is gone
    // before recovery asks for the journal.
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(fs::exists(folder / "session.json"));
    next.recover();
    // Both recorded values still read as the child left them, so both are put back: first the
    // output, then the mute.
    EXPECT_EQ(hardware->currentValue({Kind::output, std::nullopt, "", ""}), "earbuds");
    EXPECT_EQ(hardware->currentValue({Kind::mute, "speakers", "", ""}), "0");
    EXPECT_FALSE(fs::exists(folder / "session.json"));
}
