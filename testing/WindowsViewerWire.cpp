// The viewer controller's commands of zorvik-windows-wire (a test tool, not
// part of the product): they drive a WindowsViewer on a scratch defaults file
// until the connection controller of `zorvik viewer` exists.
//
//   zorvik-windows-wire failure-text TEXT
//   zorvik-windows-wire video-mode --defaults FILE [--owner TEXT] [--key B64] [--choose MODE]
//   zorvik-windows-wire viewer --windows-link FILE [--mode s2|testS|standard] [--seconds N] [--stall-after N]
//
// --stall-after N asks the host double, N seconds after the first frame, to
// stop its pictures while the peer stays (a signed kind only the double
// knows); counted from the first frame, a slow start cannot stall before it.
#include "testing/WindowsViewerWire.h"

#include "WindowsRemoteClient/Viewer/WindowsViewer.h"

#include "Platform/Core/Bytes.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/RunLoop.h"
#include "Platform/Core/Settings.h"
#include "testing/ScriptedWindowsHost.h"
#include "testing/TempDir.h"

#include "WindowsRemoteClient/Signalling/AuthenticatedSession.h"
#include "WindowsRemoteClient/Video/StreamDisplay.h"

#include <charconv>
#include <fstream>
#include <sstream>

#include <iostream>
#include <map>
#include <optional>
#include <string>

using namespace WindowsRemoteClient;

namespace Testing {

namespace {

int viewerUsage() {
    std::cerr << "usage: zorvik-windows-wire failure-text TEXT\n"
                 "       zorvik-windows-wire video-mode --defaults FILE [--owner TEXT] [--key B64] [--choose MODE]\n"
                 "       zorvik-windows-wire viewer --windows-link FILE [--mode s2|testS|standard] [--seconds N]\n"
                 "                                  [--stall-after N]\n";
    return 2;
}

std::optional<std::map<std::string, std::string>> valuedOptions(int argc, char** argv, std::initializer_list<std::string> names) {
    std::map<std::string, std::string> out;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (std::find(names.begin(), names.end(), a) == names.end() || i + 1 >= argc) return std::nullopt;
        out[a] = argv[++i];
    }
    return out;
}

int failureTextCommand(int argc, char** argv) {
    if (argc != 3) return viewerUsage();
    const std::string message = argv[2];
    std::cout << "category=" << WindowsViewer::failureCategory(message) << "\n"
              << "text=" << WindowsViewer::failureText(message) << "\n";
    return 0;
}

int videoModeCommand(int argc, char** argv) {
    auto o = valuedOptions(argc, argv, {"--defaults", "--owner", "--key", "--choose"});
    if (!o || !o->count("--defaults")) return viewerUsage();
    std::optional<Bytes> key;
    if (o->count("--key")) {
        key = Platform::base64Decode(o->at("--key"));
        if (!key) return viewerUsage();
    }
    Platform::UserDefaults defaults(o->at("--defaults"));
    auto viewer = WindowsViewer::make(WindowsViewer::Environment::standard(defaults));
    if (o->count("--owner")) {
        viewer->fileStorageOwner = o->at("--owner");
        viewer->accountDeviceKey = key;
    } else {
        viewer->anonymousPublicKey = key;
    }
    if (o->count("--choose")) viewer->setVideoMode(o->at("--choose"));
    viewer->restoreVideoMode();
    viewer->applyRequestedVideoMode();
    std::cout << "videoMode=" << *viewer->videoMode << " product=" << viewer->requestedProductMode
              << " requested=" << viewer->requestedMode << "\n";
    viewer.reset();
    Platform::MainActor::loop().drain();
    return 0;
}

// Connects a viewer on a scratch defaults file through a pairing link and
// prints what a window would show: every status, hint and support step, and
// the failure at the end. The link is read from the file and never printed.
int viewerCommand(int argc, char** argv) {
    auto o = valuedOptions(argc, argv, {"--windows-link", "--mode", "--seconds", "--stall-after"});
    if (!o || !o->count("--windows-link")) return viewerUsage();
    auto count = [&](const char* name, int& out) {
        if (!o->count(name)) return true;
        const auto& t = o->at(name);
        auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
        return ec == std::errc() && p == t.data() + t.size() && out > 0 && out <= 3600;
    };
    int seconds = 0, stallAfter = 0;
    if (!count("--seconds", seconds) || !count("--stall-after", stallAfter)) return viewerUsage();
    const std::string mode = o->count("--mode") ? o->at("--mode") : "s2";
    if (mode != "s2" && mode != "testS" && mode != "standard") return viewerUsage();
    std::string link;
    {
        std::ifstream in(o->at("--windows-link"));
        if (!in) return viewerUsage();
        std::stringstream text;
        text << in.rdbuf();
        link = text.str();
    }
    TempDir scratch("zorvik-windows-viewer");
    Platform::UserDefaults defaults(scratch / "defaults.json");
    auto viewer = WindowsViewer::make(WindowsViewer::Environment::standard(defaults));
    viewer->canConnect = [] { return true; };
    viewer->setVideoMode(mode);

    std::string shownStatus;
    std::optional<std::string> shownHint;
    std::string lastStep;
    std::string shownReady;
    bool lockShown = false;
    std::optional<UUID> shownOffer;
    bool frameShown = false;
    std::optional<double> shownKeyframe;
    std::optional<unsigned> failureSite;
    auto show = [&] {
        if (const auto& offer = viewer->zorvikStreamOffer; offer && offer->id != shownOffer) {
            shownOffer = offer->id;
            std::string id = offer->id.uuidString();
            for (auto& c : id) c = char(std::tolower(static_cast<unsigned char>(c)));
            std::cout << "offer " << id << " presentation=" << offer->presentation.value_or("none") << std::endl;
        }
        if (*viewer->firstFrame && !frameShown) std::cout << "first-frame " << *viewer->receivedResolution << std::endl;
        frameShown = *viewer->firstFrame;
        if (viewer->lastKeyframeRequest && viewer->lastKeyframeRequest != shownKeyframe) std::cout << "keyframe-request" << std::endl;
        shownKeyframe = viewer->lastKeyframeRequest;
        if (const auto* r = viewer->readyRecord()) {
            std::string epoch = r->geometry.epoch.uuidString().substr(0, 8);
            for (auto& c : epoch) c = char(std::tolower(static_cast<unsigned char>(c)));
            const std::string line = "ready epoch=" + epoch + " track=" + r->videoTrackID + " displays=" + std::to_string(r->displays.size());
            if (line != shownReady) {
                shownReady = line;
                std::cout << line << std::endl;
            }
        }
        if (viewer->hostLocked && !lockShown) {
            lockShown = true;
            std::cout << "lock" << std::endl;
        }
        if (*viewer->status != shownStatus) {
            shownStatus = *viewer->status;
            std::cout << "status " << shownStatus << std::endl;
        }
        if (*viewer->connectionHint != shownHint) {
            shownHint = *viewer->connectionHint;
            if (shownHint) std::cout << "hint " << *shownHint << std::endl;
        }
        // Steps are kept 48 at most and a new record replaces them: print
        // what follows the last one shown, or all when it is gone.
        const auto& steps = viewer->supportSteps;
        std::size_t from = 0;
        for (std::size_t i = steps.size(); !lastStep.empty() && i-- > 0;)
            if (steps[i] == lastStep) {
                from = i + 1;
                break;
            }
        for (std::size_t i = from; i < steps.size(); ++i) {
            std::cout << "step " << steps[i] << std::endl;
            if (auto at = steps[i].find(" rtc="); at != std::string::npos) std::cout << "state " << steps[i].substr(at + 5) << std::endl;
            if (steps[i].ends_with(" video_unavailable_files_retained"))
                std::cout << "files-retained " << viewer->sessionModes->pausedScreenFailure.value_or("") << std::endl;
        }
        if (!steps.empty()) lastStep = steps.back();
    };
    auto observer = viewer->changes.observe(show);
    // A stop the viewer makes itself (the PC's sessionEnded) shows as "ended <reason>".
    bool ownStop = false;
    const int logObserver = Platform::Log::addObserver([&](const Platform::Log::Record& r) {
        if (r.event == "session_failure")
            for (const auto& f : r.fields)
                if (f.key == "source_line") failureSite = unsigned(std::stoul(f.value));
        if (r.event != "session_stop" || ownStop) return;
        for (const auto& f : r.fields)
            if (f.key == "reason" && f.value != "failure") std::cout << "ended " << f.value << std::endl;
    });
    auto& loop = Platform::MainActor::loop();
    // What the window's video view does with a new stream, once the offer's
    // intake has returned; there is no view here.
    std::optional<UUID> attachedOffer;
    Platform::ScopedTimer stall;
    bool stallArmed = false;
    Platform::ScopedTimer poll = loop.every(Platform::milliseconds(50), [&] {
        if (const auto& offer = viewer->zorvikStreamOffer; offer && offer->id != attachedOffer) {
            attachedOffer = offer->id;
            viewer->zorvikStreamDisplay->attach(nullptr);
        }
        show();
        if (stallAfter > 0 && !stallArmed && *viewer->firstFrame) {
            stallArmed = true;
            stall = loop.after(Platform::seconds(stallAfter), [&] {
                if (viewer->session) viewer->session->send(ScriptedWindowsHost::stopPicturesKind, {});
            });
        }
    });
    viewer->connectPairingLink(link);
    link.assign(link.size(), '\0');
    link.clear();
    show();
    const double deadline = Platform::uptimeSeconds() + (seconds > 0 ? seconds : 30);
    bool peerSeen = false;
    std::optional<double> peerAt;
    loop.runUntil(
        [&] {
            if (viewer->failure.get()) return true;
            if (viewer->hasPeer && !peerAt) peerAt = Platform::uptimeSeconds();
            if (peerAt && seconds == 0) return true;
            if (peerAt && !viewer->session) return true; // the PC ended it
            return Platform::uptimeSeconds() >= deadline;
        },
        Platform::seconds((seconds > 0 ? seconds : 30) + 5));
    peerSeen = viewer->hasPeer || peerAt.has_value();
    show();
    const auto failure = *viewer->failure;
    ownStop = true;
    viewer->stop("requested");
    Platform::Log::removeObserver(logObserver);
    show();
    if (failure) {
        std::cout << "failure " << *failure;
        if (failureSite) std::cout << " site=" << *failureSite;
        std::cout << std::endl;
    }
    poll = Platform::ScopedTimer();
    stall = Platform::ScopedTimer();
    observer.reset();
    viewer.reset();
    loop.runUntil([] { return false; }, Platform::milliseconds(200));
    return peerSeen && !failure ? 0 : 1;
}

} // namespace

std::optional<int> viewerWireCommand(int argc, char** argv) {
    const std::string command = argv[1];
    if (command == "failure-text") return failureTextCommand(argc, argv);
    if (command == "video-mode") return videoModeCommand(argc, argv);
    if (command == "viewer") return viewerCommand(argc, argv);
    return std::nullopt;
}

} // namespace Testing
