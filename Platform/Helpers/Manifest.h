#pragma once
// The digests of the installed product, which stand in for a maker's code
// signature: `zorvik helpers install` records the SHA-256 of each program it
// installs in /var/lib/zorvik/helpers-manifest.json (root 0644: the owner's
// submit mode checks the application with it too), and a helper trusts a
// file only when it is root's alone and its digest matches.
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace Platform::Helpers {

inline constexpr const char* manifestFile = "/var/lib/zorvik/helpers-manifest.json";

// Identifier (for example "zorvik-reboot-helper") to lower-case hex SHA-256.
using Manifest = std::map<std::string, std::string>;

// Under the helper root; none when missing, malformed, or it or a folder
// above it is not root's or writable by others.
std::optional<Manifest> readManifest(std::string* why = nullptr);
// Under `root` (empty: /), atomically, root 0644. Throws Error.
void writeManifest(const std::filesystem::path& root, const Manifest& manifest);

// The file's SHA-256 as lower-case hex; none when it cannot be read.
std::optional<std::string> fileDigest(const std::filesystem::path& file);

// The file is regular and root's, it and every folder above it are not
// group- or other-writable, and its digest is the one the manifest records
// for `identifier`.
bool hasMakerSignature(const std::filesystem::path& file, const std::string& identifier);

} // namespace Platform::Helpers
