/*
 * Turns a raw failure message into a fixed category, a sentence fit for the user, or evidence with
 * its secrets cut out. The three functions share no state and each works on the text it is given,
 * so the category needs the raw message, not the sentence shown.
 */
#include "WindowsRemoteClient/Viewer/WindowsViewer.h"

#include "WindowsRemoteClient/Signalling/RequestRedaction.h"

#include "Platform/Core/Localization.h"

#include <algorithm>
#include <array>
#include <regex>

namespace WindowsRemoteClient {

namespace {

// The cast matters: UTF-8 bytes above 127 can be negative as `char`, and std::tolower is undefined
// for those.
std::string lowered(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

} // namespace

// Apart from the prefix, the whole message must match: "Invalid control payload" has a category,
// but the same words with a full stop give "other".
std::string WindowsViewer::failureCategory(std::string_view message) {
    static constexpr std::string_view recoveryPrefix = "화면 연결 복구 시간 초과 · ";
    if (message.starts_with(recoveryPrefix)) return "transport_recovery_timeout";
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> whole{{
        {"원격 기기가 연결을 종료했습니다.", "control_channel_closed"},
        {"Windows 영상 연결이 종료됐습니다.", "video_channel_closed"},
        {"Session signature failed", "signal_signing_failed"},
        {"Invalid control payload", "invalid_control_payload"},
        {"지원하지 않는 영상 전송 설정입니다.", "unsupported_video_transport"},
    }};
    for (const auto& [text, category] : whole)
        if (message == text) return std::string(category);
    return "other";
}

// Words match anywhere and in any case, so "Opus error" gets the generic sentence.
std::string WindowsViewer::failureText(std::string_view message) {
    if (message.find("Invalid Windows viewer hello") != std::string_view::npos)
        return Platform::localized("이 연결에는 최신 컴퓨터 앱이 필요해요. 앱을 업데이트한 뒤 다시 연결해 주세요.");
    const std::string lower = lowered(message);
    static constexpr std::array<std::string_view, 8> words{"sill", "zorvikstream", "hevc", "webrtc", "opus", "sctp", "dtls", "sdp"};
    for (auto w : words)
        if (lower.find(w) != std::string::npos)
            return Platform::localized("컴퓨터와 연결을 유지하지 못했어요. 앱을 업데이트한 뒤 다시 연결해 주세요.");
    return std::string(message);
}

std::string WindowsViewer::redactedEvidence(std::string_view text) {
    // A URL with user information or a query.
    static const std::regex url(R"([A-Za-z][A-Za-z0-9+.\-]*://(?:[^\s/?#@]*@[^\s]*|[^\s?#]*\?[^\s]*))");
    // A run of 31 such characters stays; 32 are replaced.
    static const std::regex run(R"([A-Za-z0-9+/=_\-]{32,})");
    std::string out = redactedRequestSecrets(text);
    out = std::regex_replace(out, url, "<redacted>");
    out = std::regex_replace(out, run, "<redacted>");
    return out;
}

} // namespace WindowsRemoteClient
