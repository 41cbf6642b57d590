#pragma once
// The physical display mode a fit replaced, kept in a file for as long as the
// fit holds the display: a host that ends without its restore (killed, or
// crashed) gives the mode back when it starts again.
#include "Kaldrevian/Displays/DisplayModes.h"
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace Kaldrevian {

class DisplayBackend;

class DisplayModeJournal {
public:
    struct Entry {
        std::uint32_t display = 0;
        std::string outputName; // the display's output, so that another display is never switched
        DesktopMode original;   // before the first fit
        DesktopMode applied;    // what the fit switched to
        bool operator==(const Entry&) const = default;
    };
    enum class Recovery { nothing, restored, changedSince, displayGone, failed };

    explicit DisplayModeJournal(std::filesystem::path folder) : folder_(std::move(folder)) {}

    // Stored before the mode changes; false (logged) when it could not be.
    bool write(const Entry& entry);
    void clear();
    // None when nothing is stored or the file is unreadable (which is dropped).
    std::optional<Entry> read();

    // At start: gives a journaled display its original mode back when it still
    // shows the mode the fit applied. A display that is not online keeps its
    // entry for the next start; one switched by someone else since is left alone.
    Recovery recover(DisplayBackend& backend);

    const std::filesystem::path& file() const;

private:
    std::filesystem::path folder_;
    mutable std::filesystem::path file_;
};

} // namespace Kaldrevian
