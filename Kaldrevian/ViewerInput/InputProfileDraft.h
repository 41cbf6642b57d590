#pragma once
// The keyboard-and-mouse sheet's editing draft, Qt-free: the profile under
// edit, the remap editor's two chords and mode, and the refusal notice.
#include "Kaldrevian/ViewerInput/DesktopInputProfile.h"

#include <optional>
#include <string>

namespace Kaldrevian {

struct InputProfileDraft {
    DesktopInputProfile draft;
    DesktopKeyChord source{8, 1};      // ⌘C
    DesktopKeyChord destination{8, 4}; // ⌃C
    std::optional<UUID> editing;
    std::optional<std::string> notice;

    // The sheet came on screen: edit a copy of the applied profile.
    void appear(const DesktopInputProfile& applied) { draft = applied; }
    // A recorded input-source key replaces the automatic choice.
    void recordInputSource(DesktopKeyChord chord);
    void edit(const UUID& id);
    void remove(const UUID& id);
    // Replaces the entry under edit in place, or appends a new one; refused
    // candidates leave the draft as it was and set `notice`.
    void addOrApply();
    void cancelEdit() { editing.reset(); }
    void resetToDefaults();
    // The red line: the draft's own problem first, else the last refusal.
    std::optional<std::string> message() const;
    bool canSave(const std::optional<std::string>& inputProfileKey) const;
};

// "한/영 전환": the applied profile (not the draft) and the session's state.
bool inputSourceToggleEnabled(const DesktopInputProfile& applied, bool canControl, bool screenLocked, bool hasVideo,
                              bool inputSourceSupported);
// Relative mouse: a Windows PC's own answer, or a Mac host's desktop input version 1.
bool relativeMouseSupported(bool windowsPC, bool windowsSupportsDesktopInput, std::optional<int> desktopInputVersion);
// The Caps Lock caption follows the draft at once.
bool showsCapsLockCaption(bool windowsPC, const DesktopInputProfile& draft);

} // namespace Kaldrevian
