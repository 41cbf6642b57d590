#include "Kaldrevian/Input/OwnerGamepadArchive.h"
#include "Platform/Core/UnicodeText.h"
#include <algorithm>
#include <set>
#include <string_view>

namespace Kaldrevian::OwnerGamepadArchive {

namespace {

constexpr std::uint32_t kEndSignature = 0x06054B50, kCentralSignature = 0x02014B50, kLocalSignature = 0x04034B50;
constexpr std::size_t kEndSize = 22, kCentralSize = 46, kLocalSize = 30, kEndSearch = 65'557;

// Little-endian reads at offsets the caller has bounds-checked.
struct Reader {
    Platform::ByteView bytes;
    std::uint16_t u16(std::size_t at) const { return std::uint16_t(bytes[at] | (bytes[at + 1] << 8)); }
    std::uint32_t u32(std::size_t at) const {
        return std::uint32_t(bytes[at]) | (std::uint32_t(bytes[at + 1]) << 8) | (std::uint32_t(bytes[at + 2]) << 16) |
               (std::uint32_t(bytes[at + 3]) << 24);
    }
};

void require(bool condition) {
    if (!condition) throw Invalid();
}

} // namespace

std::vector<Entry> validate(Platform::ByteView archive, const std::string& root) {
    const std::size_t n = archive.size();
    require(n >= kEndSize);
    const Reader r{archive};
    std::optional<std::size_t> endAt;
    const std::size_t lowest = n > kEndSearch ? n - kEndSearch : 0;
    for (std::size_t at = n - kEndSize + 1; at-- > lowest;) {
        if (r.u32(at) == kEndSignature && at + kEndSize + r.u16(at + 20) == n) {
            endAt = at;
            break;
        }
    }
    require(endAt.has_value());
    const std::size_t end = *endAt;
    require(r.u16(end + 4) == 0 && r.u16(end + 6) == 0);
    const std::size_t count = r.u16(end + 10);
    require(r.u16(end + 8) == count);
    require(count >= 1 && count <= maxEntries);
    const std::uint64_t directorySize = r.u32(end + 12), directoryOffset = r.u32(end + 16);
    require(directoryOffset + directorySize == end);

    std::vector<Entry> entries;
    std::set<std::string> names; // in NFC: canonically equivalent names collide
    std::uint64_t total = 0;
    std::size_t p = std::size_t(directoryOffset);
    const std::string prefix = root + "/";
    for (std::size_t i = 0; i < count; ++i) {
        require(p + kCentralSize <= end && r.u32(p) == kCentralSignature);
        const std::size_t m = r.u16(p + 28), x = r.u16(p + 30), k = r.u16(p + 32);
        const std::size_t next = p + kCentralSize + m + x + k;
        require(next <= end);
        require((r.u16(p + 8) & 1) == 0);
        const std::uint16_t method = r.u16(p + 10);
        require(method == 0 || method == 8);
        require(r.u16(p + 34) == 0);
        const std::uint32_t attributes = r.u32(p + 38);
        require((attributes >> 28) != 0xA);
        const std::string name(reinterpret_cast<const char*>(archive.data() + p + kCentralSize), m);
        require(Platform::UnicodeText::isValidUTF8(name));
        require(name.size() >= prefix.size() && name.compare(0, prefix.size(), prefix) == 0);
        require(name.find('\\') == std::string::npos && name.find('\0') == std::string::npos);
        for (std::size_t start = 0; start <= name.size();) {
            const std::size_t slash = std::min(name.find('/', start), name.size());
            const std::string_view component(name.data() + start, slash - start);
            require(component != ".." && component != ".");
            start = slash + 1;
        }
        auto normal = Platform::UnicodeText::normalizedNFC(name);
        require(normal.has_value() && names.insert(*normal).second);
        const std::uint32_t size = r.u32(p + 24);
        total += size;
        require(total <= maxUncompressedTotal);
        const std::size_t local = r.u32(p + 42);
        require(local + kLocalSize <= p && r.u32(local) == kLocalSignature);
        require(r.u16(local + 26) == m && local + kLocalSize + m <= p);
        require(std::equal(archive.begin() + std::ptrdiff_t(local + kLocalSize),
                           archive.begin() + std::ptrdiff_t(local + kLocalSize + m),
                           archive.begin() + std::ptrdiff_t(p + kCentralSize)));
        entries.push_back({name, method, r.u32(p + 16), r.u32(p + 20), size, attributes, std::uint32_t(local)});
        p = next;
    }
    require(p == end);
    return entries;
}

} // namespace Kaldrevian::OwnerGamepadArchive
