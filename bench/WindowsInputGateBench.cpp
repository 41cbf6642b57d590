// The Windows viewer's input gate and one pointer move built, stamped and
// encoded through sendInput into a channel that keeps nothing, beside the
// same event built and encoded alone; prints each time per event and the ratio.
#include "WindowsRemoteClient/Protocol/ControlChannel.h"
#include "WindowsRemoteClient/Signalling/AuthenticatedSession.h"
#include "WindowsRemoteClient/Viewer/WindowsViewer.h"

#include "Platform/Core/Clock.h"
#include "Platform/Core/Crypto.h"
#include "Platform/Core/Settings.h"
#include "Platform/WebRTC/PeerConnection.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <unistd.h>

using namespace WindowsRemoteClient;

namespace {

constexpr int kEvents = 100'000;

// Encodes what it is given, as the peer's channel does, and drops it.
struct EncodingSink : WindowsSessionPeer, WindowsControlChannel {
    std::size_t bytes = 0;
    bool sendControl(const ControlMessage& m, std::string_view label) override {
        auto payload = controlPayload(m, label, 0);
        if (!payload) return false;
        bytes += payload->size();
        return true;
    }
    bool sendClipboard(const ControlMessage&) override { return false; }
    bool isControlChannelOpen() const override { return true; }
    void receiveSignal(const std::string&, const Bytes&) override {}
    void close() override {}
    void setTag(const std::string&) override {}
};

template <class F> double perEventNS(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kEvents; ++i) f(i);
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / kEvents;
}

} // namespace

int main() {
    const auto folder = std::filesystem::temp_directory_path() / ("windows-input-gate-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    Platform::UserDefaults defaults(folder / "defaults.json");
    auto environment = WindowsViewer::Environment::standard(defaults);
    environment.decode444Probe = [] { return false; };
    auto v = WindowsViewer::make(std::move(environment));
    v->canConnect = [] { return true; };
    v->requestedMode = "standard";
    auto sink = std::make_shared<EncodingSink>();
    auto session = AuthenticatedSession::make(DeviceIdentity::ephemeral(), UUID::random(),
                                              [sink](const WindowsPeerRequest&) -> std::shared_ptr<WindowsSessionPeer> { return sink; });
    session->transmit = [](const SignalMessage&) {};
    auto pc = Platform::Crypto::Ed25519PrivateKey::generate();
    SignalHello hello;
    hello.sessionID = session->sessionID();
    hello.publicKey = pc.publicKey();
    hello.nonce = UUID::random();
    hello.name = "Bench PC";
    v->session = session;
    session->acceptHello(hello, pc.publicKey(), {});

    SessionReady r;
    r.hostTimestampMS = Platform::wallSecondsSince1970() * 1000;
    r.videoTrackID = "video-1";
    r.displays = {Kaldrevian::RemoteDisplay{1, "Monitor", 1920, 1080}};
    r.geometry = Kaldrevian::DisplayGeometry{UUID::random(), 1, 0, 0, 1920, 1080, 1920, 1080};
    r.capabilities = Kaldrevian::SessionCapabilities{true, true, true, false, false, false};
    r.screenLocked = false;
    r.desktopInputVersion = 1;
    v->ready = r;
    v->connected = true;
    v->firstFrame = true;
    v->track = std::make_shared<Platform::WebRTC::RemoteVideoTrack>("video-1", std::vector<std::string>{});

    int open = 0;
    const double viewerNS = perEventNS([&](int i) {
        v->lastFrame = Platform::wallSecondsSince1970();
        open += v->inputAllowed();
        v->sendInput(InputKind::mouseMove, NormalizedPoint{(i % 1000) / 1000.0, 0.5});
    });
    std::size_t bareBytes = 0;
    std::uint64_t sequence = 0;
    const UUID sessionID = session->sessionID();
    const double bareNS = perEventNS([&](int i) {
        InputEvent e;
        e.sessionID = sessionID;
        e.epoch = r.geometry.epoch;
        e.sequence = ++sequence;
        e.kind = InputKind::mouseMove;
        e.createdAtMS = std::int64_t(Platform::wallSecondsSince1970() * 1000);
        e.point = NormalizedPoint{(i % 1000) / 1000.0, 0.5};
        bareBytes += ControlMessage{ControlMessage::Input{e}}.encode().size();
    });
    std::printf("gate open for %d of %d events; %zu and %zu bytes encoded\n", open, kEvents, sink->bytes, bareBytes);
    std::printf("%-44s %10.0f ns/event\n", "gate + sendInput(mouseMove) into the channel", viewerNS);
    std::printf("%-44s %10.0f ns/event\n", "bare: the InputEvent built and encoded", bareNS);
    std::printf("%-44s %10.2fx (target at most 1.3x)\n", "ratio", viewerNS / bareNS);
    v->stop("requested");
    std::filesystem::remove_all(folder);
    return open == kEvents && sink->bytes > 0 ? 0 : 1;
}
