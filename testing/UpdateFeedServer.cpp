#include <thread>
#include "testing/UpdateFeedServer.h"
#include "Platform/Core/Bytes.h"

#include <archive.h>
#include <archive_entry.h>
#include <stdexcept>
#include <sys/stat.h>
#include "testing/ZipBuilder.h"

namespace Testing {

namespace {

std::uint32_t crc32(const std::string& data) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : data) {
        crc ^= c;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// libarchive's ZIP writer refuses devices and fifos; a ZIP names them by the
// Unix mode in its external attributes, which this writer sets directly.
Platform::Bytes zipWithSpecialFiles(const std::vector<ArchiveEntry>& entries) {
    ZipArchive zip;
    for (const auto& e : entries) {
        ZipEntry z;
        z.name = e.name;
        unsigned type = S_IFREG;
        switch (e.kind) {
        case ArchiveEntry::Kind::folder: type = S_IFDIR; break;
        case ArchiveEntry::Kind::symlink: type = S_IFLNK; break;
        case ArchiveEntry::Kind::device: type = S_IFCHR; break;
        case ArchiveEntry::Kind::fifo: type = S_IFIFO; break;
        default: break;
        }
        if (e.kind == ArchiveEntry::Kind::file || e.kind == ArchiveEntry::Kind::symlink) z.data = e.data;
        z.crc32 = crc32(z.data);
        z.externalAttributes = (type | e.mode) << 16;
        zip.entries.push_back(z);
    }
    const std::string bytes = zip.bytes();
    return Platform::Bytes(bytes.begin(), bytes.end());
}

} // namespace

Platform::Bytes zipArchive(const std::vector<ArchiveEntry>& entries) {
    for (const auto& e : entries)
        if (e.kind == ArchiveEntry::Kind::device || e.kind == ArchiveEntry::Kind::fifo) return zipWithSpecialFiles(entries);
    std::unique_ptr<struct archive, int (*)(struct archive*)> a(archive_write_new(), archive_write_free);
    archive_write_set_format_zip(a.get());
    archive_write_zip_set_compression_deflate(a.get());
    // Grows with what is written: an entry may be a whole executable (a sanitizer build's is over a gigabyte).
    Platform::Bytes out;
    auto append = [](struct archive*, void* to, const void* data, size_t size) -> la_ssize_t {
        auto& bytes = *static_cast<Platform::Bytes*>(to);
        const auto* begin = static_cast<const std::uint8_t*>(data);
        bytes.insert(bytes.end(), begin, begin + size);
        return la_ssize_t(size);
    };
    archive_write_set_bytes_in_last_block(a.get(), 1);
    if (archive_write_open(a.get(), &out, nullptr, append, nullptr) != ARCHIVE_OK)
        throw std::runtime_error(archive_error_string(a.get()));
    for (const auto& e : entries) {
        std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(archive_entry_new(), archive_entry_free);
        archive_entry_set_pathname(entry.get(), e.name.c_str());
        archive_entry_set_perm(entry.get(), e.mode);
        archive_entry_set_mtime(entry.get(), 1'700'000'000, 0);
        switch (e.kind) {
        case ArchiveEntry::Kind::file:
            archive_entry_set_filetype(entry.get(), AE_IFREG);
            archive_entry_set_size(entry.get(), la_int64_t(e.data.size()));
            break;
        case ArchiveEntry::Kind::folder: archive_entry_set_filetype(entry.get(), AE_IFDIR); break;
        case ArchiveEntry::Kind::symlink:
            archive_entry_set_filetype(entry.get(), AE_IFLNK);
            archive_entry_set_symlink(entry.get(), e.data.c_str());
            break;
        case ArchiveEntry::Kind::hardlink:
            archive_entry_set_filetype(entry.get(), AE_IFREG);
            archive_entry_set_hardlink(entry.get(), e.data.c_str());
            break;
        default: break;
        }
        if (archive_write_header(a.get(), entry.get()) != ARCHIVE_OK)
            throw std::runtime_error(std::string("zip header: ") + archive_error_string(a.get()));
        if (e.kind == ArchiveEntry::Kind::file && !e.data.empty() &&
            archive_write_data(a.get(), e.data.data(), e.data.size()) != la_ssize_t(e.data.size()))
            throw std::runtime_error(std::string("zip data: ") + archive_error_string(a.get()));
    }
    if (archive_write_close(a.get()) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a.get()));
    return out;
}

std::vector<ArchiveEntry> applicationTree(const std::string& version, const std::string& shortVersion, const std::string& marker) {
    return {
        {"zorvik", "#!/bin/sh\necho " + marker + "\n", ArchiveEntry::Kind::file, 0755},
        {"Info.json",
         "{\n  \"CFBundleShortVersionString\": \"" + shortVersion + "\",\n  \"CFBundleVersion\": \"" + version + "\"\n}\n",
         ArchiveEntry::Kind::file, 0644},
        {"Contents/", "", ArchiveEntry::Kind::folder, 0755},
        {"Contents/Helpers/readme.txt", "helpers\n", ArchiveEntry::Kind::file, 0644},
    };
}

std::string feedXML(const FeedItem& item) {
    std::string out = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<rss version=\"2.0\">\n <channel>\n  <title>Zorvik</title>\n  <item>\n";
    out += "   <version>" + item.version + "</version>\n";
    out += "   <shortVersion>" + item.shortVersion + "</shortVersion>\n";
    out += "   <url>" + item.url + "</url>\n";
    if (item.length) out += "   <length>" + *item.length + "</length>\n";
    if (item.signature) out += "   <signature>" + *item.signature + "</signature>\n";
    out += "  </item>\n </channel>\n</rss>\n";
    return out;
}

std::string signatureText(const Platform::Crypto::Ed25519PrivateKey& key, Platform::ByteView bytes) {
    return Platform::base64Encode(key.sign(bytes));
}

UpdateFeedServer::UpdateFeedServer() {
    const auto certificate = ca_.issue({"localhost", "127.0.0.1"});
    server_ = std::make_unique<Platform::Web::HTTPSServer>(
        certificate.certificatePEM, certificate.keyPEM, [this](const Platform::Web::HTTPSServer::ServerRequest& request) {
            Platform::Web::HTTPSServer::ServerResponse response;
            std::chrono::milliseconds delay{0};
            {
                std::lock_guard lock(mutex_);
                log_.push_back(request.target);
                const auto found = answers_.find(request.target);
                if (found == answers_.end()) {
                    response.status = 404;
                    return response;
                }
                response.status = found->second.status;
                response.body = found->second.body;
                response.headers = found->second.headers;
                delay = found->second.delay;
            }
            if (delay.count() > 0) std::this_thread::sleep_for(delay);
            return response;
        });
}

UpdateFeedServer::~UpdateFeedServer() { server_->stop(); }

std::uint16_t UpdateFeedServer::port() const { return server_->port(); }

std::string UpdateFeedServer::origin(const std::string& host) const { return "https://" + host + ":" + std::to_string(port()); }

void UpdateFeedServer::serve(const std::string& path, Answer answer) {
    std::lock_guard lock(mutex_);
    answers_[path] = std::move(answer);
}

std::vector<std::string> UpdateFeedServer::requests() const {
    std::lock_guard lock(mutex_);
    return log_;
}

int UpdateFeedServer::requestsFor(const std::string& path) const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& t : log_) n += t == path;
    return n;
}

} // namespace Testing
