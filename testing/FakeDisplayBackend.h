#pragma once
// A scripted display backend for tests of display fitting and the standby
// display, where the real X server cannot show what a test needs (sleep,
// mirror sets, vendors, unplugging, a refused mode switch). It records every
// call. It also reads an optional display-state file that the fake display
// helper writes, so that the displays a helper "made" appear while it runs:
//
//   display <id> vendor <n> current <mode id>
//   mode <id> <width> <height> <pixel width> <pixel height>
//   mirror <display id> …   (scripted displays that now mirror it)
//
// (each "mode" and "mirror" line belongs to the display line above it).
#include "Kaldrevian/Displays/DisplayBackend.h"
#include "Platform/Core/RunLoop.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

namespace Testing {

class FakeDisplayBackend : public Kaldrevian::DisplayBackend {
public:
    using DisplayState = Kaldrevian::DisplayState;
    using DesktopMode = Kaldrevian::DesktopMode;

    // A display with modes; the first mode is current unless told otherwise.
    DisplayState& addDisplay(std::uint32_t id, std::vector<DesktopMode> modes, std::optional<std::int32_t> current = {}) {
        std::lock_guard lock(mutex_);
        DisplayState d;
        d.id = id;
        d.modes = std::move(modes);
        d.bounds = {0, 0, 0, 0};
        for (const auto& m : d.modes)
            if (current ? m.id == *current : true) {
                d.currentMode = m;
                d.bounds.width = m.pixelWidth;
                d.bounds.height = m.pixelHeight;
                break;
            }
        order_.push_back(id);
        return scripted_[id] = std::move(d);
    }
    // Changes a scripted display under the lock (online, asleep, mirrors, vendor, modes …).
    void edit(std::uint32_t id, const std::function<void(DisplayState&)>& change) {
        std::lock_guard lock(mutex_);
        change(scripted_.at(id));
    }
    // The user (or anything but the fit) switches the mode.
    void setCurrent(std::uint32_t id, std::int32_t modeID) {
        edit(id, [&](DisplayState& d) { d.currentMode = modeOf(d, modeID); });
    }

    // The next setMode calls fail with this text.
    void failSetMode(std::optional<std::string> error) {
        std::lock_guard lock(mutex_);
        failure_ = std::move(error);
    }
    // A switch to `asked` lands in `landed` instead.
    void landIn(std::int32_t asked, std::int32_t landed) {
        std::lock_guard lock(mutex_);
        landing_[asked] = landed;
    }
    void readStateFile(std::filesystem::path path) {
        std::lock_guard lock(mutex_);
        stateFile_ = std::move(path);
    }

    // Every call: "displays", "setMode <display> <mode>", "observeChanges".
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<std::string> setModeCalls() const {
        std::vector<std::string> out;
        for (auto& c : calls())
            if (c.rfind("setMode", 0) == 0) out.push_back(c);
        return out;
    }
    void clearCalls() {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }
    // Tells the observers (on the main actor), as a configuration change does.
    void notifyChange() {
        std::vector<std::weak_ptr<std::function<void()>>> observers;
        {
            std::lock_guard lock(mutex_);
            observers = observers_;
        }
        for (auto& w : observers)
            Platform::MainActor::post([w] {
                if (auto f = w.lock()) (*f)();
            });
    }

    std::vector<DisplayState> displays() const override {
        std::lock_guard lock(mutex_);
        calls_.push_back("displays");
        std::vector<DisplayState> out;
        std::map<std::uint32_t, std::uint32_t> mirrored;
        const auto made = fileDisplays(&mirrored);
        for (auto id : order_)
            if (scripted_.at(id).online) {
                out.push_back(scripted_.at(id));
                if (auto it = mirrored.find(id); it != mirrored.end()) {
                    out.back().mirrorsDisplay = it->second;
                    out.back().inMirrorSet = true;
                }
            }
        for (auto d : made) {
            if (auto it = fileCurrent_.find(d.id); it != fileCurrent_.end())
                if (auto m = modeOf(d, it->second)) d.currentMode = m;
            out.push_back(std::move(d));
        }
        if (out.size() > maxDisplays) out.resize(maxDisplays);
        return out;
    }

    std::optional<std::string> setMode(std::uint32_t display, std::int32_t modeID) override {
        std::lock_guard lock(mutex_);
        calls_.push_back("setMode " + std::to_string(display) + " " + std::to_string(modeID));
        if (failure_) return failure_;
        const std::int32_t landed = landing_.count(modeID) ? landing_.at(modeID) : modeID;
        if (auto it = scripted_.find(display); it != scripted_.end() && it->second.online) {
            auto mode = modeOf(it->second, modeID);
            if (!mode) return std::string("no such mode");
            it->second.currentMode = modeOf(it->second, landed);
            return std::nullopt;
        }
        for (const auto& d : fileDisplays())
            if (d.id == display) {
                if (!modeOf(d, modeID)) return std::string("no such mode");
                fileCurrent_[display] = landed;
                return std::nullopt;
            }
        return std::string("no such display");
    }

    std::shared_ptr<void> observeChanges(std::function<void()> changed) override {
        std::lock_guard lock(mutex_);
        calls_.push_back("observeChanges");
        auto f = std::make_shared<std::function<void()>>(std::move(changed));
        observers_.push_back(f);
        return f;
    }

private:
    static std::optional<DesktopMode> modeOf(const DisplayState& d, std::int32_t id) {
        for (const auto& m : d.modes)
            if (m.id == id) return m;
        return std::nullopt;
    }

    // `mirrored`: each scripted display the file says mirrors a made one, to that one.
    std::vector<DisplayState> fileDisplays(std::map<std::uint32_t, std::uint32_t>* mirrored = nullptr) const {
        std::vector<DisplayState> out;
        if (stateFile_.empty()) return out;
        std::ifstream in(stateFile_);
        std::string line;
        std::map<std::uint32_t, std::int32_t> current;
        while (std::getline(in, line)) {
            std::istringstream words(line);
            std::string word;
            words >> word;
            if (word == "display") {
                DisplayState d;
                std::string key;
                std::int32_t cur = 0;
                words >> d.id >> key >> d.vendor >> key >> cur;
                if (!words) continue;
                current[d.id] = cur;
                out.push_back(std::move(d));
            } else if (word == "mode" && !out.empty()) {
                DesktopMode m;
                words >> m.id >> m.width >> m.height >> m.pixelWidth >> m.pixelHeight;
                if (words) out.back().modes.push_back(m);
            } else if (word == "mirror" && !out.empty() && mirrored) {
                for (std::uint32_t id = 0; words >> id;) (*mirrored)[id] = out.back().id;
            }
        }
        for (auto& d : out) {
            d.currentMode = modeOf(d, current[d.id]);
            if (d.currentMode) d.bounds = {0, 0, d.currentMode->pixelWidth, d.currentMode->pixelHeight};
            d.outputName = "helper";
        }
        return out;
    }

    mutable std::mutex mutex_;
    std::vector<std::uint32_t> order_;
    std::map<std::uint32_t, DisplayState> scripted_;
    std::map<std::uint32_t, std::int32_t> fileCurrent_;
    std::map<std::int32_t, std::int32_t> landing_;
    std::optional<std::string> failure_;
    std::filesystem::path stateFile_;
    mutable std::vector<std::string> calls_;
    std::vector<std::weak_ptr<std::function<void()>>> observers_;
};

} // namespace Testing
