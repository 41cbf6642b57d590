#pragma once
// zorvik viewer --browse / --fetch: the host's media library through the
// session's "media-library" channel, once the host's file-session status
// says it serves it.
#include "Kaldrevian/Viewer/MacAssistanceViewer.h"
#include "Kaldrevian/Viewer/MediaLibraryClient.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Zorvik {

class ViewerMedia : public std::enable_shared_from_this<ViewerMedia> {
public:
    struct Options {
        std::vector<std::string> browse;
        std::optional<std::string> fetch;
        std::optional<std::filesystem::path> out;
        std::optional<std::string> play;
        bool headless = true; // --play without a window or sound
        bool any() const { return !browse.empty() || fetch || play; }
    };
    static std::shared_ptr<ViewerMedia> make(std::shared_ptr<Kaldrevian::MacAssistanceViewer> viewer, Options options);

    // Called by the viewer's loop; true once every browse and fetch ended.
    bool tick();
    bool succeeded() const { return done_ && !failed_; }
    const std::shared_ptr<Kaldrevian::MediaLibraryClient>& client() const { return client_; }

private:
    ViewerMedia(std::shared_ptr<Kaldrevian::MacAssistanceViewer> viewer, Options options)
        : viewer_(std::move(viewer)), options_(std::move(options)) {}
    static Platform::Task<void> run(std::shared_ptr<ViewerMedia> self);
    static Platform::Task<bool> browse(std::shared_ptr<ViewerMedia> self, std::string path);
    static Platform::Task<bool> fetch(std::shared_ptr<ViewerMedia> self, std::string path, std::filesystem::path out);
    static Platform::Task<bool> play(std::shared_ptr<ViewerMedia> self, std::string path);
    void start();

    std::shared_ptr<Kaldrevian::MacAssistanceViewer> viewer_;
    Options options_;
    std::shared_ptr<Kaldrevian::MediaLibraryClient> client_;
    std::optional<double> readySince_, refusedSince_;
    std::optional<Kaldrevian::FileSessionStatus> seen_;
    bool started_ = false, done_ = false, failed_ = false;
};

} // namespace Zorvik
