// zorvik-windows-wire: checks Windows protocol records from outside, a test
// tool beside the tests (not part of the product).
//
//   zorvik-windows-wire ready < record.json
//   zorvik-windows-wire offer < offer.json
//   zorvik-windows-wire display-configuration < record.json
//   zorvik-windows-wire hello --mode s2|testS|standard [--files-only] [--stored-edge N] [--refresh HZ]
//                             [--low-power] [--chroma 444] [--decode444]
//   zorvik-windows-wire control --label LABEL < message.json
//   zorvik-windows-wire input < event.json
//   zorvik-windows-wire s2-answer < {"record":{…},"context":{"s2Accepted":…,"sessionID":…,"readyEpoch":…,
//                                     "offerID":…},"receiverAgrees":true|false}
//   zorvik-windows-wire hello-check --route lan|account|code --mode MODE --key B64 --session UUID
//                                   [--files-only] < pc-hello.json
//   zorvik-windows-wire preferences --defaults FILE [--owner TEXT --key B64 | --anonymous-key B64] [--mode M]
//   zorvik-windows-wire video-options [--frame-rates LIST] [--bitrates LIST] [--mode M] [--screen HZ]
//                                     [--low-power] [--ceiling BPS]
//   zorvik-windows-wire lan --address A --port P --key-file F --pc-key B64 [--mode M] [--seconds N [--metrics]]
//   zorvik-windows-wire receive --mode paced|realtime|s2 --offer UUID < capture.bin
//   zorvik-windows-wire advanced-allows --field NAME --value N < ready.json
//   zorvik-windows-wire advanced-request --field NAME --value N < ready.json
//   zorvik-windows-wire permissions < {"update":…,"sessionID":…,"lastSequence":N,"ready":…,"sessionModesNegotiated":…}
//   zorvik-windows-wire key --version V [--extension E] --code N|0xNN
//   zorvik-windows-wire failure-text | video-mode | viewer …   (testing/WindowsViewerWire.cpp)
#include "WindowsRemoteClient/Protocol/ChannelRouting.h"
#include "WindowsRemoteClient/Protocol/DisplayConfiguration.h"
#include "WindowsRemoteClient/Protocol/InputEvent.h"
#include "WindowsRemoteClient/Protocol/S2Control.h"
#include "WindowsRemoteClient/Protocol/SignalHello.h"
#include "WindowsRemoteClient/Settings/VideoModes.h"
#include "WindowsRemoteClient/Session/VideoConfiguration.h"
#include "WindowsRemoteClient/Settings/VideoPreferences.h"
#include "WindowsRemoteClient/Signalling/AuthenticatedSession.h"
#include "WindowsRemoteClient/Signalling/ConnectionLatencyOverlay.h"
#include "WindowsRemoteClient/Signalling/SignalConnection.h"
#include "WindowsRemoteClient/Video/NativePeer.h"
#include "WindowsRemoteClient/Video/StreamReceiver.h"
#include "testing/WindowsPictureCheck.h"
#include "testing/WindowsViewerWire.h"

#include "Platform/Core/Clock.h"
#include "Platform/Core/Crypto.h"
#include "Platform/Core/RunLoop.h"
#include "Platform/Core/Settings.h"

#include <fmt/format.h>

#include <atomic>
#include <charconv>
#include <mutex>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

using namespace WindowsRemoteClient;

namespace {

int usage() {
    std::cerr << "usage: zorvik-windows-wire ready|offer|display-configuration|input < record.json\n"
                 "       zorvik-windows-wire control --label LABEL < message.json\n"
                 "       zorvik-windows-wire s2-answer < {\"record\":…,\"context\":…,\"receiverAgrees\":…}\n"
                 "       zorvik-windows-wire hello --mode s2|testS|standard [--files-only] [--stored-edge N] [--refresh HZ]\n"
                 "                                 [--low-power] [--chroma 444] [--decode444]\n"
                 "       zorvik-windows-wire hello-check --route lan|account|code --mode MODE --key B64 --session UUID\n"
                 "                                       [--files-only] < pc-hello.json\n"
                 "       zorvik-windows-wire preferences --defaults FILE [--owner TEXT --key B64 | --anonymous-key B64]\n"
                 "                                       [--mode M]\n"
                 "       zorvik-windows-wire video-options [--frame-rates LIST] [--bitrates LIST] [--mode M] [--screen HZ]\n"
                 "                                         [--low-power] [--ceiling BPS]\n"
                 "       zorvik-windows-wire lan --address A --port P --key-file F --pc-key B64 [--mode M] [--seconds N [--metrics]]\n"
                 "       zorvik-windows-wire receive --mode paced|realtime|s2 --offer UUID < capture.bin\n"
                 "       zorvik-windows-wire advanced-allows|advanced-request --field NAME --value N < ready.json\n"
                 "       zorvik-windows-wire permissions < {\"update\":…,\"sessionID\":…,\"lastSequence\":N,\"ready\":…,\n"
                 "                                          \"sessionModesNegotiated\":…}\n"
                 "       zorvik-windows-wire key --version V [--extension E] --code N|0xNN\n";
    return 2;
}

std::string readStdin() { return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()); }
const char* yes(bool b) { return b ? "true" : "false"; }

struct Options {
    std::map<std::string, std::string> values;
    std::vector<std::string> flags;
    bool has(const std::string& f) const { return std::find(flags.begin(), flags.end(), f) != flags.end(); }
    std::optional<std::string> value(const std::string& k) const {
        auto it = values.find(k);
        return it == values.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
};

std::optional<Options> parseOptions(int argc, char** argv, std::initializer_list<const char*> valued) {
    Options o;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (std::find_if(valued.begin(), valued.end(), [&](const char* v) { return a == v; }) != valued.end()) {
            if (i + 1 >= argc) return std::nullopt;
            o.values[a] = argv[++i];
        } else if (a.rfind("--", 0) == 0) {
            o.flags.push_back(a);
        } else {
            return std::nullopt;
        }
    }
    return o;
}

// A comma-separated list of integers; none for anything else.
std::optional<std::vector<std::int64_t>> integerList(const std::string& text) {
    std::vector<std::int64_t> out;
    std::size_t at = 0;
    while (at <= text.size() && !text.empty()) {
        auto end = text.find(',', at);
        if (end == std::string::npos) end = text.size();
        std::int64_t v = 0;
        auto part = std::string_view(text).substr(at, end - at);
        auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
        if (ec != std::errc() || p != part.data() + part.size() || part.empty()) return std::nullopt;
        out.push_back(v);
        at = end + 1;
    }
    return out;
}

std::string listText(const std::vector<std::int64_t>& list) {
    if (list.empty()) return "none";
    std::string out;
    for (auto v : list) out += (out.empty() ? "" : ",") + std::to_string(v);
    return out;
}

int videoOptions(const Options& o) {
    for (const auto& f : o.flags)
        if (f != "--low-power") return usage();
    std::optional<std::vector<std::int64_t>> rates, bitrates;
    if (auto t = o.value("--frame-rates")) {
        if (!(rates = integerList(*t))) return usage();
    }
    if (auto t = o.value("--bitrates")) {
        if (!(bitrates = integerList(*t))) return usage();
    }
    std::int64_t screen = 60, ceiling = 100'000'000;
    for (auto [key, out] : {std::pair{"--screen", &screen}, std::pair{"--ceiling", &ceiling}})
        if (auto t = o.value(key)) {
            auto v = integerList(*t);
            if (!v || v->size() != 1) return usage();
            *out = v->front();
        }
    const std::string mode = o.value("--mode").value_or("s2");
    auto offeredRates = mode == "realtimeHEVC" ? realtimeFrameRateOptions(rates, screen, o.has("--low-power"))
                                               : hostFrameRateOptions(rates);
    std::cout << "frame rates " << listText(offeredRates) << "\n";
    std::cout << "bitrates " << listText(bitrateOptions(bitrates, mode, ceiling)) << "\n";
    return 0;
}

int preferences(const Options& o) {
    auto file = o.value("--defaults");
    auto owner = o.value("--owner");
    auto key = o.value("--key");
    auto anonymous = o.value("--anonymous-key");
    if (!file || !o.flags.empty() || owner.has_value() != key.has_value() || (key && anonymous)) return usage();
    std::optional<std::string> prefix;
    if (key || anonymous) {
        auto bytes = Platform::base64Decode(key ? *key : *anonymous);
        if (!bytes) return usage();
        prefix = key ? WindowsVideoPreferences::hostKey(*owner, *bytes) : WindowsVideoPreferences::anonymousHostKey(*bytes);
    }
    Platform::UserDefaults defaults(*file);
    WindowsVideoPreferences store(defaults);
    const auto mode = store.mode(prefix);
    const auto requested = o.value("--mode").value_or(mode);
    std::cout << "prefix " << prefix.value_or("none") << "\n";
    std::cout << "mode " << mode << "\n";
    std::optional<WindowsVideoSettings> settings;
    std::optional<std::uint32_t> display;
    WindowsAutomaticVideoLimits limits = WindowsVideoPreferences::defaultLimits;
    bool automaticBitrate = true;
    if (prefix) { // without a prefix nothing is kept per PC
        settings = store.videoSettings(*prefix, requested);
        display = store.displayID(*prefix, requested);
        limits = store.automaticLimits(*prefix, requested);
        automaticBitrate = store.automaticBitrateEnabled(*prefix, requested);
    }
    if (settings)
        std::cout << "settings " << settings->longEdge << "/" << settings->fps << "/" << settings->bitrate << " display "
                  << (display ? std::to_string(*display) : "none") << "\n";
    else
        std::cout << "settings none\n";
    std::cout << "limits " << limits.longEdge << "/" << limits.fps << "/" << limits.bitrate << "\n";
    std::cout << "automatic bitrate " << (automaticBitrate ? "on" : "off") << "\n";
    return 0;
}

int hello(const Options& o) {
    auto mode = o.value("--mode");
    if (!mode) return usage();
    for (const auto& f : o.flags)
        if (f != "--files-only" && f != "--low-power" && f != "--decode444") return usage();
    auto env = WindowsHelloEnvironment::system();
    if (auto hz = o.value("--refresh")) env.mainDisplayRefreshHz = [v = std::stod(*hz)] { return std::optional<double>(v); };
    if (o.has("--low-power")) env.lowPowerMode = [] { return true; };
    if (auto chroma = o.value("--chroma"))
        env.userDefaultString = [c = *chroma](std::string_view key) {
            return key == "viewer.chroma" ? std::optional<std::string>(c) : std::nullopt;
        };
    std::optional<WindowsAutomaticLimits> limits;
    if (auto edge = o.value("--stored-edge")) limits = WindowsAutomaticLimits{std::stoll(*edge), 60, 10'000'000};
    auto request = makeHelloRequest(*mode, o.has("--files-only"), limits, false, o.has("--decode444"), env);
    auto key = Platform::Crypto::Ed25519PrivateKey::generate();
    auto h = buildViewerHello(UUID::random(), key.publicKey(), UUID::random(), request,
                              [&key](ByteView b) { return key.sign(b); });
    std::cerr << "public key " << Platform::base64Encode(key.publicKey()) << "\n";
    std::cout << encodeText(SignalMessage::hello(std::move(h))) << "\n";
    return 0;
}

int helloCheck(const Options& o) {
    auto route = o.value("--route"), mode = o.value("--mode"), keyText = o.value("--key"), session = o.value("--session");
    if (!route || !mode || !keyText || !session) return usage();
    WindowsSignalRoute r;
    if (*route == "lan") r = WindowsSignalRoute::localNetwork;
    else if (*route == "account") r = WindowsSignalRoute::account;
    else if (*route == "code") r = WindowsSignalRoute::code;
    else return usage();
    auto key = Platform::base64Decode(*keyText);
    auto sessionID = UUID::parse(*session);
    if (!key || !sessionID) return usage();
    const std::string text = readStdin();
    SignalHello pc;
    try {
        auto j = parseJson(text);
        // Either the bare hello or the envelope around it.
        if (j.isObject() && j.find("hello")) {
            auto m = Wire::decodeValue<SignalMessage>(j);
            if (!m.asHello()) throw DecodingError("not a hello");
            pc = *m.asHello();
        } else {
            pc = Wire::decodeValue<SignalHello>(j);
        }
    } catch (const DecodingError& e) {
        std::cout << "decode error: " << e.what() << "\n";
        return 1;
    }
    try {
        auto res = WindowsHelloCheck::check({pc, r, *mode, o.has("--files-only"), *key, *sessionID});
        std::cout << "accepted s2=" << yes(res.s2Accepted) << " realtime=" << yes(res.realtimeHEVCSettingsAccepted)
                  << " deadline=" << yes(res.realtimeKeyframeDeadlineAccepted)
                  << " negotiated=" << yes(res.sessionModesNegotiated) << "\n";
        if (res.notice) std::cout << "notice: " << *res.notice << "\n";
        return 0;
    } catch (const Platform::Error& e) {
        std::cout << e.localizedDescription() << "\n";
        return 1;
    }
}

template <class T> std::optional<T> readRecord() {
    try {
        return decode<T>(readStdin());
    } catch (const DecodingError& e) {
        std::cout << "decode error: " << e.what() << "\n";
        return std::nullopt;
    }
}

// The S2 rules on a PC record; the stream receiver's fallback answer is given
// in the input, since this tool runs no receiver.
struct S2Input {
    struct Context {
        bool s2Accepted = false;
        std::optional<UUID> sessionID, readyEpoch, offerID;
        static auto wireFields() {
            using C = Context;
            return std::tuple{Wire::field("s2Accepted", &C::s2Accepted), Wire::field("sessionID", &C::sessionID),
                              Wire::field("readyEpoch", &C::readyEpoch), Wire::field("offerID", &C::offerID)};
        }
        bool operator==(const Context&) const = default;
    };
    WindowsS2Control record;
    Context context;
    std::optional<bool> receiverAgrees;
    static auto wireFields() {
        return std::tuple{Wire::field("record", &S2Input::record), Wire::field("context", &S2Input::context),
                          Wire::field("receiverAgrees", &S2Input::receiverAgrees)};
    }
    bool operator==(const S2Input&) const = default;
};

int s2Answer() {
    auto in = readRecord<S2Input>();
    if (!in) return 1;
    WindowsS2Context c{in->context.s2Accepted, in->context.sessionID, in->context.readyEpoch, in->context.offerID};
    const bool agrees = in->receiverAgrees.value_or(false);
    auto answer = WindowsS2Rules::answer(c, in->record, [agrees](std::uint64_t, std::uint64_t, std::uint64_t) { return agrees; });
    std::cout << (answer ? encodeText(*answer) : std::string("none")) << "\n";
    return 0;
}

// A permission update of the PC judged against the session it would reach.
struct PermissionsInput {
    WindowsPermissions update;
    UUID sessionID;
    std::optional<std::uint64_t> lastSequence;
    std::optional<SessionReady> ready;
    std::optional<bool> sessionModesNegotiated;
    static auto wireFields() {
        using P = PermissionsInput;
        return std::tuple{Wire::field("update", &P::update), Wire::field("sessionID", &P::sessionID),
                          Wire::field("lastSequence", &P::lastSequence), Wire::field("ready", &P::ready),
                          Wire::field("sessionModesNegotiated", &P::sessionModesNegotiated)};
    }
    bool operator==(const PermissionsInput&) const = default;
};

int permissions() {
    auto in = readRecord<PermissionsInput>();
    if (!in) return 1;
    const WindowsPermissionsContext c{in->sessionID, in->lastSequence.value_or(0), in->ready ? &*in->ready : nullptr,
                                      in->sessionModesNegotiated.value_or(false)};
    const auto j = WindowsPermissions::judge(in->update, c);
    using V = WindowsPermissionsVerdict;
    std::cout << "verdict=" << (j.verdict == V::take ? "take" : j.verdict == V::takeFilesOnly ? "takeFilesOnly" : "drop")
              << " files=" << yes(j.takesFiles) << " ready=" << yes(j.updatesReady)
              << " withdrawsClipboard=" << yes(j.withdrawsClipboard) << " withdrawsControl=" << yes(j.withdrawsControl) << "\n";
    return 0;
}

// Whether a key code may be sent under a keyboard contract.
int key(const Options& o) {
    auto number = [](const std::optional<std::string>& t) -> std::optional<std::int64_t> {
        if (!t) return std::nullopt;
        std::int64_t v = 0;
        const int base = t->rfind("0x", 0) == 0 ? 16 : 10;
        const char* from = t->data() + (base == 16 ? 2 : 0);
        auto [p, ec] = std::from_chars(from, t->data() + t->size(), v, base);
        if (ec != std::errc() || p != t->data() + t->size()) return std::nullopt;
        return v;
    };
    auto version = number(o.value("--version")), extension = number(o.value("--extension")), code = number(o.value("--code"));
    if (!version || !code || *code < 0 || *code > 0xFFFF || !o.flags.empty()) return usage();
    std::cout << "supported="
              << yes(WindowsKeyboardContract::supports(std::uint16_t(*code), *version, extension.value_or(0))) << "\n";
    return 0;
}

// What the peer and the viewer's dispatcher do with one received message.
int control(const Options& o) {
    auto label = o.value("--label");
    if (!label || !o.flags.empty()) return usage();
    const std::string text = readStdin();
    auto decision = WindowsChannelRouting::route(*label, Platform::view(text));
    if (auto* c = std::get_if<WindowsChannelRouting::Control>(&decision)) {
        std::cout << "case=" << c->message.caseKey()
                  << " dispatch=" << (WindowsControlDispatch::admits(c->message, c->viaPointerFast) ? "act" : "drop") << "\n";
    } else if (auto* f = std::get_if<WindowsChannelRouting::Failure>(&decision)) {
        std::cout << f->text << "\n";
        return 1;
    } else if (std::holds_alternative<WindowsChannelRouting::Clipboard>(decision)) {
        std::cout << "routed=clipboard\n";
    } else if (std::holds_alternative<WindowsChannelRouting::Drop>(decision)) {
        std::cout << "routed=drop\n";
    } else {
        std::cout << "routed=raw\n"; // a file, media or video channel's own format
    }
    return 0;
}


const char* refusalName(WindowsConfigureRefusal r) {
    using R = WindowsConfigureRefusal;
    switch (r) {
    case R::invalidSettings: return "invalidSettings";
    case R::unknownDisplay: return "unknownDisplay";
    case R::fixedVideoUnsupported: return "fixedVideoUnsupported";
    case R::noAdvancedVideo: return "noAdvancedVideo";
    case R::notAllowed: return "notAllowed";
    case R::bitrateTooHigh: return "bitrateTooHigh";
    case R::noAutomaticLongEdge: return "noAutomaticLongEdge";
    }
    return "unknown";
}

// Whether the viewer may ask the PC of a ready record for one advanced
// value, and the request it would send.
int advanced(const Options& o, bool build) {
    auto field = o.value("--field");
    auto valueText = o.value("--value");
    if (!field || !valueText || !o.flags.empty()) return usage();
    std::int64_t value = 0;
    auto [p, ec] = std::from_chars(valueText->data(), valueText->data() + valueText->size(), value);
    if (ec != std::errc() || p != valueText->data() + valueText->size()) return usage();
    auto ready = readRecord<SessionReady>();
    if (!ready) return 1;
    const auto held = announcedAdvancedVideo(*ready);
    if (!build) {
        std::cout << "allows=" << yes(mayRequestAdvancedVideo(*ready, held, *field, value)) << "\n";
        return 0;
    }
    const auto built = advancedRequest({*field, value}, *ready, held);
    if (!built.request) {
        std::cout << "refused=" << refusalName(*built.refusal) << "\n";
        return 0;
    }
    std::cout << encodeText(ControlMessage{ControlMessage::Configure{*built.request}}) << "\n";
    return 0;
}

// Runs the local-network connection and the authenticated session against a
// PC side at address:port with the viewer's WebRTC peer: the hello exchange,
// then one ping; with --seconds N the whole connection for N seconds (the
// peer, its channels, the stream offer and the picture), then a summary of
// what arrived. The key comes from a file so that it never shows in the
// process list.
// Without --seconds only the signalling is checked: the PC's peer signals
// are taken and left unanswered.
struct SignallingOnlyPeer : WindowsSessionPeer {
    void receiveSignal(const std::string&, const Bytes&) override {}
    void close() override {}
    void setTag(const std::string&) override {}
};

int lan(const Options& o) {
    auto address = o.value("--address"), portText = o.value("--port"), keyFile = o.value("--key-file"),
         pcKeyText = o.value("--pc-key"), secondsText = o.value("--seconds");
    if (!address || !portText || !keyFile || !pcKeyText) return usage();
    int port = 0;
    auto [p, ec] = std::from_chars(portText->data(), portText->data() + portText->size(), port);
    if (ec != std::errc() || p != portText->data() + portText->size() || port <= 0 || port > 65535) return usage();
    std::optional<int> seconds;
    if (secondsText) {
        int n = 0;
        auto [q, e2] = std::from_chars(secondsText->data(), secondsText->data() + secondsText->size(), n);
        if (e2 != std::errc() || q != secondsText->data() + secondsText->size() || n <= 0 || n > 3600) return usage();
        seconds = n;
    }
    auto pcKey = Platform::base64Decode(*pcKeyText);
    if (!pcKey || pcKey->size() != 32) {
        std::cout << IdentityError::wrongSession().localizedDescription() << "\n";
        return 1;
    }
    std::ifstream in(*keyFile);
    std::stringstream keyText;
    keyText << in.rdbuf();
    std::optional<LANSignalingParameters> parameters;
    try {
        parameters.emplace(makeLANSignalingParameters(keyText.str()));
    } catch (const TransportError& e) {
        std::cout << e.localizedDescription() << "\n";
        return 1;
    }
    const std::string mode = o.value("--mode").value_or("standard");
    WindowsHelloRequest request;
    request.productMode = mode;

    auto& loop = Platform::MainActor::loop();
    int result = -1;
    WindowsSessionPeerFactory factory = NativePeer::factory();
    if (!seconds) factory = [](const WindowsPeerRequest&) { return std::make_shared<SignallingOnlyPeer>(); };
    auto session = AuthenticatedSession::make(DeviceIdentity::ephemeral(), UUID::random(), factory);
    auto connection = SignalConnection::make(makeLANSignalTransport(*address, std::uint16_t(port), std::move(*parameters)));
    WindowsHelloCheck::Result checked;
    std::shared_ptr<NativePeer> peer;
    bool connectedShown = false, readyShown = false;
    ConnectionLatencyOverlay latency;
    // Frames of the own stream, copied on the delivering thread and checked at the end.
    std::mutex framesLock;
    std::vector<ZorvikStreamVideoFrame> frames;
    std::atomic<std::uint64_t> trackFrames{0}, trackPictures{0};
    std::atomic<bool> receiverFailed{false};
    Platform::ScopedTimer deadline;
    auto finish = [&](int code) {
        if (result >= 0) return;
        result = code;
        connection->onEnd = nullptr;
        connection->stop();
        loop.stop();
    };
    session->transmit = [&](const SignalMessage& m) { connection->send(m); };
    const bool metricsShown = o.has("--metrics") && seconds;
    session->onFailure = [&](const std::string& text) {
        if (metricsShown) {
            // The run goes on: the owner decides what a failure means.
            std::cout << "failure: " << text.substr(0, text.find('\n')) << std::endl;
            return;
        }
        std::cout << text << std::endl;
        finish(1);
    };
    session->onPeer = [&](const std::shared_ptr<WindowsSessionPeer>& made) {
        peer = std::dynamic_pointer_cast<NativePeer>(made);
        if (!peer) return;
        // What the viewer controller sets on the peer it is handed.
        peer->windowsRealtime = mode == "testS";
        peer->windowsS2 = checked.s2Accepted;
        peer->onConnection = [&](Platform::WebRTC::PeerConnectionState s) {
            if (s != Platform::WebRTC::PeerConnectionState::connected || connectedShown) return;
            connectedShown = true;
            std::cout << "peer connected" << std::endl;
        };
        peer->onControl = [&](const ControlMessage& m, bool) {
            if (m.as<ControlMessage::Ready>() && !readyShown) {
                readyShown = true;
                std::cout << "pc ready" << std::endl;
            }
        };
        // The viewer is looking at the session.
        peer->setViewerInteractive(true);
        peer->setViewerBackgrounded(false);
        peer->onMetrics = [&](const Kaldrevian::StreamMetrics& m) {
            const double now = Platform::uptimeSeconds();
            latency.update(m.connectionHealth, now);
            if (!metricsShown) return;
            auto number = [](const std::optional<double>& v) { return v ? fmt::format("{:.1f}", *v) : std::string("none"); };
            std::cout << "metrics type=" << m.connectionType << " resolution=" << m.resolution << " fps=" << number(m.fps)
                      << " mbps=" << number(m.mbps) << " path=" << (m.connectionHealth.path.empty() ? "none" : m.connectionHealth.path)
                      << std::endl;
            auto [label, value] = latency.roundTripRow(now);
            std::cout << label << " " << ConnectionLatencyOverlay::millisecondsText(value) << std::endl;
        };
        peer->onVideoTrack = [&](std::shared_ptr<Platform::WebRTC::RemoteVideoTrack> track) {
            track->setFrameHandler([&](const Platform::WebRTC::VideoFrameView& v) {
                ++trackFrames;
                if (v.format == Platform::WebRTC::FrameFormat::bgra && Testing::windowsDesktopNumber(v.data, v.width, v.height, v.stride))
                    ++trackPictures;
            });
        };
        if (session->filesOnly) return;
        peer->onWindowsZorvikStreamOffer = [&](const WindowsZorvikStreamOffer& offer) {
            std::cout << "offer mode=" << offer.videoMode().value_or("none")
                      << " presentation=" << offer.presentation.value_or("none") << std::endl;
            auto receiver = peer->windowsZorvikStream();
            receiver->setOnVideo([&](const ZorvikStreamVideoFrame& f) {
                std::lock_guard l(framesLock);
                if (frames.size() < 4000) frames.push_back(f);
            });
            receiver->setOnFailure([&] { receiverFailed = true; });
            receiver->start(offer.id, offer.presentation == "realtimeV1", checked.realtimeHEVCSettingsAccepted,
                            checked.realtimeKeyframeDeadlineAccepted, offer.presentation == "s2" && checked.s2Accepted);
            const std::string keyframe = "{\"id\":\"" + offer.streamEpoch() + "\"}";
            session->send("windows-sill-keyframe", Bytes(keyframe.begin(), keyframe.end()));
        };
    };
    connection->onReady = [&] {
        std::cout << "ready" << std::endl;
        SignalHello hello = session->makeHello(kViewerClientName);
        request.apply(hello);
        connection->send(SignalMessage::hello(hello));
    };
    connection->onEnd = [&](const std::string& reason) {
        std::cout << reason << std::endl;
        finish(1);
    };
    connection->onMessage = [&](const SignalMessage& m) {
        try {
            if (const SignalHello* pc = m.asHello()) {
                WindowsHelloCheck::Input input{*pc, WindowsSignalRoute::localNetwork, mode, false, *pcKey,
                                               session->sessionID(), session->remote() ? &*session->remote() : nullptr};
                checked = WindowsHelloCheck::check(input);
                session->acceptHello(*pc, *pcKey, {});
                std::cout << "hello accepted s2=" << yes(checked.s2Accepted)
                          << " realtime=" << yes(checked.realtimeHEVCSettingsAccepted)
                          << " deadline=" << yes(checked.realtimeKeyframeDeadlineAccepted)
                          << " negotiated=" << yes(checked.sessionModesNegotiated) << std::endl;
                if (seconds) deadline = loop.after(Platform::seconds(double(*seconds)), [&] { finish(0); });
                else session->send("ping", {});
            } else if (const SignedSignal* s = m.asSigned()) {
                session->receive(*s);
                auto body = SignalBody::decode(ByteView(s->body));
                if (body.kind == "pong" && !seconds) {
                    std::cout << "pong sequence=" << body.sequence << std::endl;
                    finish(0);
                }
            }
        } catch (const Platform::Error& e) {
            std::cout << e.localizedDescription() << std::endl;
            finish(1);
        } catch (const std::exception& e) {
            std::cout << e.what() << std::endl;
            finish(1);
        }
    };
    connection->start();
    loop.run();
    deadline.cancel();
    int code = result < 0 ? 1 : result;
    if (seconds && code == 0) {
        std::string labels;
        if (peer)
            for (const auto& l : peer->channelLabels()) labels += (labels.empty() ? "" : ",") + l;
        std::cout << "channels " << (labels.empty() ? "none" : labels) << std::endl;
        if (peer) peer->windowsZorvikStream()->stop(); // no frame arrives while they are checked
        std::vector<ZorvikStreamVideoFrame> got;
        {
            std::lock_guard l(framesLock);
            got.swap(frames);
        }
        std::size_t delivered = got.size(), pictures = 0;
        if (!got.empty()) {
            Testing::WindowsFrameCheck check;
            for (const auto& f : got) check.add(f);
            pictures = check.passed;
        } else {
            delivered = trackFrames.load();
            pictures = trackPictures.load();
        }
        std::cout << "frames delivered=" << delivered << " pictures=" << pictures << std::endl;
        auto [label, value] = latency.roundTripRow(Platform::uptimeSeconds());
        std::cout << "latency " << label << " " << ConnectionLatencyOverlay::millisecondsText(value) << std::endl;
        if (receiverFailed) std::cout << "receiver failed" << std::endl;
        if (metricsShown && peer) std::cout << "diagnostics:\n" << peer->connectionDiagnostics() << std::endl;
        if (pictures == 0 || receiverFailed) code = 1;
    }
    session->close();
    loop.drain();
    return code;
}

// Replays recorded video-channel messages (each a 4-byte big-endian length and
// the message) through the stream receiver: one line per delivered frame, per
// report and for a failure.
int receiveCapture(const Options& o) {
    auto mode = o.value("--mode"), offerText = o.value("--offer");
    if (!mode || !offerText || (*mode != "paced" && *mode != "realtime" && *mode != "s2")) return usage();
    auto offer = UUID::parse(*offerText);
    if (!offer) return usage();
    const std::string capture = readStdin();
    auto receiver = WindowsZorvikStreamReceiver::make();
    bool failed = false;
    receiver->setOnVideo([](const ZorvikStreamVideoFrame& f) {
        std::cout << "frame key=" << yes(f.keyframe) << " bytes=" << f.bytes.size() << "\n";
    });
    receiver->setOnFailure([&failed] { failed = true; });
    receiver->setOnReport([](const Bytes& json) { std::cout << "report " << std::string(json.begin(), json.end()) << "\n"; });
    receiver->setOnS2Report([](std::uint64_t retired, std::uint64_t received, bool waiting, bool stalled) {
        std::cout << "s2 retired=" << retired << " received=" << received << " waiting=" << yes(waiting)
                  << " stalled=" << yes(stalled) << "\n";
    });
    receiver->start(*offer, *mode == "realtime", false, false, *mode == "s2");
    auto& loop = Platform::MainActor::loop();
    std::size_t at = 0;
    while (!failed && at + 4 <= capture.size()) {
        auto* p = reinterpret_cast<const std::uint8_t*>(capture.data() + at);
        std::size_t n = Platform::readBE32(p);
        if (capture.size() - at - 4 < n) {
            std::cout << "capture cut short\n";
            return 1;
        }
        ByteView message(p + 4, n);
        if (*mode == "s2") receiver->receiveS2(message, true);
        else receiver->receive(message, true);
        at += 4 + n;
        loop.drain(); // reports reach the main actor
    }
    // The last reports are published on the main actor.
    loop.runUntil([] { return false; }, Platform::milliseconds(300));
    receiver->stop();
    if (failed) {
        std::cout << "failed\n";
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    Platform::Crypto::keepLibraryUntilExit();
    if (argc < 2) return usage();
    const std::string command = argv[1];
    if (auto viewer = Testing::viewerWireCommand(argc, argv)) return *viewer;
    if (command == "ready" || command == "offer" || command == "display-configuration") {
        if (argc != 2) return usage();
        if (command == "ready") {
            auto r = readRecord<SessionReady>();
            if (!r) return 1;
            std::cout << "valid=" << yes(r->isValid()) << " usable=" << yes(r->isUsable()) << "\n";
        } else if (command == "offer") {
            auto r = readRecord<WindowsZorvikStreamOffer>();
            if (!r) return 1;
            std::cout << "valid=" << yes(r->isValid()) << " mode=" << r->videoMode().value_or("none") << "\n";
        } else {
            auto r = readRecord<WindowsDisplayConfiguration>();
            if (!r) return 1;
            std::cout << "acceptable=" << yes(r->isAcceptable()) << "\n";
        }
        return 0;
    }
    if (command == "control") {
        auto o = parseOptions(argc, argv, {"--label"});
        return o ? control(*o) : usage();
    }
    if (command == "input") {
        if (argc != 2) return usage();
        auto e = readRecord<InputEvent>();
        if (!e) return 1;
        std::cout << "valid=" << yes(e->isValid()) << "\n";
        return 0;
    }
    if (command == "s2-answer") return argc == 2 ? s2Answer() : usage();
    if (command == "hello") {
        auto o = parseOptions(argc, argv, {"--mode", "--stored-edge", "--refresh", "--chroma"});
        return o ? hello(*o) : usage();
    }
    if (command == "hello-check") {
        auto o = parseOptions(argc, argv, {"--route", "--mode", "--key", "--session"});
        return o ? helloCheck(*o) : usage();
    }
    if (command == "preferences") {
        auto o = parseOptions(argc, argv, {"--defaults", "--owner", "--key", "--anonymous-key", "--mode"});
        return o ? preferences(*o) : usage();
    }
    if (command == "video-options") {
        auto o = parseOptions(argc, argv, {"--frame-rates", "--bitrates", "--mode", "--screen", "--ceiling"});
        return o ? videoOptions(*o) : usage();
    }
    if (command == "lan") {
        auto o = parseOptions(argc, argv, {"--address", "--port", "--key-file", "--pc-key", "--mode", "--seconds"});
        return o ? lan(*o) : usage();
    }
    if (command == "permissions") return argc == 2 ? permissions() : usage();
    if (command == "key") {
        auto o = parseOptions(argc, argv, {"--version", "--extension", "--code"});
        return o ? key(*o) : usage();
    }
    if (command == "advanced-allows" || command == "advanced-request") {
        auto o = parseOptions(argc, argv, {"--field", "--value"});
        return o ? advanced(*o, command == "advanced-request") : usage();
    }
    if (command == "receive") {
        auto o = parseOptions(argc, argv, {"--mode", "--offer"});
        return o ? receiveCapture(*o) : usage();
    }
    return usage();
}
