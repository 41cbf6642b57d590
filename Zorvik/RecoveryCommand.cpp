#include "Zorvik/RecoveryCommand.h"
#include "Kaldrevian/Interface/RebootRecovery/MacRebootRecoverySettings.h"
#include "Kaldrevian/Recovery/MacRebootRecovery.h"
#include "Platform/Core/Task.h"
#include "Platform/UI/Application.h"

#include <cstdio>
#include <iostream>
#include <string>

namespace Zorvik {

namespace {

using Kaldrevian::MacRebootRecovery;
using Kaldrevian::RebootRecoveryConfirmation;
using Kaldrevian::RebootServiceStatus;

const char* usage =
    "usage: zorvik recovery status\n"
    "       zorvik recovery enable [--yes]\n"
    "       zorvik recovery disable\n"
    "       zorvik recovery prepare-router [--yes]\n"
    "       zorvik recovery set-endpoint HOST PORT\n"
    "       zorvik recovery window\n"
    "\n"
    "Reboot recovery: after a restart the owner's phone logs in to this computer through its SSH server and the\n"
    "reboot helper (install it first: sudo zorvik helpers install). status prints the state; enable hands the\n"
    "login screen to the reboot helper and adds the login item that starts zorvik host; disable gives it back and\n"
    "removes the router port; prepare-router opens a port on the home router (UPnP) to this computer's SSH\n"
    "server and keeps the router's external address; set-endpoint keeps an external address and port of your own;\n"
    "window opens the settings panel on $DISPLAY. enable and prepare-router ask first (--yes skips the question).\n"
    "Exit status 0 on success, 1 with the notice otherwise.\n";

// Limits of the whole operation: a silent helper costs 10 s per call, the router a few seconds per request.
constexpr double operationBound = 180;

const char* statusName(RebootServiceStatus s) {
    switch (s) {
    case RebootServiceStatus::notRegistered: return "not registered";
    case RebootServiceStatus::enabled: return "enabled";
    case RebootServiceStatus::requiresApproval: return "requires approval";
    case RebootServiceStatus::notFound: return "not found (run sudo zorvik helpers install)";
    }
    return "unknown";
}

bool confirmed(const RebootRecoveryConfirmation& c) {
    std::printf("%s\n%s\n\"%s\": type yes to go on: ", c.title, c.message, c.action);
    std::fflush(stdout);
    std::string answer;
    if (!std::getline(std::cin, answer)) answer.clear();
    if (answer != "yes") {
        std::printf("\nnothing changed\n");
        return false;
    }
    return true;
}

void printNotice(const MacRebootRecovery& r) {
    std::printf("%s\n", r.notice.get() ? r.notice.get()->c_str() : "");
}

int printStatus(MacRebootRecovery& r) {
    std::printf("switch: %s\n", r.gateOpen() ? "on" : "off (ZorvikRebootRecoveryEnabled in Info.json)");
    const auto service = r.serviceStatus();
    std::printf("service: %s%s\n", statusName(service),
                r.serviceActiveState ? (", " + *r.serviceActiveState).c_str() : "");
    std::printf("enabled: %s\n", r.enabled.get() ? "yes" : "no");
    std::printf("approval: %s\n", r.approvalRequired.get() ? "required" : "not required");
    std::printf("endpoint: %s\n", r.endpoint.get().empty() ? "none" : r.endpoint.get().c_str());
    std::printf("port: %lld\n", static_cast<long long>(r.port.get()));
    if (auto m = r.storedMapping())
        std::printf("mapping: %s, external %s:%lld to %s port 22\n", m->label.c_str(), m->publicAddress.c_str(),
                    static_cast<long long>(m->externalPort), m->internalAddress.c_str());
    else std::printf("mapping: none\n");
    std::printf("notice: %s\n", r.notice.get() ? r.notice.get()->c_str() : "none");
    return 0;
}

// The panel in its window until it closes. Its setup question turns on no
// host setting here: the login item it adds runs zorvik host, which shares
// at start by itself.
int window() {
    try {
        Platform::UI::Application::start({"", "Zorvik"});
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zorvik: the reboot-recovery window cannot open (%s); use the other recovery commands\n",
                     e.what());
        return 1;
    }
    auto recovery = MacRebootRecovery::create();
    auto panel = Kaldrevian::Interface::MacRebootRecoverySettings::show(recovery);
    if (!panel) {
        std::fprintf(stderr, "zorvik: the reboot-recovery window could not be made\n");
        return 1;
    }
    Platform::MainActor::loop().runUntil([&] { return !panel->isOpen(); }, std::chrono::hours(24 * 365));
    panel.reset();
    return 0;
}

} // namespace

int runRecoveryCommand(int argc, char** argv) {
    if (argc < 1) {
        std::fputs(usage, stderr);
        return 2;
    }
    const std::string verb = argv[0];
    if (verb == "--help" || verb == "-h" || verb == "help") {
        std::fputs(usage, stdout);
        return 0;
    }
    bool yes = false;
    std::vector<std::string> rest;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--yes" && (verb == "enable" || verb == "prepare-router")) yes = true;
        else rest.push_back(a);
    }
    const bool known = verb == "status" || verb == "enable" || verb == "disable" || verb == "prepare-router" ||
                       verb == "set-endpoint" || verb == "window";
    if (!known || (verb == "set-endpoint" ? rest.size() != 2 : !rest.empty())) {
        std::fprintf(stderr, "zorvik recovery: unexpected arguments\n\n%s", usage);
        return 2;
    }

    if (verb == "window") return window();
    auto recovery = MacRebootRecovery::create();
    const auto bound = Platform::seconds(operationBound);
    Platform::runBlocking(recovery->refreshStatus(), bound);
    if (verb == "status") return printStatus(*recovery);
    if (verb == "enable") {
        if (!yes && !confirmed(RebootRecoveryConfirmation::setup)) return 1;
        Platform::runBlocking(recovery->enable(), bound);
        printNotice(*recovery);
        return recovery->notice.get() == std::optional<std::string>(MacRebootRecovery::Notices::setupReady) ? 0 : 1;
    }
    if (verb == "disable") {
        Platform::runBlocking(recovery->disable(), bound);
        printNotice(*recovery);
        return recovery->notice.get() == std::optional<std::string>(MacRebootRecovery::Notices::turnedOff) ? 0 : 1;
    }
    if (verb == "prepare-router") {
        if (!recovery->enabled.get()) {
            std::printf("%s\n", Kaldrevian::RebootRecoveryFailure(Kaldrevian::RebootRecoveryFailure::Case::setup)
                                    .localizedDescription()
                                    .c_str());
            return 1;
        }
        if (!yes && !confirmed(RebootRecoveryConfirmation::router)) return 1;
        Platform::runBlocking(recovery->prepareRouter(), bound);
        printNotice(*recovery);
        return recovery->notice.get() == std::optional<std::string>(MacRebootRecovery::Notices::addressReady) ? 0 : 1;
    }
    // set-endpoint
    long long port = 0;
    try {
        std::size_t used = 0;
        port = std::stoll(rest[1], &used);
        if (used != rest[1].size()) port = 0;
    } catch (const std::exception&) {
        port = 0;
    }
    recovery->endpoint = rest[0];
    recovery->port = std::int64_t(port);
    try {
        recovery->saveEndpoint();
    } catch (const Kaldrevian::RebootRecoveryFailure& e) {
        std::printf("%s\n", e.localizedDescription().c_str());
        return 1;
    }
    std::printf("endpoint: %s\nport: %lld\n", recovery->endpoint.get().c_str(), static_cast<long long>(recovery->port.get()));
    return 0;
}

} // namespace Zorvik
