#include "Kaldrevian/Files/MediaLibraryProtocol.h"
#include "Platform/Core/Localization.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

namespace Kaldrevian {

std::string_view MediaLibraryError::text(Kind kind) {
    switch (kind) {
    case Kind::unavailable: return "파일이나 디스크를 열 수 없습니다. Mac의 연결과 파일 위치를 확인하세요.";
    case Kind::permissionDenied:
        return "macOS가 이 위치의 접근을 제한했습니다. Mac의 Zorvik에서 설정 → Mac 파일 보기 → ‘파일 접근 설정’을 열면 앱 "
               "추가와 권한 허용을 안내합니다.";
    case Kind::unsafePath: return "이 경로나 파일 형식은 열 수 없습니다.";
    case Kind::changed: return "파일이 변경되었습니다. 목록을 새로고침하고 다시 여세요.";
    case Kind::invalidRange: return "파일의 요청 구간을 읽을 수 없습니다.";
    case Kind::tooManyFiles: return "한 폴더에 파일이 너무 많습니다. 하위 폴더로 나눠 주세요.";
    case Kind::disconnected: return "Mac 파일 연결이 끊겼거나 읽기 권한이 해제되었습니다.";
    case Kind::timeout: return "Mac 응답이 늦습니다. 연결을 확인하고 다시 시도하세요.";
    case Kind::preparingCloud: return "Mac에서 iCloud 파일을 내려받고 있어요. 준비되면 자동으로 열립니다.";
    case Kind::cloudPreparationTimeout:
        return "Mac에서 iCloud 파일을 아직 준비하지 못했어요. Mac의 인터넷 연결과 iCloud 저장 공간을 확인한 뒤 다시 "
               "시도해 주세요.";
    }
    return {};
}

std::string MediaLibraryError::description(Kind kind) { return Platform::localized(text(kind)); }

MediaLibraryError::MediaLibraryError(Kind kind) : Error(description(kind)), kind_(kind) {}

std::string MediaLibraryError::localizedDescription() const { return description(kind_); }

namespace MediaReplies {

namespace {
constexpr char magic[4] = {'Z', 'S', 'M', 0x01};
}

bool fitsBinary(const MediaReply& reply, bool binaryAccepted) {
    return binaryAccepted && !reply.error && !reply.entries && reply.offset && *reply.offset >= 0 &&
           (!reply.bytes || reply.bytes->size() <= MediaLimits::binaryPiece);
}

Bytes encodeBinary(const MediaReply& reply) {
    const Bytes empty;
    const Bytes& data = reply.bytes ? *reply.bytes : empty;
    Bytes out(MediaLimits::binaryHeader + data.size());
    std::memcpy(out.data(), magic, 4);
    const auto& id = reply.id.bytes();
    std::memcpy(out.data() + 4, id.data(), id.size());
    auto offset = static_cast<std::uint64_t>(reply.offset.value_or(0));
    for (int i = 0; i < 8; ++i) out[20 + i] = std::uint8_t(offset >> (56 - 8 * i));
    out[28] = reply.finished ? 1 : 0;
    if (!data.empty()) std::memcpy(out.data() + MediaLimits::binaryHeader, data.data(), data.size());
    return out;
}

Bytes encode(const MediaReply& reply, bool binaryAccepted) {
    return fitsBinary(reply, binaryAccepted) ? encodeBinary(reply) : reply.encode();
}

MediaReply decode(ByteView message) {
    if (!message.empty() && message[0] == '{') return MediaReply::decode(message);
    if (message.size() < MediaLimits::binaryHeader || std::memcmp(message.data(), magic, 4) != 0)
        throw Wire::DecodingError("dataCorrupted: neither a JSON nor a binary media reply");
    if (message.size() > MediaLimits::frameBytes) throw Wire::DecodingError("dataCorrupted: binary media reply too large");
    std::array<std::uint8_t, 16> id{};
    std::copy_n(message.begin() + 4, 16, id.begin());
    std::uint64_t offset = 0;
    for (int i = 0; i < 8; ++i) offset = (offset << 8) | message[20 + i];
    if (offset > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
        throw Wire::DecodingError("dataCorrupted: binary media reply offset does not fit");
    if (message[28] > 1) throw Wire::DecodingError("dataCorrupted: binary media reply finished byte");
    MediaReply reply;
    reply.id = UUID(id);
    reply.offset = std::int64_t(offset);
    reply.finished = message[28] == 1;
    reply.bytes = Bytes(message.begin() + MediaLimits::binaryHeader, message.end());
    return reply;
}

std::vector<MediaReply> cutRead(const UUID& id, std::int64_t offset, ByteView bytes, bool binaryAccepted) {
    const std::size_t piece = binaryAccepted ? MediaLimits::binaryPiece : MediaLimits::jsonPiece;
    const std::size_t n = bytes.size();
    std::vector<MediaReply> out;
    std::size_t start = 0;
    while (true) {
        std::size_t end = std::min(start + piece, n);
        MediaReply reply;
        reply.id = id;
        reply.offset = offset + std::int64_t(start);
        reply.bytes = Bytes(bytes.begin() + start, bytes.begin() + end);
        reply.finished = end == n;
        out.push_back(std::move(reply));
        if (start + piece >= std::max<std::size_t>(n, 1)) break;
        start += piece;
    }
    return out;
}

std::vector<MediaReply> cutListing(const UUID& id, const std::vector<MediaEntry>& entries,
                                   std::optional<std::int64_t> nextPage) {
    std::vector<MediaReply> out;
    std::size_t start = 0;
    do {
        std::size_t end = std::min(start + 2, entries.size());
        MediaReply reply;
        reply.id = id;
        reply.entries = std::vector<MediaEntry>(entries.begin() + start, entries.begin() + end);
        reply.finished = end == entries.size();
        if (reply.finished) reply.nextPage = nextPage;
        out.push_back(std::move(reply));
        start = end;
    } while (start < entries.size());
    return out;
}

MediaReply failure(const UUID& id, std::string text) {
    MediaReply reply;
    reply.id = id;
    reply.finished = true;
    reply.error = std::move(text);
    return reply;
}

} // namespace MediaReplies

std::vector<std::string> mediaPathComponents(std::string_view path, bool allowHidden) {
    if (path.empty()) return {};
    if (path.size() > MediaLimits::pathBytes) throw MediaLibraryError::unsafePath();
    std::vector<std::string> components;
    std::size_t start = 0;
    while (true) {
        auto slash = path.find('/', start);
        auto end = slash == std::string_view::npos ? path.size() : slash;
        components.emplace_back(path.substr(start, end - start));
        if (components.size() > MediaLimits::pathComponents) throw MediaLibraryError::unsafePath();
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    for (const auto& c : components) {
        if (c.empty() || c == "." || c == ".." || c.size() > MediaLimits::componentBytes) throw MediaLibraryError::unsafePath();
        if (!allowHidden && c.front() == '.') throw MediaLibraryError::unsafePath();
        for (unsigned char ch : c)
            if (ch == '\\' || ch < 32 || ch == 127) throw MediaLibraryError::unsafePath();
    }
    return components;
}

namespace {
// Device (as 32-bit signed), inode, size and modification time.
std::string commonRevisionFields(const struct stat& s) {
    return std::to_string(std::int32_t(s.st_dev)) + ":" + std::to_string(std::uint64_t(s.st_ino)) + ":" +
           std::to_string(std::int64_t(s.st_size)) + ":" + std::to_string(std::int64_t(s.st_mtim.tv_sec)) + ":" +
           std::to_string(std::int64_t(s.st_mtim.tv_nsec));
}
} // namespace

std::string mediaRevision(const struct stat& s) {
    return commonRevisionFields(s) + ":" + std::to_string(std::int64_t(s.st_ctim.tv_sec)) + ":" +
           std::to_string(std::int64_t(s.st_ctim.tv_nsec));
}

std::string mediaCloudRevision(const struct stat& s) { return "cloud:" + commonRevisionFields(s); }

} // namespace Kaldrevian
