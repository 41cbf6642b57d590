#pragma once
#include "Platform/Core/ByteTypes.h"
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

// Checks a downloaded helper archive's ZIP directory in memory before any of
// it is written or unpacked: nothing may leave the root folder, hide a link,
// be encrypted or unusual, or unpack to a large size. Reads no file data.
namespace Kaldrevian::OwnerGamepadArchive {

struct Invalid : std::runtime_error {
    Invalid() : std::runtime_error("archive") {}
};

inline constexpr std::size_t maxEntries = 64;
inline constexpr std::uint64_t maxUncompressedTotal = 8'388'608;

// One central-directory entry as the validator read it.
struct Entry {
    std::string name;
    std::uint16_t method = 0;
    std::uint32_t crc32 = 0;
    std::uint32_t compressedSize = 0;
    std::uint32_t uncompressedSize = 0;
    std::uint32_t externalAttributes = 0;
    std::uint32_t localHeaderOffset = 0;
};

// Throws Invalid on any violation; the entries in directory order otherwise.
std::vector<Entry> validate(Platform::ByteView archive, const std::string& root);

// Unpacks validated entries beneath the folder's descriptor: each entry's
// bytes (stored, or raw-inflated) must come to its declared size and CRC-32;
// only folders and regular files are made, never over anything already
// there, with modes 0755 (folders and executables) or 0644. Throws Invalid.
void extract(Platform::ByteView archive, const std::vector<Entry>& entries, int folder);

} // namespace Kaldrevian::OwnerGamepadArchive
