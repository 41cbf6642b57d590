// The settings controls' QML types: the slider's model adapter, the
// display-mode picture and the rules object the controls read. Every rule is
// in the Qt-free headers; this file only converts values.
#include "Kaldrevian/Interface/SettingsControlsQt.h"

#include "Kaldrevian/Interface/ChordRecorderItem.h"
#include "Kaldrevian/Interface/DesktopDisplayIllustration.h"
#include "Kaldrevian/Interface/DesktopScaleSelector.h"
#include "Kaldrevian/Interface/RecommendedValueSlider.h"
#include "Kaldrevian/Interface/SettingsControls.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/Settings.h"
#include "Platform/Process/OpenURL.h"

#include <QIcon>
#include <QPainter>
#include <QPainterPath>
#include <QQmlEngine>
#include <QQuickPaintedItem>
#include <QVariantList>
#include <QVariantMap>

#include <mutex>

namespace Kaldrevian::Interface {

namespace {

QString settingsControlsQtQ(const std::string& s) { return QString::fromStdString(s); }

// The string is made on first use and handed out by reference, so setSettingsURLOpener() can
// replace it before or after registration. openGameModeHelp() reads it at each call and so picks
// up the latest program.
std::string& urlOpener() {
    static std::string opener = Platform::Process::defaultURLOpener;
    return opener;
}

// An unknown or empty kind is no error: reconfigure() takes nullopt to mean a plain slider, set up
// from its own QML properties.
std::optional<VideoSlider> videoSlider(const QString& kind) {
    if (kind == QLatin1String("resolution")) return VideoSlider::resolution;
    if (kind == QLatin1String("bitrate")) return VideoSlider::bitrate;
    if (kind == QLatin1String("fps")) return VideoSlider::fps;
    return std::nullopt;
}

// Undefined, null and text that is no number all give nullopt, not 0, so "no recommendation" stays
// distinct from a recommendation of zero.
std::optional<std::int64_t> optionalInt(const QVariant& v) {
    if (!v.isValid() || v.isNull()) return std::nullopt;
    bool ok = false;
    const auto n = v.toLongLong(&ok);
    return ok ? std::optional<std::int64_t>(n) : std::nullopt;
}

// Names must match exactly. The callers decide what an unknown one means: a selection or a tapped
// preset becomes `recommended`, while an entry of `choices` is dropped.
std::optional<DesktopUIScale> scale(const QString& raw) {
    for (const auto& [s, name] : wireRawValues(DesktopUIScale{}))
        if (raw.toStdString() == name) return s;
    return std::nullopt;
}
QString rawScale(DesktopUIScale s) {
    for (const auto& [scale, name] : wireRawValues(DesktopUIScale{}))
        if (scale == s) return settingsControlsQtQ(std::string(name));
    return {};
}

// The selector's state lives in QML and is rebuilt from the map on each call, so nothing is
// remembered between a query and a tap. A missing key takes the default given here, which for
// `available`, `fitEnabled` and `showsPresetSelection` is true.
ScaleSelectorState scaleState(const QVariantMap& m) {
    ScaleSelectorState s;
    s.selection = scale(m.value("selection").toString()).value_or(DesktopUIScale::recommended);
    s.available = m.value("available", true).toBool();
    s.fitEnabled = m.value("fitEnabled", true).toBool();
    s.hostName = m.value("hostName").toString().toStdString();
    s.unavailableFitMessage = m.value("unavailableFitMessage").toString().toStdString();
    // This setting has three states. Missing or null leaves the optional as it was, which means no
    // original row at all, whereas false means a row that is present and unchecked.
    const QVariant original = m.value("originalSize");
    if (original.isValid() && !original.isNull()) s.originalSize = original.toBool();
    s.showsPresetSelection = m.value("showsPresetSelection", true).toBool();
    s.showsPercentages = m.value("showsPercentages", false).toBool();
    const QVariant message = m.value("unavailableMessage");
    if (message.isValid() && !message.isNull()) s.unavailableMessage = message.toString().toStdString();
    // A list that is present replaces the built-in choices even when it is empty or holds only
    // unknown names, in which case no choice is left. Leave the key out to keep the built-in ones.
    if (m.contains("choices")) {
        s.choices.clear();
        for (const auto& c : m.value("choices").toList())
            if (auto preset = scale(c.toString())) s.choices.push_back(*preset);
    }
    return s;
}

// A key appears only for a setting that must change, so QML can tell "leave it alone" from a write
// of false.
QVariantMap writes(const ScaleSelectorState::Writes& w) {
    QVariantMap out;
    if (w.originalSize) out["originalSize"] = *w.originalSize;
    if (w.selection) out["selection"] = rawScale(*w.selection);
    return out;
}

// The slider's model as QML sees it. The owner's value comes in as `value`;
// the slider's writes go out as `written` (and `userChange` for a video slider).
class SliderAdapter : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString title READ title WRITE setTitle NOTIFY titleChanged)
    Q_PROPERTY(QVariantList choices READ choices WRITE setChoices NOTIFY choicesChanged)
    Q_PROPERTY(qint64 value READ value WRITE setValue NOTIFY valueChanged)
    Q_PROPERTY(QString kind READ kind WRITE setKind NOTIFY kindChanged)
    Q_PROPERTY(QVariant recommendedValue READ recommendedValue WRITE setRecommendedValue NOTIFY stateChanged)
    Q_PROPERTY(bool showDefaultRecommendation READ showDefaultRecommendation WRITE setShowDefaultRecommendation NOTIFY stateChanged)
    Q_PROPERTY(bool previewsWhileDragging READ previewsWhileDragging WRITE setPreviewsWhileDragging NOTIFY stateChanged)
    Q_PROPERTY(bool enabled READ enabled WRITE setEnabled NOTIFY stateChanged)
    Q_PROPERTY(bool active READ active WRITE setActive NOTIFY stateChanged)
    Q_PROPERTY(double position READ position NOTIFY stateChanged)
    Q_PROPERTY(bool editing READ editing NOTIFY stateChanged)
    Q_PROPERTY(int count READ count NOTIFY choicesChanged)
    Q_PROPERTY(QString currentText READ currentText NOTIFY stateChanged)
    Q_PROPERTY(QString rowValueText READ rowValueText NOTIFY stateChanged)
    Q_PROPERTY(QString hint READ hint NOTIFY stateChanged)
    Q_PROPERTY(QString identifier READ identifier NOTIFY kindChanged)

public:
    // The model reads value_ through this binding, but its writes never store into value_. They
    // leave as signals, and value_ follows only when the owner assigns `value` again, which keeps
    // the owner's copy the one that counts.
    explicit SliderAdapter(QObject* parent = nullptr) : QObject(parent), model_(RecommendedValueSliderModel::make()) {
        model_->value.read = [this] { return value_; };
        model_->value.write = [this](std::int64_t v) { write(v); };
        model_->format = [](std::int64_t n) { return std::to_string(n); };
        model_->onChange = [this] { emit stateChanged(); };
    }
    // The callback captures this adapter. Clearing it keeps a model still held elsewhere from
    // emitting stateChanged on an adapter that is gone.
    ~SliderAdapter() override { model_->onChange = nullptr; }

    QString title() const { return settingsControlsQtQ(model_->title); }
    void setTitle(const QString& t) {
        model_->title = t.toStdString();
        emit titleChanged();
    }
    QVariantList choices() const {
        QVariantList out;
        for (auto c : model_->choices) out.push_back(QVariant::fromValue(qint64(c)));
        return out;
    }
    // The model abandons a drag when it gets a new list, so a list equal to the current one stops
    // here. `initialised_` lets the first list through even if it is empty like the model's own,
    // so choicesChanged() runs at least once.
    void setChoices(const QVariantList& list) {
        std::vector<std::int64_t> fresh;
        for (const auto& v : list) fresh.push_back(v.toLongLong());
        if (fresh == model_->choices && initialised_) return;
        initialised_ = true;
        model_->choicesChanged(std::move(fresh));
        emit choicesChanged();
        emit stateChanged();
    }
    qint64 value() const { return value_; }
    // value_ must be stored before boundValueChanged(), because the model fetches the new value
    // through its read binding. The equality test also ends the round trip when the owner hands
    // back the value it already gave.
    void setValue(qint64 v) {
        if (v == value_) return;
        value_ = v;
        emit valueChanged();
        model_->boundValueChanged();
        emit stateChanged();
    }
    QString kind() const { return kind_; }
    // `identifier` is announced by kindChanged too, so the model is set up first; a binding that
    // reads it on the signal then sees the new one.
    void setKind(const QString& k) {
        kind_ = k;
        reconfigure();
        emit kindChanged();
    }
    QVariant recommendedValue() const {
        return model_->recommendedValue ? QVariant::fromValue(qint64(*model_->recommendedValue)) : QVariant();
    }
    // The assigned value is kept apart from the model's, since the kind may override it: an fps
    // slider reads back 60 whatever was assigned. Keeping the raw input also makes the outcome
    // independent of the order in which QML sets `kind` and this property.
    void setRecommendedValue(const QVariant& v) {
        recommended_ = optionalInt(v);
        reconfigure();
    }
    bool showDefaultRecommendation() const { return model_->showDefaultRecommendation; }
    // Counts for a plain slider only. With a video kind the setup decides, so a bit rate slider
    // stays at false even when QML assigns true.
    void setShowDefaultRecommendation(bool on) {
        showDefault_ = on;
        reconfigure();
    }
    bool previewsWhileDragging() const { return model_->previewsWhileDragging; }
    void setPreviewsWhileDragging(bool on) {
        model_->previewsWhileDragging = on;
        emit stateChanged();
    }
    bool enabled() const { return model_->enabled; }
    // The model can abandon a drag here, so it hears only of real changes and not of a repeated
    // assignment.
    void setEnabled(bool on) {
        if (on == model_->enabled) return;
        model_->enabledChanged(on);
        emit stateChanged();
    }
    bool active() const { return model_->scenePhase == ScenePhase::active; }
    // QML tells only active from not active, so the model gets `inactive` for everything else and
    // never `background` from here.
    void setActive(bool on) {
        const auto phase = on ? ScenePhase::active : ScenePhase::inactive;
        if (phase == model_->scenePhase) return;
        model_->scenePhaseChanged(phase);
        emit stateChanged();
    }
    double position() const { return model_->position; }
    bool editing() const { return model_->editing; }
    int count() const { return int(model_->choices.size()); }
    QString currentText() const { return settingsControlsQtQ(model_->currentText()); }
    QString rowValueText() const { return settingsControlsQtQ(model_->rowValueText()); }
    QString hint() const { return settingsControlsQtQ(model_->accessibilityHint()); }
    QString identifier() const { return settingsControlsQtQ(model_->identifier); }

    Q_INVOKABLE void appeared() {
        model_->appeared();
        emit stateChanged();
    }
    Q_INVOKABLE void disappeared() { model_->disappeared(); }
    // `position` has no WRITE, so the knob's moves enter here. It counts in choices and may be
    // fractional: 1.5 stands for the choice at index 2. Outside a drag the move commits at once,
    // so `written` may be emitted before this returns.
    Q_INVOKABLE void setPosition(double p) {
        model_->setPosition(p);
        emit stateChanged();
    }
    Q_INVOKABLE void editingChanged(bool e) {
        model_->editingChanged(e);
        emit stateChanged();
    }

signals:
    void titleChanged();
    void choicesChanged();
    void valueChanged();
    void kindChanged();
    void stateChanged();
    // The bound value's write, in the order the slider commits.
    void written(qint64 value);
    void userChange(const QString& key, qint64 value);

private:
    // Derives the model's settings afresh from kind_, recommended_ and showDefault_, so every
    // setter of those three has to end here.
    void reconfigure() {
        if (auto slider = videoSlider(kind_)) {
            // One QML property serves both recommendations, because the slider's kind picks at
            // most one of them. With kind "bitrate" and 5'000'000 the bit rate is used and the
            // long edge is ignored; fps ignores both.
            configure(*model_, *slider, recommended_, recommended_);
            const auto setup = videoSliderSetup(*slider);
            // `written` carries the full value and `userChange` the divided one: a bit rate of
            // 15'000'000 goes out as written(15000000) and, being a change, as
            // userChange("bitrate", 15).
            reporting_ = ReportingValue{[this] { return value_; }, [this](std::int64_t v) { emit written(qint64(v)); },
                                        setup.key, setup.divisor,
                                        [this](const std::string& key, std::int64_t v) { emit userChange(settingsControlsQtQ(key), qint64(v)); }};
        } else {
            model_->recommendedValue = recommended_;
            model_->showDefaultRecommendation = showDefault_;
            // Without a reporting value write() takes its other branch, so a plain slider emits
            // `written` and no `userChange`.
            reporting_.reset();
        }
        emit stateChanged();
    }
    void write(std::int64_t v) {
        if (reporting_) reporting_->set(v);
        else emit written(qint64(v));
    }

    std::shared_ptr<RecommendedValueSliderModel> model_;
    qint64 value_ = 0;
    QString kind_;
    std::optional<std::int64_t> recommended_;
    bool showDefault_ = false;
    bool initialised_ = false;
    std::optional<ReportingValue> reporting_;
};

// The display-mode picture, drawn from its geometry.
class IllustrationItem : public QQuickPaintedItem {
    Q_OBJECT
    Q_PROPERTY(QString mode READ mode WRITE setMode NOTIFY modeChanged)
    Q_PROPERTY(QColor primary READ primary WRITE setPrimary NOTIFY modeChanged)

public:
    // Non-opaque painting has Qt fill the canvas with the item's fill colour before paint(). The
    // translucent layers rely on that; over old pixels they would add up with each repaint.
    explicit IllustrationItem(QQuickItem* parent = nullptr) : QQuickPaintedItem(parent) {
        setAntialiasing(true);
        setOpaquePainting(false);
    }
    QString mode() const { return mode_; }
    void setMode(const QString& m) {
        mode_ = m;
        emit modeChanged();
        update();
    }
    QColor primary() const { return primary_; }
    void setPrimary(const QColor& c) {
        primary_ = c;
        emit modeChanged();
        update();
    }

    // Draws from back to front: screen, picture, window, title bar, buttons, arrow and last the
    // outline. The painter's pen, brush and clip carry over from one step to the next, so moving a
    // step means checking what it inherits.
    void paint(QPainter* painter) override {
        const auto mode = desktopDisplayMode(mode_.toStdString()).value_or(DesktopDisplayMode::normal);
        const auto g = DisplayIllustrationGeometry::compute(mode, width(), height());
        // Too small a canvas, such as 108 by 17, has no room for the screen and leaves the item
        // empty.
        if (g.drawsNothing()) return;
        painter->setRenderHint(QPainter::Antialiasing, true);
        auto rect = [](const IllustrationRect& r) { return QRectF(r.x, r.y, r.width, r.height); };
        auto at = [this](double opacity) {
            QColor c = primary_;
            c.setAlphaF(float(opacity));
            return c;
        };
        QPainterPath outline;
        outline.setFillRule(Qt::WindingFill);
        outline.addRoundedRect(rect(g.screen), g.cornerRadius, g.cornerRadius);
        painter->fillPath(outline, at(0.12));
        // The clip stays on to the end. The picture has square corners and in edgeFill covers the
        // whole screen rectangle, so only the clip rounds it off. It also cuts the final 1.5 wide
        // outline to its inner half.
        painter->setClipPath(outline);
        painter->fillRect(rect(g.picture), QColor(0, 122, 255, 64)); // blue at 0.25
        QPainterPath window;
        window.setFillRule(Qt::WindingFill);
        window.addRoundedRect(rect(g.window), 3, 3);
        painter->fillPath(window, at(0.16));
        painter->fillRect(rect(g.titleBar), at(0.35));
        painter->setPen(Qt::NoPen);
        painter->setBrush(Qt::white);
        for (const auto& b : g.buttons) painter->drawEllipse(rect(b));
        if (g.arrow) {
            QPen pen(primary_, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
            pen.setMiterLimit(10);
            painter->setPen(pen);
            // drawPath() fills with the current brush even when a path is open. The buttons left a
            // white brush, which would turn the arrow's head into a white triangle.
            painter->setBrush(Qt::NoBrush);
            painter->drawLine(QPointF(g.arrow->shaftFrom.x, g.arrow->shaftFrom.y), QPointF(g.arrow->shaftTo.x, g.arrow->shaftTo.y));
            QPainterPath head;
            head.moveTo(g.arrow->head[0].x, g.arrow->head[0].y);
            head.lineTo(g.arrow->head[1].x, g.arrow->head[1].y);
            head.lineTo(g.arrow->head[2].x, g.arrow->head[2].y);
            painter->drawPath(head);
            QPainterPath pointer;
            pointer.setFillRule(Qt::WindingFill);
            pointer.moveTo(g.arrow->pointer[0].x, g.arrow->pointer[0].y);
            for (size_t i = 1; i < g.arrow->pointer.size(); ++i) pointer.lineTo(g.arrow->pointer[i].x, g.arrow->pointer[i].y);
            pointer.closeSubpath();
            painter->fillPath(pointer, primary_);
        }
        // When there is no arrow the brush is still the buttons' white, and drawing the outline
        // with it would cover the whole picture.
        painter->setBrush(Qt::NoBrush);
        painter->setPen(QPen(at(0.65), 1.5));
        painter->drawPath(outline);
    }

signals:
    void modeChanged();

private:
    QString mode_ = QStringLiteral("normal");
    QColor primary_ = Qt::black;
};

// The controls' rules as QML reads them.
class SettingsRules : public QObject {
    Q_OBJECT
public:
    // The `Interface::` qualifier is needed, as the method hides the free function of the same
    // name. QML gets the chroma's raw name instead of an enum number. The lookup finds one for
    // each option, because the options were built from the same list.
    Q_INVOKABLE QVariantList chromaOptions() const {
        QVariantList out;
        for (const auto& o : Interface::chromaOptions()) {
            std::string raw;
            for (const auto& [c, name] : wireRawValues(VideoChroma{}))
                if (c == o.value) raw = name;
            out.push_back(QVariantMap{{"value", settingsControlsQtQ(raw)}, {"title", settingsControlsQtQ(o.title)}});
        }
        return out;
    }
    Q_INVOKABLE QString qualitySummary(const QString& mode) const { return settingsControlsQtQ(Interface::qualitySummary(mode.toStdString())); }
    Q_INVOKABLE QVariantMap gameModeHelp(bool canOpenOverlay, bool hasAction) const {
        const MacGameModeHelpState s{canOpenOverlay, hasAction};
        return {{"available", s.overlayAvailable()}, {"note", settingsControlsQtQ(s.note())}};
    }
    Q_INVOKABLE QString gameModeHelpURL() const {
        return settingsControlsQtQ(Interface::gameModeHelpURL(Platform::InfoPlist::main().string("ZorvikGameModeHelpURL")).value_or(""));
    }
    // Reads and checks the address itself rather than taking one from QML. A rejected address
    // gives false without a log entry; a failed start is logged and gives false, so that a
    // standard exception does not pass into the QML engine that made the call.
    Q_INVOKABLE bool openGameModeHelp() const {
        const auto url = Interface::gameModeHelpURL(Platform::InfoPlist::main().string("ZorvikGameModeHelpURL"));
        if (!url) return false;
        try {
            Platform::Process::openURL(*url, urlOpener());
            return true;
        } catch (const std::exception& e) {
            Platform::Log("com.telvorani.kaldrevian", "Interface")
                .error("game_mode_help_open_failed", {Platform::Log::pub("reason", e.what())});
            return false;
        }
    }
    // `original` and `caption` are set only when the state has them, so QML has to test for their
    // presence. `title` and `tiles` are there on every call, though `tiles` may be an empty list.
    Q_INVOKABLE QVariantMap scaleSelector(const QVariantMap& state) const {
        const auto s = scaleState(state);
        QVariantMap out{{"title", settingsControlsQtQ(s.title())}};
        if (auto row = s.originalRow())
            out["original"] = QVariantMap{{"text", settingsControlsQtQ(row->text)}, {"checked", row->checked}, {"enabled", row->enabled}};
        QVariantList tiles;
        for (const auto& t : s.tiles())
            tiles.push_back(QVariantMap{{"preset", rawScale(t.preset)}, {"identifier", settingsControlsQtQ(t.identifier)},
                                        {"image", settingsControlsQtQ(t.image)}, {"title", settingsControlsQtQ(t.title)}, {"secondLine", settingsControlsQtQ(t.secondLine)},
                                        {"accessibilityLabel", settingsControlsQtQ(t.accessibilityLabel)}, {"selected", t.selected},
                                        {"enabled", t.enabled}, {"opacity", t.opacity}});
        out["tiles"] = tiles;
        if (auto caption = s.caption()) out["caption"] = settingsControlsQtQ(*caption);
        return out;
    }
    // A tap changes nothing here; it returns the writes for QML to apply. With the original size
    // on, tapping a tile gives originalSize false together with the tile's selection.
    Q_INVOKABLE QVariantMap scaleTap(const QVariantMap& state, const QString& preset) const {
        return writes(scaleState(state).tapTile(scale(preset).value_or(DesktopUIScale::recommended)));
    }
    Q_INVOKABLE QVariantMap scaleTapOriginal(const QVariantMap& state) const { return writes(scaleState(state).tapOriginal()); }
    // The selection is compared as text, so a name that matches no mode leaves every entry
    // unselected instead of falling back to one.
    Q_INVOKABLE QVariantList displayModes(const QString& selection) const {
        QVariantList out;
        for (auto m : allDesktopDisplayModes) {
            const QString raw = settingsControlsQtQ(std::string(rawValue(m)));
            out.push_back(QVariantMap{{"mode", raw}, {"identifier", "settings.displayMode." + raw},
                                      {"title", settingsControlsQtQ(label(m))}, {"selected", raw == selection}});
        }
        return out;
    }
};

} // namespace

// May be called repeatedly, since the flag lets the body run once. A second run would register the
// types again and create another rules object.
void registerSettingsControls() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The controls' symbols are the desktop theme's icons.
        if (QIcon::themeName().isEmpty() || QIcon::themeName() == QLatin1String("hicolor")) QIcon::setThemeName(QStringLiteral("Adwaita"));
        // This holds even when the desktop's own theme is kept: a symbol missing there is looked
        // up in Adwaita.
        QIcon::setFallbackThemeName(QStringLiteral("Adwaita"));
        qmlRegisterType<SliderAdapter>("Zorvik.Interface", 1, 0, "RecommendedValueSliderModel");
        qmlRegisterType<IllustrationItem>("Zorvik.Interface", 1, 0, "DesktopDisplayIllustration");
        qmlRegisterType<ChordRecorderItem>("Zorvik.Interface", 1, 0, "ChordRecorderItem");
        // Lives as long as the application, like the engine that reads it.
        qmlRegisterSingletonInstance("Zorvik.Interface", 1, 0, "SettingsRules", new SettingsRules());
    });
}

// An empty name restores the default opener, so a caller can undo an earlier choice.
void setSettingsURLOpener(const std::string& program) {
    urlOpener() = program.empty() ? std::string(Platform::Process::defaultURLOpener) : program;
}

} // namespace Kaldrevian::Interface

#include "SettingsControlsQt.moc"
