/*
 * Turns the PC's ready records and sound-output statuses into one plain value that can be compared
 * and shown. A ready record decides whether the feature is supported and which epoch counts.
 * Statuses are taken only after that and only for the same epoch, so applyReady has to run before
 * applyStatus has any effect.
 */
#include "WindowsRemoteClient/Session/AudioOutputState.h"

#include "Platform/Core/Localization.h"

namespace WindowsRemoteClient {

// An absent version also differs from 1, so it clears everything, the stored epoch included.
void WindowsAudioOutputState::applyReady(const SessionReady& ready) {
    if (ready.windowsAudioOutputVersion != 1) {
        *this = WindowsAudioOutputState{};
        return;
    }
    supported = true;
    if (!ready.capabilities.audio) requested = false;
    // A repeated ready of the same epoch stops here, so it can't overwrite what a later status
    // reported.
    if (epoch == ready.geometry.epoch) return;
    epoch = ready.geometry.epoch;
    available = ready.windowsAudioOutputAvailable.value_or(false);
    active.reset();
}

void WindowsAudioOutputState::applyStatus(const WindowsAudioOutputStatus& s, const UUID& sessionID, const UUID& readyEpoch) {
    if (!supported || s.sessionID != sessionID || s.epoch != readyEpoch) return;
    if (epoch != readyEpoch) return;
    if (s.notice && utf8Bytes(*s.notice) > maxNoticeBytes) return;
    available = s.available;
    active = s.active;
    notice = noticeText(s.notice);
    // Any notice ends the request, even when the output is still available.
    if (s.notice || !s.available) requested = false;
}

std::optional<std::string> WindowsAudioOutputState::noticeText(const std::optional<std::string>& code) {
    if (!code) return std::nullopt;
    const std::string& c = *code;
    if (c == "unsupportedOutput" || c == "outputUnavailable" || c == "invalidOutput")
        return Platform::localized("현재 PC 출력에서는 컴퓨터 소리 끄기를 사용할 수 없어요.");
    if (c == "outputChanged") return Platform::localized("PC 출력 장치가 바뀌었어요. 필요하면 다시 선택해 주세요.");
    if (c == "userOutputPreserved") return Platform::localized("PC에서 바꾼 소리 설정을 유지했어요.");
    if (c == "restorePending") return Platform::localized("PC 소리 설정을 복원 중이에요. PC에서도 상태를 확인해 주세요.");
    if (c == "busy") return Platform::localized("다른 연결에서 PC 소리 설정을 사용 중이에요.");
    if (c == "cancelled") return Platform::localized("컴퓨터 소리 끄기가 해제됐어요.");
    return Platform::localized("PC 소리 설정을 적용하지 못했어요. 기존 출력 상태를 확인해 주세요.");
}

} // namespace WindowsRemoteClient
