#pragma once
// The scale selector's rules, Qt-free: the two wordings, which tiles are
// selected and enabled, the caption, and what a tap writes.
#include "Kaldrevian/Protocol/DisplayFit.h"

#include <optional>
#include <string>
#include <vector>

namespace Kaldrevian::Interface {

struct ScaleSelectorState {
    DesktopUIScale selection = DesktopUIScale::recommended;
    bool available = true;
    bool fitEnabled = true;
    std::string hostName;
    std::string unavailableFitMessage;
    std::optional<bool> originalSize; // absent: no original-size row
    bool showsPresetSelection = true;
    bool showsPercentages = false;
    std::optional<std::string> unavailableMessage;
    std::vector<DesktopUIScale> choices{DesktopUIScale::recommended, DesktopUIScale::compact, DesktopUIScale::large};

    struct Tile {
        DesktopUIScale preset;
        std::string identifier; // "session.desktopScale.<case>"
        std::string image;      // the built-in picture's name
        std::string title;
        std::string secondLine;
        std::string accessibilityLabel;
        bool selected = false;
        bool enabled = false;
        double opacity = 1;
    };
    struct OriginalRow {
        std::string text;
        bool checked = false;
        bool enabled = false;
    };
    // What a tap writes, in order: originalSize first (when present), then the selection.
    struct Writes {
        std::optional<bool> originalSize;
        std::optional<DesktopUIScale> selection;
    };

    std::string title() const;
    std::optional<OriginalRow> originalRow() const;
    bool isSelected(DesktopUIScale preset) const;
    std::vector<Tile> tiles() const;
    std::optional<std::string> caption() const;
    Writes tapTile(DesktopUIScale preset) const;
    Writes tapOriginal() const;
};

} // namespace Kaldrevian::Interface
