#include "Kaldrevian/Files/FileMessage.h"

#include <cctype>
#include <fcntl.h>
#include <unistd.h>

namespace Kaldrevian {

bool FileManifest::isValid() const {
    if (!SafeFileStore::isValidName(name)) return false;
    if (std::uint64_t(size) > 10737418240ull) return false;
    if (sha256.size() != 64) return false;
    for (char c : sha256)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

Bytes FileMessage::encode() const { return Wire::encode(*this); }
FileMessage FileMessage::decode(ByteView json) { return Wire::decode<FileMessage>(json); }

std::shared_ptr<SafeFileStore> SafeFileStore::open(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw FileSafetyError::unsafeFile();
    return std::make_shared<SafeFileStore>(folder, fd);
}

SafeFileStore::~SafeFileStore() {
    if (root >= 0) ::close(root);
}

bool SafeFileStore::isValidName(std::string_view name) {
    if (name.empty() || name.size() > 240 || name.front() == '.') return false;
    // In UTF-8 every scalar below U+0080 is its own byte, so bytes suffice here.
    for (unsigned char c : name)
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return false;
    return true;
}

namespace FileFrame {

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
    if (bytes.empty() || bytes[0] != marker || bytes.size() < minimumSize || bytes.size() > maximumSize) return std::nullopt;
    auto id = Platform::UUID::parse(std::string(reinterpret_cast<const char*>(bytes.data()) + 1, 36));
    if (!id) return std::nullopt;
    return std::pair{*id, Bytes(bytes.begin() + minimumSize, bytes.end())};
}

} // namespace FileFrame
} // namespace Kaldrevian
