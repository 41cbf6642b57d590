#pragma once
#include "testing/DBusDaemon.h"
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <sys/types.h>

namespace Testing {

// A real Secret Service for one test: gnome-keyring-daemon (secrets only) on
// a private bus, its home and keyrings in a scratch folder, its login
// collection created unlocked with an empty password. Stopped by pid.
class SecretService {
public:
    // Null (with the reason in *why) when dbus-daemon or gnome-keyring is
    // missing or the keyring does not come up.
    static std::unique_ptr<SecretService> start(std::string* why = nullptr);
    ~SecretService();
    SecretService(const SecretService&) = delete;
    SecretService& operator=(const SecretService&) = delete;

    const std::string& address() const { return bus_->address(); }
    // HOME of the keyring daemon; its keyrings lie under it.
    const std::filesystem::path& home() const { return home_; }
    pid_t pid() const { return pid_; }
    // Items (unlocked and locked) carrying these attributes; -1 when the search failed.
    int itemsWith(const std::map<std::string, std::string>& attributes);
    // Locks the default collection, as a user's screen lock would.
    bool lockDefaultCollection();
    void stop();

private:
    SecretService() = default;
    std::unique_ptr<DBusDaemon> bus_;
    std::filesystem::path dir_, home_;
    pid_t pid_ = -1;
};

} // namespace Testing
