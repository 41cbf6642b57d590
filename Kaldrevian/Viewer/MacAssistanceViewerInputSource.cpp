// The input source that composes text: this computer's own (local text
// input) or the remote's (toggle and query events), and the per-computer
// input profile that decides which.
#include "Kaldrevian/Viewer/MacAssistanceViewer.h"

#include "Platform/Core/Localization.h"

namespace Kaldrevian {

using Platform::localized;

void MacAssistanceViewer::requestInputSource(bool toggle) {
    if (!canControl || screenLocked || !hasVideo) return;
    // The profile picks whose input source is meant; from here on only this computer's own is
    // touched.
    if (inputProfile->textInput == DesktopInputProfile::TextInput::remote) return requestRemoteInputSource(toggle);
    std::optional<std::string> notice;
    if (toggle) notice = localInputSourceSelector.toggle();
    // A text returned by the toggle is shown as it is. Without one the current source is read
    // back, so a successful switch ends with the name of the source now active.
    if (!notice) {
        if (auto current = localInputSourceSelector.snapshot()) notice = localized("이 컴퓨터 · ") + current->name;
        else notice = localized("이 컴퓨터의 입력기를 확인하지 못했어요.");
    }
    localInputSourceNotice = notice;
}

void MacAssistanceViewer::requestRemoteInputSource(bool toggle) {
    if (!canControl || !inputSourceAvailable()) return;
    // A toggle is content with the host's separate input source flag, but a query needs full
    // desktop input.
    if (!toggle && !desktopInputAvailable()) return;
    if (windowsController) return toggleWindowsInputSource(toggle);
    RemoteInputRequest r;
    r.kind = toggle ? InputKind::inputSourceToggle : InputKind::inputSourceQuery;
    // The sequence of a delivered request is recorded by the send.
    sendHostInput(r);
}

std::string MacAssistanceViewer::inputSourceLabel() const {
    if (inputProfile->textInput == DesktopInputProfile::TextInput::local)
        return localInputSourceNotice.get().value_or(localized("이 컴퓨터의 입력기 사용"));
    std::optional<std::string> name, language, notice;
    if (const auto& st = inputSourceStatus.get()) {
        name = st->inputSourceName;
        language = st->inputSourceLanguage;
        notice = st->notice;
    }
    windowsInputSourceStatus(name, language, notice);
    // A notice hides the name and language. Otherwise "ko" with "2-Set Korean" gives "한글 · 2-Set
    // Korean", an unmapped language gives the name alone, and neither gives an empty label.
    if (notice) return *notice;
    std::string word = language == "ko" ? localized("한글") : language == "en" ? localized("영문") : std::string();
    if (word.empty()) return name.value_or("");
    if (!name) return word;
    return word + " · " + *name;
}

void MacAssistanceViewer::applyInputProfile(const DesktopInputProfile& profile) {
    // validate() yields a value when something is wrong, so a true result means refusal.
    if (profile.validate() || !inputProfileKey) return;
    // Released while the old profile still holds, so nothing pressed under it stays down under the
    // new one.
    releaseRemoteInput();
    inputRevision = UUID::random();
    inputProfile = profile;
    DesktopInputProfile::save(profile, *inputProfileKey, defaults());
}

void MacAssistanceViewer::loadInputProfile(const std::string& identifier) {
    const std::string key = DesktopInputProfile::storageKey(accountOwner.value_or("registered-code"), identifier);
    // Returning before the release keeps input undisturbed when the same computer is announced
    // again.
    if (inputProfileKey == key) return;
    releaseRemoteInput();
    inputProfileKey = key;
    inputRevision = UUID::random();
    DesktopInputProfile profile = DesktopInputProfile::load(key, defaults());
    // Changes only the copy in use; nothing is saved here.
    if (relativeMouseChoice) profile.relativeMouse = *relativeMouseChoice;
    inputProfile = profile;
}

} // namespace Kaldrevian
