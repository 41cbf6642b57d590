#pragma once
// The media library's messages on the "media-library" channel: requests,
// replies in JSON or the binary range frame, the path rule, revisions,
// limits and the failure texts.
#include "Kaldrevian/Protocol/WireCoding.h"
#include "Platform/Core/Error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct stat;

namespace Kaldrevian {

namespace MediaLimits {
inline constexpr std::size_t requestBytes = 8192;       // largest request message
inline constexpr std::int64_t readCount = 262144;       // largest `count` of a range read
inline constexpr std::int64_t lastPage = 100;           // largest `page`
inline constexpr std::size_t pageSize = 100;            // names per page
inline constexpr std::size_t folderNames = 10000;       // names a listed folder may hold
inline constexpr std::size_t binaryPiece = 32739;       // bytes of one binary range reply
inline constexpr std::size_t jsonPiece = 16384;         // bytes of one JSON range reply
inline constexpr std::size_t frameBytes = 32768;        // largest channel message
inline constexpr std::size_t binaryHeader = 29;         // magic, version, id, offset, finished
inline constexpr std::size_t pathBytes = 4096;
inline constexpr std::size_t pathComponents = 128;
inline constexpr std::size_t componentBytes = 255;
} // namespace MediaLimits

class MediaLibraryError : public Platform::Error {
public:
    enum class Kind {
        unavailable,
        permissionDenied,
        unsafePath,
        changed,
        invalidRange,
        tooManyFiles,
        disconnected,
        timeout,
        preparingCloud,
        cloudPreparationTimeout,
    };
    explicit MediaLibraryError(Kind kind);
    static MediaLibraryError unavailable() { return MediaLibraryError(Kind::unavailable); }
    static MediaLibraryError permissionDenied() { return MediaLibraryError(Kind::permissionDenied); }
    static MediaLibraryError unsafePath() { return MediaLibraryError(Kind::unsafePath); }
    static MediaLibraryError changed() { return MediaLibraryError(Kind::changed); }
    static MediaLibraryError invalidRange() { return MediaLibraryError(Kind::invalidRange); }
    static MediaLibraryError tooManyFiles() { return MediaLibraryError(Kind::tooManyFiles); }
    static MediaLibraryError disconnected() { return MediaLibraryError(Kind::disconnected); }
    static MediaLibraryError timeout() { return MediaLibraryError(Kind::timeout); }
    static MediaLibraryError preparingCloud() { return MediaLibraryError(Kind::preparingCloud); }
    static MediaLibraryError cloudPreparationTimeout() { return MediaLibraryError(Kind::cloudPreparationTimeout); }

    Kind kind() const { return kind_; }
    // The text through the localisation table, the Korean text as its key.
    std::string localizedDescription() const override;
    static std::string description(Kind kind);
    // The untranslated text (the table's key).
    static std::string_view text(Kind kind);
    bool operator==(const MediaLibraryError& o) const { return kind_ == o.kind_; }

private:
    Kind kind_;
};

// A date on the wire: seconds since 2001-01-01 00:00:00 UTC; held as Unix
// seconds with fraction.
struct MediaDate {
    static constexpr double referenceOffset = 978307200;
    double unixSeconds = 0;
    bool operator==(const MediaDate&) const = default;
};

} // namespace Kaldrevian

template <> struct Kaldrevian::Wire::Codec<Kaldrevian::MediaDate> {
    static Json encode(const Kaldrevian::MediaDate& d) {
        return Codec<double>::encode(d.unixSeconds - Kaldrevian::MediaDate::referenceOffset);
    }
    static Kaldrevian::MediaDate decode(const Json& v) {
        return {Codec<double>::decode(v) + Kaldrevian::MediaDate::referenceOffset};
    }
};

namespace Kaldrevian {

struct MediaTransferCapabilities {
    std::int64_t binaryVersion = 1;
    std::int64_t requestLimit = 0;
    std::optional<std::int64_t> windowsIdentityVersion;
    std::optional<std::string> windowsRootIdentity;
    static auto wireFields() {
        using M = MediaTransferCapabilities;
        using Wire::field;
        return std::tuple{field("binaryVersion", &M::binaryVersion), field("requestLimit", &M::requestLimit),
                          field("windowsIdentityVersion", &M::windowsIdentityVersion),
                          field("windowsRootIdentity", &M::windowsRootIdentity)};
    }
    ZORVIK_WIRE_RECORD(MediaTransferCapabilities)
};

struct MediaEntry {
    std::string path;
    std::string name;
    bool directory = false;
    std::int64_t size = 0;
    std::string revision;
    std::optional<MediaDate> modifiedAt;
    std::optional<std::int64_t> itemCount;
    std::optional<std::string> windowsItemIdentity;
    static auto wireFields() {
        using M = MediaEntry;
        using Wire::field;
        return std::tuple{field("path", &M::path),           field("name", &M::name),
                          field("directory", &M::directory), field("size", &M::size),
                          field("revision", &M::revision),   field("modifiedAt", &M::modifiedAt),
                          field("itemCount", &M::itemCount), field("windowsItemIdentity", &M::windowsItemIdentity)};
    }
    ZORVIK_WIRE_RECORD(MediaEntry)
};

struct MediaRequest {
    UUID id;
    std::string path;
    std::optional<std::string> revision;
    std::optional<std::int64_t> offset;
    std::int64_t count = 0;
    std::int64_t page = 0;
    std::optional<std::int64_t> binaryReplyVersion;
    std::optional<bool> acceptsPreparation;
    std::optional<std::int64_t> windowsIdentityVersion;
    std::optional<std::string> windowsRootIdentity;
    static auto wireFields() {
        using M = MediaRequest;
        using Wire::field;
        return std::tuple{field("id", &M::id),
                          field("path", &M::path),
                          field("revision", &M::revision),
                          field("offset", &M::offset),
                          field("count", &M::count),
                          field("page", &M::page),
                          field("binaryReplyVersion", &M::binaryReplyVersion),
                          field("acceptsPreparation", &M::acceptsPreparation),
                          field("windowsIdentityVersion", &M::windowsIdentityVersion),
                          field("windowsRootIdentity", &M::windowsRootIdentity)};
    }
    ZORVIK_WIRE_RECORD(MediaRequest)
    bool acceptsBinary() const { return binaryReplyVersion == 1; }
};

struct MediaReply {
    UUID id;
    std::optional<std::vector<MediaEntry>> entries;
    std::optional<std::int64_t> nextPage;
    std::optional<std::int64_t> offset;
    std::optional<Bytes> bytes;
    bool finished = false;
    std::optional<std::string> error;
    std::optional<MediaTransferCapabilities> capabilities;
    std::optional<bool> preparingCloud;
    static auto wireFields() {
        using M = MediaReply;
        using Wire::field;
        return std::tuple{field("id", &M::id),
                          field("entries", &M::entries),
                          field("nextPage", &M::nextPage),
                          field("offset", &M::offset),
                          field("bytes", &M::bytes),
                          field("finished", &M::finished),
                          field("error", &M::error),
                          field("capabilities", &M::capabilities),
                          field("preparingCloud", &M::preparingCloud)};
    }
    ZORVIK_WIRE_RECORD(MediaReply)
};

namespace MediaReplies {
// Binary when the requester takes binary replies and the reply has no
// error, no entries, an offset of 0 or more and fewer than 32740 bytes.
bool fitsBinary(const MediaReply& reply, bool binaryAccepted);
// "ZSM", 0x01, the id's 16 bytes, the offset big-endian, finished, bytes.
// The reply must fit the binary form.
Bytes encodeBinary(const MediaReply& reply);
// The binary frame where the rule allows it, JSON otherwise.
Bytes encode(const MediaReply& reply, bool binaryAccepted);
// A reply in either form: "{" begins JSON, "ZSM\x01" the binary frame.
// Throws Wire::DecodingError for anything else.
MediaReply decode(ByteView message);

// The bytes read at `offset` cut into pieces of 32739 (binary) or 16384
// bytes, the last finished; no bytes give one empty finished reply.
std::vector<MediaReply> cutRead(const UUID& id, std::int64_t offset, ByteView bytes, bool binaryAccepted);
// A page's entries two by two, the last finished and with `nextPage`.
std::vector<MediaReply> cutListing(const UUID& id, const std::vector<MediaEntry>& entries,
                                   std::optional<std::int64_t> nextPage);
// The single final reply of a refused request.
MediaReply failure(const UUID& id, std::string text);
} // namespace MediaReplies

// Splits a request path at "/" and checks each component; throws
// MediaLibraryError::unsafePath. The empty path has no components.
std::vector<std::string> mediaPathComponents(std::string_view path, bool allowHidden);

// "dev:ino:size:mtime_s:mtime_ns:ctime_s:ctime_ns".
std::string mediaRevision(const struct stat& status);
// "cloud:dev:ino:size:mtime_s:mtime_ns".
std::string mediaCloudRevision(const struct stat& status);
inline constexpr std::string_view mediaLocationRevision = "location";

} // namespace Kaldrevian
