// zorvik-local-services: the account, rooms and code services of the test
// fixtures on one loopback origin, for running the system on one machine.
// A tool for trying the system here, not a product server.
//
// --windows-host-double NAME offers the scripted Windows PC as a "Windows"
// device NAME of the user that --approve-sign-ins-as names; its sessions are
// accepted after --windows-approve-after S seconds (default 1), or at once by
// the service with --windows-unattended. --windows-code-room FILE makes a
// pairing-code relay room under the origin's "/direct" with the scripted PC
// as its host, accepted after the same delay, and writes FILE (mode 0600)
// with {"server","room","token","hostKey","deadline"}: the token goes only
// there. The PCs play the mode each viewer's hello asks, or the one of
// --windows-mode standard|s2|testS. --windows-files-folder DIR gives the
// account's PC its file side: a journaled engine over DIR that may read and
// write, announced with file-transfer resume version 1.
// --windows-drop-after S: S seconds after the account's PC sent its first
// picture it drops its viewer once (its peer and relay), as a PC that dies.
#include "Platform/Core/Json.h"
#include "Platform/Core/Bytes.h"
#include "Platform/Core/Crypto.h"
#include "Platform/Core/SecureFile.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/RunLoop.h"
#include "testing/CodeServiceFixture.h"
#include "testing/TestCA.h"
#include "testing/ServiceOrigin.h"
#include "testing/WindowsRelayHosts.h"
#include "testing/WindowsRoomFixture.h"

#include <csignal>
#include <cstdio>
#include "testing/STUNResponder.h"

#include <cstdlib>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <arpa/inet.h>
#include <unistd.h>
#include <vector>

namespace {

void usage() {
    std::fprintf(stderr, "usage: zorvik-local-services [--port N] [--state DIR] [--approve-sign-ins-as NAME] [--operator NAME]\n"
                         "                            [--windows-host-double NAME [--windows-unattended]] [--windows-code-room FILE]\n"
                         "                            [--windows-approve-after S] [--windows-mode standard|s2|testS]\n"
                         "                            [--windows-files-folder DIR] [--windows-drop-after S] [--stun-port N [--stun-address IPV4]]\n");
}

// The scripted PC's side of the peer connection, on loopback like the rest.
Testing::ScriptedWindowsHost::Script windowsScript(const std::optional<std::string>& mode) {
    Testing::ScriptedWindowsHost::Script script;
    script.modeFromHello = !mode;
    if (mode) script.mode = *mode;
    script.webrtc = true;
    script.gatherOn = {"127.0.0.1"};
    return script;
}

} // namespace

int main(int argc, char** argv) {
    Platform::Crypto::keepLibraryUntilExit(); // before any other use of the crypto library
    int port = 0;
    std::optional<int> stunPort;
    std::string stunAddress = "127.0.0.1";
    std::optional<std::string> state, approveAs, windowsHost, codeRoomFile, windowsMode, windowsFiles;
    std::vector<std::string> operators;
    std::optional<double> approveAfter, dropAfter;
    bool unattended = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> std::optional<std::string> {
            if (i + 1 >= argc) return std::nullopt;
            return std::string(argv[++i]);
        };
        std::optional<std::string> value;
        if (a == "--port" && (value = next())) {
            char* end = nullptr;
            long n = std::strtol(value->c_str(), &end, 10);
            if (!end || *end || n < 0 || n > 65535) {
                usage();
                return 2;
            }
            port = int(n);
        } else if (a == "--stun-port" && (value = next())) {
            // A STUN responder on loopback for the tests' ICE agents; 0 picks a port.
            char* end = nullptr;
            long n = std::strtol(value->c_str(), &end, 10);
            if (!end || *end || value->empty() || n < 0 || n > 65535) {
                usage();
                return 2;
            }
            stunPort = int(n);
        } else if (a == "--stun-address" && (value = next())) {
            // The responder's own address inside a test's network namespace (the public side of a NAT).
            in_addr parsed{};
            if (::inet_pton(AF_INET, value->c_str(), &parsed) != 1) {
                usage();
                return 2;
            }
            stunAddress = *value;
        } else if (a == "--state" && (value = next())) {
            state = *value;
        } else if (a == "--approve-sign-ins-as" && (value = next())) {
            approveAs = *value;
        } else if (a == "--operator" && (value = next())) {
            operators.push_back(*value);
        } else if (a == "--windows-host-double" && (value = next()) && !value->empty()) {
            windowsHost = *value;
        } else if (a == "--windows-code-room" && (value = next()) && !value->empty()) {
            codeRoomFile = *value;
        } else if (a == "--windows-mode" && (value = next()) && (*value == "standard" || *value == "s2" || *value == "testS")) {
            windowsMode = *value;
        } else if (a == "--windows-files-folder" && (value = next()) && !value->empty()) {
            windowsFiles = std::filesystem::absolute(*value).string();
        } else if (a == "--windows-unattended") {
            unattended = true;
        } else if ((a == "--windows-drop-after" || a == "--windows-approve-after") && (value = next())) {
            double n = -1;
            auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
            if (ec != std::errc() || end != value->data() + value->size() || !(n >= 0 && n <= 3600)) {
                usage();
                return 2;
            }
            (a == "--windows-drop-after" ? dropAfter : approveAfter) = n;
        } else {
            usage();
            return 2;
        }
    }

    // The PC is a device of the user every sign-in is approved as.
    if ((windowsHost && !approveAs) || (unattended && !windowsHost) || (approveAfter && !windowsHost && !codeRoomFile) ||
        (windowsMode && !windowsHost && !codeRoomFile) || (windowsFiles && !windowsHost) || (dropAfter && !windowsHost)) {
        usage();
        return 2;
    }

    std::filesystem::path dir;
    if (state) {
        // Absolute: the printed export lines must work from any folder.
        dir = std::filesystem::absolute(*state);
        try {
            Platform::Files::ensurePrivateDirectory(dir);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "cannot use the state folder %s: %s\n", dir.c_str(), e.what());
            return 1;
        }
    } else {
        std::string pattern = (std::filesystem::temp_directory_path() / "zorvik-local-services-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) {
            std::fprintf(stderr, "cannot make a state folder\n");
            return 1;
        }
        dir = pattern;
    }

    // The servers' threads inherit the mask: the signals are taken here only.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    // The CA of an earlier run in this folder is kept: a client that runs on (it
    // trusts the CA it read at its start) reaches the services again at the same address.
    const auto caFile = dir / "ca.pem", caKeyFile = dir / "ca-key.pem";
    std::optional<Testing::TestCA> keptCA;
    if (std::filesystem::exists(caFile) || std::filesystem::exists(caKeyFile)) {
        try {
            // The key is the CA's secret: only a private file of this user is taken.
            const auto cert = Platform::Files::readPrivateFile(caFile, 64 * 1024);
            const auto key = Platform::Files::readPrivateFile(caKeyFile, 64 * 1024);
            if (!cert || !key) throw std::runtime_error("ca.pem or ca-key.pem is missing");
            keptCA = Testing::TestCA::fromPEM(Platform::toString(*cert), Platform::toString(*key));
        } catch (const std::exception& e) {
            std::printf("the CA kept in %s is not used (%s): a new CA is made, and clients must read the new ca.pem\n",
                        dir.c_str(), e.what());
        }
    }
    std::optional<Testing::ServiceOrigin> origin;
    try {
        if (keptCA) origin.emplace(static_cast<std::uint16_t>(port), *keptCA);
        else origin.emplace(static_cast<std::uint16_t>(port));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cannot serve on port %d: %s\n", port, e.what());
        return 1;
    }
    Testing::CodeServiceFixture codes(*origin);
    if (approveAs) origin->account().approveEverySignInAs(*approveAs);
    for (const auto& user : operators) origin->account().setOperator(user, true);

    std::mutex printing;
    // Method, path and status only: headers, bodies and queries carry tokens.
    // Diagnostics uploads hold no tokens: their bodies are kept for checks, one JSON line each.
    const auto uploadsFile = dir / "diagnostics-uploads.jsonl";
    origin->observeResponses([&printing, &origin, uploadsFile](const std::string& method, const std::string& path, int status) {
        std::lock_guard g(printing);
        std::printf("%s %s %d\n", method.c_str(), path.c_str(), status);
        std::fflush(stdout);
        if (method != "POST" || (path != "/v1/connection-failures" && path != "/v1/usage")) return;
        const auto sent = origin->account().requests("POST", path);
        if (sent.empty()) return;
        Platform::Json::Value line = Platform::Json::Value::object();
        line.set("path", path);
        line.set("status", status);
        try {
            line.set("body", Platform::Json::parse(sent.back().body));
        } catch (const std::exception&) {
            line.set("body", sent.back().body);
        }
        std::ofstream(uploadsFile, std::ios::app) << Platform::Json::write(line) << "\n";
    });

    const std::string base = origin->baseURL();
    Platform::Json::Value info = Platform::Json::Value::object();
    info.set("QuorrelixAPIURL", base);
    info.set("QuorrelixRendezvousURL", base + "/direct");
    const auto infoFile = dir / "Info.json";
    try {
        Platform::Files::writeFileAtomically(caKeyFile, Platform::toBytes(origin->ca().privateKeyPEM()), 0600);
        Platform::Files::writeFileAtomically(caFile, Platform::toBytes(origin->caPEM()), 0600);
        Platform::Files::writeFileAtomically(infoFile, Platform::toBytes(Platform::Json::write(info) + "\n"), 0600);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cannot write into %s: %s\n", dir.c_str(), e.what());
        return 1;
    }
    // The scripted PCs run on the main actor, which this thread runs until a stop signal.
    auto& loop = Platform::MainActor::loop();
    std::optional<Testing::WindowsAccountHostDouble> accountHost;
    Platform::TimerHandle dropWatch, dropTimer;
    std::optional<Testing::WindowsRoomFixture> windowsRooms;
    std::optional<Testing::WindowsRoomHostDouble> roomHost;
    auto printEvent = [&printing](const std::string& prefix) {
        return [&printing, prefix](const std::string& line) {
            std::lock_guard g(printing);
            std::printf("%s%s\n", prefix.c_str(), line.c_str());
            std::fflush(stdout);
        };
    };
    if (windowsHost) {
        Testing::WindowsAccountHostDouble::Options o;
        o.userId = *approveAs;
        o.name = *windowsHost;
        o.approveAfter = approveAfter.value_or(1);
        o.unattended = unattended;
        o.script = windowsScript(windowsMode);
        o.script.filesFolder = windowsFiles;
        accountHost.emplace(origin->account(), o);
        accountHost->onEvent = printEvent("windows host: ");
        if (dropAfter) {
            // Polled on the main actor, where the PC runs; once only.
            auto* pc = &accountHost->host();
            const auto delay = Platform::milliseconds(std::int64_t(*dropAfter * 1000));
            auto armed = std::make_shared<bool>(false);
            dropWatch = loop.every(Platform::milliseconds(100), [pc, delay, armed, &loop, &dropTimer, print = printEvent("windows host: ")] {
                if (*armed || pc->framesSent() == 0) return;
                *armed = true;
                dropTimer = loop.after(delay, [pc, print] {
                    pc->closeViewer();
                    print("viewer dropped");
                });
            });
        }
        std::lock_guard g(printing);
        std::printf("windows host double %s (device %s) of %s\n", windowsHost->c_str(), accountHost->deviceId().substr(0, 12).c_str(),
                    approveAs->c_str());
        std::fflush(stdout);
    }
    if (codeRoomFile) {
        windowsRooms.emplace();
        const std::string room = Platform::hexString(Platform::Crypto::randomBytes(16));
        const std::string token = Platform::hexString(Platform::Crypto::randomBytes(32));
        Testing::WindowsRoomHostDouble::Options o;
        o.room = room;
        o.token = token;
        o.approveAfter = approveAfter.value_or(1);
        o.script = windowsScript(windowsMode);
        roomHost.emplace(*windowsRooms, o);
        roomHost->onEvent = printEvent("windows room host: ");
        Testing::WindowsRoomFixture* rooms = &*windowsRooms;
        origin->mount("/direct/rooms/" + room,
                      [rooms](const Platform::Web::HTTPSServer::ServerRequest& req, Platform::Web::HTTPSServer::Responder reply) {
                          rooms->serve(req, std::move(reply));
                      },
                      windowsRooms->webSockets());
        Platform::Json::Value file = Platform::Json::Value::object();
        file.set("server", base + "/direct");
        file.set("room", room);
        file.set("token", token);
        file.set("hostKey", Platform::base64Encode(roomHost->host().publicKey()));
        // The route takes a deadline at most 180 s ahead.
        file.set("deadline", std::floor(Platform::wallSecondsSince1970()) + 180);
        try {
            Platform::Files::writeFileAtomically(std::filesystem::absolute(*codeRoomFile),
                                                 Platform::toBytes(Platform::Json::write(file) + "\n"), 0600);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "cannot write the room file %s: %s\n", codeRoomFile->c_str(), e.what());
            return 1;
        }
        std::lock_guard g(printing);
        std::printf("windows code room %s (file %s)\n", room.c_str(), std::filesystem::absolute(*codeRoomFile).c_str());
        std::fflush(stdout);
    }

    std::optional<Testing::STUNResponder> stun;
    if (stunPort) {
        try {
            stun.emplace(stunAddress, std::uint16_t(*stunPort));
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
            return 1;
        }
    }
    {
        std::lock_guard g(printing);
        std::printf("origin %s\n", base.c_str());
        std::printf("ca %s\n", caFile.c_str());
        std::printf("info %s\n", infoFile.c_str());
        std::printf("export ZORVIK_INFO_PLIST=%s\n", infoFile.c_str());
        std::printf("export ZORVIK_SERVICE_CA_FILE=%s\n", caFile.c_str());
        if (stun) std::printf("stun %s:%u\n", stunAddress.c_str(), unsigned(stun->port()));
        if (approveAs) std::printf("browser sign-ins are approved as %s\n", approveAs->c_str());
        std::printf("serving until SIGINT or SIGTERM\n");
        std::fflush(stdout);
    }

    int received = 0;
    std::thread waiter([&] {
        sigwait(&stopSignals, &received);
        loop.post([&loop] { loop.stop(); });
    });
    loop.run();
    waiter.join();
    origin->observeResponses(nullptr);
    dropWatch.cancel();
    dropTimer.cancel();
    roomHost.reset();
    accountHost.reset();
    origin->stop();
    windowsRooms.reset();
    loop.drain();
    std::printf("stopped by %s\n", received == SIGINT ? "SIGINT" : "SIGTERM");
    std::fflush(stdout);
    return 0;
}
