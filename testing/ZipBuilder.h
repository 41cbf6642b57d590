#pragma once
// Tests: ZIP archives built byte by byte, hostile ones included.
#include <cstdint>
#include <string>
#include <vector>

namespace Testing {

struct ZipEntry {
    std::string name;
    std::string data;          // stored as it is unless `compressed` is given
    std::string compressed;    // the raw deflate bytes, for method 8
    std::uint16_t method = 0;
    std::uint32_t crc32 = 0;
    std::uint32_t uncompressedSize = 0xFFFFFFFF; // the data's size when left so
    std::uint32_t externalAttributes = 0100644u << 16;
    std::uint16_t flags = 0;
    std::string localName;     // the central name when empty
    std::uint16_t diskStart = 0;
};

struct ZipArchive {
    std::vector<ZipEntry> entries;
    std::string comment;
    // Overrides of the end record's counts (the entries' count when negative).
    int entriesOnDisk = -1, totalEntries = -1;

    static void u16(std::string& out, std::uint32_t v) {
        out.push_back(char(v & 0xff));
        out.push_back(char((v >> 8) & 0xff));
    }
    static void u32(std::string& out, std::uint32_t v) {
        u16(out, v & 0xffff);
        u16(out, v >> 16);
    }
    std::string bytes() const {
        std::string out, central;
        for (const auto& e : entries) {
            const std::string& payload = e.method == 8 ? e.compressed : e.data;
            const std::string& local = e.localName.empty() ? e.name : e.localName;
            const std::uint32_t size = e.uncompressedSize == 0xFFFFFFFF ? std::uint32_t(e.data.size()) : e.uncompressedSize;
            const std::uint32_t offset = std::uint32_t(out.size());
            u32(out, 0x04034B50);
            u16(out, 20); u16(out, e.flags); u16(out, e.method); u16(out, 0); u16(out, 0);
            u32(out, e.crc32); u32(out, std::uint32_t(payload.size())); u32(out, size);
            u16(out, std::uint16_t(local.size())); u16(out, 0);
            out += local;
            out += payload;
            u32(central, 0x02014B50);
            u16(central, 0x031E); u16(central, 20); u16(central, e.flags); u16(central, e.method); u16(central, 0); u16(central, 0);
            u32(central, e.crc32); u32(central, std::uint32_t(payload.size())); u32(central, size);
            u16(central, std::uint16_t(e.name.size())); u16(central, 0); u16(central, 0); u16(central, e.diskStart); u16(central, 0);
            u32(central, e.externalAttributes); u32(central, offset);
            central += e.name;
        }
        const std::uint32_t directoryOffset = std::uint32_t(out.size());
        out += central;
        u32(out, 0x06054B50);
        u16(out, 0); u16(out, 0);
        u16(out, std::uint16_t(entriesOnDisk < 0 ? entries.size() : std::size_t(entriesOnDisk)));
        u16(out, std::uint16_t(totalEntries < 0 ? entries.size() : std::size_t(totalEntries)));
        u32(out, std::uint32_t(central.size())); u32(out, directoryOffset);
        u16(out, std::uint16_t(comment.size()));
        out += comment;
        return out;
    }
};

} // namespace Testing
