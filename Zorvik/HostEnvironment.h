#pragma once
// What `zorvik host` and `zorvik app` both set the host model up with: the
// state folder, keychain and defaults, the HTTPS client and its trust, code
// access, the display name, the clipboard and the folder panel.
#include "Kaldrevian/Agent/AgentEnvironment.h"
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Platform {
class UserDefaults;
namespace Keychain { class Store; }
} // namespace Platform

namespace Kaldrevian {
class AgentModel;
class KeychainSessionStore;
} // namespace Kaldrevian

namespace Zorvik {

class HostEnvironment {
public:
    struct Options {
        std::string display;                      // the X display the host shares
        std::optional<std::filesystem::path> state; // own state folder; none: the user's
        std::string name;                         // the name viewers see
        std::vector<std::string> arguments;       // the command line the model reads
    };
    explicit HostEnvironment(Options options);
    ~HostEnvironment();
    HostEnvironment(const HostEnvironment&) = delete;
    HostEnvironment& operator=(const HostEnvironment&) = delete;

    Kaldrevian::KeychainSessionStore& store() { return *store_; }
    Platform::UserDefaults& defaults() { return *defaults_; }
    // The environment the model is made with; the keychain and defaults above live as long as this object.
    Kaldrevian::AgentEnvironment agentEnvironment() const;
    // The clipboard of the display; false when it cannot be used.
    bool attachClipboard(Kaldrevian::AgentModel& model) const;
    // The desktop's folder chooser on the display; cancelled while `cancelled` answers true.
    void attachFolderPanel(Kaldrevian::AgentModel& model, std::function<bool()> cancelled,
                           std::function<void(const std::string&)> report) const;

private:
    Options options_;
    std::unique_ptr<Platform::Keychain::Store> ownKeychain_;
    std::unique_ptr<Platform::UserDefaults> ownDefaults_;
    std::unique_ptr<Kaldrevian::KeychainSessionStore> store_;
    Platform::UserDefaults* defaults_ = nullptr;
};

// logind's lock state for this process: unknown (2) while no login session holds the display.
Kaldrevian::ScreenLockSource hostLockStateSource(const std::function<void(const std::string&)>& report);

} // namespace Zorvik
