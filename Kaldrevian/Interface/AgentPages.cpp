#include "Kaldrevian/Interface/AgentPages.h"

#include "Kaldrevian/Protocol/AuthenticatedSession.h"
#include "Kaldrevian/Protocol/DeviceIdentity.h"
#include "Platform/Core/Crypto.h"
#include "Platform/Core/Localization.h"
#include "Platform/Core/Settings.h"
#include "Platform/Core/UnicodeText.h"
#include "Platform/Web/URL.h"

#include <fstream>
#include <unistd.h>

namespace Kaldrevian::Interface {

using Platform::localized;

// ---- home setup ----

HomeSetupStage::HomeSetupStage(const HomeSetupInputs& in) : in_(in) {
    permissionsDone_ = in.screen && in.captureVerified && in.accessibility;
    const bool ready = permissionsDone_ && !in.restartRequired;
    if (in.readyToRestart) kind_ = Kind::relaunch;
    else if (ready && in.signedIn) kind_ = Kind::start;
    else if (ready) kind_ = Kind::signIn;
    else kind_ = Kind::permissions;
    steps_ = {HomeSetupStep{1, "권한 설정", permissionsDone_, !permissionsDone_ && !in.readyToRestart},
              HomeSetupStep{2, "앱 다시 열기", ready, in.readyToRestart},
              HomeSetupStep{3, "Apple 로그인", in.signedIn, ready && !in.signedIn},
              HomeSetupStep{4, "연결 시작", hostingRuns(), ready && in.signedIn}};
}

std::string_view HomeSetupStage::startTitle() const { return in_.busy ? "연결 준비 중…" : "원격 연결 시작"; }

std::string_view HomeSetupStage::name(Kind kind) {
    switch (kind) {
    case Kind::relaunch: return "relaunch";
    case Kind::start: return "start";
    case Kind::signIn: return "signIn";
    case Kind::permissions: return "permissions";
    }
    return "permissions";
}

// ---- settings page ----

const std::array<IdleCaptureOption, 5>& idleCaptureOptions() {
    static const std::array<IdleCaptureOption, 5> options{IdleCaptureOption{"즉시", 0}, IdleCaptureOption{"1분 후", 1},
                                                          IdleCaptureOption{"5분 후", 5}, IdleCaptureOption{"10분 후", 10},
                                                          IdleCaptureOption{"30분 후", 30}};
    return options;
}

std::string bundleVersionLine(const Platform::InfoPlist& info) {
    return info.string("CFBundleShortVersionString").value_or("") + " (" + info.string("CFBundleVersion").value_or("") +
           ")";
}

UpdateCard updateCard(const UpdateCardTerms& t) {
    UpdateCard card;
    if (t.deferred) {
        card.button = UpdateCard::Button::install;
        card.enabled = !t.hasActiveConnection && !t.installing;
    } else {
        card.button = UpdateCard::Button::check;
        card.enabled = t.configured && !t.installing && !t.probing;
    }
    card.showsUnconfiguredText = !t.configured;
    return card;
}

// ---- account and details pages ----

bool accountShowsPreparationPrompt(bool signedIn, bool screenAllowed, bool accessibilityAllowed, bool restartRequired) {
    return !signedIn && (!screenAllowed || !accessibilityAllowed || restartRequired);
}

std::string accountConnectionText(bool sharing, const std::string& routeStatus) {
    return sharing ? routeStatus : localized("이 Mac의 원격 접속을 켜면 같은 Apple 계정에서 바로 연결할 수 있어요.");
}

std::string verificationCode(const DeviceIdentity& identity) {
    return hexDigest(Platform::Crypto::sha256(identity.publicKey()));
}

// ---- privacy and licences ----

std::optional<PrivacyLink> privacyPolicyLink(const Platform::Json::Value* configured, std::string_view language) {
    if (!configured || !configured->isString()) return std::nullopt;
    const std::string text = configured->asString();
    // The scheme as written, letter case included.
    if (text.rfind("https:", 0) != 0) return std::nullopt;
    auto url = Platform::Web::URL::parse(text);
    if (!url || !url->host || url->host->empty()) return std::nullopt;
    const auto slash = url->path.rfind('/');
    const std::string last = slash == std::string::npos ? url->path : url->path.substr(slash + 1);
    const std::string title = localized("개인정보처리방침·문의");
    // Whole language codes: "kok" is not Korean, "enm" not English.
    if (last != "privacy-ko.html" || language == "ko") return PrivacyLink{title, text};
    url->path = url->path.substr(0, slash + 1) + "privacy-en.html";
    return PrivacyLink{language == "en" ? title : localized("개인정보처리방침·문의 (영어)"), url->absoluteString()};
}

std::string languageCodeOfLocale(std::string_view name) {
    const std::string_view code = name.substr(0, name.find_first_of("_-.@"));
    if (code.empty() || code == "C" || code == "POSIX") return "en";
    std::string lower;
    for (char c : code) lower.push_back(char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    return lower;
}

std::filesystem::path installedNoticesFile() {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "ThirdPartyNotices.txt";
    return std::filesystem::path(std::string(buf, size_t(n))).parent_path() / "ThirdPartyNotices.txt";
}

std::string thirdPartyNoticesText(const std::filesystem::path& file) {
    // Far above the notices' size; a larger file is not ours.
    constexpr std::streamsize limit = 8 << 20;
    std::ifstream in(file, std::ios::binary);
    std::string text;
    bool read = false;
    if (in.is_open()) {
        text.resize(size_t(limit) + 1);
        in.read(text.data(), limit + 1);
        text.resize(size_t(in.gcount()));
        read = !in.bad() && std::streamsize(text.size()) <= limit;
    }
    if (!read || !Platform::UnicodeText::isValidUTF8(text)) return localized("라이선스 파일을 읽을 수 없습니다.");
    return text;
}

} // namespace Kaldrevian::Interface
