/*
 * Pairs a host and a viewer session in memory, with a peer that does nothing, and checks the hello
 * each side writes and accepts. A viewer's wishes go into localHello, which puts signed start
 * bodies in the hello and keeps the matching request on the session; the host reads those bodies
 * back, and acceptRemoteHello checks the envelope, stores the remote and makes the peer. Wishes
 * must be set before localHello, and the refusal tests call it before the viewer takes the host's
 * hello. Hand-made and damaged hellos show which error each check gives. The last test pins the
 * exact JSON.
 */
#include "Kaldrevian/Protocol/AuthenticatedSession.h"
#include "Kaldrevian/Protocol/IdentityError.h"
#include "Kaldrevian/Protocol/TransportError.h"
#include "Kaldrevian/Protocol/ZorvikStreamTLSIdentity.h"
#include <gtest/gtest.h>

using namespace Kaldrevian;
using S = ZorvikStreamStutterTest;
using T = ZorvikStreamTransport;

namespace {

// The WebRTC peer needs GStreamer; the hello checks only need one made.
class NullPeer : public SessionPeer {
public:
    // The overrides ignore their arguments and report no video track and no ready control channel,
    // so nothing a session does to its peer can change a test's outcome.
    void bindSession(const UUID&) override {}
    void createOffer(bool) override {}
    void handleSignal(const std::string&, ByteView) override {}
    void setVideoEnabled(bool) override {}
    void close() override {}
    void recordConnectionAttempt(const std::string&) override {}
    std::string videoTrackID() const override { return {}; }
    bool isControlReady() const override { return false; }
};

// Two calls must yield different device keys: EnvelopeChecks expects the host's key not to match
// the viewer's hello. The factory is replaced before the session is handed out, because
// acceptRemoteHello calls it.
std::shared_ptr<AuthenticatedSession> makeSession(bool host, UUID id) {
    auto s = AuthenticatedSession::make(DeviceIdentity::load(true), id, host);
    s->peerFactory = [](const SessionPeerConfiguration&) { return std::make_shared<NullPeer>(); };
    return s;
}

// Unpacks the signed bytes straight to the settings without checking the signature, so a test can
// see what was sent apart from what the host agrees to read.
QualitySettings startBodySettings(const SignedSignal& s) {
    return QualitySettings::decode(SignalBody::decode(s.body).payload);
}

// GoogleTest builds a new fixture for each test, so a session that has accepted a hello in one
// test is unused again in the next.
class Hello : public ::testing::Test {
protected:
    // Declared before the sessions because members are initialised in this order and both sessions
    // take the same id; with differing ids the hellos would be refused as wrongSession.
    UUID id = UUID::random();
    std::shared_ptr<AuthenticatedSession> host = makeSession(true, id);
    std::shared_ptr<AuthenticatedSession> viewer = makeSession(false, id);
};

// The host side has a stream transport set as well, yet none of the three start bodies may appear:
// they belong to a viewer's hello. The 100-letter name comes back as 80 letters.
TEST_F(Hello, HostHelloCarriesCapabilitiesAndNoStartBodies) {
    viewer->localZorvikStreamTransport = T::tcp; // viewer wishes do not touch a host hello
    host->localZorvikStreamTransport = T::tcp;
    auto h = host->localHello(std::string(100, 'n'));
    EXPECT_EQ(h.name, std::string(80, 'n'));
    EXPECT_FALSE(h.filesOnly);
    EXPECT_FALSE(h.initialZorvikStream || h.initialS2 || h.initialDisplayFit);
    EXPECT_EQ(h.supportsEmbeddedCursor, false);
    EXPECT_EQ(h.supportsS2Version, 1);
    EXPECT_EQ(h.publicKey, host->identity.publicKey());
    EXPECT_EQ(h.nonce, host->nonce);
    // Changed after the first hello was made, so this also shows that localHello reads the flag at
    // the time of the call.
    host->filesOnly = true;
    EXPECT_EQ(host->localHello("h").filesOnly, true);
}

// The character takes 3 bytes in UTF-8, so 100 of them are 300 bytes and the cut to 80 characters
// leaves 240. A cut at 80 bytes would split the 27th character after its second byte.
TEST_F(Hello, NameIsCutByCharactersNotBytes) {
    std::string name;
    for (int i = 0; i < 100; ++i) name += "\xea\xb0\x80"; // 가
    EXPECT_EQ(viewer->localHello(name).name.size(), 80u * 3);
}

// A selection is sent when it is enabled and its size is acceptable. 1920x1080 goes out; the
// portrait 1080x1920, the 8193 wide one and the disabled one are dropped without an error, leaving
// the hello with no display-fit body.
TEST_F(Hello, ViewerDisplayFitBody) {
    struct Case { std::int64_t w, h; bool enabled, sent; };
    for (auto c : std::vector<Case>{{1920, 1080, true, true}, {1080, 1920, true, false}, {8193, 100, true, false},
                                    {1920, 1080, false, false}}) {
        viewer->localInitialDisplayFit = DisplayFitSelection{c.w, c.h, c.enabled, std::nullopt};
        EXPECT_EQ(viewer->localHello("v").initialDisplayFit.has_value(), c.sent) << c.w << "x" << c.h;
    }
    // The UI scale was empty in the cases above. Here it is set and must survive signing, encoding
    // and the host's checks, so the value read back equals the whole selection.
    viewer->localInitialDisplayFit = DisplayFitSelection{1920, 1080, true, DesktopUIScale::large};
    auto h = viewer->localHello("v");
    EXPECT_EQ(host->readInitialDisplayFit(h), viewer->localInitialDisplayFit);
}

// With only a transport and a frame rate chosen, localHello fills in the rest: long edge 4096 and
// 30,000,000 bits of rate at 120 fps. No tuning also means no S2 body.
TEST_F(Hello, ViewerStreamStartWithoutTuning) {
    viewer->localZorvikStreamTransport = T::tcp;
    viewer->localZorvikStreamFPS = 120;
    auto h = viewer->localHello("v");
    // A fatal assertion, since the body is dereferenced below and an empty optional there would be
    // undefined behaviour.
    ASSERT_TRUE(h.initialZorvikStream);
    EXPECT_FALSE(h.initialS2);
    auto s = startBodySettings(*h.initialZorvikStream);
    EXPECT_EQ(s.longEdge, 4096);
    EXPECT_EQ(s.fps, 120);
    EXPECT_EQ(s.bitrate, 30'000'000);
    EXPECT_EQ(s.zorvikStreamTransport, T::tcp);
    // The fingerprint is that of the viewer's own stream identity, which localHello must have made
    // ready by now.
    EXPECT_EQ(s.zorvikStreamClientFingerprint, viewer->zorvikStreamIdentity->fingerprint);
    EXPECT_TRUE(s.isValid());
    EXPECT_EQ(host->readInitialStreamSettings(h), s);
}

// One S2 wish yields two signed bodies: the S2 request as asked, and a paced-backlog copy for
// hosts that cannot take S2. The copy isn't identical otherwise: the asked 3,000,000 bitrate stays
// in the S2 body but becomes 5,000,000 in the fallback.
TEST_F(Hello, ViewerS2StartAndPacedFallback) {
    viewer->localZorvikStreamTransport = T::webRTC;
    viewer->localVideoTuning = RemoteVideoTuning{1920, 60, 3'000'000, false, S::s2};
    auto h = viewer->localHello("v");
    ASSERT_TRUE(h.initialS2 && h.initialZorvikStream);
    auto s2 = startBodySettings(*h.initialS2);
    auto sill = startBodySettings(*h.initialZorvikStream);
    EXPECT_EQ(s2.stutterTest, S::s2);
    EXPECT_EQ(s2.bitrate, 3'000'000);
    EXPECT_EQ(sill.stutterTest, S::pacedBacklog);
    EXPECT_EQ(sill.bitrate, 5'000'000);
    // localHello also keeps the S2 request on the viewer, so it is still at hand when the host's
    // hello arrives and the choice between the two is made.
    EXPECT_EQ(viewer->requestedInitialS2, s2);
    // The host reads the S2 body when it may.
    EXPECT_EQ(host->readInitialStreamSettings(h), s2);
    // A copy, so that h keeps its S2 version. With version 2 the host passes over the S2 body,
    // though it is still there, and reads the paced one.
    auto old = h;
    old.supportsS2Version = 2;
    EXPECT_EQ(host->readInitialStreamSettings(old), sill);

    // A host without an S2 start gets the paced-backlog copy.
    auto hh = host->localHello("h");
    // Clearing this capability alone is enough for the fallback; the host hello still names S2
    // version 1. The viewer accepts it without a refusal and its start settings equal the copy it
    // sent.
    hh.supportsInitialS2.reset();
    viewer->acceptRemoteHello(hh, std::nullopt, {}, true);
    EXPECT_EQ(viewer->initialZorvikStream, sill);
}

// An untuned UDP wish is sent with display pacing and without an S2 body, and the settings must
// pass their own validity check in that combination.
TEST_F(Hello, ViewerUDPRequestStaysUDP) {
    viewer->localZorvikStreamTransport = T::udp;
    auto h = viewer->localHello("v");
    ASSERT_TRUE(h.initialZorvikStream);
    auto s = startBodySettings(*h.initialZorvikStream);
    EXPECT_EQ(s.zorvikStreamTransport, T::udp);
    EXPECT_EQ(s.stutterTest, S::displayPacing);
    EXPECT_TRUE(s.isValid());
    EXPECT_FALSE(h.initialS2);
}

// The refused hellos come first on purpose: the same host must still accept the good one
// afterwards, which shows that a failed envelope check stores no remote.
TEST_F(Hello, EnvelopeChecks) {
    auto vh = viewer->localHello("v");
    auto other = vh;
    other.sessionID = UUID::random();
    auto shortKey = vh;
    // One byte short is enough: a key of the wrong length is reported as wrongSession, the same
    // kind as a foreign session id.
    shortKey.publicKey.pop_back();
    for (const auto& bad : {other, shortKey}) {
        try {
            host->acceptRemoteHello(bad, std::nullopt, {}, true);
            ADD_FAILURE();
        } catch (const IdentityError& e) {
            EXPECT_EQ(e.kind(), IdentityError::Kind::wrongSession);
        }
    }
    // The second argument is the key the caller expects. The host's own key differs from the one
    // in the viewer's hello, so this is refused; nullopt elsewhere skips that comparison.
    EXPECT_THROW(host->acceptRemoteHello(vh, host->identity.publicKey(), {}, true), IdentityError);
    host->acceptRemoteHello(vh, viewer->identity.publicKey(), {}, true);
    EXPECT_THROW(host->acceptRemoteHello(vh, std::nullopt, {}, true), IdentityError); // second hello
}

// The remote is stored before the peer is made, and a throwing factory doesn't undo that. The
// session therefore can't be retried with the same hello; it counts as a second one.
TEST_F(Hello, FailedPeerCreationLeavesRemoteSet) {
    host->peerFactory = [](const SessionPeerConfiguration&) -> std::shared_ptr<SessionPeer> { throw Platform::Error("no peer"); };
    auto vh = viewer->localHello("v");
    // IdentityError derives from Platform::Error and would satisfy this line too. The check that
    // the remote is set shows the hello got past the envelope checks and failed in the factory.
    EXPECT_THROW(host->acceptRemoteHello(vh, std::nullopt, {}, true), Platform::Error);
    EXPECT_TRUE(host->remote());
    EXPECT_THROW(host->acceptRemoteHello(vh, std::nullopt, {}, true), IdentityError);
}

// Tuned requests go out as asked; the selectable form would have made each
// of them an S2 stream.
TEST_F(Hello, TunedRequestsKeepTheirMode) {
    // sentTest is what the body must hold. S::off is sent as an absent value, not as "off", hence
    // nullopt in those rows.
    struct Case {
        T transport;
        S test;
        std::optional<S> sentTest;
    };
    for (auto c : std::vector<Case>{{T::webRTC, S::off, std::nullopt}, {T::webRTC, S::displayPacing, S::displayPacing},
                                    {T::tcp, S::off, std::nullopt}, {T::tcp, S::displayPacing, S::displayPacing}}) {
        // A new viewer for each row, so no start settings from the previous transport or tuning
        // are left behind.
        auto v = makeSession(false, id);
        v->localZorvikStreamTransport = c.transport;
        v->localVideoTuning = RemoteVideoTuning{1920, 60, 10'000'000, false, c.test};
        auto h = v->localHello("v");
        ASSERT_TRUE(h.initialZorvikStream);
        EXPECT_FALSE(h.initialS2);
        auto sent = startBodySettings(*h.initialZorvikStream);
        EXPECT_EQ(sent.zorvikStreamTransport, c.transport) << int(c.transport) << "/" << int(c.test);
        EXPECT_EQ(sent.stutterTest, c.sentTest) << int(c.transport) << "/" << int(c.test);
        EXPECT_EQ(sent.longEdge, 1920);
        // Giving any tuning marks the body as user tuned, even with the stutter test off.
        EXPECT_EQ(sent.userTuned, true);
    }
}

// Each row gives the viewer a wish and takes one ability out of an otherwise full host hello. The
// viewer must then refuse with a HelloRefusal of the stated domain, code and text instead of
// picking another mode. Another exception type isn't caught here and fails the test.
TEST_F(Hello, ViewerRefusals) {
    struct Case {
        const char* name;
        std::function<void(AuthenticatedSession&)> wish;
        std::function<void(SignalHello&)> hostLacks;
        std::string domain;
        int code;
        std::string text;
    };
    // Shared by the two rows with code 3 in the video domain.
    const std::string mode = "선택한 영상 방식을 사용하려면 상대 Mac 앱을 업데이트해 주세요. 영상 방식은 자동 변경하지 않습니다.";
    // Shared by the host that lacks the direct-only stream and the viewer that has no start
    // settings; both end in the same refusal.
    const std::string stream = "추천 모드를 사용하려면 Mac 앱을 업데이트해 주세요. 영상 방식은 자동 변경되지 않습니다.";
    std::vector<Case> cases{
        {"files", [](auto& v) { v.filesOnly = true; }, [](auto& h) { h.supportsFileSessions = false; }, "Kaldrevian.Files", 1,
         "파일 전용 연결을 사용하려면 Mac 앱을 업데이트해 주세요."},
        {"udp", [](auto& v) { v.localZorvikStreamTransport = T::udp; }, [](auto& h) { h.supportsDirectUDPVideo.reset(); }, "Zorvik.Video", 5,
         "UDP 전송을 사용하려면 상대 Mac 앱을 업데이트해 주세요. 영상 방식은 자동 변경하지 않습니다."},
        {"paced",
         [](auto& v) { v.localZorvikStreamTransport = T::webRTC; v.localVideoTuning = RemoteVideoTuning{1920, 60, 10'000'000, false, S::pacedBacklog}; },
         [](auto& h) { h.supportsPacedBacklogTest = false; }, "Zorvik.Video", 6,
         "기본 영상 방식을 사용하려면 상대 Mac 앱을 업데이트해 주세요. 영상 방식은 자동 변경하지 않습니다."},
        {"s2",
         [](auto& v) { v.localZorvikStreamTransport = T::webRTC; v.localVideoTuning = RemoteVideoTuning{1920, 60, 10'000'000, false, S::s2}; },
         [](auto& h) { h.supportsS2Version = 2; }, "Zorvik.Video", 7,
         "일반 모드를 사용하려면 상대 Mac 앱을 업데이트해 주세요. 다른 모드로 자동 전환하지 않습니다."},
        {"display pacing",
         [](auto& v) { v.localZorvikStreamTransport = T::webRTC; v.localVideoTuning = RemoteVideoTuning{1920, 60, 10'000'000, false, S::displayPacing}; },
         [](auto& h) { h.supportsDisplayPacingTest.reset(); }, "Zorvik.Video", 4,
         "화면 간격 맞춤을 사용하려면 상대 Mac 앱을 업데이트해 주세요. 화면 표시 방식은 자동 변경하지 않습니다."},
        {"stutter",
         [](auto& v) { v.localZorvikStreamTransport = T::webRTC; v.localVideoTuning = RemoteVideoTuning{1920, 60, 10'000'000, false, S::displayPacing}; },
         [](auto& h) { h.supportsStutterTest = false; }, "Zorvik.Video", 3, mode},
        {"game mode",
         [](auto& v) {
             v.localZorvikStreamTransport = T::webRTC;
             v.localVideoTuning = RemoteVideoTuning{1920, 60, 10'000'000, false, S::off};
             // Called here and not in the loop, because it creates the start settings that the
             // next line changes. The game-mode flag isn't among the wishes set on the session, so
             // it has to be put into the finished settings.
             v.localHello("v");
             v.initialZorvikStream->gameMode = true;
         },
         [](auto& h) { h.supportsGameMode = false; }, "Zorvik.Video", 2,
         "게임 모드를 사용하려면 상대 Mac 앱을 업데이트해 주세요. 다른 모드로 자동 전환하지 않습니다."},
        // No host takes a hand-tuned tcp stream: refused with the mode text, not changed to another mode.
        {"tuned tcp",
         [](auto& v) { v.localZorvikStreamTransport = T::tcp; v.localVideoTuning = RemoteVideoTuning{1920, 60, 10'000'000, false, S::off}; },
         [](auto&) {}, "Zorvik.Video", 3, mode},
        {"tuning",
         [](auto& v) { v.localZorvikStreamTransport = T::webRTC; v.localVideoTuning = RemoteVideoTuning{1920, 60, 10'000'000, false, S::off}; },
         [](auto& h) { h.supportsVideoTuning.reset(); }, "Zorvik.Video", 1, "영상 설정을 적용하려면 Mac 앱을 업데이트해 주세요."},
        {"stream", [](auto& v) { v.localZorvikStreamTransport = T::tcp; }, [](auto& h) { h.supportsZorvikStreamDirectOnly = false; },
         "Zorvik.Stream", 1, stream},
        {"no start settings", [](auto& v) { v.localZorvikStreamTransport = T::tcp; }, [](auto&) {}, "Zorvik.Stream", 1, stream},
    };
    for (auto& c : cases) {
        auto v = makeSession(false, id);
        c.wish(*v);
        // Skipped for game mode, whose wish already made its hello; a further call could build new
        // start settings without the flag.
        if (std::string(c.name) != "game mode") v->localHello("v");
        // Removed after localHello, which fills them from the transport wish. The host hello is
        // left complete, so the refusal comes from the viewer's side alone.
        if (std::string(c.name) == "no start settings") v->initialZorvikStream.reset();
        if (std::string(c.name) == "s2") { // start settings that still ask for S2
            // After localHello the S2 wish lives here and the start settings hold the paced copy.
            // Moving S2 into the start settings takes the fallback away, so the unsuitable host
            // version must lead to a refusal.
            v->requestedInitialS2.reset();
            v->initialZorvikStream->stutterTest = S::s2;
        }
        // Built with the fixture's id, since a different session id would fail the envelope check
        // before the abilities are looked at.
        auto hh = makeSession(true, id)->localHello("h");
        c.hostLacks(hh);
        try {
            v->acceptRemoteHello(hh, std::nullopt, {}, true);
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const HelloRefusal& e) {
            EXPECT_EQ(e.domain(), c.domain) << c.name;
            EXPECT_EQ(e.code(), c.code) << c.name;
            EXPECT_EQ(e.localizedDescription(), c.text) << c.name;
        }
        // A refusal comes before the remote is stored, unlike a failure to make the peer.
        EXPECT_FALSE(v->remote()) << c.name;
    }
}

// Adds hand-signed start bodies to the fixture, so the host can be given values that a viewer's
// localHello would not write.
class HostReadsStart : public Hello {
protected:
    // The viewer's hello with a stream start body of the given settings.
    SignalHello helloWith(const QualitySettings& s, std::uint64_t sequence = 0, std::string recipient = "sill-start") {
        // No stream wish is set, so this supplies the envelope and the viewer's nonce and key; the
        // start body is added below.
        auto h = viewer->localHello("v");
        SignalBody b{id, recipient, viewer->nonce, sequence, "sill-start", s.encode()};
        SignedSignal signedBody{b.encode(), {}};
        // The signature covers the encoded bytes exactly, so it has to be made after the body is
        // complete. Changed sequence, recipient or settings are thus properly signed, and a
        // refusal is due to their content.
        signedBody.signature = viewer->identity.sign(signedBody.body);
        h.initialZorvikStream = signedBody;
        return h;
    }
    // Settings the host accepts as they are; the tests copy them and spoil one field at a time, so
    // a refusal can be traced to that field.
    QualitySettings valid() {
        QualitySettings s;
        s.longEdge = 4096;
        s.fps = 60;
        s.bitrate = 15'000'000;
        s.zorvikStreamMode = true;
        s.zorvikStreamTransport = T::tcp;
        s.zorvikStreamClientFingerprint = Bytes(32, 7);
        return s;
    }
};

TEST_F(HostReadsStart, Checks) {
    EXPECT_EQ(host->readInitialStreamSettings(helloWith(valid())), valid());
    // Takes a generic check and hands it a pointer to the caught error. The static type survives
    // that way, and one helper serves both error classes.
    auto expectError = [&](const SignalHello& h, auto check, const char* name) {
        try {
            host->readInitialStreamSettings(h);
            ADD_FAILURE() << name << ": accepted";
        } catch (const IdentityError& e) {
            check(&e);
        } catch (const TransportError& e) {
            check(&e);
        }
    };
    // Called with either error type. The if constexpr is needed because the kinds are different
    // enums: an ordinary if would have to compile both comparisons for both types.
    auto wrongSession = [](auto* e) {
        if constexpr (std::is_same_v<decltype(e), const IdentityError*>) EXPECT_EQ(e->kind(), IdentityError::Kind::wrongSession);
        else ADD_FAILURE() << "transport error";
    };
    auto invalidPacket = [](auto* e) {
        if constexpr (std::is_same_v<decltype(e), const TransportError*>) EXPECT_EQ(e->kind(), TransportError::Kind::invalidPacket);
        else ADD_FAILURE() << "identity error";
    };
    // A start body has sequence 0 and the fixed recipient "sill-start". Anything else, even the
    // host's own fingerprint as recipient, is an envelope fault and gives wrongSession.
    expectError(helloWith(valid(), 1), wrongSession, "sequence 1");
    expectError(helloWith(valid(), 0, host->fingerprint()), wrongSession, "fingerprint recipient");
    // From here the envelope is right and the settings or their context are not, which gives a
    // TransportError instead.
    auto chroma = valid();
    chroma.chroma = VideoChroma::yuv444;
    expectError(helloWith(chroma), invalidPacket, "chroma");
    auto noMode = valid();
    noMode.zorvikStreamMode.reset();
    expectError(helloWith(noMode), invalidPacket, "no stream mode");
    auto files = helloWith(valid());
    // The flag lies outside the signed body, so setting it later leaves the signature valid; the
    // host refuses the pairing of a files-only hello with a stream start.
    files.filesOnly = true;
    expectError(files, invalidPacket, "files only");
    auto badSig = helloWith(valid());
    // Flips one bit and leaves the length alone, so the signature is well formed but no longer
    // matches the body.
    badSig.initialZorvikStream->signature[0] ^= 1;
    try {
        host->readInitialStreamSettings(badSig);
        ADD_FAILURE();
    } catch (const IdentityError& e) {
        EXPECT_EQ(e.kind(), IdentityError::Kind::invalidSignature);
    }
}

TEST_F(HostReadsStart, FilesOnlyViewerWithDisplayFitOnly) {
    viewer->localInitialDisplayFit = DisplayFitSelection{1920, 1080, true, std::nullopt};
    auto h = viewer->localHello("v");
    // Set on the finished hello, so the display-fit body made above is still in it. Unlike a
    // stream start, that body is ignored without an error when the viewer wants files only.
    h.filesOnly = true;
    EXPECT_FALSE(host->readInitialDisplayFit(h));
    host->acceptRemoteHello(h, std::nullopt, {}, true);
    // The host takes over the files-only choice from the viewer's hello; it was not set on the
    // host before.
    EXPECT_TRUE(host->filesOnly);
    EXPECT_FALSE(host->initialDisplayFit);
}

TEST_F(HostReadsStart, DisplayFitLimits) {
    // Builds a signed display-fit body with a free payload and, if wanted, spaces after its JSON.
    // Signing follows the padding, so the signature is right for the longer body too.
    auto withFit = [&](Bytes payload, size_t bodyPad) {
        auto h = viewer->localHello("v");
        SignalBody b{id, "initial-display-fit", viewer->nonce, 0, "initial-display-fit", std::move(payload)};
        SignedSignal s{b.encode(), {}};
        s.body.resize(s.body.size() + bodyPad, ' ');
        s.signature = viewer->identity.sign(s.body);
        h.initialDisplayFit = s;
        return h;
    };
    Bytes fit = DisplayFitSelection{1920, 1080, true, std::nullopt}.encode();
    Bytes big = fit;
    // Spaces go in before the closing brace, where JSON allows them. The text is filled to 512
    // bytes and the brace makes it 513, so it still parses and its length is the one thing wrong
    // with it.
    big.pop_back();
    while (big.size() < 512) big.push_back(' ');
    big.push_back('}');
    ASSERT_EQ(big.size(), 513u);
    try {
        host->readInitialDisplayFit(withFit(big, 0));
        ADD_FAILURE();
    } catch (const IdentityError& e) {
        EXPECT_EQ(e.kind(), IdentityError::Kind::wrongSession);
    }
    auto h = withFit(fit, 0);
    // Brings the signed body to 2049 bytes: an unpadded body of 300 would get 1749 spaces. The ids
    // have a fixed width, so the body built next has the same length as this one.
    const size_t pad = 2049 - h.initialDisplayFit->body.size();
    try {
        host->readInitialDisplayFit(withFit(fit, pad));
        ADD_FAILURE();
    } catch (const IdentityError& e) {
        // The signature does match here; an oversized body is reported under the same kind as a
        // bad one.
        EXPECT_EQ(e.kind(), IdentityError::Kind::invalidSignature);
    }
    try {
        // localHello drops a portrait size, so it is signed by hand. The envelope passes and the
        // value check refuses it, hence a TransportError.
        host->readInitialDisplayFit(withFit(DisplayFitSelection{1080, 1920, true, std::nullopt}.encode(), 0));
        ADD_FAILURE();
    } catch (const TransportError& e) {
        EXPECT_EQ(e.kind(), TransportError::Kind::invalidPacket);
    }
}

} // namespace

// The host's version keys, then the keys every hello carries, then the rest,
// in this order; the envelope reads by the Mac rules.
TEST(SignalHelloRecord, KeyOrderAndEnvelopeCoding) {
    // Members not set here must leave no key in the text, which is compared whole.
    SignalHello h;
    h.supportsFixedVideoVersion = 1;
    h.sessionID = *UUID::parse("A1A2A3A4-B1B2-4C1C-8D1D-E1E2E3E4E5E6");
    h.publicKey = Bytes{1};
    h.nonce = *UUID::parse("F1F2F3F4-0102-4304-8506-070809101112");
    h.name = "n";
    h.filesOnly = false;
    h.supportsZorvikStreamTransports = true;
    h.supportsS2Version = 1;
    h.supportsInitialS2 = true;
    // Bytes are written as base64, so a key of the single byte 1 becomes "AQ==". The transports
    // flag has the wire key "supportsSillTransports", which differs from the member's name and
    // must stay as it is for the other end.
    const std::string hello = R"({"supportsFixedVideoVersion":1,"sessionID":"A1A2A3A4-B1B2-4C1C-8D1D-E1E2E3E4E5E6",)"
                              R"("publicKey":"AQ==","nonce":"F1F2F3F4-0102-4304-8506-070809101112","name":"n",)"
                              R"("filesOnly":false,"supportsSillTransports":true,"supportsS2Version":1,"supportsInitialS2":true})";
    EXPECT_EQ(Platform::toString(h.encode()), hello);
    const auto message = SignalMessage::hello(h);
    // The message adds an outer object named after its case, with the content under "_0"; a signed
    // message has the same shape under "signed".
    EXPECT_EQ(Platform::toString(message.encode()), R"({"hello":{"_0":)" + hello + "}}");
    const auto back = SignalMessage::decode(message.encode());
    ASSERT_TRUE(back.asHello());
    EXPECT_EQ(*back.asHello(), h);
    EXPECT_EQ(back, message);
    const auto signedMessage = SignalMessage::signedSignal(SignedSignal{Bytes{1}, Bytes{2}});
    EXPECT_EQ(Platform::toString(signedMessage.encode()), R"({"signed":{"_0":{"body":"AQ==","signature":"Ag=="}}})");
    EXPECT_EQ(SignalMessage::decode(signedMessage.encode()).asSigned()->signature, Bytes{2});
    // An integer key written with an exponent is exactly an integer here.
    std::string exponent = Platform::toString(message.encode());
    // The 21 characters are the quoted key, 19 long, and ":1". The comma after them stays, so the
    // text remains valid JSON.
    exponent.replace(exponent.find(R"("supportsS2Version":1)"), 21, R"("supportsS2Version":1e0)");
    EXPECT_EQ(SignalMessage::decode(Platform::view(exponent)).asHello()->supportsS2Version, 1);
}
