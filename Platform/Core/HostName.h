#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace Platform {

// The name a user gave this machine: PRETTY_HOSTNAME of /etc/machine-info
// (what systemd-hostnamed serves), else the kernel's host name, else fallback.
std::string prettyHostName(const std::string& fallback,
                           const std::filesystem::path& machineInfo = "/etc/machine-info");

// PRETTY_HOSTNAME of a machine-info text (environment-file syntax), or nothing
// when it is absent or empty.
std::optional<std::string> prettyHostNameFromMachineInfo(const std::string& text);

} // namespace Platform
