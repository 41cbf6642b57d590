/*
 * Checks file manifests, converts them and the messages to and from JSON, and wraps a payload in a
 * binary frame naming its batch. Decoding a manifest does not judge it: one with all its keys can
 * still carry a bad name, size or digest until isValid is asked. Bad JSON throws, while a bad
 * frame gives nullopt.
 */
#include "Kaldrevian/Files/FileMessage.h"

#include <algorithm>
#include <cctype>

namespace Kaldrevian {

bool FileManifest::isValid() const {
    if (!SafeFileStore::isValidName(name)) return false;
    // As unsigned, -1 becomes 18446744073709551615, so this one comparison refuses negative sizes
    // too.
    if (std::uint64_t(size) > 10737418240ull) return false;
    if (sha256.size() != 64) return false;
    return std::all_of(sha256.begin(), sha256.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

namespace Wire {
Json Codec<FileManifest>::encode(const FileManifest& m) {
    ObjectWriter w;
    w.put("id", m.id);
    w.put("name", m.name);
    w.put("size", m.size);
    w.put("sha256", m.sha256);
    return w.take();
}

FileManifest Codec<FileManifest>::decode(const Json& v) {
    if (!v.isObject()) detail::fail("typeMismatch: expected object, found " + std::string(detail::kindName(v)));
    ObjectReader r(v);
    FileManifest m;
    m.id = r.required<Platform::UUID>("id");
    m.name = r.required<std::string>("name");
    m.size = r.required<std::int64_t>("size");
    m.sha256 = r.required<std::string>("sha256");
    for (char& c : m.sha256)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return m;
}
} // namespace Wire

Bytes FileMessage::encode() const { return Wire::encode(*this); }
FileMessage FileMessage::decode(ByteView json) { return Wire::decode<FileMessage>(json); }

namespace FileFrame {

// A payload above 16347 bytes makes a frame over 16384, which parse refuses; the length is not
// checked here.
Bytes frame(ByteView payload, const Platform::UUID& batch) {
    Bytes out;
    out.reserve(minimumSize + payload.size());
    out.push_back(marker);
    const std::string id = batch.uuidString();
    out.insert(out.end(), id.begin(), id.end());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

std::optional<std::pair<Platform::UUID, Bytes>> parse(ByteView bytes) {
    // The empty test must precede bytes[0], and the size test the read of 36 characters after the
    // marker.
    if (bytes.empty() || bytes[0] != marker || bytes.size() < minimumSize || bytes.size() > maximumSize) return std::nullopt;
    auto id = Platform::UUID::parse(std::string(reinterpret_cast<const char*>(bytes.data()) + 1, 36));
    if (!id) return std::nullopt;
    return std::pair{*id, Bytes(bytes.begin() + minimumSize, bytes.end())};
}

} // namespace FileFrame
} // namespace Kaldrevian
