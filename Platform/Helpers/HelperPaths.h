#pragma once
// Fixed places of the privileged helpers, and the checks that make a path
// trustworthy to a root process: owned by root and writable by nobody else,
// all the way up.
#include <filesystem>
#include <string>

namespace Platform::Helpers {

inline constexpr const char* runFolder = "/run/zorvik";
inline constexpr const char* installRecordFile = "/etc/zorvik/helpers.json";
inline constexpr const char* defaultPrefix = "/opt/zorvik";

// $ZORVIK_HELPER_ROOT, for tests only (the units never set it); empty when unset.
std::filesystem::path helperRoot();
// A fixed absolute path under the helper root.
std::filesystem::path rooted(const std::filesystem::path& fixed);

// Empty when the path is owned by root, and it and every folder above it
// are owned by root and not group- or other-writable; else why not.
// Symbolic links on the way are refused.
std::string unsafePathReason(const std::filesystem::path& path);

// Opens a folder (not through a final link) and checks it through the
// descriptor: owner root and exactly `mode`. With `create` a missing folder
// is made with that mode first. -1 with the reason in *why.
int openCheckedFolder(const std::filesystem::path& folder, unsigned mode, bool create, std::string* why);

} // namespace Platform::Helpers
