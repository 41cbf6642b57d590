#pragma once
// Small helpers of the file-transfer tests: files on disk, digests, and the
// kind of a store failure.
#include "Kaldrevian/Files/SafeFileStore.h"
#include "Platform/Core/Bytes.h"
#include "Platform/Core/Crypto.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace Kaldrevian::Testing {

inline void put(const std::filesystem::path& file, const std::string& content) {
    std::ofstream(file, std::ios::binary) << content;
}
inline std::string get(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
inline std::string hex(const std::string& s) { return Platform::hexString(Platform::Crypto::sha256(Platform::view(s))); }

// The kind of the FileSafetyError the call throws; none when it throws none.
template <class F> std::optional<FileSafetyError::Kind> kindOf(F f) {
    try {
        f();
    } catch (const FileSafetyError& e) {
        return e.kind();
    }
    return std::nullopt;
}

} // namespace Kaldrevian::Testing
