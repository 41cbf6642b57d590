// The media library host between two peers of one process, over their real
// "media-library" channel: admission, the seven locations, refusals, the
// capabilities of JSON replies, stop and authorisation.
#include "Kaldrevian/Files/MediaLibraryHost.h"
#include "Kaldrevian/Peer/NativePeerInProcess.h"
#include "testing/TempDir.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <map>

namespace Kaldrevian {
namespace {

namespace fs = std::filesystem;
using Platform::MainActor::loop;
using Platform::milliseconds;
using Platform::seconds;

void writeSizedFile(const fs::path& p, std::size_t size) {
    std::ofstream out(p, std::ios::binary);
    for (std::size_t i = 0; i < size; ++i) out.put(char(i % 241));
}

// Holds every read until released, so requests stay in flight.
class GatedStore : public MediaLibraryStore {
public:
    explicit GatedStore(std::shared_ptr<const MediaLibraryStore> inner) : inner_(std::move(inner)) {}
    Page list(std::string_view path, std::int64_t page) const override { return inner_->list(path, page); }
    Bytes read(std::string_view path, std::string_view revision, std::int64_t offset, std::int64_t count) const override {
        std::unique_lock lock(mutex_);
        ++waiting_;
        cv_.notify_all();
        cv_.wait_for(lock, std::chrono::seconds(20), [&] { return released_ > 0; });
        --released_;
        --waiting_;
        lock.unlock();
        return inner_->read(path, revision, offset, count);
    }
    void release(int n) {
        std::lock_guard lock(mutex_);
        released_ += n;
        cv_.notify_all();
    }
    int waiting() const {
        std::lock_guard lock(mutex_);
        return waiting_;
    }

private:
    std::shared_ptr<const MediaLibraryStore> inner_;
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    mutable int waiting_ = 0;
    mutable int released_ = 0;
};

const std::vector<std::pair<std::string, std::string>> kLocations = {
    {"home", "사용자 폴더"}, {"desktop", "바탕화면"},     {"documents", "문서"}, {"downloads", "다운로드"},
    {"movies", "동영상"},    {"volumes", "외장 디스크"}, {"mac", "Mac 전체"},
};

struct HostOnPeers : ::testing::Test {
    static void SetUpTestSuite() {
        NativePeer::setLocalAddresses({"127.0.0.1"});
        NativePeer::setPublicSTUNEnabled(false);
    }
    ::Testing::TempDir dir{"zorvik-media-home"};
    fs::path home = fs::canonical(dir.path());
    std::optional<std::string> savedConfig;
    std::shared_ptr<NativePeer> hostPeer, viewerPeer;
    std::shared_ptr<MacMediaFileStore> disk;
    std::shared_ptr<MediaLibraryHost> host;
    bool allowed = true;
    std::map<UUID, std::vector<MediaReply>> replies;
    std::vector<std::string> rawJSON;

    void SetUp() override {
        if (const char* c = std::getenv("XDG_CONFIG_HOME")) savedConfig = c;
        fs::create_directories(home / ".config");
        std::ofstream(home / ".config" / "user-dirs.dirs") << "# written by the test\n"
                                                            << "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n";
        ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
        fs::create_directories(home / "Schreibtisch");
        fs::create_directories(home / "Videos");
        writeSizedFile(home / "Schreibtisch" / "note.txt", 10);
        writeSizedFile(home / "Schreibtisch" / "plan.txt", 20);
        writeSizedFile(home / "Videos" / "clip.bin", 100000);
        disk = std::make_shared<MacMediaFileStore>(home, MediaDeniedSet{}, false); // as any user but root

        SessionPeerConfiguration h, v;
        h.host = true;
        hostPeer = NativePeer::create(h);
        viewerPeer = NativePeer::create(v);
        pairInProcess(hostPeer, viewerPeer);
        viewerPeer->onMedia = [this](const Bytes& message) {
            if (!message.empty() && message[0] == '{') rawJSON.emplace_back(message.begin(), message.end());
            auto reply = MediaReplies::decode(message);
            replies[reply.id].push_back(std::move(reply));
        };
        hostPeer->createOffer(false);
        ASSERT_TRUE(loop().runUntil([&] { return hostPeer->isMediaLibraryChannelOpen() && viewerPeer->isMediaLibraryChannelOpen(); },
                                    seconds(15)));
    }
    void TearDown() override {
        if (host) host->stop();
        host.reset();
        for (auto& p : {hostPeer, viewerPeer})
            if (p) p->close();
        loop().runUntil([] { return false; }, milliseconds(50));
        savedConfig ? ::setenv("XDG_CONFIG_HOME", savedConfig->c_str(), 1) : ::unsetenv("XDG_CONFIG_HOME");
    }
    void serve(std::shared_ptr<const MediaLibraryStore> store) {
        host = MediaLibraryHost::make(std::move(store), mediaPeerLink(hostPeer), [this] { return allowed; });
        std::weak_ptr<MediaLibraryHost> weak = host;
        hostPeer->onMedia = [weak](const Bytes& m) {
            if (auto h = weak.lock()) h->receive(m);
        };
    }
    UUID send(MediaRequest r) {
        EXPECT_TRUE(viewerPeer->sendMediaData(r.encode()));
        return r.id;
    }
    static MediaRequest listing(std::string path, std::int64_t page = 0) {
        return {UUID::random(), std::move(path), {}, {}, 0, page, {}, {}, {}, {}};
    }
    MediaRequest reading(std::string path, std::int64_t offset, std::int64_t count, bool binary = true) {
        auto entries = disk->list(path.substr(0, path.rfind('/')), 0).entries;
        std::optional<std::string> revision;
        for (const auto& e : entries)
            if (e.path == path) revision = e.revision;
        return {UUID::random(), path, revision, offset, count, 0, binary ? std::optional<std::int64_t>(1) : std::nullopt, {}, {}, {}};
    }
    bool finished(const UUID& id) const {
        auto it = replies.find(id);
        return it != replies.end() && !it->second.empty() && it->second.back().finished;
    }
    bool waitFinished(const UUID& id) { return loop().runUntil([&] { return finished(id); }, seconds(15)); }
    // A request that is never answered: nothing for it while a later one is served.
    void expectSilence(const UUID& id) {
        loop().runUntil([] { return false; }, milliseconds(200));
        EXPECT_EQ(replies.count(id), 0u);
    }
    std::string errorOf(const UUID& id) {
        EXPECT_TRUE(waitFinished(id));
        const auto& r = replies[id];
        return r.size() == 1 && r[0].error ? *r[0].error : std::string("(no single error reply)");
    }
};

// Run as root, the whole disk would hand out what only root may read.
TEST(MacMediaFileStoreAsRoot, TheWholeDiskIsRefusedAndTheHomeStillServes) {
    ::Testing::TempDir dir{"zorvik-media-root"};
    const fs::path home = fs::canonical(dir.path());
    std::ofstream(home / "mine.txt") << "mine";
    const MacMediaFileStore asRoot(home, MediaDeniedSet{}, true);
    for (const std::string path : {"mac", "mac/etc", "mac/etc/shadow"}) {
        SCOPED_TRACE(path);
        try {
            path == "mac/etc/shadow" ? (void)asRoot.read(path, "any", 0, 1) : (void)asRoot.list(path, 0);
            ADD_FAILURE() << "served";
        } catch (const MediaLibraryError& e) {
            EXPECT_EQ(e.kind(), MediaLibraryError::Kind::permissionDenied);
            EXPECT_EQ(MediaLibraryError::text(e.kind()),
                      "macOS가 이 위치의 접근을 제한했습니다. Mac의 Zorvik에서 설정 → Mac 파일 보기 → ‘파일 접근 설정’을 열면 앱 추가와 "
                      "권한 허용을 안내합니다.");
        }
    }
    const auto entries = asRoot.list("home", 0).entries;
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "mine.txt");
    // Not root: the whole disk lists.
    EXPECT_FALSE(MacMediaFileStore(home, MediaDeniedSet{}, false).list("mac", 0).entries.empty());
}

TEST_F(HostOnPeers, LocationsListingsAndRefusals) {
    serve(disk);
    EXPECT_EQ(host->requestLimit, 4);
    auto top = send(listing(""));
    ASSERT_TRUE(waitFinished(top));
    const auto& r = replies[top];
    ASSERT_EQ(r.size(), 4u);
    std::vector<std::size_t> sizes;
    std::vector<std::pair<std::string, std::string>> seen;
    for (const auto& reply : r) {
        sizes.push_back(reply.entries->size());
        for (const auto& e : *reply.entries) {
            seen.emplace_back(e.path, e.name);
            EXPECT_TRUE(e.directory);
            EXPECT_EQ(e.revision, "location");
            EXPECT_FALSE(e.itemCount);
        }
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{2, 2, 2, 1}));
    EXPECT_EQ(seen, kLocations);
    EXPECT_TRUE(r.back().finished);
    EXPECT_FALSE(r.back().nextPage);
    for (std::size_t i = 0; i + 1 < r.size(); ++i) EXPECT_FALSE(r[i].finished);

    auto desktop = send(listing("desktop"));
    ASSERT_TRUE(waitFinished(desktop));
    std::vector<std::string> paths;
    for (const auto& reply : replies[desktop])
        for (const auto& e : *reply.entries) paths.push_back(e.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"desktop/note.txt", "desktop/plan.txt"}));

    EXPECT_EQ(errorOf(send(listing("", 1))), "파일의 요청 구간을 읽을 수 없습니다.");
    EXPECT_EQ(errorOf(send(listing("nowhere"))), "이 경로나 파일 형식은 열 수 없습니다.");
    EXPECT_EQ(errorOf(send({UUID::random(), "mac", "x", 0, 10, 0, 1, {}, {}, {}})), "이 경로나 파일 형식은 열 수 없습니다.");
    EXPECT_EQ(errorOf(send({UUID::random(), "movies/clip.bin", {}, 0, 10, 0, 1, {}, {}, {}})),
              "파일이 변경되었습니다. 목록을 새로고침하고 다시 여세요.");

    // A read in binary frames and one in JSON replies give the same bytes.
    for (bool binary : {true, false}) {
        auto id = send(reading("movies/clip.bin", 5, 70000, binary));
        ASSERT_TRUE(waitFinished(id));
        Bytes joined;
        std::int64_t at = 5;
        for (const auto& reply : replies[id]) {
            EXPECT_EQ(reply.offset, at);
            joined.insert(joined.end(), reply.bytes->begin(), reply.bytes->end());
            at += std::int64_t(reply.bytes->size());
        }
        EXPECT_EQ(replies[id].size(), binary ? 3u : 5u);
        ASSERT_EQ(joined.size(), 70000u);
        for (std::size_t i = 0; i < joined.size(); ++i)
            if (joined[i] != std::uint8_t((5 + i) % 241)) FAIL() << "byte " << i;
    }
    // Every JSON reply carries the host's capabilities.
    ASSERT_FALSE(rawJSON.empty());
    for (const auto& json : rawJSON)
        EXPECT_NE(json.find(R"("capabilities":{"binaryVersion":1,"requestLimit":4})"), std::string::npos) << json;
}

TEST_F(HostOnPeers, AdmissionLimits) {
    auto gate = std::make_shared<GatedStore>(disk);
    serve(gate);
    std::vector<UUID> ids;
    for (int i = 0; i < 4; ++i) ids.push_back(send(reading("movies/clip.bin", i, 10)));
    ASSERT_TRUE(loop().runUntil([&] { return gate->waiting() == 4; }, seconds(15)));
    EXPECT_EQ(host->requests.size(), 4u);
    auto fifth = send(reading("movies/clip.bin", 0, 10));
    loop().runUntil([] { return false; }, milliseconds(100));
    EXPECT_EQ(host->requests.size(), 4u);
    gate->release(1);
    ASSERT_TRUE(loop().runUntil([&] { return host->requests.size() == 3; }, seconds(15)));
    // A second request with an id in flight is dropped.
    UUID inFlight;
    for (auto id : ids)
        if (host->requests.count(id)) inFlight = id;
    auto duplicate = reading("movies/clip.bin", 0, 10);
    duplicate.id = inFlight;
    send(duplicate);
    loop().runUntil([] { return false; }, milliseconds(100));
    EXPECT_EQ(host->requests.size(), 3u);
    // Room again: a new request is admitted.
    auto sixth = send(reading("movies/clip.bin", 0, 10));
    ASSERT_TRUE(loop().runUntil([&] { return host->requests.size() == 4; }, seconds(15)));
    gate->release(4);
    ASSERT_TRUE(loop().runUntil([&] { return host->requests.empty(); }, seconds(15)));
    for (auto id : ids) EXPECT_TRUE(waitFinished(id));
    EXPECT_TRUE(waitFinished(sixth));
    EXPECT_EQ(replies[inFlight].size(), 1u) << "the duplicate was served";
    expectSilence(fifth);
    // The same id once finished is served again.
    gate->release(1);
    send(duplicate);
    ASSERT_TRUE(loop().runUntil([&] { return replies[inFlight].size() == 2; }, seconds(15)));

    // 8193 bytes of request: no reply; 8192: served.
    auto padded = [](std::size_t size) {
        MediaRequest r = listing("desktop");
        const Bytes encoded = r.encode();
        std::string json(encoded.begin(), encoded.end());
        json.insert(json.size() - 1, R"(,"pad":")" + std::string(size - json.size() - 9, 'x') + "\"");
        EXPECT_EQ(json.size(), size);
        return std::make_pair(r.id, Bytes(json.begin(), json.end()));
    };
    auto [bigID, big] = padded(8193);
    auto [fitID, fit] = padded(8192);
    ASSERT_TRUE(viewerPeer->sendMediaData(big));
    ASSERT_TRUE(viewerPeer->sendMediaData(fit));
    EXPECT_TRUE(waitFinished(fitID));
    expectSilence(bigID);
}

TEST_F(HostOnPeers, StopAndAuthorisation) {
    auto gate = std::make_shared<GatedStore>(disk);
    serve(gate);
    auto id = send(reading("movies/clip.bin", 0, 10));
    ASSERT_TRUE(loop().runUntil([&] { return gate->waiting() == 1; }, seconds(15)));
    host->stop();
    EXPECT_TRUE(host->requests.empty());
    auto later = send(listing("desktop"));
    ASSERT_TRUE(waitFinished(later));
    EXPECT_TRUE(host->requests.empty());
    gate->release(1);
    loop().runUntil([&] { return gate->waiting() == 0; }, seconds(15));
    expectSilence(id);
    EXPECT_TRUE(host->requests.empty());

    allowed = false;
    auto refused = send(listing("desktop"));
    expectSilence(refused);
    EXPECT_TRUE(host->requests.empty());
}

} // namespace
} // namespace Kaldrevian
