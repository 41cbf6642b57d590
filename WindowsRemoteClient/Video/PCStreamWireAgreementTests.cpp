// The scripted PC's own video framing (written apart from the client) and
// the client's receiver agree: byte layouts against literals written from the
// stream's contract, and the PC's real HEVC frames through each path of the
// receiver come out as the same access units, key flags and parameter sets.
#include "testing/WindowsPCStream.h"

#include "WindowsRemoteClient/Video/StreamReceiver.h"
#include "WindowsRemoteClient/Video/tests/VideoTestStream.h"

#include "Kaldrevian/Transport/ZorvikStreamS2Video.h"
#include "Platform/Core/Bytes.h"
#include "Platform/Core/Clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace WindowsRemoteClient {
namespace pc_stream_wire {

using namespace Testing;

const UUID kOfferID = *UUID::parse("6F9619FF-8B86-D011-B42D-00C04FC964FF");

Bytes bytesOf(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values) out.push_back(std::uint8_t(v));
    return out;
}

Bytes slice(const Bytes& b, std::size_t at, std::size_t n) { return Bytes(b.begin() + std::ptrdiff_t(at), b.begin() + std::ptrdiff_t(at + n)); }

TEST(PCStreamWireAgreement, TheLayoutsAsTheContractWritesThem) {
    const Bytes epoch = PCStream::epoch(kOfferID);
    EXPECT_EQ(Platform::toString(epoch), "6f9619ff-8b86-d011-b42d-00c04fc964ff");
    EXPECT_EQ(epoch, streamEpoch(kOfferID));

    // Kind 1 at 1.5 s (0x3FF8000000000000), key, two body bytes.
    EXPECT_EQ(PCStream::message(1, 1.5, true, bytesOf({0xAA, 0xBB})),
              bytesOf({1, 0x3F, 0xF8, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0xAA, 0xBB}));
    // Header length 4, three sets, each after its 2-byte length.
    EXPECT_EQ(PCStream::parameterSets({bytesOf({'a'}), bytesOf({'b', 'c'}), bytesOf({'d'})}),
              bytesOf({4, 3, 0, 1, 'a', 0, 2, 'b', 'c', 0, 1, 'd'}));
    // A key frame is [parameter sets (keyframe flag set), video]; another frame [video].
    const auto key = PCStream::frame({bytesOf({1}), bytesOf({2}), bytesOf({3})}, bytesOf({0, 0, 0, 1, 9}), true, 2.0);
    EXPECT_EQ(key[0], 0);
    EXPECT_EQ(key[9], 1);
    EXPECT_EQ(slice(key, 10, 4), bytesOf({0, 0, 0, 11}));
    EXPECT_EQ(key[14 + 11], 1) << "then the video message";
    EXPECT_EQ(PCStream::frame({}, bytesOf({0, 0, 0, 1, 9}), false, 2.0).size(), 14u + 5);

    // Realtime: 1,100 unit bytes a piece after "RV", 1, key, sequence, size, offset.
    const Bytes unit(2'300, 0x5A);
    const auto pieces = PCStream::realtimePieces(epoch, unit, true, 0x0102030405060708);
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[0].size(), 1'156u);
    EXPECT_EQ(pieces[1].size(), 1'156u);
    EXPECT_EQ(pieces[2].size(), 56u + 100);
    EXPECT_EQ(slice(pieces[1], 36, 20), bytesOf({'R', 'V', 1, 1, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0x08, 0xFC, 0, 0, 0x04, 0x4C}));
    const auto probe = PCStream::realtimeProbe(epoch);
    EXPECT_EQ(probe.size(), 1'156u);
    EXPECT_EQ(slice(probe, 0, 36), epoch);
    EXPECT_EQ(slice(probe, 36, 4), bytesOf({'Z', 'P', 'B', '1'}));

    // Paced: 16,348 stream bytes a message after the epoch.
    const auto paced = PCStream::pacedMessages(epoch, Bytes(16'349, 1));
    ASSERT_EQ(paced.size(), 2u);
    EXPECT_EQ(paced[0].size(), 16'384u);
    EXPECT_EQ(paced[1].size(), 37u);

    // S2: 9 pieces of a 8,300-byte frame (sequence 5, end 10,000), a parity after each group of 8.
    Bytes frame(8'300);
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = std::uint8_t(i * 7);
    const auto s2 = PCStream::s2Messages(epoch, frame, 5, 10'000, false);
    ASSERT_EQ(s2.size(), 11u);
    EXPECT_EQ(slice(s2[0], 36, 32), bytesOf({'S', '2', 'V', '1', 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0x27, 0x10, 0, 0, 0x20, 0x6C,
                                             0, 0, 0, 9, 0, 200, 0, 0}));
    EXPECT_EQ(s2[8][36 + 30], 1) << "the first group's parity";
    EXPECT_EQ(s2[9].size(), 36u + 32 + 108) << "the last piece: 8,300 - 8 x 1,024";
    EXPECT_EQ(s2[10][36 + 25], 8) << "the second group's parity has the group's first index";
    // The client's fragment reader takes every one, and each parity is its group's XOR.
    Bytes parity(1'024, 0);
    for (int i = 0; i < 8; ++i)
        for (int b = 0; b < 1'024; ++b) parity[std::size_t(b)] ^= frame[std::size_t(i * 1'024 + b)];
    for (std::size_t i = 0; i < s2.size(); ++i) {
        SCOPED_TRACE(i);
        const auto fragment = Kaldrevian::ZorvikStreamS2Video::parse(Platform::ByteView(s2[i]).subspan(36));
        ASSERT_TRUE(fragment);
        EXPECT_EQ(fragment->sequence, 5u);
        EXPECT_EQ(fragment->end, 10'000u);
        EXPECT_EQ(fragment->size, 8'300);
        EXPECT_EQ(fragment->count, 9);
        EXPECT_FALSE(fragment->key);
        if (i == 8) {
            EXPECT_EQ(fragment->bytes, parity);
        }
    }
    // A key frame's fragments carry the key flag and a longer lifetime.
    const auto keyed = PCStream::s2Messages(epoch, Bytes(10, 1), 6, 10'010, true);
    ASSERT_EQ(keyed.size(), 2u);
    const auto k = Kaldrevian::ZorvikStreamS2Video::parse(Platform::ByteView(keyed[0]).subspan(36));
    ASSERT_TRUE(k);
    EXPECT_TRUE(k->key);
    EXPECT_EQ(k->lifetimeMS, 1'000);
}

// The PC's encoded frames through each path of the client's receiver.
TEST(PCStreamWireAgreement, TheReceiverTakesThePCsFramesOnEachPath) {
    const auto& frames = WindowsTestStream::encoded(30, 10);
    struct Row {
        const char* name;
        bool realtime, s2;
    };
    for (const auto& row : {Row{"paced", false, false}, Row{"realtime", true, false}, Row{"s2", false, true}}) {
        SCOPED_TRACE(row.name);
        Platform::ScopedVirtualClock clock;
        auto receiver = WindowsZorvikStreamReceiver::make();
        std::vector<Kaldrevian::ZorvikStreamVideoFrame> shown;
        int failures = 0;
        receiver->setOnVideo([&](const Kaldrevian::ZorvikStreamVideoFrame& f) { shown.push_back(f); });
        receiver->setOnFailure([&] { ++failures; });
        receiver->start(kOfferID, row.realtime, false, false, row.s2);
        const Bytes epoch = PCStream::epoch(kOfferID);
        std::uint64_t end = 0, sequence = 0;
        for (const auto& f : frames) {
            const Bytes stream = PCStream::frame(f.parameterSets, f.unit, f.key, f.timestamp);
            ++sequence;
            if (row.s2) {
                end += stream.size();
                for (const auto& m : PCStream::s2Messages(epoch, stream, sequence, end, f.key)) receiver->receiveS2(m, true);
            } else if (row.realtime) {
                if (sequence % 10 == 1) receiver->receive(PCStream::realtimeProbe(epoch), true);
                for (const auto& m : PCStream::realtimePieces(epoch, stream, f.key, sequence)) receiver->receive(m, true);
            } else {
                for (const auto& m : PCStream::pacedMessages(epoch, stream)) receiver->receive(m, true);
            }
        }
        EXPECT_EQ(failures, 0);
        ASSERT_EQ(shown.size(), frames.size());
        for (std::size_t i = 0; i < frames.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(shown[i].bytes, frames[i].unit);
            EXPECT_EQ(shown[i].keyframe, frames[i].key);
            ASSERT_TRUE(shown[i].parameters);
            EXPECT_EQ(shown[i].parameters->nalUnitHeaderLength, 4);
            EXPECT_EQ(shown[i].parameters->sets, frames[i - i % 10].parameterSets);
        }
        if (row.realtime) {
            const auto snapshot = receiver->snapshot();
            EXPECT_EQ(snapshot.probePackets, 3u);
            EXPECT_EQ(snapshot.probeBytes, 3u * 1'156);
        }
        std::weak_ptr<WindowsZorvikStreamReceiver> gone = receiver;
        receiver->stop();
        receiver.reset();
        for (int i = 0; i < 5000 && !gone.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

} // namespace pc_stream_wire
} // namespace WindowsRemoteClient
