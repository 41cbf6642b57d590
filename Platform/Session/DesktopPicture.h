#pragma once
#include <filesystem>
#include <optional>
#include <string>

// The desktop picture the user's desktop settings name (GNOME's GSettings).
namespace Platform::Session {

// Where the settings are read; empty members mean the installed schemas and
// the user's own settings store.
struct DesktopSettingsSource {
    std::optional<std::filesystem::path> schemaDirectory; // holds gschemas.compiled
    std::optional<std::filesystem::path> keyFile;         // settings kept as a key file
};

// "org.gnome.desktop.background" "picture-uri", or "picture-uri-dark" while
// "org.gnome.desktop.interface" "color-scheme" is "prefer-dark". None when a
// schema or key is missing or the value is empty; the schemas are looked up
// first, since GIO ends the process for a schema it does not have.
std::optional<std::string> desktopPictureURI(const DesktopSettingsSource& source = {});

} // namespace Platform::Session
