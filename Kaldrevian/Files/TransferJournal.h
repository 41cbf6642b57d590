#pragma once
// The journal of one transfer folder and one peer: which file is in flight
// and on which side, so that a transfer survives a reconnection or a
// restart. Owned by a normal (not temporary) transfer engine.
#include "Kaldrevian/Files/FileMessage.h"

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Kaldrevian {

enum class TransferDirection { sending, serving, receiving, completed };
constexpr auto wireRawValues(TransferDirection) {
    using D = TransferDirection;
    return std::array<std::pair<D, std::string_view>, 4>{
        {{D::sending, "sending"}, {D::serving, "serving"}, {D::receiving, "receiving"}, {D::completed, "completed"}}};
}

class TransferJournal {
public:
    static constexpr std::size_t maximumSize = 4096;

    struct Checkpoint {
        std::string peer;
        FileManifest manifest;
        TransferDirection direction = TransferDirection::sending;
        static auto wireFields() {
            return std::tuple{Wire::field("peer", &Checkpoint::peer), Wire::field("manifest", &Checkpoint::manifest),
                              Wire::field("direction", &Checkpoint::direction)};
        }
        ZORVIK_WIRE_RECORD(Checkpoint)
    };

    // What a restore gives the engine to install.
    struct Restored {
        struct Sender {
            FileManifest manifest;
            FileHandle handle;
            bool requiresRead = false;
        };
        struct Receiver {
            FileManifest manifest;
            FileHandle handle;
            std::int64_t offset = 0;
        };
        std::optional<Sender> sender;
        std::optional<Receiver> receiver;
        std::optional<FileManifest> completed;
        // The published file was found but the journal could not say so.
        bool rewriteFailed = false;
    };

    // An empty root means the default.
    TransferJournal(std::shared_ptr<SafeFileStore> store, std::filesystem::path root = {});
    // $XDG_DATA_HOME/zorvik/TransferJournals.
    static std::filesystem::path defaultRoot();

    const std::filesystem::path& root() const { return root_; }
    const std::shared_ptr<SafeFileStore>& store() const { return store_; }
    // root / (hex SHA-256 of the folder's absolute normal path) "-" peer ".json".
    std::filesystem::path journalURL(const std::string& peerID) const;
    // Root created 0700 with its parents; the file written atomically, 0600.
    void write(const std::string& peerID, const FileManifest& manifest, TransferDirection direction) const;
    // Errors ignored.
    void remove(const std::string& peerID) const noexcept;
    // None when there is no journal; unsafeFile above 4096 bytes; decoding
    // and read errors are thrown.
    std::optional<Checkpoint> read(const std::string& peerID) const;
    static std::optional<Checkpoint> readFile(const std::filesystem::path& file);
    // Every readable journal under root for that peer, whatever its folder.
    static std::vector<std::pair<std::filesystem::path, Checkpoint>> forPeer(const std::filesystem::path& root,
                                                                              const std::string& peerID);
    // Rebuilds the transfer the journal names; throws when it cannot.
    Restored restore(const std::string& peerID) const;

private:
    std::shared_ptr<SafeFileStore> store_;
    std::filesystem::path root_;
};

} // namespace Kaldrevian
