#pragma once

namespace Platform::UI {

// Makes a screen reader's Press (and Toggle) on any Qt Quick button, switch,
// list row or menu item do what a click does, and nothing while the control is
// disabled; Press on a menu box opens or closes its list. Qt 6.4's own Press on
// these runs nothing, and a row offers none. Once per process, after the
// application object exists; later calls do nothing.
void answerAccessiblePresses();

} // namespace Platform::UI
