#pragma once
// The reboot helper's service: the owner's login credential, handed in by a
// process of the owner's account, parked in locked memory for at most 20 s
// and handed out once to the PAM module inside the display manager; and the
// owner's switch of reboot recovery, carried out by the login policy.
#include "Platform/Helpers/HelperSocket.h"
#include "Platform/Helpers/Secret.h"
#include "ZorvikRebootHelper/LoginPolicy.h"
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ZorvikRebootHelper {

inline constexpr std::size_t maximumDocument = 8192;
inline constexpr std::size_t maximumRequestLine = 16 * 1024;
inline constexpr double pendingSeconds = 20, seenSeconds = 60;
inline constexpr std::size_t maximumSeen = 3;

class RebootDaemon : public std::enable_shared_from_this<RebootDaemon> {
public:
    struct Inputs {
        std::function<double()> uptime;                                   // monotonic seconds
        std::function<std::optional<std::string>(uid_t)> accountName;     // the user database
        std::function<void(double seconds, std::function<void()>)> after; // on the service's thread
        std::function<void(const std::string& username)> nudge;           // after an accepted submit (may be empty)
    };
    static Inputs systemInputs(Platform::Helpers::HelperService& service);

    RebootDaemon(std::unique_ptr<LoginPolicy> policy, Inputs inputs);

    std::string status(uid_t uid, bool plugin);
    std::string configure(uid_t uid, bool plugin, bool enable);
    std::string submit(uid_t uid, bool plugin, std::string_view document);
    // The parked document for the module (plugin true), or none.
    std::optional<Platform::Helpers::SecretBytes> take(bool plugin);
    void expire();

    bool isParked() const { return !pending_.empty(); }
    LoginPolicy& policy() { return *policy_; }

    // Accepts the display manager's root process (a plug-in session) and
    // ordinary users running the installed programs; refuses every other peer.
    std::unique_ptr<Platform::Helpers::LineSession> accept(const Platform::Helpers::Peer& peer,
                                                           const std::vector<std::filesystem::path>& displayManagers);

private:
    std::unique_ptr<LoginPolicy> policy_;
    Inputs inputs_;
    Platform::Helpers::LockedBuffer pending_{maximumDocument};
    double expires_ = 0;
    std::map<std::string, double> seen_;
};

class RebootSession : public Platform::Helpers::LineSession {
public:
    RebootSession(std::weak_ptr<RebootDaemon> daemon, uid_t uid, bool plugin)
        : daemon(std::move(daemon)), uid(uid), plugin(plugin) {}
    std::optional<std::string> line(std::string& line) override;
    void closed() override {}

    const std::weak_ptr<RebootDaemon> daemon;
    const uid_t uid;
    const bool plugin;
};

// One request line as the session reads it; none for a line it ignores. A
// "submit" whose document is not Base64 keeps no document (it is denied).
struct RebootRequest {
    enum class Method { status, configure, submit, take };
    Method method = Method::status;
    bool enable = false;
    std::optional<Platform::Helpers::SecretBytes> document;
};
std::optional<RebootRequest> parseRebootRequest(std::string_view line);

// The account name of a uid: the user database, or with a helper root its etc/passwd.
std::optional<std::string> accountName(uid_t uid);

} // namespace ZorvikRebootHelper
