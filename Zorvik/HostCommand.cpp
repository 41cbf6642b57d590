// zorvik host: the host agent (AgentModel) on this computer's X display,
// serving viewers that ask with its code or come through the account.
//
// This command stands in for the agent window: it prints the code and the
// model's status, asks the approval question on the terminal, and ends
// hosting on SIGINT or SIGTERM.
#include "Zorvik/HostCommand.h"

#include "Kaldrevian/Agent/AgentModel.h"
#include "Kaldrevian/Agent/MacFirstSetupState.h"
#include "Kaldrevian/Account/CloudAccount.h"
#include "Kaldrevian/CodeAccess/CodeAccess.h"
#include "Kaldrevian/Diagnostics/OperationalDiagnostics.h"
#include "Kaldrevian/Peer/NativePeer.h"
#include "Kaldrevian/Peer/NativePeerStreamSessions.h"
#include "Kaldrevian/Protocol/AuthenticatedSession.h"
#include "Kaldrevian/Protocol/KeychainSessionStore.h"
#include "Kaldrevian/Transport/ZorvikStreamFrameStages.h"
#include "Platform/Core/HostName.h"
#include "Platform/Core/Keychain.h"
#include "Platform/Core/RunLoop.h"
#include "Platform/Core/SecureFile.h"
#include "Platform/Core/Settings.h"
#include "Platform/Session/ScreenLock.h"
#include "Platform/UI/Application.h"
#include "Platform/UI/FolderPanel.h"
#include "Platform/WebRTC/PeerConnection.h"
#include "Platform/X11/Clipboard.h"
#include "Platform/X11/HostProbes.h"
#include "Zorvik/CommandLine.h"
#include "Zorvik/HostEnvironment.h"
#include "Zorvik/ServiceEndpoints.h"
#include "Zorvik/ServiceTrust.h"

#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <csignal>
#include <cstdio>
#include "Zorvik/EncoderStallSeam.h"
#include "Zorvik/StopWatchdog.h"
#include <malloc.h>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace Zorvik {

using namespace Kaldrevian;
namespace fs = std::filesystem;

namespace {

const CommandRole hostRole{
    "host",
    "[--display NAME] [--services URL] [--state DIR] [--name NAME] [--approve-known-only] "
    "[--no-clipboard] [--sessions N] [--media-read on|off] [--curtain-on-connect on|off] [--keep-awake on|off] [--files-folder DIR] "
    "[--file-access read,write|read|write|none]",
    "Shares this computer's X display with a viewer. The host registers with the code service and prints a code; "
    "a viewer that enters it (zorvik viewer --code CODE) asks to connect, and the host asks on this terminal "
    "whether to approve it once, always (the viewer is remembered as one of your own computers) or to reject "
    "it. When this device is signed in (zorvik account login), the host also publishes its route to the account, "
    "and the account's other devices connect without a code (zorvik viewer --account). While a session runs the "
    "viewer sees the screen and controls pointer and keyboard; "
    "clipboard text goes both ways with the account's devices unless --no-clipboard (a viewer that came with the "
    "code gets no clipboard). Typing \"folder\" on this terminal opens the desktop's folder chooser for the "
    "folder that receives the viewer's files; \"clear folder\" forgets that folder and switches file access off; "
    "\"forget viewers\" forgets every viewer approved always, so that each asks again. --files-folder names that folder "
    "on the command line instead, and --file-access what a viewer may do with it: take its files (read), send files "
    "into it (write), both or neither; the host prints each file received and sent. "
    "The host prints the state of the standby display that keeps a closed laptop on its charger showing a desktop "
    "when no monitor is attached (\"standby display: …\"); \"standby on\" and \"standby off\" switch it, "
    "\"standby retry\" tries again to make it after a failure. "
    "\"lid on\" and \"lid off\" switch keeping a closed-lid laptop on its charger awake while hosting (through the "
    "installed power helper), \"lid register\" registers that helper and \"lid retry\" asks it again to restore the "
    "previous sleep setting; the host prints the feature's state and notices as \"closed lid: ...\". "
    "The host serves one viewer at a time until it is "
    "stopped with Ctrl-C or SIGTERM, which ends the running session and tells the viewer.",
    {
        {"--display", "NAME", "the X display to share", "$DISPLAY"},
        {"--services", "URL", "base address of the account, rooms and code services",
         "QuorrelixAPIURL of the property list"},
        {"--state", "DIR", "folder for this device's keys and settings", "the user's keychain and settings folders"},
        {"--name", "NAME", "the name viewers see", "this computer's name"},
        {"--approve-known-only", "", "admit only viewers approved \"always\" before, without asking; refuse others", ""},
        {"--no-clipboard", "", "no clipboard text in either direction", ""},
        {"--sessions", "N", "end after N sessions", "no limit"},
        {"--media-read", "on|off", "let viewers browse and read this computer's files through the media library",
         "the stored choice"},
        {"--curtain-on-connect", "on|off",
         "cover this computer's screens with black while a session runs (the viewer still sees the desktop; "
         "local keyboard or mouse input lifts it)",
         "the stored choice"},
        {"--keep-awake", "on|off",
         "keep this computer from idling into sleep while hosting; the standby display is made only while this is on",
         "the stored choice"},
        {"--files-folder", "DIR", "the folder that receives the viewer's files and whose files the viewer may take",
         "the stored choice"},
        {"--file-access", "read,write|read|write|none", "what a viewer may do with that folder", "the stored choice"},
    }};

volatile std::sig_atomic_t stopRequested = 0;
extern "C" void requestHostStop(int) { stopRequested = 1; }

// A stop that has not finished 5 s after it began ends the process: the
// session's capture or encoder may sit in a call that never returns.
constexpr std::chrono::seconds stopLimit{5};
StopWatchdog* stopWatchdog = nullptr;
void boundStop() {
    if (stopWatchdog) stopWatchdog->arm(stopLimit);
}

void say(const std::string& text) {
    std::printf("host: %s\n", text.c_str());
    std::fflush(stdout);
}

// CPU seconds this process has used.
double processCPUSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The process's resident size (0 where it cannot be read).
long residentKB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return 0;
}

// Lines typed on standard input, handed to the main actor.
class TerminalLines {
public:
    explicit TerminalLines(std::function<void(std::optional<std::string>)> onLine) : onLine_(std::move(onLine)) {
        thread_ = std::thread([this] { run(); });
    }
    ~TerminalLines() {
        stop_ = true;
        thread_.join();
    }

private:
    void run() {
        std::string pending;
        while (!stop_) {
            pollfd p{STDIN_FILENO, POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0) continue;
            char buffer[256];
            const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (n <= 0) {
                // The terminal is gone: nobody can answer any more.
                post(std::nullopt);
                return;
            }
            pending.append(buffer, std::size_t(n));
            for (auto at = pending.find('\n'); at != std::string::npos; at = pending.find('\n')) {
                post(pending.substr(0, at));
                pending.erase(0, at + 1);
            }
        }
    }
    void post(std::optional<std::string> line) {
        auto handler = onLine_;
        Platform::MainActor::post([handler, line] { handler(line); });
    }
    std::function<void(std::optional<std::string>)> onLine_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct HostOptions {
    std::optional<std::string> display;
    ServiceEndpoints services;
    fs::path state;
    bool customState = false;
    std::string name;
    bool knownOnly = false, clipboard = true;
    std::optional<long> sessions;
    std::optional<bool> mediaRead;
    std::optional<bool> curtainOnConnect;
    std::optional<bool> keepAwake;
    std::optional<fs::path> filesFolder;
    std::optional<std::pair<bool, bool>> fileAccess; // read, write
};

// "read,write", "read", "write" or "none" as (read, write).
std::optional<std::pair<bool, bool>> fileAccessOf(const std::string& text) {
    if (text == "read,write" || text == "write,read") return std::pair{true, true};
    if (text == "read") return std::pair{true, false};
    if (text == "write") return std::pair{false, true};
    if (text == "none") return std::pair{false, false};
    return std::nullopt;
}

class Host : public std::enable_shared_from_this<Host> {
public:
    explicit Host(HostOptions options) : options_(std::move(options)) {}

    void start() {
        environment_ = std::make_unique<HostEnvironment>(HostEnvironment::Options{
            *options_.display, options_.customState ? std::optional<fs::path>(options_.state) : std::nullopt,
            options_.name, {"zorvik", "host"}});
        auto& defaults = environment_->defaults();
        defaults_ = &defaults;
        failureLogWatch_ = OperationalDiagnostics::shared().changes.observe([seen = OperationalDiagnostics::shared().lastFailureLog.get()]() mutable {
            const auto& log = OperationalDiagnostics::shared().lastFailureLog.get();
            if (log == seen) return;
            seen = log;
            if (log) say("failure log stored");
        });
        const auto identity = DeviceIdentity::load(environment_->store());
        say("device " + hexDigest(Platform::Crypto::sha256(identity.publicKey())).substr(0, 16));
        Platform::WebRTC::prepareCertificate();

        // The command line is this host's set-up: the display was opened and
        // captured before the model starts. Its options are applied through the
        // model once it has restored what earlier runs saved.
        if (!MacFirstSetupState::load(defaults).completed) {
            MacFirstSetupState setup;
            setup.completed = true;
            MacFirstSetupState::save(defaults, setup);
        }

        AgentEnvironment env = environment_->agentEnvironment();
        env.lockState = hostLockStateSource(say);
        model_ = AgentModel::make(std::move(env));
        if (options_.mediaRead) model_->setAllowMacFileRead(*options_.mediaRead);
        if (options_.curtainOnConnect) model_->setCurtainOnConnect(*options_.curtainOnConnect);
        if (options_.keepAwake) model_->setKeepMacAwake(*options_.keepAwake);
        if (options_.clipboard && !environment_->attachClipboard(*model_))
            say("the clipboard of this display cannot be used; clipboard text stays off");
        applyOptions();
        watchFiles();
        // Capture is proven by the model's own check, and again whenever the
        // display comes back after it was lost.
        model_->verifyScreenCapture();
        // A stop asked while the folder chooser is open closes it, and the host then stops.
        environment_->attachFolderPanel(*model_, [] { return stopRequested != 0; }, say);
        std::weak_ptr<Host> weak = weak_from_this();
        observations_.push_back(model_->changes.observe([weak] {
            if (auto h = weak.lock()) h->modelChanged();
        }));
        observations_.push_back(model_->assistanceConnection->changes.observe([weak] {
            if (auto h = weak.lock()) h->modelChanged();
        }));
        observations_.push_back(model_->monitorContinuity->changes.observe([weak] {
            if (auto h = weak.lock()) h->modelChanged();
        }));
        observations_.push_back(model_->closedDisplay->changes.observe([weak] {
            if (auto h = weak.lock()) h->closedLidChanged();
        }));
        // Each fit answer the viewer gets and each restore of a fitted display.
        model_->desktopDisplayFit->onAnswer = [fit = model_->desktopDisplayFit.get()](Kaldrevian::DisplayFitResult r,
                                                                                      std::uint32_t display) {
            std::string mode = "none";
            if (const auto& backend = fit->backend())
                if (const auto d = backend->display(display); d && d->currentMode)
                    mode = std::to_string(d->currentMode->pixelWidth) + "x" + std::to_string(d->currentMode->pixelHeight);
            say("display fit: " + Kaldrevian::AgentModel::fitResultText(r) + " display=" + std::to_string(display) +
                " mode=" + mode + (fit->mirror.active ? " " + fit->mirror.stateDescription() : std::string()));
        };
        model_->desktopDisplayFit->onRestore = [](Kaldrevian::DisplayFitResult r, const std::string& reason) {
            say("display fit: " + Kaldrevian::AgentModel::fitResultText(r) + " (" + reason + ")");
        };
        // No approval settings to open here: the terminal says what an administrator runs.
        model_->closedDisplay->onApprovalSettings = [](const std::string& command) { say("closed lid: " + command); };
        closedLidChanged();
        model_->localWakeService.onAdvertised = [](const std::string& name, std::uint16_t port) {
            say("local network wake: advertised as " + name + " on port " + std::to_string(port));
        };
        if (!model_->cloud->isSignedIn()) say("not signed in to an account: viewers connect with the code only");
        terminal_ = std::make_unique<TerminalLines>([weak](std::optional<std::string> line) {
            if (auto h = weak.lock()) h->answer(line);
        });
    }

    // Called by the main loop about every 50 ms; true once the host is done.
    bool tick() {
        if (stopRequested && !stopping_ && !stopAt_) {
            say("told to stop");
            boundStop();
            stopAt_ = Platform::uptimeSeconds();
            // The viewer is told first, and the message gets out before hosting stops and
            // closes the peer (a close drops what its channels still hold).
            if (auto peer = model_->currentPeer()) {
                say("telling the viewer that the session ends");
                peer->announceSessionEnd();
                *stopAt_ += 0.3;
            }
        }
        if (stopAt_ && !stopping_ && Platform::uptimeSeconds() >= *stopAt_) beginStop();
        // A session's streaming threads leave their freed memory in the
        // allocator's per-thread arenas; a host that serves viewer after
        // viewer gives it back once the session's peer is gone (or, should
        // the peer linger, a few seconds later all the same).
        if (trimAt_ && Platform::uptimeSeconds() >= *trimAt_ &&
            (!model_->currentPeer() || Platform::uptimeSeconds() >= *trimAt_ + 5)) {
            trimAt_.reset();
            ::malloc_trim(0);
            say("session " + std::to_string(served_) + "'s freed memory went back to the system (" +
                std::to_string(residentKB()) + " kB resident)");
        }
        modelChanged();
        if (stopping_) return stopped_ && !live_;
        if (options_.sessions && served_ >= *options_.sessions && !live_) {
            beginStop();
            return false;
        }
        watchCapture();
        reportMissingCode();
        // A code session ends the code connection with it: offer the code for the next viewer.
        if (!live_ && !model_->session && !model_->assistanceStarting.get() &&
            !model_->assistanceConnection->running.get() && !model_->busy.get() &&
            model_->screenCaptureVerified.get() && !(model_->codeAccessListening() && model_->sharing.get()) &&
            Platform::uptimeSeconds() >= nextOfferAt_)
            offerCode();
        return false;
    }

    int served() const { return served_; }

private:
    static Platform::Task<void> stopHosting(std::shared_ptr<AgentModel> model) {
        // The account's other devices stop seeing a route that no longer answers.
        co_await model->stopHosting("원격 접근 꺼짐", false, true);
    }

    void beginStop() {
        stopping_ = true;
        boundStop();
        // The model announces the end to the viewer, ends the session and stops capture.
        stop_ = Platform::spawn(stopHosting(model_));
    }

    // A host without a code says why instead of waiting silently: as soon as
    // a registration failed, or when the service has not answered for a while.
    void reportMissingCode() {
        if (listening_ || live_ || stopping_ || model_->session) {
            unlistedSince_ = Platform::uptimeSeconds();
            missingCodeSaid_.clear();
            return;
        }
        const auto& connection = *model_->assistanceConnection;
        const std::string address = options_.services.rendezvous;
        std::string why;
        if (connection.codeAccessFailure)
            why = connection.codeServiceUnreachable
                      ? "cannot reach the code service at " + address + ": " + *connection.codeAccessFailure
                      : "the code service at " + address + " refused the registration: " + *connection.codeAccessFailure;
        else if (Platform::uptimeSeconds() - unlistedSince_ >= codeAnswerWait)
            why = fmt::format("the code service at {} has not answered in {:.0f} s", address, codeAnswerWait);
        if (why.empty() || why == missingCodeSaid_) return;
        missingCodeSaid_ = why;
        say("no code yet: " + why + "; trying again every 5 s");
    }

    // The model registers the code once and keeps listening; it is offered
    // again only after a code session ended or the listener stopped.
    void offerCode() {
        nextOfferAt_ = Platform::uptimeSeconds() + 5;
        // A listener left over from hosting that stopped (its display was
        // lost) answers no viewer: the code connection starts over with sharing.
        const bool listening = model_->codeAccessListening();
        if (listening && model_->sharing.get()) return;
        if (model_->codeAccessEnabled() && !listening) {
            model_->startCodeConnectionIfPossible();
            return;
        }
        // Code access not switched on yet (a first run), or sharing to restart:
        // running this command is the owner's switch, as the agent window's button is.
        Platform::spawn([](std::weak_ptr<AgentModel> weak) -> Platform::Task<void> {
            auto m = weak.lock();
            if (!m) co_return;
            auto starting = m->startCodeConnection();
            m.reset();
            co_await std::move(starting);
        }(model_));
    }

    // The owner's choices on the command line, through the model's setters so
    // that they are saved like a choice made in the agent window.
    void applyOptions() {
        if (options_.filesFolder && !model_->useReceivedFilesFolder(*options_.filesFolder))
            say("the folder " + options_.filesFolder->string() + " cannot be opened safely");
        if (options_.fileAccess) {
            if (model_->allowFileRead.get() != options_.fileAccess->first) model_->setAllowFileRead(options_.fileAccess->first);
            if (model_->allowFileWrite.get() != options_.fileAccess->second) model_->setAllowFileWrite(options_.fileAccess->second);
        }
        if (options_.filesFolder && !model_->allowFileRead.get() && !model_->allowFileWrite.get())
            say("files: " + options_.filesFolder->string() +
                " is not granted to viewers (the stored choice is none); grant it with --file-access read,write, read or write");
        if (!model_->allowControl()) model_->setAllowControl(true);
        if (model_->allowClipboard() != options_.clipboard) model_->setAllowClipboard(options_.clipboard);
        if (!model_->startSharingOnLaunch()) model_->setStartSharingOnLaunch(true);
    }

    // The files' events on this terminal; progress once per tenth of a file.
    void watchFiles() {
        model_->onFileEvent = [this](const AgentModel::FileEvent& e) {
            using K = AgentModel::FileEvent::Kind;
            switch (e.kind) {
            case K::received:
                say(fmt::format("file: received {} ({} bytes) into {}", e.name, e.bytes, e.folder.string()));
                break;
            case K::sent: say("file: sent " + e.name); break;
            case K::failure: say("file: failure: " + e.name); break;
            case K::photoPaste: say("photo paste into " + e.folder.string()); break;
            case K::progress: {
                const int tenth = int(std::clamp(e.fraction, 0.0, 1.0) * 10);
                auto& last = progressTenths_[e.name];
                if (tenth <= last) break;
                last = tenth;
                if (tenth > 0 && tenth < 10) say(fmt::format("file: {} {}%", e.name, tenth * 10));
                break;
            }
            }
            if (e.kind == K::received || e.kind == K::sent) progressTenths_.erase(e.name);
        };
    }

    // The model reads a preflight that turns true as a permission granted in
    // this launch, which needs a reopening. X grants capture to every client:
    // here it is the display coming back, and no reopening is needed.
    void forgetRestartMark() {
        defaults_->remove(MacPermissionSetupProgress::launchKey);
        model_->permissionSetup.screenVisited = false;
        model_->permissionSetup.accessibilityVisited = false;
        model_->updatePermissionRestartReadiness();
    }

    // The display's capture is checked every 2 s: lost, the host says so once
    // and offers no code; back, the model proves it again.
    void watchCapture() {
        const double now = Platform::uptimeSeconds();
        if (now >= nextCaptureCheckAt_ && !model_->session && !model_->checkingScreenPermission.get()) {
            nextCaptureCheckAt_ = now + 2;
            const bool allowedBefore = model_->screenAllowed.get();
            model_->refreshPermissions();
            if (!allowedBefore && model_->screenAllowed.get() && model_->permissionRestartRequired.get())
                forgetRestartMark();
            if (!model_->screenAllowed.get()) {
                if (allowedBefore || !captureLostSaid_) {
                    captureLostSaid_ = true;
                    say("the X display " + *options_.display + " cannot be captured now: no code until it can");
                }
            } else if (!model_->screenCaptureVerified.get() && !model_->busy.get()) {
                model_->verifyScreenCapture();
            }
        }
        const bool verified = model_->screenCaptureVerified.get();
        if (verified && !captureVerifiedSaid_) {
            if (captureLostSaid_) {
                say("the X display " + *options_.display + " can be captured again: sharing it");
                lastCode_.clear(); // the code is shown again with the display
            } else {
                say("capture of the X display " + *options_.display + " verified");
            }
            captureLostSaid_ = false;
        } else if (!verified && captureVerifiedSaid_ && !model_->checkingScreenPermission.get() && !captureLostSaid_) {
            captureLostSaid_ = true;
            const auto notice = model_->screenCaptureCheckNotice.get();
            say("capture of the X display " + *options_.display + " is not verified" +
                (notice ? ": " + *notice : "") + "; no code until it is");
        }
        if (!model_->checkingScreenPermission.get()) captureVerifiedSaid_ = verified;
    }

    void modelChanged() {
        const std::string status = model_->status.get();
        // Told to stop, the host ends the session itself: the viewer's answer closing
        // the channel meanwhile reads as the remote's end. Only the status hosting
        // stops with is shown, once it has stopped.
        const bool stoppingNow = (stopAt_ || stopping_) && !stopped_;
        if (status != lastStatus_ && !status.empty() && !stoppingNow) {
            lastStatus_ = status;
            say("status: " + status);
        }
        const std::string standby = model_->monitorContinuity->message.get();
        if (standby != lastStandby_) {
            lastStandby_ = standby;
            say("standby display: " + standby);
        }
        if (const auto& wake = model_->localNetworkWakeNotice.get(); wake != wakeNotice_) {
            wakeNotice_ = wake;
            if (wake) say("local network wake: " + *wake);
        }
        // The code is printed when it changes; listening again with the same code is one short line.
        const bool listening = !live_ && !stopAt_ && !stopping_ && model_->codeAccessListening() &&
                               model_->screenCaptureVerified.get();
        if (listening && !listening_) {
            const std::string code = model_->assistanceConnection->codeAccess()->code();
            if (!code.empty() && code != lastCode_) {
                lastCode_ = code;
                if (const auto& replaced = model_->assistanceConnection->codeAccess()->replacedCodeReason)
                    say("the saved code was dropped (" + *replaced + "): a new code is registered");
                say("code to enter on the viewer: " + code);
                say("waiting for a viewer (zorvik viewer --code " + code + ")");
            } else if (!code.empty()) {
                say("waiting for the next viewer with the same code");
            }
        }
        listening_ = listening && !lastCode_.empty();
        if (model_->lastFileStatus != lastFileStatus_) {
            lastFileStatus_ = model_->lastFileStatus;
            if (lastFileStatus_) {
                auto refusal = mediaLibraryRefusal(*lastFileStatus_);
                // The status comes again with each file session of one viewer: its line once per session.
                std::string line = refusal ? "media library: not served (" + *refusal + ")" : "media library: serving";
                if (line != mediaLibrarySaid_) say(line);
                mediaLibrarySaid_ = std::move(line);
            }
        }
        const bool published = model_->hostAccountPublished.get();
        if (published && !published_)
            say("route published to the account: its devices can connect with zorvik viewer --account");
        // Lost while sharing (the services restarted and forgot the sign-in, say): never silently.
        if (!published && published_ && model_->sharing.get() && !stopRequested && !stopping_) {
            const std::string why = model_->cloud->notice.get().value_or("");
            if (!model_->cloud->isSignedIn())
                say("the account route is gone: the account service no longer accepts this device's sign-in" +
                    (why.empty() ? std::string() : " (" + why + ")") +
                    "; run zorvik account login, then start zorvik host again (viewers with the code still connect)");
            else
                say("the account route is gone" + (why.empty() ? std::string() : " (" + why + ")") +
                    ": it is published again by itself once the account service takes it; if the service no longer "
                    "accepts this device's sign-in (restarted local services forget it), run zorvik account login, "
                    "then start zorvik host again (viewers with the code still connect)");
        }
        published_ = published;

        if (const int turned = model_->assistanceConnection->turnedAwayRequests; turned > turnedAway_) {
            turnedAway_ = turned;
            say(model_->assistanceConnection->lastTurnedAwayReason == "session_ending"
                    ? "the last session's viewer asked again with the code while that session is still ending: told to try again shortly"
                    : "another viewer asked with the code while a viewer is connected: turned away (told that this computer is busy)");
        }
        // A pending connection without a hello key is no request yet (or one already decided).
        auto pending = model_->assistanceConnection->pending.get();
        if (pending && !pending->pendingHelloKey()) pending = nullptr;
        if (pending && !isAsked(pending)) {
            if (awaitingAnswer_) {
                std::printf("\n");
                say("the request changed: the viewer asked about before is no longer waiting");
            }
            askAbout(pending);
        } else if (!pending && asked_) {
            if (awaitingAnswer_) {
                std::printf("\n");
                say("the request was withdrawn or expired");
            }
            asked_ = nullptr;
            askedKey_.reset();
            awaitingAnswer_ = false;
        }

        const bool session = bool(model_->session);
        if (session && !live_) {
            live_ = true;
            ++served_;
            cpuAtStart_ = processCPUSeconds();
            Kaldrevian::ZorvikStreamFrameStages::host().clear();
            wallAtStart_ = Platform::uptimeSeconds();
            say("session " + std::to_string(served_) + " connected: \"" + model_->activeDeviceName + "\"" +
                (model_->assistanceActive.get() ? " by code" : " through the account"));
        }
        if (live_ && model_->captureActive.get() && !sharingSaid_ && model_->geometry) {
            sharingSaid_ = true;
            say("sharing display " + std::to_string(model_->geometry->displayID) + " (" +
                std::to_string(model_->geometry->pixelWidth) + "x" + std::to_string(model_->geometry->pixelHeight) +
                ")");
        }
        if (!session && live_) {
            live_ = false;
            sharingSaid_ = false;
            listening_ = false; // the next viewer hears where the host stands
            mediaLibrarySaid_.clear();
            const double wall = std::max(0.001, Platform::uptimeSeconds() - wallAtStart_);
            // Stopping, the model's status speaks to a viewer ("ask again with the same code"), not to this terminal.
            say("session " + std::to_string(served_) + " ended: " +
                (stopAt_ || stopping_ ? std::string("the host was told to stop") : model_->status.get()));
            std::printf("host: session %d used %.0f%% of one CPU core in the host process over %.1f s\n", served_,
                        100.0 * (processCPUSeconds() - cpuAtStart_) / wall, wall);
            // The own stream's frames only: WebRTC video stamps none here.
            const auto& stages = Kaldrevian::ZorvikStreamFrameStages::host();
            if (const auto text = stages.describe({"capture", "submit", "encoded", "sent"}); !text.empty())
                std::printf("host: session %d frame stages: %s (medians of %zu frames, the host's clock)\n", served_, text.c_str(),
                            stages.frames());
            std::fflush(stdout);
            nextOfferAt_ = Platform::uptimeSeconds() + 0.5;
            trimAt_ = Platform::uptimeSeconds();
        }
        if (stop_ && stop_->isDone() && !stopped_) {
            stopped_ = true;
            if (const std::string last = model_->status.get(); last != lastStatus_ && !last.empty()) {
                lastStatus_ = last;
                say("status: " + last);
            }
        }
    }

    // The request asked about: the same connection with the same hello key.
    bool isAsked(const SavedConnection::Connection& pending) const {
        return asked_ && pending == asked_ && pending->pendingHelloKey() == askedKey_;
    }

    // Known means the code access trusts the key of this very hello; a
    // request without a key is nobody's.
    bool knownViewer(const std::optional<Bytes>& key) {
        if (!key) return false;
        try {
            return model_->assistanceConnection->codeAccess()->trusts(*key);
        } catch (const std::exception& e) {
            say(std::string("the remembered viewers cannot be read: ") + e.what());
            return false;
        }
    }

    void askAbout(const SavedConnection::Connection& pending) {
        asked_ = pending;
        askedKey_ = pending->pendingHelloKey();
        awaitingAnswer_ = false;
        const std::string name = pending->pendingName();
        const std::string key = pending->pendingFingerprint().value_or("?");
        if (knownViewer(askedKey_)) {
            say("viewer \"" + name + "\" is known (approved always before): admitted");
            decide("once");
            return;
        }
        if (options_.knownOnly) {
            say("viewer \"" + name + "\" (key " + key + ") is not known: refused (--approve-known-only)");
            decide("reject");
            return;
        }
        awaitingAnswer_ = true;
        // The name is the viewer's own claim; the confirmation number is what its user sees too.
        std::string number = model_->assistanceConnection->confirmationCode.get();
        if (number.empty()) number = pending->computeFingerprint().value_or("");
        std::printf("host: viewer \"%s\" (key %s, confirmation number %s) asks to connect. Compare the number with the "
                    "viewer's screen. Approve once / always / reject? [once/always/reject] ",
                    name.c_str(), key.c_str(), number.empty() ? "?" : number.c_str());
        std::fflush(stdout);
    }

    void answer(const std::optional<std::string>& line) {
        if (!line) {
            if (awaitingAnswer_) {
                std::printf("\n");
                say("no terminal to answer on: refused");
                decide("reject");
            }
            return;
        }
        std::string word = *line;
        while (!word.empty() && (word.back() == '\r' || word.back() == ' ')) word.pop_back();
        while (!word.empty() && word.front() == ' ') word.erase(0, 1);
        for (auto& c : word) c = char(std::tolower(static_cast<unsigned char>(c)));
        if (!awaitingAnswer_) {
            terminalCommand(word);
            return;
        }
        if (word == "o") word = "once";
        if (word == "a") word = "always";
        if (word == "r") word = "reject";
        if (word != "once" && word != "always" && word != "reject") {
            std::printf("host: please answer once, always or reject: ");
            std::fflush(stdout);
            return;
        }
        // The answer is for the request it was asked about, and only if that is still the one waiting.
        auto pending = model_->assistanceConnection->pending.get();
        if (pending && !pending->pendingHelloKey()) pending = nullptr;
        if (!pending || !isAsked(pending)) {
            awaitingAnswer_ = false;
            say("the request changed before the answer: \"" + word + "\" applies to nobody");
            if (pending) askAbout(pending);
            return;
        }
        decide(word);
    }

    // The closed-lid controller's state and notice, each change once.
    void closedLidChanged() {
        const auto& c = *model_->closedDisplay;
        if (c.active.get() != lidActive_) {
            lidActive_ = c.active.get();
            say(lidActive_ ? "closed lid: active" : "closed lid: not active");
        }
        if (c.notice.get() != lidNotice_) {
            lidNotice_ = c.notice.get();
            if (lidNotice_) say("closed lid: " + *lidNotice_);
        }
    }

    // The agent window's buttons, as terminal words.
    void terminalCommand(const std::string& word) {
        if (word == "lid on" || word == "lid off" || word == "lid register" || word == "lid retry") {
            auto& c = *model_->closedDisplay;
            if (word == "lid on" || word == "lid off") {
                try {
                    c.setEnabled(word == "lid on");
                } catch (const std::exception& e) {
                    say(std::string("closed lid: the switch could not be stored: ") + e.what());
                }
            } else if (word == "lid register") c.registerDaemon(true);
            else c.retryRestore();
            say(std::string("closed lid: switched ") + (c.enabled.get() ? "on" : "off") +
                (c.installed.get() ? ", helper installed" : ", helper not installed") +
                (c.restorationUnconfirmed.get() ? ", sleep setting restore not confirmed" : ""));
            if (const auto& failure = c.registrationFailure.get()) say("closed lid: registration: " + *failure);
            return;
        }
        if (word == "forget viewers") {
            model_->revokeAllApprovals();
            say("every viewer approved always is forgotten: each asks again");
            return;
        }
        if (word == "standby on" || word == "standby off") {
            model_->setMaintainMonitorContinuity(word == "standby on");
            say(std::string("standby display switched ") + (word == "standby on" ? "on" : "off") +
                (model_->keepMacAwake() ? "" : " (keeping awake is off: the standby display waits for --keep-awake on)"));
            return;
        }
        if (word == "standby retry") {
            model_->monitorContinuity->retry();
            say("standby display: trying again");
            return;
        }
        if (word == "folder") {
            say("choose the folder for received files in the window on " + *options_.display);
            model_->chooseReceivedFilesFolder();
        } else if (word == "clear folder") {
            model_->clearReceivedFilesFolder();
        } else {
            if (!word.empty())
                say("unknown command \"" + word +
                    "\" (folder, clear folder, forget viewers, standby on, standby off, standby retry, lid on, lid off, "
                    "lid register, lid retry)");
            return;
        }
        say("received files: " + model_->fileFolder.get() +
            (model_->fileProgress.get().empty() ? "" : " (" + model_->fileProgress.get() + ")"));
    }

    void decide(const std::string& word) {
        awaitingAnswer_ = false;
        if (word == "reject") {
            model_->rejectCodeRequest();
            say("rejected");
            listening_ = false; // says so when it listens on
            return;
        }
        model_->approveCodeRequest(word == "always");
        say(word == "always" ? "approved always: this viewer is remembered as one of your computers" : "approved once");
    }

    HostOptions options_;
    std::unique_ptr<HostEnvironment> environment_;
    Platform::UserDefaults* defaults_ = nullptr;
    std::shared_ptr<void> failureLogWatch_;
    std::shared_ptr<AgentModel> model_;
    std::vector<std::shared_ptr<void>> observations_;
    std::unique_ptr<TerminalLines> terminal_;
    std::optional<Platform::TaskHandle> stop_;
    std::optional<double> stopAt_; // uptime at which hosting stops after SIGINT/SIGTERM
    std::optional<double> trimAt_;  // uptime at which memory freed by the last session goes back
    std::string lastStatus_, lastCode_, missingCodeSaid_, lastStandby_;
    // How long the code service may take to answer a registration before the host says so.
    static constexpr double codeAnswerWait = 8;
    double unlistedSince_ = Platform::uptimeSeconds();
    std::optional<FileSessionStatus> lastFileStatus_;
    std::string mediaLibrarySaid_;
    SavedConnection::Connection asked_;
    std::optional<Bytes> askedKey_;
    bool awaitingAnswer_ = false, live_ = false, sharingSaid_ = false, published_ = false, stopping_ = false,
         stopped_ = false;
    double cpuAtStart_ = 0, wallAtStart_ = 0, nextOfferAt_ = 0, nextCaptureCheckAt_ = 0;
    bool captureLostSaid_ = false, captureVerifiedSaid_ = false, listening_ = false;
    bool lidActive_ = false;
    std::optional<std::string> lidNotice_;
    std::optional<std::string> wakeNotice_;
    int served_ = 0, turnedAway_ = 0;
    std::map<std::string, int> progressTenths_;
};

} // namespace

int runHostCommand(int argc, char** argv) {
    HostOptions options;
    try {
        auto args = CommandArguments::parse(hostRole, argc, argv);
        if (args.help) return printHelp(hostRole);
        options.display = args.value("--display");
        if (!options.display)
            if (const char* d = std::getenv("DISPLAY"); d && *d) options.display = std::string(d);
        if (!options.display) throw UsageError("no X display: set DISPLAY or pass --display NAME");
        options.services = ServiceEndpoints::resolve(args.value("--services"));
        if (auto state = args.value("--state")) {
            options.state = *state;
            options.customState = true;
        }
        options.name = args.value("--name").value_or(Platform::prettyHostName("Linux"));
        options.knownOnly = args.has("--approve-known-only");
        options.clipboard = !args.has("--no-clipboard");
        options.sessions = args.number("--sessions", 1, 1'000'000);
        if (auto media = args.value("--media-read")) {
            if (*media != "on" && *media != "off") throw UsageError("--media-read expects on or off, not \"" + *media + "\"");
            options.mediaRead = *media == "on";
        }
        if (auto awake = args.value("--keep-awake")) {
            if (*awake != "on" && *awake != "off") throw UsageError("--keep-awake expects on or off, not \"" + *awake + "\"");
            options.keepAwake = *awake == "on";
        }
        if (auto curtain = args.value("--curtain-on-connect")) {
            if (*curtain != "on" && *curtain != "off")
                throw UsageError("--curtain-on-connect expects on or off, not \"" + *curtain + "\"");
            options.curtainOnConnect = *curtain == "on";
        }
        if (auto folder = args.value("--files-folder")) options.filesFolder = fs::absolute(*folder);
        if (auto access = args.value("--file-access")) {
            options.fileAccess = fileAccessOf(*access);
            if (!options.fileAccess) throw UsageError("--file-access expects read,write, read, write or none, not \"" + *access + "\"");
        }
    } catch (const UsageError& e) {
        return usageFailure(hostRole, e.what());
    }
    // The folder opens as the received-files folder will, or the host does not start.
    if (options.filesFolder) {
        try {
            (void)SafeFileStore::open(*options.filesFolder);
        } catch (const FileSafetyError&) {
            std::fprintf(stderr, "zorvik host: --files-folder %s cannot be opened safely\n", options.filesFolder->c_str());
            return 2;
        }
    }
    // The capture service, XTEST and the clipboard all open $DISPLAY.
    ::setenv("DISPLAY", options.display->c_str(), 1);
    if (!Platform::X11::screenCapturePreflight(options.display)) {
        std::fprintf(stderr, "zorvik host: the X display %s cannot be opened or captured\n", options.display->c_str());
        return 1;
    }
    options.services.applyToPeers();
    installEncoderStallSeam();
    // A viewer that asks for the own stream gets it on every route it names.
    setOwnStreamSessions(true);
    std::signal(SIGINT, requestHostStop);
    std::signal(SIGTERM, requestHostStop);
    say("sharing X display " + *options.display + " as \"" + options.name + "\" through " + options.services.api);

    StopWatchdog watchdog([] {
        StopWatchdog::exitProcess("zorvik host: the stop did not finish within 5 s (the session's capture or encoder did not "
                                  "return); exiting without it");
    });
    stopWatchdog = &watchdog;
    auto host = std::make_shared<Host>(std::move(options));
    host->start();
    auto& loop = Platform::MainActor::loop();
    loop.runUntil([&] { return host->tick(); }, std::chrono::hours(24 * 365 * 10));
    loop.runUntil([] { return false; }, Platform::milliseconds(200));
    say("stopped after " + std::to_string(host->served()) + " session(s)");
    host.reset();
    loop.runUntil([] { return false; }, Platform::milliseconds(100));
    watchdog.disarm();
    stopWatchdog = nullptr;
    return 0;
}

} // namespace Zorvik
