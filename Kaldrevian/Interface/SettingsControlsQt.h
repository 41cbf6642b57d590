#pragma once
// The settings controls' QML types (the slider's model, the display-mode
// picture, the rules object); plain C++ so callers need no Qt headers.
#include <string>

namespace Kaldrevian::Interface {

// Registers the types into "Zorvik.Interface" once; the engine's maker calls it.
void registerSettingsControls();
// The program the game-mode help's link opens its page with (the desktop's opener by default).
void setSettingsURLOpener(const std::string& program);

} // namespace Kaldrevian::Interface
