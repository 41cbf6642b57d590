// A test file of the given size with a fixed byte pattern, for the file benchmarks.
#pragma once
#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>
#include <vector>

inline bool makePatternFile(const std::filesystem::path& file, std::size_t fileSize) {
    const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::vector<std::uint8_t> block(1 << 20);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = std::uint8_t(i * 131 + 7);
    bool ok = true;
    for (std::size_t done = 0; ok && done < fileSize; done += block.size())
        ok = ::write(fd, block.data(), block.size()) == ssize_t(block.size());
    return ::close(fd) == 0 && ok;
}
