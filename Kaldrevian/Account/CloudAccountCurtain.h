#pragma once
// The records of the curtain relay through the account service's rooms.
#include "Kaldrevian/Account/CloudAccount.h"
#include "Kaldrevian/Protocol/WireCoding.h"
#include <optional>
#include <string>

namespace Kaldrevian {

// The reply of the route lookup: the Mac's room, its bearer token and key.
struct CloudAccount::Route {
    std::string room;
    std::string token;
    std::string hostKey;
    static auto wireFields() {
        return std::tuple{Wire::field("room", &Route::room), Wire::field("token", &Route::token),
                          Wire::field("hostKey", &Route::hostKey)};
    }
    ZORVIK_WIRE_RECORD(Route)
};

struct CloudAccount::OfferReply {
    std::string offer;
    static auto wireFields() { return std::tuple{Wire::field("offer", &OfferReply::offer)}; }
    ZORVIK_WIRE_RECORD(OfferReply)
};

struct CloudAccount::ResultReply {
    Platform::UUID id;
    std::optional<std::string> result;
    static auto wireFields() {
        return std::tuple{Wire::field("id", &ResultReply::id), Wire::field("result", &ResultReply::result)};
    }
    ZORVIK_WIRE_RECORD(ResultReply)
};

// What one relay operation keeps for its guards and room requests.
struct CloudAccount::RelayContext {
    std::string userId, deviceId;
    Bytes viewerKey;
    Platform::Web::URL roomURL;
    std::string token; // the room's bearer token: never logged
};

namespace CurtainRelayText {
inline constexpr const char* signIn = "화면 가리기를 사용하려면 다시 로그인해 주세요.";
inline constexpr const char* updateRequired = "이 Mac의 앱을 업데이트하면 화면 연결 없이 가릴 수 있어요.";
inline constexpr const char* busy = "Mac에서 이전 요청을 처리 중이에요. 잠시 후 다시 시도해 주세요.";
inline constexpr const char* hostUnavailable = "Mac이 오프라인이거나 원격 접근이 꺼져 있어요.";
inline constexpr const char* sendFailed = "화면 가리기 요청을 보내지 못했어요. Mac과 서버 업데이트 상태를 확인해 주세요.";
inline constexpr const char* noStatus =
    "Mac의 처리 결과를 확인하지 못했어요. 요청이 적용됐을 수 있으니 필요하면 ‘가림 해제’를 눌러 주세요.";
inline constexpr const char* screenLocked =
    "Mac 잠금화면은 가릴 수 없어요. Mac 목록을 눌러 연결하고 잠금을 해제한 뒤 화면 가리기를 다시 켜 주세요.";
inline constexpr const char* denied = "Mac의 같은 계정 연결과 원격 제어 허용 설정을 확인해 주세요.";
inline constexpr const char* notCompleted = "Mac에서 화면 가리기를 완료하지 못했어요. 다시 시도해 주세요.";
} // namespace CurtainRelayText

} // namespace Kaldrevian
