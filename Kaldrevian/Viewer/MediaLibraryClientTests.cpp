// The media requester against the host's own serving step over a scratch
// folder (replies come back through the main actor as the channel would
// bring them), in virtual time: joined pages, joined ranges, the request
// limit, the 15 s wait and the session's end.
#include "Kaldrevian/Files/MediaLibraryHost.h"
#include "Kaldrevian/Viewer/MediaLibraryClient.h"
#include "testing/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

namespace Kaldrevian {
namespace {

using Platform::MainActor::loop;

struct ClientTest : ::testing::Test {
    Platform::ScopedVirtualClock clock;
    Testing::TempDir dir{"zorvik-media-client"};
    std::shared_ptr<MediaFileStore> store;
    bool answering = true;
    int sent = 0;
    std::shared_ptr<MediaLibraryClient> client;

    void SetUp() override {
        std::filesystem::create_directory(dir.path() / "many");
        for (int i = 0; i < 250; ++i) std::ofstream(dir.path() / "many" / ("f" + std::to_string(1000 + i))) << i;
        std::ofstream out(dir.path() / "big.bin", std::ios::binary);
        for (int i = 0; i < 1 << 20; ++i) out.put(char((i * 31) % 251));
        out.close();
        store = std::make_shared<MediaFileStore>(dir.path(), false);
        client = MediaLibraryClient::make([this](ByteView message) {
            ++sent;
            if (!answering) return true;
            auto request = MediaRequest::decode(message);
            auto frames = MediaLibraryHost::serve(*store, request, 4);
            std::weak_ptr<MediaLibraryClient> weak = client;
            Platform::MainActor::post([weak, frames] {
                if (auto c = weak.lock())
                    for (const auto& f : frames) c->receive(f);
            });
            return true;
        });
    }
    void TearDown() override {
        client.reset();
        // The waiters it failed resume through posted work.
        loop().drain();
        loop().discardAll();
    }
    template <class T> std::shared_ptr<std::optional<T>> start(Platform::Task<T> task, std::shared_ptr<std::string> error) {
        auto result = std::make_shared<std::optional<T>>();
        auto wrapper = [](Platform::Task<T> t, std::shared_ptr<std::optional<T>> r, std::shared_ptr<std::string> e) -> Platform::Task<void> {
            try {
                *r = co_await std::move(t);
            } catch (const Platform::Error& err) {
                *e = err.localizedDescription();
            }
        };
        Platform::spawn(wrapper(std::move(task), result, error));
        return result;
    }
};

TEST_F(ClientTest, ListJoinsPagesAndReadJoinsRanges) {
    auto entries = Platform::runBlocking(client->list("many"));
    ASSERT_EQ(entries.size(), 250u);
    EXPECT_EQ(entries.front().path, "many/f1000");
    EXPECT_EQ(entries.back().path, "many/f1249");
    EXPECT_EQ(sent, 3);

    auto top = Platform::runBlocking(client->list(""));
    std::string revision;
    for (const auto& e : top)
        if (e.name == "big.bin") revision = e.revision;
    ASSERT_FALSE(revision.empty());
    // Four ranges at once, within the limit of 4.
    std::vector<std::shared_ptr<std::optional<Bytes>>> parts;
    auto error = std::make_shared<std::string>();
    for (int i = 0; i < 4; ++i) parts.push_back(start(client->read("big.bin", revision, i * 262144, 262144), error));
    ASSERT_TRUE(loop().runUntil([&] { return std::all_of(parts.begin(), parts.end(), [](auto& p) { return p->has_value(); }); },
                                Platform::seconds(20)))
        << *error;
    EXPECT_EQ(client->mostInFlight(), 4u);
    Bytes joined;
    for (auto& p : parts) joined.insert(joined.end(), (*p)->begin(), (*p)->end());
    ASSERT_EQ(joined.size(), std::size_t(1) << 20);
    for (std::size_t i = 0; i < joined.size(); ++i)
        if (joined[i] != std::uint8_t((i * 31) % 251)) FAIL() << "byte " << i;
    EXPECT_EQ(client->requestLimit(), 4);

    // A refusal carries the host's text.
    EXPECT_THROW(
        {
            try {
                Platform::runBlocking(client->read("big.bin", "1:2:3", 0, 10));
            } catch (const MediaReplyError& e) {
                EXPECT_EQ(e.localizedDescription(), "파일이 변경되었습니다. 목록을 새로고침하고 다시 여세요.");
                throw;
            }
        },
        MediaReplyError);
}

TEST_F(ClientTest, AtMostTheLimitInFlight) {
    answering = false;
    std::vector<std::shared_ptr<std::string>> errors;
    std::vector<std::shared_ptr<std::optional<Bytes>>> reads;
    for (int i = 0; i < 6; ++i) {
        errors.push_back(std::make_shared<std::string>());
        reads.push_back(start(client->read("big.bin", "r", 0, 10), errors.back()));
    }
    loop().drain();
    EXPECT_EQ(sent, 4);
    EXPECT_EQ(client->inFlight(), 4u);
    // The client going away fails every read it still holds, sent or waiting.
    client.reset();
    loop().drain();
    for (int i = 0; i < 6; ++i) {
        EXPECT_FALSE(reads[i]->has_value()) << i;
        EXPECT_EQ(*errors[i], "Mac 파일 연결이 끊겼거나 읽기 권한이 해제되었습니다.") << i;
    }
}

TEST_F(ClientTest, SilenceIsTimeoutAndTheEndIsDisconnected) {
    answering = false;
    auto error = std::make_shared<std::string>();
    auto listed = start(client->list("many"), error);
    loop().drain();
    loop().advance(Platform::seconds(14.9));
    EXPECT_TRUE(error->empty());
    loop().advance(Platform::milliseconds(200));
    loop().drain();
    EXPECT_EQ(*error, "Mac 응답이 늦습니다. 연결을 확인하고 다시 시도하세요.");
    EXPECT_FALSE(listed->has_value());

    auto first = std::make_shared<std::string>(), second = std::make_shared<std::string>();
    start(client->read("big.bin", "r", 0, 10), first);
    start(client->list(""), second);
    loop().drain();
    client->disconnect();
    loop().drain();
    EXPECT_EQ(*first, "Mac 파일 연결이 끊겼거나 읽기 권한이 해제되었습니다.");
    EXPECT_EQ(*second, "Mac 파일 연결이 끊겼거나 읽기 권한이 해제되었습니다.");
    EXPECT_EQ(client->inFlight(), 0u);
}

} // namespace
} // namespace Kaldrevian
