#include "Kaldrevian/Protocol/RebootRecoveryReply.h"
#include "Platform/Core/Bytes.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/Crypto.h"
#include "Platform/Core/Localization.h"
#include <algorithm>
#include <array>
#include <cctype>

namespace Kaldrevian {

double referenceDateSecondsNow() { return Platform::wallSecondsSince1970() - kReferenceDateOffset1970; }

namespace {
std::vector<std::string_view> split(std::string_view s, char sep, bool keepEmpty) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        auto pos = s.find(sep, start);
        auto piece = s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start);
        if (keepEmpty || !piece.empty()) out.push_back(piece);
        if (pos == std::string_view::npos) break;
        start = pos + 1;
    }
    return out;
}

bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || isDigit(c); }
} // namespace

bool isValidRecoveryUsername(std::string_view text) {
    if (text.empty() || text.size() > 64 || text.front() == '-') return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u < 0x80 && (std::isalnum(u) || c == '-' || c == '.' || c == '_');
    });
}

bool isValidRecoveryEndpoint(std::string_view text) {
    if (text.empty() || text.size() > 253) return false;
    // Lower-casing changes only ASCII upper-case letters.
    if (std::any_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) return false;
    if (endsWith(text, ".local") || text == "localhost" || endsWith(text, ".localhost")) return false;
    auto labels = split(text, '.', true);
    if (labels.size() < 2) return false;
    bool hostName = false;
    for (auto label : labels) {
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (char c : label) {
            if (!isLowerAlnum(c) && c != '-') return false;
            if (!isDigit(c)) hostName = true;
        }
    }
    return hostName || isPublicRecoveryAddress(text);
}

bool isPublicRecoveryAddress(std::string_view text) {
    auto pieces = split(text, '.', true);
    if (pieces.size() != 4) return false;
    std::array<int, 4> o{};
    for (std::size_t i = 0; i < 4; ++i) {
        auto p = pieces[i];
        if (p.empty() || p.size() > 3 || !std::all_of(p.begin(), p.end(), isDigit)) return false;
        if (p.size() > 1 && p.front() == '0') return false;
        int v = 0;
        for (char c : p) v = v * 10 + (c - '0');
        if (v > 255) return false;
        o[i] = v;
    }
    const int a = o[0], b = o[1], c = o[2];
    if (a == 0 || a == 10 || a == 127 || a > 223) return false;
    if (a == 100 && b >= 64 && b <= 127) return false;
    if (a == 169 && b == 254) return false;
    if (a == 172 && b >= 16 && b <= 31) return false;
    if (a == 192 && (b == 0 || b == 168)) return false;
    if (a == 192 && b == 88 && c == 99) return false;
    if (a == 198 && (b == 18 || b == 19)) return false;
    if (a == 198 && b == 51 && c == 100) return false;
    if (a == 203 && b == 0 && c == 113) return false;
    return true;
}

bool isValidSSHHostKeyLine(std::string_view line) {
    auto pieces = split(line, ' ', false);
    if (pieces.size() != 2) return false;
    static constexpr std::string_view types[] = {"ssh-ed25519", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521"};
    if (std::find(std::begin(types), std::end(types), pieces[0]) == std::end(types)) return false;
    auto key = Platform::base64Decode(pieces[1]);
    return key && key->size() >= 32 && key->size() <= 1024;
}

bool RebootRecoveryProfile::isValid(ByteView expected, double now) const {
    if (version != 1 || expected.size() != 32) return false;
    if (!std::equal(hostKey.begin(), hostKey.end(), expected.begin(), expected.end())) return false;
    if (hostID != Platform::hexString(Platform::Crypto::sha256Bytes(expected))) return false;
    if (!isValidRecoveryUsername(username) || !isValidRecoveryEndpoint(endpoint)) return false;
    if (port < 1 || port > 65535) return false;
    if (sshHostKeys.empty() || sshHostKeys.size() > 3) return false;
    if (!std::all_of(sshHostKeys.begin(), sshHostKeys.end(), [](const std::string& k) { return isValidSSHHostKeyLine(k); })) return false;
    return createdAt <= now + 300;
}

} // namespace Kaldrevian

namespace Kaldrevian {

const char* RebootRecoveryFailure::text(Case c) {
    switch (c) {
    case Case::setup: return "이 Mac에서 재부팅 후 원격 복구 설정을 먼저 완료해 주세요.";
    case Case::hostKey: return "등록한 Mac과 기기 키가 달라 복구를 중단했어요. Mac에서 다시 등록해 주세요.";
    case Case::authorization: return "현재 계정의 Mac 접속 권한을 확인하지 못했어요.";
    case Case::authentication: return "Mac 암호가 거부됐어요. 자동으로 반복하지 않습니다. 암호를 확인해 주세요.";
    case Case::unavailable: return "Mac의 외부 복구 주소에 연결하지 못했어요. 네트워크와 복구 설정을 확인해 주세요.";
    case Case::timedOut: return "복구 요청 후 조르빅 연결이 돌아오지 않았어요. 복구가 완료된 상태는 아닙니다.";
    case Case::cancelled: return "복구를 취소했어요.";
    case Case::login: return "Mac의 첫 로그인 처리를 완료하지 못했어요.";
    case Case::router: return "공유기에서 외부 복구 연결을 준비하지 못했어요. 외부에서 연결 가능한 주소를 직접 지정할 수 있습니다.";
    case Case::unsupported: return "이 Mac 또는 현재 시스템 설정에서는 재부팅 후 원격 복구를 준비할 수 없어요.";
    }
    return "";
}

RebootRecoveryFailure::RebootRecoveryFailure(Case c) : Platform::Error(text(c)), case_(c) {}

std::string RebootRecoveryFailure::localizedDescription() const { return Platform::localized(text(case_)); }

} // namespace Kaldrevian
