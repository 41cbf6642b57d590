/*
 * Records one key chord: a click takes the focus and grabs the keyboard, the first assignable
 * press is translated and emitted, and losing the focus ends the recording. The recorded chord is
 * not stored here; the owner has to write it back through the setters. The visible title and the
 * chord's own title are kept apart, so the chord can change while the recording prompt stays.
 */
#include "Kaldrevian/Interface/ChordRecorderItem.h"

#include "Kaldrevian/ViewerInput/DesktopInputProfile.h"
#include "Platform/Core/Localization.h"
#include "Platform/XInput/LinuxKeyCodes.h"

#include <QKeyEvent>
#include <QQuickWindow>

namespace Kaldrevian::Interface {

namespace {

QString chordRecorderItemQ(const std::string& s) { return QString::fromStdString(s); }

// Ctrl with Alt gives 4 | 2 = 6.
std::uint64_t chordModifiers(Qt::KeyboardModifiers m) {
    std::uint64_t out = 0;
    if (m & Qt::MetaModifier) out |= 1;
    if (m & (Qt::AltModifier | Qt::GroupSwitchModifier)) out |= 2;
    if (m & Qt::ControlModifier) out |= 4;
    if (m & Qt::ShiftModifier) out |= 8;
    return out; // Caps Lock state and the keypad flag are dropped
}

} // namespace

ChordRecorderItem::ChordRecorderItem(QQuickItem* parent) : QQuickItem(parent) {
    setAcceptedMouseButtons(Qt::LeftButton);
    setActiveFocusOnTab(true);
    // With an input method active, key presses could be taken for composing text instead of
    // arriving here.
    setFlag(ItemAcceptsInputMethod, false);
    updateTitle();
}

ChordRecorderItem::~ChordRecorderItem() {
    // The grab belongs to the window and would otherwise outlast the item.
    if (grabbed_ && window()) window()->setKeyboardGrabEnabled(false);
}

QString ChordRecorderItem::toolTip() const { return chordRecorderItemQ(Platform::localized("클릭한 뒤 원하는 키 조합을 누르세요.")); }

void ChordRecorderItem::setKey(int key) {
    if (key == key_) return;
    key_ = key;
    updateTitle();
    emit chordChanged();
}

void ChordRecorderItem::setModifiers(int modifiers) {
    if (modifiers == modifiers_) return;
    modifiers_ = modifiers;
    updateTitle();
    emit chordChanged();
}

void ChordRecorderItem::setPrompt(const QString& prompt) {
    if (prompt == prompt_) return;
    prompt_ = prompt;
    updateTitle();
    emit chordChanged();
}

void ChordRecorderItem::updateTitle() {
    const auto name = chordRecorderItemQ(DesktopKeyChord{std::uint16_t(key_), std::uint64_t(modifiers_)}.displayName());
    displayTitle_ = prompt_.isEmpty() ? name : prompt_ + QStringLiteral(" · ") + name;
    // While recording the prompt to press a key stays.
    if (!recording_) title_ = displayTitle_;
    emit titleChanged();
}

void ChordRecorderItem::setTitle(const QString& title) {
    title_ = title;
    emit titleChanged();
}

void ChordRecorderItem::record() {
    if (!window()) {
        recording_ = false;
        emit titleChanged();
        return;
    }
    forceActiveFocus(Qt::MouseFocusReason);
    // Asking for the focus does not guarantee it, so the state follows what was actually granted.
    recording_ = hasActiveFocus();
    if (!recording_) return;
    // The window manager's own chords (Super combinations, Alt+Tab) come here while recording.
    if (!grabbed_) grabbed_ = window()->setKeyboardGrabEnabled(true);
    setTitle(chordRecorderItemQ(Platform::localized("사용할 키를 한 번 누르세요…")));
}

void ChordRecorderItem::endRecording() {
    // The flags are cleared before setTitle, whose signal also announces the recording property.
    recording_ = false;
    if (grabbed_ && window()) window()->setKeyboardGrabEnabled(false);
    grabbed_ = false;
    setTitle(displayTitle_);
}

bool ChordRecorderItem::event(QEvent* e) {
    // Application shortcuts (Ctrl+Q, Ctrl+W, …) are recorded, not run.
    if (e->type() == QEvent::ShortcutOverride && recording_ && hasActiveFocus()) {
        // Accepting the override makes Qt deliver the keys as an ordinary key press.
        e->accept();
        return true;
    }
    return QQuickItem::event(e);
}

void ChordRecorderItem::handleKey(QKeyEvent* e) {
    if (!recording_) return;
    const bool capsLock = e->key() == Qt::Key_CapsLock;
    if (e->isAutoRepeat() && !capsLock) return;
    // X key codes start at 8; a smaller unsigned value would wrap in the subtraction below.
    if (e->nativeScanCode() < 8) return;
    const auto code = Platform::XInput::macKeyCodeForLinuxKeyCode(e->nativeScanCode() - 8);
    if (!code) return;
    const DesktopKeyChord chord{*code, chordModifiers(e->modifiers())};
    // Returning here keeps the recording on, so a lone Shift just waits for the next key.
    if (!chord.isAssignable()) return;
    // Emitted while still recording, so the owner's write changes only displayTitle_, which
    // endRecording then shows.
    emit recorded(int(chord.key), int(chord.modifiers));
    setTitle(chordRecorderItemQ(chord.displayName()));
    // Dropping the focus ends the recording (focusOutEvent).
    setFocus(false);
    // Covers the case where giving up the focus brought no focusOutEvent.
    if (recording_) endRecording();
}

void ChordRecorderItem::keyPressEvent(QKeyEvent* e) {
    // Idle, Tab and Shift+Tab move on, or the keyboard could never leave the recorder; every other key is
    // swallowed while it has the focus, recording or not.
    if (!recording_ && (e->key() == Qt::Key_Tab || e->key() == Qt::Key_Backtab)) {
        e->ignore();
        return;
    }
    e->accept();
    handleKey(e);
}

void ChordRecorderItem::keyReleaseEvent(QKeyEvent* e) { e->accept(); }

void ChordRecorderItem::mousePressEvent(QMouseEvent* e) { e->accept(); }

void ChordRecorderItem::mouseReleaseEvent(QMouseEvent* e) {
    e->accept();
    // Releasing outside the item abandons the click.
    if (contains(e->position())) record();
}

void ChordRecorderItem::focusOutEvent(QFocusEvent* e) {
    QQuickItem::focusOutEvent(e);
    if (recording_) endRecording();
}

} // namespace Kaldrevian::Interface
