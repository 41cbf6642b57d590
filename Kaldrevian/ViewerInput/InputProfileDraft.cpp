/*
 * Applies the sheet's edits to a profile draft and answers what may be shown, saved or enabled. A
 * remap is tried on a copy of the draft first, and saving depends on the draft itself and a
 * profile key, not on the last refusal. The free functions at the end work from their arguments
 * alone.
 */
#include "Kaldrevian/ViewerInput/InputProfileDraft.h"

#include <algorithm>

namespace Kaldrevian {

void InputProfileDraft::recordInputSource(DesktopKeyChord chord) {
    draft.inputSource = chord;
    draft.automaticInputSource = false;
}

void InputProfileDraft::edit(const UUID& id) {
    const auto found = std::find_if(draft.remaps.begin(), draft.remaps.end(), [&](const auto& r) { return r.id == id; });
    // An unknown id leaves the editor as it is, so an edit already under way goes on.
    if (found == draft.remaps.end()) return;
    editing = id;
    source = found->source;
    destination = found->destination;
}

void InputProfileDraft::remove(const UUID& id) {
    std::erase_if(draft.remaps, [&](const auto& r) { return r.id == id; });
    if (editing == id) editing.reset();
}

void InputProfileDraft::addOrApply() {
    auto candidate = draft;
    // end() stands for a new entry; an `editing` id that is no longer listed also ends there and
    // is appended under a fresh id.
    auto entry = editing ? std::find_if(candidate.remaps.begin(), candidate.remaps.end(),
                                        [&](const auto& r) { return r.id == *editing; })
                         : candidate.remaps.end();
    if (entry != candidate.remaps.end()) *entry = DesktopKeyRemap{*editing, source, destination};
    else candidate.remaps.push_back(DesktopKeyRemap{UUID::random(), source, destination});
    // The result overwrites the notice either way: success clears an old refusal, while failure
    // returns with `editing` still set, so the entry can be corrected and applied again.
    notice = candidate.validate();
    if (notice) return;
    draft = std::move(candidate);
    editing.reset();
}

void InputProfileDraft::resetToDefaults() {
    draft = DesktopInputProfile{};
    editing.reset();
    notice.reset();
}

std::optional<std::string> InputProfileDraft::message() const {
    if (auto problem = draft.validate()) return problem;
    return notice;
}

bool InputProfileDraft::canSave(const std::optional<std::string>& inputProfileKey) const {
    return inputProfileKey.has_value() && !draft.validate();
}

bool inputSourceToggleEnabled(const DesktopInputProfile& applied, bool canControl, bool screenLocked, bool hasVideo,
                              bool inputSourceSupported) {
    return canControl && !screenLocked && hasVideo &&
           (applied.textInput == DesktopInputTextInput::local || inputSourceSupported);
}

bool relativeMouseSupported(bool windowsPC, bool windowsSupportsDesktopInput, std::optional<int> desktopInputVersion) {
    // An empty version compares unequal to 1, so a Mac host that reports none gets false.
    return windowsPC ? windowsSupportsDesktopInput : desktopInputVersion == 1;
}

bool showsCapsLockCaption(bool windowsPC, const DesktopInputProfile& draft) {
    return windowsPC && draft.textInput == DesktopInputTextInput::remote;
}

} // namespace Kaldrevian
