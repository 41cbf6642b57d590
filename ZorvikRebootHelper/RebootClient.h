#pragma once
// The reboot helper's clients (the application, the PAM module and the
// submit-login mode): one JSON line per request and per reply over the
// helper's socket, a server that does not run as root refused.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ZorvikRebootHelper {

inline constexpr const char* rebootSocket = "/run/zorvik/reboot-helper.sock";
inline constexpr std::size_t maximumLine = 16 * 1024;

class RebootClient {
public:
    // Connected, or none with the reason.
    static std::optional<RebootClient> connect(const std::filesystem::path& socket, std::string* why = nullptr);
    RebootClient(RebootClient&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    RebootClient& operator=(RebootClient&&) = delete;
    ~RebootClient();

    // The reply word ("enabled", "accepted", ...), or none on time-out or a broken connection.
    std::optional<std::string> status(std::chrono::milliseconds timeout);
    std::optional<std::string> configure(bool enable, std::chrono::milliseconds timeout);
    std::optional<std::string> submit(std::string_view document, std::chrono::milliseconds timeout);
    // The parked document (empty: none was handed out), or none on failure. Wipe it after use.
    std::optional<std::string> take(std::chrono::milliseconds timeout);

private:
    explicit RebootClient(int fd) : fd_(fd) {}
    std::optional<std::string> word(const std::string& request, std::chrono::milliseconds timeout);
    int fd_ = -1;
};

// The "reply" text of a reply line; none for anything else.
std::optional<std::string> replyWord(std::string_view line);
// The document of a "take" reply line: empty for "{}", none for anything but
// an object with a Base64 "document". Wipe it after use.
std::optional<std::string> takenDocument(std::string_view line);

} // namespace ZorvikRebootHelper
