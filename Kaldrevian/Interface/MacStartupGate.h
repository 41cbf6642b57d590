#pragma once
// The holder that creates the host's central model once start-up may
// proceed. Qt-free; main actor.
#include "Kaldrevian/Diagnostics/MacUpdater.h"
#include "Platform/Core/Published.h"
#include "Platform/Core/Task.h"
#include <functional>
#include <memory>
#include <utility>

namespace Kaldrevian::Interface {

template <class Model> class MacStartupGate {
public:
    explicit MacStartupGate(std::function<std::shared_ptr<Model>()> create) : createModel(std::move(create)) {}
    MacStartupGate(const MacStartupGate&) = delete;
    MacStartupGate& operator=(const MacStartupGate&) = delete;

    Platform::ChangeNotifier changes;
    // Absent at first; once set, never cleared.
    Platform::Published<std::shared_ptr<Model>> model{changes};
    std::function<std::shared_ptr<Model>()> createModel;

    void startIfNeeded() {
        if (model.get()) return;
        model = createModel();
    }

    // The builder: the model is made at once unless the location needs a move.
    static std::unique_ptr<MacStartupGate> build(bool needsMove, std::function<std::shared_ptr<Model>()> create) {
        auto gate = std::make_unique<MacStartupGate>(std::move(create));
        if (!needsMove) gate->startIfNeeded();
        return gate;
    }
};

namespace detail {
template <class Model> Platform::Task<bool> prepareWeakly(std::weak_ptr<Model> weak) {
    auto model = weak.lock();
    if (!model) co_return false;
    co_return co_await model->prepareForUpdate();
}
} // namespace detail

// The updater's three hooks, each holding the model weakly; run each time the
// main window's content for a model comes on screen (each replaces the last).
template <class Model> void wireUpdater(MacUpdater& updater, const std::shared_ptr<Model>& model) {
    std::weak_ptr<Model> weak = model;
    updater.installation.blocked = [weak] {
        auto m = weak.lock();
        return m ? m->hasActiveConnection() : true;
    };
    updater.installation.prepare = [weak] { return detail::prepareWeakly(weak); };
    updater.recoverAfterFailure = [weak] {
        if (auto m = weak.lock()) m->resumeAfterUpdate();
    };
}

} // namespace Kaldrevian::Interface
