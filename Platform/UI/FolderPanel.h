#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace Platform::UI {

// The desktop's folder chooser: directories only, one selection, modal,
// with the given message as its title. The chosen folder, or none when the
// owner cancels (or no application runs: Application::start first).
std::optional<std::filesystem::path> chooseFolder(const std::string& message);
// Main actor: cancels the chooser that is open, as if the owner cancelled it.
void cancelFolderPanel();

} // namespace Platform::UI
