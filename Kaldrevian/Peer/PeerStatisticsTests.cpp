/*
 * Feeds recorded and hand-built WebRTC statistics reports to PeerStatistics and checks the
 * metrics, path labels, recovery probes and log lines that come back. A typical test copies a
 * report, changes a single value, passes it in with a host or viewer context, and compares the
 * outcome. Rates and averages need two readings, so those tests call apply twice on the same
 * object and treat the first call as a baseline. The interval counters, the ICE evidence text, the
 * peer's diagnostic texts and the adaptive quality ladder are tested here too, the ladder being
 * driven by metrics that apply produced. Order matters inside such tests, because the objects keep
 * their earlier readings between calls.
 */
#include "Kaldrevian/Peer/PeerStatistics.h"
#include "Kaldrevian/Encoding/AdaptiveQuality.h"
#include "Kaldrevian/Protocol/StreamMetrics.h"
#include <gtest/gtest.h>
#include <cmath>

using namespace Kaldrevian;
using Platform::WebRTC::StatisticsEntry;
using Platform::WebRTC::StatisticsReport;
using Platform::WebRTC::StatisticsValue;

namespace {

using Report = StatisticsReport;
using Entry = StatisticsEntry;

// Recorded from a real two-peer loopback run on this machine (webrtcbin 1.22,
// openh264, 640x360 synthetic desktop; Platform_WebRTC's video loopback test
// with ZORVIK_DUMP_STATISTICS=1): the host's and the viewer's reports, and
// the same again one second later. The report time is webrtcbin's, in µs.
const Report hostReport1 = Report{6038682694.0, {
      Entry{"peer-connection-stats", "peer-connection", 6038682694.0, {{"dataChannelsAccepted", 0.0}, {"dataChannelsClosed", 0.0}, {"dataChannelsOpened", 0.0}, {"dataChannelsRequested", 0.0}, }},
      Entry{"codec-stats-sink_0", "codec", 6038682694.0, {{"clockRate", 90000.0}, {"codecType", std::string("encode")}, {"mimeType", std::string("video/H264")}, {"payloadType", 102.0}, {"sdpFmtpLine", std::string("102 packetization-mode=1;sprop-parameter-sets=Z0LAHoyNQFAX/LAPCIRq,aM48gA==")}, {"ssrc", 2549559.0}, }},
      Entry{"ice-candidate-local_1_127.0.0.1_33624", "local-candidate", 6038682694.0, {{"address", std::string("127.0.0.1")}, {"candidateType", std::string("host")}, {"port", 33624.0}, {"priority", 2015364095.0}, {"protocol", std::string("udp")}, {"transportId", std::string("transport-stats_webrtcdtlstransport0")}, {"url", std::string("")}, }},
      Entry{"ice-candidate-remote_1_127.0.0.1_33163", "remote-candidate", 6038682694.0, {{"address", std::string("127.0.0.1")}, {"candidateType", std::string("host")}, {"port", 33163.0}, {"priority", 2015364095.0}, {"protocol", std::string("udp")}, {"transportId", std::string("transport-stats_webrtcdtlstransport0")}, }},
      Entry{"ice-candidate-pair_webrtcnicetransport0", "candidate-pair", 6038682694.0, {{"localCandidateId", std::string("ice-candidate-local_1_127.0.0.1_33624")}, {"remoteCandidateId", std::string("ice-candidate-remote_1_127.0.0.1_33163")}, }},
      Entry{"transport-stats_webrtcdtlstransport0", "transport", 6038682694.0, {{"selectedCandidatePairId", std::string("ice-candidate-pair_webrtcnicetransport0")}, }},
      Entry{"rtp-remote-inbound-stream-stats_2549559", "remote-inbound-rtp", 6038682694.0, {{"codecId", std::string("codec-stats-sink_0")}, {"fractionLost", 0.0}, {"kind", std::string("video")}, {"localId", std::string("rtp-outbound-stream-stats_2549559")}, {"packetsLost", -1.0}, {"roundTripTime", 0.0009307861328125}, {"ssrc", 2549559.0}, {"transportId", std::string("transport-stats_webrtcdtlstransport0")}, }},
      Entry{"rtp-outbound-stream-stats_2549559", "outbound-rtp", 6038682694.0, {{"bytesSent", 10513.0}, {"codecId", std::string("codec-stats-sink_0")}, {"firCount", 0.0}, {"kind", std::string("video")}, {"nackCount", 0.0}, {"packetsSent", 102.0}, {"pliCount", 0.0}, {"remoteId", std::string("rtp-remote-inbound-stream-stats_2549559")}, {"ssrc", 2549559.0}, {"transportId", std::string("transport-stats_webrtcdtlstransport0")}, }},
      Entry{"rtp-inbound-stream-stats_1194416039", "inbound-rtp", 6038682694.0, {{"bytesReceived", 0.0}, {"codecId", std::string("codec-stats-sink_0")}, {"firCount", 0.0}, {"jitter", 0.0}, {"kind", std::string("video")}, {"nackCount", 0.0}, {"packetsReceived", 0.0}, {"pliCount", 0.0}, {"remoteId", std::string("rtp-remote-outbound-stream-stats_1194416039")}, {"ssrc", 1194416039.0}, {"transportId", std::string("transport-stats_webrtcdtlstransport0")}, }},
      Entry{"rtp-remote-outbound-stream-stats_1194416039", "remote-outbound-rtp", 6038682694.0, {{"codecId", std::string("codec-stats-sink_0")}, {"localId", std::string("rtp-inbound-stream-stats_1194416039")}, {"remoteTimestamp", 0.0}, {"ssrc", 1194416039.0}, {"transportId", std::string("transport-stats_webrtcdtlstransport0")}, }},
}};

// The other end of the same connection, read 670 µs after the host's report: the candidate ports
// are swapped, and the inbound entry shows the 10513 bytes and 102 packets the host sent. Its
// codec entry has no values at all, which is why the viewer tests expect no codec name.
const Report viewerReport1 = Report{6038683364.0, {
      Entry{"peer-connection-stats", "peer-connection", 6038683364.0, {{"dataChannelsAccepted", 0.0}, {"dataChannelsClosed", 0.0}, {"dataChannelsOpened", 0.0}, {"dataChannelsRequested", 0.0}, }},
      Entry{"codec-stats-src_0", "codec", 6038683364.0, {}},
      Entry{"ice-candidate-local_1_127.0.0.1_33163", "local-candidate", 6038683364.0, {{"address", std::string("127.0.0.1")}, {"candidateType", std::string("host")}, {"port", 33163.0}, {"priority", 2015364095.0}, {"protocol", std::string("udp")}, {"transportId", std::string("transport-stats_webrtcdtlstransport1")}, {"url", std::string("")}, }},
      Entry{"ice-candidate-remote_1_127.0.0.1_33624", "remote-candidate", 6038683364.0, {{"address", std::string("127.0.0.1")}, {"candidateType", std::string("host")}, {"port", 33624.0}, {"priority", 2015364095.0}, {"protocol", std::string("udp")}, {"transportId", std::string("transport-stats_webrtcdtlstransport1")}, }},
      Entry{"ice-candidate-pair_webrtcnicetransport1", "candidate-pair", 6038683364.0, {{"localCandidateId", std::string("ice-candidate-local_1_127.0.0.1_33163")}, {"remoteCandidateId", std::string("ice-candidate-remote_1_127.0.0.1_33624")}, }},
      Entry{"transport-stats_webrtcdtlstransport1", "transport", 6038683364.0, {{"selectedCandidatePairId", std::string("ice-candidate-pair_webrtcnicetransport1")}, }},
      Entry{"rtp-inbound-stream-stats_2549559", "inbound-rtp", 6038683364.0, {{"bytesReceived", 10513.0}, {"codecId", std::string("codec-stats-src_0")}, {"firCount", 0.0}, {"jitter", 7.7777777777777782e-05}, {"kind", std::string("video")}, {"nackCount", 0.0}, {"packetsDiscarded", 0.0}, {"packetsDuplicated", 0.0}, {"packetsLost", 0.0}, {"packetsReceived", 102.0}, {"packetsRepaired", 0.0}, {"pliCount", 0.0}, {"remoteId", std::string("rtp-remote-outbound-stream-stats_2549559")}, {"ssrc", 2549559.0}, {"transportId", std::string("transport-stats_webrtcdtlstransport1")}, }},
      Entry{"rtp-remote-outbound-stream-stats_2549559", "remote-outbound-rtp", 6038683364.0, {{"bytesSent", 2682.0}, {"codecId", std::string("codec-stats-src_0")}, {"localId", std::string("rtp-inbound-stream-stats_2549559")}, {"packetsSent", 17.0}, {"remoteTimestamp", 4006441242.2980428}, {"ssrc", 2549559.0}, {"transportId", std::string("transport-stats_webrtcdtlstransport1")}, }},
      Entry{"rtp-outbound-stream-stats_1194416039", "outbound-rtp", 6038683364.0, {{"bytesSent", 0.0}, {"codecId", std::string("codec-stats-src_0")}, {"firCount", 0.0}, {"kind", std::string("video")}, {"nackCount", 0.0}, {"packetsSent", 0.0}, {"pliCount", 0.0}, {"ssrc", 1194416039.0}, {"transportId", std::string("transport-stats_webrtcdtlstransport1")}, }},
}};

// Taken 1,001,291 µs after the first host report, with 3011 more bytes and 30 more packets sent.
// The remote-inbound values are unchanged, but that entry's time moves with the report, so it
// counts as a new remote report.
const Report hostReport2 = Report{6039683985.0, {
      Entry{"peer-connection-stats", "peer-connection", 6039683985.0, {{"dataChannelsAccepted", 0.0}, {"dataChannelsClosed", 0.0}, {"dataChannelsOpened", 0.0}, {"dataChannelsRequested", 0.0}, }},
      Entry{"codec-stats-sink_0", "codec", 6039683985.0, {{"clockRate", 90000.0}, {"codecType", std::string("encode")}, {"mimeType", std::string("video/H264")}, {"payloadType", 102.0}, {"sdpFmtpLine", std::string("102 packetization-mode=1;sprop-parameter-sets=Z0LAHoyNQFAX/LAPCIRq,aM48gA==")}, {"ssrc", 2549559.0}, }},
      Entry{"ice-candidate-local_1_127.0.0.1_33624", "local-candidate", 6039683985.0, {{"address", std::string("127.0.0.1")}, {"candidateType", std::string("host")}, {"port", 33624.0}, {"priority", 2015364095.0}, {"protocol", std::string("udp")}, {"transportId", std::string("transport-stats_webrtcdtlstransport0")}, {"url", std::string("")}, }},
      Entry{"ice-candidate-remote_1_127.0.0.1_33163", "remote-candidate", 6039683985.0, {{"address", std::string("127.0.0.1")}, {"candidateType", std::string("host")}, {"port", 33163.0}, {"priority", 2015364095.0}, {"protocol", std::string("udp")}, {"transportId", std::string("transport-stats_webrtcdtlstransport0")}, }},
      Entry{"ice-candidate-pair_webrtcnicetransport0", "candidate-pair", 6039683985.0, {{"localCandidateId", std::string("ice-candidate-local_1_127.0.0.1_33624")}, {"remoteCandidateId", std::string("ice-candidate-remote_1_127.0.0.1_33163")}, }},
      Entry{"transport-stats_webrtcdtlstransport0", "transport", 6039683985.0, {{"selectedCandidatePairId", std::string("ice-candidate-pair_webrtcnicetransport0")}, }},
      Entry{"rtp-remote-inbound-stream-stats_2549559", "remote-inbound-rtp", 6039683985.0, {{"codecId", std::string("codec-stats-sink_0")}, {"fractionLost", 0.0}, {"kind", std::string("video")}, {"localId", std::string("rtp-outbound-stream-stats_2549559")}, {"packetsLost", -1.0}, {"roundTripTime", 0.0009307861328125}, {"ssrc", 2549559.0}, {"transportId", std::string("transport-stats_webrtcdtlstransport0")}, }},
      Entry{"rtp-outbound-stream-stats_2549559", "outbound-rtp", 6039683985.0, {{"bytesSent", 13524.0}, {"codecId", std::string("codec-stats-sink_0")}, {"firCount", 0.0}, {"kind", std::string("video")}, {"nackCount", 0.0}, {"packetsSent", 132.0}, {"pliCount", 0.0}, {"remoteId", std::string("rtp-remote-inbound-stream-stats_2549559")}, {"ssrc", 2549559.0}, {"transportId", std::string("transport-stats_webrtcdtlstransport0")}, }},
      Entry{"rtp-inbound-stream-stats_1194416039", "inbound-rtp", 6039683985.0, {{"bytesReceived", 0.0}, {"codecId", std::string("codec-stats-sink_0")}, {"firCount", 0.0}, {"jitter", 0.0}, {"kind", std::string("video")}, {"nackCount", 0.0}, {"packetsReceived", 0.0}, {"pliCount", 0.0}, {"remoteId", std::string("rtp-remote-outbound-stream-stats_1194416039")}, {"ssrc", 1194416039.0}, {"transportId", std::string("transport-stats_webrtcdtlstransport0")}, }},
      Entry{"rtp-remote-outbound-stream-stats_1194416039", "remote-outbound-rtp", 6039683985.0, {{"codecId", std::string("codec-stats-sink_0")}, {"localId", std::string("rtp-inbound-stream-stats_1194416039")}, {"remoteTimestamp", 0.0}, {"ssrc", 1194416039.0}, {"transportId", std::string("transport-stats_webrtcdtlstransport0")}, }},
}};

// Taken 1,001,144 µs after the first viewer report. The inbound counters have moved on to the same
// 13524 bytes and 132 packets, while the sender's figures in the remote-outbound entry have stood
// still.
const Report viewerReport2 = Report{6039684508.0, {
      Entry{"peer-connection-stats", "peer-connection", 6039684508.0, {{"dataChannelsAccepted", 0.0}, {"dataChannelsClosed", 0.0}, {"dataChannelsOpened", 0.0}, {"dataChannelsRequested", 0.0}, }},
      Entry{"codec-stats-src_0", "codec", 6039684508.0, {}},
      Entry{"ice-candidate-local_1_127.0.0.1_33163", "local-candidate", 6039684508.0, {{"address", std::string("127.0.0.1")}, {"candidateType", std::string("host")}, {"port", 33163.0}, {"priority", 2015364095.0}, {"protocol", std::string("udp")}, {"transportId", std::string("transport-stats_webrtcdtlstransport1")}, {"url", std::string("")}, }},
      Entry{"ice-candidate-remote_1_127.0.0.1_33624", "remote-candidate", 6039684508.0, {{"address", std::string("127.0.0.1")}, {"candidateType", std::string("host")}, {"port", 33624.0}, {"priority", 2015364095.0}, {"protocol", std::string("udp")}, {"transportId", std::string("transport-stats_webrtcdtlstransport1")}, }},
      Entry{"ice-candidate-pair_webrtcnicetransport1", "candidate-pair", 6039684508.0, {{"localCandidateId", std::string("ice-candidate-local_1_127.0.0.1_33163")}, {"remoteCandidateId", std::string("ice-candidate-remote_1_127.0.0.1_33624")}, }},
      Entry{"transport-stats_webrtcdtlstransport1", "transport", 6039684508.0, {{"selectedCandidatePairId", std::string("ice-candidate-pair_webrtcnicetransport1")}, }},
      Entry{"rtp-inbound-stream-stats_2549559", "inbound-rtp", 6039684508.0, {{"bytesReceived", 13524.0}, {"codecId", std::string("codec-stats-src_0")}, {"firCount", 0.0}, {"jitter", 0.00011111111111111112}, {"kind", std::string("video")}, {"nackCount", 0.0}, {"packetsDiscarded", 0.0}, {"packetsDuplicated", 0.0}, {"packetsLost", 0.0}, {"packetsReceived", 132.0}, {"packetsRepaired", 0.0}, {"pliCount", 0.0}, {"remoteId", std::string("rtp-remote-outbound-stream-stats_2549559")}, {"ssrc", 2549559.0}, {"transportId", std::string("transport-stats_webrtcdtlstransport1")}, }},
      Entry{"rtp-remote-outbound-stream-stats_2549559", "remote-outbound-rtp", 6039684508.0, {{"bytesSent", 2682.0}, {"codecId", std::string("codec-stats-src_0")}, {"localId", std::string("rtp-inbound-stream-stats_2549559")}, {"packetsSent", 17.0}, {"remoteTimestamp", 4006441242.2980428}, {"ssrc", 2549559.0}, {"transportId", std::string("transport-stats_webrtcdtlstransport1")}, }},
      Entry{"rtp-outbound-stream-stats_1194416039", "outbound-rtp", 6039684508.0, {{"bytesSent", 0.0}, {"codecId", std::string("codec-stats-src_0")}, {"firCount", 0.0}, {"kind", std::string("video")}, {"nackCount", 0.0}, {"packetsSent", 0.0}, {"pliCount", 0.0}, {"ssrc", 1194416039.0}, {"transportId", std::string("transport-stats_webrtcdtlstransport1")}, }},
}};

// Returns a pointer into the report's own list, so adding or erasing entries afterwards can leave
// it dangling. An unknown id gives null, and the callers dereference without a check, so a
// mistyped id crashes the test rather than failing an expectation.
Entry* find(Report& r, const std::string& id) {
    for (auto& e : r.entries)
        if (e.id == id) return &e;
    return nullptr;
}
// With several entries of one type the earliest in the list wins. Tests that add a second outbound
// entry therefore look that one up by id instead.
Entry* firstOfType(Report& r, const std::string& type) {
    for (auto& e : r.entries)
        if (e.type == type) return &e;
    return nullptr;
}

// The recorded reports carry no trackIdentifier, so this track never matches there and the lookup
// falls back to the only outbound video entry. Capture figures, hand-off and delivered-frame
// callbacks stay unset until a test supplies them.
PeerStatistics::Context hostContext(double now) {
    PeerStatistics::Context c;
    c.host = true;
    c.trackID = "screen-TEST";
    c.now = now;
    return c;
}
// Leaves host false and the track unset, so the inbound entry is chosen even though the viewer's
// reports also hold an outbound one with zero counters.
PeerStatistics::Context viewerContext(double now) {
    PeerStatistics::Context c;
    c.now = now;
    return c;
}

TEST(PeerStatisticsRecorded, HostReportsGiveADirectPathCodecBitrateAndLoss) {
    PeerStatistics stats;
    auto c = hostContext(100);
    c.configuredFPS = 30;
    c.bitrateCeilingBps = 4000000;
    auto first = stats.apply(hostReport1, c);
    ASSERT_FALSE(first.relayPair);
    const auto& m = first.metrics;
    EXPECT_EQ(m.connectionType, "Direct");
    EXPECT_EQ(stats.selectedPath, "Direct");
    // The health path is the id of the selected pair entry, reached from the transport entry's
    // selectedCandidatePairId.
    EXPECT_EQ(m.connectionHealth.path, "ice-candidate-pair_webrtcnicetransport0");
    EXPECT_EQ(m.codec, "video/H264");
    EXPECT_EQ(m.codecParameters, "102 packetization-mode=1;sprop-parameter-sets=Z0LAHoyNQFAX/LAPCIRq,aM48gA==");
    // These two values are passed through from the context, not read from the report.
    EXPECT_EQ(m.configuredFPS, 30);
    EXPECT_EQ(m.bitrateCeilingBps, 4000000);
    EXPECT_FALSE(m.mbps) << "the first report has no previous time";
    // The remote report is as old as the report itself and says 0.
    EXPECT_EQ(m.lossPercent, 0.0);
    // The pair has no round trip; the RTCP receiver report's 0.93 ms serves.
    ASSERT_TRUE(m.rttMS);
    EXPECT_NEAR(*m.rttMS, 0.9307861328125, 1e-9);
    // webrtcbin has none of these: they stay absent, never made up.
    EXPECT_FALSE(m.availableBitrate);
    // An absent value and a zero mean different things here: absent says the stack did not report
    // it, and the overlay and the log then show a dash or "unknown".
    EXPECT_FALSE(m.encodeMS);
    EXPECT_FALSE(m.fps);
    EXPECT_FALSE(m.averageQP);
    EXPECT_FALSE(m.encoderImplementation);
    EXPECT_EQ(m.resolution, "—");
    EXPECT_FALSE(m.connectionHealth.rttMS);

    // The same object must be used again, since it holds the byte count and time of the first
    // report.
    auto second = stats.apply(hostReport2, hostContext(101));
    ASSERT_TRUE(second.metrics.mbps);
    // The expected rate is 3011 bytes × 8 = 24088 bits over 1.001291 s, about 0.0241 Mbps. The
    // interval comes from the report times; the context clock moved by exactly 1 s and would give
    // a result outside the tolerance.
    double expected = (13524.0 - 10513.0) * 8 / ((hostReport2.timestampUS - hostReport1.timestampUS) / 1e6) / 1e6;
    EXPECT_NEAR(*second.metrics.mbps, expected, 1e-9);
    // The same remote report again is stale when its time did not move.
    EXPECT_TRUE(second.metrics.lossPercent.has_value()) << "the second report carries a newer remote report";
}

TEST(PeerStatisticsRecorded, ViewerReportsUseTheInboundEntryAndHaveNoCodecName) {
    PeerStatistics stats;
    auto m = stats.apply(viewerReport1, viewerContext(50)).metrics;
    EXPECT_EQ(m.connectionType, "Direct");
    EXPECT_EQ(m.codec, "—") << "webrtcbin's receive-side codec entry is empty";
    EXPECT_EQ(m.lossPercent, 0.0) << "packets arrived and none were reported lost";
    EXPECT_EQ(m.captureFPS, std::nullopt) << "no earlier read";
    EXPECT_EQ(m.staleCaptureDrops, 0.0);
    auto m2 = stats.apply(viewerReport2, viewerContext(51)).metrics;
    ASSERT_TRUE(m2.mbps);
    EXPECT_GT(*m2.mbps, 0);
    // A viewer has no capture figures, so the second read counts zero frames over one second. The
    // first read had no interval to divide by and stayed absent.
    EXPECT_EQ(m2.captureFPS, 0.0);
    EXPECT_EQ(m2.staleCaptureDrops, 0.0);
}

// Before a receiver report answers a sender report webrtcbin says 0: no
// round trip yet, not a round trip of 0 ms.
TEST(PeerStatisticsRecorded, AReceiverReportRoundTripOfZeroIsNoRoundTrip) {
    // The recorded reports are shared constants, so each test that alters one works on its own
    // copy.
    Report r = hostReport1;
    firstOfType(r, "remote-inbound-rtp")->values["roundTripTime"] = 0.0;
    // A fresh PeerStatistics carries no earlier readings, so the result depends on this one report
    // alone.
    auto m = PeerStatistics{}.apply(r, hostContext(1)).metrics;
    EXPECT_FALSE(m.rttMS);
    EXPECT_NE(m.overlayText().find("RTT — ms"), std::string::npos) << m.overlayText();
}

TEST(PeerStatisticsRecorded, ARelayCandidateOnEitherSideClosesWithoutMetrics) {
    for (const char* side : {"local-candidate", "remote-candidate"}) {
        PeerStatistics stats;
        // Only one side is changed in each round, so a check that looked at just the local or just
        // the remote candidate would fail one of them.
        Report r = hostReport1;
        firstOfType(r, side)->values["candidateType"] = std::string("relay");
        EXPECT_TRUE(stats.apply(r, hostContext(1)).relayPair) << side;
        // The relay check comes before the path label is stored, so a refused pair leaves the
        // label at its starting value.
        EXPECT_EQ(stats.selectedPath, "Unknown");
        // The stream variant also returns a value for a relay pair, with the flag set. That keeps
        // it apart from an empty result, which means a piece of the pair could not be found.
        auto path = PeerStatistics{}.applyStreamPath(r, 0, 1);
        ASSERT_TRUE(path) << side;
        EXPECT_TRUE(path->relayPair);
    }
}

TEST(PeerStatisticsRecorded, WithoutATransportEntryThePathStaysNegotiatingButRTPValuesRemain) {
    Report r = hostReport1;
    // The candidate pair is still in the report, but only the transport entry says which pair is
    // selected. Without it no pair is guessed, while the RTP lookup does not depend on it.
    std::erase_if(r.entries, [](const Entry& e) { return e.type == "transport"; });
    auto m = PeerStatistics{}.apply(r, hostContext(1)).metrics;
    EXPECT_EQ(m.connectionType, "Negotiating");
    EXPECT_EQ(m.connectionHealth.path, "");
    EXPECT_FALSE(m.connectionHealth.rttMS) << "no pair, no pair round trip";
    EXPECT_EQ(m.codec, "video/H264");
}

TEST(PeerStatisticsRecorded, TwoVideoEntriesWithoutTheTrackGiveNoRTPValues) {
    Report r = hostReport1;
    // Taken by value before the push, because a pointer into the list may not survive the list
    // growing. With two outbound video entries and no track identifier on either, the choice is
    // ambiguous and neither is used.
    Entry copy = *firstOfType(r, "outbound-rtp");
    copy.id = "second-outbound";
    r.entries.push_back(copy);
    auto m = PeerStatistics{}.apply(r, hostContext(1)).metrics;
    EXPECT_EQ(m.codec, "—");
    EXPECT_FALSE(m.lossPercent);
    // With a track identifier on one of them, that one is used.
    find(r, "second-outbound")->values["trackIdentifier"] = std::string("screen-TEST");
    // The identifier equals the context's track, so the match on the track now decides before the
    // rule of a single entry is needed.
    EXPECT_EQ(PeerStatistics{}.apply(r, hostContext(1)).metrics.codec, "video/H264");
}

TEST(PeerStatisticsRecorded, StreamPathLabelsLoopbackAsLANAndKeysByNetworkRevision) {
    PeerStatistics stats;
    auto path = stats.applyStreamPath(viewerReport1, 3, 10);
    ASSERT_TRUE(path);
    EXPECT_FALSE(path->relayPair);
    EXPECT_EQ(path->label, "직접 연결 · LAN");
    EXPECT_FALSE(path->remote);
    EXPECT_EQ(path->udp, true);
    // The key starts with the network revision and the pair id, so the same pair after a network
    // change gets a different key. Searching backwards from position 0 makes this a test of the
    // prefix only.
    EXPECT_EQ(path->key.rfind("3|ice-candidate-pair_webrtcnicetransport1|", 0), 0u) << path->key;
    EXPECT_EQ(stats.selectedPath, "Direct");
    Report srflx = viewerReport1;
    // The address is still loopback. The candidate type alone is enough to lose the LAN label.
    firstOfType(srflx, "local-candidate")->values["candidateType"] = std::string("srflx");
    EXPECT_EQ(stats.applyStreamPath(srflx, 3, 11)->label, "직접 연결 · 외부/분류 미확인");
    Report broken = viewerReport1;
    // The pair still names the remote candidate by id, but the entry behind that id is gone, so
    // the whole path is withheld rather than returned half filled.
    std::erase_if(broken.entries, [](const Entry& e) { return e.type == "remote-candidate"; });
    EXPECT_FALSE(stats.applyStreamPath(broken, 3, 12));
}

// Synthetic reports for rules the recorded ones cannot show (webrtcbin lacks
// the counters), built in the same form.
Report pairReport(double tUS, double requests, double responses, double totalRTT) {
    // The entries are linked by id as in a real report: T selects P, and P names L and R. A
    // changed id breaks that chain and the report no longer has a selected pair.
    Report r{tUS, {}};
    r.entries.push_back({"T", "transport", tUS, {{"selectedCandidatePairId", std::string("P")}}});
    // Requests, responses and total round-trip time are running totals that need two reports to
    // yield an average. The current round trip of 0.012 s and the available bit rate are momentary
    // values, usable from a single report.
    r.entries.push_back({"P", "candidate-pair", tUS,
                         {{"localCandidateId", std::string("L")}, {"remoteCandidateId", std::string("R")}, {"requestsSent", requests},
                          {"responsesReceived", responses}, {"totalRoundTripTime", totalRTT}, {"currentRoundTripTime", 0.012},
                          {"availableOutgoingBitrate", 2.5e6}}});
    r.entries.push_back({"L", "local-candidate", tUS, {{"candidateType", std::string("host")}, {"address", std::string("10.0.0.2")}}});
    r.entries.push_back({"R", "remote-candidate", tUS, {{"candidateType", std::string("host")}}});
    return r;
}

// Encode time and QP are derived from the frame count, so any interval with new frames averages 4
// ms and QP 30: going from 30 to 60 frames adds 0.12 s and 900 QP. The remote id names an entry RI
// that the caller has to add when loss is wanted.
Entry outbound(double tUS, double encoded, double sent, double bytes, double target) {
    return {"O", "outbound-rtp", tUS,
            {{"kind", std::string("video")}, {"framesEncoded", encoded}, {"framesSent", sent}, {"bytesSent", bytes},
             {"targetBitrate", target}, {"totalEncodeTime", encoded * 0.004}, {"qpSum", encoded * 30}, {"frameWidth", 1920.0},
             {"frameHeight", 1080.0}, {"framesPerSecond", 30.0}, {"remoteId", std::string("RI")}}};
}

TEST(PeerStatistics, PairValuesAndIntervalAverages) {
    PeerStatistics stats;
    auto r1 = pairReport(1e6, 10, 10, 0.1);
    r1.entries.push_back(outbound(1e6, 30, 30, 1000, 1e6));
    auto c = hostContext(1);
    c.transportEverConnected = true;
    // Only sets the baseline for the differences below; its metrics are dropped.
    stats.apply(r1, c);
    auto r2 = pairReport(2e6, 20, 20, 0.3);
    r2.entries.push_back(outbound(2e6, 60, 60, 126000, 1e6));
    c.now = 2;
    auto m = stats.apply(r2, c).metrics;
    EXPECT_NEAR(*m.rttMS, 12, 1e-9);
    EXPECT_EQ(m.availableBitrate, 2.5e6);
    // The health round trip is the average over the interval, (0.3 − 0.1) s / (20 − 10) = 20 ms,
    // and so differs from the pair's current value of 12 ms checked above.
    EXPECT_NEAR(*m.connectionHealth.rttMS, 20, 1e-9); // 0.2 s over 10 responses
    EXPECT_FALSE(m.connectionHealth.unansweredChecks);
    EXPECT_NEAR(*m.encodeMS, 4, 1e-9);
    EXPECT_NEAR(*m.averageQP, 30, 1e-9);
    EXPECT_EQ(m.resolution, "1920×1080");
    EXPECT_EQ(m.fps, 30);
    // 125000 more bytes are 1,000,000 bits, sent over the 1 s between the report times.
    EXPECT_NEAR(*m.mbps, 1.0, 1e-9);
    EXPECT_FALSE(m.lossPercent) << "the named remote report is missing";
}

TEST(PeerStatistics, RemoteLossCountsOnceAndNotWhenOld) {
    PeerStatistics stats;
    // Report time and remote time are set apart on purpose: their difference is the age of the
    // remote report, and a remote time equal to the last one marks it as already counted.
    auto make = [](double reportUS, double remoteUS, double fraction) {
        auto r = pairReport(reportUS, 1, 1, 0);
        r.entries.push_back(outbound(reportUS, 1, 1, 1, 1));
        r.entries.push_back({"RI", "remote-inbound-rtp", remoteUS, {{"fractionLost", fraction}}});
        return r;
    };
    // The remote report is 1 s old here, and the fraction 0.02 becomes 2 percent.
    EXPECT_NEAR(*stats.apply(make(10e6, 9e6, 0.02), hostContext(1)).metrics.lossPercent, 2, 1e-9);
    EXPECT_FALSE(stats.apply(make(11e6, 9e6, 0.02), hostContext(2)).metrics.lossPercent) << "already used";
    // The remote time did move, from 9 s to 9.5 s, so only the age can be the reason for refusing
    // this one.
    EXPECT_FALSE(stats.apply(make(13e6, 9.5e6, 0.02), hostContext(3)).metrics.lossPercent) << "3.5 s old";
    // This remote report is new and just 0.5 s old, which leaves the range of the fraction as the
    // only reason to drop it.
    EXPECT_FALSE(stats.apply(make(14e6, 13.5e6, 1.5), hostContext(4)).metrics.lossPercent) << "fraction above 1";
}

TEST(PeerStatistics, CaptureFiguresGiveTheHandOffRate) {
    PeerStatistics stats;
    HostCaptureFigures figures;
    auto c = hostContext(10);
    c.capture = &figures;
    // Marks the start of the counting interval at 10 s, before any frame exists. Without this call
    // the rate below would have no earlier read and stay absent.
    stats.apply(pairReport(1e6, 1, 1, 0), c);
    // Each frame arrives 5 ms after its capture time and is submitted 1 ms after that, which gives
    // the age of 5 ms and the submit time of 1 ms expected below.
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(figures.admit(10.0 + i * 0.1, 10.0 + i * 0.1 + 0.005, true));
        figures.submitted(10.0 + i * 0.1, 10.0 + i * 0.1 + 0.005, 10.0 + i * 0.1 + 0.006);
    }
    // The 20 frames are divided by the context's 2 s, giving 10 a second. The report times are
    // only 1 s apart and would have given 20, so this pins down which clock the capture rate uses.
    c.now = 12;
    auto m = stats.apply(pairReport(2e6, 1, 1, 0), c).metrics;
    EXPECT_NEAR(*m.captureFPS, 10, 1e-9);
    EXPECT_NEAR(*m.captureAgeMS, 5, 1e-6);
    EXPECT_NEAR(*m.sourceSubmitMS, 1, 1e-6);
    EXPECT_EQ(m.staleCaptureDrops, 0.0);
}

// The stall detector: counters frozen while capture runs and the target is low.
struct EncoderStall : ::testing::Test {
    PeerStatistics stats;
    HostCaptureFigures figures;
    double t = 100;
    // One statistics second of a host: dt moves the clock, encoded sets the encoder's totals and
    // live tells whether the sender is up. Repeating the same encoded value is what a frozen
    // encoder looks like.
    PeerStatistics::Outcome tick(double target, double encoded, double dt = 1, bool live = true) {
        // The clock only ever moves forward, even when a test swaps in a new PeerStatistics, so
        // the capture figures see no time going backwards.
        t += dt;
        // Capture hands over 30 frames a second.
        for (int i = 0; i < int(30 * dt); ++i) {
            // Capture has to keep delivering, since frozen counters on an idle source are not a
            // stall. Frame time and current time are equal, so no frame is old.
            figures.admit(t, t, true);
            figures.submitted(t, t, t);
        }
        auto r = pairReport(t * 1e6, 1, 1, 0);
        // Encoded and sent frames move together. The resume log speaks of progress in both, so a
        // test of one without the other would need a different entry.
        r.entries.push_back(outbound(t * 1e6, encoded, encoded, encoded * 100, target));
        auto c = hostContext(t);
        c.capture = &figures;
        c.senderLive = live;
        return stats.apply(r, c);
    }
};

TEST_F(EncoderStall, FourSecondsFrozenProbeOnceAndLogTheResumeOnce) {
    Platform::LogCapture capture;
    Platform::Log log("com.telvorani.kaldrevian", "VideoPipeline");
    // Replaces the fixture's object to attach the logger. Only the pointer is kept, so the log
    // must stay alive for as long as ticks follow.
    stats = PeerStatistics(&log);
    int probes = 0;
    // The first tick only records the counters, so six ticks hold at most five seconds without
    // progress. The probe must come within them, and the sum shows it was asked for just once.
    for (int i = 0; i < 6; ++i) probes += tick(300000, 50).recoveryProbe;
    EXPECT_EQ(probes, 1);
    EXPECT_TRUE(stats.hostEncoderProgress.recoveryAttempted);
    EXPECT_TRUE(capture.contains("host_encoder_starved source_active=1 output_stalled=1 recovery=once"));
    // From 50 to 80 both counters rise, which is the proof of recovery the object waits for after
    // its attempt.
    tick(300000, 80);
    EXPECT_TRUE(stats.hostEncoderProgress.outputResumedAfterAttempt);
    EXPECT_TRUE(capture.contains("host_encoder_output_resumed encoded_and_sent_progress=1"));
    // A second starvation in the same peer is not acted upon.
    for (int i = 0; i < 8; ++i) probes += tick(300000, 80).recoveryProbe;
    // The counters stood still at 80 for eight more seconds, long enough for another probe, but
    // the attempt flag stays set for the life of the object.
    EXPECT_EQ(probes, 1);
}

TEST_F(EncoderStall, BoundariesNeverCountAsStarved) {
    struct Case { double target; double dt; bool live; const char* why; };
    // Each case breaks a single condition and keeps the others fulfilled. The target must lie
    // below 500,000, so the exact value is already too high, and a 3 s gap between samples is too
    // long to be counted as a continuous stall.
    for (auto c : {Case{500000, 1, true, "target of exactly 500,000"}, Case{300000, 3, true, "samples more than 2.5 s apart"},
                   Case{300000, 1, false, "sender not live"}}) {
        // A new object for each case, otherwise an attempt made in one case would block the probe
        // in the next and hide a mistake.
        stats = PeerStatistics();
        int probes = 0;
        // Ten ticks span well over the 4 s a stall needs, so the absence of a probe is not just a
        // matter of time.
        for (int i = 0; i < 10; ++i) probes += tick(c.target, 50, c.dt, c.live).recoveryProbe;
        EXPECT_EQ(probes, 0) << c.why;
    }
    stats = PeerStatistics();
    // Four ticks make only three seconds between the first and the last reading.
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(tick(300000, 50).recoveryProbe) << "under 4 s";
}

TEST(PeerStatistics, PipelineLogIsThrottledAndCarriesTheHandOffFigures) {
    Platform::LogCapture capture;
    Platform::Log log("com.telvorani.kaldrevian", "VideoPipeline");
    PeerStatistics stats(&log);
    int handoffReads = 0;
    auto c = hostContext(10);
    // Reading the hand-off figures also resets them, so they may be fetched only when a line is
    // really written. A read on a throttled tick would throw away counts that no line ever shows.
    c.handoff = [&] {
        ++handoffReads;
        return PeerStatistics::HandoffStatistics{2, 28, 1.5, 4.0, true};
    };
    // The last log time starts at minus infinity, so this very first report is logged at once. The
    // report 2 s later falls inside the throttle, and the single hand-off read confirms it.
    stats.apply(hostReport1, c);
    c.now = 12;
    stats.apply(hostReport2, c);
    EXPECT_EQ(handoffReads, 1);
    auto lines = capture.lines();
    auto it = std::find_if(lines.begin(), lines.end(), [](auto& l) { return l.find("video_pipeline") != std::string::npos; });
    ASSERT_NE(it, lines.end());
    // The logged line belongs to the first report, which has no earlier byte count, so the rate
    // reads "unknown".
    EXPECT_NE(it->find("video_pipeline receive_policy=standard role=send path=Direct size=— fps=unknown mbps=unknown"), std::string::npos) << *it;
    EXPECT_NE(it->find("codec=video/H264 encoder=unknown decoder=unknown"), std::string::npos) << *it;
    // Counters that are present with value 0 print as 0.00, while those missing from the report
    // print as "unknown", so a reader can tell the two apart.
    EXPECT_NE(it->find("nackCount=0.00 pliCount=0.00 framesEncoded=unknown framesSent=unknown source_fps=unknown"), std::string::npos) << *it;
    EXPECT_NE(it->find("handoff_replaced=2 handoff_delivered=28 handoff_wait_ms=1.50 handoff_max_ms=4.00 handoff_pending=1"), std::string::npos)
        << *it;
}

TEST(ConnectionHealthCounters, IntervalRules) {
    ConnectionHealthRTT rtt;
    // The arguments are the pair, the total round-trip time in seconds and the number of
    // responses. The first reading has nothing to compare with.
    EXPECT_FALSE(rtt.update("p", 1.0, 10));
    EXPECT_FALSE(rtt.update("p", 1.5, 10)) << "no new responses";
    // Works out as (2.0 − 1.5) s / 10 responses = 50 ms. The reading that returned nothing still
    // became the new baseline; measured from the first one the result would be 100 ms.
    EXPECT_NEAR(*rtt.update("p", 2.0, 20), 50, 1e-9);
    // One response took 98 s of added time, far above the limit.
    EXPECT_FALSE(rtt.update("p", 100.0, 21)) << "above 60 s";

    ConnectionHealthLoss loss;
    EXPECT_FALSE(loss.update("v", 100, 0, 1));
    // 25 received and 5 lost are 30 expected packets, under the 50 an interval needs. Unlike the
    // round trip, a reading that is too small does not replace the baseline, so slow streams still
    // gather enough packets.
    EXPECT_FALSE(loss.update("v", 125, 5, 2)) << "30 packets: keep the older reading";
    EXPECT_NEAR(*loss.update("v", 150, 10, 3), 10 * 100.0 / 60, 1e-9) << "60 packets since the first reading";

    ConnectionHealthChecks checks;
    // The arguments are the pair, requests sent, responses received and the time. The 5 requests
    // already open at this first reading are not held against the pair.
    EXPECT_FALSE(checks.update("p", 10, 5, 0));
    // Unanswered since the first rise at 1 s: reported from 4 s later on.
    for (int i = 1; i <= 4; ++i) EXPECT_FALSE(checks.update("p", 10 + i, 5, i));
    // Requests first rose at 1 s, so at 5 s the wait is 4 s long. The result is the requests since
    // the baseline, 15 − 10 = 5, not the 10 by which the totals differ.
    EXPECT_EQ(checks.update("p", 15, 5, 5), 5.0);
    EXPECT_FALSE(checks.update("p", 16, 6, 6)) << "one new response clears it";
}

TEST(DirectICEEvidenceSummary, EmptyAndCountedForms) {
    auto empty = DirectICEEvidence::make({}, {}, {}, {}, 1, 2).summary;
    EXPECT_EQ(empty.substr(0, empty.find('\n')), "후보쌍 0 / 선택 없음 / frozen=0,waiting=0,in-progress=0,succeeded=0,failed=0,unknown=0");
    EXPECT_NE(empty.find("확인 요청 송신 미측정 / 응답 수신 미측정 / 요청 수신 미측정 / 응답 송신 미측정\n"), std::string::npos);
    using E = DirectICEEvidence::Entry;
    // The state is matched without regard to case, and an unfamiliar one is counted as unknown. Of
    // the three request counts only 12 is a whole number; 2.5 is skipped and the third pair has
    // none.
    std::vector<E> pairs{{{"state", std::string("SUCCEEDED")}, {"requestsSent", 12.0}}, {{"state", std::string("failed")}, {"requestsSent", 2.5}},
                         {{"state", std::string("odd")}}};
    std::vector<E> transports{{{"selectedCandidatePairId", std::string("x")}}};
    auto s = DirectICEEvidence::make(pairs, {}, {}, transports, 1, 2).summary;
    EXPECT_EQ(s.substr(0, s.find('\n')), "후보쌍 3 / 선택 있음 / frozen=0,waiting=0,in-progress=0,succeeded=1,failed=1,unknown=1");
    // The brackets give measured pairs over total pairs, so a sum from partial data can be
    // recognised as such.
    EXPECT_NE(s.find("확인 요청 송신 12[1/3]"), std::string::npos);
}

TEST(ConnectionHealthCounters, EdgesOfTheIntervals) {
    // Checks: a gap of more than 3 s restarts the count; 3 s exactly does not.
    ConnectionHealthChecks checks;
    // Readings at 0, 3, 6 and 7 s. The gaps of exactly 3 s are still accepted, and the first rise
    // at 3 s makes the wait 4 s long at the last reading.
    checks.update("p", 0, 5, 0);
    checks.update("p", 2, 5, 3);
    checks.update("p", 4, 5, 6);
    EXPECT_EQ(checks.update("p", 6, 5, 7), 6.0) << "4 s unanswered, 6 requests";
    // The 2 new requests are not counted either: after too long a gap this reading is a fresh
    // baseline, as the zero below shows.
    EXPECT_FALSE(checks.update("p", 8, 5, 10.5)) << "3.5 s gap";
    EXPECT_EQ(checks.unanswered, 0);
    // Two unanswered requests over 4 s are too few.
    ConnectionHealthChecks few;
    few.update("p", 0, 0, 0);
    few.update("p", 1, 0, 1);
    // Repeats the same request count to keep the gaps at 2 s. Without these calls the gap rule
    // would restart the count and the test would not reach the rule on too few requests.
    few.update("p", 1, 0, 3);
    few.update("p", 1, 0, 5);
    // The wait is 4.5 s by now, so it is the count of 2 that keeps this silent.
    EXPECT_FALSE(few.update("p", 2, 0, 5.5));
    EXPECT_FALSE(few.update("p", std::nullopt, 0, 6));
    EXPECT_FALSE(few.previous) << "an absent count forgets everything";
    // The latest request more than 3 s old: no longer reported.
    ConnectionHealthChecks quiet;
    // Requests rise by 3 a second until 4 s and then stop at 12, while no response ever arrives.
    for (int i = 0; i <= 4; ++i) quiet.update("p", 3 * i, 0, i);
    EXPECT_EQ(quiet.update("p", 12, 0, 5), 12.0);
    // Keeps the next gap at 1 s, so that the silence at 8 s comes from the age of the last request
    // and not from a gap between readings.
    quiet.update("p", 12, 0, 7);
    EXPECT_EQ(quiet.update("p", 12, 0, 8), std::nullopt) << "last request 4 s ago";

    // Round trip: bounds 0..60000 ms, an unchanged count, a falling total.
    ConnectionHealthRTT rtt;
    rtt.update("p", 0, 0);
    // (60 − 0) s over one response is exactly 60,000 ms, and the limit is inclusive.
    EXPECT_EQ(rtt.update("p", 60, 1), 60000.0) << "60 s is the bound itself";
    EXPECT_FALSE(rtt.update("p", 59, 2)) << "the total went down";
    // The refused reading of 59 s with 2 responses has become the baseline, so there are no new
    // responses here. Had the reading of 60 s with 1 response been kept, this would return 0 ms
    // instead of nothing.
    EXPECT_FALSE(rtt.update("p", 60, 2)) << "no new responses";
    EXPECT_FALSE(rtt.update("q", 61, 3)) << "another pair starts over";
    // A negative total is not a usable reading, and it clears the stored one as well, so the next
    // valid reading starts from nothing.
    EXPECT_FALSE(rtt.update("q", -1, 3));
    EXPECT_FALSE(rtt.previous);

    // Loss: the interval grows to 50 packets; negative lost counts are allowed.
    ConnectionHealthLoss loss;
    // RTCP loss totals can drop below zero when duplicates arrive, and the recorded host report
    // shows −1 too, so a negative lost count must not be refused. Only the difference between two
    // readings matters.
    loss.update("v", 100, -2, 1);
    EXPECT_FALSE(loss.update("v", 120, -2, 2));
    EXPECT_FALSE(loss.update("v", 140, -2, 3));
    // Counted from the reading at 1 s: 145 − 100 = 45 received and 3 − (−2) = 5 lost make 50
    // expected packets, which just reaches the minimum and gives 10 percent.
    EXPECT_NEAR(*loss.update("v", 145, 3, 4), 5 * 100.0 / 50, 1e-9) << "45 received and 5 lost since 1 s";
    // 155 new packets without loss would give 0 percent, so the empty result shows that the 5.5 s
    // gap dropped the old baseline.
    EXPECT_FALSE(loss.update("v", 300, 3, 9.5)) << "a gap of more than 5 s starts again";
    // The count is compared with the 300 of the reading before, which became the baseline although
    // it gave no result.
    EXPECT_FALSE(loss.update("v", 290, 3, 10)) << "received went down";
    EXPECT_FALSE(loss.update("v", -1, 3, 11));
    EXPECT_FALSE(loss.previous);
}

TEST(DirectICEEvidenceSummary, EveryEdgeOfTheText) {
    using E = DirectICEEvidence::Entry;
    // The full text is fixed here, including its line order and the closing note, so a change of
    // wording has to be made in both places. The last two arguments, 3 and 4, do not show up in
    // it.
    EXPECT_EQ(DirectICEEvidence::make({}, {}, {}, {}, 3, 4).summary,
              "후보쌍 0 / 선택 없음 / frozen=0,waiting=0,in-progress=0,succeeded=0,failed=0,unknown=0\n"
              "확인 요청 송신 미측정 / 응답 수신 미측정 / 요청 수신 미측정 / 응답 송신 미측정\n"
              "내 후보 host=0,srflx=0,prflx=0,relay=0,unknown=0 / udp=0,tcp=0,unknown=0\n"
              "상대 후보 host=0,srflx=0,prflx=0,relay=0,unknown=0 / udp=0,tcp=0,unknown=0\n"
              "DTLS new=0,connecting=0,connected=0,closed=0,failed=0,unknown=0\n"
              "수치는 보고된 후보쌍의 누적합이며 중복될 수 있음. [측정된 쌍/전체 쌍], 미측정은 0이 아님.");
    // 2.5, -1 and 2e12 are skipped but counted in the total, as is a pair without the member.
    std::vector<E> pairs{{{"requestsSent", 7.0}}, {{"requestsSent", 2.5}}, {{"requestsSent", -1.0}}, {{"requestsSent", 2e12}},
                         {{"requestsSent", std::string("9")}}, {}};
    // Only the 7 is usable. Text is not parsed as a number, and fractions, negative values and
    // values that are too large are left out of the sum but stay in the total of 6.
    EXPECT_EQ(DirectICEEvidence::countSummary(DirectICEEvidence::sumCounter("requestsSent", pairs)), "7[1/6]");
    // 1e12 is still accepted, whereas 2e12 above is not, and it is printed in full digits without
    // an exponent.
    EXPECT_EQ(DirectICEEvidence::countSummary(DirectICEEvidence::sumCounter("requestsSent", {{{"requestsSent", 1e12}}})),
              "1000000000000[1/1]");
    // Two pairs, one succeeded and one failed, and a transport naming a selection.
    std::vector<E> two{{{"state", std::string("succeeded")}}, {{"state", std::string("FAILED")}}};
    // The candidate type is matched without regard to case. A protocol given as a number is not
    // translated: 6.0 counts as unknown and not as TCP.
    auto s = DirectICEEvidence::make(two, {{{"candidateType", std::string("HOST")}, {"protocol", std::string("udp")}}},
                                     {{{"candidateType", std::string("relay")}, {"protocol", 6.0}}},
                                     {{{"selectedCandidatePairId", std::string("p1")}, {"dtlsState", std::string("connected")}}}, 1, 2)
                 .summary;
    EXPECT_EQ(s.substr(0, s.find('\n')), "후보쌍 2 / 선택 있음 / frozen=0,waiting=0,in-progress=0,succeeded=1,failed=1,unknown=0");
    EXPECT_NE(s.find("내 후보 host=1,srflx=0,prflx=0,relay=0,unknown=0 / udp=1,tcp=0,unknown=0\n"), std::string::npos) << s;
    EXPECT_NE(s.find("상대 후보 host=0,srflx=0,prflx=0,relay=1,unknown=0 / udp=0,tcp=0,unknown=1\n"), std::string::npos) << s;
    EXPECT_NE(s.find("DTLS new=0,connecting=0,connected=1,closed=0,failed=0,unknown=0\n"), std::string::npos) << s;
    // An empty selected pair is no selection.
    auto none = DirectICEEvidence::make(two, {}, {}, {{{"selectedCandidatePairId", std::string("")}}}, 1, 2).summary;
    EXPECT_EQ(none.substr(0, none.find('\n')), "후보쌍 2 / 선택 없음 / frozen=0,waiting=0,in-progress=0,succeeded=1,failed=1,unknown=0");
}

// The peer was opened 1.5 s before now and is in negotiation 2. The evidence tests count age from
// this time and compare against this revision.
PeerDiagnosticState diagnosticState() {
    PeerDiagnosticState s;
    s.diagnosticTag = "ab12cd34";
    s.host = true;
    s.evidenceRevision = 2;
    s.now = 10;
    s.openedAt = 8.5;
    return s;
}

TEST(PeerDiagnostics, DirectPathTextQuotesOnlyFreshEvidenceOfThisNegotiation) {
    auto s = diagnosticState();
    // No evidence at all has its own wording, different from the text for evidence that exists but
    // does not qualify.
    EXPECT_EQ(PeerDiagnostics::directPathStatisticsText(s), "접속 진단 ab12cd34 / host / 협상 2\n직접 경로 통계: 최근 표본 없음");
    // Evidence from 8 s is 2 s old and of the same negotiation, so its summary is quoted
    // unchanged.
    s.iceEvidence = DirectICEEvidence{8, 2, "SUMMARY"};
    EXPECT_EQ(PeerDiagnostics::directPathStatisticsText(s), "접속 진단 ab12cd34 / host / 협상 2\nSUMMARY");
    // Each sample fails for one reason: the first is 3.5 s old, the second belongs to negotiation
    // 1, and the third has a time after now. None of their summaries may reach the text.
    for (auto e : {DirectICEEvidence{6.5, 2, "old"}, DirectICEEvidence{9, 1, "other"}, DirectICEEvidence{11, 2, "future"}}) {
        s.iceEvidence = e;
        EXPECT_EQ(PeerDiagnostics::directPathStatisticsText(s), "접속 진단 ab12cd34 / host / 협상 2\n직접 경로 통계: 현재 협상의 최근 표본 없음");
    }
}

TEST(PeerDiagnostics, ConnectionDiagnosticsAndStages) {
    auto s = diagnosticState();
    // The stage is stamped relative to the opening: 10.0205 − 8.5 is about 1520.5 ms, shown as
    // whole milliseconds.
    s.localStages = {PeerDiagnostics::localStage(8.5, 10.0205, "peer_created")};
    s.localCandidates = {{"host", 2}};
    EXPECT_EQ(s.localStages[0], "+1520ms peer_created");
    // A failure code that is not known is replaced by session_failure, so arbitrary text cannot
    // enter the diagnostics. The failure line is stamped with the state's own time, 10 − 8.5 =
    // 1500 ms, and candidate types without a count are listed as 0.
    EXPECT_EQ(PeerDiagnostics::connectionDiagnostics(s, "made_up"),
              "session=ab12cd34 role=host\n+1520ms peer_created\n+1500ms failure=session_failure rtc=0 ice=0 control=false buffered=0\n"
              "localICE=[host=2,srflx=0,prflx=0,relay=0,unknown=0] remoteICE=[host=0,srflx=0,prflx=0,relay=0,unknown=0] appliedSDP=0 "
              "candidateErrors=0");
    // A known code passes through unchanged.
    EXPECT_NE(PeerDiagnostics::connectionDiagnostics(s, "peer_failed").find("ms failure=peer_failed rtc="), std::string::npos);
    auto summary = PeerDiagnostics::connectionSummaryText(s);
    EXPECT_EQ(summary.substr(0, summary.find('\n')), "연결 상태 0 / ICE 0 / 수집 0");
    EXPECT_NE(summary.find("제어 채널 열리지 않음 / 선택 경로 Unknown\n"), std::string::npos);
    auto handshake = PeerDiagnostics::handshakeDiagnosticText(s);
    EXPECT_EQ(handshake.substr(0, handshake.find('\n')), "WebRTC 0 / ICE 0 / 주소 탐색 0");
}

} // namespace

namespace {

// webrtcbin reports no framesPerSecond: the host's sent rate is what it handed
// to the video source between two reports; a stack that reports the rate wins.
TEST(PeerStatistics, TheSentRateComesFromTheHandOffWithoutFramesPerSecond) {
    PeerStatistics stats;
    std::uint64_t delivered = 1000;
    auto c = hostContext(100);
    // The callback returns a running total that is never reset, unlike the hand-off figures, so
    // the rate has to come from the difference between two reads.
    c.deliveredFrames = [&] { return delivered; };
    EXPECT_FALSE(stats.apply(hostReport1, c).metrics.fps) << "no earlier count";
    // 48 frames over the 2 s of the context clock are 24 a second. The two report times lie only
    // about 1 s apart and would give nearly 48.
    delivered += 48;
    c.now = 102;
    auto fps = stats.apply(hostReport2, c).metrics.fps;
    ASSERT_TRUE(fps);
    EXPECT_NEAR(*fps, 24, 1e-9);

    auto reported = hostReport2;
    // Chosen by id, because the recorded host report also holds an inbound video entry.
    find(reported, "rtp-outbound-stream-stats_2549559")->values["framesPerSecond"] = 30.0;
    // The count alone would now say 10 a second, so the 30 expected below can only come from the
    // reported value.
    delivered += 10;
    c.now = 103;
    EXPECT_EQ(stats.apply(reported, c).metrics.fps, 30.0);
    // The viewer never takes the host's count.
    auto v = viewerContext(104);
    // The same object still holds the host's earlier count, so an interval could be formed. The
    // role in the context is what keeps the viewer's rate absent.
    v.deliveredFrames = [&] { return delivered; };
    EXPECT_FALSE(stats.apply(viewerReport2, v).metrics.fps);
}

// The recorded host report, one second apart, with the receiver's loss
// fraction set: what webrtcbin gives the ladder, with neither a send-queue
// time nor an available bit rate. 4 % loss lowers the tier, clean reports
// raise it back.
TEST(PeerStatisticsRecorded, TheLadderFallsOnLossAndRisesAgain) {
    PeerStatistics stats;
    AdaptiveQuality quality;
    EncoderCadence cadence;
    const QualityDecision ceiling = QualityDecision::defaults(QualityProfile::automatic);
    // Called for its effect on the ladder's state before the first sample is observed; the
    // returned decision is not needed.
    quality.effectiveDecision(ceiling, cadence);
    ASSERT_EQ(quality.tier, 4);
    int second = 0;
    // Runs one report through the whole chain, from statistics to metrics to sample to ladder, and
    // returns the tier afterwards. Both objects keep their state, so the order of the calls is
    // part of the test.
    auto step = [&](double fractionLost) {
        auto r = hostReport2;
        const double shift = ++second * 1e6;
        // The entry times must move along with the report time. With its old time the remote
        // report would count as already used, the loss would be absent and the ladder would see no
        // congestion.
        r.timestampUS += shift;
        for (auto& e : r.entries) e.timestampUS += shift;
        find(r, "rtp-remote-inbound-stream-stats_2549559")->values["fractionLost"] = fractionLost;
        const auto m = stats.apply(r, hostContext(200 + second)).metrics;
        // With neither a queue time nor an available bit rate, the ladder has only the loss to go
        // by.
        EXPECT_FALSE(m.sendQueueMS);
        EXPECT_FALSE(m.availableBitrate);
        quality.observe(AdaptiveQualitySample::from(m, Platform::ThermalState::nominal, 1920, 1080), ceiling, cadence);
        return quality.tier;
    };
    // Two reports of 4 percent lower the tier by one, so four of them lead from 4 to 2. Recovery
    // is not stepwise: the third clean report in a row goes from 2 directly to 4.
    const std::vector<std::pair<double, std::int64_t>> sequence{
        {0.04, 4}, {0.04, 3}, {0.04, 3}, {0.04, 2}, // two congested reports a step
        {0.0, 2}, {0.0, 2}, {0.0, 4},               // three clean ones: straight back
        {0.01, 4}, {0.0, 4},                        // 1 % is pressure, never congestion
    };
    for (std::size_t i = 0; i < sequence.size(); ++i)
        EXPECT_EQ(step(sequence[i].first), sequence[i].second) << "report " << i;
    // Back at the top tier nothing of the reduction may remain, so the bit rate equals the ceiling
    // again.
    EXPECT_EQ(quality.decision().bitrate, ceiling.bitrate);
}

// The same reports with the sender's queue figures the platform adds: the
// queue's wait is the send-queue time, and the Part's own stable rule holds.
// A backlog of 30 ms keeps clean reports from raising the tier (where the
// loss-only fallback would have), 2 ms lets three of them do it, and a wait of
// 260 ms is congestion without any loss.
TEST(PeerStatisticsRecorded, TheQueuesWaitDecidesTheLadderWhereItIsReported) {
    PeerStatistics stats;
    AdaptiveQuality quality;
    EncoderCadence cadence;
    const QualityDecision ceiling = QualityDecision::defaults(QualityProfile::automatic);
    quality.effectiveDecision(ceiling, cadence);
    int second = 0;
    // Running totals, as the report has to carry them: frames that passed the queue and the
    // seconds they waited altogether.
    double frames = 0, waited = 0;
    auto step = [&](double fractionLost, double waitMS) {
        auto r = hostReport2;
        const double shift = ++second * 1e6;
        r.timestampUS += shift;
        for (auto& e : r.entries) e.timestampUS += shift;
        find(r, "rtp-remote-inbound-stream-stats_2549559")->values["fractionLost"] = fractionLost;
        frames += 30;
        // 30 frames at 30 ms add 0.9 s. The statistics divide the growth of the wait by the growth
        // of the frame count, 0.9 / 30, and get the 30 ms back.
        waited += 30 * waitMS / 1000;
        auto* out = find(r, "rtp-outbound-stream-stats_2549559");
        out->values["totalSendQueueTime"] = waited;
        out->values["sendQueueFrames"] = frames;
        const auto m = stats.apply(r, hostContext(300 + second)).metrics;
        if (second > 1) {
            // The fallback of −1 turns an absent value into a clear failure instead of reading an
            // empty optional.
            EXPECT_NEAR(m.sendQueueMS.value_or(-1), waitMS, 1e-6) << "report " << second;
        } else {
            EXPECT_FALSE(m.sendQueueMS) << "no earlier total to count from";
        }
        quality.observe(AdaptiveQualitySample::from(m, Platform::ThermalState::nominal, 1920, 1080), ceiling, cadence);
        return quality.tier;
    };
    struct Expected {
        double fractionLost, waitMS;
        std::int64_t tier;
    };
    // The first report has no queue time yet, but its loss still counts, since the second one
    // already lowers the tier. Later, four clean reports with a 30 ms wait change nothing, three
    // with 2 ms restore tier 4, and the second report of 260 ms takes one step down again.
    const std::vector<Expected> sequence{
        {0.04, 2, 4}, {0.04, 2, 3}, {0.04, 2, 3}, {0.04, 2, 2}, // two congested reports a step
        {0.0, 30, 2}, {0.0, 30, 2}, {0.0, 30, 2}, {0.0, 30, 2}, // a backlog: not stable
        {0.0, 2, 2},  {0.0, 2, 2},  {0.0, 2, 4},                // three quiet ones: straight back
        {0.0, 260, 4}, {0.0, 260, 3},                           // a long wait is congestion
    };
    // The rows depend on each other through the ladder's state, so one wrong tier can make later
    // rows fail too; the first reported failure is the one to look at.
    for (std::size_t i = 0; i < sequence.size(); ++i)
        EXPECT_EQ(step(sequence[i].fractionLost, sequence[i].waitMS), sequence[i].tier) << "report " << i;
}

} // namespace
