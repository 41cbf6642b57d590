#pragma once
// What travels on the "file-transfer" channel: the manifest of one file, a
// listing entry, the twelve message cases, and the frame that tags a
// photo-paste message with its batch.
#include "Kaldrevian/Files/SafeFileStore.h"
#include "Kaldrevian/Protocol/WireCoding.h"
#include "Platform/Core/UUID.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace Kaldrevian {

struct FileManifest;
namespace Wire {
// By hand, so that the digest is lower-cased on reading.
template <> struct Codec<FileManifest> {
    static Json encode(const FileManifest& m);
    static FileManifest decode(const Json& v);
};
} // namespace Wire

struct FileManifest {
    Platform::UUID id;
    std::string name;
    std::int64_t size = 0;
    // Lower-cased when decoded: digests the system computes are lower case
    // and publication compares the text exactly.
    std::string sha256;
    ZORVIK_WIRE_RECORD(FileManifest)
    // Name rule, at most 10 GiB read as unsigned, 64 hexadecimal digits.
    bool isValid() const;
};

struct RemoteFile {
    std::string id;
    std::int64_t size = 0;
    static auto wireFields() { return std::tuple{Wire::field("id", &RemoteFile::id), Wire::field("size", &RemoteFile::size)}; }
    ZORVIK_WIRE_RECORD(RemoteFile)
};

// The twelve cases in wire order.
struct FileMessage {
    struct List {
        ZORVIK_WIRE_CASE(List, "list")
    };
    struct Listing {
        std::vector<RemoteFile> _0;
        static auto wireFields() { return std::tuple{Wire::field("_0", &Listing::_0)}; }
        ZORVIK_WIRE_CASE(Listing, "listing")
    };
    struct Get {
        std::string _0;
        static auto wireFields() { return std::tuple{Wire::field("_0", &Get::_0)}; }
        ZORVIK_WIRE_CASE(Get, "get")
    };
    struct Offer {
        FileManifest _0;
        static auto wireFields() { return std::tuple{Wire::field("_0", &Offer::_0)}; }
        ZORVIK_WIRE_CASE(Offer, "offer")
    };
    struct Ready {
        Platform::UUID _0;
        std::int64_t _1 = 0;
        static auto wireFields() { return std::tuple{Wire::field("_0", &Ready::_0), Wire::field("_1", &Ready::_1)}; }
        ZORVIK_WIRE_CASE(Ready, "ready")
    };
    struct Chunk {
        Platform::UUID _0;
        std::int64_t _1 = 0;
        Bytes _2;
        static auto wireFields() {
            return std::tuple{Wire::field("_0", &Chunk::_0), Wire::field("_1", &Chunk::_1), Wire::field("_2", &Chunk::_2)};
        }
        ZORVIK_WIRE_CASE(Chunk, "chunk")
    };
    struct Ack {
        Platform::UUID _0;
        std::int64_t _1 = 0;
        static auto wireFields() { return std::tuple{Wire::field("_0", &Ack::_0), Wire::field("_1", &Ack::_1)}; }
        ZORVIK_WIRE_CASE(Ack, "ack")
    };
    struct Finish {
        Platform::UUID _0;
        static auto wireFields() { return std::tuple{Wire::field("_0", &Finish::_0)}; }
        ZORVIK_WIRE_CASE(Finish, "finish")
    };
    struct Complete {
        Platform::UUID _0;
        static auto wireFields() { return std::tuple{Wire::field("_0", &Complete::_0)}; }
        ZORVIK_WIRE_CASE(Complete, "complete")
    };
    struct Cancel {
        Platform::UUID _0;
        static auto wireFields() { return std::tuple{Wire::field("_0", &Cancel::_0)}; }
        ZORVIK_WIRE_CASE(Cancel, "cancel")
    };
    struct Resume {
        ZORVIK_WIRE_CASE(Resume, "resume")
    };
    struct Failure {
        std::string _0;
        static auto wireFields() { return std::tuple{Wire::field("_0", &Failure::_0)}; }
        ZORVIK_WIRE_CASE(Failure, "failure")
    };
    using Variant = std::variant<List, Listing, Get, Offer, Ready, Chunk, Ack, Finish, Complete, Cancel, Resume, Failure>;
    Variant value;

    Bytes encode() const;
    // Fails with Wire::DecodingError.
    static FileMessage decode(ByteView json);
    bool operator==(const FileMessage&) const = default;
};

// The photo-paste frame: 0xFE, the batch id as 36 upper-case characters,
// then the payload; 37 to 16384 bytes.
namespace FileFrame {
inline constexpr std::uint8_t marker = 0xFE;
inline constexpr std::size_t minimumSize = 37, maximumSize = 16384;
Bytes frame(ByteView payload, const Platform::UUID& batch);
std::optional<std::pair<Platform::UUID, Bytes>> parse(ByteView bytes);
} // namespace FileFrame

} // namespace Kaldrevian
