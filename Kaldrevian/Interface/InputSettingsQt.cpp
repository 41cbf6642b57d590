// The keyboard-and-mouse sheet's adapter: the viewer's published values and
// the editing draft as QML properties, its operations as invokables. Rules
// live in InputProfileDraft.h and MacAssistanceViewer.
#include "Kaldrevian/Interface/InputSettingsQt.h"

#include "Kaldrevian/Interface/Texts.h"
#include "Kaldrevian/Viewer/MacAssistanceViewer.h"
#include "Kaldrevian/Viewer/WindowsClientInterface.h"
#include "Kaldrevian/ViewerInput/InputProfileDraft.h"
#include "Platform/Core/Localization.h"

#include <QVariantList>
#include <QVariantMap>

namespace Kaldrevian::Interface {

namespace {

QString inputSettingsQtQ(const std::string& s) { return QString::fromStdString(s); }

// Looks the value up in the enum's wire table; the default-constructed E{} only selects the table.
// A value without an entry gives an empty QString.
template <class E> QString raw(E value) {
    for (const auto& [v, name] : wireRawValues(E{}))
        if (v == value) return inputSettingsQtQ(std::string(name));
    return {};
}
// The inverse of raw(): the match is exact and case-sensitive, and unknown text gives nullopt,
// which the setters treat as no edit.
template <class E> std::optional<E> fromRaw(const QString& text) {
    for (const auto& [v, name] : wireRawValues(E{}))
        if (text.toStdString() == name) return v;
    return std::nullopt;
}

// Key and modifiers go out as the plain ints that chordOf() takes back, so QML can return a chord
// unchanged through a setter; the name is for display only.
QVariantMap chordMap(const DesktopKeyChord& c) {
    return {{"key", int(c.key)}, {"modifiers", int(c.modifiers)}, {"name", inputSettingsQtQ(c.displayName())}};
}
DesktopKeyChord chordOf(int key, int modifiers) { return {std::uint16_t(key), std::uint64_t(modifiers)}; }

} // namespace

// Edits collect in draft_ and reach the viewer only through save(). Because this Q_OBJECT class is
// declared in a .cpp, the .moc include at the end must stay.
class InputSettingsAdapter : public QObject {
    Q_OBJECT
    Q_PROPERTY(QVariantMap state READ state NOTIFY stateChanged)

public:
    // The viewer must not be null, since it is dereferenced at once to subscribe.
    explicit InputSettingsAdapter(std::shared_ptr<MacAssistanceViewer> viewer) : viewer_(viewer) {
        observation_ = viewer->changes.observe([this] { emit stateChanged(); });
    }

    // Builds the whole map afresh on each read, so one stateChanged refreshes every key. Once the
    // viewer is gone the map is empty, and QML must cope with absent keys.
    QVariantMap state() const {
        auto viewer = viewer_.lock();
        QVariantMap s;
        if (!viewer) return s;
        const bool windowsPC = bool(viewer->windowsController);
        // Stays null unless a Windows controller exists, hence the null test before
        // supportsDesktopInput() below.
        const auto session = windowsPC ? viewer->windowsController->remoteSession() : nullptr;
        s["subtitle"] = inputSettingsQtQ(formatLocalized("%@에 연결할 때 이 Mac에서 사용할 설정이에요.", {viewer->name}));
        s["windowsPC"] = windowsPC;
        const auto status = viewer->inputSourceStatusText();
        s["statusText"] = inputSettingsQtQ(status.empty() ? Platform::localized("입력기 상태 미확인") : status);
        // Judged from the viewer's applied profile, not the draft, so an unsaved edit does not
        // alter the toggle.
        s["toggleEnabled"] = inputSourceToggleEnabled(*viewer->inputProfile, *viewer->canControl, *viewer->screenLocked,
                                                      *viewer->hasVideo, viewer->inputSourceSupported);
        s["relativeSupported"] =
            relativeMouseSupported(windowsPC, session && session->supportsDesktopInput(), viewer->desktopInputVersion);
        s["showsCapsCaption"] = showsCapsLockCaption(windowsPC, draft_.draft);
        const auto& d = draft_.draft;
        s["shortcuts"] = raw(d.shortcuts);
        s["textInput"] = raw(d.textInput);
        s["systemKeys"] = raw(d.systemKeys);
        s["release"] = chordMap(d.release);
        s["fullscreen"] = chordMap(d.fullscreen);
        s["inputSource"] = chordMap(d.inputSource);
        s["relativeMouse"] = d.relativeMouse;
        // The chord pair being composed sits beside draft_.draft, so save() does not pass it on by
        // itself.
        s["source"] = chordMap(draft_.source);
        s["destination"] = chordMap(draft_.destination);
        s["editing"] = draft_.editing.has_value();
        QVariantList remaps;
        // The id string is what edit() and remove() parse back to find the row.
        for (const auto& r : d.remaps)
            remaps.push_back(QVariantMap{{"id", inputSettingsQtQ(r.id.uuidString())},
                                         {"text", inputSettingsQtQ(r.source.displayName() + " → " + r.destination.displayName())}});
        s["remaps"] = remaps;
        s["message"] = inputSettingsQtQ(draft_.message().value_or(""));
        s["canSave"] = draft_.canSave(viewer->inputProfileKey);
        return s;
    }

    // Starts over from the applied profile, dropping unsaved edits and any half-composed remap.
    // The final emit shows the new draft even if the viewer announces no change.
    Q_INVOKABLE void appear() {
        auto viewer = viewer_.lock();
        if (!viewer) return;
        draft_ = InputProfileDraft{};
        draft_.appear(*viewer->inputProfile);
        viewer->requestInputSource(false);
        emit stateChanged();
    }
    // Acts on the viewer and leaves the draft alone, so nothing is emitted here; a refresh comes
    // through the viewer's changes.
    Q_INVOKABLE void toggleInputSource() {
        if (auto viewer = viewer_.lock()) viewer->requestInputSource(true);
    }
    Q_INVOKABLE void recordInputSource(int key, int modifiers) { change([&] { draft_.recordInputSource(chordOf(key, modifiers)); }); }
    Q_INVOKABLE void setShortcuts(const QString& v) {
        change([&] { if (auto e = fromRaw<DesktopInputShortcuts>(v)) draft_.draft.shortcuts = *e; });
    }
    Q_INVOKABLE void setTextInput(const QString& v) {
        change([&] { if (auto e = fromRaw<DesktopInputTextInput>(v)) draft_.draft.textInput = *e; });
    }
    Q_INVOKABLE void setSystemKeys(const QString& v) {
        change([&] { if (auto e = fromRaw<DesktopInputSystemKeys>(v)) draft_.draft.systemKeys = *e; });
    }
    Q_INVOKABLE void setRelease(int key, int modifiers) { change([&] { draft_.draft.release = chordOf(key, modifiers); }); }
    Q_INVOKABLE void setFullscreen(int key, int modifiers) { change([&] { draft_.draft.fullscreen = chordOf(key, modifiers); }); }
    Q_INVOKABLE void setRelativeMouse(bool on) { change([&] { draft_.draft.relativeMouse = on; }); }
    Q_INVOKABLE void setSource(int key, int modifiers) { change([&] { draft_.source = chordOf(key, modifiers); }); }
    Q_INVOKABLE void setDestination(int key, int modifiers) { change([&] { draft_.destination = chordOf(key, modifiers); }); }
    // An id that does not parse leaves the draft as it was.
    Q_INVOKABLE void edit(const QString& id) {
        change([&] { if (auto u = UUID::parse(id.toStdString())) draft_.edit(*u); });
    }
    Q_INVOKABLE void remove(const QString& id) {
        change([&] { if (auto u = UUID::parse(id.toStdString())) draft_.remove(*u); });
    }
    Q_INVOKABLE void addOrApply() { change([&] { draft_.addOrApply(); }); }
    Q_INVOKABLE void cancelEdit() { change([&] { draft_.cancelEdit(); }); }
    Q_INVOKABLE void reset() { change([&] { draft_.resetToDefaults(); }); }
    // Tests canSave() again with the viewer's current profile key, because the state QML last read
    // may be stale. On refusal the sheet stays open; otherwise the profile is applied before
    // closing is requested.
    Q_INVOKABLE void save() {
        auto viewer = viewer_.lock();
        if (!viewer || !draft_.canSave(viewer->inputProfileKey)) return;
        viewer->applyInputProfile(draft_.draft);
        emit closeRequested();
    }
    // Leaves the draft in place; the next appear() replaces it.
    Q_INVOKABLE void cancel() { emit closeRequested(); }

signals:
    void stateChanged();
    void closeRequested();

private:
    // Every draft edit from QML goes through here. The edit runs before the signal, so a handler
    // reading state sees the new values, and the signal fires even if nothing changed, which makes
    // QML reread a rejected value.
    template <class F> void change(F&& f) {
        f();
        emit stateChanged();
    }
    // Weak, so an open sheet does not keep the viewer alive; each use locks it first.
    std::weak_ptr<MacAssistanceViewer> viewer_;
    std::shared_ptr<void> observation_;
    InputProfileDraft draft_;
};

std::unique_ptr<QObject> makeInputSettingsModel(const std::shared_ptr<MacAssistanceViewer>& viewer) {
    return std::make_unique<InputSettingsAdapter>(viewer);
}

// A null model or one of another type connects nothing, and closed is then never called. Passing
// the adapter as context ends the connection when it is destroyed. Each call adds a connection, so
// registering twice runs both callbacks on save or cancel.
void onInputSettingsClose(QObject* model, std::function<void()> closed) {
    if (auto* adapter = qobject_cast<InputSettingsAdapter*>(model))
        QObject::connect(adapter, &InputSettingsAdapter::closeRequested, adapter, std::move(closed));
}

} // namespace Kaldrevian::Interface

#include "InputSettingsQt.moc"
