// The viewer's peer against the scripted Windows PC: in-process through the
// real local-network route and signed session, and as the two programs a
// user runs (zorvik-windows-host-double and zorvik-windows-wire lan).
#include "WindowsRemoteClient/Signalling/AuthenticatedSession.h"
#include "Platform/Core/Bytes.h"
#include "WindowsRemoteClient/Signalling/SignalConnection.h"
#include "WindowsRemoteClient/Signalling/WindowsPairing.h"
#include "WindowsRemoteClient/Video/NativePeer.h"

#include "Platform/Core/Clock.h"
#include "Platform/Core/Json.h"
#include "Platform/Core/RunLoop.h"
#include "testing/ChildProcess.h"
#include "testing/ScriptedWindowsHost.h"
#include "testing/TempDir.h"
#include "testing/WindowsPictureCheck.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

using namespace WindowsRemoteClient;
using Platform::MainActor::loop;
using Platform::seconds;
using Testing::ScriptedWindowsHost;

namespace {

// A viewer wired as the controller wires it, over the real route to the host double.
struct Viewer {
    // Declared first, so it is built before the connection that needs its port and destroyed after
    // the peer, connection and session.
    ScriptedWindowsHost host;
    std::shared_ptr<AuthenticatedSession> session;
    std::shared_ptr<SignalConnection> connection;
    std::shared_ptr<NativePeer> peer;
    // Errors gathers session failures, connection ends and exceptions as text. The waits below
    // stop as soon as it holds something. Records holds the host's JSON lines.
    std::vector<std::string> errors, records;
    std::vector<ControlMessage> control;
    // Guards frames alone: the video callback appends under it, so a test must hold it while
    // reading. The other vectors are filled without a lock.
    std::mutex framesLock;
    std::vector<ZorvikStreamVideoFrame> frames;

    // Port 0 lets the system choose a free port, which host.port() then supplies to the transport.
    // The callbacks capture this, so a Viewer must not be copied or moved, and all of them are set
    // before connection->start().
    explicit Viewer(ScriptedWindowsHost::Script script) : host("127.0.0.1", 0, std::move(script)) {
        NativePeer::setLocalAddresses({"127.0.0.1"});
        host.onRecord = [this](const std::string& line) { records.push_back(line); };
        session = AuthenticatedSession::make(DeviceIdentity::ephemeral(), UUID::random(), NativePeer::factory());
        connection = SignalConnection::make(
            makeLANSignalTransport("127.0.0.1", host.port(), makeLANSignalingParameters(host.keyText())));
        // Session and connection feed each other: signed output leaves here, and onMessage below
        // hands the replies back. The lambda reads the member when called.
        session->transmit = [this](const SignalMessage& m) { connection->send(m); };
        session->onFailure = [this](const std::string& t) { errors.push_back("failure: " + t); };
        // The session creates the peer through the factory, so the peer field is null until this
        // runs. Tests wait for it before using it.
        session->onPeer = [this](const std::shared_ptr<WindowsSessionPeer>& p) {
            peer = std::dynamic_pointer_cast<NativePeer>(p);
            // Read from the host's copy, because the constructor's script parameter has been moved
            // from and is gone by the time this runs. Mode "s2" with noS2 set gives false, which
            // selects the paced run.
            peer->windowsS2 = this->host.script().mode == "s2" && !this->host.script().noS2;
            peer->onControl = [this](const ControlMessage& m, bool) { control.push_back(m); };
            // The receiver gets its video callback before start, so no frame can arrive without a
            // place to go.
            peer->onWindowsZorvikStreamOffer = [this](const WindowsZorvikStreamOffer& o) {
                auto receiver = peer->windowsZorvikStream();
                receiver->setOnVideo([this](const ZorvikStreamVideoFrame& f) {
                    std::lock_guard l(framesLock);
                    frames.push_back(f);
                });
                receiver->start(o.id, false, false, false, o.presentation == "s2");
            };
        };
        connection->onMessage = [this](const SignalMessage& m) {
            try {
                // The hello is accepted against the host's own public key, and signed messages go
                // to the session. Other kinds are ignored. An exception becomes an entry in
                // errors, so a waiting test ends early with its text.
                if (auto* h = m.asHello()) session->acceptHello(*h, host.publicKey(), {});
                else if (auto* s = m.asSigned()) session->receive(*s);
            } catch (const std::exception& e) {
                errors.push_back(e.what());
            }
        };
        connection->onEnd = [this](const std::string& r) { errors.push_back("end: " + r); };
        connection->onReady = [this] { connection->send(SignalMessage::hello(session->makeHello("Zorvik iPhone"))); };
        connection->start();
    }
    // Closes the session before its transport, then drains the loop while the members that queued
    // callbacks touch still exist.
    ~Viewer() {
        session->close();
        connection->stop();
        loop().drain();
    }
    std::size_t frameCount() {
        std::lock_guard l(framesLock);
        return frames.size();
    }
    // Looks through everything received so far and removes nothing, so a message that came before
    // the wait began still counts.
    template <class C> bool got() const {
        return std::any_of(control.begin(), control.end(), [](const ControlMessage& m) { return m.as<C>() != nullptr; });
    }
};

} // namespace

TEST(WindowsPeerHostDouble, AnswersAndRecordsControlMessages) {
    ScriptedWindowsHost::Script script;
    script.webrtc = true;
    script.mode = "s2";
    script.noS2 = true; // the paced backlog
    Viewer v(script);
    // An error also ends the wait, so a failed handshake shows its text at the next assertion
    // instead of using up the 30 s.
    ASSERT_TRUE(loop().runUntil([&] { return (v.peer && v.peer->isControlChannelOpen()) || !v.errors.empty(); }, seconds(30)));
    // The streamed text is evaluated only when the assertion fails, so errors[0] is not read from
    // an empty vector.
    ASSERT_TRUE(v.errors.empty()) << v.errors[0];
    ASSERT_TRUE(loop().runUntil([&] { return v.got<ControlMessage::Ready>(); }, seconds(15))) << "the PC sends its ready";
    ASSERT_TRUE(loop().runUntil([&] { return v.peer->channel("clipboard") && v.peer->channel("pointer-fast"); }, seconds(15)));
    // The send itself is the condition: it is tried again until it returns true, which allows for
    // a channel that exists but cannot send yet.
    ASSERT_TRUE(loop().runUntil([&] { return v.peer->sendClipboard(ControlMessage{ControlMessage::ClipboardText{UUID(), "secret words"}}); },
                                seconds(15)));

    const UUID session = v.session->sessionID();
    WindowsInputClockProbe probe{session, UUID::random(), UUID::random()};
    ScreenSharingRequest sharing{};
    InputEvent move;
    move.sessionID = session;
    move.kind = Kaldrevian::InputKind::mouseMove;
    move.sequence = 7;
    ASSERT_TRUE(v.peer->sendControl(ControlMessage{ControlMessage::ClockProbe{probe}}, "control-reliable"));
    ASSERT_TRUE(v.peer->sendControl(ControlMessage{ControlMessage::ScreenSharing{sharing}}, "control-reliable"));
    ASSERT_TRUE(v.peer->sendControl(ControlMessage{ControlMessage::EndSession{session}}, "control-reliable"));
    ASSERT_TRUE(loop().runUntil([&] { return v.peer->sendControl(ControlMessage{ControlMessage::Input{move}}, "pointer-fast"); },
                                seconds(15)));
    // Waits for all three answers together, so their order of arrival does not matter.
    ASSERT_TRUE(loop().runUntil([&] {
        return v.got<ControlMessage::ClockSample>() && v.got<ControlMessage::ScreenSharingChanged>() && v.got<ControlMessage::SessionEnded>();
    }, seconds(15)));
    for (const auto& m : v.control)
        if (auto* s = m.as<ControlMessage::ClockSample>()) {
            EXPECT_EQ(s->_0.requestID, probe.requestID);
            EXPECT_TRUE(s->_0.hostReceivedMonotonicUS);
            EXPECT_GT(s->_0.hostSentMS, 0);
        }
    // Five messages were sent above: clipboard, clock probe, screen sharing, end of session and
    // input. Each is looked up below by its case, not by position.
    ASSERT_TRUE(loop().runUntil([&] { return v.records.size() >= 5; }, seconds(15)));
    // Returns the first record whose "case" matches, or nullopt. Records without a "case" are
    // passed over.
    auto find = [&](const std::string& caseKey) -> std::optional<Platform::Json::Value> {
        for (const auto& line : v.records) {
            auto j = Platform::Json::parse(line);
            if (j.find("case") && j.find("case")->asString() == caseKey) return j;
        }
        return std::nullopt;
    };
    auto input = find("input");
    ASSERT_TRUE(input);
    EXPECT_EQ(input->find("kind")->asString(), "mouseMove");
    EXPECT_EQ(input->find("sequence")->asInt64(), 7);
    EXPECT_EQ(input->find("label")->asString(), "pointer-fast");
    auto clip = find("clipboardText");
    ASSERT_TRUE(clip);
    // "secret words" is 12 bytes long, so the recorded size must cover more than the bare text.
    EXPECT_GT(clip->find("bytes")->asInt64(), 12);
    for (const auto& line : v.records) EXPECT_EQ(line.find("secret"), std::string::npos) << "no payload in a record";
    EXPECT_TRUE(find("inputClockProbe") && find("screenSharing") && find("endSession"));

    // The paced picture reaches the receiver and decodes to the PC's desktop.
    ASSERT_TRUE(loop().runUntil([&] { return v.frameCount() >= 5; }, seconds(60)));
    Testing::WindowsFrameCheck check;
    std::vector<ZorvikStreamVideoFrame> got;
    {
        // Copies under the lock and checks the copy, so the video callback is not held up while
        // pictures are examined.
        std::lock_guard l(v.framesLock);
        got = v.frames;
    }
    for (const auto& f : got) check.add(f);
    // Every frame must decode, but only half must match the desktop: with 5 frames, 5 / 2 = 2
    // matches are enough.
    EXPECT_EQ(check.decoded, got.size());
    EXPECT_GE(check.passed, got.size() / 2);
    ASSERT_TRUE(v.host.pcPeer());
    // Without this, an empty list would let the relay check below pass without testing anything.
    ASSERT_FALSE(v.host.pcPeer()->viewerCandidateTypes().empty());
    for (const auto& t : v.host.pcPeer()->viewerCandidateTypes()) EXPECT_NE(t, "relay");
}

namespace {

struct ModeRun {
    std::string mode;
    bool noS2;
    std::string videoLabel; // empty: a WebRTC track
    std::string offerMode;
    // Empty skips the replay at the end of the test, as in the track mode.
    std::string receiveMode; // of the capture replay
};

// Binary mode keeps the capture's bytes unchanged. A file that cannot be opened gives an empty
// string.
std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// GoogleTest finds this by argument-dependent lookup and names a failing parameter with it, for
// example "s2 --no-s2".
void PrintTo(const ModeRun& r, std::ostream* os) { *os << r.mode << (r.noS2 ? " --no-s2" : ""); }

class WindowsPeerPrograms : public ::testing::TestWithParam<ModeRun> {};

} // namespace

// One run per mode of the two programs as a user starts them: the viewer
// reports the connected peer, the channels, the offer and checked pictures;
// the capture of the double replays through the receiver.
TEST_P(WindowsPeerPrograms, ConnectAndDeliverPictures) {
    const auto& run = GetParam();
    Testing::TempDir dir;
    // The host's 300 s outlast the 120 s allowed to the viewer program, so the host should not end
    // first. Its real port is read from its output.
    std::vector<std::string> hostArgs{ZORVIK_WINDOWS_HOST_DOUBLE, "--listen", "127.0.0.1:0", "--link-file", (dir / "link").string(),
                                      "--mode", run.mode, "--capture", (dir / "capture.bin").string(), "--record",
                                      (dir / "record.jsonl").string(), "--seconds", "300"};
    if (run.noS2) hostArgs.push_back("--no-s2");
    Testing::Child host(hostArgs, dir / "host.txt");
    ASSERT_TRUE(host.waitFor("pc key ")) << host.output();
    std::smatch m;
    const std::string out = host.output();
    // Captures the port and the base64 key, and needs the two lines to follow each other directly.
    static const std::regex listening("listening on 127\\.0\\.0\\.1:([0-9]+)\\npc key ([A-Za-z0-9+/=]+)\\n");
    ASSERT_TRUE(std::regex_search(out, m, listening)) << out;
    const std::string port = m[1], pcKey = m[2];
    std::string link = readFile(dir / "link");
    while (!link.empty() && link.back() == '\n') link.pop_back();
    // After its prefix the link is base64 of a JSON object. The trailing newline is removed first
    // so that only the encoded text is decoded.
    auto json = Platform::base64Decode(std::string_view(link).substr(kPairingLinkPrefix.size()));
    ASSERT_TRUE(json);
    {
        // The inner scope closes the file, so the key is flushed to disk before the viewer program
        // reads it.
        std::ofstream key(dir / "key");
        key << Platform::Json::parse(*json).find("key")->asString() << "\n";
    }
    std::vector<std::string> wireArgs{ZORVIK_WINDOWS_WIRE, "lan", "--address", "127.0.0.1", "--port", port, "--key-file", (dir / "key").string(),
                                      "--pc-key", pcKey, "--mode", run.mode, "--seconds", "8"};
    const bool metrics = run.videoLabel.empty();
    if (metrics) wireArgs.push_back("--metrics");
    Testing::Child wire(wireArgs, dir / "wire.txt");
    auto status = wire.wait(std::chrono::seconds(120));
    ASSERT_TRUE(status) << wire.output();
    const std::string said = wire.output();
    EXPECT_EQ(*status, 0) << said << "\n" << host.output();
    EXPECT_NE(said.find("\npeer connected\n"), std::string::npos) << said;
    EXPECT_NE(said.find("\npc ready\n"), std::string::npos) << said;
    std::smatch channels;
    ASSERT_TRUE(std::regex_search(said, channels, std::regex("\nchannels ([a-z0-9,-]+)\n"))) << said;
    // The five names must stand side by side in this order. A channel listed between them would
    // fail the check.
    EXPECT_NE(channels[1].str().find("control-reliable,file-transfer,files,media-library,pointer-fast"), std::string::npos);
    if (!run.videoLabel.empty()) {
        EXPECT_NE(channels[1].str().find(run.videoLabel), std::string::npos) << said;
        EXPECT_NE(said.find("\noffer mode=" + run.offerMode + " "), std::string::npos) << said;
    } else {
        EXPECT_EQ(said.find("offer mode="), std::string::npos) << "a track needs no stream offer";
    }
    std::smatch frames;
    ASSERT_TRUE(std::regex_search(said, frames, std::regex("\nframes delivered=([0-9]+) pictures=([0-9]+)\n"))) << said;
    EXPECT_GT(std::stoul(frames[2]), 0u) << said;
    // Doubling avoids rounding down: 101 delivered frames need 51 pictures, since 50 * 2 = 100
    // falls short.
    EXPECT_GE(std::stoul(frames[2]) * 2, std::stoul(frames[1])) << "most pictures are the PC's desktop";
    // The connection's round trip as the latency readout shows it (fresh within the last 5 s of the run).
    EXPECT_TRUE(std::regex_search(said, std::regex("\nlatency 연결 왕복 RTT ([0-9]+\\.[0-9] ms|미측정)\n"))) << said;

    if (metrics) {
        // The statistics of the PC's track and the peer's diagnostics at the end.
        EXPECT_TRUE(std::regex_search(said, std::regex("\nmetrics type=Direct resolution=1280×720 fps=[0-9.]+ mbps=[0-9.a-z]+ path=[^\n ]+\n"
                                                       "연결 왕복 RTT [^\n]+\n")))
            << said;
        EXPECT_NE(said.find("\ndiagnostics:\n연결 상태 2 / ICE "), std::string::npos) << said;
        EXPECT_NE(said.find("\n제어 채널 열림 / 선택 경로 Direct\n접속 진단 "), std::string::npos) << said;
    }
    if (run.receiveMode.empty()) return;
    const std::string capture = readFile(dir / "capture.bin");
    // More than 40 bytes means that something follows the 4 skipped bytes and the 36 characters
    // used as the offer id.
    ASSERT_GT(capture.size(), 40u);
    const std::string offer = capture.substr(4, 36);
    // Runs through a shell because the capture reaches the program by input redirection.
    Testing::Child replay({"/bin/sh", "-c", std::string(ZORVIK_WINDOWS_WIRE) + " receive --mode " + run.receiveMode + " --offer " + offer + " < " +
                                              (dir / "capture.bin").string()},
                          dir / "replay.txt");
    auto replayed = replay.wait(std::chrono::seconds(120));
    ASSERT_TRUE(replayed);
    EXPECT_EQ(*replayed, 0) << replay.output().substr(0, 2000);
    EXPECT_NE(replay.output().find("frame key=true"), std::string::npos) << replay.output().substr(0, 2000);
}

// The two "s2" rows differ in noS2, which changes the expected video label and makes the capture
// replay as "paced" instead of "s2".
INSTANTIATE_TEST_SUITE_P(Modes, WindowsPeerPrograms,
                         ::testing::Values(ModeRun{"standard", false, "", "", ""},
                                           ModeRun{"s2", false, "sill-hevc-s2-v2", "sillWebRTC", "s2"},
                                           ModeRun{"s2", true, "sill-hevc", "sillWebRTC", "paced"},
                                           ModeRun{"testS", false, "sill-realtime-v1", "realtimeHEVC", "realtime"}),
                         [](const auto& info) {
                             // Test names must be unique and alphanumeric, so the second "s2" run
                             // becomes "s2NoS2".
                             return info.param.mode + (info.param.noS2 ? "NoS2" : "");
                         });

// The 120 s watch against a PC that completes the hellos and never offers
// (the double's --no-offer), in virtual time.
TEST(WindowsPeerHostDouble, APCThatNeverOffersEndsTheWatchAt120Seconds) {
    // Installed before the Viewer, so the peer's start time and its timers both use virtual time.
    Platform::ScopedVirtualClock clock;
    ScriptedWindowsHost::Script script; // no peer: the hellos only
    Viewer v(script);
    ASSERT_TRUE(loop().runUntil([&] { return v.peer != nullptr || !v.errors.empty(); }, seconds(30)));
    ASSERT_TRUE(v.peer) << v.errors[0];
    // 119.9 s stays just under the limit, and the further 0.2 s brings the total to 120.1 s, past
    // it.
    loop().advance(Platform::seconds(119.9));
    EXPECT_TRUE(v.errors.empty()) << v.errors[0];
    loop().advance(Platform::seconds(0.2));
    ASSERT_EQ(v.errors.size(), 1u);
    const std::string expected = "failure: 120초 동안 상대 기기의 연결 정보를 받지 못했어요. 상대 앱 또는 연결 정보 전달 단계에서 멈췄어요.\nWebRTC ";
    // rfind at position 0 is a starts-with test, so whatever follows "WebRTC " may vary.
    EXPECT_EQ(v.errors[0].rfind(expected, 0), 0u) << v.errors[0];
    loop().advance(Platform::seconds(30));
    EXPECT_EQ(v.errors.size(), 1u) << "it fires once";
}
