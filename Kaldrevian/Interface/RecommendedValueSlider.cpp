/*
 * Keeps a freely moving knob position apart from the bound value and joins the two through the
 * list of choices. commit rounds the position to an index and writes that choice; syncPosition
 * goes the other way, from the bound value to the knob. With previews on, a move during a drag
 * also starts a delayed commit in previewTask, which the next move, the release or an abandoned
 * drag cancels.
 */
#include "Kaldrevian/Interface/RecommendedValueSlider.h"

#include "Kaldrevian/Interface/Texts.h"
#include "Platform/Core/ContinuousSleep.h"
#include "Platform/Core/Localization.h"

#include <algorithm>
#include <cmath>

namespace Kaldrevian::Interface {

RecommendedValueSliderModel::~RecommendedValueSliderModel() { previewTask.cancel(); }

std::size_t RecommendedValueSliderModel::currentIndex() const {
    const double rounded = std::round(position); // halves away from zero
    // Without choices the limit is -1 and the next line lifts it to 0, an index no choice has, so
    // callers check for the empty list. With three choices, 1.5 gives 2, and 2.7 gives 3, cut to
    // 2.
    double limited = std::min(rounded, double(choices.size()) - 1);
    limited = std::max(limited, 0.0);
    return std::size_t(limited);
}

std::string RecommendedValueSliderModel::displayText(std::int64_t v) const {
    if (valueFormat && *valueFormat) return (*valueFormat)(v);
    return format ? format(v) : std::to_string(v);
}

std::string RecommendedValueSliderModel::currentText() const {
    if (choices.empty()) return {};
    return displayText(choices[currentIndex()]);
}

std::optional<std::int64_t> RecommendedValueSliderModel::effectiveRecommendation() const {
    if (recommendedValue) {
        // A recommendation the list does not hold is none: the middle is no stand-in for it.
        if (std::find(choices.begin(), choices.end(), *recommendedValue) != choices.end()) return recommendedValue;
        return std::nullopt;
    }
    if (showDefaultRecommendation && !choices.empty()) return choices[choices.size() / 2];
    return std::nullopt;
}

std::string RecommendedValueSliderModel::accessibilityHint() const {
    if (auto r = effectiveRecommendation())
        return formatLocalized("기본 설정은 %@예요.", {format ? format(*r) : std::to_string(*r)});
    return Platform::localized("지원하는 전송 목표를 선택하세요.");
}

std::string RecommendedValueSliderModel::rowValueText() const {
    if (choices.empty()) return Platform::localized("사용할 수 없음");
    return displayText(choices.front());
}

void RecommendedValueSliderModel::syncPosition() {
    const auto bound = value.read ? value.read() : 0;
    const auto found = std::find(choices.begin(), choices.end(), bound);
    // A bound value outside the list puts the knob at the middle, index 2 of four choices, and
    // writes nothing back.
    position = found != choices.end() ? double(found - choices.begin()) : double(choices.size() / 2);
    changed();
}

void RecommendedValueSliderModel::cancelPreview() {
    previewTask.cancel();
    previewTask = {};
}

void RecommendedValueSliderModel::setPosition(double p) {
    position = p;
    cancelPreview();
    if (!editing) {
        commit();
        changed();
        return;
    }
    if (previewsWhileDragging) {
        // The waiting task holds only a weak pointer, so a pending preview does not keep the model
        // alive.
        std::weak_ptr<RecommendedValueSliderModel> weak = weak_from_this();
        auto preview = [](std::weak_ptr<RecommendedValueSliderModel> weak) -> Platform::Task<void> {
            try {
                co_await Platform::sleepOnContinuousClock(Platform::seconds(0.6));
            } catch (const Platform::CancellationError&) {
                co_return;
            }
            if (co_await Platform::isCancelled()) co_return;
            auto self = weak.lock();
            // The drag, the enabled flag and the scene phase may have changed during the 0.6 s, so
            // they are read again before writing.
            if (!self || !self->editing || !self->enabled || self->scenePhase != ScenePhase::active) co_return;
            self->commit();
            self->previewTask = {};
        };
        previewTask = Platform::spawn(preview(std::move(weak)));
    }
    changed();
}

void RecommendedValueSliderModel::editingChanged(bool e) {
    editing = e;
    if (!e) {
        cancelPreview();
        commit();
    }
    changed();
}

void RecommendedValueSliderModel::commit() {
    if (previewsWhileDragging && (!enabled || scenePhase != ScenePhase::active)) return;
    const auto index = currentIndex();
    if (index >= choices.size()) return;
    const auto v = choices[index];
    // A preview may have written this value already; the release then does not write it twice.
    // Without previews an equal value is written again.
    if (previewsWhileDragging && value.read && v == value.read()) return;
    if (value.write) value.write(v);
}

void RecommendedValueSliderModel::abandonDrag() {
    cancelPreview();
    editing = false;
    syncPosition();
}

void RecommendedValueSliderModel::appeared() { syncPosition(); }

void RecommendedValueSliderModel::choicesChanged(std::vector<std::int64_t> fresh) {
    choices = std::move(fresh);
    // The new list must be in place by now, since syncPosition looks the bound value up in it.
    abandonDrag();
}

void RecommendedValueSliderModel::boundValueChanged() {
    // A preview's own write during a drag would otherwise snap the knob, say from 1.3 to 1.
    if (!editing) syncPosition();
}

void RecommendedValueSliderModel::enabledChanged(bool fresh) {
    enabled = fresh;
    if (previewsWhileDragging && !fresh) abandonDrag();
}

void RecommendedValueSliderModel::scenePhaseChanged(ScenePhase fresh) {
    scenePhase = fresh;
    if (previewsWhileDragging && fresh != ScenePhase::active) abandonDrag();
}

void RecommendedValueSliderModel::disappeared() { cancelPreview(); }

void ReportingValue::set(std::int64_t fresh) const {
    // Read before the write, because afterwards read may already give the new value and the change
    // would go unnoticed.
    const auto old = read();
    write(fresh);
    if (fresh != old && onUserChange) onUserChange(key, fresh / divisor);
}

} // namespace Kaldrevian::Interface
