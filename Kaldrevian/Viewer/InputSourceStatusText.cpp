/*
 * Picks one line of input-source text by fixed precedence, with the viewer method collecting the
 * facts and the free function choosing among them without touching viewer state.
 */
#include "Kaldrevian/Viewer/InputSourceStatusText.h"

#include "Kaldrevian/Viewer/MacAssistanceViewer.h"
#include "Kaldrevian/Viewer/WindowsClientInterface.h"
#include "Platform/Core/Localization.h"

namespace Kaldrevian {

std::string inputSourceStatusText(const InputSourceFacts& facts) {
    if (facts.localTextInput) return facts.localNotice ? *facts.localNotice : Platform::localized("이 Mac의 입력기 사용");
    // An empty remote notice counts as none, so the label below is still built. A local notice
    // gets no such check and is returned even when empty.
    if (facts.notice && !facts.notice->empty()) return *facts.notice;
    std::string text;
    if (facts.language == "ko") text = Platform::localized("한글");
    else if (facts.language == "en") text = Platform::localized("영문");
    if (facts.name && !facts.name->empty()) text += (text.empty() ? "" : " · ") + *facts.name;
    return text;
}

std::string MacAssistanceViewer::inputSourceStatusText() const {
    InputSourceFacts facts;
    facts.localTextInput = inputProfile.get().textInput == DesktopInputTextInput::local;
    facts.localNotice = localInputSourceNotice.get();
    // An attached windowsController wins even while it has no session: the remote facts then stay
    // unset, and inputSourceStatus is not used as a fallback.
    if (windowsController) {
        if (const auto& session = windowsController->remoteSession()) {
            facts.notice = session->inputSourceNotice();
            facts.language = session->inputSourceLanguage();
            facts.name = session->inputSourceName();
        }
    } else if (const auto& status = inputSourceStatus.get()) {
        facts.notice = status->notice;
        facts.language = status->inputSourceLanguage;
        facts.name = status->inputSourceName;
    }
    return Kaldrevian::inputSourceStatusText(facts);
}

} // namespace Kaldrevian
