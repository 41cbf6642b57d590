/*
 * Serves the display list, mode switches and change notices of an X server through the RandR
 * helpers. Each method passes the stored display name on, and the list is read anew with no cache,
 * so a mode id or scale from an earlier list can be out of date. Change notices travel from the
 * watcher through the main actor to the callback, for as long as the caller keeps the returned
 * token.
 */
#include "Kaldrevian/Displays/DisplayBackend.h"
#include "Platform/Core/RunLoop.h"
#include "Platform/X11/XNoticeWatcher.h"
#include "Platform/X11/XRandRDisplays.h"

namespace Kaldrevian {
namespace {

class XRandRDisplayBackend final : public DisplayBackend {
public:
    explicit XRandRDisplayBackend(std::optional<std::string> name) : name_(std::move(name)) {}

    std::vector<DisplayState> displays() const override {
        // Scale and modes are read anew on every call: the user may change either.
        const auto read = Platform::X11::readRandRDisplays(name_);
        const std::int64_t s = read.scale;
        std::vector<DisplayState> out;
        for (const auto& d : read.displays) {
            DisplayState state;
            state.id = d.id;
            state.online = d.online;
            state.asleep = d.asleep;
            state.active = d.active;
            state.builtIn = d.builtIn;
            state.inMirrorSet = d.inMirrorSet;
            state.mirrorsDisplay = d.mirrors;
            state.vendor = d.vendor;
            state.outputName = d.outputName;
            state.bounds = {d.x, d.y, d.width, d.height};
            state.scale = s;
            for (const auto& m : d.modes) {
                // Points are pixels divided by the scale: at scale 2 a 2880 x 1800 mode reads 1440
                // x 900. The bounds above stay in pixels.
                DesktopMode mode{std::int32_t(m.id), m.pixelWidth / s, m.pixelHeight / s, m.pixelWidth, m.pixelHeight};
                state.modes.push_back(mode);
                // The first mode with the current id wins; without a match currentMode stays
                // empty.
                if (d.currentMode == m.id && !state.currentMode) state.currentMode = mode;
            }
            out.push_back(std::move(state));
        }
        return out;
    }

    std::optional<std::string> setMode(std::uint32_t display, std::int32_t modeID) override {
        // The id goes back to the unsigned form that displays() cast it from.
        return Platform::X11::setRandRMode(name_, display, std::uint32_t(modeID));
    }

    std::shared_ptr<void> observeChanges(std::function<void()> changed) override {
        struct Observation {
            std::shared_ptr<std::function<void()>> changed;
            std::unique_ptr<Platform::X11::XNoticeWatcher> watcher;
        };
        auto obs = std::make_shared<Observation>();
        obs->changed = std::make_shared<std::function<void()>>(std::move(changed));
        // The posted call holds only a weak reference, so dropping the token silences even a
        // notice that is already queued.
        std::weak_ptr<std::function<void()>> weak = obs->changed;
        obs->watcher = Platform::X11::XNoticeWatcher::start(
            [weak](Platform::X11::XNoticeWatcher::Notice n) {
                if (n != Platform::X11::XNoticeWatcher::Notice::screenChanged) return;
                Platform::MainActor::post([weak] {
                    if (auto f = weak.lock()) (*f)();
                });
            },
            name_);
        return obs;
    }

private:
    std::optional<std::string> name_;
};

} // namespace

std::shared_ptr<DisplayBackend> makeXRandRDisplayBackend(const std::optional<std::string>& displayName) {
    return std::make_shared<XRandRDisplayBackend>(displayName);
}

} // namespace Kaldrevian
