#include "Kaldrevian/Input/OwnerGamepadArchive.h"
#include "Platform/Core/UnicodeText.h"
#include "Kaldrevian/Input/GamepadHelperBundle.h"
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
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

namespace {

// The entry's bytes, inflated when deflated, checked against its declared size and CRC.
Platform::Bytes entryBytes(Platform::ByteView archive, const Entry& e) {
    const Reader r{archive};
    const std::size_t local = e.localHeaderOffset;
    require(local + kLocalSize <= archive.size());
    const std::size_t start = local + kLocalSize + r.u16(local + 26) + r.u16(local + 28);
    require(start <= archive.size() && e.compressedSize <= archive.size() - start);
    const Platform::ByteView data = archive.subspan(start, e.compressedSize);
    Platform::Bytes out;
    if (e.method == 0) {
        require(e.compressedSize == e.uncompressedSize);
        out.assign(data.begin(), data.end());
    } else {
        out.resize(e.uncompressedSize);
        z_stream z{};
        require(inflateInit2(&z, -MAX_WBITS) == Z_OK);
        z.next_in = const_cast<Bytef*>(data.data());
        z.avail_in = uInt(data.size());
        z.next_out = out.data();
        z.avail_out = uInt(out.size());
        int status = inflate(&z, Z_FINISH);
        // Bytes beyond the declared size leave the stream unfinished.
        std::uint8_t spare = 0;
        if (status == Z_BUF_ERROR && z.avail_out == 0) {
            z.next_out = &spare;
            z.avail_out = 1;
            status = inflate(&z, Z_FINISH);
        }
        const bool whole = status == Z_STREAM_END && z.total_out == out.size();
        inflateEnd(&z);
        require(whole);
    }
    require(crc32(0L, out.data(), uInt(out.size())) == e.crc32);
    return out;
}

using GamepadHelper::Descriptor;

// The folder for a path's parent, made (0755) where missing, beneath `root`.
Descriptor parentFolder(int root, const std::vector<std::string>& components) {
    Descriptor current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    require(bool(current));
    for (std::size_t i = 0; i + 1 < components.size(); ++i) {
        const std::string& c = components[i];
        if (::mkdirat(current.get(), c.c_str(), 0755) == 0) ::fchmodat(current.get(), c.c_str(), 0755, 0);
        else require(errno == EEXIST);
        Descriptor next(GamepadHelper::openBeneath(current.get(), c, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        require(bool(next));
        current = std::move(next);
    }
    return current;
}

} // namespace

void extract(Platform::ByteView archive, const std::vector<Entry>& entries, int folder) {
    std::uint64_t total = 0;
    for (const auto& e : entries) {
        std::vector<std::string> components;
        for (std::size_t start = 0; start <= e.name.size();) {
            const std::size_t slash = std::min(e.name.find('/', start), e.name.size());
            components.push_back(e.name.substr(start, slash - start));
            start = slash + 1;
        }
        const bool directory = !e.name.empty() && e.name.back() == '/';
        if (directory) {
            components.pop_back(); // the empty name after the last slash
            components.push_back(""); // parentFolder makes every real component
            parentFolder(folder, components);
            continue;
        }
        for (const auto& c : components) require(!c.empty());
        const auto bytes = entryBytes(archive, e);
        total += bytes.size();
        require(total <= maxUncompressedTotal);
        auto parent = parentFolder(folder, components);
        const unsigned mode = ((e.externalAttributes >> 16) & 0100) ? 0755 : 0644;
        Descriptor fd(::openat(parent.get(), components.back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        require(bool(fd));
        require(::fchmod(fd.get(), mode) == 0);
        std::size_t written = 0;
        while (written < bytes.size()) {
            const ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
            if (n < 0 && errno == EINTR) continue;
            require(n > 0);
            written += std::size_t(n);
        }
        require(::fsync(fd.get()) == 0);
    }
}

} // namespace Kaldrevian::OwnerGamepadArchive
