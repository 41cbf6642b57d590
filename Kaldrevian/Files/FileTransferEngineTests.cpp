// The transfer engine on the virtual-time loop: one engine against a
// scripted peer, or two engines joined by an in-process ordered channel
// that can be cut. Files and journals are real, in scratch folders.
#include "Kaldrevian/Files/FileTransferEngine.h"
#include "Kaldrevian/Files/tests/FilesTestSupport.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/RunLoop.h"
#include "testing/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <unistd.h>

namespace Kaldrevian {
namespace {

namespace fs = std::filesystem;
using Platform::MainActor::loop;
using M = FileMessage;

const std::string validation = "파일 전송 검증 실패. 파일 이름·권한·남은 공간을 확인하세요.";
const std::string prepare = "파일을 준비할 수 없습니다.";
const std::string validationJSON = R"({"failure":{"_0":"파일 전송 검증 실패. 파일 이름·권한·남은 공간을 확인하세요."}})";
const std::string idA = std::string(64, 'a');
const std::string idB = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789abcdef";
const std::string idC = std::string(64, 'c');

Bytes engineBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string engineText(ByteView b) { return std::string(b.begin(), b.end()); }
using Testing::get;
using Testing::hex;
using Testing::put;
std::string content(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char((i * 31 + i / 251) & 0xFF);
    return s;
}
FileManifest manifestOf(const std::string& name, const std::string& data) {
    return FileManifest{Platform::UUID::random(), name, std::int64_t(data.size()), hex(data)};
}

// One engine, its folder, and what it reported.
struct Side {
    std::string id; // this side's own identity, as its peer knows it
    ::Testing::TempDir dir{"engine"};
    fs::path folder = dir / "files";
    fs::path journals = dir / "journals";
    std::shared_ptr<SafeFileStore> store;
    std::shared_ptr<FileTransferEngine> engine;
    struct Sent {
        std::string json;
        Platform::Duration at;
    };
    std::vector<Sent> out;
    std::vector<std::pair<std::string, bool>> failures;
    std::vector<std::string> sent;
    std::vector<fs::path> completed;
    std::vector<std::vector<RemoteFile>> files;
    std::vector<std::pair<std::string, double>> progress;

    Side(std::string id, bool temporary, std::int64_t sizeLimit = SafeFileStore::defaultSizeLimit) : id(std::move(id)) {
        fs::create_directory(folder);
        store = SafeFileStore::init(folder, sizeLimit);
        make(temporary);
    }
    void make(bool temporary) {
        engine = std::make_shared<FileTransferEngine>(store, temporary, journals, FileEngineExecutor::mainActor());
        engine->onFailure = [this](const std::string& t, bool fromPeer) { failures.emplace_back(t, fromPeer); };
        engine->onSent = [this](const std::string& n) { sent.push_back(n); };
        engine->onComplete = [this](const fs::path& f) { completed.push_back(f); };
        engine->onFiles = [this](const std::vector<RemoteFile>& f) { files.push_back(f); };
        engine->onProgress = [this](const std::string& n, double f) { progress.emplace_back(n, f); };
        engine->setPermissions(true, true);
    }
    std::vector<FileMessage> messages() const {
        std::vector<FileMessage> m;
        for (const auto& s : out) m.push_back(FileMessage::decode(engineBytes(s.json)));
        return m;
    }
    FileTransferEngine::Snapshot snapshot() {
        std::optional<FileTransferEngine::Snapshot> s;
        engine->state([&](const FileTransferEngine::Snapshot& v) { s = v; });
        loop().drain();
        return s.value();
    }
    fs::path partial(const FileManifest& m) const { return folder / SafeFileStore::partialName(m.id); }
};

template <class T> std::vector<T> only(const std::vector<FileMessage>& all) {
    std::vector<T> out;
    for (const auto& m : all)
        if (auto* v = std::get_if<T>(&m.value)) out.push_back(*v);
    return out;
}

class FileTransferEngineTest : public ::testing::Test {
protected:
    Platform::ScopedVirtualClock clock;
    void TearDown() override {
        loop().drain();
        loop().discardAll();
    }
    void drain() { loop().drain(); }
    void advance(double s) { loop().advance(Platform::seconds(s)); }

    // A scripted peer (identity idA) talking to the side.
    void bind(Side& s, const std::string& peer = idA) {
        s.engine->attach(peer, [&s](ByteView b) { s.out.push_back({engineText(b), Platform::Clock::current().uptime()}); });
        drain();
    }
    void tell(Side& s, const FileMessage& m, const std::string& peer = idA) {
        s.engine->receive(m.encode(), peer);
        drain();
    }
    void tellRaw(Side& s, const std::string& json, const std::string& peer = idA) {
        s.engine->receive(engineBytes(json), peer);
        drain();
    }
};

// Two engines joined by an ordered channel that can be cut.
class EnginePairTest : public FileTransferEngineTest {
protected:
    std::unique_ptr<Side> viewer, host;
    bool connected = true;
    void SetUp() override {
        viewer = std::make_unique<Side>(idA, false);
        host = std::make_unique<Side>(idB, false);
    }
    void join(Side& from, Side& to) {
        from.engine->attach(to.id, [this, &from, &to](ByteView b) {
            from.out.push_back({engineText(b), Platform::Clock::current().uptime()});
            if (connected) to.engine->receive(b, from.id);
        });
    }
    void connect() {
        connected = true;
        join(*viewer, *host);
        join(*host, *viewer);
        drain();
    }
    // Runs the paced exchange until pred or 60 s of virtual time.
    bool runUntil(const std::function<bool()>& pred) { return loop().advanceUntil(pred, Platform::seconds(60)); }
};

// ---- binding and intake ----

TEST_F(FileTransferEngineTest, BindingChecksThePeerID) {
    Side s(idB, false);
    bind(s);
    for (const std::string& bad : {std::string(63, 'a'), std::string(63, 'a') + "g", std::string()}) {
        s.engine->attach(bad, [](ByteView) {});
        drain();
        ASSERT_FALSE(s.failures.empty());
        EXPECT_EQ(s.failures.back(), (std::pair{std::string("파일 전송 기기 신원을 확인할 수 없습니다."), false}));
        EXPECT_EQ(s.snapshot().peerID, idA); // binding unchanged
    }
    // The old transmit still works: the binding kept it.
    s.engine->requestList();
    drain();
    ASSERT_EQ(s.out.size(), 1u);
    EXPECT_EQ(s.out[0].json, R"({"list":{}})");

    // A message under another peer ID gets no answer at all.
    tell(s, M{M::List{}}, idC);
    tellRaw(s, "garbage", idC);
    EXPECT_EQ(s.out.size(), 1u);
}

TEST_F(FileTransferEngineTest, IntakeLimitsAndThePeersFailureText) {
    Side s(idB, false);
    bind(s);
    tellRaw(s, std::string(16385, ' '));
    tellRaw(s, "{not json");
    tellRaw(s, R"({"list":{},"resume":{}})");
    ASSERT_EQ(s.out.size(), 3u);
    for (const auto& m : s.out) EXPECT_EQ(m.json, validationJSON);
    EXPECT_EQ(s.failures.size(), 3u);
    EXPECT_EQ(s.failures[0], (std::pair{validation, false}));

    // 16384 bytes still decode: a list padded with an ignored member.
    std::string padded = R"({"list":{},"pad":")";
    padded += std::string(16384 - padded.size() - 2, 'x') + "\"}";
    ASSERT_EQ(padded.size(), 16384u);
    tellRaw(s, padded);
    ASSERT_EQ(s.out.size(), 4u);
    EXPECT_EQ(s.out[3].json, R"({"listing":{"_0":[]}})");

    // The peer's words: 200 scalars at most, no controls, never answered.
    s.failures.clear();
    std::string words;
    for (int i = 0; i < 150; ++i) words += "가b";
    words = "\xE2\x80\xAE" + words + "\x1B";
    tell(s, M{M::Failure{words}});
    ASSERT_EQ(s.failures.size(), 1u);
    std::string expected;
    for (int i = 0; i < 100; ++i) expected += "가b";
    EXPECT_EQ(s.failures[0].first, expected.substr(0, expected.size() - 1)); // the first scalar was the control
    EXPECT_TRUE(s.failures[0].second);
    EXPECT_EQ(s.out.size(), 4u);
    EXPECT_EQ(FileTransferEngine::peerText("a\xC2\x85" "b\tc\xE2\x81\xA6" "d\xFF"), "abcd");
}

TEST_F(EnginePairTest, SamePeerKeepsATransferAnotherPeerRestoresItsOwn) {
    const std::string data = content(20000);
    put(viewer->folder / "f.bin", data);
    connect();
    viewer->engine->sendFile("f.bin");
    ASSERT_TRUE(runUntil([&] { return host->snapshot().receiver && host->snapshot().receiver->offset >= 8192; }));
    connected = false;
    viewer->engine->detach();
    host->engine->detach();
    drain();
    const auto receiving = host->snapshot().receiver;
    ASSERT_TRUE(receiving);

    // The same peer again: kept in memory.
    host->engine->attach(idA, [](ByteView) {});
    drain();
    EXPECT_EQ(host->snapshot().receiver, receiving);

    // Another peer: dropped (the partial file stays) and that peer's journal restored.
    const auto other = manifestOf("other.bin", "xyz");
    put(host->folder / "other.bin", "xyz");
    TransferJournal(host->store, host->journals).write(idC, other, TransferDirection::completed);
    host->engine->attach(idC, [](ByteView) {});
    drain();
    const auto snap = host->snapshot();
    EXPECT_FALSE(snap.receiver);
    EXPECT_EQ(snap.completed, other);
    EXPECT_TRUE(fs::exists(host->partial(receiving->manifest)));

    // Back to the first peer: its journal restores the receiver at its offset.
    host->engine->attach(idA, [](ByteView) {});
    drain();
    EXPECT_EQ(host->snapshot().receiver, receiving);
}

// ---- sending ----

TEST_F(FileTransferEngineTest, Sending) {
    struct Row {
        std::string what;
        size_t size;
        bool temporary;
        std::vector<std::pair<std::int64_t, size_t>> afterReady; // chunks right after ready 0
    } rows[] = {
        {"zero bytes", 0, false, {}},
        {"20000 bytes, normal", 20000, false, {}},
        {"20000 bytes, temporary", 20000, true, {{0, 8192}, {8192, 8192}, {16384, 3616}}},
        {"200000 bytes, temporary", 200000, true,
         {{0, 8192}, {8192, 8192}, {16384, 8192}, {24576, 8192}, {32768, 8192}, {40960, 8192}, {49152, 8192}, {57344, 8192}}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        Side s(idB, r.temporary);
        const std::string data = content(r.size);
        put(s.folder / "f.bin", data);
        bind(s);
        s.engine->sendFile("f.bin");
        drain();
        auto offers = only<M::Offer>(s.messages());
        ASSERT_EQ(offers.size(), 1u);
        const FileManifest m = offers[0]._0;
        EXPECT_EQ(m.name, "f.bin");
        EXPECT_EQ(m.size, std::int64_t(r.size));
        EXPECT_EQ(m.sha256, hex(data));
        s.out.clear();
        tell(s, M{M::Ready{m.id, 0}});
        if (r.size == 0) {
            EXPECT_EQ(s.messages(), (std::vector<FileMessage>{M{M::Finish{m.id}}}));
            continue;
        }
        if (!r.temporary) {
            // Stop and wait, each chunk 16 ms after the confirmation before it.
            EXPECT_TRUE(s.out.empty());
            std::int64_t offset = 0;
            std::vector<std::pair<std::int64_t, size_t>> chunks;
            while (offset < m.size) {
                const auto confirmedAt = Platform::Clock::current().uptime();
                advance(0.015);
                EXPECT_TRUE(only<M::Chunk>(s.messages()).empty());
                advance(0.001);
                auto c = only<M::Chunk>(s.messages());
                ASSERT_EQ(c.size(), 1u);
                EXPECT_EQ(s.out.back().at - confirmedAt, std::chrono::milliseconds(16));
                EXPECT_EQ(c[0]._2, engineBytes(data.substr(size_t(c[0]._1), c[0]._2.size())));
                chunks.emplace_back(c[0]._1, c[0]._2.size());
                offset = c[0]._1 + std::int64_t(c[0]._2.size());
                s.out.clear();
                tell(s, M{M::Ack{m.id, offset}});
            }
            EXPECT_EQ(chunks, (std::vector<std::pair<std::int64_t, size_t>>{{0, 8192}, {8192, 8192}, {16384, 3616}}));
            EXPECT_EQ(s.messages(), (std::vector<FileMessage>{M{M::Finish{m.id}}}));
        } else {
            std::vector<std::pair<std::int64_t, size_t>> chunks;
            for (const auto& c : only<M::Chunk>(s.messages())) chunks.emplace_back(c._1, c._2.size());
            EXPECT_EQ(chunks, r.afterReady);
            if (r.size == 200000) {
                s.out.clear();
                tell(s, M{M::Ack{m.id, 8192}});
                auto more = only<M::Chunk>(s.messages());
                ASSERT_EQ(more.size(), 1u);
                EXPECT_EQ(more[0]._1, 65536);
                EXPECT_EQ(more[0]._2.size(), 8192u);
                // At, below and beyond what was sent: refused.
                for (std::int64_t bad : {8192, 4096, 73728 + 1}) {
                    s.out.clear();
                    tell(s, M{M::Ack{m.id, bad}});
                    EXPECT_EQ(s.out.size(), 1u);
                    EXPECT_EQ(s.out[0].json, validationJSON) << bad;
                }
                continue;
            }
            s.out.clear();
            tell(s, M{M::Ack{m.id, 20000}});
            EXPECT_EQ(s.messages(), (std::vector<FileMessage>{M{M::Finish{m.id}}}));
        }
        tell(s, M{M::Complete{m.id}});
        EXPECT_EQ(s.sent, std::vector<std::string>{"f.bin"});
        EXPECT_EQ(s.progress.back(), (std::pair{std::string("f.bin"), 1.0}));
        EXPECT_FALSE(s.snapshot().sender);
    }
}

TEST_F(FileTransferEngineTest, ConfirmationsOutsideTheFileAreRefused) {
    Side s(idB, false);
    put(s.folder / "f.bin", content(20000));
    bind(s);
    s.engine->sendFile("f.bin");
    drain();
    const FileManifest m = only<M::Offer>(s.messages()).at(0)._0;
    for (const auto& bad : {M{M::Ready{m.id, 20001}}, M{M::Ready{Platform::UUID::random(), 0}}, M{M::Ack{m.id, -1}}}) {
        s.out.clear();
        tell(s, bad);
        ASSERT_EQ(s.out.size(), 1u);
        EXPECT_EQ(s.out[0].json, validationJSON);
    }
    // A normal engine takes any offset within the file, backwards too.
    for (std::int64_t offset : {12000, 100, 20000}) {
        s.out.clear();
        tell(s, M{M::Ack{m.id, offset}});
        EXPECT_TRUE(s.out.empty() || only<M::Finish>(s.messages()).size() == 1u);
        EXPECT_EQ(s.snapshot().sender->offset, offset);
    }
}

TEST_F(FileTransferEngineTest, PreparationFailures) {
    Side s(idB, false, 1000);
    put(s.folder / "big.bin", std::string(1001, 'x'));
    put(s.folder / ".hidden", "h");
    put(s.folder / "ok.bin", "fine");
    bind(s);
    auto expectRefused = [&](const std::string& what) {
        SCOPED_TRACE(what);
        EXPECT_TRUE(only<M::Offer>(s.messages()).empty());
        ASSERT_EQ(only<M::Failure>(s.messages()).size(), 1u);
        EXPECT_EQ(only<M::Failure>(s.messages())[0]._0, prepare);
        ASSERT_FALSE(s.failures.empty());
        EXPECT_EQ(s.failures.back().first, prepare);
        s.out.clear();
    };
    s.engine->sendFile("big.bin");
    drain();
    expectRefused("over the limit");
    tell(s, M{M::Get{".hidden"}});
    expectRefused("a hidden name");
    s.engine->sendFile("missing.bin");
    drain();
    expectRefused("missing");

    // While receiving.
    tell(s, M{M::Offer{manifestOf("in.bin", "abc")}});
    s.out.clear();
    s.engine->sendFile("ok.bin");
    drain();
    expectRefused("while receiving");
}

TEST_F(FileTransferEngineTest, AnUnwritableJournalLeavesNoBusySender) {
    Side s(idB, false);
    put(s.folder / "one.bin", "1");
    put(s.folder / "two.bin", "2");
    put(s.journals, "a file where the journal folder should be");
    bind(s);
    s.engine->sendFile("one.bin");
    drain();
    EXPECT_TRUE(only<M::Offer>(s.messages()).empty());
    ASSERT_EQ(only<M::Failure>(s.messages()).size(), 1u);
    EXPECT_EQ(only<M::Failure>(s.messages())[0]._0, prepare);
    EXPECT_FALSE(s.snapshot().sender);
    fs::remove(s.journals);
    s.out.clear();
    s.engine->sendFile("two.bin");
    drain();
    ASSERT_EQ(only<M::Offer>(s.messages()).size(), 1u);
    EXPECT_EQ(only<M::Offer>(s.messages())[0]._0.name, "two.bin");
}

TEST_F(FileTransferEngineTest, Listings) {
    Side s(idB, false);
    bind(s);
    tell(s, M{M::List{}});
    EXPECT_EQ(s.messages(), (std::vector<FileMessage>{M{M::Listing{}}}));
    for (int i = 0; i < 70; ++i) put(s.folder / ("f" + std::to_string(100 + i)), "x");
    s.out.clear();
    tell(s, M{M::List{}});
    auto pages = only<M::Listing>(s.messages());
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_EQ(pages[0]._0.size(), 32u);
    EXPECT_EQ(pages[1]._0.size(), 32u);
    EXPECT_EQ(pages[2]._0.size(), 6u);
    EXPECT_EQ(pages[0]._0[0], (RemoteFile{"f100", 1}));
    EXPECT_EQ(pages[2]._0[5].id, "f169");

    tell(s, M{M::Listing{{{"a.txt", 3}, {".x", 1}, {"a/b", 1}, {"neg", -1}, {"b", 0}}}});
    tell(s, M{M::Listing{{{".y", 1}}}});
    ASSERT_EQ(s.files.size(), 2u);
    EXPECT_EQ(s.files[0], (std::vector<RemoteFile>{{"a.txt", 3}, {"b", 0}}));
    EXPECT_TRUE(s.files[1].empty());

    // Reading off: the listing is refused.
    s.engine->setPermissions(false, true);
    s.out.clear();
    tell(s, M{M::List{}});
    ASSERT_EQ(s.out.size(), 1u);
    EXPECT_EQ(s.out[0].json, validationJSON);
}

// ---- receiving ----

TEST_F(FileTransferEngineTest, RefusedOffers) {
    const std::string data = "offered";
    struct Row {
        std::string what;
        std::function<void(Side&)> before;
        FileManifest manifest;
    } rows[] = {
        {"writing off", [](Side& s) { s.engine->setPermissions(true, false); }, manifestOf("a.bin", data)},
        {"10 GiB and one byte", nullptr, FileManifest{Platform::UUID::random(), "a.bin", 10737418241, hex(data)}},
        {"a hidden name", nullptr, manifestOf(".x", data)},
        {"while sending",
         [this](Side& s) {
             put(s.folder / "out.bin", "o");
             s.engine->sendFile("out.bin");
             drain();
         },
         manifestOf("a.bin", data)},
        // Refused at once rather than after every byte came.
        {"a name that exists", [](Side& s) { put(s.folder / "a.bin", "mine"); }, manifestOf("a.bin", data)},
        {"a name a link holds", [](Side& s) { fs::create_symlink("/nonexistent", s.folder / "a.bin"); },
         manifestOf("a.bin", data)},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.what);
        Side s(idB, false);
        bind(s);
        if (r.before) r.before(s);
        s.out.clear();
        tell(s, M{M::Offer{r.manifest}});
        // The failure, then the end of the peer's sender: nothing of it waits.
        ASSERT_EQ(s.out.size(), 2u);
        EXPECT_EQ(s.out[0].json, validationJSON);
        EXPECT_EQ(s.messages()[1], (FileMessage{M::Cancel{r.manifest.id}}));
        EXPECT_FALSE(fs::exists(s.partial(r.manifest)));
        EXPECT_FALSE(s.snapshot().receiver);
        EXPECT_FALSE(TransferJournal(s.store, s.journals).read(idA) &&
                     TransferJournal(s.store, s.journals).read(idA)->manifest == r.manifest);
    }
    // A second file while one is received: refused, the first untouched.
    Side s(idB, false);
    bind(s);
    const auto first = manifestOf("first.bin", data);
    tell(s, M{M::Offer{first}});
    tell(s, M{M::Chunk{first.id, 0, engineBytes("off")}});
    s.out.clear();
    const auto second = manifestOf("second.bin", data);
    tell(s, M{M::Offer{second}});
    EXPECT_EQ(s.out.at(0).json, validationJSON);
    EXPECT_EQ(s.messages().at(1), (FileMessage{M::Cancel{second.id}}));
    EXPECT_FALSE(fs::exists(s.partial(second)));
    EXPECT_EQ(s.snapshot().receiver, (FileTransferEngine::Transfer{first, 3}));
    EXPECT_EQ(TransferJournal(s.store, s.journals).read(idA)->manifest, first);
}

TEST_F(FileTransferEngineTest, ChunksAndFinish) {
    const std::string data = content(20000);
    Side s(idB, false);
    bind(s);
    const auto m = manifestOf("f.bin", data);
    tell(s, M{M::Offer{m}});
    EXPECT_EQ(s.messages(), (std::vector<FileMessage>{M{M::Ready{m.id, 0}}}));
    EXPECT_TRUE(fs::exists(s.partial(m)));
    for (std::int64_t at = 0; at < 12288; at += 4096) tell(s, M{M::Chunk{m.id, at, engineBytes(data.substr(size_t(at), 4096))}});
    EXPECT_EQ(only<M::Ack>(s.messages()).back()._1, 12288);

    // A re-offer after a cut connection: ready at what is held.
    s.out.clear();
    tell(s, M{M::Offer{m}});
    EXPECT_EQ(s.messages(), (std::vector<FileMessage>{M{M::Ready{m.id, 12288}}}));

    struct Bad {
        std::string what;
        M::Chunk chunk;
    } bad[] = {{"wrong offset", {m.id, 8192, engineBytes("x")}},
               {"empty", {m.id, 12288, {}}},
               {"8193 bytes", {m.id, 12288, Bytes(8193, 'x')}},
               {"past the size", {m.id, 12288, Bytes(8000, 'x')}},
               {"another id", {Platform::UUID::random(), 12288, engineBytes("x")}}};
    for (const auto& b : bad) {
        s.out.clear();
        tell(s, M{b.chunk});
        EXPECT_EQ(s.out.at(0).json, validationJSON) << b.what;
        EXPECT_EQ(s.snapshot().receiver->offset, 12288) << b.what;
    }
    tell(s, M{M::Chunk{m.id, 12288, engineBytes(data.substr(12288, 7711))}});
    s.out.clear();
    tell(s, M{M::Finish{m.id}}); // one byte missing
    EXPECT_EQ(s.out.at(0).json, validationJSON);
    tell(s, M{M::Chunk{m.id, 19999, engineBytes(data.substr(19999))}});
    s.out.clear();
    tell(s, M{M::Finish{m.id}});
    EXPECT_EQ(s.messages(), (std::vector<FileMessage>{M{M::Complete{m.id}}}));
    ASSERT_EQ(s.completed.size(), 1u);
    EXPECT_EQ(s.completed[0], s.folder / "f.bin");
    EXPECT_EQ(get(s.folder / "f.bin"), data);
    EXPECT_FALSE(fs::exists(s.partial(m)));
    EXPECT_EQ(TransferJournal(s.store, s.journals).read(idA)->direction, TransferDirection::completed);

    // The same manifest again: complete at once; after an edit: refused.
    s.out.clear();
    tell(s, M{M::Offer{m}});
    EXPECT_EQ(s.messages(), (std::vector<FileMessage>{M{M::Complete{m.id}}}));
    put(s.folder / "f.bin", content(19999) + "!");
    s.out.clear();
    tell(s, M{M::Offer{m}});
    EXPECT_EQ(s.out.at(0).json, validationJSON);
}

TEST_F(FileTransferEngineTest, PublicationRefusals) {
    // A file that cannot be published ends on this side, and the peer hears
    // the failure and then cancel: nothing waits for a resume that cannot work.
    const std::string data = "the file";
    struct Row {
        std::string what;
        std::string bytes;
        std::function<void(Side&)> beforeFinish;
    } rows[] = {
        {"content not matching the digest", "THE FILE", nullptr},
        {"a name taken while the file came", data, [](Side& s) { put(s.folder / "f.bin", "mine"); }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        Side s(idB, false);
        bind(s);
        const auto m = manifestOf("f.bin", data);
        tell(s, M{M::Offer{m}});
        tell(s, M{M::Chunk{m.id, 0, engineBytes(r.bytes)}});
        if (r.beforeFinish) r.beforeFinish(s);
        s.out.clear();
        tell(s, M{M::Finish{m.id}});
        ASSERT_EQ(s.out.size(), 2u);
        EXPECT_EQ(s.out[0].json, validationJSON);
        EXPECT_EQ(s.messages()[1], (FileMessage{M::Cancel{m.id}}));
        EXPECT_TRUE(s.completed.empty());
        EXPECT_FALSE(fs::exists(s.partial(m)));
        EXPECT_FALSE(s.snapshot().receiver);
        EXPECT_FALSE(TransferJournal(s.store, s.journals).read(idA));
        if (r.beforeFinish) EXPECT_EQ(get(s.folder / "f.bin"), "mine");
        else EXPECT_FALSE(fs::exists(s.folder / "f.bin"));
        // The pair is free: the next file comes.
        const auto next = manifestOf("next.bin", "next");
        s.out.clear();
        tell(s, M{M::Offer{next}});
        EXPECT_EQ(s.messages(), (std::vector<FileMessage>{M{M::Ready{next.id, 0}}}));
    }
}

TEST_F(FileTransferEngineTest, AJournalFailureAfterPublicationRefusesNothing) {
    Platform::LogCapture logs;
    Side s(idB, false);
    bind(s);
    const auto m = manifestOf("f.bin", "data");
    tell(s, M{M::Offer{m}});
    tell(s, M{M::Chunk{m.id, 0, engineBytes("data")}});
    fs::remove_all(s.journals);
    put(s.journals, "a file in the journal folder's place");
    s.out.clear();
    tell(s, M{M::Finish{m.id}});
    EXPECT_EQ(s.messages(), (std::vector<FileMessage>{M{M::Complete{m.id}}}));
    EXPECT_EQ(s.completed.size(), 1u);
    EXPECT_TRUE(logs.contains("journal_write_failed"));
    EXPECT_FALSE(s.snapshot().receiver);
}

TEST_F(FileTransferEngineTest, PermissionsTakenAwayMidTransfer) {
    Side s(idB, false);
    put(s.folder / "served.bin", content(20000));
    bind(s);
    const auto m = manifestOf("in.bin", "abcdef");
    tell(s, M{M::Offer{m}});
    tell(s, M{M::Chunk{m.id, 0, engineBytes("abc")}});
    s.engine->setPermissions(false, false);
    drain();
    EXPECT_TRUE(s.snapshot().receiver); // nothing stops by itself
    s.out.clear();
    tell(s, M{M::Chunk{m.id, 3, engineBytes("def")}});
    tell(s, M{M::Finish{m.id}});
    EXPECT_EQ(s.out.size(), 2u);
    for (const auto& o : s.out) EXPECT_EQ(o.json, validationJSON);
    EXPECT_EQ(s.snapshot().receiver->offset, 3);

    // A served file's confirmations need reading.
    Side t(idB, false);
    put(t.folder / "served.bin", content(20000));
    bind(t);
    tell(t, M{M::Get{"served.bin"}});
    const auto served = only<M::Offer>(t.messages()).at(0)._0;
    EXPECT_TRUE(t.snapshot().serving);
    tell(t, M{M::Ready{served.id, 0}});
    advance(0.016);
    t.engine->setPermissions(false, true);
    t.out.clear();
    tell(t, M{M::Ack{served.id, 8192}});
    advance(0.05);
    EXPECT_EQ(t.out.size(), 1u);
    EXPECT_EQ(t.out.at(0).json, validationJSON);
}

// ---- two engines ----

TEST_F(EnginePairTest, AFileBothWays) {
    const std::string up = content(50000), down = content(30000) + "down";
    put(viewer->folder / "up.bin", up);
    put(host->folder / "down.bin", down);
    connect();
    viewer->engine->sendFile("up.bin");
    ASSERT_TRUE(runUntil([&] { return !viewer->sent.empty(); }));
    EXPECT_EQ(get(host->folder / "up.bin"), up);
    EXPECT_EQ(host->completed, std::vector<fs::path>{host->folder / "up.bin"});
    EXPECT_FALSE(fs::exists(TransferJournal(viewer->store, viewer->journals).journalURL(idB)));

    viewer->engine->requestList();
    drain();
    ASSERT_EQ(viewer->files.size(), 1u);
    EXPECT_EQ(viewer->files[0], (std::vector<RemoteFile>{{"down.bin", 30004}, {"up.bin", 50000}}));
    viewer->engine->requestFile("down.bin");
    ASSERT_TRUE(runUntil([&] { return !viewer->completed.empty() && !host->sent.empty(); }));
    EXPECT_EQ(get(viewer->folder / "down.bin"), down);
    EXPECT_EQ(host->sent, std::vector<std::string>{"down.bin"});
    EXPECT_TRUE(viewer->failures.empty());
    EXPECT_TRUE(host->failures.empty());
}

TEST_F(EnginePairTest, CancelAndClose) {
    const std::string data = content(30000);
    put(viewer->folder / "f.bin", data);
    connect();
    viewer->engine->sendFile("f.bin");
    ASSERT_TRUE(runUntil([&] { return host->snapshot().receiver && host->snapshot().receiver->offset >= 8192; }));
    const auto m = host->snapshot().receiver->manifest;
    TransferJournal hostJournal(host->store, host->journals), viewerJournal(viewer->store, viewer->journals);
    ASSERT_TRUE(fs::exists(hostJournal.journalURL(idA)));
    ASSERT_TRUE(fs::exists(viewerJournal.journalURL(idB)));
    host->out.clear();
    host->engine->cancel();
    drain();
    EXPECT_EQ(host->messages(), (std::vector<FileMessage>{M{M::Cancel{m.id}}}));
    EXPECT_FALSE(fs::exists(host->partial(m)));
    EXPECT_FALSE(fs::exists(hostJournal.journalURL(idA)));
    EXPECT_FALSE(viewer->snapshot().sender);
    EXPECT_FALSE(fs::exists(viewerJournal.journalURL(idB)));
    advance(1);

    // Resume with nothing in flight: the peer does nothing.
    viewer->out.clear();
    host->out.clear();
    viewer->engine->resume();
    advance(1);
    EXPECT_EQ(viewer->messages(), (std::vector<FileMessage>{M{M::Resume{}}}));
    EXPECT_TRUE(host->out.empty());

    // Close on a normal engine keeps the partial file and the journal; a new
    // engine on the same folder and peer resumes from them.
    viewer->engine->sendFile("f.bin");
    ASSERT_TRUE(runUntil([&] { return host->snapshot().receiver && host->snapshot().receiver->offset >= 16384; }));
    const auto m2 = host->snapshot().receiver->manifest;
    bool closed = false;
    host->engine->close([&] { closed = true; });
    drain();
    EXPECT_TRUE(closed);
    EXPECT_TRUE(fs::exists(host->partial(m2)));
    EXPECT_TRUE(fs::exists(hostJournal.journalURL(idA)));
    host->make(false);
    connect();
    const auto restored = host->snapshot().receiver;
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->manifest, m2);
    EXPECT_GE(restored->offset, 16384);
    viewer->engine->resume();
    ASSERT_TRUE(runUntil([&] { return !viewer->sent.empty(); }));
    EXPECT_EQ(get(host->folder / "f.bin"), data);
}

TEST_F(FileTransferEngineTest, CloseOnATemporaryEngineRemovesThePartialFile) {
    Side s(idB, true);
    bind(s);
    const auto m = manifestOf("p.jpg", "photo");
    tell(s, M{M::Offer{m}});
    ASSERT_TRUE(fs::exists(s.partial(m)));
    s.engine->close();
    drain();
    EXPECT_FALSE(fs::exists(s.partial(m)));
    EXPECT_FALSE(fs::exists(s.journals)); // no journal folder, ever
}

TEST_F(EnginePairTest, DetachRightAfterAnAckAndResume) {
    const std::string data = content(40000);
    put(viewer->folder / "f.bin", data);
    connect();
    viewer->engine->sendFile("f.bin");
    ASSERT_TRUE(runUntil([&] { return host->snapshot().receiver && host->snapshot().receiver->offset == 16384; }));
    // The ack of 16384 just reached the viewer; its chunk is 16 ms away.
    const size_t before = viewer->out.size();
    viewer->engine->detach();
    drain();
    advance(0.1);
    EXPECT_EQ(viewer->out.size(), before);
    EXPECT_EQ(host->snapshot().receiver->offset, 16384);
    connect();
    host->out.clear();
    viewer->engine->resume();
    drain();
    const auto readies = only<M::Ready>(host->messages());
    ASSERT_EQ(readies.size(), 1u);
    EXPECT_EQ(readies[0]._1, 16384);
    ASSERT_TRUE(runUntil([&] { return !viewer->sent.empty(); }));
    EXPECT_EQ(get(host->folder / "f.bin"), data);
}

} // namespace
} // namespace Kaldrevian
