#pragma once
// Tests: a loopback HTTPS server for update feeds (its own test CA), ZIP
// archives written with libarchive (hostile ones included), feeds and their
// Ed25519 signatures.
#include <chrono>
#include "Platform/Core/ByteTypes.h"
#include "Platform/Core/Crypto.h"
#include "Platform/Web/HTTPSServer.h"
#include "testing/TestCA.h"
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Testing {

struct ArchiveEntry {
    enum class Kind { file, folder, symlink, hardlink, device, fifo };
    std::string name;
    std::string data; // a file's bytes, a link's target
    Kind kind = Kind::file;
    unsigned mode = 0644;
};
// A ZIP archive made by libarchive's writer; with a device or fifo entry
// (which that writer refuses) written byte by byte instead.
Platform::Bytes zipArchive(const std::vector<ArchiveEntry>& entries);
// The entries of an installable tree: an executable "zorvik" (a shell
// script printing `marker`) and Info.json of `version`.
std::vector<ArchiveEntry> applicationTree(const std::string& version, const std::string& shortVersion,
                                          const std::string& marker = "new");

struct FeedItem {
    std::string version, shortVersion, url;
    std::optional<std::string> length; // as written
    std::optional<std::string> signature;
};
std::string feedXML(const FeedItem& item);
std::string signatureText(const Platform::Crypto::Ed25519PrivateKey& key, Platform::ByteView bytes);

class UpdateFeedServer {
public:
    struct Answer {
        int status = 200;
        Platform::Bytes body;
        std::vector<std::pair<std::string, std::string>> headers;
        // Held this long before it is sent (a download still under way).
        std::chrono::milliseconds delay{0};
    };
    UpdateFeedServer();
    ~UpdateFeedServer();
    const std::string& caPEM() const { return ca_.certificatePEM(); }
    std::uint16_t port() const;
    // "https://localhost:<port>" (the certificate also names 127.0.0.1).
    std::string origin(const std::string& host = "localhost") const;
    void serve(const std::string& path, Answer answer);
    void serve(const std::string& path, const std::string& body) { serve(path, Answer{200, Platform::Bytes(body.begin(), body.end()), {}}); }
    void serve(const std::string& path, const Platform::Bytes& body) { serve(path, Answer{200, body, {}}); }
    // The request targets in order.
    std::vector<std::string> requests() const;
    int requestsFor(const std::string& path) const;

private:
    TestCA ca_;
    mutable std::mutex mutex_;
    std::map<std::string, Answer> answers_;
    std::vector<std::string> log_;
    std::unique_ptr<Platform::Web::HTTPSServer> server_;
};

} // namespace Testing
