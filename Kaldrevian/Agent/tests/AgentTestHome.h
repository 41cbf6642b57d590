#pragma once
// A host model built from a temporary HOME: the file keychain, a defaults
// file and a property list of its own, with counters on the keychain. No
// test framework here, so a benchmark can build one too.
#include "Kaldrevian/Agent/AgentModel.h"
#include "Kaldrevian/Agent/SharedFolder.h"
#include "Kaldrevian/Protocol/IdentityError.h"
#include "Kaldrevian/Protocol/KeychainSessionStore.h"
#include "Platform/Core/Keychain.h"
#include "Platform/Core/RunLoop.h"
#include "Platform/Core/Settings.h"
#include "testing/TempDir.h"

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace Kaldrevian::Testing {

// Code access that only reports its two switches.
class CodeAccessSwitches : public CodeAccessInterface {
public:
    bool isEnabled = false, isListening = false;
    Platform::ChangeNotifier notifier;
    std::string status() const override { return {}; }
    bool enabled() const override { return isEnabled; }
    bool listening() const override { return isListening; }
    std::string code() const override { return {}; }
    UUID generation() const override { return generation_; }
    std::shared_ptr<void> observeChanges(std::function<void()> f) override { return notifier.observe(std::move(f)); }
    std::vector<std::string> registeredServers;
    Platform::Task<void> registerHost(std::string server) override {
        registeredServers.push_back(server);
        co_return;
    }
    Platform::Task<Session> connect(std::string, std::string, std::optional<CodeMac>) override {
        throw Platform::Error("not in these tests");
        co_return Session{};
    }
    Platform::Task<void> releaseRoom(SavedRoute) override { co_return; }
    bool trusts(const Bytes&) const override { return false; }
    void trustViewer(const Bytes&, const std::string&) override {}
    void untrustViewer(const Bytes&) override {}
    void rememberMac(const CodeRegistration&, const Session&, const Bytes&, const std::string&) override {}
    void forgetMac(const CodeMac&) override {}
    DeviceIdentity identity() override { throw Platform::Error("not in these tests"); }
    // The stored record's switches; a set failure makes the store refuse.
    bool failStore = false;
    int trustedCleared = 0, listeningStops = 0;
    void setEnabled(bool on) override {
        if (failStore) throw Platform::Error("code record not written");
        isEnabled = on;
        if (!on) isListening = false;
    }
    void stopListening() override {
        ++listeningStops;
        isListening = false;
    }
    void removeAllTrustedDevices() override {
        if (failStore) throw Platform::Error("code record not written");
        ++trustedCleared;
    }

private:
    UUID generation_ = UUID::random();
};

// A temporary HOME for a host model and the environment built over it,
// without the test framework: benchmarks use it too.
class AgentTestHome {
public:
    ::Testing::TempDir home{"agent-home"};
    std::unique_ptr<Platform::Keychain::Store> files;
    std::optional<std::int32_t> readFailure;  // every read throws this status
    std::optional<std::int32_t> writeFailure; // every write throws this status
    std::set<std::string> failingWrites;       // writes of these accounts throw errSecIO
    std::map<std::string, int> writes;
    std::unique_ptr<KeychainSessionStore> keychain;
    std::unique_ptr<Platform::UserDefaults> defaults;
    Platform::Json::Value plistValues = Platform::Json::Value::object();
    std::unique_ptr<Platform::InfoPlist> plist;
    std::vector<std::string> arguments{"zorvik"};
    bool screenGranted = false, postingGranted = false;
    int lockState = 0;
    bool captureWithoutLoginSession = false; // the environment's switch of that name
    // The host's lock-screen typing; none: the environment's default.
    std::function<std::shared_ptr<LockScreenTyping>()> makeLockScreenTyping;
    Platform::NoticeRegistry notices;
    std::shared_ptr<CodeAccessSwitches> codeAccess;
    // The accounts the model handed its account reports, one per account change.
    std::vector<std::shared_ptr<CloudAccount>> reportedAccounts;
    // The active window's class; the test desktop's file manager is "org.gnome.Nautilus".
    std::optional<std::string> activeWindowClass;
    std::shared_ptr<Platform::Web::HTTPSClient> http;
    Platform::Net::PathMonitor::Handler pathHandler;
    // Keep-awake activities begun (their reasons) and how many are held now.
    std::vector<std::string> keepAwakeReasons;
    std::shared_ptr<int> keepAwakeHeld = std::make_shared<int>(0);

    // The model starts as after its first set-up, without the welcome.
    void markFirstSetupDone() {
        MacFirstSetupState done;
        done.completed = true;
        MacFirstSetupState::save(*defaults, done);
    }

    // A HOME of its own under root: keychain, defaults, counters.
    void open(const std::filesystem::path& root) {
        readFailure.reset();
        writeFailure.reset();
        writes.clear();
        files = std::make_unique<Platform::Keychain::Store>(root / "keychain");
        auto reader = KeychainSessionStore::keychainReader(*files);
        auto writer = KeychainSessionStore::keychainWriter(*files);
        keychain = std::make_unique<KeychainSessionStore>(
            [this, reader](const std::string& account) {
                if (readFailure) throw IdentityError::keychain(*readFailure);
                return reader(account);
            },
            [this, writer](const Bytes& data, const std::string& account) {
                if (writeFailure) throw IdentityError::keychain(*writeFailure);
                if (failingWrites.count(account)) throw IdentityError::keychain(-36);
                ++writes[account];
                writer(data, account);
            },
            KeychainSessionStore::keychainRemover(*files));
        defaults = std::make_unique<Platform::UserDefaults>(root / "defaults.json");
    }

    AgentEnvironment environment() {
        plist = std::make_unique<Platform::InfoPlist>(plistValues);
        AgentEnvironment env;
        env.keychain = keychain.get();
        env.defaults = defaults.get();
        env.infoPlist = plist.get();
        env.arguments = arguments;
        env.screenCapturePreflight = [this] { return screenGranted; };
        env.inputPostingAvailable = [this] { return postingGranted; };
        env.lockState = [this] { return lockState; };
        env.captureWithoutLoginSession = captureWithoutLoginSession;
        if (makeLockScreenTyping) env.makeLockScreenTyping = makeLockScreenTyping;
        if (codeAccess)
            env.makeCodeAccess = [c = codeAccess](bool, auto, auto, auto, auto) -> std::shared_ptr<CodeAccessInterface> {
                return c;
            };
        env.cloud.http = http;
        env.notices = &notices;
        env.startNoticeSources = [](Platform::NoticeRegistry&) { return std::shared_ptr<void>(); };
        env.frontmostApplication = [this] { return activeWindowClass; };
        env.isFileManager = [](const std::optional<std::string>& c) { return c == std::optional<std::string>("org.gnome.Nautilus"); };
        env.fileManagerFolder = [] { return std::optional<std::filesystem::path>(); };
        env.networkPath = [this](Platform::Net::PathMonitor::Handler h) -> std::shared_ptr<void> {
            pathHandler = std::move(h);
            return std::make_shared<int>(0);
        };
        env.userMainDisplayID = [] { return std::optional<std::uint32_t>(); };
        env.inputServices = [] {
            RemoteInputExecutor::Services s;
            s.deliver = [](const RemoteInputExecutor::Event&) { return false; };
            s.inputAccess = [] { return false; };
            s.systemAccessibility = [] { return false; };
            s.systemPostAccess = [] { return false; };
            return s;
        };
        env.audioRoutingFolder = home / "AudioRouting";
        env.s1ReportFolder = home / "S1Reports";
        env.reports.update = [this](const std::shared_ptr<CloudAccount>& account) { reportedAccounts.push_back(account); };
        env.keepAwake = [this](const std::string& reason) -> std::shared_ptr<void> {
            keepAwakeReasons.push_back(reason);
            ++*keepAwakeHeld;
            return std::shared_ptr<void>(new int(0), [held = keepAwakeHeld](void* p) {
                --*held;
                delete static_cast<int*>(p);
            });
        };
        env.bundle = home.path();
        // No power source: the standby display is never wanted unless a test says so.
        env.powerAndLid = [] { return Platform::Session::PowerAndLid{}; };
        env.observePower = [](std::function<void(std::optional<bool>)>) { return std::shared_ptr<void>(); };
        // The default shared folder is made under the test's HOME, never the real one.
        env.downloadsFolder = [this] { return userDownloadsFolder(home.path(), home.path() / ".config"); };
        return env;
    }
    std::shared_ptr<AgentModel> makeModel() { return AgentModel::make(environment()); }
    static void drain() { Platform::MainActor::loop().drain(); }
};

} // namespace Kaldrevian::Testing
