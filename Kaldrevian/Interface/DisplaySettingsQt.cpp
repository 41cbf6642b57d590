// The screen-and-quality sheet's adapter: the viewer's values as one QML
// map, read again on every change, and the viewer's setters as invokables.
// Rules live in DisplaySettings.h and MacAssistanceViewer.
#include "Kaldrevian/Interface/DisplaySettingsQt.h"

#include "Kaldrevian/Interface/DisplaySettings.h"
#include "Kaldrevian/Interface/ClipboardFilesPanelQt.h"
#include "Kaldrevian/Interface/InputSettingsQt.h"
#include "Kaldrevian/Viewer/MacAssistanceViewer.h"

#include <QQmlEngine>
#include <QVariantList>
#include <QVariantMap>

namespace Kaldrevian::Interface {

namespace {

QString displaySettingsQtQ(const std::string& s) { return QString::fromStdString(s); }
// Takes the length explicitly, because a string_view need not end in a null byte.
QString displaySettingsQtQ(std::string_view s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

// These names are what the model's `sections` list carries, so renaming one changes what QML
// receives. They must stay Latin-1, as `state` converts them with fromLatin1.
const char* sectionName(DisplaySettingsSection s) {
    using S = DisplaySettingsSection;
    switch (s) {
    case S::screenMode: return "screenMode";
    case S::quality: return "quality";
    case S::labs: return "labs";
    case S::controls: return "controls";
    case S::gameHelp: return "gameHelp";
    case S::workScreen: return "workScreen";
    case S::windowsScreenMode: return "windowsScreenMode";
    case S::curtain: return "curtain";
    }
    return "";
}

// Widens each number to qint64, so that the int arrays and the int64 lists reach QML as the same
// type.
template <class List> QVariantList numbers(const List& list) {
    QVariantList out;
    for (auto n : list) out.push_back(QVariant::fromValue(qint64(n)));
    return out;
}

// `selectDesktopScale` searches the same table the other way, so a name sent out here comes back
// as the same scale.
std::string scaleName(DesktopUIScale scale) {
    for (const auto& [s, name] : wireRawValues(DesktopUIScale{}))
        if (s == scale) return std::string(name);
    return {};
}

std::string chromaName(VideoChroma chroma) {
    for (const auto& [c, name] : wireRawValues(VideoChroma{}))
        if (c == chroma) return std::string(name);
    return {};
}

// The scale selector's properties (DesktopScaleSelector.qml); an absent value stays undefined.
QVariantMap scaleMap(const ScaleSelectorState& s) {
    QVariantMap m;
    m["selection"] = displaySettingsQtQ(scaleName(s.selection));
    m["available"] = s.available;
    m["fitEnabled"] = s.fitEnabled;
    m["hostName"] = displaySettingsQtQ(s.hostName);
    m["unavailableFitMessage"] = displaySettingsQtQ(s.unavailableFitMessage);
    // False and absent differ here: false is an unchecked row, while a missing key means no row.
    if (s.originalSize) m["originalSize"] = *s.originalSize;
    m["showsPresetSelection"] = s.showsPresetSelection;
    m["showsPercentages"] = s.showsPercentages;
    if (s.unavailableMessage) m["unavailableMessage"] = displaySettingsQtQ(*s.unavailableMessage);
    QStringList choices;
    for (auto c : s.choices) choices.push_back(displaySettingsQtQ(scaleName(c)));
    m["choices"] = choices;
    return m;
}

// The flags are set unconditionally, but an absent text leaves its key out, here as in
// `screenModeMap` below.
QVariantMap curtainMap(const WindowsCurtainSectionState& c) {
    QVariantMap m{{"on", c.on}, {"enabled", c.enabled}, {"busy", c.busy}};
    if (c.status) m["status"] = displaySettingsQtQ(*c.status);
    if (c.controlText) m["controlText"] = displaySettingsQtQ(*c.controlText);
    if (c.notice) m["notice"] = displaySettingsQtQ(*c.notice);
    return m;
}

QVariantMap screenModeMap(const WindowsScreenModeControlsState& c) {
    QVariantList options;
    for (const auto& o : c.options) options.push_back(QVariantMap{{"value", displaySettingsQtQ(o.value)}, {"title", displaySettingsQtQ(o.title)}});
    QVariantMap m{{"options", options}, {"selection", displaySettingsQtQ(c.selection)}};
    if (c.appliedCaption) m["appliedCaption"] = displaySettingsQtQ(*c.appliedCaption);
    if (c.notice) m["notice"] = displaySettingsQtQ(*c.notice);
    if (c.transportNotice) m["transportNotice"] = displaySettingsQtQ(*c.transportNotice);
    if (c.realtimeStatus) m["realtimeStatus"] = displaySettingsQtQ(*c.realtimeStatus);
    return m;
}

} // namespace

// Stands between QML and the viewer without storing any setting: reads go through `state`, which
// is rebuilt whole each time, and every `stateChanged` makes bindings read it again. Two
// observations feed that signal, one on the viewer and one on the current PC session. The viewer
// is held weakly, so a method that needs it locks it first and leaves it alone once it is gone.
class DisplaySettingsAdapter : public QObject {
    Q_OBJECT
    Q_PROPERTY(QVariantMap state READ state NOTIFY stateChanged)

public:
    explicit DisplaySettingsAdapter(const std::shared_ptr<MacAssistanceViewer>& viewer) : viewer_(viewer) {
        observation_ = viewer->changes.observe([this] {
            // The session is checked before the signal, so that a new PC is already being observed
            // when the bindings read `state`.
            observePC();
            emit stateChanged();
        });
        // A session may already exist when the sheet opens, before the viewer reports any change.
        observePC();
    }

    // A vanished viewer yields an empty map, so QML sees every key as undefined. Otherwise one
    // form is built per read, and values it does not hold, such as the custom bitrate, are taken
    // from the viewer directly.
    QVariantMap state() const {
        QVariantMap s;
        auto viewer = viewer_.lock();
        if (!viewer) return s;
        const auto form = DisplaySettingsForm::make(*viewer);
        QVariantList sections;
        for (auto section : form.layout.sections) sections.push_back(QString::fromLatin1(sectionName(section)));
        s["sections"] = sections;
        // True for a Windows controller even while it has no session; the form's own lists are
        // then empty.
        s["windowsPC"] = bool(viewer->windowsController);
        QVariantList modes;
        for (auto p : form.screenModes) modes.push_back(QVariantMap{{"value", displaySettingsQtQ(QualityProfiles::rawValue(p))}, {"title", displaySettingsQtQ(screenModeTitle(p))}});
        s["screenModes"] = modes;
        s["quality"] = displaySettingsQtQ(QualityProfiles::rawValue(viewer->quality.get()));
        s["showsQualitySummary"] = form.showsQualitySummary;
        s["longEdge"] = viewer->customLongEdge.get();
        s["bitrate"] = viewer->customBitrate.get();
        s["fps"] = viewer->customFPS.get();
        s["resolutions"] = numbers(form.resolutions);
        s["frameRates"] = numbers(form.frameRates);
        s["bitrates"] = numbers(viewer->bitrateChoices());
        s["adaptationHelp"] = displaySettingsQtQ(form.adaptationHelp);
        s["qualityEnabled"] = form.qualityEnabled;
        if (form.chroma) s["chroma"] = displaySettingsQtQ(chromaName(*form.chroma));
        if (form.curtain) s["curtain"] = curtainMap(*form.curtain);
        if (form.screenModeControls) s["screenModeControls"] = screenModeMap(*form.screenModeControls);
        s["scale"] = scaleMap(form.scale);
        s["displayFitUnsupported"] = form.displayFitUnsupported;
        s["recommendedLongEdge"] = macRecommendedLongEdge;
        s["filePaste"] = form.filePaste;
        s["canOpenOverlay"] = form.canOpenOverlay;
        s["displayMode"] = displaySettingsQtQ(rawValue(viewer->displayMode.get()));
        // The viewer's own scale, which for a Windows PC can differ from `scale.selection`, taken
        // from the preset the PC confirmed.
        for (const auto& [scale, name] : wireRawValues(DesktopUIScale{}))
            if (scale == viewer->desktopScale.get()) s["desktopScale"] = displaySettingsQtQ(name);
        s["scaleAvailable"] = form.scaleAvailable;
        s["scaleFitEnabled"] = form.scaleFitEnabled;
        s["fittingDisplay"] = viewer->fittingDisplay.get();
        if (form.fitNotice) s["fitNotice"] = displaySettingsQtQ(*form.fitNotice);
        if (form.qualityNotice) s["qualityNotice"] = displaySettingsQtQ(*form.qualityNotice);
        return s;
    }

    Q_INVOKABLE void selectQuality(const QString& raw) {
        auto viewer = viewer_.lock();
        if (!viewer) return;
        if (auto p = QualityProfiles::fromRawValue(raw.toStdString())) viewer->selectQuality(*p);
    }
    Q_INVOKABLE void selectLongEdge(int value) {
        if (auto viewer = viewer_.lock()) viewer->selectLongEdge(value);
        // Runs whether or not the viewer took the value, so a control that moved ahead of a
        // refused choice returns to the value in force.
        refresh();
    }
    Q_INVOKABLE void selectBitrate(int value) {
        if (auto viewer = viewer_.lock()) viewer->selectBitrate(value);
        refresh();
    }
    Q_INVOKABLE void selectFPS(int value) {
        if (auto viewer = viewer_.lock()) viewer->selectFPS(value);
        refresh();
    }
    Q_INVOKABLE void setFilePaste(bool on) {
        if (auto viewer = viewer_.lock()) viewer->setFilePasteSetting(on);
        refresh();
    }
    Q_INVOKABLE void selectDisplayMode(const QString& raw) {
        auto viewer = viewer_.lock();
        if (!viewer) return;
        // An unknown mode name changes nothing, but the refresh below still puts the control back.
        if (auto mode = desktopDisplayMode(raw.toStdString())) viewer->selectDisplayMode(*mode);
        refresh();
    }
    Q_INVOKABLE void selectDesktopScale(const QString& raw) {
        auto viewer = viewer_.lock();
        if (!viewer) return;
        for (const auto& [scale, name] : wireRawValues(DesktopUIScale{}))
            if (raw.toStdString() == name) viewer->selectDesktopScale(scale);
        refresh();
    }
    // ---- a Windows PC ----
    Q_INVOKABLE void setCurtain(bool on) {
        if (auto pc = windowsPC()) pc->setCurtain(on);
        refresh();
    }
    Q_INVOKABLE void selectScreenMode(const QString& mode) {
        if (auto pc = windowsPC()) pc->selectScreenMode(mode.toStdString());
        refresh();
    }
    // The stored choice again is no change: nothing is written, nothing reconnects.
    Q_INVOKABLE void selectChroma(const QString& raw) {
        auto viewer = viewer_.lock();
        auto pc = windowsPC();
        if (!viewer || !pc) return;
        // The form supplies the choice in force, and has none when the PC cannot change chroma.
        // With nothing stored that is 4:2:0, so picking 4:2:0 sends nothing and picking 4:4:4
        // calls `setChroma(true)`.
        const auto form = DisplaySettingsForm::make(*viewer);
        for (const auto& [chroma, name] : wireRawValues(VideoChroma{}))
            if (raw.toStdString() == name && form.chroma && *form.chroma != chroma) pc->setChroma(chroma == VideoChroma::yuv444);
        refresh();
    }
    // Off does nothing: a preset tile clears the original size.
    Q_INVOKABLE void setOriginalSize(bool on) {
        auto viewer = viewer_.lock();
        if (!on || !viewer || !viewer->windowsController) return;
        viewer->windowsOriginalDesktopSize = true;
        // No preset stands for the original size, the same empty choice that `makeWindowsForm`
        // compares with the confirmed one.
        viewer->selectWindowsDesktopScale(std::nullopt);
        refresh();
    }

    // The sheet goes first; its presenter may delete this model meanwhile.
    Q_INVOKABLE void openOverlay() {
        // The local pointer is taken before the signal, because afterwards this object, and
        // `viewer_` with it, may no longer exist; it also keeps the viewer alive for the keys.
        auto viewer = viewer_.lock();
        emit closeRequested();
        if (viewer) viewer->sendGameOverlayKeys();
    }
    Q_INVOKABLE void done() { emit closeRequested(); }

signals:
    void stateChanged();
    void closeRequested();

private:
    // A refused value publishes nothing: the controls read the viewer's again.
    void refresh() { emit stateChanged(); }

    // Null in three cases: the viewer is gone, it has no Windows controller, or the controller has
    // no session.
    std::shared_ptr<WindowsRemoteSession> windowsPC() const {
        auto viewer = viewer_.lock();
        return viewer && viewer->windowsController ? viewer->windowsController->remoteSession() : nullptr;
    }
    // The PC's own state (curtain, screen mode) changes without the viewer's.
    void observePC() {
        auto pc = windowsPC();
        // Runs on every viewer change, so an unchanged session keeps its observation instead of
        // getting a new one each time.
        if (observedPC_.lock() == pc) return;
        observedPC_ = pc;
        // Replacing the handle lets go of the one for the former session; with no PC there is
        // nothing to hold.
        pcObservation_ = pc ? pc->changes.observe([this] { emit stateChanged(); }) : nullptr;
    }

    std::weak_ptr<MacAssistanceViewer> viewer_;
    std::shared_ptr<void> observation_;
    // Weak, so that the open sheet does not keep a finished session alive; it serves only to
    // notice a change of session.
    std::weak_ptr<WindowsRemoteSession> observedPC_;
    std::shared_ptr<void> pcObservation_;
};

std::unique_ptr<QObject> makeDisplaySettingsModel(const std::shared_ptr<MacAssistanceViewer>& viewer) {
    return std::make_unique<DisplaySettingsAdapter>(viewer);
}

void onDisplaySettingsClose(QObject* model, std::function<void()> closed) {
    // Another kind of object, or null, is ignored. The adapter is also the connection's context,
    // so the callback goes away with it.
    if (auto* adapter = qobject_cast<DisplaySettingsAdapter*>(model))
        QObject::connect(adapter, &DisplaySettingsAdapter::closeRequested, adapter, std::move(closed));
}

QObject* makeSessionSheetModel(const std::string& kind, const std::shared_ptr<MacAssistanceViewer>& viewer, QObject* owner) {
    // Without an owner no model is made, since nothing would be there to delete it.
    if (!viewer || !owner) return nullptr;
    std::unique_ptr<QObject> model;
    if (kind == "display") model = makeDisplaySettingsModel(viewer);
    else if (kind == "input") model = makeInputSettingsModel(viewer);
    else if (kind == "files") model = makeClipboardFilesModel(viewer);
    if (!model) return nullptr;
    model->setParent(owner);
    // The owner ends it, never the script engine.
    QQmlEngine::setObjectOwnership(model.get(), QQmlEngine::CppOwnership);
    // The parent set above now owns the object, so the unique_ptr must give it up; otherwise the
    // model would be destroyed on return and the caller left with a dangling pointer.
    return model.release();
}

} // namespace Kaldrevian::Interface

#include "DisplaySettingsQt.moc"
