#pragma once
// The settings slider over a short list of allowed integers, Qt-free: the
// knob position apart from the bound value, snapping, the recommendation
// hint and the 0.6 s preview while dragging. The QML slider only forwards
// its events here and shows what this answers.
#include "Platform/Core/Task.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Kaldrevian::Interface {

enum class ScenePhase { active, inactive, background };

class RecommendedValueSliderModel : public std::enable_shared_from_this<RecommendedValueSliderModel> {
public:
    using Format = std::function<std::string(std::int64_t)>;
    // The bound value: read and written by the owner's binding.
    struct Binding {
        std::function<std::int64_t()> read;
        std::function<void(std::int64_t)> write;
    };

    std::string title;
    Binding value;
    std::vector<std::int64_t> choices;
    std::string identifier;
    Format format;
    std::optional<Format> valueFormat;
    std::optional<std::int64_t> recommendedValue;
    bool showDefaultRecommendation = false;
    bool previewsWhileDragging = false;
    bool enabled = true;
    ScenePhase scenePhase = ScenePhase::active;

    Platform::TaskHandle previewTask;
    double position = 2.0;
    bool editing = false;
    // Told after the knob moved or a drag began or ended, so a view can redraw.
    std::function<void()> onChange;

    static std::shared_ptr<RecommendedValueSliderModel> make() { return std::make_shared<RecommendedValueSliderModel>(); }
    ~RecommendedValueSliderModel();

    // The position rounded (halves away from zero), then at most count − 1, then at least 0.
    std::size_t currentIndex() const;
    std::string displayText(std::int64_t v) const;
    // The display text of the choice under the knob (empty without choices).
    std::string currentText() const;
    std::optional<std::int64_t> effectiveRecommendation() const;
    // "기본 설정은 <r>예요." with format(r), or "지원하는 전송 목표를 선택하세요.".
    std::string accessibilityHint() const;
    // The single row's value when there are fewer than two choices.
    std::string rowValueText() const;

    void syncPosition();
    void setPosition(double p);
    void editingChanged(bool e);
    void commit();
    void abandonDrag();

    // The content's handlers.
    void appeared();
    void choicesChanged(std::vector<std::int64_t> fresh);
    void boundValueChanged();
    void enabledChanged(bool fresh);
    void scenePhaseChanged(ScenePhase fresh);
    void disappeared();

private:
    void cancelPreview();
    void changed() {
        if (onChange) onChange();
    }
};

// A binding that tells its owner of each real change: reading returns the
// wrapped value; writing always writes, then reports (key, value / divisor)
// when the value differs from the one read before.
struct ReportingValue {
    std::function<std::int64_t()> read;
    std::function<void(std::int64_t)> write;
    std::string key;
    std::int64_t divisor = 1;
    std::function<void(const std::string&, std::int64_t)> onUserChange;

    std::int64_t get() const { return read(); }
    void set(std::int64_t fresh) const;
};

} // namespace Kaldrevian::Interface
