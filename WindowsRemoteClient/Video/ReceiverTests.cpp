/*
 * Exercises the stream receiver on its paced, realtime and S2 paths, and the realtime assembler on
 * its own. Most receiver tests use a fixture that records callbacks and runs on a virtual clock:
 * they start a session, feed hand-built messages, advance time and compare callbacks with the
 * snapshot. Frames and admission failures are checked straight after the receive call, while
 * reports reach the test only when the main loop is run, so those checks wait or drain first. The
 * last two tests use real threads and real time instead.
 */
#include "WindowsRemoteClient/Video/StreamReceiver.h"
#include "Platform/Core/Bytes.h"
#include "WindowsRemoteClient/Video/tests/VideoTestStream.h"

#include "Platform/Core/Clock.h"
#include "Platform/Core/RunLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <random>
#include <regex>
#include <thread>

using namespace WindowsRemoteClient;
using namespace WindowsTestStream;
using Platform::MainActor::loop;

namespace {

const UUID kOfferID = *UUID::parse("6F9619FF-8B86-D011-B42D-00C04FC964FF");

// The same id as kOfferID, as 36 bytes of lower-case text. The case matters: the receiver ignores
// messages whose epoch is the upper-case form.
Bytes epoch() { return Platform::toBytes("6f9619ff-8b86-d011-b42d-00c04fc964ff"); }

// Runs the main loop while it waits, which is what lets queued reports arrive. Tests also advance
// the virtual clock inside the predicate.
bool waitFor(const std::function<bool()>& pred) { return loop().runUntil(pred, Platform::seconds(30)); }

// A receiver with every callback recorded, on the virtual clock.
struct Fixture {
    // Declared first, so it is in place before the receiver is made and is destroyed after the
    // other members.
    Platform::ScopedVirtualClock clock;
    std::shared_ptr<WindowsZorvikStreamReceiver> receiver = WindowsZorvikStreamReceiver::make();
    std::vector<ZorvikStreamVideoFrame> frames;
    // Counted on whichever thread delivers: the caller's or the expiry tick's.
    std::atomic<int> failures = 0, referenceLosses = 0;
    std::vector<RealtimeVideoReport> reports;
    std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string>> statuses;
    struct S2 {
        std::uint64_t retired, received;
        bool waiting, stalled;
        double at; // uptime when it reached the main actor
    };
    std::vector<S2> s2Reports;
    // The reference-loss callback is left unset here; the test that counts those losses installs
    // it itself.
    Fixture() {
        receiver->setOnVideo([this](const ZorvikStreamVideoFrame& f) { frames.push_back(f); });
        receiver->setOnFailure([this] { ++failures; });
        receiver->setOnReport([this](const Bytes& json) { reports.push_back(RealtimeVideoReport::decode(ByteView(json))); });
        receiver->setOnRealtimeStatus(
            [this](std::uint64_t d, std::uint64_t l, const std::string& t) { statuses.emplace_back(d, l, t); });
        receiver->setOnS2Report([this](std::uint64_t r, std::uint64_t c, bool w, bool s) { s2Reports.push_back({r, c, w, s, Platform::uptimeSeconds()}); });
    }
    // A tick that runs now holds the receiver; the clock it reads goes only
    // once the tick has let go of it.
    ~Fixture() {
        std::weak_ptr<WindowsZorvikStreamReceiver> gone = receiver;
        receiver.reset();
        // The wait is bounded at 5,000 sleeps of 1 ms, about 5 s, so a receiver that is never
        // released cannot hang the test run.
        for (int i = 0; i < 5000 && !gone.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    void advance(double s) { clock->advance(Platform::seconds(s)); }
    void paced(ByteView stream) { receiver->receive(withEpoch(epoch(), stream), true); }
};

// total includes the 36-byte epoch that the caller puts in front, so 16,384 gives a body of 16,348
// bytes. It must be large enough to leave room for the header, and a total below 36 would wrap
// around. The announced length is far larger than what follows, so no frame completes and only the
// byte counters move.
Bytes pacedFiller(std::size_t total) {
    // A kind-1 header that opens a long body, then zeros: a valid stream prefix.
    Bytes body = Kaldrevian::ZorvikStreamMessage::encode(1, 1, false, Bytes{});
    body[10] = 0x02; // length 33,554,432 (0x02000000)
    body.resize(total - 36, 0);
    return body;
}

} // namespace

// Three outcomes are told apart: admitted and counted with its epoch, refused with a failure that
// ends the session, and ignored without either. A wrong epoch is ignored, whereas a wrong size or
// a text message is a failure.
TEST(WindowsStreamReceiver, PacedAdmission) {
    struct Row {
        const char* name;
        Bytes message;
        bool binary;
        int failures;
        std::uint64_t admitted;
    };
    Bytes upper = Platform::toBytes("6F9619FF-8B86-D011-B42D-00C04FC964FF");
    std::vector<Row> rows = {
        {"epoch only (36)", epoch(), true, 1, 0},
        {"37 bytes", withEpoch(epoch(), Bytes{1}), true, 0, 37},
        {"16,384 bytes", withEpoch(epoch(), pacedFiller(16384)), true, 0, 16384},
        {"16,385 bytes", withEpoch(epoch(), pacedFiller(16385)), true, 1, 0},
        {"text", withEpoch(epoch(), Bytes{1}), false, 1, 0},
        {"another epoch", withEpoch(Platform::toBytes("00000000-0000-0000-0000-000000000000"), Bytes{1}), true, 0, 0},
        {"upper-case epoch", withEpoch(upper, Bytes{1}), true, 0, 0},
    };
    // Each row gets its own fixture, because a failure ends the session and would spoil the rows
    // after it.
    for (const auto& r : rows) {
        Fixture f;
        // With all four flags false the session is paced. Elsewhere in these tests the first flag
        // selects the realtime path and the last one S2.
        f.receiver->start(kOfferID, false, false, false, false);
        f.receiver->receive(r.message, r.binary);
        EXPECT_EQ(f.failures.load(), r.failures) << r.name;
        // No failure covers both admitted and ignored messages; the byte count separates them,
        // being 0 for a foreign epoch.
        if (r.failures == 0) {
            EXPECT_EQ(f.receiver->reliableVideoBytes(kOfferID), r.admitted) << r.name;
        } else {
            EXPECT_FALSE(f.receiver->snapshot().session) << r.name;
        }
    }
}

TEST(WindowsStreamReceiver, S2AndRealtimeAdmission) {
    {
        Fixture f;
        f.receiver->start(kOfferID, false, false, false, true);
        // Less the epoch, these are bodies of 31 and 1,057 zero bytes.
        for (std::size_t n : {67u, 1093u}) f.receiver->receiveS2(withEpoch(epoch(), Bytes(n - 36, 0)), true);
        auto fragments = s2Messages(epoch(), framed(encoded()[0]), 1, framed(encoded()[0]).size(), true);
        ASSERT_FALSE(fragments.empty());
        f.receiver->receiveS2(fragments[0], false); // text
        f.receiver->receive(fragments[0], true);    // not on the reliable channel before a fallback
        // Covers the four messages above together: none may count as received, and none may fail
        // the session as a bad paced message would.
        EXPECT_EQ(f.receiver->snapshot().s2Received, 0u);
        EXPECT_EQ(f.failures.load(), 0);
        for (const auto& m : fragments) f.receiver->receiveS2(m, true);
        EXPECT_EQ(f.frames.size(), 1u);
        // Received bytes are those of the framed message, without the epochs and fragment headers
        // that carried it.
        EXPECT_EQ(f.receiver->snapshot().s2Received, framed(encoded()[0]).size());
    }
    {
        Fixture f;
        f.receiver->start(kOfferID, true, false, false, false);
        auto probe = [](std::size_t n) {
            Bytes m = withEpoch(epoch(), Platform::toBytes("ZPB1"));
            // n is the size of the whole message: 36 bytes of epoch and 4 of tag, then filler up
            // to n.
            m.resize(n, 0x5a);
            return m;
        };
        // One byte short of 1,156 is not a probe, and it is passed over without a failure.
        f.receiver->receive(probe(1155), true);
        EXPECT_EQ(f.receiver->snapshot().probePackets, 0u);
        f.receiver->receive(probe(1156), true);
        EXPECT_EQ(f.receiver->snapshot().probeBytes, 1156u);
        EXPECT_EQ(f.receiver->snapshot().probePackets, 1u);
        f.receiver->receive(probe(1156), false); // text
        EXPECT_EQ(f.receiver->snapshot().probePackets, 1u);
        // The 57 bytes are 36 of epoch, 20 of piece header and 1 of payload, so the 56-byte cut
        // below is a header with nothing after it.
        auto piece = realtimePieces(epoch(), Bytes(1, 7), false, 1)[0]; // 57 bytes
        Bytes short56(piece.begin(), piece.end() - 1);
        f.receiver->receive(short56, true);
        Bytes version2 = piece;
        // Offset 38 is the version byte: the 36-byte epoch, then the two letters R and V.
        version2[38] = 2;
        f.receiver->receive(version2, true);
        EXPECT_EQ(f.receiver->snapshot().realtimeVideoPackets, 0u);
        f.receiver->receive(piece, true);
        EXPECT_EQ(f.receiver->snapshot().realtimeVideoPackets, 1u);
        EXPECT_EQ(f.receiver->snapshot().realtimeVideoBytes, 57u);
        EXPECT_EQ(f.failures.load(), 0);
    }
}

TEST(WindowsStreamReceiver, NothingBeforeStartOrAfterStop) {
    Fixture f;
    Bytes first = framed(encoded()[0]);
    f.paced(first);
    EXPECT_TRUE(f.frames.empty());
    f.receiver->start(kOfferID, false, false, false, false);
    EXPECT_FALSE(f.receiver->snapshot().timer); // the paced path has no timer
    f.paced(first);
    EXPECT_EQ(f.frames.size(), 1u);
    f.receiver->stop();
    f.paced(first);
    // An epoch with no body fails a running paced session, but after stop it must not raise a
    // failure either.
    f.paced(Bytes{});
    EXPECT_EQ(f.frames.size(), 1u);
    EXPECT_EQ(f.failures.load(), 0);
    // A stopped session gives no value at all, which differs from a running one that has admitted
    // 0 bytes.
    EXPECT_FALSE(f.receiver->reliableVideoBytes(kOfferID));
    f.receiver->start(kOfferID, true, false, false, false);
    EXPECT_TRUE(f.receiver->snapshot().timer);
    EXPECT_FALSE(f.receiver->reliableVideoBytes(kOfferID)); // not on the realtime path
}

TEST(WindowsStreamReceiver, PacedQueries) {
    Fixture f;
    f.receiver->start(kOfferID, false, false, false, false);
    Bytes first = framed(encoded()[0]);
    f.paced(first);
    auto sample = f.receiver->comparisonSample(kOfferID);
    ASSERT_TRUE(sample);
    EXPECT_EQ(sample->frames, 1u);
    // The sample counts the bare encoded unit, while the reliable byte count below also includes
    // the framing and the 36-byte epoch.
    EXPECT_EQ(sample->bytes, encoded()[0].unit.size());
    EXPECT_EQ(f.receiver->reliableVideoBytes(kOfferID), first.size() + 36);
    EXPECT_FALSE(f.receiver->comparisonSample(UUID::random()));
}

namespace {
// Passes the time in by hand, so assembler tests need no clock, and collects the units in the
// order in which they are released.
std::vector<RealtimeVideoAssembler::Unit> feed(RealtimeVideoAssembler& a, const std::vector<Bytes>& pieces, double now) {
    std::vector<RealtimeVideoAssembler::Unit> out;
    for (const auto& p : pieces) {
        auto u = a.insert(p, epoch(), now);
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}
// size and offset are written as given and are not checked against length, which lets the tests
// build pieces that contradict themselves. After the epoch come R, V, version 1, the key flag, a
// 64-bit sequence and two 32-bit fields, all big-endian.
Bytes piece(std::uint64_t sequence, std::uint32_t size, std::uint32_t offset, std::size_t length, bool key = false) {
    Bytes m = epoch();
    m.insert(m.end(), {'R', 'V', 1, std::uint8_t(key ? 1 : 0)});
    Platform::appendBE64(m, sequence);
    Platform::appendBE32(m, size);
    Platform::appendBE32(m, offset);
    m.resize(m.size() + length, 0x11);
    return m;
}
} // namespace

TEST(WindowsRealtimeAssembler, Table) {
    const double t = 100;
    {
        // 1,100 bytes in one message; 1,101 in a full piece and a 57-byte one.
        RealtimeVideoAssembler a;
        EXPECT_EQ(feed(a, {piece(1, 1100, 0, 1100, true)}, t).size(), 1u);
        auto two = realtimePieces(epoch(), Bytes(1101, 3), false, 2);
        ASSERT_EQ(two.size(), 2u);
        EXPECT_EQ(two[0].size(), 1156u);
        EXPECT_EQ(two[1].size(), 57u);
        // The full first piece alone releases nothing; the unit comes out when its last byte
        // arrives.
        EXPECT_TRUE(feed(a, {two[0]}, t).empty());
        auto units = feed(a, {two[1]}, t);
        ASSERT_EQ(units.size(), 1u);
        EXPECT_EQ(units[0].bytes, Bytes(1101, 3));
        EXPECT_EQ(a.delivered, 2u);
        EXPECT_EQ(a.loss, 0u);
    }
    {
        // Refused pieces change nothing but still run the expiry.
        RealtimeVideoAssembler a;
        feed(a, {piece(1, 2200, 0, 1100)}, t);
        ASSERT_EQ(a.pending.size(), 1u);
        // In order: offset not below the size, offset off a piece boundary, first piece one byte
        // short, payload over 1,100, end at 1,501 of 1,500 bytes, sequence 0, a sequence of 2^64 -
        // 2, and a size of zero. The first two name the unit already pending and must not disturb
        // it; the others must not open a new one.
        for (const auto& bad : {piece(1, 1100, 1100, 1100), piece(1, 2200, 550, 1100), piece(2, 3300, 0, 1099),
                                piece(2, 1500, 0, 1101), piece(2, 1500, 1100, 401), piece(0, 1100, 0, 1100),
                                piece(0xFFFFFFFFFFFFFFFEull, 1100, 0, 1100), piece(2, 0, 0, 1)}) {
            feed(a, {bad}, t);
            EXPECT_EQ(a.pending.size(), 1u);
        }
        EXPECT_EQ(a.loss, 0u);
        feed(a, {piece(1, 1100, 1100, 1100)}, t + 0.05); // refused (offset not below size)
        // Unit 1 began at t and is given up 50 ms later, which is one loss and moves next past it.
        EXPECT_TRUE(a.pending.empty());
        EXPECT_EQ(a.diagnostics.incomplete, 1);
        EXPECT_EQ(a.next, 2u);
        EXPECT_EQ(a.loss, 1u);
        // The highest sequence allowed is 2^64 - 3.
        feed(a, {piece(0xFFFFFFFFFFFFFFFDull, 2200, 0, 1100)}, t + 0.05);
        // next is still 2, so a far jump in sequence is admitted and simply waits behind the gap.
        EXPECT_EQ(a.pending.size(), 1u);
    }
    {
        // A fifth unit overflows: the four are dropped, next jumps.
        RealtimeVideoAssembler a;
        // Each unit has 1,100 of its 2,200 bytes, so none can complete and all four stay pending.
        for (std::uint64_t s = 1; s <= 4; ++s) feed(a, {piece(s, 2200, 0, 1100)}, t);
        EXPECT_EQ(a.pending.size(), 4u);
        feed(a, {piece(5, 2200, 0, 1100)}, t);
        EXPECT_EQ(a.diagnostics.capacity, 1);
        // Dropping four units is charged as one loss, not four. Unit 5 itself is kept, and next
        // moves to it.
        EXPECT_EQ(a.loss, 1u);
        EXPECT_EQ(a.pending.size(), 1u);
        EXPECT_EQ(a.next, 5u);
    }
    {
        // Pieces that disagree on size or key: metadata loss, later pieces start anew.
        RealtimeVideoAssembler a;
        feed(a, {piece(1, 2200, 0, 1100, true)}, t);
        feed(a, {piece(1, 2200, 1100, 1100, false)}, t);
        EXPECT_EQ(a.diagnostics.metadata, 1);
        EXPECT_EQ(a.loss, 1u);
        EXPECT_TRUE(a.pending.empty());
        // next stays at 1, so the same sequence can be opened again, here even with another size.
        EXPECT_EQ(a.next, 1u);
        feed(a, {piece(1, 3300, 0, 1100, true)}, t);
        // The buffer has the full announced size from the first piece on, though only 1,100 bytes
        // have arrived.
        EXPECT_EQ(a.pending.at(1)->bytes.size(), 3300u);
    }
    {
        // Unit 5 incomplete, unit 6 complete and key: the jump to 6.
        RealtimeVideoAssembler a;
        a.next = 5;
        feed(a, {piece(5, 2200, 0, 1100)}, t);
        // A key unit depends on nothing before it, so it does not wait for unit 5: that one is
        // abandoned and next becomes 7.
        auto units = feed(a, {piece(6, 1100, 0, 1100, true)}, t);
        ASSERT_EQ(units.size(), 1u);
        EXPECT_TRUE(units[0].key);
        EXPECT_EQ(a.diagnostics.idrRecovery, 1);
        EXPECT_EQ(a.next, 7u);
        EXPECT_FALSE(a.waiting);
    }
    for (bool aggregate : {true, false}) {
        // A key unit complete 50 ms after it began: late; then a complete
        // non-key unit is a dependent drop, charged only with aggregation.
        RealtimeVideoAssembler a(aggregate, false);
        feed(a, {piece(1, 3300, 0, 1100, true)}, t);
        // This piece does not restart the age. The last one comes only 20 ms after it, yet the
        // unit is late, because the 50 ms run from the first piece.
        feed(a, {piece(1, 3300, 1100, 1100, true)}, t + 0.03);
        EXPECT_TRUE(feed(a, {piece(1, 3300, 2200, 1100, true)}, t + 0.05).empty());
        EXPECT_EQ(a.diagnostics.late, 1);
        EXPECT_EQ(a.loss, 1u);
        EXPECT_TRUE(a.waiting);
        // Unit 2 is complete and on time, but it builds on a key unit that was never delivered, so
        // it is held back while waiting is set.
        EXPECT_TRUE(feed(a, {piece(2, 1100, 0, 1100)}, t + 0.06).empty());
        EXPECT_EQ(a.diagnostics.dependent, 1);
        // The late key unit is one loss in both rounds; the dependent drop makes it two only when
        // aggregation is on.
        EXPECT_EQ(a.loss, aggregate ? 2u : 1u) << aggregate;
    }
    {
        // Under the keyframe-deadline contract a key unit 100 ms old is delivered.
        RealtimeVideoAssembler a(false, true);
        feed(a, {piece(1, 2200, 0, 1100, true)}, t);
        // Twice the age that made the key unit late in the block above, where the second flag was
        // false.
        auto units = feed(a, {piece(1, 2200, 1100, 1100, true)}, t + 0.1);
        EXPECT_EQ(units.size(), 1u);
        EXPECT_EQ(a.diagnostics.late, 0);
    }
    {
        // Idle once per spell, after 0.25 s without a unit.
        RealtimeVideoAssembler a;
        feed(a, {piece(1, 1100, 0, 1100, true)}, t);
        // 0.3 s is past the 0.25 s limit and counts one idle spell; 0.4 s falls in the same spell
        // and adds none.
        a.expire(t + 0.3);
        a.expire(t + 0.4);
        EXPECT_EQ(a.diagnostics.idle, 1);
    }
}

TEST(WindowsStreamReceiver, RealtimeReports) {
    Fixture f;
    f.receiver->start(kOfferID, true, false, false, false);
    Bytes probe = withEpoch(epoch(), Platform::toBytes("ZPB1"));
    probe.resize(1156, 0);
    // A probe alone is enough to trigger the first report; no video is needed.
    f.receiver->receive(probe, true);
    ASSERT_TRUE(waitFor([&] { return f.reports.size() == 1; }));
    const auto& r = f.reports[0];
    EXPECT_EQ(r.version, 1);
    EXPECT_EQ(r.id, "6f9619ff-8b86-d011-b42d-00c04fc964ff");
    EXPECT_EQ(r.serial, 1u);
    // The wait for the first key frame is reported through waiting and is not charged as a loss.
    EXPECT_EQ(r.loss, 0u);
    EXPECT_TRUE(r.waiting);
    EXPECT_EQ(r.probeVersion, 1);
    EXPECT_EQ(r.probeBytes, 1156u);
    EXPECT_EQ(r.probePackets, 1u);
    // Probe traffic has its own counters and must not inflate the video bytes.
    EXPECT_EQ(r.videoBytes, 0u);
    ASSERT_EQ(f.statuses.size(), 1u);
    EXPECT_EQ(std::get<2>(f.statuses[0]), "수신 측정 중");
    // The JSON carries the nine keys.
    {
        Bytes json = r.encode();
        std::string text(json.begin(), json.end());
        for (auto key : {"\"version\"", "\"id\"", "\"serial\"", "\"loss\"", "\"waiting\"", "\"probeVersion\"",
                         "\"probeBytes\"", "\"probePackets\"", "\"videoBytes\""})
            EXPECT_NE(text.find(key), std::string::npos) << key;
    }
    // None within 0.2 s.
    f.advance(0.2);
    f.receiver->receive(probe, true);
    loop().drain();
    EXPECT_EQ(f.receiver->snapshot().reportSerial, 1u);
    // A report in flight across a new start is dropped.
    f.advance(0.1);
    f.receiver->receive(probe, true);
    // The clock is now 0.3 s past the first report, so a second one is built. The loop is not run
    // here, which leaves it queued when start is called again.
    EXPECT_EQ(f.receiver->snapshot().reportSerial, 2u);
    f.receiver->start(kOfferID, true, false, false, false);
    loop().drain();
    // The drain would have delivered the queued report if it were not tied to the session that
    // built it.
    EXPECT_EQ(f.reports.size(), 1u);
    f.receiver->receive(probe, true);
    ASSERT_TRUE(waitFor([&] { return f.reports.size() == 2; }));
    // The serial starts again at 1 with the new session.
    EXPECT_EQ(f.reports[1].serial, 1u);
}

TEST(WindowsStreamReceiver, RealtimeReplayWithLoss) {
    Fixture f;
    f.receiver->start(kOfferID, true, false, false, false);
    std::mt19937 random(5);
    // The seed is fixed, so with a given standard library the same pieces are dropped on each run.
    std::bernoulli_distribution dropped(0.05);
    const auto& stream = encoded();
    std::size_t sent = 0, lost = 0;
    for (std::size_t i = 0; i < stream.size(); ++i) {
        // Sequences run from 1, since the assembler refuses 0.
        for (const auto& p : realtimePieces(epoch(), framed(stream[i]), stream[i].key, i + 1)) {
            ++sent;
            if (dropped(random)) {
                ++lost;
                continue;
            }
            f.receiver->receive(p, true);
        }
        // One frame per 1/60 s, with a drain after it so that a report does not stay in flight and
        // hold up the next.
        f.advance(1.0 / 60);
        loop().drain();
    }
    // Goes beyond the last frame so that unfinished units expire and the idle limit is passed.
    f.advance(0.3);
    // reportSerial counts reports built and f.reports those delivered; when they are equal,
    // nothing is in flight.
    ASSERT_TRUE(waitFor([&] { return f.receiver->snapshot().reportSerial == f.reports.size(); }));
    ASSERT_GE(lost, 1u);
    ASSERT_GE(f.reports.size(), 3u);
    for (std::size_t i = 0; i < f.reports.size(); ++i) EXPECT_EQ(f.reports[i].serial, i + 1);
    // 1 s of stream and 0.3 s after it: at most one report per 0.25 s.
    EXPECT_LE(f.reports.size(), 6u);
    auto s = f.receiver->snapshot();
    EXPECT_GT(s.delivered, 0u);
    EXPECT_GT(s.loss, 0u);
    EXPECT_LE(f.reports.back().loss, s.loss); // the last ticks may have found more since
    EXPECT_EQ(f.failures.load(), 0);
    // Each unit the assembler releases must reach the video callback as one frame.
    EXPECT_EQ(f.frames.size(), s.delivered);
    ASSERT_FALSE(f.frames.empty());
    // Holds even if the first key unit lost a piece, because plain units are withheld until a key
    // unit gets through.
    EXPECT_TRUE(f.frames[0].keyframe);
    EXPECT_EQ(s.realtimeVideoPackets, sent - lost);
    // After a full second the status carries the measured rates.
    static const std::regex rate("^수신 영상 [0-9]+\\.[0-9] Mbps · 완성 [0-9]+\\.[0-9] FPS · 영상 조각 [0-9]+개/초$");
    ASSERT_FALSE(f.statuses.empty());
    EXPECT_EQ(std::get<2>(f.statuses.front()), "수신 측정 중");
    EXPECT_TRUE(waitFor([&] {
        f.advance(0.05); // the ticks build the next report once the last one is out
        return std::regex_match(std::get<2>(f.statuses.back()), rate);
    })) << std::get<2>(f.statuses.back());
}

TEST(WindowsStreamReceiver, ReferenceLossIsReportedOncePerLoss) {
    Fixture f;
    f.receiver->start(kOfferID, true, false, false, false);
    f.receiver->setOnReferenceLoss([&] { ++f.referenceLosses; });
    const auto& stream = encoded();
    // The frame index and the sequence number are separate, so a test can reuse frame 30 or leave
    // a gap in the sequence.
    auto send = [&](std::size_t i, std::uint64_t seq) {
        for (const auto& p : realtimePieces(epoch(), framed(stream[i]), stream[i].key, seq)) f.receiver->receive(p, true);
    };
    send(0, 1);
    EXPECT_EQ(f.frames.size(), 1u); // the first key unit ends the initial wait: no loss
    send(30, 2);
    EXPECT_EQ(f.frames.size(), 2u);
    // The viewer's own keyframe request raises none, and its dependent drop is not charged.
    f.receiver->noteDecoderPressure(false);
    // A plain frame that arrives complete but is dropped, because the decoder pressure set the
    // wait for a key frame.
    send(1, 3);
    EXPECT_EQ(f.referenceLosses.load(), 0);
    EXPECT_EQ(f.frames.size(), 2u);
    EXPECT_EQ(f.receiver->snapshot().loss, 0u);
    // A unit lost on the way: once the tick gives up on it, one reference loss.
    send(30, 4);
    EXPECT_EQ(f.frames.size(), 3u);
    // Sequence 5 is never sent, so unit 6 is complete but stuck behind the gap until the tick
    // gives up after 50 ms.
    send(2, 6);
    f.advance(0.05);
    ASSERT_TRUE(waitFor([&] { return f.referenceLosses == 1; }));
    EXPECT_TRUE(f.receiver->snapshot().waitingForKeyframe);
    // The receiver is still waiting for a key frame, so another 50 ms of ticks must not raise the
    // callback a second time.
    f.advance(0.05);
    loop().drain();
    EXPECT_EQ(f.referenceLosses.load(), 1);
    EXPECT_EQ(f.frames.size(), 3u);
}

TEST(WindowsStreamReceiver, S2Path) {
    const auto& stream = encoded();
    Bytes key = framed(stream[0]), plain = framed(stream[1]);
    {
        // A lost frame moves retired and sets the wait.
        Fixture f;
        f.receiver->start(kOfferID, false, false, false, true);
        for (const auto& m : s2Messages(epoch(), key, 1, key.size(), true)) f.receiver->receiveS2(m, true);
        ASSERT_EQ(f.frames.size(), 1u);
        // Retired is a position in the byte stream: after the first frame it equals that frame's
        // end.
        EXPECT_EQ(f.receiver->snapshot().s2Retired, key.size());
        // Only one report is in flight at a time and virtual time moves once below: the key frame's
        // report must be out before then, or every tick at the new time finds it still pending.
        ASSERT_TRUE(waitFor([&] { return !f.s2Reports.empty(); }));
        // The frame is 3,000 bytes, but its messages say that it ends at position 50,000. One
        // fragment is enough for the receiver to learn that end.
        auto lostFrame = s2Messages(epoch(), Bytes(3000, 0), 2, 50000, false);
        f.receiver->receiveS2(lostFrame[0], true);
        f.advance(0.25); // past the fragment's lifetime: the tick drains it as lost
        ASSERT_TRUE(waitFor([&] { return f.receiver->snapshot().s2Retired == 50000; }));
        auto s = f.receiver->snapshot();
        // Received does not move for a lost frame, so the gap between it and retired shows the
        // bytes that were given up.
        EXPECT_EQ(s.s2Received, key.size());
        EXPECT_TRUE(s.waitingForKeyframe);
        ASSERT_TRUE(waitFor([&] { return !f.s2Reports.empty() && f.s2Reports.back().retired == 50000; }));
        EXPECT_TRUE(f.s2Reports.back().waiting);
        // The wait has lasted far less than the 5 s that count as a stall.
        EXPECT_FALSE(f.s2Reports.back().stalled);
    }
    struct Bad {
        const char* name;
        Bytes frame;
        bool key;
    };
    // The length field fills header bytes 10 to 13, so a 13-byte message ends inside its header.
    // The other row is whole, but its key frame comes without parameter sets.
    for (const auto& b : std::vector<Bad>{{"13 bytes", Bytes(plain.begin(), plain.begin() + 13), false},
                                          {"key frame without sets", videoMessage(stream[0]), true}}) {
        Fixture f;
        f.receiver->start(kOfferID, false, false, false, true);
        for (const auto& m : s2Messages(epoch(), b.frame, 1, b.frame.size(), b.key)) f.receiver->receiveS2(m, true);
        // A frame that arrives whole but cannot be used is a failure; the lost frame above only
        // set the wait.
        EXPECT_EQ(f.failures.load(), 1) << b.name;
        EXPECT_TRUE(f.frames.empty()) << b.name;
    }
}

TEST(WindowsStreamReceiver, S2ReportsAndStall) {
    Fixture f;
    // Read before start, so the elapsed time is never less than the session's own age.
    const double started = Platform::uptimeSeconds();
    f.receiver->start(kOfferID, false, false, false, true);
    // Nothing is delivered, so the keyframe wait lasts: stalled after 5 s.
    ASSERT_TRUE(waitFor([&] {
        // Each call of the predicate moves virtual time by 0.1 s, so the 5 s stall needs about 50
        // calls and no real waiting.
        f.advance(0.1);
        return !f.s2Reports.empty() && f.s2Reports.back().stalled;
    }));
    const double elapsed = Platform::uptimeSeconds() - started;
    // With 5.0 s elapsed this allows 51 reports: one at the start and one for each 0.1 s after it.
    EXPECT_LE(f.s2Reports.size(), std::size_t(elapsed / 0.1) + 1); // at least 0.1 s apart
    for (const auto& r : f.s2Reports) {
        EXPECT_TRUE(r.waiting);
        if (r.stalled) {
            EXPECT_GE(r.at - started, 5.0);
        }
    }
    // Never after a fallback.
    ASSERT_TRUE(f.receiver->fallbackToReliable(0, 0, 9));
    std::size_t before = f.s2Reports.size();
    ASSERT_TRUE(waitFor([&] {
        f.advance(0.1);
        // Waits for three more reports, since the check below would pass without testing anything
        // if reports stopped at the fallback.
        return f.s2Reports.size() >= before + 3;
    }));
    for (std::size_t i = before; i < f.s2Reports.size(); ++i) EXPECT_FALSE(f.s2Reports[i].stalled);
}

TEST(WindowsStreamReceiver, S2Fallback) {
    Fixture f;
    EXPECT_FALSE(f.receiver->fallbackToReliable(12000, 11500, 7)); // no session
    f.receiver->start(kOfferID, false, false, false, true);
    // Retired reaches 12,000 through a lost frame.
    auto lostFrame = s2Messages(epoch(), Bytes(3000, 0), 1, 12000, false);
    // Only the first fragment is sent, so the frame is retired unfinished and received stays 0.
    f.receiver->receiveS2(lostFrame[0], true);
    f.advance(0.25);
    ASSERT_TRUE(waitFor([&] { return f.receiver->snapshot().s2Retired == 12000; }));
    struct Row {
        std::uint64_t retired, received, sequence;
        bool result;
    };
    // The order matters, as the rows share one receiver. Refused in turn are sequence 0, received
    // above retired, and a retired position behind the local 12,000. Sequence 7 then switches and
    // may be repeated with the same result, but a different sequence after the switch is refused.
    for (auto r : std::vector<Row>{{12000, 11500, 0, false}, {900, 1000, 7, false}, {10000, 9000, 7, false},
                                   {12000, 11500, 7, true}, {12000, 11500, 7, true}, {12000, 11500, 8, false}})
        EXPECT_EQ(f.receiver->fallbackToReliable(r.retired, r.received, r.sequence), r.result)
            << r.retired << "/" << r.received << " #" << r.sequence;
    auto s = f.receiver->snapshot();
    EXPECT_TRUE(s.s2Reliable);
    EXPECT_EQ(s.s2Retired, 12000u);
    // The value comes from the accepted call; no frame had been received whole before it.
    EXPECT_EQ(s.s2Received, 11500u);
    // S2 fragments are now ignored; "sill-hevc" messages are framed and counted.
    for (const auto& m : s2Messages(epoch(), framed(encoded()[0]), 2, 20000, true)) f.receiver->receiveS2(m, true);
    EXPECT_TRUE(f.frames.empty());
    f.receiver->receive(withEpoch(epoch(), pacedFiller(1036)), true);
    s = f.receiver->snapshot();
    // The message carries 1,000 bytes after its epoch, so retired goes from 12,000 to 13,000 and
    // received from 11,500 to 12,500. The earlier gap of 500 stays.
    EXPECT_EQ(s.s2Retired, 13000u);
    EXPECT_EQ(s.s2Received, 12500u);
    EXPECT_EQ(f.failures.load(), 0);
    // The S2 answer's entry is this same switch.
    EXPECT_TRUE(f.receiver->fallbackEntry()(12000, 11500, 7));
    EXPECT_FALSE(f.receiver->fallbackEntry()(12000, 11500, 8));
}

TEST(WindowsStreamReceiver, AFailedFrameEndsItsDeliveryPass) {
    // Frame 2 (a good key frame) waits behind the gap of frame 1; frame 1 (13
    // bytes) completes last, so both leave the reassembly in one pass.
    Fixture f;
    f.receiver->start(kOfferID, false, false, false, true);
    // The two frames share one byte stream: the bad one ends at 13, and the good one at 13 plus
    // its own size.
    Bytes bad(13, 0), good = framed(encoded()[0]);
    for (const auto& m : s2Messages(epoch(), good, 2, 13 + good.size(), true)) f.receiver->receiveS2(m, true);
    EXPECT_TRUE(f.frames.empty());
    for (const auto& m : s2Messages(epoch(), bad, 1, 13, false)) f.receiver->receiveS2(m, true);
    EXPECT_EQ(f.failures.load(), 1);
    // Frame 2 was complete and ready in the same pass, yet it must not be shown once frame 1 has
    // failed the session.
    EXPECT_TRUE(f.frames.empty());
    EXPECT_FALSE(f.receiver->snapshot().session);
}

// Feeds messages on one thread while another stops, restarts and queries the receiver. Nothing is
// asserted about frames: how many arrive depends on timing, and the test is there to expose
// crashes, deadlocks and data races.
TEST(WindowsStreamReceiver, ConcurrentFeedAndControl) {
    auto receiver = WindowsZorvikStreamReceiver::make();
    // Atomic because the video callback can run on the feeder thread.
    std::atomic<int> frames{0};
    receiver->setOnVideo([&](const ZorvikStreamVideoFrame&) { ++frames; });
    receiver->setOnFailure([] {});
    receiver->start(kOfferID, false, false, false, false);
    Bytes stream;
    for (int i = 0; i < 10; ++i) {
        Bytes m = framed(encoded()[std::size_t(i)]);
        stream.insert(stream.end(), m.begin(), m.end());
    }
    std::atomic<bool> done{false};
    std::thread feeder([&] {
        while (!done) {
            for (std::size_t at = 0; at < stream.size(); at += 4000)
                receiver->receive(withEpoch(epoch(), ByteView(stream).subspan(at, std::min<std::size_t>(4000, stream.size() - at))),
                                  true);
        }
    });
    for (int i = 0; i < 300; ++i) {
        receiver->stop();
        // Cycles through realtime, S2 and paced sessions. The feeder keeps sending paced messages,
        // so two of the three sessions get input meant for another path.
        receiver->start(kOfferID, i % 3 == 0, false, false, i % 3 == 1);
        receiver->setFrameClock(S1RemoteClock{0.01, 0.02, Platform::uptimeSeconds()});
        receiver->snapshot();
    }
    done = true;
    // The feeder uses stream, done and receiver by reference, so it must end before they go out of
    // scope.
    feeder.join();
    receiver->stop();
    // Runs what the sessions left on the main loop before this test's locals are destroyed.
    loop().drain();
}

TEST(WindowsStreamReceiver, NoCallbackAfterTheReceiverIsGone) {
    int statuses = 0, reports = 0;
    {
        auto receiver = WindowsZorvikStreamReceiver::make();
        receiver->setOnRealtimeStatus([&](std::uint64_t, std::uint64_t, const std::string&) { ++statuses; });
        receiver->setOnS2Report([&](std::uint64_t, std::uint64_t, bool, bool) { ++reports; });
        // There is no virtual clock in this test, so the ticks follow real time.
        receiver->start(kOfferID, false, false, false, true); // its tick is due every 20 ms
        // 30 ms is longer than one tick period, which gives a report time to be built and queued.
        // The loop is not run before the receiver goes at the end of this block.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    // Reports built before it went are dropped when they reach the main actor.
    loop().runUntil([] { return false; }, Platform::milliseconds(100));
    EXPECT_EQ(statuses, 0);
    EXPECT_EQ(reports, 0);
}
