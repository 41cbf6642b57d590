// The viewer controller's commands of zorvik-windows-wire (a test tool, not
// part of the product): they drive a WindowsViewer on a scratch defaults file
// until the connection controller of `zorvik viewer` exists.
//
//   zorvik-windows-wire failure-text TEXT
//   zorvik-windows-wire video-mode --defaults FILE [--owner TEXT] [--key B64] [--choose MODE]
#include "testing/WindowsViewerWire.h"

#include "WindowsRemoteClient/Viewer/WindowsViewer.h"

#include "Platform/Core/Bytes.h"
#include "Platform/Core/RunLoop.h"
#include "Platform/Core/Settings.h"

#include <iostream>
#include <map>
#include <optional>
#include <string>

using namespace WindowsRemoteClient;

namespace Testing {

namespace {

int viewerUsage() {
    std::cerr << "usage: zorvik-windows-wire failure-text TEXT\n"
                 "       zorvik-windows-wire video-mode --defaults FILE [--owner TEXT] [--key B64] [--choose MODE]\n";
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

} // namespace

std::optional<int> viewerWireCommand(int argc, char** argv) {
    const std::string command = argv[1];
    if (command == "failure-text") return failureTextCommand(argc, argv);
    if (command == "video-mode") return videoModeCommand(argc, argv);
    return std::nullopt;
}

} // namespace Testing
