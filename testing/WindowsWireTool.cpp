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
//                           [--show [--png FILE]]
//   zorvik-windows-wire account --host NAME [--mode M] [--seconds N [--metrics]]
//   zorvik-windows-wire code --route FILE [--mode M] [--seconds N [--metrics]]
//   zorvik-windows-wire receive --mode paced|realtime|s2 --offer UUID < capture.bin
//   zorvik-windows-wire network-path [--seconds N]
//   zorvik-windows-wire show --mode paced|realtime|plain --offer UUID [--fps N] [--seconds N] [--png FILE] < capture.bin
//   zorvik-windows-wire present --mode paced|realtime --offer UUID [--fps N] [--refresh HZ] [--seconds N] < capture.bin
//   zorvik-windows-wire advanced-allows --field NAME --value N < ready.json
//   zorvik-windows-wire advanced-request --field NAME --value N < ready.json
//   zorvik-windows-wire permissions < {"update":…,"sessionID":…,"lastSequence":N,"ready":…,"sessionModesNegotiated":…}
//   zorvik-windows-wire key --version V [--extension E] --code N|0xNN
//   zorvik-windows-wire failure-text | video-mode | viewer …   (testing/WindowsViewerWire.cpp)
#include "WindowsRemoteClient/Protocol/ChannelRouting.h"
#include "Platform/Core/Bytes.h"
#include "WindowsRemoteClient/Protocol/DisplayConfiguration.h"
#include "WindowsRemoteClient/Protocol/InputEvent.h"
#include "WindowsRemoteClient/Protocol/S2Control.h"
#include "WindowsRemoteClient/Protocol/SignalHello.h"
#include "WindowsRemoteClient/Settings/VideoModes.h"
#include "WindowsRemoteClient/Session/VideoConfiguration.h"
#include "WindowsRemoteClient/Settings/VideoPreferences.h"
#include "WindowsRemoteClient/Settings/WindowsTransferJobs.h"
#include "WindowsRemoteClient/Protocol/TransientNetworkError.h"
#include "WindowsRemoteClient/Signalling/AccountAccess.h"
#include "WindowsRemoteClient/Signalling/AuthenticatedSession.h"
#include "WindowsRemoteClient/Signalling/CodeSession.h"
#include "WindowsRemoteClient/Settings/WindowsAccountBridge.h"
#include "Kaldrevian/Account/CloudAccount.h"
#include "Zorvik/ServiceTrust.h"
#include "WindowsRemoteClient/Signalling/SocketPolicy.h"
#include "WindowsRemoteClient/Signalling/WindowsCloudSession.h"
#include "Platform/Web/WebSocket.h"
#include "WindowsRemoteClient/Signalling/ConnectionLatencyOverlay.h"
#include "WindowsRemoteClient/Signalling/SignalConnection.h"
#include "WindowsRemoteClient/Video/NativePeer.h"
#include "WindowsRemoteClient/Video/PacedDisplay.h"
#include "WindowsRemoteClient/Video/RealtimeDecoder.h"
#include "WindowsRemoteClient/Video/StreamDisplay.h"
#include "WindowsRemoteClient/Video/LocalNetworkPath.h"
#include "Kaldrevian/Viewer/SampleBufferLayer.h"
#include "Platform/Image/PNGImage.h"
#include "Platform/UI/Application.h"
#include "Platform/UI/VideoSurface.h"
#include "Platform/UI/Window.h"
#include "Platform/Core/DispatchQueue.h"
#include "Platform/Core/Log.h"
#include "WindowsRemoteClient/Video/StreamReceiver.h"
#include "testing/WindowsPictureCheck.h"
#include "testing/WindowsLanShow.h"
#include "testing/WindowsViewerWire.h"

#include "Platform/Core/Clock.h"
#include "Platform/Core/Crypto.h"
#include "Platform/Core/RunLoop.h"
#include "Platform/Core/SecureFile.h"
#include "Platform/Core/Settings.h"

#include <fmt/format.h>

#include <sys/stat.h>

#include <atomic>
#include <charconv>
#include <mutex>
#include <cstdio>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <sstream>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

using namespace WindowsRemoteClient;

namespace {

// Everything goes to standard error, so standard output carries results and nothing else. The
// returned 2 sets a wrong command line apart from 1, which commands use for undecodable records,
// refused input and failed runs. The window runs also return 2 when there is no display.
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
                 "                               [--show [--png FILE]]\n"
                 "                               [--files-dir DIR [--send PATH]... [--get NAME]... [--list-files] [--cancel-transfer]\n"
                 "                                [--identity-file F] [--storage-owner TEXT]]\n"
                 "       zorvik-windows-wire account --host NAME [--mode M] [--seconds N [--metrics]]\n"
                 "       zorvik-windows-wire code --route FILE [--mode M] [--seconds N [--metrics]]\n"
                 "       zorvik-windows-wire receive --mode paced|realtime|s2 --offer UUID < capture.bin\n"
                 "       zorvik-windows-wire network-path [--seconds N]\n"
                 "       zorvik-windows-wire show --mode paced|realtime|plain --offer UUID [--fps N] [--seconds N]\n"
                 "                                [--png FILE] < capture.bin\n"
                 "       zorvik-windows-wire present --mode paced|realtime --offer UUID [--fps N] [--refresh HZ]\n"
                 "                                   [--seconds N] < capture.bin\n"
                 "       zorvik-windows-wire advanced-allows|advanced-request --field NAME --value N < ready.json\n"
                 "       zorvik-windows-wire permissions < {\"update\":…,\"sessionID\":…,\"lastSequence\":N,\"ready\":…,\n"
                 "                                          \"sessionModesNegotiated\":…}\n"
                 "       zorvik-windows-wire key --version V [--extension E] --code N|0xNN\n"
                 "       zorvik-windows-wire transient < {\"domain\":D,\"code\":N[,\"underlying\":…]}\n"
                 "       zorvik-windows-wire stage-text --stage S --domain D --code N\n"
                 "       zorvik-windows-wire devices < {\"devices\":[…]}\n"
                 "       zorvik-windows-wire ping --url wss://… [--ca FILE]\n";
    return 2;
}

// Takes the bytes as they come, to the end of input. The stream buffer iterator skips no white
// space, which the binary captures need as much as the JSON records. It blocks until the writer
// closes the pipe, and a second call would find nothing left, so a command reads its input once.
std::string readStdin() { return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()); }
// The words are part of the printed results and also of WireFileConnection's transferStateKey, so
// changing them changes both.
const char* yes(bool b) { return b ? "true" : "false"; }

// The parsed command line. A valued option is stored twice because the two readers need different
// things: value() wants one answer, while the file jobs need repeats in their order. With "--send
// a --send b", values holds b and ordered holds a, then b.
struct Options {
    std::map<std::string, std::string> values;
    std::vector<std::pair<std::string, std::string>> ordered; // every valued option, in order
    std::vector<std::string> flags;
    // Names are compared as typed, with the leading dashes: has("--show"), not has("show").
    bool has(const std::string& f) const { return std::find(flags.begin(), flags.end(), f) != flags.end(); }
    // None means that the option was not given. An option given with an empty argument returns an
    // empty string instead, and callers such as integerList treat that differently.
    std::optional<std::string> value(const std::string& k) const {
        auto it = values.find(k);
        return it == values.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
};

// Splits the words after the command name; argv[0] is the program and argv[1] the command, hence
// the start at 2. The caller names the options that take an argument. Any other word with leading
// dashes becomes a flag, and a bare word makes the whole line invalid. So "--seconds 5" given to a
// command that does not list --seconds fails at the 5.
std::optional<Options> parseOptions(int argc, char** argv, std::initializer_list<const char*> valued) {
    Options o;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (std::find_if(valued.begin(), valued.end(), [&](const char* v) { return a == v; }) != valued.end()) {
            // A valued option as the last word has no argument to take, and reading argv[i + 1]
            // would hand over the null pointer that ends argv.
            if (i + 1 >= argc) return std::nullopt;
            // A repeated option overwrites its earlier value here, so the last one counts for
            // value().
            o.values[a] = argv[i + 1];
            // The increment steps over the argument, so it is not looked at as an option itself.
            // That is what lets "--value -5" pass, and it must come after the line above, which
            // still reads argv[i + 1].
            o.ordered.emplace_back(a, argv[++i]);
        } else if (a.rfind("--", 0) == 0) {
            // Flags are collected unchecked. Whether one is known is for the command to decide,
            // since this function knows the valued names and no others.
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
    // An empty text skips the loop and gives an empty list, which is not a failure. The comparison
    // includes the end so that a trailing comma is noticed: in "30," the position after the comma
    // is 3, equal to the size, and the empty part found there is refused. "30,60" leaves the loop
    // with the position at 6, past the size of 5.
    while (at <= text.size() && !text.empty()) {
        auto end = text.find(',', at);
        if (end == std::string::npos) end = text.size();
        std::int64_t v = 0;
        auto part = std::string_view(text).substr(at, end - at);
        auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
        // The whole part must be the number. The error code catches a non-number or an overflow,
        // and the end pointer catches leftovers such as "60x". from_chars skips no leading space
        // either, so "30, 60" is refused.
        if (ec != std::errc() || p != part.data() + part.size() || part.empty()) return std::nullopt;
        out.push_back(v);
        at = end + 1;
    }
    return out;
}

// The inverse of integerList, except that an empty list becomes the word "none", so that the
// printed line is not left blank after its label.
std::string listText(const std::vector<std::int64_t>& list) {
    if (list.empty()) return "none";
    std::string out;
    for (auto v : list) out += (out.empty() ? "" : ",") + std::to_string(v);
    return out;
}

int videoOptions(const Options& o) {
    for (const auto& f : o.flags)
        if (f != "--low-power") return usage();
    // Not given and given empty stay apart: without the option the optional is empty, with an
    // empty argument it holds an empty list. Both forms go on to the option functions as they are.
    std::optional<std::vector<std::int64_t>> rates, bitrates;
    if (auto t = o.value("--frame-rates")) {
        if (!(rates = integerList(*t))) return usage();
    }
    if (auto t = o.value("--bitrates")) {
        if (!(bitrates = integerList(*t))) return usage();
    }
    // The values used when the options are missing: a 60 Hz screen and a ceiling of 100,000,000
    // bits per second.
    std::int64_t screen = 60, ceiling = 100'000'000;
    for (auto [key, out] : {std::pair{"--screen", &screen}, std::pair{"--ceiling", &ceiling}})
        if (auto t = o.value(key)) {
            // The list parser doubles as a strict number parser here, so the size must be checked:
            // "60,120" gives two entries and an empty argument none, and both are refused.
            auto v = integerList(*t);
            if (!v || v->size() != 1) return usage();
            *out = v->front();
        }
    const std::string mode = o.value("--mode").value_or("s2");
    // The screen's refresh and low power take part for realtimeHEVC alone. In the other modes
    // --screen and --low-power are accepted but do not change the offered rates.
    auto offeredRates = mode == "realtimeHEVC" ? realtimeFrameRateOptions(rates, screen, o.has("--low-power"))
                                               : hostFrameRateOptions(rates);
    std::cout << "frame rates " << listText(offeredRates) << "\n";
    std::cout << "bitrates " << listText(bitrateOptions(bitrates, mode, ceiling)) << "\n";
    return 0;
}

// Prints what the preferences file holds for one PC. The PC is named either by an account owner
// with its key or by an anonymous key, and the prefix made from these is what the per-PC values
// are looked up under.
int preferences(const Options& o) {
    auto file = o.value("--defaults");
    auto owner = o.value("--owner");
    auto key = o.value("--key");
    auto anonymous = o.value("--anonymous-key");
    // An owner without a key, or a key without an owner, names no PC. As --key and --anonymous-key
    // exclude each other, --owner cannot stand beside --anonymous-key either.
    if (!file || !o.flags.empty() || owner.has_value() != key.has_value() || (key && anonymous)) return usage();
    std::optional<std::string> prefix;
    if (key || anonymous) {
        auto bytes = Platform::base64Decode(key ? *key : *anonymous);
        if (!bytes) return usage();
        // At this point one of the two keys is set, and a set --key implies a set --owner by the
        // check above, so the owner can be dereferenced.
        prefix = key ? WindowsVideoPreferences::hostKey(*owner, *bytes) : WindowsVideoPreferences::anonymousHostKey(*bytes);
    }
    Platform::UserDefaults defaults(*file);
    WindowsVideoPreferences store(defaults);
    // The stored mode is printed as it is, while the values below are looked up under the
    // requested one. So --mode shows what is kept for another mode without changing the "mode"
    // line.
    const auto mode = store.mode(prefix);
    const auto requested = o.value("--mode").value_or(mode);
    std::cout << "prefix " << prefix.value_or("none") << "\n";
    std::cout << "mode " << mode << "\n";
    std::optional<WindowsVideoSettings> settings;
    std::optional<std::uint32_t> display;
    // These two starting values are what the run prints when no PC was named.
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

// Makes a viewer hello as a real run would, signed with a key that exists for this run. Without
// options the contents follow the machine the tool runs on, because the environment is taken from
// the system and single parts of it are then replaced.
int hello(const Options& o) {
    auto mode = o.value("--mode");
    if (!mode) return usage();
    for (const auto& f : o.flags)
        if (f != "--files-only" && f != "--low-power" && f != "--decode444") return usage();
    auto env = WindowsHelloEnvironment::system();
    if (auto hz = o.value("--refresh")) env.mainDisplayRefreshHz = [v = std::stod(*hz)] { return std::optional<double>(v); };
    if (o.has("--low-power")) env.lowPowerMode = [] { return true; };
    // This replaces the whole preference lookup, not one entry: with --chroma given, viewer.chroma
    // answers with the given text and any other key reads as unset, whatever this machine has
    // stored.
    if (auto chroma = o.value("--chroma"))
        env.userDefaultString = [c = *chroma](std::string_view key) {
            return key == "viewer.chroma" ? std::optional<std::string>(c) : std::nullopt;
        };
    std::optional<WindowsAutomaticLimits> limits;
    // The command line sets the edge alone; the other two limits are fixed at 60 and 10,000,000.
    // Without --stored-edge no limits are passed at all, which is a different case from passing
    // default ones.
    if (auto edge = o.value("--stored-edge")) limits = WindowsAutomaticLimits{std::stoll(*edge), 60, 10'000'000};
    auto request = makeHelloRequest(*mode, o.has("--files-only"), limits, false, o.has("--decode444"), env);
    auto key = Platform::Crypto::Ed25519PrivateKey::generate();
    auto h = buildViewerHello(UUID::random(), key.publicKey(), UUID::random(), request,
                              [&key](ByteView b) { return key.sign(b); });
    // Whoever checks the signature needs this key. It goes to standard error so that standard
    // output holds the hello and nothing else and can be piped on.
    std::cerr << "public key " << Platform::base64Encode(key.publicKey()) << "\n";
    std::cout << encodeText(SignalMessage::hello(std::move(h))) << "\n";
    return 0;
}

// Judges a PC hello as a viewer on the given route would. It returns 0 for an accepted hello, 1
// for one that cannot be decoded or is refused, and 2 for a wrong command line.
int helloCheck(const Options& o) {
    auto route = o.value("--route"), mode = o.value("--mode"), keyText = o.value("--key"), session = o.value("--session");
    if (!route || !mode || !keyText || !session) return usage();
    WindowsSignalRoute r;
    if (*route == "lan") r = WindowsSignalRoute::localNetwork;
    else if (*route == "account") r = WindowsSignalRoute::account;
    else if (*route == "code") r = WindowsSignalRoute::code;
    else return usage();
    // Key and session are checked before standard input is read, so a wrong command line is
    // reported at once instead of waiting for a hello.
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
            // An envelope can hold some other message. Throwing the decoder's own error type sends
            // that case through the same output and return value as broken JSON.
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
        // A refusal comes back as an exception, so reaching the next line means that the hello was
        // accepted. The result then tells which of the optional features were agreed on, and a
        // notice can go with an accepted hello.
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

// Shared reader of the record commands. A decoding error is printed and becomes an empty result,
// for which the callers return 1. Other exceptions are not caught here.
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
    // The JSON form of the session state; s2Answer copies it field by field into the type the
    // rules take. The strings in wireFields are the names in the input, so renaming one breaks
    // recorded inputs while renaming a member does not.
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
    // What the receiver would say if the rules asked it. When it is left out, s2Answer takes it as
    // false.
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
    // The rules may ask the receiver about three numbers. The lambda ignores them and gives the
    // same answer from the input each time, so the result depends on the record and the context
    // given.
    auto answer = WindowsS2Rules::answer(c, in->record, [agrees](std::uint64_t, std::uint64_t, std::uint64_t) { return agrees; });
    // Having nothing to answer is a valid outcome: it prints "none" and still returns 0.
    std::cout << (answer ? encodeText(*answer) : std::string("none")) << "\n";
    return 0;
}

// A permission update of the PC judged against the session it would reach.
struct PermissionsInput {
    WindowsPermissions update;
    UUID sessionID;
    // The optional parts have fixed meanings when left out: lastSequence counts as 0, ready
    // becomes a null pointer in the context, and sessionModesNegotiated counts as false.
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
    // The context points into the decoded input when a ready record is given, so the input must
    // stay in place until the judgement is made.
    const WindowsPermissionsContext c{in->sessionID, in->lastSequence.value_or(0), in->ready ? &*in->ready : nullptr,
                                      in->sessionModesNegotiated.value_or(false)};
    const auto j = WindowsPermissions::judge(in->update, c);
    using V = WindowsPermissionsVerdict;
    // A verdict that is neither of the two accepting ones is printed as "drop". The flags after it
    // are printed in each case, also for a dropped update.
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
        // from_chars does not accept a "0x" prefix even in base 16, so it is skipped by hand:
        // "0x1F" is parsed from "1F" and gives 31. An upper-case "0X" is read in base 10 and
        // refused at the X.
        const int base = t->rfind("0x", 0) == 0 ? 16 : 10;
        const char* from = t->data() + (base == 16 ? 2 : 0);
        auto [p, ec] = std::from_chars(from, t->data() + t->size(), v, base);
        if (ec != std::errc() || p != t->data() + t->size()) return std::nullopt;
        return v;
    };
    auto version = number(o.value("--version")), extension = number(o.value("--extension")), code = number(o.value("--code"));
    // The range must be checked before the cast to 16 bits below. Without it 0x10041 would be cut
    // to 0x41 and the answer would be about another key.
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
        // Admission depends on the message and on how it came in, so the viaPointerFast flag found
        // by the routing has to be handed on with it.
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


// The switch has no default on purpose of the reader: compilers that warn about unhandled
// enumerators then point here when a refusal is added. The return after it covers a value outside
// the named ones.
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
    // The advanced video state that the PC itself announced in its ready record. The check and the
    // request are both judged against it.
    const auto held = announcedAdvancedVideo(*ready);
    if (!build) {
        std::cout << "allows=" << yes(mayRequestAdvancedVideo(*ready, held, *field, value)) << "\n";
        return 0;
    }
    const auto built = advancedRequest({*field, value}, *ready, held);
    // The result holds either a request or the reason for refusing it, so the reason is read just
    // when the request is missing. A refusal is an answer, not a failure of the tool, and returns
    // 0.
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
// With --show the picture is shown in a window and the run sends input,
// switches the screen off and on and ends the session (testing/WindowsLanShow.h);
// --seconds then is how long the picture is shown at least.
// Without --seconds only the signalling is checked: the PC's peer signals
// are taken and left unanswered.
struct SignallingOnlyPeer : WindowsSessionPeer {
    void receiveSignal(const std::string&, const Bytes&) override {}
    void close() override {}
    void setTag(const std::string&) override {}
};

// The Windows session's file part as this tool needs it: the grants and
// versions of the PC's ready, the peer's "files" channel, and a storage key
// when the run names an account owner (what an account session keeps its
// transfers under).
struct WireFileConnection : Kaldrevian::WindowsTransferConnection {
    // The peer and the ready record arrive at different times after this object is made. Until
    // both are there canTransferFiles is false, and with it reading, writing and sending.
    std::shared_ptr<NativePeer> peer;
    std::optional<SessionReady> ready;
    UUID sessionID;
    Bytes ownKey, pcKey;
    std::optional<std::string> owner;
    // The receiver and the invalidation callback belong together: both are set by bindFileReceiver
    // and both are cleared by unbindFileReceiver.
    std::function<void(const Bytes&)> receiver;
    std::function<void(bool)> invalidated;
    // The id of the current binding, by which a late unbind from a replaced one is recognised.
    std::optional<UUID> bound;

    // The condition the other file methods build on: an open files channel and a ready record that
    // names version 1 exactly. Another version counts as no file transfer.
    bool canTransferFiles() const override {
        return peer && peer->isFilesChannelOpen() && ready && ready->windowsFileTransferVersion == 1;
    }
    // canTransferFiles must come first here and in canWriteFiles: it has checked that there is a
    // ready record, which the second half then dereferences.
    bool canReadFiles() const override { return canTransferFiles() && ready->capabilities.fileRead; }
    bool canWriteFiles() const override { return canTransferFiles() && ready->capabilities.fileWrite; }
    bool canUseClipboard() const override { return false; }
    // Unlike the grants above, this asks the ready record alone and does not need the files
    // channel to be open.
    bool supportsFileResume() const override { return ready && ready->windowsFileTransferResumeVersion == 1; }
    // The name under which transfers are kept: the SHA-256 of owner, viewer key and PC key, in
    // this order. A change in any of them gives another name, and transfers kept under the old one
    // are not found again. Without --identity-file the viewer key is new in each run, so a lasting
    // name needs --identity-file beside --storage-owner.
    std::optional<std::string> fileStorageKey() const override {
        if (!owner || owner->empty()) return std::nullopt;
        Bytes all(owner->begin(), owner->end());
        all.insert(all.end(), ownKey.begin(), ownKey.end());
        all.insert(all.end(), pcKey.begin(), pcKey.end());
        return Platform::hexString(Platform::Crypto::sha256(all));
    }
    // A text that differs whenever the session, a grant or the resume support differs, so
    // comparing two of them shows a change. A PC that allows reading but not writing, with resume,
    // gives the session id followed by ":true:true:false:true".
    std::string transferStateKey() const override {
        return sessionID.uuidString() + ":" + yes(canTransferFiles()) + ":" + yes(canReadFiles()) + ":" + yes(canWriteFiles()) + ":" +
               yes(supportsFileResume());
    }
    std::optional<Bytes> remotePublicKey() const override { return pcKey; }
    bool sendFileMessage(const Bytes& message) override { return canTransferFiles() && peer->sendFileData(message); }
    // Takes over the files channel for a new receiver and returns the id needed to release it. The
    // peer's handler is installed on the peer known at this moment, which is why runConnection
    // stores the peer before it sets the callbacks that call connect.
    UUID bindFileReceiver(std::function<void(const Bytes&)> onMessage, std::function<void(bool)> invalidate) override {
        // The exchange empties the member before the old callback runs. If that callback binds or
        // unbinds again, it does not find itself and is not run twice.
        if (auto replaced = std::exchange(invalidated, nullptr)) replaced(true);
        bound = UUID::random();
        receiver = std::move(onMessage);
        invalidated = std::move(invalidate);
        if (peer)
            peer->onFile = [this](const Bytes& m) {
                // The grants are asked for each message, not once at binding, so file data stops
                // being delivered as soon as the channel or the grant is gone, even while the
                // binding stands.
                if (receiver && canTransferFiles()) receiver(m);
            };
        return *bound;
    }
    void unbindFileReceiver(const UUID& binding) override {
        // An owner whose binding was replaced may still release it later. The id check keeps that
        // from tearing down the receiver which took its place.
        if (!bound || *bound != binding) return;
        if (auto callback = std::exchange(invalidated, nullptr)) callback(true);
        bound.reset();
        receiver = nullptr;
        if (peer) peer->onFile = nullptr;
    }
};

// The viewer's key of --identity-file: made (0600) on the first run, the same
// on every later one, so that the PC's journals know the viewer again.
std::optional<DeviceIdentity> identityFromFile(const std::string& file) {
    std::optional<Platform::Crypto::Ed25519PrivateKey> key;
    try {
        if (auto text = Platform::Files::readPrivateFile(file, 256)) {
            auto raw = Platform::base64Decode(std::string(text->begin(), text->end()));
            // A file that does not hold a key of 32 bytes is refused and left as it is. Replacing
            // it with a new key would make the viewer a stranger to the PC.
            if (!raw || raw->size() != 32) return std::nullopt;
            key = Platform::Crypto::Ed25519PrivateKey::fromRaw(*raw);
        } else {
            key = Platform::Crypto::Ed25519PrivateKey::generate();
            const std::string encoded = Platform::base64Encode(key->rawRepresentation());
            // The key is stored before it is used. If writing throws, the run gets no identity at
            // all, rather than one that the next run could not present again.
            Platform::Files::writeFileAtomically(file, Platform::view(encoded), 0600);
        }
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // The signing lambda shares ownership of the key, so the private key lives as long as the
    // signer does, well after this function has returned.
    auto shared = std::make_shared<Platform::Crypto::Ed25519PrivateKey>(std::move(*key));
    return DeviceIdentity(shared->publicKey(), [shared](ByteView b) { return shared->sign(b); });
}

// The signalling route of a run: the local connection, the account session or the code room.
struct SignalRoute {
    // Handed to the hello check, which judges the PC's hello by the route it came over.
    WindowsSignalRoute kind = WindowsSignalRoute::localNetwork;
    Bytes pcKey; // the key the route knows the PC by
    // Filled in by the command that owns the connection: lan does it itself, account and code use
    // routeThrough. runConnection calls start after it has set the three callbacks below, so no
    // early event is lost.
    std::function<void()> start, stop;
    std::function<void(const SignalMessage&)> send;
    // Set by the run.
    std::function<void(const std::vector<WindowsICEServer>&)> onReady;
    std::function<void(const SignalMessage&)> onMessage;
    // Emptied by finish before the route is stopped. Whoever calls it must therefore test it
    // first, as lan and routeThrough do.
    std::function<void(const std::string&)> onEnd;
};

// One viewer connection to the PC over a signalling route: the hellos, the
// authenticated session, and, with a peer, the channels, the stream and the
// file jobs, as the viewer window runs them. untilPeer: without --seconds the
// run ends once the peer connects (no ping exchange).
int runConnection(const Options& o, SignalRoute& route, DeviceIdentity identity, const UUID& sessionID, std::optional<int> seconds,
                  bool untilPeer) {
    // File transfers through the viewer window's file transfer, one after another.
    WindowsTransferJobs::Options fileJobs;
    // The jobs are read from the ordered list because both options may repeat and may be mixed:
    // "--send a --get b --send c" makes three jobs that keep this order. The looked-up value would
    // give the last path alone.
    for (const auto& [k, v] : o.ordered) {
        if (k == "--send") fileJobs.jobs.push_back({WindowsTransferJobs::Job::Kind::send, {}, v});
        if (k == "--get") fileJobs.jobs.push_back({WindowsTransferJobs::Job::Kind::get, v, {}});
    }
    fileJobs.listFiles = o.has("--list-files");
    fileJobs.cancelRestored = o.has("--cancel-transfer");
    const auto filesDir = o.value("--files-dir");
    // A directory and file work belong together: jobs without --files-dir have no place to work
    // in, and --files-dir without a job has no purpose. Either one alone is a usage error.
    if (fileJobs.any() != filesDir.has_value()) return usage();
    const std::string mode = o.value("--mode").value_or("standard");
    WindowsHelloRequest request;
    request.productMode = mode;
    // --show: the picture in a window, input, the screen switch and the end.
    const bool showing = o.has("--show");
    // --png takes its picture from the shown window, so it needs --show. The window run has its
    // own course and its own end, so file transfers and the metrics output are not combined with
    // it.
    if ((o.value("--png") && !showing) || (showing && (filesDir || o.has("--metrics")))) return usage();
    std::shared_ptr<Testing::WindowsLanShow> show;
    if (showing) {
        std::string why;
        Testing::WindowsLanShow::Options showOptions;
        if (auto png = o.value("--png")) showOptions.png = *png;
        showOptions.holdSeconds = seconds.value_or(0);
        // The window is opened before anything is sent, so a machine without a display ends here
        // with 2 and the PC is not contacted.
        show = Testing::WindowsLanShow::start(std::move(showOptions), &why);
        if (!show) {
            std::cout << "no display: " << why << std::endl;
            return 2;
        }
    }

    auto& loop = Platform::MainActor::loop();
    // Negative means that the run is still going. finish replaces it once, and whatever it holds
    // after the loop decides the return value.
    int result = -1;
    WindowsSessionPeerFactory factory = NativePeer::factory();
    // A ping-only run does not need a media connection, so the real peer is swapped for one that
    // ignores signals. A run with untilPeer must keep the real one, since it waits for that peer
    // to connect.
    if (!seconds && !filesDir && !untilPeer && !show)
        factory = [](const WindowsPeerRequest&) { return std::make_shared<SignallingOnlyPeer>(); };
    auto session = AuthenticatedSession::make(std::move(identity), sessionID, factory);
    std::shared_ptr<WireFileConnection> fileConnection;
    std::shared_ptr<WindowsFileTransfer> fileTransfer;
    std::shared_ptr<WindowsTransferJobs> jobs;
    Platform::ScopedTimer jobsTick;
    if (filesDir) {
        std::error_code made;
        std::filesystem::create_directories(*filesDir, made);
        ::chmod(filesDir->c_str(), 0700);
        // The transfer and its jobs exist before any peer does. They stay idle at first because
        // the connection object reports no file transfer until the peer and the ready record have
        // been filled in.
        fileConnection = std::make_shared<WireFileConnection>();
        fileConnection->sessionID = session->sessionID();
        fileConnection->ownKey = session->identity().publicKey();
        fileConnection->pcKey = route.pcKey;
        fileConnection->owner = o.value("--storage-owner");
        fileTransfer = WindowsFileTransfer::make(fileConnection, std::nullopt, std::filesystem::path(*filesDir));
        jobs = WindowsTransferJobs::make(fileTransfer, fileJobs, [](const std::string& line) { std::cout << line << std::endl; });
    }
    // The outcome of the latest PC hello. It is assigned before acceptHello is called, because the
    // peer and the stream offer set up afterwards read from it which features were agreed.
    WindowsHelloCheck::Result checked;
    std::vector<WindowsICEServer> iceServers;
    std::shared_ptr<NativePeer> peer;
    bool connectedShown = false, readyShown = false;
    ConnectionLatencyOverlay latency;
    // Frames of the own stream, copied on the delivering thread and checked at the end.
    std::mutex framesLock;
    std::vector<ZorvikStreamVideoFrame> frames;
    // Counts for pictures that come over a WebRTC video track instead of the own stream. They are
    // atomic because the frame handler raises them without taking framesLock.
    std::atomic<std::uint64_t> trackFrames{0}, trackPictures{0};
    // Set by the receiver's failure callback and read when the run is over. It does not stop the
    // run; it turns the result into a failure in the summary.
    std::atomic<bool> receiverFailed{false};
    Platform::ScopedTimer deadline;
    std::string offeredEpoch; // of the running own stream
    // The single way out of the loop. The first call decides the result and later ones return at
    // once, so a failure reported while the session is closing cannot turn a finished 0 into a 1.
    auto finish = [&](int code) {
        if (result >= 0) return;
        if (show) show->finish = nullptr;
        result = code;
        // Stopping the route can itself report an end. With the callback emptied first, that end
        // is not printed and not taken for a failure.
        route.onEnd = nullptr;
        route.stop();
        jobsTick.cancel();
        loop.stop();
    };
    session->transmit = [&](const SignalMessage& m) { route.send(m); };
    // The periodic output needs a timed run: --metrics without --seconds has no effect.
    const bool metricsShown = o.has("--metrics") && seconds;
    if (show) {
        show->finish = [&](int code) { finish(code); };
        // The window asks for a key frame through this. Before the first stream offer there is no
        // epoch to name, so the request is dropped; an offer sends its own request anyway.
        show->requestKeyframe = [&] {
            if (offeredEpoch.empty()) return;
            const std::string keyframe = "{\"id\":\"" + offeredEpoch + "\"}";
            session->send("windows-sill-keyframe", Bytes(keyframe.begin(), keyframe.end()));
        };
    }
    // What a failed session means depends on the run. In a window run it can be the expected end,
    // with --metrics it is reported and the run goes on until its time is up or the route ends,
    // and otherwise it ends the run with 1.
    session->onFailure = [&](const std::string& text) {
        if (show) {
            // After the PC's sessionEnded its closing channel is the expected end.
            std::cout << text.substr(0, text.find('\n')) << std::endl;
            finish(show->endedAsExpected() ? 0 : 1);
            return;
        }
        if (metricsShown) {
            // The run goes on: the owner decides what a failure means.
            std::cout << "failure: " << text.substr(0, text.find('\n')) << std::endl;
            // No finish here, so the deadline set after the hello still ends the run, and the
            // summary then decides the result.
            return;
        }
        std::cout << text << std::endl;
        finish(1);
    };
    session->onPeer = [&](const std::shared_ptr<WindowsSessionPeer>& made) {
        // In a ping-only run the factory made the peer that ignores signals. The cast gives null
        // for it, and there is nothing to set up.
        peer = std::dynamic_pointer_cast<NativePeer>(made);
        if (!peer) return;
        if (show) show->peerMade(peer);
        // What the viewer controller sets on the peer it is handed.
        peer->windowsRealtime = mode == "testS";
        peer->windowsS2 = checked.s2Accepted;
        peer->onConnection = [&](Platform::WebRTC::PeerConnectionState s) {
            // The peer can reach the connected state more than once, for instance after a
            // reconnect. The flag keeps the line, and the end of a run that waits for it, to the
            // first time.
            if (s != Platform::WebRTC::PeerConnectionState::connected || connectedShown) return;
            connectedShown = true;
            std::cout << "peer connected" << std::endl;
            if (untilPeer && !seconds && !filesDir && !show) finish(0);
        };
        if (fileConnection) {
            // The peer has to be in place before connect can run, because the file connection
            // answers its questions from it.
            fileConnection->peer = peer;
            peer->onFilesReady = [&] {
                if (fileTransfer) fileTransfer->connect();
            };
        }
        peer->onControl = [&](const ControlMessage& m, bool) {
            if (show) show->control(m);
            // The ready record and the opening of the files channel can come in either order. Both
            // places call connect, so whichever comes second finds both conditions met.
            if (auto* r = m.as<ControlMessage::Ready>(); r && fileConnection) {
                fileConnection->ready = r->_0;
                fileTransfer->connect(); // the grants may have changed
            }
            // A PC may send its ready record again when grants change; the line is printed for the
            // first one.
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
            // The latency is updated before the check for --metrics, so the summary at the end of
            // a timed run has a value even when the periodic lines are off.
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
            if (show) return show->videoTrack(track);
            track->setFrameHandler([&](const Platform::WebRTC::VideoFrameView& v) {
                // A frame counts as delivered in any format. It counts as a picture when it is
                // BGRA and windowsDesktopNumber finds its mark in it, which tells a real desktop
                // picture from frames of other content.
                ++trackFrames;
                if (v.format == Platform::WebRTC::FrameFormat::bgra && Testing::windowsDesktopNumber(v.data, v.width, v.height, v.stride))
                    ++trackPictures;
            });
        };
        // A files-only session has no stream, so the offer handler below is not installed. The
        // control, metrics and track handlers above are set in both cases.
        if (session->filesOnly) return;
        peer->onWindowsZorvikStreamOffer = [&](const WindowsZorvikStreamOffer& offer) {
            std::cout << "offer mode=" << offer.videoMode().value_or("none")
                      << " presentation=" << offer.presentation.value_or("none") << std::endl;
            auto receiver = peer->windowsZorvikStream();
            // Kept for the window's later key frame requests, which must name the stream that is
            // running now.
            offeredEpoch = offer.streamEpoch();
            if (show) {
                show->streamOffer(offer, checked.realtimeHEVCSettingsAccepted);
                // The receiver holds this handler. With a strong pointer it would also hold the
                // window, which is meant to close when show is reset at the end of the run.
                receiver->setOnVideo([weak = std::weak_ptr(show)](const ZorvikStreamVideoFrame& f) {
                    if (auto s = weak.lock()) s->streamFrame(f);
                });
            } else {
                receiver->setOnVideo([&](const ZorvikStreamVideoFrame& f) {
                    std::lock_guard l(framesLock);
                    // The copies are kept in memory until the run ends, so their number is
                    // bounded. At 60 frames a second 4000 are reached after about 66 seconds;
                    // later frames are not stored and do not appear in the summary.
                    if (frames.size() < 4000) frames.push_back(f);
                });
            }
            receiver->setOnFailure([&] { receiverFailed = true; });
            // The handlers are set before this start, so the first frame already finds them. S2 is
            // switched on when the offer names it and the hello check accepted it; an offer alone
            // is not enough.
            receiver->start(offer.id, offer.presentation == "realtimeV1", checked.realtimeHEVCSettingsAccepted,
                            checked.realtimeKeyframeDeadlineAccepted, offer.presentation == "s2" && checked.s2Accepted);
            const std::string keyframe = "{\"id\":\"" + offer.streamEpoch() + "\"}";
            // A decoder can begin only at a key frame. Asking for one as soon as the receiver runs
            // avoids waiting for the PC to send one by itself.
            session->send("windows-sill-keyframe", Bytes(keyframe.begin(), keyframe.end()));
        };
    };
    // The hello goes out when the route says it can carry messages, not earlier. The ICE servers
    // are put aside because they are needed later, when the PC's hello is accepted.
    route.onReady = [&](const std::vector<WindowsICEServer>& servers) {
        std::cout << "ready" << std::endl;
        iceServers = servers;
        SignalHello hello = session->makeHello(kViewerClientName);
        // Puts the wanted mode into the hello. It has to happen before the hello is sent on the
        // next line.
        request.apply(hello);
        route.send(SignalMessage::hello(hello));
    };
    // A route that ends by itself counts as a failure. The run's own end does not come through
    // here, since finish has emptied this callback by then. The jobs hear of it first so that they
    // can report their unfinished work.
    route.onEnd = [&](const std::string& reason) {
        std::cout << reason << std::endl;
        if (jobs) jobs->sessionEnded();
        finish(1);
    };
    route.onMessage = [&](const SignalMessage& m) {
        try {
            if (const SignalHello* pc = m.asHello()) {
                // A remote hello that the session already holds is passed along, null for the
                // first one. The check can then tell a repeated hello from a new one.
                WindowsHelloCheck::Input input{*pc, route.kind, mode, false, route.pcKey,
                                               session->sessionID(), session->remote() ? &*session->remote() : nullptr};
                checked = WindowsHelloCheck::check(input);
                // An ignored hello ends here, before the session accepts anything and before a
                // second set of timers is started.
                if (checked.ignored) return;
                session->acceptHello(*pc, route.pcKey, iceServers);
                if (show) show->helloAccepted(*pc, request.requestedMode(), session->sessionID());
                std::cout << "hello accepted s2=" << yes(checked.s2Accepted)
                          << " realtime=" << yes(checked.realtimeHEVCSettingsAccepted)
                          << " deadline=" << yes(checked.realtimeKeyframeDeadlineAccepted)
                          << " negotiated=" << yes(checked.sessionModesNegotiated) << std::endl;
                if (jobs) {
                    // The work ends the run; a PC that never offers file transfer ends it after a minute.
                    const double since = Platform::uptimeSeconds();
                    // The start time is copied into the lambda because it is a local of this
                    // message handler, which returns long before the first tick. The other names
                    // live in runConnection, which stays until the loop has stopped.
                    jobsTick = loop.every(Platform::milliseconds(50), [&, since] {
                        const bool carries = fileConnection->canTransferFiles();
                        if (jobs->tick(carries)) return finish(jobs->succeeded() ? 0 : 1);
                        // The minute counts while no transfer engine exists and the session cannot
                        // carry files. Once an engine is there, a channel that is lost for a while
                        // does not end the run here.
                        if (!carries && !fileTransfer->hasEngine() && Platform::uptimeSeconds() - since > 60) {
                            std::cout << "files: the PC offers no file transfer in this session" << std::endl;
                            finish(1);
                        }
                    });
                    // With file jobs --seconds is a limit: work that is not done by then fails the
                    // run. In a plain run the same option is a duration, and reaching its end is
                    // the success.
                    if (seconds) deadline = loop.after(Platform::seconds(double(*seconds)), [&] {
                        jobs->sessionEnded();
                        finish(1);
                    });
                } else if (show) {
                    // Everything is over well within this, or the run failed.
                    deadline = loop.after(Platform::seconds(120.0 + seconds.value_or(0)), [&] {
                        std::cout << "the run did not finish in time" << std::endl;
                        finish(1);
                    });
                } else if (seconds) deadline = loop.after(Platform::seconds(double(*seconds)), [&] { finish(0); });
                else if (!untilPeer) session->send("ping", {});
            } else if (const SignedSignal* s = m.asSigned()) {
                // The session handles the signal first. The body is looked at here just to notice
                // the pong, which completes a ping-only run; with --seconds the pong has no effect
                // on the run.
                session->receive(*s);
                auto body = SignalBody::decode(ByteView(s->body));
                if (body.kind == "pong" && !seconds) {
                    std::cout << "pong sequence=" << body.sequence << std::endl;
                    finish(0);
                }
            }
        } catch (const Platform::Error& e) {
            // An exception that left this handler would pass through the event loop. It is turned
            // into a printed reason and a failed run instead.
            std::cout << e.localizedDescription() << std::endl;
            finish(1);
        } catch (const std::exception& e) {
            std::cout << e.what() << std::endl;
            finish(1);
        }
    };
    route.start();
    // Blocks until finish stops the loop. Everything set up above refers to locals of this
    // function, so it must not return while the loop still runs.
    loop.run();
    // The loop is run again further down to let closing work complete, and a deadline left in
    // place could still fire there.
    deadline.cancel();
    // A loop that stopped without a result has not completed its task and counts as failed.
    int code = result < 0 ? 1 : result;
    if (fileTransfer) {
        // The transfer lets go of the connection first, then the jobs that were made from it are
        // dropped, then the transfer itself.
        fileTransfer->disconnect();
        jobs.reset();
        fileTransfer.reset();
        // The closing engine finishes its handles before the program ends.
        loop.runUntil([] { return false; }, Platform::milliseconds(200));
    }
    // The summary belongs to the plain timed run. File runs and window runs have already reported
    // their own outcome.
    if (seconds && code == 0 && !filesDir && !show) {
        std::string labels;
        if (peer)
            for (const auto& l : peer->channelLabels()) labels += (labels.empty() ? "" : ",") + l;
        std::cout << "channels " << (labels.empty() ? "none" : labels) << std::endl;
        if (peer) peer->windowsZorvikStream()->stop(); // no frame arrives while they are checked
        std::vector<ZorvikStreamVideoFrame> got;
        {
            std::lock_guard l(framesLock);
            // The swap takes all frames out in one short step, so the lock is not held while the
            // pictures are checked.
            got.swap(frames);
        }
        std::size_t delivered = got.size(), pictures = 0;
        // Frames of the own stream take precedence. The track counters are used when that stream
        // delivered nothing, that is, when the PC sent its picture over the video track.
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
        // Delivered frames are not enough. At least one must have been recognised as a picture, so
        // 300 delivered frames with none recognised still return 1.
        if (pictures == 0 || receiverFailed) code = 1;
    }
    // The session closes after the summary because the channel names and the diagnostics are asked
    // from the live peer.
    session->close();
    loop.drain();
    if (show) {
        show.reset(); // the window closes before the program ends
        loop.runUntil([] { return false; }, Platform::milliseconds(100));
    }
    return code;
}

// Builds the direct route to a PC at a known address, checks all input first and then leaves the
// run to runConnection. Without --seconds or other work the run ends at the first pong.
int lan(const Options& o) {
    auto address = o.value("--address"), portText = o.value("--port"), keyFile = o.value("--key-file"),
         pcKeyText = o.value("--pc-key"), secondsText = o.value("--seconds");
    if (!address || !portText || !keyFile || !pcKeyText) return usage();
    int port = 0;
    auto [p, ec] = std::from_chars(portText->data(), portText->data() + portText->size(), port);
    // The range is checked before the cast to 16 bits further down; without it 65616 would
    // silently become port 80.
    if (ec != std::errc() || p != portText->data() + portText->size() || port <= 0 || port > 65535) return usage();
    std::optional<int> seconds;
    if (secondsText) {
        int n = 0;
        auto [q, e2] = std::from_chars(secondsText->data(), secondsText->data() + secondsText->size(), n);
        // Whole seconds from 1 to 3600. Zero is refused because a timed run that ends at once
        // could not deliver a picture.
        if (e2 != std::errc() || q != secondsText->data() + secondsText->size() || n <= 0 || n > 3600) return usage();
        seconds = n;
    }
    auto pcKey = Platform::base64Decode(*pcKeyText);
    // An Ed25519 public key has 32 bytes. Anything else is reported with the same text as a PC
    // that does not match the session, and returns 1, not the usage text.
    if (!pcKey || pcKey->size() != 32) {
        std::cout << IdentityError::wrongSession().localizedDescription() << "\n";
        return 1;
    }
    // The file's text is handed on unchanged; makeLANSignalingParameters decides whether it is
    // usable and reports its refusal as a TransportError.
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
    std::optional<DeviceIdentity> identity;
    if (auto file = o.value("--identity-file")) {
        identity = identityFromFile(*file);
        // With --identity-file the run needs that very key. It stops here instead of going on with
        // a new one, under which the PC would not know the viewer.
        if (!identity) {
            std::cout << "the identity file cannot be read or made" << std::endl;
            return 1;
        }
    }
    auto connection = SignalConnection::make(makeLANSignalTransport(*address, std::uint16_t(port), std::move(*parameters)));
    SignalRoute route;
    route.kind = WindowsSignalRoute::localNetwork;
    route.pcKey = *pcKey;
    // The route's functions and the connection's callbacks refer to each other's locals by
    // reference. Both live in this function, which waits in runConnection until the run is over.
    route.start = [&] { connection->start(); };
    route.stop = [&] { connection->stop(); };
    route.send = [&](const SignalMessage& m) { connection->send(m); };
    // On the local network there are no ICE servers to pass on, so the list is empty. The
    // callbacks are tested here because runConnection sets them and finish empties onEnd.
    connection->onReady = [&] {
        if (route.onReady) route.onReady({});
    };
    connection->onMessage = [&](const SignalMessage& m) {
        if (route.onMessage) route.onMessage(m);
    };
    connection->onEnd = [&](const std::string& reason) {
        if (route.onEnd) route.onEnd(reason);
    };
    return runConnection(o, route, identity.value_or(DeviceIdentity::ephemeral()), UUID::random(), seconds, false);
}

// Three outcomes: no option gives none with bad unset, a number from 1 to 3600 is returned, and
// anything else sets bad. When bad is set the returned number has no meaning, so the caller must
// look at bad first.
std::optional<int> secondsOption(const Options& o, bool& bad) {
    bad = false;
    auto text = o.value("--seconds");
    if (!text) return std::nullopt;
    int n = 0;
    auto [q, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
    if (ec != std::errc() || q != text->data() + text->size() || n <= 0 || n > 3600) bad = true;
    return n;
}

std::string errorText(const std::exception& e) {
    // The pointer form of the cast gives null for other exception types, and what() is then the
    // best text there is.
    if (auto* p = dynamic_cast<const Platform::Error*>(&e)) return p->localizedDescription();
    return e.what();
}

// A relayed session (the account's or the code room's) as the run's route.
template <class Session>
void routeThrough(const std::shared_ptr<Session>& session, SignalRoute& route) {
    // The route shares ownership of the session, while the session's callbacks refer to the route
    // by reference. This avoids an ownership cycle, but the route must outlive any callback of the
    // session.
    route.start = [session] { session->start(); };
    route.stop = [session] { session->stop(); };
    route.send = [session](const SignalMessage& m) { session->send(m); };
    session->onStatus = [](const std::string& text) { std::cout << text << std::endl; };
    session->onReady = [&route](const std::vector<WindowsICEServer>& servers) {
        if (route.onReady) route.onReady(servers);
    };
    session->onMessage = [&route](const SignalMessage& m) {
        if (route.onMessage) route.onMessage(m);
    };
    // A relayed session reports its end as a failure text, which becomes the route's end. Once
    // finish has emptied onEnd, later failures are dropped here.
    session->onFailure = [&route](const std::string& text) {
        if (route.onEnd) route.onEnd(text);
    };
}

// The options of a relayed run: the one named value, --seconds N, --metrics.
bool relayedOptions(const Options& o, const char* named, std::optional<int>& seconds) {
    bool bad = false;
    seconds = secondsOption(o, bad);
    if (!o.value(named) || bad) return false;
    // Any other flag is refused, so --show or --list-files cannot reach runConnection on a relayed
    // route. Those runs are plain connections without a window or file jobs.
    return std::all_of(o.flags.begin(), o.flags.end(), [](const std::string& f) { return f == "--metrics"; });
}

// Marks the end of the session end the account layer runs, however it ends.
Platform::Task<void> endNoted(WindowsAccountAccess::EndSession end, UUID id, std::shared_ptr<bool> done) {
    // The flag is set by a destructor, so it is set on a normal return as well as when the awaited
    // work throws. The note is made before end is called, which covers a throw from that call too.
    // The parameters are taken by value because the coroutine can go on after its caller has
    // returned.
    struct Note {
        std::shared_ptr<bool> done;
        ~Note() { *done = true; }
    } note{done};
    auto ending = end(id);
    co_await std::move(ending);
}

// The account route with the product's signed-in account (its property list,
// keychain and service trust, as `zorvik account` uses them) to the
// account's Windows PC of that name.
int account(const Options& o) {
    // Finds the PC in the signed-in account, opens a cloud session to it and runs the connection
    // over that. Afterwards it waits for the service to be told of the end, which is why the code
    // below does not return early once the session exists.
    std::optional<int> seconds;
    if (!relayedOptions(o, "--host", seconds)) return usage();
    const auto name = o.value("--host");
    auto& loop = Platform::MainActor::loop();
    std::shared_ptr<Kaldrevian::CloudAccount> cloud;
    std::shared_ptr<AccountBridge> bridge;
    std::optional<WindowsAccountAccess> access;
    WindowsAccountDevice device;
    try {
        Kaldrevian::CloudAccount::Services services;
        services.http = std::make_shared<Platform::Web::HTTPSClient>(Zorvik::serviceTrust());
        cloud = std::make_shared<Kaldrevian::CloudAccount>(false, services);
        // The host is needed again when the session is made, where it is dereferenced without
        // another check.
        if (!cloud->baseURL || !cloud->baseURL->host) {
            std::cout << "no account service configured (QuorrelixAPIURL)" << std::endl;
            return 1;
        }
        // The stored credential must be loaded before isSignedIn is asked; without it this fresh
        // account object has nothing to answer from.
        cloud->restoreCredential();
        bridge = cloud->isSignedIn() ? AccountBridge::make(cloud) : nullptr;
        if (!bridge) {
            std::cout << "not signed in (zorvik account login)" << std::endl;
            return 1;
        }
        access = bridge->makeAccess();
        // The call is asynchronous; it is awaited here for at most 60 seconds, and a failure or
        // time-out lands in the catch below.
        auto devices = Platform::runBlocking(access->devices(), Platform::seconds(60));
        // The name must match exactly, upper and lower case included. If two PCs have the same
        // name, the first in the list is used.
        auto it = std::find_if(devices.begin(), devices.end(), [&](const WindowsAccountDevice& d) { return d.name == *name; });
        if (it == devices.end()) {
            std::cout << "no Windows PC named " << *name << " in the account" << std::endl;
            return 1;
        }
        device = *it;
    } catch (const std::exception& e) {
        std::cout << errorText(e) << std::endl;
        return 1;
    }
    // Tells the wait at the end that the service session is closed. It is shared because the task
    // that sets it may outlive any single scope here. Without an endSession function there is
    // nothing to wait for, so it is set right away.
    auto ended = std::make_shared<bool>(false);
    if (access->endSession) {
        // The original function is copied out first. The new one replaces it in the same member,
        // and calling the member from inside it would call itself without end.
        auto end = access->endSession;
        access->endSession = [end, ended](UUID id) { return endNoted(end, id, ended); };
    } else {
        *ended = true;
    }
    // Made after endSession has been wrapped, so that the session ends through the version that
    // sets the flag.
    auto session = WindowsCloudSession::make(*access, device, false, *cloud->baseURL->host, Zorvik::serviceTrust());
    SignalRoute route;
    route.kind = WindowsSignalRoute::account;
    route.pcKey = device.publicKey;
    routeThrough(session, route);
    session->onConnectionHint = [](const std::optional<std::string>& text) {
        if (text) std::cout << *text << std::endl;
    };
    session->onCanRecoverSignal = [] { return true; };
    // Stays 1 if the run throws. The catch below does not return, so the session is still stopped
    // and its end awaited.
    int code = 1;
    try {
        // The viewer signs with the account's key and uses the cloud session's own id. A fresh id,
        // as lan makes one, would not belong to the session opened at the service.
        code = runConnection(o, route, DeviceIdentity(access->publicKey, access->signer), session->id(), seconds, true);
    } catch (const std::exception& e) {
        std::cout << errorText(e) << std::endl;
    }
    session->stop();
    // The service session ends before the program does.
    loop.runUntil([&] { return *ended; }, Platform::seconds(15));
    session.reset();
    bridge->retire();
    loop.drain();
    return code;
}

// The pairing-code route through a room file as zorvik-local-services writes
// it ({"server","room","token","hostKey","deadline"}, mode 0600: it holds the
// room's token), with an ephemeral viewer identity.
int code(const Options& o) {
    // Joins a room that the file describes. As in account, the function prepares the route, runs
    // the connection and then waits for the service side to be released before it returns.
    std::optional<int> seconds;
    if (!relayedOptions(o, "--route", seconds)) return usage();
    const auto file = o.value("--route");
    auto& loop = Platform::MainActor::loop();
    // The route is made with this identity's key and signer, and the run later signs with the same
    // one, so it is made once and used for both.
    auto identity = DeviceIdentity::ephemeral();
    std::optional<WindowsCodeRoute> route;
    try {
        struct stat st {};
        // The mask covers all rights of group and others: mode 0600 leaves 0 and passes, while
        // 0640 leaves 040 and is refused. A missing file gives the same message.
        if (::stat(file->c_str(), &st) != 0 || (st.st_mode & 077) != 0) {
            std::cout << "the room file must exist and be private (mode 0600)" << std::endl;
            return 1;
        }
        auto text = Platform::Files::readPrivateFile(*file, 4096);
        if (!text) {
            std::cout << "the room file cannot be read" << std::endl;
            return 1;
        }
        const auto json = Platform::Json::parse(std::string(text->begin(), text->end()));
        // A missing entry and one that is not a string are treated alike. The exception ends in
        // the catch below, so none of the callers has to test the text it gets.
        auto member = [&](const char* key) -> std::string {
            const auto* v = json.find(key);
            if (!v || !v->isString()) throw WindowsAccountError::invalidResponse();
            return v->asString();
        };
        const auto* deadline = json.find("deadline");
        auto hostKey = Platform::base64Decode(member("hostKey"));
        // Both are dereferenced when the route is made on the next line, so they are tested before
        // it.
        if (!deadline || !deadline->isNumber() || !hostKey) throw WindowsAccountError::invalidResponse();
        route.emplace(member("server"), member("room"), member("token"), *hostKey, identity.publicKey(), deadline->asDouble(),
                      identity.signer(), Zorvik::serviceTrust());
    } catch (const std::exception& e) {
        std::cout << errorText(e) << std::endl;
        return 1;
    }
    auto session = WindowsCodeSession::make(*route);
    SignalRoute signal;
    signal.kind = WindowsSignalRoute::code;
    signal.pcKey = route->hostKey();
    routeThrough(session, signal);
    // The session id comes from the route, so that the hellos of this run belong to the room that
    // was joined.
    const UUID sessionID = route->sessionID();
    // The identity is moved as its last use; the route has taken its key and signer before.
    int result = runConnection(o, signal, std::move(identity), sessionID, seconds, true);
    // Called even if the run has already stopped the route, since runConnection can also return on
    // a usage error before it starts or stops anything.
    session->stop();
    // The room's DELETE returns within its 10 s time-out.
    loop.runUntil([&] { return session->isRoomReleased(); }, Platform::seconds(15));
    session.reset();
    loop.drain();
    return result;
}

// Replays recorded video-channel messages (each a 4-byte big-endian length and
// the message) through the stream receiver: one line per delivered frame, per
// report and for a failure.
int receiveCapture(const Options& o) {
    // Replays without a window or a decoder: it shows what the receiver makes of the recorded
    // bytes and nothing more. All three modes use the same capture form; the mode chooses the
    // entry point and the start flags.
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
    // The first flag chooses the realtime presentation and the last one S2. The two between them
    // stand for features agreed in a hello; a capture has no hello, so they stay off.
    receiver->start(*offer, *mode == "realtime", false, false, *mode == "s2");
    auto& loop = Platform::MainActor::loop();
    std::size_t at = 0;
    // The loop needs four bytes for a length. For a message of 5 bytes the capture holds 00 00 00
    // 05 and the 5 bytes, and the position moves from 0 to 9.
    while (!failed && at + 4 <= capture.size()) {
        auto* p = reinterpret_cast<const std::uint8_t*>(capture.data() + at);
        std::size_t n = Platform::readBE32(p);
        // The subtraction cannot go below zero because the loop condition has made sure of the
        // four length bytes. A length that points past the end means an incomplete recording and
        // ends the replay with 1.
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

// A capture through the receiver into the paced display or the realtime
// decoder, in virtual time: frames arrive at the stream's rate, a virtual
// display link ticks at the refresh and the layer is always ready.
int present(const Options& o) {
    // Like receiveCapture, but the frames go on to the decoder and the display logic. Time moves
    // only when this function advances it, so a long stream can be replayed faster than real time
    // and the tick counts do not depend on how the machine is loaded.
    auto mode = o.value("--mode"), offerText = o.value("--offer");
    if (!mode || !offerText || (*mode != "paced" && *mode != "realtime")) return usage();
    auto offer = UUID::parse(*offerText);
    if (!offer) return usage();
    auto number = [&](const char* k, double fallback) {
        auto v = o.value(k);
        return v ? std::atof(v->c_str()) : fallback;
    };
    const double fps = number("--fps", 30), refresh = number("--refresh", 60), seconds = number("--seconds", 0);
    // The ranges are written as a negated "inside" test so that NaN is refused too: each
    // comparison with it is false. A text that is no number reads as 0, which is refused for the
    // two rates but is valid for the seconds.
    if (!(fps >= 1 && fps <= 240) || !(refresh >= 1 && refresh <= 1000) || !(seconds >= 0 && seconds <= 3600)) return usage();
    const std::string capture = readStdin();
    // Installed before the displays, the display links and the receiver are made, so that they all
    // start on the virtual time.
    Platform::ScopedVirtualClock clock;
    clock->advance(std::chrono::seconds(10));
    Platform::Log::setPrintLevel(Platform::Log::Level::info);
    bool hardware = false;
    // The decoder's own log line is the source for the "decoder hardware" result. If its wording
    // changes, this search finds nothing and the tool prints false.
    const int logObserver = Platform::Log::addObserver([&hardware](const Platform::Log::Record& r) {
        if (r.line.find("actual_hardware=true") != std::string::npos) hardware = true;
    });
    std::uint64_t ticks = 0, shown = 0;
    std::string failure;
    // Gives the display a link that ticks in virtual time at the wanted refresh, whatever surface
    // it is for. The wrapper counts the tick before passing it on, so ticks without a new picture
    // are counted as well.
    auto links = [&ticks, refresh](const Platform::UI::VideoSurface*, Platform::UI::DisplayLink::Handler h) {
        return Platform::UI::DisplayLink::makeVirtual(refresh, [&ticks, h](const Platform::UI::DisplayLink::Tick& t) {
            ++ticks;
            if (h) h(t);
        });
    };
    std::shared_ptr<ZorvikStreamPacedDisplay> paced;
    std::shared_ptr<ZorvikStreamRealtimeDecoder> realtime;
    std::shared_ptr<ZorvikStreamRealtimeFeedbackClock> feedback;
    std::atomic<std::uint64_t> realtimeShown{0};
    if (*mode == "paced") {
        // The first callback takes the place of the layer: it counts the picture and returns true
        // for taken. The null at the start means that there is no surface.
        paced = ZorvikStreamPacedDisplay::make(
            nullptr, int(std::lround(fps)), [&shown](Kaldrevian::SampleRef, const UUID&) { return ++shown, true; },
            [] { return true; }, [] { std::cerr << "keyframe request\n"; },
            [&failure](const std::string& text) { failure = text; }, links);
    } else {
        // This path shows pictures as they are decoded and needs no link for that. The feedback
        // clock made below it gets the virtual link, so ticks are counted in this mode too.
        realtime = ZorvikStreamRealtimeDecoder::make([&realtimeShown](Kaldrevian::SampleRef, const UUID&) { ++realtimeShown; },
                                                     [] { std::cerr << "keyframe request\n"; },
                                                     [&failure] { failure = "realtime decoder failed"; });
        feedback = ZorvikStreamRealtimeFeedbackClock::make(nullptr, int(std::lround(fps)), links);
    }
    std::vector<ZorvikStreamVideoFrame> frames;
    auto receiver = WindowsZorvikStreamReceiver::make();
    bool failed = false;
    // The receiver just collects here. Showing a frame advances the virtual time, and that is done
    // in the loop below, after receive has returned.
    receiver->setOnVideo([&frames](const ZorvikStreamVideoFrame& f) { frames.push_back(f); });
    receiver->setOnFailure([&failed] { failed = true; });
    receiver->start(*offer, *mode == "realtime", *mode == "realtime", false, false);
    Kaldrevian::HEVCFormat format;
    auto& loop = Platform::MainActor::loop();
    const auto frameTime = Platform::seconds(1.0 / fps);
    const double end = Platform::uptimeSeconds() + seconds;
    auto show = [&](const ZorvikStreamVideoFrame& f) {
        // Not each frame carries the parameter sets. The format made from the last ones is kept
        // outside this lambda and used for the frames that come without.
        if (f.parameters) format = Kaldrevian::makeHEVCFormatDescription(f.parameters->nalUnitHeaderLength, f.parameters->sets);
        auto sample = Kaldrevian::makeImmediateSampleBuffer(f.bytes, format);
        if (!sample) return;
        if (paced) {
            paced->submit(sample, format, f.keyframe, Platform::uptimeSeconds(), f.frameTiming);
            // An empty block run synchronously on the decode queue waits for the work queued
            // before it. Otherwise the virtual time would move on while the frame is still being
            // decoded, and it would miss its tick on a slow machine.
            ZorvikStreamPacedDisplay::decodeQueue().sync([] {});
        } else if (auto g = realtime->currentGeneration()) {
            realtime->enqueue(sample, format, f.keyframe, *g);
            ZorvikStreamRealtimeDecoder::decodeQueue().sync([] {});
        }
    };
    std::size_t at = 0;
    // A failure of the display or decoder ends the replay as a failure of the receiver does, and
    // both are reported at the end.
    while (!failed && failure.empty() && at + 4 <= capture.size()) {
        auto* p = reinterpret_cast<const std::uint8_t*>(capture.data() + at);
        std::size_t n = Platform::readBE32(p);
        if (capture.size() - at - 4 < n) {
            std::cout << "capture cut short\n";
            return 1;
        }
        receiver->receive(ByteView(p + 4, n), true);
        at += 4 + n;
        for (auto& f : frames) {
            show(f);
            // Each frame moves the time by one frame interval. At 30 frames a second that is 33.3
            // ms, in which a 60 Hz link ticks about twice.
            loop.advance(frameTime);
        }
        frames.clear();
        loop.drain();
    }
    while (failure.empty() && Platform::uptimeSeconds() < end) loop.advance(frameTime);
    loop.drain();
    receiver->stop();
    // The realtime decoder has its own atomic counter, which is copied so that both modes print
    // the same line.
    if (realtime) shown = realtimeShown;
    std::cout << "ticks=" << ticks << " shown=" << shown << "\n";
    std::cout << "decoder hardware=" << yes(hardware) << "\n";
    if (paced) paced->close();
    if (realtime) realtime->close();
    if (feedback) feedback->close();
    loop.drain();
    Platform::Log::removeObserver(logObserver);
    if (failed || !failure.empty()) {
        std::cout << (failure.empty() ? std::string("receiver failed") : failure) << "\n";
        return 1;
    }
    return 0;
}

// The viewer's "no network" flag at each path report, for N seconds (10 unless given).
int networkPath(const Options& o) {
    // The range check below also refuses a text that is no number, since atof gives 0 for it.
    const double seconds = o.value("--seconds") ? std::atof(o.value("--seconds")->c_str()) : 10;
    if (!(seconds > 0 && seconds <= 3600)) return usage();
    // The lock keeps the lines whole if reports come from another thread. It is declared before
    // the path and so is destroyed after it, which keeps it valid for a report during the path's
    // end.
    std::mutex m;
    WindowsLocalNetworkPath path([&](bool unavailable) {
        std::lock_guard guard(m);
        std::cout << "unavailable=" << yes(unavailable) << std::endl;
    });
    if (!path.monitoring()) {
        std::cout << "not monitored\n";
        return 1;
    }
    // The main thread has nothing to do but keep the path alive; the reports are printed by the
    // callback.
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    return 0;
}

// The layer's picture as a PNG file.
bool writePicture(const Platform::Video::PixelBufferRef& picture, const std::string& file) {
    // Returns false for a missing picture, so a run in which nothing was shown can be told from
    // one that wrote a file.
    if (!picture) return false;
    auto bgra = Platform::Video::PixelBuffer::create(Platform::Video::PixelFormat::bgra, picture->width(), picture->height());
    if (!bgra) return false;
    if (picture->format() == Platform::Video::PixelFormat::bgra) {
        // Copied row by row because the two buffers may pad their rows differently. Only the width
        // times 4 bytes of pixels are taken, not the padding.
        for (int y = 0; y < picture->height(); ++y)
            std::memcpy(bgra->plane(0) + std::size_t(y) * std::size_t(bgra->stride(0)),
                        picture->plane(0) + std::size_t(y) * std::size_t(picture->stride(0)), std::size_t(picture->width()) * 4);
    } else if (!Platform::Video::convertPixels(*picture, *bgra)) {
        return false;
    }
    Platform::Image::PNGImage image;
    image.width = std::uint32_t(bgra->width());
    image.height = std::uint32_t(bgra->height());
    image.rgba.resize(std::size_t(image.width) * image.height * 4);
    for (std::uint32_t y = 0; y < image.height; ++y)
        for (std::uint32_t x = 0; x < image.width; ++x) {
            const std::uint8_t* p = bgra->plane(0) + std::size_t(y) * std::size_t(bgra->stride(0)) + x * 4;
            std::uint8_t* q = image.rgba.data() + (std::size_t(y) * image.width + x) * 4;
            // The buffer holds blue, green, red, while PNG wants red, green, blue, so the outer
            // two change places: the bytes 10, 20, 30 become 30, 20, 10. Alpha is set to 255,
            // which makes the picture opaque whatever the buffer held.
            q[0] = p[2], q[1] = p[1], q[2] = p[0], q[3] = 255;
        }
    auto png = Platform::Image::encodePNG(image);
    if (!png) return false;
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(png->data()), std::streamsize(png->size()));
    // The stream's state covers a file that could not be opened as well as a failed write.
    return bool(out);
}

// A capture through the receiver into the stream display in a Qt window on
// $DISPLAY, in real time at the stream's rate.
int show(const Options& o) {
    // The real-time counterpart of present: a real window, the wall clock and the display class
    // that chooses the way of showing by itself. It also has the "plain" mode, which is the
    // realtime presentation without the agreed realtime settings.
    auto mode = o.value("--mode"), offerText = o.value("--offer");
    if (!mode || !offerText || (*mode != "paced" && *mode != "realtime" && *mode != "plain")) return usage();
    auto offer = UUID::parse(*offerText);
    if (!offer) return usage();
    const double fps = o.value("--fps") ? std::atof(o.value("--fps")->c_str()) : 30;
    const double seconds = o.value("--seconds") ? std::atof(o.value("--seconds")->c_str()) : 0;
    if (!(fps >= 1 && fps <= 240) || !(seconds >= 0 && seconds <= 3600)) return usage();
    const std::string capture = readStdin();
    try {
        // Starting the application throws without a display. That gives 2, so a script can tell a
        // machine without a screen from a failed replay.
        Platform::UI::Application::start({"", "ZorvikWindowsWire"});
    } catch (const std::exception& e) {
        std::cout << "no display: " << e.what() << "\n";
        return 2;
    }
    auto& loop = Platform::MainActor::loop();
    auto window = Platform::UI::Window::make("Zorvik Windows PC stream", Testing::WindowsPCVideo::width,
                                             Testing::WindowsPCVideo::height);
    auto surface = Platform::UI::VideoSurface::make();
    surface->fill(window->contentItem());
    surface->setHidden(false);
    window->show();
    // No frame is fed before the window is exposed and its scene graph is ready; frames sent
    // earlier would be used up with nothing to draw them on.
    if (!loop.runUntil([&] { return window->exposed() && surface->sceneGraphInitialized(); }, Platform::seconds(20))) {
        std::cout << "the window never showed\n";
        return 1;
    }
    // The same name goes into the pending presentation and with each frame, which ties the frames
    // to that presentation.
    const std::string track = "pc-screen";
    auto display = ZorvikStreamDisplay::make();
    bool failed = false;
    display->onFrame = [](int w, int h, const std::string& t) { std::cout << "frame " << w << "x" << h << " track=" << t << std::endl; };
    display->onPacingStatus = [](const std::string& text) { std::cout << "pacing " << text << std::endl; };
    display->onNeedsKeyframe = [] { std::cout << "keyframe request" << std::endl; };
    display->onMeasuredNeedsKeyframe = [](const UUID& e) { std::cout << "keyframe request epoch=" << e.uuidString() << std::endl; };
    display->onPresentationFailure = [&failed](const std::string& text, const UUID&) {
        failed = true;
        std::cout << text << std::endl;
    };
    // A copy of the handler, so it has to be made after the line that sets it. Both kinds of
    // failure then end in the same flag.
    display->onMeasuredFailure = display->onPresentationFailure;
    display->layer->setSurface(surface);
    display->reset();
    // The last two flags match those given to the receiver below, so both sides agree on the mode:
    // paced sets neither, plain sets the first, realtime sets both.
    display->setPendingPresentation({track, int(std::lround(fps)), *mode != "paced", *mode == "realtime"});
    display->attach(surface);
    std::vector<ZorvikStreamVideoFrame> frames;
    auto receiver = WindowsZorvikStreamReceiver::make();
    bool receiverFailed = false;
    receiver->setOnVideo([&frames](const ZorvikStreamVideoFrame& f) { frames.push_back(f); });
    receiver->setOnFailure([&receiverFailed] { receiverFailed = true; });
    receiver->start(*offer, *mode != "paced", *mode == "realtime", false, false);
    const auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
    double nextAdmitsReport = 1;
    // Prints at most one line per call. The next time is raised by one second instead of being set
    // from now, so the reports keep to whole seconds; after a pause the calls that follow catch up
    // one line at a time.
    auto reportAdmits = [&] {
        if (elapsed() < nextAdmitsReport) return;
        nextAdmitsReport += 1;
        std::cout << "admitsInput=" << yes(display->admitsInput()) << std::endl;
    };
    std::size_t at = 0, shownFrames = 0;
    while (!receiverFailed && at + 4 <= capture.size()) {
        auto* p = reinterpret_cast<const std::uint8_t*>(capture.data() + at);
        std::size_t n = Platform::readBE32(p);
        if (capture.size() - at - 4 < n) {
            std::cout << "capture cut short\n";
            return 1;
        }
        receiver->receive(ByteView(p + 4, n), true);
        at += 4 + n;
        std::vector<ZorvikStreamVideoFrame> ready;
        // The frames are moved out before they are shown. The loop runs while they are waiting,
        // and a delivery in that time goes into the emptied vector instead of changing the one
        // being walked through.
        ready.swap(frames);
        for (auto& f : ready) {
            display->enqueue(f, track);
            // The due time comes from the count of frames since the start, not from the frame
            // before, so small delays do not add up. At 30 frames a second frame 90 is due at 3.0
            // seconds, however late frame 89 was.
            const double due = double(++shownFrames) / fps;
            // The time-out is the remaining wait plus one second. It is a bound for the case that
            // the condition is not looked at in time; normally the condition ends the wait.
            loop.runUntil([&] { return elapsed() >= due; }, Platform::seconds(std::max(due - elapsed(), 0.0) + 1));
            reportAdmits();
        }
    }
    // The seconds count from the start of the replay. A capture that took longer than that is not
    // held any further.
    while (elapsed() < seconds) {
        loop.runUntil([] { return false; }, Platform::milliseconds(100));
        reportAdmits();
    }
    loop.runUntil([] { return false; }, Platform::milliseconds(300));
    int code = failed || receiverFailed ? 1 : 0;
    if (receiverFailed) std::cout << "receiver failed\n";
    // The picture is taken while the display still holds it, before the receiver is stopped and
    // the display is reset.
    if (auto png = o.value("--png")) {
        if (!writePicture(display->layer->shownPicture(), *png)) {
            std::cout << "no picture to write\n";
            code = 1;
        }
    }
    receiver->stop();
    display->reset();
    loop.runUntil([] { return false; }, Platform::milliseconds(50));
    return code;
}

// ---- account route policy ----

// {"domain":D,"code":N,"underlying":{…}|any other value}
std::optional<PlatformErrorObject> chainFrom(const Platform::Json::Value& v) {
    // Builds the error chain from the outside in by calling itself for the underlying error.
    // Without a text domain and a numeric code the value is no error, and the caller decides what
    // that means.
    if (!v.isObject()) return std::nullopt;
    const auto* domain = v.find("domain");
    const auto* code = v.find("code");
    if (!domain || !domain->isString() || !code || !code->isNumber()) return std::nullopt;
    // JSON numbers are read as double, and the cast drops a fraction: a code of 3.9 becomes 3.
    PlatformErrorObject o{domain->asString(), (long long)code->asDouble(), {}};
    if (const auto* u = v.find("underlying")) {
        // An underlying value that is no error itself does not spoil the chain. It is kept as its
        // JSON text, be it a string, a number or an object without domain or code.
        if (auto inner = u->isObject() ? chainFrom(*u) : std::nullopt)
            o.underlying = std::make_shared<const PlatformErrorObject>(std::move(*inner));
        else
            o.underlying = Platform::Json::write(*u);
    }
    return o;
}

int transient() {
    try {
        auto chain = chainFrom(Platform::Json::parse(readStdin()));
        // Valid JSON of the wrong form gets the usage text and 2, while text that is no JSON at
        // all is caught below and gives 1.
        if (!chain) return usage();
        std::cout << yes(isTransientNetworkError(*chain, 0)) << "\n";
        return 0;
    } catch (const Platform::Error& e) {
        std::cout << "invalid chain: " << e.what() << "\n";
        return 1;
    }
}

int stageText(const Options& o) {
    auto stage = o.value("--stage");
    auto domain = o.value("--domain");
    auto code = o.value("--code");
    long long n = 0;
    if (!stage || !domain || !code || std::from_chars(code->data(), code->data() + code->size(), n).ec != std::errc())
        return usage();
    // Asks the session class for the text it would show for this failure, without a session having
    // to exist. The error is made without an underlying one.
    std::cout << WindowsCloudSession::stageFailureText(PlatformErrorObject{*domain, n, {}}, *stage) << "\n";
    return 0;
}

int devicesCheck() {
    try {
        auto list = decode<WindowsAccountAccess::List>(readStdin());
        // A list that decodes but breaks the rules is thrown into the same catch as one that does
        // not decode, so both print the same message, which is the one the viewer has for a bad
        // answer.
        if (!WindowsAccountAccess::isValidList(list.devices)) throw WindowsAccountError::invalidResponse();
        // The list is encoded again from what was decoded, so the output shows what the program
        // understood and not the input text.
        std::cout << encodeText(list) << "\n";
        return 0;
    } catch (const Platform::Error& e) {
        std::cout << WindowsAccountError::invalidResponse().localizedDescription() << "\n";
        return 1;
    }
}

int pingOnce(const Options& o) {
    auto urlText = o.value("--url");
    // A missing option and an address that cannot be parsed both leave this empty and get the
    // usage text.
    auto url = urlText ? Platform::Web::URL::parse(*urlText) : std::nullopt;
    if (!url) return usage();
    Platform::Web::TLSTrust trust;
    // With --ca the given file decides which server certificates are accepted; without it the
    // default trust stays.
    if (auto ca = o.value("--ca")) {
        std::ifstream in(*ca);
        trust = Platform::Web::TLSTrust::customCA(std::string(std::istreambuf_iterator<char>(in), {}));
    }
    auto& loop = Platform::MainActor::loop();
    const auto began = std::chrono::steady_clock::now();
    auto elapsed = [&] { return std::chrono::steady_clock::now() - began; };
    // Shared end of the failing paths. The time is counted from the start of the connection, also
    // for a ping that failed after the socket had opened.
    auto failed = [&](const std::exception_ptr& e) {
        auto s = std::chrono::duration_cast<std::chrono::seconds>(elapsed()).count();
        std::cout << "ping failed code=" << platformErrorObject(e).code << " after " << s << " s\n";
        return 1;
    };
    bool opened = false;
    Platform::Web::WebSocketRequest request;
    request.url = *url;
    request.onOpen = [&opened] { opened = true; };
    auto socket = Platform::Web::WebSocket::connect(request, trust);
    std::exception_ptr ended;
    // Keeps reading and drops what comes; an exception from receive is the way out of the endless
    // loop, and it is kept as the reason. The socket is passed by value so that the coroutine
    // holds it for itself, while the reason is written into the caller's variable.
    auto reader = [](std::shared_ptr<Platform::Web::WebSocket> s, std::exception_ptr& ended) -> Platform::Task<void> {
        try {
            while (true) co_await s->receive();
        } catch (...) {
            ended = std::current_exception();
        }
    };
    auto readerTask = Platform::spawn(reader(socket, ended));
    // Ends when the socket opens or the reader has failed, whichever comes first. If neither
    // happens within 70 seconds, an error is made below so that the failure still has a code to
    // print.
    loop.runUntil([&] { return opened || ended; }, Platform::seconds(70));
    if (!opened) return failed(ended ? ended : std::make_exception_ptr(Platform::Web::URLError(-1001, "no answer")));
    const auto sent = std::chrono::steady_clock::now();
    try {
        Platform::runBlocking(sendPing(socket), Platform::seconds(30));
    } catch (...) {
        // The exception is kept before the socket is cancelled, so that the printed code is that
        // of the ping.
        auto e = std::current_exception();
        socket->cancel();
        return failed(e);
    }
    // Counted from just before the ping, so the time for connecting is not part of it.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent).count();
    std::cout << "pong after " << ms << " ms\n";
    socket->cancel(Platform::Web::closeNormal);
    readerTask.cancel();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    Platform::Crypto::keepLibraryUntilExit();
    if (argc < 2) return usage();
    const std::string command = argv[1];
    // The viewer commands live elsewhere and are asked first. None means that the command is not
    // one of theirs, and the search goes on here; any value is the finished return value.
    if (auto viewer = Testing::viewerWireCommand(argc, argv)) return *viewer;
    // These commands read one record and take no options, so any further word is an error. A
    // record that decodes returns 0 even when it prints valid=false: the judgement is in the
    // output, and 1 is kept for a record that cannot be decoded.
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
        // The list names the options that take an argument, here and in the branches below. A new
        // valued option must be added to its command's list, or its argument is refused as a stray
        // word.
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
        // Options without an argument, such as --show, --metrics and --list-files, are missing
        // from this list on purpose, as they arrive as flags.
        auto o = parseOptions(argc, argv, {"--address", "--port", "--key-file", "--pc-key", "--mode", "--seconds", "--files-dir",
                                           "--send", "--get", "--identity-file", "--storage-owner", "--png"});
        return o ? lan(*o) : usage();
    }
    if (command == "account") {
        auto o = parseOptions(argc, argv, {"--host", "--mode", "--seconds"});
        return o ? account(*o) : usage();
    }
    if (command == "code") {
        auto o = parseOptions(argc, argv, {"--route", "--mode", "--seconds"});
        return o ? code(*o) : usage();
    }
    if (command == "permissions") return argc == 2 ? permissions() : usage();
    if (command == "key") {
        auto o = parseOptions(argc, argv, {"--version", "--extension", "--code"});
        return o ? key(*o) : usage();
    }
    if (command == "advanced-allows" || command == "advanced-request") {
        auto o = parseOptions(argc, argv, {"--field", "--value"});
        // One function answers both commands; the comparison tells it whether to build the request
        // or just to say if it is allowed.
        return o ? advanced(*o, command == "advanced-request") : usage();
    }
    if (command == "transient") return argc == 2 ? transient() : usage();
    if (command == "devices") return argc == 2 ? devicesCheck() : usage();
    if (command == "stage-text") {
        auto o = parseOptions(argc, argv, {"--stage", "--domain", "--code"});
        return o ? stageText(*o) : usage();
    }
    if (command == "ping") {
        auto o = parseOptions(argc, argv, {"--url", "--ca"});
        return o ? pingOnce(*o) : usage();
    }
    if (command == "receive") {
        auto o = parseOptions(argc, argv, {"--mode", "--offer"});
        return o ? receiveCapture(*o) : usage();
    }
    if (command == "network-path") {
        auto o = parseOptions(argc, argv, {"--seconds"});
        return o ? networkPath(*o) : usage();
    }
    if (command == "show") {
        auto o = parseOptions(argc, argv, {"--mode", "--offer", "--fps", "--seconds", "--png"});
        return o ? show(*o) : usage();
    }
    if (command == "present") {
        auto o = parseOptions(argc, argv, {"--mode", "--offer", "--fps", "--refresh", "--seconds"});
        return o ? present(*o) : usage();
    }
    // Reached when no branch above knew the command.
    return usage();
}
