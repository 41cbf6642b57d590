#include "Zorvik/HostEnvironment.h"

#include "Kaldrevian/Agent/AgentModel.h"
#include "Kaldrevian/CodeAccess/CodeAccess.h"
#include "Kaldrevian/Diagnostics/OperationalDiagnostics.h"
#include "Kaldrevian/Protocol/KeychainSessionStore.h"
#include "Platform/Core/Keychain.h"
#include "Platform/Core/RunLoop.h"
#include "Platform/Core/SecureFile.h"
#include "Platform/Core/Settings.h"
#include "Platform/Session/ScreenLock.h"
#include "Platform/UI/Application.h"
#include "Platform/UI/FolderPanel.h"
#include "Platform/X11/Clipboard.h"
#include "Zorvik/ServiceTrust.h"

namespace Zorvik {

using namespace Kaldrevian;
namespace fs = std::filesystem;

HostEnvironment::HostEnvironment(Options options) : options_(std::move(options)) {
    if (options_.state) {
        Platform::Files::ensurePrivateDirectory(*options_.state);
        ownKeychain_ = std::make_unique<Platform::Keychain::Store>(*options_.state / "keychain");
        ownDefaults_ = std::make_unique<Platform::UserDefaults>(*options_.state / "defaults.json");
    }
    store_ = std::make_unique<KeychainSessionStore>(ownKeychain_ ? *ownKeychain_ : Platform::Keychain::Store::standard());
    defaults_ = ownDefaults_ ? ownDefaults_.get() : &Platform::UserDefaults::standard();
    // The failure log and the upload queue live beside this host's other settings.
    OperationalDiagnostics::useDefaults(defaults_);
}

HostEnvironment::~HostEnvironment() = default;

AgentEnvironment HostEnvironment::agentEnvironment() const {
    AgentEnvironment env;
    env.keychain = store_.get();
    env.defaults = defaults_;
    env.arguments = options_.arguments;
    auto client = std::make_shared<Platform::Web::HTTPSClient>(serviceTrust());
    env.connectionClient = client;
    env.cloud.http = client;
    env.makeCodeAccess = [client](bool isHost, auto read, auto write, auto makeIdentity, auto network) {
        return std::shared_ptr<CodeAccessInterface>(
            CodeAccess::make(isHost, read, write, makeIdentity, network, CodeAccessTransport{client, serviceTrust()}));
    };
    env.hostDisplayName = [name = options_.name] { return name; };
    // The display may be an X server that no login session holds.
    env.captureWithoutLoginSession = true;
    env.displayBackend = Kaldrevian::makeXRandRDisplayBackend(options_.display);
    if (options_.state) {
        const auto& state = *options_.state;
        env.audioRoutingFolder = state / "AudioRouting";
        env.transferJournalRoot = state / "TransferJournals";
        env.s1ReportFolder = state / "S1Reports";
        env.downloadsFolder = [folder = state / "Downloads"]() -> std::optional<fs::path> {
            std::error_code error;
            fs::create_directories(folder, error);
            if (error) return std::nullopt;
            return folder;
        };
        env.stateFolder = state;
        env.displayFitJournalFolder = state / "DisplayFit";
    } else {
        env.displayFitJournalFolder = Platform::Files::stateHome() / "zorvik" / "DisplayFit";
    }
    return env;
}

bool HostEnvironment::attachClipboard(AgentModel& model) const {
    model.pasteboard = Platform::X11::ClipboardPasteboard::open(options_.display);
    if (!model.pasteboard) return false;
    model.watchPasteboard();
    return true;
}

void HostEnvironment::attachFolderPanel(AgentModel& model, std::function<bool()> cancelled,
                                        std::function<void(const std::string&)> report) const {
    // The folder chooser is a window on the shared display: its application
    // starts when the owner first asks for it.
    model.folderPanel = [display = options_.display, cancelled = std::move(cancelled),
                         report = std::move(report)](const std::string& message) -> std::optional<fs::path> {
        try {
            Platform::UI::Application::start({display, "Zorvik"});
        } catch (const std::exception& e) {
            report(std::string("the folder chooser cannot open: ") + e.what());
            return std::nullopt;
        }
        // The panel runs its own loop: a stop asked meanwhile closes it.
        auto watch = Platform::MainActor::every(Platform::milliseconds(100), [cancelled] {
            if (cancelled && cancelled()) Platform::UI::cancelFolderPanel();
        });
        auto chosen = Platform::UI::chooseFolder(message);
        watch.cancel();
        return chosen;
    };
}

ScreenLockSource hostLockStateSource(const std::function<void(const std::string&)>& report) {
    using Platform::Session::ScreenLockState;
    auto service = Platform::Session::LockStateService::shared();
    if (service->screenLockState() == ScreenLockState::notDetermined)
        report("no login session holds this display: its screen lock is watched once logind reports one");
    // Unknown stays unknown (2): the curtain and the unlock act as for a session
    // that is not there; capture and input go on (`captureWithoutLoginSession`).
    return [service] { return int(service->screenLockState()); };
}

} // namespace Zorvik
