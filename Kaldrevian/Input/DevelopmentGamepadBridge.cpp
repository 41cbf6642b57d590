/*
 * Starts a helper program when the first report arrives and passes later 12-byte reports to it
 * once it has printed its ready line. send drives the state: with no process it launches one, with
 * a process that is not ready it drops the report or gives up, and with a ready one it writes. The
 * child's output and end are posted to the main actor, where received and ended move that state
 * on. Failures go through fail, which drops the child and leaves a text that makes send refuse
 * further reports.
 */
#include "Kaldrevian/Input/DevelopmentGamepadBridge.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/RunLoop.h"
#include "Platform/Process/HelperChild.h"
#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Kaldrevian {

using namespace GamepadHelper;

std::unique_ptr<Platform::Process::HelperChild> DevelopmentGamepadBridge::launchHelper(const LaunchOptions& options) {
    auto folder = openOwnedFolder(options.places.folder);
    struct stat st{};
    // The marker only has to exist; AT_SYMLINK_NOFOLLOW makes even a dangling link count. Testing
    // it first reports a bundle in the middle of replacement as outdated, not as damaged.
    if (::fstatat(folder.get(), updateMarker, &st, AT_SYMLINK_NOFOLLOW) == 0) throw LaunchError();
    {
        const std::string path = std::string(bundleName) + "/" + executablePath;
        Descriptor exe(openBeneath(folder.get(), path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (!exe || ::fstat(exe.get(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IXUSR))
            throw Platform::Error("the helper's executable is missing or not executable");
    }
    auto verified = verify(folder.get(), bundleName, options.signer);
    if (!verified.manifest.virtualHID) throw Platform::Error("the helper lacks the virtual HID entitlement");
    // Checked again on the descriptor from verify, because that one is handed to start; the
    // earlier look opened the path separately.
    if (!verified.executable || ::fstat(verified.executable.get(), &st) != 0 || !(st.st_mode & S_IXUSR))
        throw Platform::Error("the helper's executable is missing or not executable");
    const auto info = readInfo(folder.get(), bundleName);
    const auto* executable = info.find("CFBundleExecutable");
    if (!executable || !executable->isString() || executable->asString() != executableName)
        throw Platform::Error("the helper's property list names another executable");
    const auto* format = info.find("ZorvikGamepadHIDFormat");
    // A missing, non-integer or different format throws LaunchError, so send shows the outdated
    // text instead of the general one.
    if (!format || format->kind() != Platform::Json::Value::Kind::int64 || format->asInt64() != reportFormat) throw LaunchError();
    if (options.afterChecks) options.afterChecks();
    std::string why;
    // What runs is the sealed copy; argv[0] still tells the helper where its bundle lies.
    const std::string argv0 = (options.places.folder / bundleName / executablePath).string();
    auto child = Platform::Process::HelperChild::start(verified.executable.get(), {argv0},
                                                       {"PATH=/usr/bin:/bin", "HOME=" + options.places.home.string()}, &why);
    if (!child) throw Platform::Error("the helper could not start: " + why);
    return child;
}

std::unique_ptr<Platform::Process::HelperChild> DevelopmentGamepadBridge::launchHelper() { return launchHelper(LaunchOptions{}); }

std::shared_ptr<DevelopmentGamepadBridge> DevelopmentGamepadBridge::make(Launcher launch) {
    // The constructor is private, so std::make_shared cannot be used; shared ownership is required
    // by weak_from_this in send.
    std::shared_ptr<DevelopmentGamepadBridge> bridge(new DevelopmentGamepadBridge());
    bridge->launch = launch ? std::move(launch) : Launcher([] { return launchHelper(LaunchOptions{}); });
    return bridge;
}

DevelopmentGamepadBridge::~DevelopmentGamepadBridge() = default;

void DevelopmentGamepadBridge::fail(const char* text) {
    stop();
    failureText = text;
}

bool DevelopmentGamepadBridge::send(Platform::ByteView report) {
    // A wrong length returns before any state changes, so it neither launches the helper nor fails
    // the bridge.
    if (report.size() != 12 || failureText) return false;
    if (process) {
        if (!ready) {
            // No timer runs: the timeout is noticed by the next send. Launched at 100 s, a report
            // at 105 s is still dropped quietly, and one at 105.001 s fails the bridge.
            if (Platform::uptimeSeconds() - started > readinessTimeout) fail(GamepadBridgeTexts::unavailable);
            return false; // dropped while the helper starts
        }
        if (process->write(report)) return true;
        fail(GamepadBridgeTexts::unavailable);
        return false;
    }
    // LaunchError derives from std::runtime_error, so its handler has to stand before the
    // std::exception one or the outdated text would never appear.
    try {
        process = launch();
    } catch (const LaunchError&) {
        fail(GamepadBridgeTexts::outdated);
        return false;
    } catch (const std::exception&) {
        fail(GamepadBridgeTexts::unavailable);
        return false;
    }
    if (!process) {
        fail(GamepadBridgeTexts::unavailable);
        return false;
    }
    started = Platform::uptimeSeconds();
    // The handlers hold a weak pointer, so a running child does not keep the bridge alive and a
    // late callback finds nothing to call.
    std::weak_ptr<DevelopmentGamepadBridge> weak = weak_from_this();
    const std::uint64_t generation = ++childGeneration;
    // Both handlers run on the child's watcher thread and only hand over.
    process->watch(
        [weak, generation](Platform::Bytes bytes) {
            Platform::MainActor::post([weak, generation, bytes = std::move(bytes)] {
                auto self = weak.lock();
                if (self && self->process && self->childGeneration == generation) self->received(bytes);
            });
        },
        [weak, generation] {
            Platform::MainActor::post([weak, generation] {
                auto self = weak.lock();
                if (self && self->process && self->childGeneration == generation) self->ended();
            });
        });
    return false; // the report that starts the helper is not delivered
}

void DevelopmentGamepadBridge::received(const Platform::Bytes& bytes) {
    if (!process) return;
    if (bytes.empty()) return fail(GamepadBridgeTexts::unavailable);
    // The unfinished tail and the new bytes are counted together before any line is cut: 200 kept
    // plus 57 new is 257 and fails, while 256 passes.
    if (response.size() + bytes.size() > responseLimit) return fail(GamepadBridgeTexts::unavailable);
    response.insert(response.end(), bytes.begin(), bytes.end());
    for (;;) {
        auto lf = std::find(response.begin(), response.end(), std::uint8_t('\n'));
        if (lf == response.end()) return;
        const std::string line(response.begin(), lf);
        response.erase(response.begin(), lf + 1);
        // The match is exact, so "ready\r" fails, while a repeated "ready" just sets the flag
        // again.
        if (line != "ready") return fail(GamepadBridgeTexts::unavailable);
        ready = true;
    }
}

// After a deliberate stop the process is already gone, so the child's end leaves no failure text.
void DevelopmentGamepadBridge::ended() {
    if (process) fail(GamepadBridgeTexts::unavailable);
}

// Leaves failureText alone: a bridge stopped without a failure launches again on the next send, a
// failed one stays refused.
void DevelopmentGamepadBridge::stop() {
    ready = false;
    process.reset(); // closes both ends and stops watching; no signal, no wait
}

} // namespace Kaldrevian
