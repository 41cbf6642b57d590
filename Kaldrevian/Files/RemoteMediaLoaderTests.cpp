// The loader with scripted loading requests that record what they are given
// and a scripted range reader whose answers the test gives (or holds back,
// shortens, or fails).
#include "Kaldrevian/Files/RemoteMediaLoader.h"
#include "Platform/Core/Error.h"
#include "Platform/Core/RunLoop.h"

#include <gtest/gtest.h>

namespace Kaldrevian {
namespace {

using Platform::MainActor::loop;
// Equal to the loader's readLimit, so a full read is one block and a mib is four of them.
constexpr std::int64_t block = 262144;
constexpr std::int64_t mib = 1048576;

struct Request : LoadingRequest {
    bool info = false, data = true, toEnd = false, isCancelled = false;
    std::int64_t offset = 0, length = 0, current = 0;
    std::optional<ContentInformation> given;
    std::vector<Bytes> responses;
    // A counter and not a flag, so that a request finished twice shows up as 2.
    int finished = 0;
    std::exception_ptr error;
    bool wantsContentInformation() const override { return info; }
    void setContentInformation(const ContentInformation& i) override { given = i; }
    bool wantsData() const override { return data; }
    std::int64_t requestedOffset() const override { return offset; }
    std::int64_t requestedLength() const override { return length; }
    bool requestsAllDataToEnd() const override { return toEnd; }
    std::int64_t currentOffset() const override { return current; }
    // Moves current along with the delivery, since the loader asks for currentOffset when it
    // builds a demand.
    void respond(const Bytes& b) override {
        responses.push_back(b);
        current += std::int64_t(b.size());
    }
    void finish() override { ++finished; }
    void finish(std::exception_ptr e) override {
        ++finished;
        error = e;
    }
    bool cancelled() const override { return isCancelled; }
    std::int64_t delivered() const {
        std::int64_t n = 0;
        for (const auto& r : responses) n += std::int64_t(r.size());
        return n;
    }
};

// The kind of a MediaLibraryError, "cancelled" for a cancellation, the text otherwise.
std::string what(std::exception_ptr e) {
    if (!e) return "none";
    try {
        std::rethrow_exception(e);
    } catch (const Platform::CancellationError&) {
        return "cancelled";
    } catch (const MediaLibraryError& m) {
        return m.kind() == MediaLibraryError::Kind::changed ? "changed"
               : m.kind() == MediaLibraryError::Kind::invalidRange ? "invalidRange"
                                                                   : "other media error";
    } catch (const std::exception& x) {
        return x.what();
    }
}

// Puts the test in the place of the range reader. Each read the loader makes lands in reads with
// its completion and stays suspended until the test answers it by index, so a test decides when
// and in what order reads end.
struct LoaderTest : ::testing::Test {
    struct Read {
        std::int64_t offset, count;
        std::optional<Platform::Completion<Bytes>> done;
    };
    // In the order the loader asked. Tests that clear the list start again at index 0, and must
    // have answered the earlier reads first, as the completions go with it.
    std::vector<Read> reads;
    std::size_t answered = 0;
    MediaEntry entry;
    std::shared_ptr<RemoteMediaLoader> loader;

    static Platform::Task<Bytes> scripted(LoaderTest* t, std::int64_t offset, std::int64_t count) {
        co_return co_await Platform::awaitCallback<Bytes>([t, offset, count](Platform::Completion<Bytes> done) {
            t->reads.push_back({offset, count, done});
        });
    }
    void SetUp() override { make("clip.mp4", 4 * mib); }
    void TearDown() override {
        // Reads still held are answered so that their tasks end.
        for (auto& r : reads)
            if (r.done) r.done->fail(Platform::Error("test over"));
        // Run the tasks while the loader still exists, so that they can take their normal way out;
        // the second drain handles what its release leaves in the loop. The reader holds a pointer
        // to this fixture, so no read may start after it is gone.
        loop().drain();
        loader.reset();
        loop().drain();
    }
    void make(const std::string& name, std::int64_t size) {
        entry.path = "movies/" + name;
        entry.name = name;
        entry.size = size;
        entry.revision = "r1";
        loader = RemoteMediaLoader::make(entry, [this](std::int64_t o, std::int64_t c) { return scripted(this, o, c); });
    }
    std::shared_ptr<Request> request(std::int64_t offset, std::int64_t length) {
        auto r = std::make_shared<Request>();
        // Both offsets start equal, as for a request that has been given nothing yet. Tests set
        // current apart to stand for bytes already delivered.
        r->offset = r->current = offset;
        r->length = length;
        return r;
    }
    // The drain is needed because spawned tasks start from the loop: without it the read would not
    // yet be in reads.
    void take(const std::shared_ptr<Request>& r) {
        EXPECT_TRUE(loader->shouldWaitForLoading(r));
        loop().drain();
    }
    // Answers read i with its bytes (short by `shortBy`), then lets the tasks run.
    void answer(std::size_t i, std::int64_t shortBy = 0) {
        // A failed ASSERT leaves this helper only, and the calling test goes on.
        ASSERT_LT(i, reads.size());
        ASSERT_TRUE(reads[i].done);
        // Every byte holds the block number of the read's offset, so a read at 2 MiB is filled
        // with 8.
        reads[i].done->resolve(Bytes(std::size_t(reads[i].count - shortBy), std::uint8_t(reads[i].offset / block)));
        // Cleared so that TearDown does not complete the same read a second time.
        reads[i].done.reset();
        loop().drain();
    }
    std::vector<std::int64_t> offsets() const {
        std::vector<std::int64_t> out;
        for (const auto& r : reads) out.push_back(r.offset);
        return out;
    }
};

TEST_F(LoaderTest, ContentInformationOnlyIsAnsweredAndFinishedAtOnce) {
    auto r = request(0, 0);
    r->info = true;
    r->data = false;
    // Called directly and not through take: the checks up to the drain show that the answer came
    // within the call, without a turn of the loop.
    EXPECT_TRUE(loader->shouldWaitForLoading(r));
    ASSERT_TRUE(r->given);
    EXPECT_EQ(r->given->length, 4 * mib);
    EXPECT_EQ(r->given->type, "video/mp4");
    EXPECT_TRUE(r->given->byteRangeAccessSupported);
    EXPECT_EQ(r->finished, 1);
    EXPECT_EQ(what(r->error), "none");
    loop().drain();
    EXPECT_TRUE(reads.empty());
}

TEST_F(LoaderTest, TheContentTypeComesFromTheLowerCasedExtension) {
    EXPECT_EQ(RemoteMediaLoader::contentType("clip.MOV"), "video/quicktime");
    EXPECT_EQ(RemoteMediaLoader::contentType("clip.mov"), "video/quicktime");
    EXPECT_EQ(RemoteMediaLoader::contentType("clip"), "video/*");
    EXPECT_EQ(RemoteMediaLoader::contentType("clip."), "video/*");
    EXPECT_EQ(RemoteMediaLoader::contentType("clip.zzzunknown"), "video/*");
    EXPECT_EQ(RemoteMediaLoader::contentType("film.MKV"), "video/x-matroska");
}

TEST_F(LoaderTest, RangesAtAndBeyondTheEnd) {
    // The offset equals the size, which is still a valid range. Its end is cut to the size as
    // well, so nothing is left to read and it finishes without an error.
    auto atEnd = request(4 * mib, 100);
    take(atEnd);
    EXPECT_EQ(atEnd->finished, 1);
    EXPECT_EQ(what(atEnd->error), "none");
    EXPECT_TRUE(atEnd->responses.empty());
    EXPECT_TRUE(reads.empty());
    struct Row {
        const char* name;
        std::int64_t offset, length;
    } rows[] = {{"size + 1", 4 * mib + 1, 1}, {"negative offset", -1, 1}, {"negative length", 0, -1}};
    for (const auto& row : rows) {
        auto r = request(row.offset, row.length);
        r->current = std::max<std::int64_t>(row.offset, 0);
        take(r);
        EXPECT_EQ(r->finished, 1) << row.name;
        EXPECT_EQ(what(r->error), "invalidRange") << row.name;
    }
    loader->stop();
    // The range itself is valid, so the refusal comes from the stop alone.
    auto late = request(0, 10);
    take(late);
    EXPECT_EQ(what(late->error), "invalidRange");
    EXPECT_TRUE(reads.empty());
}

TEST_F(LoaderTest, OneMebibyteIsFourReadsAndTwoRequestsTakeTurns) {
    auto a = request(0, mib);
    take(a);
    for (std::size_t i = 0; i < 4; ++i) {
        // The drain inside answer has already let the demand queue itself again and start its next
        // read, so exactly one new read is waiting on each round.
        ASSERT_EQ(reads.size(), i + 1);
        EXPECT_EQ(reads[i].offset, std::int64_t(i) * block);
        EXPECT_EQ(reads[i].count, block);
        answer(i);
    }
    EXPECT_EQ(a->responses.size(), 4u);
    EXPECT_EQ(a->delivered(), mib);
    EXPECT_EQ(a->finished, 1);
    EXPECT_EQ(what(a->error), "none");
    EXPECT_EQ(loader->runningReads(), 0u);

    reads.clear();
    auto b = request(0, mib), c = request(2 * mib, mib);
    take(b);
    take(c);
    for (std::size_t i = 0; i < 8; ++i) answer(i);
    // Both requests fit under the limit of three, so each has one read out at a time. Answer 0
    // brings the second read of b as index 2, answer 1 that of c as index 3, and so on in turn.
    EXPECT_EQ(offsets(), (std::vector<std::int64_t>{0, 2 * mib, block, 2 * mib + block, 2 * block, 2 * mib + 2 * block,
                                                    3 * block, 2 * mib + 3 * block}));
    EXPECT_EQ(b->finished + c->finished, 2);
}

TEST_F(LoaderTest, ReadingStartsAtTheCurrentOffsetAndToTheEndMeansTheSize) {
    auto r = request(0, 500000);
    // The first 100000 bytes count as delivered, so 400000 remain: one full read of 262144 and one
    // of 137856.
    r->current = 100000;
    take(r);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].offset, 100000);
    EXPECT_EQ(reads[0].count, block);
    answer(0);
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[1].offset, 100000 + block);
    EXPECT_EQ(reads[1].count, 500000 - 100000 - block);
    answer(1);
    EXPECT_EQ(r->finished, 1);

    reads.clear();
    auto tail = request(4 * mib - 1000, 5);
    // The length of 5 is ignored once all data to the end is asked for; the read covers the 1000
    // bytes up to the size.
    tail->toEnd = true;
    take(tail);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].count, 1000);
}

TEST_F(LoaderTest, AtMostThreeReadsAndTheFourthWhenOneCompletes) {
    std::vector<std::shared_ptr<Request>> rs;
    for (int i = 0; i < 4; ++i) {
        rs.push_back(request(std::int64_t(i) * mib, block));
        take(rs.back());
    }
    EXPECT_EQ(reads.size(), 3u);
    EXPECT_EQ(loader->runningReads(), 3u);
    EXPECT_EQ(loader->queuedDemands(), 1u);
    // The middle read is answered first to show that a slot is freed by whichever read ends, not
    // by the oldest.
    answer(1);
    ASSERT_EQ(reads.size(), 4u);
    EXPECT_EQ(reads[3].offset, 3 * mib);
    EXPECT_EQ(rs[1]->finished, 1);
}

TEST_F(LoaderTest, ARequestCancelledWhileItsReadRunsGetsNothing) {
    std::vector<std::shared_ptr<Request>> rs;
    for (int i = 0; i < 4; ++i) {
        rs.push_back(request(std::int64_t(i) * mib, block));
        take(rs.back());
    }
    // The flag must be set before the call, as the player would have it: startDemands and
    // serveDemand look at cancelled() to drop the request.
    rs[0]->isCancelled = true;
    loader->didCancelLoading(rs[0]);
    loop().drain();
    answer(0);
    EXPECT_TRUE(rs[0]->responses.empty());
    // A cancelled request is not finished at all, with or without an error.
    EXPECT_EQ(rs[0]->finished, 0);
    EXPECT_EQ(what(rs[0]->error), "none");
    // Its slot goes to the queued demand.
    ASSERT_EQ(reads.size(), 4u);
    EXPECT_EQ(reads[3].offset, 3 * mib);
    // A queued demand cancelled before its turn is dropped.
    auto queued = request(0, block);
    take(queued);
    queued->isCancelled = true;
    loader->didCancelLoading(queued);
    answer(1);
    answer(2);
    answer(3);
    EXPECT_EQ(reads.size(), 4u);
    EXPECT_EQ(queued->finished, 0);
}

TEST_F(LoaderTest, TheSameRequestTwiceIsOneDemand) {
    auto r = request(0, 2 * block);
    // The first repeat finds the request in the task map and is dropped. By the second one, the
    // drain in answer has already put the next read out, so the same check drops it too.
    take(r);
    take(r);
    EXPECT_EQ(reads.size(), 1u);
    answer(0);
    take(r); // queued again between its reads
    EXPECT_EQ(reads.size(), 2u);
    answer(1);
    EXPECT_EQ(reads.size(), 2u);
    EXPECT_EQ(r->finished, 1);
}

TEST_F(LoaderTest, AShortAnswerIsAChangeAndAFailureIsTheReadersOwn) {
    auto r = request(0, mib);
    take(r);
    // 262134 bytes come back where 262144 were asked for. None of them are delivered and the other
    // three blocks are not read, since the file may no longer be the one that was listed.
    answer(0, 10);
    EXPECT_EQ(r->finished, 1);
    EXPECT_EQ(what(r->error), "changed");
    EXPECT_TRUE(r->responses.empty());
    EXPECT_EQ(reads.size(), 1u);

    auto f = request(mib, block);
    take(f);
    ASSERT_EQ(reads.size(), 2u);
    // Failed by hand because answer can only resolve; the error must reach the request unchanged.
    reads[1].done->fail(Platform::Error("the host went away"));
    reads[1].done.reset();
    loop().drain();
    EXPECT_EQ(what(f->error), "the host went away");
}

TEST_F(LoaderTest, StopEndsTheRunningReadsWithACancellation) {
    // Three of them take the slots and d waits in the queue, which lets the test see that freed
    // slots are not filled after a stop.
    auto a = request(0, mib), b = request(mib, mib), c = request(2 * mib, mib), d = request(3 * mib, mib);
    take(a);
    take(b);
    take(c);
    take(d);
    EXPECT_EQ(reads.size(), 3u);
    loader->stop();
    // The answers are complete, yet the loader checks for the stop after each read and drops the
    // bytes.
    answer(0);
    answer(1);
    answer(2);
    for (const auto& r : {a, b, c}) {
        EXPECT_EQ(r->finished, 1);
        EXPECT_EQ(what(r->error), "cancelled");
        EXPECT_TRUE(r->responses.empty());
    }
    EXPECT_EQ(reads.size(), 3u) << "nothing new starts";
    EXPECT_EQ(d->finished, 0);
    // Stopped tasks still erase their own entries on the way out.
    EXPECT_EQ(loader->runningReads(), 0u);
}

} // namespace
} // namespace Kaldrevian
