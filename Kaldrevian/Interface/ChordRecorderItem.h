#pragma once
// The key chord recorder: a focusable item that, after a click, takes the
// next assignable key press as a chord of Mac key code and modifiers.
//
// On a PC keyboard the modifiers are taken as the remote-desktop view takes
// them: the Super (Windows) key is ⌘ (command, 1), Alt and AltGr are ⌥
// (option, 2), Ctrl is ⌃ (control, 4) and Shift is ⇧ (shift, 8). The key code
// comes from the key's physical place (evdev code = X key code − 8); the
// Korean Han/Eng key arrives as Caps Lock and records 57.
#include <QQuickItem>
#include <QString>

namespace Kaldrevian::Interface {

class ChordRecorderItem : public QQuickItem {
    Q_OBJECT
    Q_PROPERTY(int key READ key WRITE setKey NOTIFY chordChanged)
    Q_PROPERTY(int modifiers READ modifiers WRITE setModifiers NOTIFY chordChanged)
    Q_PROPERTY(QString prompt READ prompt WRITE setPrompt NOTIFY chordChanged)
    Q_PROPERTY(QString title READ title NOTIFY titleChanged)
    Q_PROPERTY(QString displayTitle READ displayTitle NOTIFY titleChanged)
    Q_PROPERTY(bool recording READ recording NOTIFY titleChanged)
    Q_PROPERTY(QString toolTip READ toolTip CONSTANT)

public:
    explicit ChordRecorderItem(QQuickItem* parent = nullptr);
    ~ChordRecorderItem() override;

    int key() const { return key_; }
    void setKey(int key);
    int modifiers() const { return modifiers_; }
    void setModifiers(int modifiers);
    QString prompt() const { return prompt_; }
    void setPrompt(const QString& prompt);
    QString title() const { return title_; }
    QString displayTitle() const { return displayTitle_; }
    bool recording() const { return recording_; }
    QString toolTip() const;

    // What a click does: records when the item is in a window and takes the focus.
    Q_INVOKABLE void record();
    // A screen reader's Press starts the recording, as a click does (Qt calls it by this name).
    Q_INVOKABLE void accessiblePressAction() { record(); }

signals:
    void chordChanged();
    void titleChanged();
    // An assignable chord was pressed; the owner writes it (the chord binding), then runs its onRecord.
    void recorded(int key, int modifiers);

protected:
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    void updateTitle();
    void setTitle(const QString& title);
    void endRecording();
    void handleKey(QKeyEvent* event);

    int key_ = 0;
    int modifiers_ = 0;
    QString prompt_;
    QString title_;
    QString displayTitle_;
    bool recording_ = false;
    bool grabbed_ = false;
};

} // namespace Kaldrevian::Interface
