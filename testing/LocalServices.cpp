// zorvik-local-services: the account, rooms and code services of the test
// fixtures on one loopback origin, for running the system on one machine.
// A tool for trying the system here, not a product server.
#include "Platform/Core/Json.h"
#include "Platform/Core/Crypto.h"
#include "Platform/Core/SecureFile.h"
#include "testing/CodeServiceFixture.h"
#include "testing/ServiceOrigin.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

void usage() {
    std::fprintf(stderr, "usage: zorvik-local-services [--port N] [--state DIR] [--approve-sign-ins-as NAME] [--operator NAME]\n");
}

} // namespace

int main(int argc, char** argv) {
    Platform::Crypto::keepLibraryUntilExit(); // before any other use of the crypto library
    int port = 0;
    std::optional<std::string> state, approveAs;
    std::vector<std::string> operators;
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
        } else if (a == "--state" && (value = next())) {
            state = *value;
        } else if (a == "--approve-sign-ins-as" && (value = next())) {
            approveAs = *value;
        } else if (a == "--operator" && (value = next())) {
            operators.push_back(*value);
        } else {
            usage();
            return 2;
        }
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

    std::optional<Testing::ServiceOrigin> origin;
    try {
        origin.emplace(static_cast<std::uint16_t>(port));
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
    const auto caFile = dir / "ca.pem", infoFile = dir / "Info.json";
    try {
        Platform::Files::writeFileAtomically(caFile, Platform::toBytes(origin->caPEM()), 0600);
        Platform::Files::writeFileAtomically(infoFile, Platform::toBytes(Platform::Json::write(info) + "\n"), 0600);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cannot write into %s: %s\n", dir.c_str(), e.what());
        return 1;
    }
    {
        std::lock_guard g(printing);
        std::printf("origin %s\n", base.c_str());
        std::printf("ca %s\n", caFile.c_str());
        std::printf("info %s\n", infoFile.c_str());
        std::printf("export ZORVIK_INFO_PLIST=%s\n", infoFile.c_str());
        std::printf("export ZORVIK_SERVICE_CA_FILE=%s\n", caFile.c_str());
        if (approveAs) std::printf("browser sign-ins are approved as %s\n", approveAs->c_str());
        std::printf("serving until SIGINT or SIGTERM\n");
        std::fflush(stdout);
    }

    int received = 0;
    sigwait(&stopSignals, &received);
    origin->observeResponses(nullptr);
    std::printf("stopped by %s\n", received == SIGINT ? "SIGINT" : "SIGTERM");
    std::fflush(stdout);
    return 0;
}
