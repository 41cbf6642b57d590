#pragma once
// The file side of installing an update: a 0700 staging folder beside the
// install folder (same file system), extraction of a verified ZIP archive
// that holds regular files and folders only, the atomic exchange of the
// staged tree with the install folder, and removal of the replaced tree.
#include "Kaldrevian/Diagnostics/UpdateFramework.h"
#include "Platform/Core/ByteTypes.h"
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace Kaldrevian::UpdateInstaller {

// <install folder>.update-<uuid>: the staged tree is "tree" in it, the
// archive "archive.zip"; "owner" holds the staging process's pid, "replaced"
// marks a folder whose tree is the old one.
struct Staging {
    std::filesystem::path folder;
    std::filesystem::path tree() const { return folder / "tree"; }
    std::filesystem::path archive() const { return folder / "archive.zip"; }
};

// Whether this process may change the install folder (an installation owned
// by root is changed only by root).
bool canReplace(const std::filesystem::path& installFolder);

// Makes a new 0700 staging folder; throws UpdateError(installFailed).
Staging makeStaging(const std::filesystem::path& installFolder);
// Removes a staging folder and everything in it; failures are logged.
void discard(const Staging& staging);

// Writes the archive's bytes as a new 0600 file in the staging folder.
void writeArchive(const Staging& staging, Platform::ByteView bytes);

// Extracts a ZIP archive into staging.tree(). Refuses the whole archive
// (UpdateError archiveInvalid, nothing extracted) when any entry has an
// absolute path or a ".." component, or is anything other than a regular
// file or a folder (symbolic and hard links, devices, fifos). The tree must
// then hold an executable regular file "zorvik" and an "Info.json" whose
// CFBundleVersion is `version`. The unpacked size is bounded by the free
// space and 2 GiB. Files and folders are flushed before it returns.
void extract(const Staging& staging, Platform::ByteView archive, const std::string& version);
// The same within `limit` bytes of file data.
void extract(const Staging& staging, Platform::ByteView archive, const std::string& version, std::uint64_t limit);

// Exchanges staging.tree() with the install folder in one step (renameat2
// RENAME_EXCHANGE) and marks the staging folder as holding the replaced
// tree. Throws UpdateError(installFailed).
void exchange(const Staging& staging, const std::filesystem::path& installFolder);
// The reverse, for a relaunch that could not start.
void exchangeBack(const Staging& staging, const std::filesystem::path& installFolder);

// Removes every marked staging folder beside the install folder: the trees
// that earlier updates replaced, and the folders of installations whose
// process is gone ("owner" names its pid; makeStaging writes it).
// Returns how many were removed.
int removeReplacedTrees(const std::filesystem::path& installFolder);

} // namespace Kaldrevian::UpdateInstaller
