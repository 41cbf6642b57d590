// The S1 report store on a scratch folder: the real file system, a flush
// that can be made to fail, links and replaced files made by the test.
#include "Kaldrevian/Diagnostics/S1ReportStore.h"
#include "Platform/Core/Json.h"
#include "Platform/Core/RunLoop.h"
#include "testing/TempDir.h"
#include <atomic>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace Kaldrevian {
namespace {

namespace fs = std::filesystem;

// The keys are deliberately not in sorted order, neither at the top nor within values, so a test
// can see that the stored line is sorted.
const std::string samplePayload = R"({"kind":"sample","values":{"rtt":12.5,"loss":0},"labels":{"path":"direct"}})";

// Gives each test a scratch folder, a store on it and a flush the test can steer. The flush runs
// on the store's queue while the test runs on the main actor, so the members both touch are
// atomic. They are declared before the store because its callback uses them through this: they
// exist before it and are destroyed after it.
class S1ReportStoreTest : public ::testing::Test {
protected:
    Testing::TempDir scratch;
    // Only a path at first: the folder is made by the first saved entry or by a test that needs it
    // earlier.
    fs::path folder = scratch / "S1Reports";
    std::atomic<int> syncResult{0};
    // Tests of thousands of lines count the flushes without making them.
    std::atomic<bool> countFlushesOnly{false};
    std::atomic<int> flushes{0};
    std::unique_ptr<S1ReportStore> store = make(folder);
    UUID session = UUID::random();

    // The flush counts each call, failed ones included, before it decides the result. A test can
    // call this again to put a store on another folder or to run the constructor's cleanup once
    // more.
    std::unique_ptr<S1ReportStore> make(const fs::path& where) {
        return std::make_unique<S1ReportStore>(where, [this](int fd) {
            ++flushes;
            if (syncResult.load() != 0) return -1;
            return countFlushesOnly ? 0 : ::fsync(fd);
        });
    }
    // The second field gets a new UUID on each call, so a resend built here matches the first
    // entry by report, sequence and payload but not by that field.
    S1ReportEntry entry(const UUID& report, std::int64_t sequence, std::string payload = samplePayload) const {
        return S1ReportEntry{session, UUID::random(), report, sequence, std::move(payload)};
    }
    // The store's answer, waited for on the main actor.
    bool put(const S1ReportEntry& e) {
        // Empty until the completion runs, which keeps a missing answer apart from a refusal.
        std::optional<bool> saved;
        store->receive(e, [&](bool s) {
            EXPECT_TRUE(Platform::MainActor::isCurrent());
            saved = s;
        });
        // The completion is posted to the main actor, so the loop has to turn here; blocking the
        // thread would keep the answer from ever arriving. It also ends before the locals captured
        // by reference go away, unless the ten seconds run out, which fails the test.
        EXPECT_TRUE(Platform::MainActor::loop().runUntil([&] { return saved.has_value(); }, Platform::seconds(10)));
        return saved.value_or(false);
    }
    std::vector<fs::path> files() const {
        std::vector<fs::path> out;
        // A folder that does not exist counts as empty, so tests can ask before anything was
        // saved.
        if (!fs::exists(folder)) return out;
        for (const auto& f : fs::directory_iterator(folder)) out.push_back(f.path());
        // Sorted by name for a steady order. The names begin with random UUIDs, so the order says
        // nothing about age.
        std::sort(out.begin(), out.end());
        return out;
    }
    static std::vector<std::string> lines(const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        std::vector<std::string> out;
        std::string all = text.str(), line;
        // getline would hide a missing last newline, so the ending is checked on the whole text
        // first.
        EXPECT_TRUE(all.empty() || all.back() == '\n');
        std::istringstream split(all);
        while (std::getline(split, line)) out.push_back(line);
        return out;
    }
    // The raw bytes, for tests that a refused entry left a file exactly as it was.
    static std::string readAll(const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
};

TEST_F(S1ReportStoreTest, ARepeatIsSavedOnceAndLinesAreAppendedInOrder) {
    const UUID report = UUID::random();
    EXPECT_TRUE(fs::is_empty(scratch.path())) << "nothing is created before the first entry";
    EXPECT_TRUE(put(entry(report, 0)));
    const auto first = files();
    ASSERT_EQ(first.size(), 1u);
    const std::string firstLine = lines(first[0]).at(0);
    EXPECT_TRUE(put(entry(report, 1)));
    // Sequence and payload equal the last line, so the store answers true without writing: four
    // calls after the first line's snapshot and before it leave three lines, 0, 1 and 2.
    EXPECT_TRUE(put(entry(report, 1))); // a resend after a lost acknowledgement
    EXPECT_TRUE(put(entry(report, 2)));

    const auto all = files();
    ASSERT_EQ(all.size(), 1u);
    const std::string name = all[0].filename();
    EXPECT_EQ(name.size(), 79u);
    // The 36 characters of the file's own UUID and the dash come first, so the report's UUID
    // starts at 37.
    EXPECT_EQ(name.substr(37), report.uuidString() + ".jsonl");
    EXPECT_TRUE(UUID::parse(name.substr(0, 36)));
    EXPECT_EQ(name.substr(0, 36), UUID::parse(name.substr(0, 36))->uuidString()) << "upper case";
    struct stat st{};
    ASSERT_EQ(::stat(all[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    const auto written = lines(all[0]);
    ASSERT_EQ(written.size(), 3u);
    EXPECT_EQ(written[0], firstLine) << "appending leaves the first line as it was";
    for (std::int64_t i = 0; i < 3; ++i) {
        const std::string& text = written[size_t(i)];
        // The sample payload after sorting: labels now stand before values, and loss before rtt.
        // The time that follows differs from run to run, so head and tail are compared separately.
        const std::string head = R"({"entry":{"kind":"sample","labels":{"path":"direct"},"values":{"loss":0,"rtt":12.5}},"receivedAtMS":)";
        EXPECT_EQ(text.substr(0, head.size()), head) << text;
        EXPECT_TRUE(text.ends_with(R"(,"schemaVersion":1,"sequence":)" + std::to_string(i) + "}")) << text;
        auto v = Platform::Json::parse(text);
        // Tells milliseconds from seconds: the same moment in seconds would be about a thousand
        // times smaller and fail.
        EXPECT_GT(v.find("receivedAtMS")->asDouble(), 1.7e12);
    }
}

TEST_F(S1ReportStoreTest, RefusalsAnswerNotSaved) {
    const UUID report = UUID::random();
    // A report must begin with 0: nothing is created.
    EXPECT_FALSE(put(entry(report, 1)));
    EXPECT_TRUE(files().empty());
    ASSERT_TRUE(put(entry(report, 0)));
    ASSERT_TRUE(put(entry(report, 1)));
    // Sequence 1 is the last line, but with a different payload this is a conflict and not a
    // resend.
    EXPECT_FALSE(put(entry(report, 1, R"({"kind":"trial","values":{},"labels":{}})"))) << "another payload for 1";
    // After 1 only 2 may follow. The refusal happens before the report is marked broken, so 2 is
    // still accepted next.
    EXPECT_FALSE(put(entry(report, 3))) << "a gap";
    EXPECT_TRUE(put(entry(report, 2))) << "the report goes on after a refused gap";

    const std::string bad[] = {
        "{\"kind\":\"sample\",\"values\":{},\"labels\":{\"x\":\"" + std::string(8192, 'a') + "\"}}", // over 8192 bytes
        R"({"kind":"sample","values":{},"labels":{},"extra":1})",
        R"({"kind":"other","values":{},"labels":{}})",
        R"({"kind":"sample","values":{"a":true},"labels":{}})",
        R"({"kind":"sample","values":{"a":2e15},"labels":{}})",
        "{\"kind\":\"sample\",\"values\":{},\"labels\":{\"a\":\"" + std::string(1025, 'b') + "\"}}",
        R"({"kind":"sample","values":{},"labels":{"a":"x\u0000y"}})",
        R"({"kind":"sample","values":{"":1},"labels":{}})",
        R"({"kind":"sample","values":[],"labels":{}})",
        R"(["kind","values","labels"])",
        "not json",
    };
    for (const auto& payload : bad) {
        EXPECT_FALSE(S1ReportStore::isValidPayload(payload)) << payload.substr(0, 80);
        // A new report at sequence 0 would be accepted with a good payload, so the payload alone
        // causes the refusal.
        EXPECT_FALSE(put(entry(UUID::random(), 0, payload))) << payload.substr(0, 80);
    }
    // The two closing braces are added where the text is checked.
    std::string values = R"({"kind":"summary","labels":{},"values":{)";
    for (int i = 0; i < 65; ++i) values += (i ? "," : "") + std::string("\"v") + std::to_string(i) + "\":1";
    EXPECT_FALSE(S1ReportStore::isValidPayload(values + "}}")) << "65 values";
    std::string sixtyFour = R"({"kind":"summary","labels":{},"values":{)";
    // -1e15 lies exactly on the bound, so this accepts both the largest count and the largest
    // magnitude, with the sign ignored.
    for (int i = 0; i < 64; ++i) sixtyFour += (i ? "," : "") + std::string("\"v") + std::to_string(i) + "\":-1e15";
    EXPECT_TRUE(S1ReportStore::isValidPayload(sixtyFour + "}}")) << "64 values at the bound";
    // The order of the keys does not matter, and a label may be empty although its key may not.
    EXPECT_TRUE(S1ReportStore::isValidPayload(R"({"labels":{"k":""},"values":{"x":1},"kind":"trial"})"));
    EXPECT_EQ(files().size(), 1u) << "no refused entry made a file";
}

TEST_F(S1ReportStoreTest, SequencesEndAt2047) {
    countFlushesOnly = true;
    const UUID report = UUID::random();
    EXPECT_FALSE(put(entry(report, 2048)));
    // A report reaches 2047 only line by line.
    const std::string small = R"({"kind":"sample","values":{},"labels":{}})";
    // Both ends are included, 0 to 2047, which makes the 2048 lines counted below.
    for (std::int64_t i = 0; i <= 2047; ++i) ASSERT_TRUE(put(entry(report, i, small))) << i;
    EXPECT_FALSE(put(entry(report, 2048, small)));
    EXPECT_EQ(lines(files().at(0)).size(), 2048u);
    // The two refused entries returned before the flush, so the count equals the saved lines.
    EXPECT_EQ(flushes.load(), 2048) << "every saved line was flushed";
}

TEST_F(S1ReportStoreTest, ALineThatWouldPassEightMebibytesIsRefused) {
    countFlushesOnly = true;
    const UUID report = UUID::random();
    // About 8.2 kB a line: some thousand lines reach the file limit.
    std::string labels;
    // Eight labels of 1000 characters each stay under the 1024 limit per label, and the whole
    // payload of 8104 bytes stays under 8192. The file size is then the only limit this test can
    // meet.
    for (int i = 0; i < 8; ++i) labels += (i ? "," : "") + std::string("\"l") + std::to_string(i) + "\":\"" + std::string(1000, 'x') + "\"";
    const std::string big = R"({"kind":"sample","values":{},"labels":{)" + labels + "}}";
    std::int64_t sequence = 0;
    while (put(entry(report, sequence, big))) ++sequence;
    // 8,388,608 bytes divided by about 8,200 a line gives a little over 1000 lines. A much smaller
    // count would mean that the loop ended for another reason.
    ASSERT_GT(sequence, 900);
    const auto file = files().at(0);
    const auto size = fs::file_size(file);
    EXPECT_LE(size, 8'388'608u);
    // A further line of this size would not have fitted, so the refusal did not come early.
    EXPECT_GT(size + 8200, 8'388'608u) << "refused only at the limit";
    const std::string before = readAll(file);
    // The size check comes before any write, so trying again is refused in the same way and the
    // bytes stay as they are.
    EXPECT_FALSE(put(entry(report, sequence, big)));
    EXPECT_EQ(readAll(file), before);
}

TEST_F(S1ReportStoreTest, AReplacedOrLinkedFileIsRefused) {
    const UUID replaced = UUID::random(), linked = UUID::random();
    ASSERT_TRUE(put(entry(replaced, 0)));
    ASSERT_TRUE(put(entry(linked, 0)));
    fs::path replacedFile, linkedFile;
    // The choice yields one of the two variables, and the path is assigned to it. File names start
    // with a random UUID, so the report's UUID has to be searched for.
    for (const auto& f : files()) (f.filename().string().find(replaced.uuidString()) != std::string::npos ? replacedFile : linkedFile) = f;
    {
        // The new file has the right name but only 13 bytes, while the recorded line is over 100
        // long, so the size gives it away.
        fs::remove(replacedFile);
        std::ofstream(replacedFile) << "another file\n";
    }
    // A second hard link raises the link count to 2. Name, type and size still match, so the count
    // alone leads to the refusal.
    ASSERT_EQ(::link(linkedFile.c_str(), (scratch / "elsewhere").c_str()), 0);
    EXPECT_FALSE(put(entry(replaced, 1)));
    EXPECT_FALSE(put(entry(linked, 1)));
    EXPECT_EQ(readAll(replacedFile), "another file\n");
    EXPECT_EQ(lines(linkedFile).size(), 1u);
}

TEST_F(S1ReportStoreTest, ANewSessionForgetsTheReportsInProgress) {
    const UUID report = UUID::random();
    ASSERT_TRUE(put(entry(report, 0)));
    const UUID first = session;
    session = UUID::random();
    // The change takes effect when an entry of the new session reaches the store, so one must be
    // sent before switching back.
    ASSERT_TRUE(put(entry(UUID::random(), 0)));
    session = first;
    // The return to the first session clears the memory again. The report is then unknown, and an
    // unknown report must begin with 0.
    EXPECT_FALSE(put(entry(report, 1))) << "the session changed back: its reports were forgotten";
}

TEST_F(S1ReportStoreTest, NothingIsWrittenThroughALinkedFolder) {
    fs::create_directories(scratch / "real");
    fs::create_symlink(scratch / "real", folder);
    EXPECT_FALSE(put(entry(UUID::random(), 0)));
    EXPECT_TRUE(fs::is_empty(scratch / "real"));
    // A linked parent is refused too.
    fs::create_directories(scratch / "parent-real");
    fs::create_symlink(scratch / "parent-real", scratch / "parent");
    // The folder itself does not exist yet and so is no link; only the check of its parent can
    // refuse here.
    store = make(scratch / "parent" / "S1Reports");
    EXPECT_FALSE(put(entry(UUID::random(), 0)));
    // The refusal comes before the folder is created, so not even an empty S1Reports appears
    // behind the link.
    EXPECT_TRUE(fs::is_empty(scratch / "parent-real"));
}

TEST_F(S1ReportStoreTest, AFailedFlushBreaksTheReportForGood) {
    const UUID broken = UUID::random(), other = UUID::random();
    ASSERT_TRUE(put(entry(broken, 0)));
    // The write succeeds and only the flush fails, so the line may be in the file although it was
    // answered as not saved.
    syncResult = -1;
    EXPECT_FALSE(put(entry(broken, 1)));
    syncResult = 0;
    // A working flush does not help: the mark set before the write is still there, and neither the
    // same line nor the next one is taken.
    EXPECT_FALSE(put(entry(broken, 1)));
    EXPECT_FALSE(put(entry(broken, 2)));
    EXPECT_TRUE(put(entry(other, 0))) << "other reports are unaffected";
}

TEST_F(S1ReportStoreTest, PruningDeletesTheOldestFilesButNeverOnesInProgress) {
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
    // Sixteen report files of earlier sessions, oldest first, and one other file.
    std::vector<fs::path> old;
    for (int i = 0; i < 16; ++i) {
        old.push_back(folder / (UUID::random().uuidString() + "-" + UUID::random().uuidString() + ".jsonl"));
        std::ofstream(old.back()) << "{}\n";
        // From 100 hours old for the first down to 85 for the last, so the age order is that of
        // the vector and does not depend on how fast the files were made.
        const auto when = fs::file_time_type::clock::now() - std::chrono::hours(100 - i);
        fs::last_write_time(old.back(), when);
    }
    std::ofstream(folder / "notes.txt") << "kept\n";
    const UUID current = UUID::random();
    // Sixteen files are one more than the 15 allowed before a new report, so exactly one goes and
    // the new file brings the count back to 16.
    ASSERT_TRUE(put(entry(current, 0)));
    EXPECT_FALSE(fs::exists(old[0])) << "the oldest goes first";
    for (int i = 1; i < 16; ++i) EXPECT_TRUE(fs::exists(old[size_t(i)])) << i;
    // Its name is not that of a report file, so it is neither counted nor deleted.
    EXPECT_TRUE(fs::exists(folder / "notes.txt"));
    // A second new report: the oldest earlier file goes, not the one in progress.
    ASSERT_TRUE(put(entry(UUID::random(), 0)));
    EXPECT_FALSE(fs::exists(old[1]));
    size_t reportFiles = 0, inProgress = 0;
    for (const auto& f : files()) {
        reportFiles += S1ReportStore::isReportFileName(f.filename());
        inProgress += f.filename().string().find(current.uuidString()) != std::string::npos;
    }
    // Fourteen of the earlier files and the two new ones.
    EXPECT_EQ(reportFiles, 16u);
    EXPECT_EQ(inProgress, 1u);
    // Sixteen files are over the limit before a new report, but a known report is not held to that
    // count.
    EXPECT_TRUE(put(entry(current, 1))) << "a report in progress grows without pruning";
}

TEST_F(S1ReportStoreTest, TheFirstFormsInterimFileGoesAtCreationAndCountsForNothing) {
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
    // Fifteen report files and the old interim file: were it counted, the
    // first new report would prune one of the fifteen.
    std::vector<fs::path> old;
    for (int i = 0; i < 15; ++i) {
        old.push_back(folder / (UUID::random().uuidString() + "-" + UUID::random().uuidString() + ".jsonl"));
        std::ofstream(old.back()) << "{}\n";
    }
    std::ofstream(folder / "interim.jsonl") << "{\"old\":true}\n";
    // The fixture's store was built before the folder existed and found nothing to remove, so the
    // constructor has to run again.
    store = make(folder);
    EXPECT_FALSE(fs::exists(folder / "interim.jsonl"));
    ASSERT_TRUE(put(entry(UUID::random(), 0)));
    size_t kept = 0;
    // The bool adds 1 for each file still there.
    for (const auto& f : old) kept += fs::exists(f);
    EXPECT_EQ(kept, 15u) << "fifteen before the new one is within the limit";

    // A link of that name is not followed or removed.
    fs::remove_all(folder);
    fs::create_directories(folder);
    std::ofstream(scratch / "target") << "x";
    fs::create_symlink(scratch / "target", folder / "interim.jsonl");
    store = make(folder);
    // The entry is examined without following it, and a link is not a regular file, so the cleanup
    // leaves both it and its target.
    EXPECT_TRUE(fs::is_symlink(folder / "interim.jsonl"));
    EXPECT_TRUE(fs::exists(scratch / "target"));
}

TEST_F(S1ReportStoreTest, ANinthPendingEntryIsRefusedAtOnceAndAnswersKeepTheirOrder) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // The first entry waits inside its flush and holds up the queue, so none of the accepted
    // entries can finish and all eight stay pending.
    store = std::make_unique<S1ReportStore>(folder, [released](int fd) {
        released.wait();
        return ::fsync(fd);
    });
    // The completions run on the main actor, as does the test, so no lock is needed.
    std::vector<std::pair<int, bool>> answers;
    for (int i = 0; i < 9; ++i)
        store->receive(entry(UUID::random(), 0), [&answers, i](bool saved) { answers.emplace_back(i, saved); });
    // Entries 0 to 7 are held back, so the only answer that can arrive is the refusal of entry 8.
    ASSERT_TRUE(Platform::MainActor::loop().runUntil([&] { return answers.size() == 1; }, Platform::seconds(10)));
    EXPECT_EQ(answers[0], std::make_pair(8, false));
    release.set_value();
    ASSERT_TRUE(Platform::MainActor::loop().runUntil([&] { return answers.size() == 9; }, Platform::seconds(10)));
    // Place 0 holds the refusal, so entry i is found at i + 1, in the order the entries were
    // given.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(answers[size_t(i) + 1], std::make_pair(i, true));
}

TEST(S1ReportFileNameTest, OnlyTwoUUIDsAndTheEndingMakeAReportFile) {
    const std::string a = UUID::random().uuidString(), b = UUID::random().uuidString();
    EXPECT_TRUE(S1ReportStore::isReportFileName(a + "-" + b + ".jsonl"));
    EXPECT_FALSE(S1ReportStore::isReportFileName("interim.jsonl"));
    // Still 79 characters, so the separator at index 36 decides.
    EXPECT_FALSE(S1ReportStore::isReportFileName(a + "_" + b + ".jsonl"));
    EXPECT_FALSE(S1ReportStore::isReportFileName(a + "-" + b + ".json"));
    // The length is kept at 79 and the ending is right; the x is no hexadecimal digit, so the
    // second UUID does not parse.
    EXPECT_FALSE(S1ReportStore::isReportFileName(a + "-" + b.substr(0, 35) + "x.jsonl"));
}

} // namespace
} // namespace Kaldrevian
