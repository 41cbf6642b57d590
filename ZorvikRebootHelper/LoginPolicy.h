#pragma once
// The reboot helper's changes to the system: the line of the login module in
// the display manager's PAM file, the module copied into the system's PAM
// module folder, and the owner record in a root-only state folder.
#include "Platform/Core/Error.h"
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace ZorvikRebootHelper {

inline constexpr const char* moduleLine = "auth optional pam_zorvik_login.so";
inline constexpr const char* moduleName = "pam_zorvik_login.so";
// Manifest identifiers.
inline constexpr const char* applicationIdentifier = "zorvik";
inline constexpr const char* helperIdentifier = "zorvik-reboot-helper";
inline constexpr const char* moduleIdentifier = "pam_zorvik_login.so";
inline constexpr uid_t firstUserID = 1000;

// The PAM file with our line put in directly before the anchor (the first
// "@include common-auth", else the first auth line of pam_unix.so), or taken
// out from there; none when that is not possible. Everything else stays byte
// for byte.
std::optional<std::string> insertModuleLine(std::string_view pamFile);
std::optional<std::string> removeModuleLine(std::string_view pamFile);
bool hasAnchor(std::string_view pamFile);
int moduleLineCount(std::string_view pamFile);

class LoginPolicy {
public:
    enum class Failure { denied, storage, policy, signature };
    class Error : public Platform::Error {
    public:
        Error(Failure f, const std::string& what) : Platform::Error(what), failure(f) {}
        Failure failure;
    };

    // Every place as this process sees it (the helper root already in front).
    struct Places {
        std::filesystem::path stateFolder;   // /var/lib/zorvik/reboot-helper
        std::filesystem::path pamFile;       // the display manager's, /etc/pam.d/lightdm
        std::filesystem::path moduleFolder;  // /usr/lib/<multiarch>/security
        std::filesystem::path prefix;        // the installed product
        std::filesystem::path selfExecutable = "/proc/self/exe";
        std::filesystem::path module() const { return moduleFolder / moduleName; }
        std::filesystem::path moduleSource() const { return prefix / "lib/zorvik" / moduleName; }
        std::filesystem::path application() const { return prefix / "libexec/zorvik/zorvik"; }
        std::filesystem::path helper() const { return prefix / "libexec/zorvik-reboot-helper"; }
    };
    // From the install record (missing: Error(storage)).
    static Places systemPlaces();

    using ConsoleUser = std::function<std::optional<uid_t>()>;
    // Throws Error: denied unless root, storage for an unsafe state folder.
    LoginPolicy(Places places, ConsoleUser consoleUser);
    ~LoginPolicy();
    LoginPolicy(const LoginPolicy&) = delete;
    LoginPolicy& operator=(const LoginPolicy&) = delete;

    std::optional<uid_t> owner;
    bool isInstalled();
    // Throws Error or Platform::Error (file-system errors).
    void configure(bool enable, uid_t uid);
    // Into the state folder through "pending-<UUID>"; throws Error(storage).
    void writeAtomically(std::string_view bytes, const std::string& name);
    // One item of a staging copy: a regular file with one link becomes root's 0644; else Error(storage).
    static void secureStagingItem(const std::filesystem::path& item);
    std::optional<uid_t> consoleUser() const { return consoleUser_(); }

private:
    std::string readPamFile(); // throws Error(policy)
    void storePamFile(const std::string& text); // throws Error(policy)
    void readOwner();
    int directory_ = -1;
    Places places_;
    ConsoleUser consoleUser_;
};

} // namespace ZorvikRebootHelper
