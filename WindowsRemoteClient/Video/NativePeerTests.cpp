/*
 * Checks how the viewer's peer answers, filters, routes, limits and closes, first through its
 * static rules and unconnected peers, then over real loopback connections. The fixture posts each
 * side's signals to the main loop, which hands them to the other side, so a negotiation advances
 * while a test runs that loop and stands still in between. Tests therefore wait with runUntil for
 * a state and can read several counters as one consistent moment when no wait lies between them.
 * Errors thrown by handleSignal and texts given to onFailure are collected apart, since a refused
 * signal and a failed session are different outcomes. Closing both sides and draining the loop
 * ends each connected test, because callbacks and queued work refer to the fixture and to test
 * locals.
 */
#include "WindowsRemoteClient/Video/NativePeer.h"

#include "WindowsRemoteClient/Signalling/SignalConnection.h"
#include "WindowsRemoteClient/Video/tests/VideoTestStream.h"

#include "Kaldrevian/Protocol/SignalRecords.h"

#include "Platform/Core/Log.h"
#include "Platform/Core/RunLoop.h"
#include "testing/WindowsPCPeer.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace WindowsRemoteClient;
using Platform::MainActor::loop;
using Platform::seconds;
using Platform::WebRTC::DataChannelState;
using Testing::WindowsPCPeer;

namespace {

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The candidate names its media section by index alone, without a mid.
Bytes icePayload(const std::string& line, int index = 0) { return Kaldrevian::ICEPayload{line, std::nullopt, index}.encode(); }

// The number is also the foundation, so lines stay distinct even where the port repeats: 0 and
// 1000 both give port 9000, while 256 gives 9256.
std::string hostLine(int n) {
    return "candidate:" + std::to_string(n) + " 1 UDP 2122260223 127.0.0.1 " + std::to_string(9000 + n % 1000) + " typ host";
}

// Each call draws a new random id, and the stream's messages carry an epoch made from that id. A
// test must therefore keep the offer it starts the receiver with and build its messages from the
// same one.
WindowsZorvikStreamOffer streamOffer(const std::string& presentation = "pacedBacklog") {
    WindowsZorvikStreamOffer o;
    o.id = UUID::random();
    o.trackID = "sill-video";
    o.fps = 30;
    o.presentation = presentation;
    if (presentation == "s2") o.windowsS2Version = 1;
    return o;
}

// The viewer's peer against a webrtcbin offerer playing the PC, both on
// loopback in this process; signals cross through the main actor as the
// authenticated session would carry them.
struct WindowsPeerPair : ::testing::Test {
    std::shared_ptr<NativePeer> peer;
    std::shared_ptr<WindowsPCPeer> pc;
    // In order: texts the viewer gave to onFailure, names of the errors its handleSignal threw,
    // and kinds of the signals it sent out.
    std::vector<std::string> failures, refusals, sent;
    // When false, the PC's offer is parked in held for the test to deliver by hand. Other kinds
    // still cross, so candidates can reach the viewer before the offer does.
    bool forwardOffer = true;

    // The address setting applies to peers made after it, so it has to be in place before SetUp
    // makes the first one.
    static void SetUpTestSuite() { NativePeer::setLocalAddresses({"127.0.0.1"}); }
    void SetUp() override { make(); }
    void TearDown() override {
        // Tests point these at their own locals: nothing may reach them once the body is done.
        if (peer) peer->close();
        if (pc) {
            pc->onMessage = nullptr;
            pc->onChannelState = nullptr;
            pc->close();
        }
        // A queued delivery captures the fixture itself, so whatever is still posted has to run
        // while the fixture exists.
        loop().drain();
    }

    void make(bool filesOnly = false) {
        peer = NativePeer::make({}, filesOnly);
        pc = WindowsPCPeer::make();
        ASSERT_TRUE(pc);
        // Each side's callback holds the other weakly. Strong pointers would tie the two into a
        // cycle, and a test that drops its peer could not see it destroyed.
        std::weak_ptr<WindowsPCPeer> weakPC = pc;
        peer->onSignal = [this, weakPC](const std::string& kind, const Bytes& payload) {
            sent.push_back(kind);
            // Posting lets the sender finish its own callback before the other side reacts. A
            // direct call could come back into the sender halfway through its work.
            Platform::MainActor::post([weakPC, kind, payload] {
                if (auto p = weakPC.lock()) p->receiveSignal(kind, payload);
            });
        };
        peer->onFailure = [this](const std::string& text) { failures.push_back(text); };
        std::weak_ptr<NativePeer> weakPeer = peer;
        pc->onSignal = [this, weakPeer](const std::string& kind, const Bytes& payload) {
            if (kind == "offer" && !forwardOffer) {
                held.emplace_back(kind, payload);
                return;
            }
            Platform::MainActor::post([this, weakPeer, kind, payload] {
                // deliver goes through the fixture's peer member, which a test may have reset by
                // now. The weak pointer shows whether the peer this signal was meant for is still
                // there.
                if (weakPeer.lock()) deliver(kind, payload);
            });
        };
    }
    std::vector<std::pair<std::string, Bytes>> held;

    // The peer's refusal as the session would see it: the error's name.
    void deliver(const std::string& kind, const Bytes& payload) {
        // A TransportError is what the session expects for a refused signal, so it is recorded and
        // the test goes on. An exception of another type is not caught here and leaves through the
        // loop.
        try {
            peer->handleSignal(kind, payload);
        } catch (const TransportError& e) {
            refusals.push_back(e.what());
        }
    }
    // Both ends are checked because each learns of the open channel at its own time. The list has
    // to contain "control-reliable"; without it the wait runs its full 20 seconds and returns
    // false.
    bool connect(const std::vector<WindowsPCPeer::Channel>& channels) {
        pc->start(channels);
        return loop().runUntil([&] { return peer->isControlChannelOpen() && pc->isOpen("control-reliable"); }, seconds(20));
    }
    // This is the viewer's view alone. A test that sends from the PC also needs pc->isOpen for the
    // same label.
    bool accepted(const std::string& label) {
        auto ch = peer->channel(label);
        return ch && ch->state() == DataChannelState::open;
    }
    // Until the PC sees the channel closed by the viewer.
    bool closedByViewer(const std::shared_ptr<Platform::WebRTC::DataChannel>& ch) {
        return loop().runUntil([&] { return ch->state() == DataChannelState::closed; }, seconds(15));
    }
};

// what() gives the error's qualified name, which is what the tests compare. The text meant for the
// user comes from localizedDescription().
constexpr const char* kInvalidPacket = "WindowsRemoteClient.TransportError.invalidPacket";
constexpr const char* kUnsupportedPath = "WindowsRemoteClient.TransportError.unsupportedPath";

} // namespace

TEST(WindowsNativePeerConfiguration, ICEServerList) {
    const std::vector<std::string> builtIn{"stun:one.example:3478", "stun:two.example:19302"};
    struct Case {
        const char* name;
        std::vector<WindowsICEServer> records;
        std::vector<std::string> expected;
    };
    // The expected lists show order and duplicates together. In "a built-in given", the record's
    // two URLs come first as written, then one.example is added, while two.example is already
    // there and is not repeated. TURN and web URLs drop out.
    const std::vector<Case> cases{
        {"none given", {}, builtIn},
        {"TURN and stun", {{{"turn:relay.example:3478", "stun:own.example:3478", "turns:relay.example:5349"}, "user", "secret"}},
         {"stun:own.example:3478", "stun:one.example:3478", "stun:two.example:19302"}},
        {"a built-in given", {{{"stun:two.example:19302", "stun:own.example:1"}, std::nullopt, std::nullopt}},
         {"stun:two.example:19302", "stun:own.example:1", "stun:one.example:3478"}},
        {"stuns kept, across records", {{{"stuns:secure.example:5349"}, {}, {}}, {{"http://web.example", "stun:b.example"}, {}, {}}},
         {"stuns:secure.example:5349", "stun:b.example", "stun:one.example:3478", "stun:two.example:19302"}},
    };
    for (const auto& c : cases) EXPECT_EQ(NativePeer::iceServerURLs(c.records, builtIn), c.expected) << c.name;
    // Credentials never reach the list: it is URLs only.
    for (const auto& url : NativePeer::iceServerURLs(cases[1].records, {})) {
        // cases[1] is the record with a username and credential. With no built-in URLs passed, the
        // list under inspection is just its stun entry.
        EXPECT_EQ(url.find("user"), std::string::npos);
        EXPECT_EQ(url.find("secret"), std::string::npos);
    }

    // The built-in hosts are settings of the property list; none ship.
    Platform::Json::Value both = Platform::Json::Value::object();
    both.set("WindowsSTUNHost3478", "stun-a.example");
    both.set("WindowsSTUNHost19302", "stun-b.example");
    EXPECT_EQ(NativePeer::builtInSTUNURLs(Platform::InfoPlist(both)),
              (std::vector<std::string>{"stun:stun-a.example:3478", "stun:stun-b.example:19302"}));
    Platform::Json::Value one = Platform::Json::Value::object();
    // With one key present the result has one entry. The absent key must not leave a URL with an
    // empty host behind.
    one.set("WindowsSTUNHost19302", "stun-b.example");
    EXPECT_EQ(NativePeer::builtInSTUNURLs(Platform::InfoPlist(one)), (std::vector<std::string>{"stun:stun-b.example:19302"}));
    EXPECT_TRUE(NativePeer::builtInSTUNURLs(Platform::InfoPlist(Platform::Json::Value::object())).empty());
}

TEST(WindowsNativePeerConfiguration, CandidateTypesAndQueueRules) {
    struct Type {
        const char* line;
        const char* type;
    };
    // The second line has a double blank, a tab and capitals, so the parser has to split on any
    // run of blanks and ignore case. The last two lines end before a type is named and must give
    // "unknown" without reading past the end.
    for (auto c : std::vector<Type>{{"candidate:1 1 UDP 2122260223 127.0.0.1 5000 typ host", "host"},
                                    {"candidate:1 1 UDP 1 1.2.3.4 5000  typ\tSRFLX raddr 0.0.0.0 rport 0", "srflx"},
                                    {"candidate:1 1 UDP 1 1.2.3.4 5000 typ prflx", "prflx"},
                                    {"candidate:1 1 UDP 1 1.2.3.4 5000 typ relay", "relay"},
                                    {"candidate:1 1 UDP 1 1.2.3.4 5000 typ weird", "unknown"},
                                    {"candidate:1 1 UDP 1 1.2.3.4 5000 typ", "unknown"},
                                    {"candidate:1 1 UDP 1 1.2.3.4 5000", "unknown"}})
        EXPECT_EQ(NativePeer::candidateType(c.line), c.type) << c.line;

    struct Fit {
        std::size_t size;
        std::uint64_t queued;
        bool file;
    };
    // Two rules meet here: a message has at most 16,384 bytes, and message plus queue at most
    // 32,768. So 16,384 on top of 16,384 just fits, one more queued byte does not, and 16,385 is
    // refused even with an empty queue.
    for (auto f : std::vector<Fit>{{16384, 0, true}, {16385, 0, false}, {16384, 16384, true}, {16384, 16385, false}, {1, 32767, true}, {1, 32768, false}})
        EXPECT_EQ(NativePeer::fileDataFits(f.size, f.queued), f.file) << f.size << " " << f.queued;
    // The sum may equal the limit: 32,768 + 229,376 = 262,144 goes, and one more queued byte is
    // refused.
    EXPECT_TRUE(NativePeer::mediaFits(32768, 262144 - 32768, 262144));
    EXPECT_FALSE(NativePeer::mediaFits(32768, 262144 - 32767, 262144));
    // The size cap on a single message holds whatever the queue limit is, so 32,769 bytes fail on
    // an empty queue under the large limit too.
    EXPECT_FALSE(NativePeer::mediaFits(32769, 0, 4194304));
    EXPECT_TRUE(NativePeer::mediaFits(32768, 4194304 - 32768, 4194304));

    // The control ceilings the sends apply, at their edges.
    ControlMessage pointer{ControlMessage::HostPointer{}};
    InputEvent move, pad;
    move.kind = Kaldrevian::InputKind::mouseMove;
    pad.kind = Kaldrevian::InputKind::gamepad;
    // The last argument is the number of bytes already waiting. A host pointer needs an empty
    // queue, a mouse move goes with up to 2,047 bytes waiting, and a gamepad input with up to
    // 4,095, so older input cannot pile up ahead of fresh input.
    EXPECT_TRUE(controlPayload(pointer, "pointer-fast", 0));
    EXPECT_FALSE(controlPayload(pointer, "pointer-fast", 1));
    EXPECT_TRUE(controlPayload(ControlMessage{ControlMessage::Input{move}}, "pointer-fast", 2047));
    EXPECT_FALSE(controlPayload(ControlMessage{ControlMessage::Input{move}}, "pointer-fast", 2048));
    EXPECT_TRUE(controlPayload(ControlMessage{ControlMessage::Input{pad}}, "control-reliable", 4095));
    EXPECT_FALSE(controlPayload(ControlMessage{ControlMessage::Input{pad}}, "control-reliable", 4096));
}

TEST(WindowsNativePeerConfiguration, MediaCeilingFollowsTheFilesOnlyFlag) {
    NativePeer::setLocalAddresses({"127.0.0.1"});
    auto files = NativePeer::make({}, true);
    auto normal = NativePeer::make({}, false);
    EXPECT_EQ(files->mediaBufferLimit(), 4194304u);
    EXPECT_EQ(normal->mediaBufferLimit(), 262144u);
    // One process-wide factory and playback device for every peer.
    EXPECT_EQ(&NativePeerFactory::shared(), &NativePeerFactory::shared());
    EXPECT_TRUE(NativePeerFactory::shared().playbackDevice());
    EXPECT_EQ(NativePeerFactory::shared().playbackDevice(), NativePeerFactory::shared().playbackDevice());
    auto c = normal->counters();
    EXPECT_EQ(c.localDescription, "없음");
    EXPECT_EQ(c.remoteDescription, "없음");
    EXPECT_EQ(normal->diagnosticTag().size(), 8u);
    // The tag is compared with a lower-case copy of itself, which proves it has no capital letters
    // without knowing its random value. The cast matters because tolower is undefined for negative
    // char values.
    EXPECT_EQ(normal->diagnosticTag(), [&] {
        auto t = normal->diagnosticTag();
        for (auto& ch : t) ch = char(std::tolower(static_cast<unsigned char>(ch)));
        return t;
    }());
    normal->setTag("abcdef12");
    EXPECT_EQ(normal->diagnosticTag(), "abcdef12");
    files->close();
    normal->close();
    loop().drain();
}

TEST_F(WindowsPeerPair, AnswersTheOfferAndSendsOnlyDirectCandidates) {
    // The message needs its own check because it is built exactly when the connect fails, and a
    // plain timeout leaves no failure text to index.
    ASSERT_TRUE(connect(WindowsPCPeer::channelsFor("standard"))) << (failures.empty() ? "" : failures[0]);
    ASSERT_TRUE(loop().runUntil([&] { return pc->answered(); }, seconds(10)));
    // The answer can be out before the first candidate has been gathered, so the candidate needs
    // its own wait.
    ASSERT_TRUE(loop().runUntil([&] { return peer->counters().localCandidateRequests > 0; }, seconds(10)));
    ASSERT_TRUE(loop().runUntil([&] { return peer->counters().reliableChannelOpened; }, seconds(10)));
    // The streamed text is evaluated only if the check fails, and then the list has an entry.
    // Indexing an empty list is therefore not reached on success.
    EXPECT_TRUE(refusals.empty()) << refusals[0];
    EXPECT_TRUE(failures.empty()) << failures[0];
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "answer"), 1);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "offer"), 0) << "the viewer never offers";
    // Without this check the loop below would pass on an empty list and prove nothing about relay
    // candidates.
    ASSERT_FALSE(pc->viewerCandidateTypes().empty());
    for (const auto& t : pc->viewerCandidateTypes()) EXPECT_NE(t, "relay");
    // This is a copy taken at one moment. The loop is not run between here and the comparison with
    // the sent signals, so both counts describe the same instant.
    auto c = peer->counters();
    EXPECT_EQ(c.offersReceived, 1);
    EXPECT_EQ(c.offersApplied, 1);
    EXPECT_EQ(c.answersProduced, 1);
    EXPECT_EQ(c.receivedDescriptions, 1);
    EXPECT_EQ(c.appliedDescriptions, 1);
    EXPECT_EQ(c.localDescriptionRequests, 1);
    EXPECT_EQ(c.evidenceRevision, 1);
    EXPECT_EQ(c.localDescription, "answer");
    EXPECT_EQ(c.remoteDescription, "offer");
    EXPECT_TRUE(c.remoteSet);
    EXPECT_EQ(c.candidateApplyFailures, 0) << "webrtcbin reports no candidate result";
    EXPECT_EQ(c.localCandidateRequests, std::int64_t(std::count(sent.begin(), sent.end(), "ice")));
    // The host count alone equals the number of candidates sent, so no candidate of another type
    // went out. at() throws if the entry is missing.
    EXPECT_EQ(c.localCandidates.at("host"), c.localCandidateRequests);
    EXPECT_TRUE(c.reliableChannelOpened);
    // Every standard channel is taken.
    const std::vector<std::string> labels{"clipboard", "control-reliable", "file-transfer", "files", "media-library", "pointer-fast"};
    // Channels are accepted one by one after the connection is up. The labels come out of a sorted
    // map, which is why the expected list is alphabetical and can be compared directly.
    ASSERT_TRUE(loop().runUntil([&] { return peer->channelLabels().size() == labels.size(); }, seconds(10)));
    EXPECT_EQ(peer->channelLabels(), labels);
    // An accepted channel may still be opening, so a first "no" is followed by a wait instead of a
    // failure.
    EXPECT_TRUE(peer->isFilesChannelOpen() || loop().runUntil([&] { return peer->isFilesChannelOpen(); }, seconds(10)));
}

TEST_F(WindowsPeerPair, RefusedDescriptionsChangeNothing) {
    const std::string sdp =
        "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
        "a=fingerprint:sha-256 AA:BB\r\na=candidate:1 1 UDP 2122260223 127.0.0.1 5000 typ host\r\n";
    // The text to replace must occur in the input. If find fails, replace throws out_of_range, so
    // a mistyped case cannot slip through with the SDP unchanged.
    auto replace = [](std::string s, const std::string& from, const std::string& to) {
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    struct Case {
        const char* name;
        std::string kind;
        Kaldrevian::SDPPayload payload;
    };
    // Each case departs from the base text in one respect, so the refusal can be put down to that.
    // The two type cases cross the signal's kind with the payload's own type, which have to agree.
    const std::vector<Case> cases{
        {"SHA-1 fingerprint only", "offer", {"offer", replace(sdp, "sha-256", "sha-1")}},
        {"payload type answer", "offer", {"answer", sdp}},
        {"answer typed offer", "answer", {"offer", sdp}},
        {"relay candidate", "offer", {"offer", replace(sdp, "typ host", "typ relay raddr 1.2.3.4 rport 1")}},
        {"fingerprint without the blank", "offer", {"offer", replace(sdp, "sha-256 ", "sha-256")}},
    };
    for (const auto& c : cases) {
        try {
            peer->handleSignal(c.kind, c.payload.encode());
            ADD_FAILURE() << c.name << " was taken";
        } catch (const TransportError& e) {
            EXPECT_EQ(e.kind(), TransportError::Kind::unsupportedPath) << c.name;
            EXPECT_EQ(e.localizedDescription(), "지원하지 않는 연결 경로입니다.");
        }
    }
    auto after = peer->counters();
    // The PC is not started in this test, so the counters began at zero. Zeros here show that a
    // description is checked before it is counted or applied.
    EXPECT_EQ(after.receivedDescriptions, 0);
    EXPECT_EQ(after.evidenceRevision, 0);
    EXPECT_EQ(after.offersReceived, 0);
    // The body is valid JSON but lacks the SDP. That is a decoding error, kept apart from the
    // TransportError for a readable description that is refused.
    EXPECT_THROW(peer->handleSignal("offer", bytes("{\"type\":\"offer\"}")), DecodingError);
}

TEST_F(WindowsPeerPair, RefusedKindsAndCandidates) {
    // Turns the outcome into a string, the error's name or "taken", so refused and accepted
    // signals can be compared in the same way.
    auto refusedWith = [&](const std::string& kind, const Bytes& payload) {
        try {
            peer->handleSignal(kind, payload);
        } catch (const TransportError& e) {
            return std::string(e.what());
        }
        return std::string("taken");
    };
    EXPECT_EQ(refusedWith("restart", {}), kInvalidPacket);
    EXPECT_EQ(refusedWith("bye", bytes("{}")), kInvalidPacket);
    // A relay candidate and one with no type get the same refusal: a type that cannot be read is
    // not given the benefit of the doubt.
    EXPECT_EQ(refusedWith("ice", icePayload("candidate:1 1 UDP 1 1.2.3.4 5000 typ relay raddr 0.0.0.0 rport 0")), kInvalidPacket);
    EXPECT_EQ(refusedWith("ice", icePayload("candidate:1 1 UDP 1 1.2.3.4 5000")), kInvalidPacket);
    auto c = peer->counters();
    EXPECT_TRUE(c.remoteCandidates.empty()) << "a refused candidate is not counted";
    EXPECT_EQ(c.receivedCandidates, 0);

    // A valid stream offer needs its owner.
    auto offer = streamOffer().encode();
    EXPECT_EQ(refusedWith("windows-sill-offer", offer), kInvalidPacket);
    // The body itself was valid, but with no handler to receive it the offer must not be recorded
    // as received.
    EXPECT_FALSE(peer->counters().videoOfferReceived);
    std::vector<UUID> offers;
    peer->onWindowsZorvikStreamOffer = [&](const WindowsZorvikStreamOffer& o) { offers.push_back(o.id); };
    auto invalid = streamOffer();
    // Everything else about the offer stays valid, so the refusal comes from the frame rate. The
    // handler is installed by now, and the single entry in offers later shows that it was not
    // called for this one.
    invalid.fps = 25;
    EXPECT_EQ(refusedWith("windows-sill-offer", invalid.encode()), kInvalidPacket);
    EXPECT_EQ(refusedWith("windows-sill-offer", offer), "taken");
    EXPECT_TRUE(peer->counters().videoOfferReceived);
    ASSERT_EQ(offers.size(), 1u);

    // Signals after close are ignored without an error.
    peer->close();
    // The same kind was refused at the start of the test. After the close it passes without an
    // error, so the closed check comes before the kind is looked at; late signals must not turn
    // into errors during shutdown.
    EXPECT_EQ(refusedWith("restart", {}), "taken");
}

TEST_F(WindowsPeerPair, EarlyCandidatesWaitAtMost256AndCountersStopAt9999) {
    forwardOffer = false;
    pc->start(WindowsPCPeer::channelsFor("standard"));
    // From here until the held offer is delivered the loop does not run. No further candidate of
    // the PC can come in between, and the exact counts below rest on that.
    ASSERT_TRUE(loop().runUntil([&] { return !held.empty(); }, seconds(10)));
    for (int i = 0; i < 256; ++i) ASSERT_NO_THROW(peer->handleSignal("ice", icePayload(hostLine(i)))) << i;
    EXPECT_EQ(peer->counters().pendingCandidates, 256u);
    try {
        // Numbers 0 to 255 have filled the queue, so 256 is the 257th candidate. It is counted
        // first and refused afterwards, which is why the counters read 257 with 256 waiting.
        peer->handleSignal("ice", icePayload(hostLine(256)));
        ADD_FAILURE() << "the 257th waits";
    } catch (const TransportError& e) {
        EXPECT_EQ(e.kind(), TransportError::Kind::invalidPacket);
    }
    auto c = peer->counters();
    EXPECT_EQ(c.pendingCandidates, 256u);
    EXPECT_EQ(c.receivedCandidates, 257) << "the lost one keeps its count";
    EXPECT_EQ(c.remoteCandidates.at("host"), 257);

    // The offer applies the 256 and the connection still comes up on the real candidates.
    for (auto& [kind, payload] : held) deliver(kind, payload);
    // The 256 made-up candidates lead to ports of this host that are not the PC's. They must not
    // keep the real ones, which arrive once the loop runs again, from connecting.
    ASSERT_TRUE(loop().runUntil([&] { return peer->isControlChannelOpen(); }, seconds(20)));
    c = peer->counters();
    EXPECT_EQ(c.pendingCandidates, 0u);
    EXPECT_EQ(c.candidateApplyFailures, 0);

    // Capped counters stop at 9,999; the uncapped ones do not.
    auto capped = NativePeer::make({}, false);
    // This peer gets no offer, so the first 256 candidates wait and the other 9,744 throw. Each is
    // counted before the refusal, so the total stops at the cap of 9,999 while the count by type
    // reaches 10,000.
    for (int i = 0; i < 10000; ++i) {
        try {
            capped->handleSignal("ice", icePayload(hostLine(i)));
        } catch (const TransportError&) {
        }
    }
    EXPECT_EQ(capped->counters().receivedCandidates, 9999);
    EXPECT_EQ(capped->counters().remoteCandidates.at("host"), 10000);
    capped->close();
}

namespace {
struct ChannelCase {
    const char* name;
    // The first two are copied to the peer's settings of the same meaning. offerCallback decides
    // whether an offer handler is installed; without one, the video channels are refused whatever
    // their settings.
    bool realtime = false, s2 = false, offerCallback = true;
    WindowsPCPeer::Channel channel;
    std::optional<std::string> failure; // the text, when the channel is refused with one
    // False together with no failure text means the channel is closed without a word and the
    // session goes on.
    bool accepted = false;
};
} // namespace

TEST(WindowsPeerChannels, AcceptanceTable) {
    NativePeer::setLocalAddresses({"127.0.0.1"});
    using P = WindowsPCPeer;
    // A refused video channel reports a text that names its mode. Other refused channels close
    // silently, because the session can live without them. Limits are tested one step off: 35 ms
    // is taken for realtime and 36 is not.
    const std::vector<ChannelCase> cases{
        {"realtime 35 ms", true, false, true, P::unordered("sill-realtime-v1", 35), std::nullopt, true},
        {"realtime 36 ms", true, false, true, P::unordered("sill-realtime-v1", 36), "지원하지 않는 저지연 전송 설정입니다."},
        {"realtime ordered", true, false, true, {"sill-realtime-v1", {true, std::nullopt, 35}}, "지원하지 않는 저지연 전송 설정입니다."},
        {"realtime when not asked", false, false, true, P::unordered("sill-realtime-v1", 35), "지원하지 않는 저지연 전송 설정입니다."},
        {"paced", false, false, true, P::reliable("sill-hevc"), std::nullopt, true},
        {"paced in realtime mode", true, false, true, P::reliable("sill-hevc"), "지원하지 않는 영상 전송 설정입니다."},
        {"paced unordered", false, false, true, P::unordered("sill-hevc", std::nullopt, 5), "지원하지 않는 영상 전송 설정입니다."},
        {"S2 1000 ms", false, true, true, P::unordered("sill-hevc-s2-v2", 1000), std::nullopt, true},
        {"S2 150 ms", false, true, true, P::unordered("sill-hevc-s2-v2", 150), "지원하지 않는 일반 모드 전송 설정입니다."},
        {"S2 not accepted", false, false, true, P::unordered("sill-hevc-s2-v2", 1000), "지원하지 않는 일반 모드 전송 설정입니다."},
        {"paced without the offer callback", false, false, false, P::reliable("sill-hevc"), "지원하지 않는 영상 전송 설정입니다."},
        {"realtime without the offer callback", true, false, false, P::unordered("sill-realtime-v1", 35), "지원하지 않는 저지연 전송 설정입니다."},
        {"S2 without the offer callback", false, true, false, P::unordered("sill-hevc-s2-v2", 1000), "지원하지 않는 일반 모드 전송 설정입니다."},
        {"unordered clipboard", false, false, true, P::unordered("clipboard", std::nullopt, 3), std::nullopt},
        {"lossy media library", false, false, true, {"media-library", {true, 2, std::nullopt}}, std::nullopt},
        {"unknown label", false, false, true, P::reliable("sill-hevc-s2-v1"), std::nullopt},
        {"file-transfer unchecked", false, false, true, P::unordered("file-transfer", std::nullopt, 0), std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto peer = NativePeer::make({}, false);
        auto pc = WindowsPCPeer::make();
        std::vector<std::string> failures;
        peer->onFailure = [&](const std::string& t) { failures.push_back(t); };
        peer->windowsRealtime = c.realtime;
        peer->windowsS2 = c.s2;
        if (c.offerCallback) peer->onWindowsZorvikStreamOffer = [](const WindowsZorvikStreamOffer&) {};
        peer->onSignal = [&](const std::string& k, const Bytes& p) {
            // The viewer's callback may own the PC's side, because the PC's callback below holds
            // the viewer weakly. One strong direction makes no cycle.
            Platform::MainActor::post([pc, k, p] { pc->receiveSignal(k, p); });
        };
        std::weak_ptr<NativePeer> weak = peer;
        pc->onSignal = [weak](const std::string& k, const Bytes& p) {
            Platform::MainActor::post([weak, k, p] {
                if (auto s = weak.lock()) s->handleSignal(k, p);
            });
        };
        // The control channel comes first in every case, so the test can tell that the connection
        // is up even when the channel under test is refused. The latter is last in the list, where
        // back() finds it.
        pc->start({P::reliable("control-reliable"), c.channel});
        auto theirs = pc->channels().back();
        ASSERT_TRUE(loop().runUntil([&] { return peer->isControlChannelOpen(); }, seconds(20)));
        if (c.accepted) {
            // Each side learns of the open channel on its own: wait for both.
            ASSERT_TRUE(loop().runUntil([&] {
                auto ch = peer->channel(c.channel.label);
                return ch && ch->state() == DataChannelState::open && theirs->state() == DataChannelState::open;
            }, seconds(15)));
            EXPECT_TRUE(loop().runUntil([&] { return theirs->state() == DataChannelState::open; }, seconds(15)));
        } else {
            // A refusal has to be visible to the PC as a closed channel, not just be missing from
            // the viewer's map.
            ASSERT_TRUE(loop().runUntil([&] { return theirs->state() == DataChannelState::closed; }, seconds(15)));
            EXPECT_FALSE(peer->channel(c.channel.label));
        }
        // An expected text gets up to 5 seconds to arrive. With none expected the wait is 0 ms,
        // and the check covers what has been reported by then.
        loop().runUntil([&] { return !failures.empty(); }, Platform::milliseconds(c.failure ? 5000 : 0));
        if (c.failure) EXPECT_EQ(failures, std::vector<std::string>{*c.failure});
        else EXPECT_TRUE(failures.empty()) << failures[0];
        // The callbacks write to locals of this iteration, so both sides are closed and the queue
        // emptied before those go out of scope.
        peer->close();
        pc->close();
        loop().drain();
    }
}

TEST_F(WindowsPeerPair, ASecondChannelOfALabelIsClosedAndTheFirstStays) {
    ASSERT_TRUE(connect(WindowsPCPeer::channelsFor("standard")));
    ASSERT_TRUE(loop().runUntil([&] { return accepted("files") && pc->isOpen("files"); }, seconds(10)));
    // The second channel has the right settings, so its label being taken is the one reason to
    // close it. The first must stay open on both ends, or a duplicate could cut off a working
    // channel.
    auto second = pc->open(WindowsPCPeer::reliable("files"));
    ASSERT_TRUE(closedByViewer(second));
    EXPECT_TRUE(accepted("files"));
    EXPECT_TRUE(pc->isOpen("files"));
    EXPECT_TRUE(failures.empty());
}

TEST_F(WindowsPeerPair, SendsFollowTheLimitRule) {
    ASSERT_TRUE(connect(WindowsPCPeer::channelsFor("standard")));
    std::vector<std::pair<std::string, Bytes>> arrived;
    pc->onMessage = [&](const std::string& label, const Bytes& data) { arrived.emplace_back(label, data); };
    ASSERT_TRUE(loop().runUntil([&] { return accepted("files") && accepted("media-library") && accepted("pointer-fast") && accepted("clipboard"); },
                                seconds(10)));
    // Control JSON of 32,768 bytes goes, 32,769 does not.
    auto ofSize = [](std::size_t size) {
        // Measures the encoding with an empty text, then fills up with a letter that JSON does not
        // escape, so each one adds exactly one byte. The requested size must not be below that
        // base, since the subtraction is unsigned.
        auto base = ControlMessage{ControlMessage::ClipboardText{UUID(), ""}}.encode().size();
        return ControlMessage{ControlMessage::ClipboardText{UUID(), std::string(size - base, 'a')}};
    };
    ASSERT_EQ(ofSize(32768).encode().size(), 32768u);
    EXPECT_TRUE(peer->sendControl(ofSize(32768), "control-reliable"));
    EXPECT_FALSE(peer->sendControl(ofSize(32769), "control-reliable"));
    EXPECT_FALSE(peer->sendControl(ofSize(100), "sill-hevc")) << "not an accepted channel";
    // The clipboard has its own, higher ceiling: 50,000 bytes would be refused as control, and
    // 100,001 are too many here as well.
    EXPECT_TRUE(peer->sendClipboard(ofSize(50000)));
    EXPECT_FALSE(peer->sendClipboard(ofSize(100001)));
    EXPECT_FALSE(peer->sendFileData(Bytes(16385, 1)));
    EXPECT_TRUE(peer->sendFileData(Bytes(16384, 2)));
    EXPECT_FALSE(peer->sendMedia(Bytes(32769, 3)));
    EXPECT_TRUE(peer->sendMedia(Bytes(32768, 4)));
    // Four sends returned true, so four messages have to arrive. The size check below shows that
    // they are those four and that nothing came from the refused sends.
    ASSERT_TRUE(loop().runUntil([&] { return arrived.size() == 4; }, seconds(15)));
    std::map<std::string, std::size_t> sizes;
    for (auto& [label, data] : arrived) sizes[label] = data.size();
    EXPECT_EQ(sizes, (std::map<std::string, std::size_t>{{"control-reliable", 32768}, {"clipboard", 50000}, {"files", 16384}, {"media-library", 32768}}));

    // The per-kind ceilings against what "pointer-fast" really holds: a
    // burst that cannot drain before the send refuses each kind.
    auto ch = peer->channel("pointer-fast");
    auto burst = [&] {
        // Writes straight to the channel and so goes around the limits of sendControl. If nothing
        // drains it stops after 17 messages, at 1,020,000 bytes; the bound of 64 ends the loop if
        // the queue drains as fast as it fills.
        for (int i = 0; i < 64 && ch->bufferedAmount() < 1000000; ++i) ch->sendBinary(Bytes(60000, 0));
        return ch->bufferedAmount();
    };
    InputEvent move, pad;
    move.kind = Kaldrevian::InputKind::mouseMove;
    pad.kind = Kaldrevian::InputKind::gamepad;
    const ControlMessage mouse{ControlMessage::Input{move}}, gamepad{ControlMessage::Input{pad}}, pointer{ControlMessage::HostPointer{}};
    ASSERT_GT(burst(), 4096u);
    EXPECT_FALSE(peer->sendControl(mouse, "pointer-fast"));
    // The queue may have drained since the last check, so it is filled again before each kind. A
    // refusal then comes from a full queue and not from luck.
    ASSERT_GT(burst(), 4096u);
    EXPECT_FALSE(peer->sendControl(gamepad, "pointer-fast"));
    ASSERT_GT(burst(), 4096u);
    EXPECT_FALSE(peer->sendControl(pointer, "pointer-fast"));
    // A host pointer needs an empty queue, so the test waits for zero and not merely for less.
    ASSERT_TRUE(loop().runUntil([&] { return ch->bufferedAmount() == 0; }, seconds(60)));
    EXPECT_TRUE(peer->sendControl(pointer, "pointer-fast"));
    ASSERT_TRUE(loop().runUntil([&] { return ch->bufferedAmount() == 0; }, seconds(60)));
    EXPECT_TRUE(peer->sendControl(gamepad, "pointer-fast"));
    // No wait is needed before this one. The small gamepad message may still be queued, and a
    // mouse move tolerates up to 2,047 bytes.
    EXPECT_TRUE(peer->sendControl(mouse, "pointer-fast"));

    peer->close();
    // After the close a send reports false instead of throwing, so callers need no separate check
    // for a closed peer.
    EXPECT_FALSE(peer->sendFileData(Bytes(10, 0)));
    EXPECT_FALSE(peer->isControlChannelOpen());
}

TEST_F(WindowsPeerPair, RoutingByLabel) {
    std::vector<Bytes> files, media;
    std::vector<ControlMessage> clipboard;
    std::vector<std::pair<ControlMessage, bool>> control;
    peer->onFile = [&](const Bytes& b) { files.push_back(b); };
    peer->onMedia = [&](const Bytes& b) { media.push_back(b); };
    peer->onClipboard = [&](const ControlMessage& m) { clipboard.push_back(m); };
    peer->onControl = [&](const ControlMessage& m, bool fast) { control.emplace_back(m, fast); };
    ASSERT_TRUE(connect(WindowsPCPeer::channelsFor("standard")));
    ASSERT_TRUE(loop().runUntil([&] {
        for (auto l : {"files", "file-transfer", "media-library", "clipboard", "pointer-fast"})
            if (!pc->isOpen(l) || !accepted(l)) return false;
        return true;
    }, seconds(10)));
    InputEvent move;
    move.kind = Kaldrevian::InputKind::mouseMove;
    const UUID id = UUID::random();
    // Each message is filled with its own byte value, which later tells where a received one came
    // from. "files" drops 20,000 bytes because its limit is 16,384, while "file-transfer" takes
    // them and drops 40,000. Both labels feed onFile.
    pc->channel("files")->sendBinary(Bytes(20000, 1));
    pc->channel("files")->sendBinary(Bytes(100, 2));
    pc->channel("file-transfer")->sendBinary(Bytes(20000, 3));
    pc->channel("file-transfer")->sendBinary(Bytes(40000, 4));
    pc->channel("media-library")->sendBinary(Bytes(32768, 5));
    pc->channel("media-library")->sendBinary(Bytes(32769, 6));
    pc->channel("clipboard")->sendBinary(ControlMessage{ControlMessage::Input{move}}.encode());
    pc->channel("clipboard")->sendBinary(ControlMessage{ControlMessage::ClipboardText{id, "hi"}}.encode());
    pc->channel("pointer-fast")->sendBinary(ControlMessage{ControlMessage::HostPointer{}}.encode());
    // This is well-formed JSON but no known message. It must be reported as a failure without
    // ending the delivery of the valid message sent after it.
    pc->channel("control-reliable")->sendBinary(bytes("{\"nope\":{}}"));
    pc->channel("control-reliable")->sendBinary(ControlMessage{ControlMessage::SessionEnded{id}}.encode());
    ASSERT_TRUE(loop().runUntil([&] { return files.size() >= 2 && !media.empty() && !clipboard.empty() && control.size() >= 2; },
                                seconds(15)));
    // The wait above ends once the expected messages are in. This pause gives those that should be
    // dropped time to appear, as a wrong one could arrive later.
    loop().runUntil([] { return false; }, Platform::milliseconds(300));
    std::vector<std::size_t> fileSizes;
    for (auto& f : files) fileSizes.push_back(f.size());
    // Separate channels keep no order between them, so the sizes are sorted before the comparison.
    std::sort(fileSizes.begin(), fileSizes.end());
    EXPECT_EQ(fileSizes, (std::vector<std::size_t>{100, 20000})) << "20,000 B on files dropped; 40,000 B on file-transfer dropped";
    for (auto& f : files) {
        if (f.size() == 20000) {
            EXPECT_EQ(f[0], 3) << "the 20,000 B that arrived came on file-transfer";
        }
    }
    ASSERT_EQ(media.size(), 1u);
    EXPECT_EQ(media[0].size(), 32768u);
    ASSERT_EQ(clipboard.size(), 1u) << "an input on the clipboard channel is dropped";
    EXPECT_TRUE(clipboard[0].as<ControlMessage::ClipboardText>());
    ASSERT_EQ(control.size(), 2u);
    // Sorting by the flag puts the message from "control-reliable" at index 0 and the one from
    // "pointer-fast" at index 1, whichever arrived first.
    std::sort(control.begin(), control.end(), [](auto& a, auto& b) { return a.second < b.second; });
    EXPECT_TRUE(control[0].first.as<ControlMessage::SessionEnded>());
    EXPECT_FALSE(control[0].second);
    EXPECT_TRUE(control[1].first.as<ControlMessage::HostPointer>());
    EXPECT_TRUE(control[1].second) << "viaPointerFast";
    // The list has exactly one entry: the oversized and misplaced messages were dropped without a
    // report, and the undecodable control message was reported.
    EXPECT_EQ(failures, std::vector<std::string>{"Invalid control payload"});

    // The PC closing "control-reliable" after it was open ends the session.
    failures.clear();
    pc->channel("control-reliable")->close();
    ASSERT_TRUE(loop().runUntil([&] { return !failures.empty(); }, seconds(15)));
    EXPECT_EQ(failures, std::vector<std::string>{"원격 기기가 연결을 종료했습니다."});
}

TEST_F(WindowsPeerPair, OnlyTheAcceptedVideoChannelFeedsTheReceiver) {
    auto offer = streamOffer();
    peer->onWindowsZorvikStreamOffer = [](const WindowsZorvikStreamOffer&) {};
    // The counter is atomic because video messages go to the receiver on the stack's delivering
    // thread, while the test reads it on the main thread.
    std::atomic<int> frames{0};
    std::vector<std::string> closedVideo;
    auto receiver = peer->windowsZorvikStream();
    receiver->setOnVideo([&](const ZorvikStreamVideoFrame&) { ++frames; });
    // The receiver is started with the offer's id before any data flows. The messages below carry
    // the epoch of the same id, so a duplicate's data would be valid to the receiver if it got
    // through.
    receiver->start(offer.id, false, false, false, false);
    ASSERT_TRUE(connect({WindowsPCPeer::reliable("control-reliable"), WindowsPCPeer::reliable("sill-hevc")}));
    ASSERT_TRUE(loop().runUntil([&] { return accepted("sill-hevc") && pc->isOpen("sill-hevc"); }, seconds(10)));

    const auto& stream = WindowsTestStream::encoded();
    const Bytes epoch = streamEpoch(offer.id);
    auto messages = [&](std::size_t count) {
        Bytes all;
        for (std::size_t i = 0; i < count; ++i) {
            auto f = WindowsTestStream::framed(stream[i]);
            all.insert(all.end(), f.begin(), f.end());
        }
        std::vector<Bytes> out;
        // The frames are joined into one run of bytes and cut every 16,348 bytes, each piece
        // getting the epoch in front. Cuts fall anywhere in a frame, so the receiver has to put
        // frames together across messages.
        for (std::size_t at = 0; at < all.size(); at += 16348)
            out.push_back(WindowsTestStream::withEpoch(epoch, ByteView(all).subspan(at, std::min<std::size_t>(16348, all.size() - at))));
        return out;
    };
    // A duplicate "sill-hevc" sends at once, before the viewer's close can reach it.
    auto duplicate = pc->open(WindowsPCPeer::reliable("sill-hevc"));
    // The viewer may close the duplicate before the PC sees it open, so either state ends the
    // wait.
    loop().runUntil([&] { return duplicate->state() == DataChannelState::open || duplicate->state() == DataChannelState::closed; },
                    seconds(10));
    // The results are ignored on purpose, because the viewer's close may overtake any of these
    // sends.
    for (auto& m : messages(10)) duplicate->sendBinary(m);
    ASSERT_TRUE(closedByViewer(duplicate));
    loop().runUntil([] { return false; }, Platform::milliseconds(300));
    EXPECT_EQ(frames.load(), 0) << "nothing of the duplicate reached the receiver";

    // These are the same ten frames that had no effect through the duplicate. Getting exactly ten
    // now shows that the channel made the difference and that the duplicate left nothing behind in
    // the receiver.
    for (auto& m : messages(10)) ASSERT_TRUE(pc->channel("sill-hevc")->sendBinary(m));
    ASSERT_TRUE(loop().runUntil([&] { return frames.load() == 10; }, seconds(15)));
    EXPECT_TRUE(failures.empty()) << failures[0];

    // The accepted video channel closing ends the video.
    peer->onWindowsVideoChannelClosed = [&] { closedVideo.push_back("closed"); };
    // With the closed handler installed, the end of the video is the owner's to handle and must
    // not be reported as a failure too.
    pc->channel("sill-hevc")->close();
    ASSERT_TRUE(loop().runUntil([&] { return !closedVideo.empty(); }, seconds(15)));
    EXPECT_TRUE(failures.empty());
}

TEST_F(WindowsPeerPair, AClosingVideoChannelWithoutItsCallbackGivesTheEndText) {
    peer->onWindowsZorvikStreamOffer = [](const WindowsZorvikStreamOffer&) {};
    ASSERT_TRUE(connect({WindowsPCPeer::reliable("control-reliable"), WindowsPCPeer::reliable("sill-hevc")}));
    ASSERT_TRUE(loop().runUntil([&] { return accepted("sill-hevc"); }, seconds(10)));
    // No closed handler is installed here, so the loss of the video channel has to reach the user
    // as a failure text.
    pc->channel("sill-hevc")->close();
    ASSERT_TRUE(loop().runUntil([&] { return !failures.empty(); }, seconds(15)));
    EXPECT_EQ(failures, std::vector<std::string>{"Windows 영상 연결이 종료됐습니다."});
}

TEST_F(WindowsPeerPair, TheRealtimeChannelCarriesTheReceiversReports) {
    auto offer = streamOffer("realtimeV1");
    peer->windowsRealtime = true;
    peer->onWindowsZorvikStreamOffer = [](const WindowsZorvikStreamOffer&) {};
    std::vector<Bytes> reports;
    ASSERT_TRUE(connect({WindowsPCPeer::reliable("control-reliable"), WindowsPCPeer::unordered("sill-realtime-v1", 35)}));
    pc->onMessage = [&](const std::string& label, const Bytes& data) {
        if (label == "sill-realtime-v1") reports.push_back(data);
    };
    ASSERT_TRUE(loop().runUntil([&] { return accepted("sill-realtime-v1") && pc->isOpen("sill-realtime-v1"); }, seconds(10)));
    // The first flag is true here, unlike in the paced test, and puts the receiver into realtime
    // mode. Its reports go back through the channel the video came in on, which is why the PC
    // listens under that label.
    peer->windowsZorvikStream()->start(offer.id, true, false, false, false);
    // A "ZPB1" probe of 1,156 bytes makes the receiver report.
    Bytes probe = streamEpoch(offer.id);
    for (char c : std::string("ZPB1")) probe.push_back(std::uint8_t(c));
    // The probe is the epoch, the four letters and zeros up to 1,156 bytes in total.
    probe.resize(1156, 0);
    ASSERT_TRUE(pc->channel("sill-realtime-v1")->sendBinary(probe));
    ASSERT_TRUE(loop().runUntil([&] { return !reports.empty(); }, seconds(15)));
    auto report = RealtimeVideoReport::decode(ByteView(reports[0]));
    // The report has to name the stream it speaks for. With one probe sent, the count must be
    // exactly one.
    EXPECT_EQ(report.id, offer.streamEpoch());
    EXPECT_EQ(report.probePackets, 1u);
}

TEST_F(WindowsPeerPair, LifecycleCloseOnceAndNothingAfterwards) {
    Platform::LogCapture log;
    int ticks = 0, controls = 0;
    peer->statisticsTickHook = [&] { ++ticks; };
    peer->onControl = [&](const ControlMessage&, bool) { ++controls; };
    ASSERT_TRUE(connect(WindowsPCPeer::channelsFor("standard")));
    ASSERT_TRUE(loop().runUntil([&] { return ticks >= 1; }, seconds(10))) << "the 1 s statistics timer runs";
    peer->close();
    // The second call must change nothing; the single "ice_end" record counted below shows that
    // the closing work ran once.
    peer->close();
    auto ends = [&] {
        int n = 0;
        for (const auto& r : log.records())
            if (r.event == "ice_end" && r.subsystem == "com.telvorani.kaldrevian" && r.category == "DirectICE") ++n;
        return n;
    };
    EXPECT_EQ(ends(), 1);
    bool controlField = false;
    for (const auto& r : log.records())
        if (r.event == "ice_end")
            for (const auto& f : r.fields)
                if (f.key == "control") controlField = f.value == "true";
    EXPECT_TRUE(controlField) << "control-reliable was open at close";
    const int ticksAtClose = ticks;
    // The PC may not have noticed the close yet. If its channel still counts as open, it sends a
    // valid message that must no longer reach onControl.
    if (pc->isOpen("control-reliable")) pc->channel("control-reliable")->sendBinary(ControlMessage{ControlMessage::SessionEnded{UUID()}}.encode());
    // 1.5 seconds is longer than the 1 second statistics interval, so a timer left running would
    // tick in this time.
    loop().runUntil([] { return false; }, Platform::milliseconds(1500));
    EXPECT_EQ(ticks, ticksAtClose) << "no tick after close";
    EXPECT_EQ(controls, 0) << "no callback after close";
    EXPECT_TRUE(peer->channelLabels().empty());
}

TEST_F(WindowsPeerPair, ADroppedPeerClosesItself) {
    Platform::LogCapture log;
    ASSERT_TRUE(connect(WindowsPCPeer::channelsFor("standard")));
    std::weak_ptr<NativePeer> weak = peer;
    peer.reset();
    // The fixture held the last strong pointer, so the peer must be gone at once. A timer,
    // callback or channel that owned it would keep it alive and fail here.
    EXPECT_TRUE(weak.expired());
    EXPECT_TRUE(log.contains("ice_end")) << "the destructor closed it";
}

TEST_F(WindowsPeerPair, TheSessionsFactoryMakesThisPeer) {
    auto made = NativePeer::factory()(WindowsPeerRequest{{}, true, false});
    auto native = std::dynamic_pointer_cast<NativePeer>(made);
    ASSERT_TRUE(native);
    // The larger buffer limit shows that the files-only flag of the request got through the
    // factory to the peer.
    EXPECT_EQ(native->mediaBufferLimit(), 4194304u);
    native->close();
}

TEST_F(WindowsPeerPair, ThePCsVideoTrackReachesOnVideoTrack) {
    std::shared_ptr<Platform::WebRTC::RemoteVideoTrack> track;
    // Frames keep arriving on the decoder's thread until TearDown closes the peer, after this body's
    // locals are gone: the handler owns its counter.
    auto decoded = std::make_shared<std::atomic<int>>(0);
    peer->onVideoTrack = [&track, decoded](std::shared_ptr<Platform::WebRTC::RemoteVideoTrack> t) {
        track = t;
        t->setFrameHandler([decoded](const Platform::WebRTC::VideoFrameView&) { ++*decoded; });
    };
    // The track is added before connect starts the PC, so that the first offer already contains
    // it.
    auto sender = pc->connection().addVideoTrack("pc-screen", {"desktop"});
    ASSERT_TRUE(sender);
    ASSERT_TRUE(connect(WindowsPCPeer::channelsFor("standard")));
    std::vector<std::uint8_t> pixels(320 * 240 * 4, 0x80);
    int n = 0;
    auto push = [&] {
        // Each frame differs from the last; the byte values wrap round at 255.
        for (auto& p : pixels) p = std::uint8_t(p + 1);
        Platform::WebRTC::VideoFrameView v;
        v.data = pixels.data();
        v.width = 320;
        v.height = 240;
        v.stride = 320 * 4;
        v.timestampNS = std::int64_t(n++) * 33'000'000;
        sender->pushFrame(v);
    };
    // The condition does work of its own: each evaluation pushes one more frame. Frames sent
    // before the path or the decoder is ready may be lost, so it goes on until three have come out
    // decoded.
    ASSERT_TRUE(loop().runUntil([&] {
        push();
        return decoded->load() >= 3;
    }, seconds(30)));
    ASSERT_TRUE(track);
    EXPECT_EQ(peer->counters().metricsTrackID, track->trackID());
    peer->onVideoTrack = nullptr; // it points at this body's track
}

TEST_F(WindowsPeerPair, DiagnosticTexts) {
    // Before any negotiation.
    EXPECT_EQ(peer->directPathStatisticsText(), "접속 진단 " + peer->diagnosticTag() + " / viewer / 협상 0\n직접 경로 통계: 최근 표본 없음");
    std::map<std::string, std::int64_t> counts{{"host", 2}, {"srflx", 1}};
    // The types come in a fixed order, and one that is missing from the map is written as 0, so
    // two reports can be compared line by line.
    EXPECT_EQ(NativePeer::candidateCounts(counts), "host=2,srflx=1,prflx=0,relay=0,unknown=0");
    peer->setTag("abcd1234");
    ASSERT_TRUE(connect(WindowsPCPeer::channelsFor("standard")));
    ASSERT_TRUE(loop().runUntil([&] { return peer->counters().answersProduced == 1 && peer->counters().reliableChannelOpened; }, seconds(10)));
    const auto c = peer->counters();
    // A slow run's wait can outlast the 1 s statistics tick, whose sample the text then carries; nothing
    // runs the loop from here to the close, so the text stays as read.
    const std::string direct = peer->directPathStatisticsText();
    // rfind from position 0 compared with 0 is a test for a prefix. Just the first line is fixed
    // here, because what follows depends on whether a sample has been taken.
    EXPECT_EQ(direct.rfind("접속 진단 abcd1234 / viewer / 협상 1\n", 0), 0u) << direct;
    if (!peer->iceEvidence()) {
        EXPECT_EQ(direct, "접속 진단 abcd1234 / viewer / 협상 1\n직접 경로 통계: 최근 표본 없음");
    }
    const std::string stage = peer->connectionStageText();
    EXPECT_EQ(stage.rfind("WebRTC ", 0), 0u) << stage;
    EXPECT_NE(stage.find("\n상대 연결 정보 수신 1 · 적용 1 / 내 연결 정보 전송 요청 1\n직접 후보 수신 " +
                         std::to_string(c.receivedCandidates) + " · 전송 요청 " + std::to_string(c.localCandidateRequests) +
                         " · 적용 오류 0\n" + direct),
              std::string::npos)
        << stage;
    const std::string d = peer->connectionDiagnostics();
    std::vector<std::string> lines;
    std::stringstream in(d);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // The text has no line break at its end, so it has one line more than breaks. Without a sample
    // that is 2 lines, which makes 7 in the whole report.
    const auto directLines = size_t(std::count(direct.begin(), direct.end(), '\n')) + 1;
    ASSERT_EQ(lines.size(), 5u + directLines) << d;
    EXPECT_EQ(lines[0].rfind("연결 상태 2 / ICE ", 0), 0u) << lines[0];
    // The PC's SDP offer was applied, but no stream offer was sent in this test, so the video
    // offer stays at "no".
    EXPECT_EQ(lines[1], "내 설명 생성 answer / 상대 설명 적용 offer / 영상 제안 수신 아니요");
    EXPECT_EQ(lines[2], "연결 제안 수신 1 / 적용 완료 1 / 응답 전달 요청 1");
    EXPECT_EQ(lines[3], "내 후보 생성 이벤트 " + NativePeer::candidateCounts(c.localCandidates) + " / 받은 후보 이벤트 " +
                            NativePeer::candidateCounts(c.remoteCandidates) + " / 적용 대기 0");
    // A sample may name the path it saw.
    if (!peer->iceEvidence()) {
        EXPECT_EQ(lines[4], "제어 채널 열림 / 선택 경로 Unknown");
    } else {
        EXPECT_EQ(lines[4].rfind("제어 채널 열림 / 선택 경로 ", 0), 0u) << lines[4];
    }
    // Lines from index 5 on are joined again to compare the end of the report with the direct-path
    // text in one piece.
    std::string tail = lines[5];
    for (size_t i = 6; i < lines.size(); ++i) tail += "\n" + lines[i];
    EXPECT_EQ(tail, direct);

    // "ice_end" carries the direct-path text.
    Platform::LogCapture log;
    // The capture started just before this call, so its "ice_end" record belongs to this close.
    peer->close();
    bool found = false;
    for (const auto& r : log.records())
        if (r.event == "ice_end")
            for (const auto& f : r.fields)
                if (f.key == "text") found = f.value == direct;
    EXPECT_TRUE(found);
}

TEST_F(WindowsPeerPair, TheViewerStateReachesTheWatch) {
    std::vector<Platform::WebRTC::PeerConnectionState> states;
    peer->onConnection = [&](Platform::WebRTC::PeerConnectionState s) { states.push_back(s); };
    ASSERT_TRUE(connect(WindowsPCPeer::channelsFor("standard")));
    // The control channel can be open before the connected state has been passed to the callback,
    // so that state gets its own wait.
    ASSERT_TRUE(loop().runUntil([&] { return !states.empty() && states.back() == Platform::WebRTC::PeerConnectionState::connected; }, seconds(10)));
    EXPECT_TRUE(peer->watch().everConnected());
    peer->setViewerBackgrounded(true);
    peer->setViewerInteractive(false);
    EXPECT_TRUE(peer->watch().backgrounded());
    EXPECT_FALSE(peer->watch().interactive());
    peer->close();
    // The value differs from the one stored, so a call that still got through after the close
    // would show in the check below.
    peer->setViewerBackgrounded(false);
    EXPECT_TRUE(peer->watch().backgrounded()) << "ignored after close";
}
