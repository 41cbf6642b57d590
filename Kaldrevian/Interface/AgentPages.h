#pragma once
// The agent window's page rules, Qt-free: the home setup checklist and its
// stage, the settings page's idle-capture choices, version line and update
// card, the account page's prompt, the details page's verification code,
// and the privacy and licence screens' link and text. The views lay these out.
#include "Platform/Core/Json.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace Platform {
class InfoPlist;
}

namespace Kaldrevian {
struct DeviceIdentity;
}

namespace Kaldrevian::Interface {

// ---- home setup ----

struct HomeSetupInputs {
    bool screen = false;
    bool accessibility = false;
    bool signedIn = false;
    bool control = false;
    bool unattended = false;
    bool sharing = false;
    bool busy = false;
    bool captureVerified = false;
    bool restartRequired = false;
    bool readyToRestart = false;
};

struct HomeSetupStep {
    int number = 0;
    std::string_view title; // the localisation key
    bool done = false;
    bool current = false;
    bool operator==(const HomeSetupStep&) const = default;
};

class HomeSetupStage {
public:
    enum class Kind { relaunch, start, signIn, permissions };
    explicit HomeSetupStage(const HomeSetupInputs& inputs);

    const HomeSetupInputs& inputs() const { return in_; }
    Kind kind() const { return kind_; }
    // Screen recording, the capture proof and accessibility.
    bool permissionsDone() const { return permissionsDone_; }
    // Sharing with control and unattended access: the start stage shows the route status, no button.
    bool hostingRuns() const { return in_.sharing && in_.control && in_.unattended; }
    bool showsStartButton() const { return kind_ == Kind::start && !hostingRuns(); }
    // "연결 준비 중…" while busy, else "원격 연결 시작".
    std::string_view startTitle() const;
    // Permissions, relaunch, sign-in, start.
    const std::array<HomeSetupStep, 4>& steps() const { return steps_; }
    // "relaunch", "start", "signIn", "permissions".
    static std::string_view name(Kind kind);

private:
    HomeSetupInputs in_;
    bool permissionsDone_ = false;
    Kind kind_ = Kind::permissions;
    std::array<HomeSetupStep, 4> steps_;
};

// ---- settings page ----

struct IdleCaptureOption {
    std::string_view title; // the localisation key
    std::int64_t minutes = 0;
};
// The picker "연결 없을 때 전송 중단", in order.
const std::array<IdleCaptureOption, 5>& idleCaptureOptions();

// CFBundleShortVersionString " (" CFBundleVersion ")"; a missing or non-text key is empty.
std::string bundleVersionLine(const Platform::InfoPlist& info);

struct UpdateCardTerms {
    bool deferred = false;   // a prepared update waits
    bool installing = false;
    bool configured = false;
    bool probing = false;    // an update-information check runs
    bool hasActiveConnection = false;
};
struct UpdateCard {
    enum class Button { install, check };
    Button button = Button::check;
    bool enabled = false;
    bool showsUnconfiguredText = false;
    bool operator==(const UpdateCard&) const = default;
};
UpdateCard updateCard(const UpdateCardTerms& terms);

// "원격 접속 끄기" works only while sharing and not busy.
inline bool turnOffRemoteAccessEnabled(bool sharing, bool busy) { return sharing && !busy; }

// ---- account and details pages ----

// Signed out with a permission missing or a relaunch owed: send the owner home first.
bool accountShowsPreparationPrompt(bool signedIn, bool screenAllowed, bool accessibilityAllowed, bool restartRequired);
// The connection-state card's text: the route status while sharing, else the explanation.
std::string accountConnectionText(bool sharing, const std::string& routeStatus);
// 64 lower-case hexadecimal digits of the SHA-256 of the raw signing public key.
std::string verificationCode(const DeviceIdentity& identity);

// ---- privacy and licences ----

inline constexpr const char* privacyURLKey = "QuorrelixPrivacyURL";

struct PrivacyLink {
    std::string title;
    std::string url;
    bool operator==(const PrivacyLink&) const = default;
};
// The policy link for the configured value (none: no key) and a language
// code; none unless the value is an https address.
std::optional<PrivacyLink> privacyPolicyLink(const Platform::Json::Value* configured, std::string_view languageCode);
// The language code of a locale name ("ko_KR.UTF-8" → "ko", "kok_IN" → "kok");
// "en" for a name without one ("", "C", "POSIX").
std::string languageCodeOfLocale(std::string_view localeName);

// ThirdPartyNotices.txt beside the executable.
std::filesystem::path installedNoticesFile();
// The file's text, or "라이선스 파일을 읽을 수 없습니다." when it is missing,
// unreadable or not UTF-8.
std::string thirdPartyNoticesText(const std::filesystem::path& file);

} // namespace Kaldrevian::Interface
