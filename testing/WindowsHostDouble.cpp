// zorvik-windows-host-double: the scripted Windows PC of the tests as a
// program, for trying the viewer's local-network route by hand. A test
// double, never installed; no zorvik command starts it.
//
//   zorvik-windows-host-double [--listen ADDRESS[:PORT]] [--link-file FILE] [--mode standard|s2|testS|follow]
//                              [--key-file FILE] [--no-s2] [--no-offer] [--record FILE] [--capture FILE]
//                              [--seconds N] [--fps N] [--then lock|end]
//                              [--files-folder DIR [--file-access read,write|read|write|none]]
//                              [--clipboard TEXT] [--curtain] [--sound-output] [--permissions-after S JSON]
//                              [--tone HZ] [--chroma]
//
// After the hellos it plays the PC's side of the peer connection: the offer,
// the data channels, the stream offer, a ready and a moving desktop (a video
// track in mode standard, S2 fragments in s2, the paced backlog with --no-s2,
// realtime units in testS; follow answers each hello in the mode it asks, with
// S2 only for a hello that asks for it).
// --record writes one JSON line per control message received (case key and
// size, never a payload but a typed text, which the test gave) and a "gamepad output=... buttons=0x...." line per
// game-pad event; the first event of an output is answered with the pad's
// status; --capture writes every
// video-channel message sent, each behind a 4-byte big-endian length;
// --seconds ends the program after N seconds. --then sends, a second after
// the viewer's hello once "control-reliable" is open, a lockState true
// ("lock") or the sessionEnded of the viewer's session ("end"). --no-offer completes the
// hellos and never starts the peer (no offer, no channels). --files-folder
// gives the PC its file side: a journaled file-transfer engine over DIR on
// the "files" channel, with the grants of --file-access (default read,write)
// in the ready, and the lines "file: received NAME (N bytes)" and
// "file: sent NAME". The viewer's endSession is answered with sessionEnded,
// after which "control-reliable" closes, as a PC ends a session. A signed
// "test-stop-pictures" from the viewer (zorvik-windows-wire viewer
// --stall-after N) stops the pictures and keeps the peer. --clipboard gives
// the PC a clipboard holding TEXT: a fetch gets it, a sent text is answered
// "ok" ("clipboard received N bytes"). --curtain offers the privacy curtain
// and follows each request ("curtain on|off"); --sound-output offers the
// isolation of the PC's own speakers and answers each change of the
// viewer's request ("sound output isolated|restored"). --permissions-after
// sends, S seconds after the viewer's hello once "control-reliable" is open,
// a permissions update granting the capabilities record JSON
// ({"view":…,"control":…,"audio":…,"clipboard":…,"fileRead":…,"fileWrite":…})
// and prints "permissions sent sequence=N". --tone plays a sine of HZ as the
// PC's sound: recorded through the host-role audio device into a
// "system-audio" track of the peer. --chroma offers the choice of 4:4:4 and
// prints a hello's choice ("viewer hello chroma=444").
//
// Without --listen it takes the first private IPv4 address of an interface
// that is up. The pairing link carries the pre-shared key: it goes only to
// the link file (mode 0600), never to the output.
#include "testing/ScriptedWindowsHost.h"
#include "Platform/Core/Bytes.h"

#include "Kaldrevian/Files/SafeFileStore.h"

#include "WindowsRemoteClient/Signalling/WindowsPairing.h"

#include "Platform/Core/Clock.h"
#include "Platform/Core/Crypto.h"
#include "Platform/Core/RunLoop.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <csignal>
#include <chrono>
#include <thread>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace {

int usage() {
    std::cerr << "usage: zorvik-windows-host-double [--listen ADDRESS[:PORT]] [--link-file FILE]\n"
                 "                                  [--mode standard|s2|testS|follow] [--key-file FILE] [--no-s2] [--no-offer]\n"
                 "                                  [--record FILE] [--capture FILE] [--seconds N] [--fps N] [--then lock|end]\n"
                 "                                  [--refuse-video] [--fit-result matched|restored|unavailable|mirrored|failed]\n"
                 "                                  [--advanced-readback N] [--fit-geometry WxH] [--desktop-scale-version 1|2]\n"
                 "                                  [--files-folder DIR [--file-access read,write|read|write|none]]\n"
                 "                                  [--clipboard TEXT] [--curtain] [--sound-output] [--permissions-after S JSON]\n"
                 "                                  [--tone HZ] [--chroma]\n";
    return 2;
}

std::optional<std::string> firstPrivateAddress() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::optional<std::string> found;
    for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP)) continue;
        char text[INET_ADDRSTRLEN] = {};
        auto* in = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
        if (!::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) continue;
        if (WindowsRemoteClient::isPairingAddress(text)) found = text;
    }
    ::freeifaddrs(list);
    return found;
}

bool writePrivately(const std::string& path, const std::string& text) {
    ::unlink(path.c_str());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::string line = text + "\n";
    bool ok = ::write(fd, line.data(), line.size()) == ssize_t(line.size());
    return ::close(fd) == 0 && ok;
}

std::atomic<bool> stopRequested{false};

} // namespace

int main(int argc, char** argv) {
    Platform::Crypto::keepLibraryUntilExit();
    std::optional<std::string> listen, linkFile, keyFile, recordFile, captureFile, filesFolder, fileAccess, then, clipboard;
    std::optional<int> seconds;
    int fps = 30;
    std::optional<int> toneHz;
    bool noS2 = false, noOffer = false, refuseVideo = false, curtain = false, soundOutput = false, chroma = false;
    std::optional<std::string> fitResult;
    std::optional<std::int64_t> advancedReadback, desktopScaleVersion;
    std::optional<std::pair<std::int64_t, std::int64_t>> fitGeometry;
    std::string mode = "standard";
    std::optional<std::pair<double, Kaldrevian::SessionCapabilities>> permissionsAfter;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--permissions-after") {
            if (i + 2 >= argc) return usage();
            char* end = nullptr;
            const double after = std::strtod(argv[i + 1], &end);
            if (!end || *end || !(after >= 0) || after > 3600) return usage();
            try {
                const std::string json = argv[i + 2];
                permissionsAfter.emplace(after, Kaldrevian::SessionCapabilities::decode(Platform::view(json)));
            } catch (const std::exception&) {
                std::cerr << "zorvik-windows-host-double: --permissions-after needs a capabilities record as JSON\n";
                return 2;
            }
            i += 2;
            continue;
        }
        if (a == "--no-s2") {
            noS2 = true;
            continue;
        }
        if (a == "--no-offer") {
            noOffer = true;
            continue;
        }
        if (a == "--refuse-video") {
            refuseVideo = true;
            continue;
        }
        if (a == "--curtain") {
            curtain = true;
            continue;
        }
        if (a == "--sound-output") {
            soundOutput = true;
            continue;
        }
        if (a == "--chroma") {
            chroma = true;
            continue;
        }
        if (i + 1 >= argc) return usage();
        if (a == "--listen") listen = argv[++i];
        else if (a == "--link-file") linkFile = argv[++i];
        else if (a == "--mode") mode = argv[++i];
        else if (a == "--key-file") keyFile = argv[++i];
        else if (a == "--record") recordFile = argv[++i];
        else if (a == "--capture") captureFile = argv[++i];
        else if (a == "--files-folder") filesFolder = argv[++i];
        else if (a == "--file-access") fileAccess = argv[++i];
        else if (a == "--then") then = argv[++i];
        else if (a == "--fit-result") fitResult = argv[++i];
        else if (a == "--clipboard") clipboard = argv[++i];
        else if (a == "--seconds") {
            std::string v = argv[++i];
            int n = 0;
            auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
            if (ec != std::errc() || end != v.data() + v.size() || n <= 0) return usage();
            seconds = n;
        } else if (a == "--advanced-readback") {
            // What the encoder reads back after an advanced setting, whatever was asked.
            std::string v = argv[++i];
            std::int64_t n = 0;
            auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
            if (ec != std::errc() || end != v.data() + v.size() || n < 0) return usage();
            advancedReadback = n;
        } else if (a == "--desktop-scale-version") {
            const std::string v = argv[++i];
            if (v != "1" && v != "2") return usage();
            desktopScaleVersion = v == "1" ? 1 : 2;
        } else if (a == "--fit-geometry") {
            // A fit changes the monitor to this size, whatever the viewer asked.
            int w = 0, h = 0;
            char x = 0, extra = 0;
            if (std::sscanf(argv[++i], "%d%c%d%c", &w, &x, &h, &extra) != 3 || x != 'x' || w < 32 || h < 32 || w > 8192 ||
                h > 8192)
                return usage();
            fitGeometry = std::pair<std::int64_t, std::int64_t>{w, h};
        } else if (a == "--tone") {
            std::string v = argv[++i];
            int hz = 0;
            auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), hz);
            if (ec != std::errc() || end != v.data() + v.size() || hz < 100 || hz > 8000) return usage();
            toneHz = hz;
        } else if (a == "--fps") {
            // The picture's rate and the offer's.
            std::string v = argv[++i];
            auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), fps);
            if (ec != std::errc() || end != v.data() + v.size() || fps < 1 || fps > 120) return usage();
        } else return usage();
    }
    // follow: each hello is answered in the mode it asks, so a mode reconnect lands.
    const bool follow = mode == "follow";
    if (follow) mode = "s2";
    if (mode != "standard" && mode != "s2" && mode != "testS") return usage();
    if (fileAccess && (!filesFolder || (*fileAccess != "read,write" && *fileAccess != "read" && *fileAccess != "write" &&
                                        *fileAccess != "none")))
        return usage();
    if (filesFolder) {
        try {
            (void)Kaldrevian::SafeFileStore::open(*filesFolder);
        } catch (const std::exception&) {
            std::cerr << "zorvik-windows-host-double: --files-folder " << *filesFolder << " cannot be opened safely\n";
            return 2;
        }
    }
    if (then && *then != "lock" && *then != "end") return usage();

    std::string address;
    std::uint16_t port = 0;
    if (listen) {
        auto colon = listen->rfind(':');
        address = listen->substr(0, colon);
        if (colon != std::string::npos) {
            std::string p = listen->substr(colon + 1);
            int v = -1;
            auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
            if (ec != std::errc() || end != p.data() + p.size() || v < 0 || v > 65535) return usage();
            port = std::uint16_t(v);
        }
    } else if (auto found = firstPrivateAddress()) {
        address = *found;
    } else {
        std::cerr << "no private IPv4 address on an interface that is up; give one with --listen\n";
        return 2;
    }

    std::optional<Platform::Bytes> deviceKey;
    if (keyFile) {
        std::ifstream in(*keyFile);
        std::stringstream text;
        text << in.rdbuf();
        std::string s = text.str();
        while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
        deviceKey = Platform::base64Decode(s);
        if (!deviceKey || deviceKey->size() != 32) {
            std::cerr << "the key file must hold the base64 of a 32-byte Ed25519 private key\n";
            return 2;
        }
    }

    Testing::ScriptedWindowsHost::Script script;
    script.mode = mode;
    script.modeFromHello = follow;
    script.webrtc = !noOffer;
    script.noS2 = noS2;
    script.fps = fps;
    script.refuseVideo = refuseVideo;
    if (fitResult) script.fitResult = *fitResult;
    // A PC of today: automatic video in mode s2, the encoder's description and fixed video.
    script.automaticVideo = true;
    script.advancedVideo = true;
    script.advancedReadback = advancedReadback;
    script.clipboard = clipboard;
    script.curtain = curtain;
    script.soundOutput = soundOutput;
    script.chroma = chroma;
    script.fitGeometry = fitGeometry;
    script.desktopScaleVersion = desktopScaleVersion;
    script.toneHz = toneHz;
    script.gatherOn = {address};
    script.closeOnEndSession = true;
    if (filesFolder) {
        const std::string access = fileAccess.value_or("read,write");
        script.filesFolder = *filesFolder;
        script.fileRead = access == "read,write" || access == "read";
        script.fileWrite = access == "read,write" || access == "write";
    }
    std::optional<Testing::ScriptedWindowsHost> host;
    try {
        host.emplace(address, port, script, deviceKey);
    } catch (const std::exception& e) {
        std::cerr << "cannot listen on " << address << ": " << e.what() << "\n";
        return 2;
    }
    if (linkFile && !writePrivately(*linkFile, host->pairingLink())) {
        std::cerr << "cannot write the link file\n";
        return 2;
    }
    host->onEvent = [](const std::string& line) { std::cout << line << std::endl; };
    std::ofstream record, capture;
    if (recordFile) {
        record.open(*recordFile, std::ios::trunc);
        if (!record) {
            std::cerr << "cannot write the record file\n";
            return 2;
        }
        host->onRecord = [&record](const std::string& line) { record << line << std::endl; };
    }
    if (captureFile) {
        capture.open(*captureFile, std::ios::binary | std::ios::trunc);
        if (!capture) {
            std::cerr << "cannot write the capture file\n";
            return 2;
        }
        host->onVideoMessage = [&capture](const std::string&, const Platform::Bytes& m) {
            Platform::Bytes length;
            Platform::appendBE32(length, std::uint32_t(m.size()));
            capture.write(reinterpret_cast<const char*>(length.data()), std::streamsize(length.size()));
            capture.write(reinterpret_cast<const char*>(m.data()), std::streamsize(m.size()));
            capture.flush();
        };
    }
    std::cout << "listening on " << address << ":" << host->port() << std::endl;
    std::cout << "pc key " << Platform::base64Encode(host->publicKey()) << std::endl;

    std::signal(SIGTERM, [](int) { stopRequested = true; });
    std::signal(SIGINT, [](int) { stopRequested = true; });
    auto& loop = Platform::MainActor::loop();
    const double until = seconds ? Platform::uptimeSeconds() + *seconds : 0;
    std::optional<double> helloAt;
    bool thenSent = false, permissionsSent = false;
    auto watch = loop.every(Platform::milliseconds(100), [&] {
        if (stopRequested || (seconds && Platform::uptimeSeconds() >= until)) loop.stop();
        if (host->viewerHelloReceived() && !helloAt) helloAt = Platform::uptimeSeconds();
        if (permissionsAfter && !permissionsSent && helloAt && Platform::uptimeSeconds() >= *helloAt + permissionsAfter->first)
            permissionsSent = host->sendPermissions(permissionsAfter->second);
        if (!then || thenSent || !host->viewerHelloReceived()) return;
        if (!helloAt) helloAt = Platform::uptimeSeconds();
        if (Platform::uptimeSeconds() < *helloAt + 1) return;
        std::string json = R"({"lockState":{"_0":true}})";
        if (*then == "end") {
            const std::string hello = host->viewerHelloJSON();
            const auto at = hello.find("\"sessionID\":\"");
            if (at == std::string::npos) return;
            json = R"({"sessionEnded":{"_0":")" + hello.substr(at + 13, 36) + R"("}})";
        }
        thenSent = host->sendControlJSON(json);
        if (thenSent) std::cout << "sent " << *then << std::endl;
    });
    loop.run();
    watch.cancel();
    // A peer whose pipeline never reaches its end state must not keep the
    // double alive past its test: the stop was asked for, so it ends anyway.
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::seconds(10));
        std::fputs("the host's teardown did not end within 10 s; leaving it\n", stderr);
        std::_Exit(0);
    }).detach();
    host.reset();
    return 0;
}
