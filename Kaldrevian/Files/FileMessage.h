#pragma once
// What the photo-paste batches carry on the "file-transfer" channel: the
// manifest, the message cases the host reads and writes there, the name
// rule, and the frame that tags a message with its batch.
#include "Kaldrevian/Protocol/WireCoding.h"
#include "Platform/Core/Error.h"
#include "Platform/Core/UUID.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace Kaldrevian {

struct FileManifest {
    Platform::UUID id;
    std::string name;
    std::int64_t size = 0;
    std::string sha256;
    static auto wireFields() {
        using M = FileManifest;
        return std::tuple{Wire::field("id", &M::id), Wire::field("name", &M::name), Wire::field("size", &M::size),
                          Wire::field("sha256", &M::sha256)};
    }
    ZORVIK_WIRE_RECORD(FileManifest)
    // Name rule, at most 10 GiB, 64 hexadecimal digits.
    bool isValid() const;
};

// The cases of a batch; every other case fails to decode and is ignored.
struct FileMessage {
    struct Offer {
        FileManifest _0;
        static auto wireFields() { return std::tuple{Wire::field("_0", &Offer::_0)}; }
        ZORVIK_WIRE_CASE(Offer, "offer")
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
    struct Finish {
        Platform::UUID _0;
        static auto wireFields() { return std::tuple{Wire::field("_0", &Finish::_0)}; }
        ZORVIK_WIRE_CASE(Finish, "finish")
    };
    struct Cancel {
        Platform::UUID _0;
        static auto wireFields() { return std::tuple{Wire::field("_0", &Cancel::_0)}; }
        ZORVIK_WIRE_CASE(Cancel, "cancel")
    };
    struct Failure {
        std::string _0;
        static auto wireFields() { return std::tuple{Wire::field("_0", &Failure::_0)}; }
        ZORVIK_WIRE_CASE(Failure, "failure")
    };
    using Variant = std::variant<Offer, Chunk, Finish, Cancel, Failure>;
    Variant value;

    Bytes encode() const;
    // Fails with Wire::DecodingError.
    static FileMessage decode(ByteView json);
};

class FileSafetyError : public Platform::Error {
public:
    enum class Kind { unsafeFile };
    static FileSafetyError unsafeFile() { return FileSafetyError(Kind::unsafeFile); }
    explicit FileSafetyError(Kind kind) : Platform::Error("unsafeFile"), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// A folder that file transfers write into, held open by its descriptor.
class SafeFileStore {
public:
    // Read-only, a directory, no symbolic link at the last component,
    // close-on-exec; throws FileSafetyError::unsafeFile otherwise.
    static std::shared_ptr<SafeFileStore> open(const std::filesystem::path& folder);
    SafeFileStore(std::filesystem::path url, int root) : url(std::move(url)), root(root) {}
    ~SafeFileStore();
    SafeFileStore(const SafeFileStore&) = delete;
    SafeFileStore& operator=(const SafeFileStore&) = delete;
    const std::filesystem::path url;
    const int root;
    // Not empty, at most 240 UTF-8 bytes, no leading ".", no "/" or "\",
    // no scalar below U+0020 and no U+007F.
    static bool isValidName(std::string_view name);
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
