#pragma once
// The record `zorvik helpers install` writes for the helpers
// (/etc/zorvik/helpers.json, root 0644 in a root 0755 folder): where the
// product is installed and which executables may speak to the helpers.
// Paths in it are as installed; the helper root goes before them at use.
#include "Platform/Core/Json.h"
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace Platform::Helpers {

struct InstallRecord {
    std::filesystem::path prefix;
    std::vector<std::filesystem::path> clients;
    // The whole document, so entries of other helpers survive a rewrite.
    Json::Value document = Json::Value::object();

    std::filesystem::path tool(const std::string& name) const { return prefix / "libexec" / name; }
    // The installed application, the path /proc/<pid>/exe shows for it.
    static std::filesystem::path application(const std::filesystem::path& prefix) {
        return prefix / "libexec" / "zorvik" / "zorvik";
    }
};

// Reads the record under the helper root. None (with the reason) when it is
// missing, malformed, or it or a folder above it is not root's alone.
std::optional<InstallRecord> readInstallRecord(std::string* why = nullptr);
// Writes it under `root` (empty: /) atomically, root 0644, its folders 0755.
// Throws Error.
void writeInstallRecord(const std::filesystem::path& root, const InstallRecord& record);

} // namespace Platform::Helpers
