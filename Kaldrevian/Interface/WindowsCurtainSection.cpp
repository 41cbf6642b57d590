#include "Kaldrevian/Interface/WindowsCurtainSection.h"

#include "Kaldrevian/Viewer/WindowsClientInterface.h"
#include "Platform/Core/Localization.h"

namespace Kaldrevian::Interface {

using Platform::localized;

WindowsCurtainSectionState WindowsCurtainSectionState::make(const WindowsRemoteSession& session) {
    WindowsCurtainSectionState s;
    const bool offered = session.curtainOffered();
    const auto requested = session.curtainRequested();
    s.on = session.curtainActive();
    // Up, it may come down while usable; down, it may go up only with control.
    s.enabled = offered && !requested && (s.on ? session.canUseCurtain() : session.canToggleCurtain());
    if (requested) {
        s.busy = true;
        s.status = localized(*requested ? "화면을 가리는 중…" : "화면을 다시 표시하는 중…");
    } else if (!offered) {
        s.status = localized("컴퓨터 앱과 화면 가림 지원을 확인해 주세요.");
    }
    if (offered && !s.on && !session.canToggleCurtain()) s.controlText = localized("화면을 가리려면 원격 제어 연결이 필요해요.");
    if (const auto notice = session.curtainNotice()) s.notice = localized(*notice);
    return s;
}

} // namespace Kaldrevian::Interface
