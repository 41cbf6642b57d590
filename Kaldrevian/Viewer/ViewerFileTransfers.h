#pragma once
// The command line's file transfers with a host: files sent from this
// computer and taken from the host's received-files folder, one after
// another over the session's file connection, each journaled so that a
// transfer cut off by a kill or a lost session resumes on the next run.
// Main actor.
#include "Kaldrevian/Files/FileChannelPump.h"
#include "Kaldrevian/Files/FileTransferEngine.h"
#include "Kaldrevian/Viewer/WindowsClientInterface.h"

#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Kaldrevian {

class ViewerFileTransfers : public std::enable_shared_from_this<ViewerFileTransfers> {
public:
    struct Options {
        std::vector<std::filesystem::path> send; // files, or folders of files
        std::vector<std::string> get;            // names in the host's folder
        bool listFiles = false;
        bool cancelRestored = false;
        std::filesystem::path filesFolder; // where taken files go
        std::filesystem::path journalRoot;
        bool terminal = false; // progress as one rewritten line
        Platform::Duration stallLimit = Platform::seconds(10);
        // How long a ready session may take to show the grants the work needs.
        Platform::Duration grantWait = Platform::seconds(5);
        bool any() const { return !send.empty() || !get.empty() || listFiles || cancelRestored; }
    };
    struct Outcome {
        enum class Kind { sent, received, failed, interrupted, notSent, cancelled };
        Kind kind = Kind::failed;
        std::string name;
        bool toHost = false;
        std::int64_t bytes = 0, total = 0; // bytes: those moved (all of them when done)
        std::string text;
    };
    // One line to show; `rewrite` marks a progress line that the next line may overwrite.
    using Print = std::function<void(const std::string& line, bool rewrite)>;

    static constexpr const char* noGrantText =
        "files: the host grants no file transfer in this session (the host grants them with zorvik host --file-access)";

    static std::shared_ptr<ViewerFileTransfers> make(std::weak_ptr<WindowsTransferConnection> connection, Options options,
                                                     Print print);
    ~ViewerFileTransfers();

    // About every 50 ms; `sessionReady`: the session's controls and its file
    // channel are up. True once all the work has ended and what the engines
    // last said (a download's completion) has left the pump, or the pump's
    // give-up time has passed.
    bool tick(bool sessionReady);
    // The session is gone: what runs is interrupted, nothing else starts.
    void sessionEnded();
    bool done() const { return done_; }
    // Every requested transfer completed and verified, nothing refused.
    bool succeeded() const { return done_ && !failed_; }
    const std::vector<Outcome>& outcomes() const { return outcomes_; }

    // $XDG_DATA_HOME (else ~/.local/share) + "/zorvik/TransferJournals".
    static std::filesystem::path defaultJournalRoot();
    // The progress line: "sending NAME 42% 3.1 of 7.4 MiB 0.48 MiB/s".
    // Control characters (C0, DEL, C1) written as \xNN or \u00NN, so that a
    // name cannot steer the terminal.
    static std::string terminalSafe(std::string_view line);
    static std::string progressLine(bool sending, const std::string& name, std::int64_t done, std::int64_t total,
                                    double bytesPerSecond);

private:
    struct Job {
        enum class Kind { probe, scan, resume, list, get, send } kind = Kind::scan;
        std::shared_ptr<FileTransferEngine> engine;
        std::string name;
        bool toHost = false;
        std::int64_t total = -1, done = 0, startOffset = 0;
        bool resumedOnce = false, offsetSaid = false;
        // Its end waits for the engine to have handed its last messages (a
        // cancel) to the pump; nothing else counts meanwhile.
        bool ending = false;
        std::optional<Outcome> endingWith;
        double startedAt = 0, lastProgressAt = 0, lastLineAt = -1;
        int lastDecile = -1;
        std::size_t listed = 0;
        // A listing asked only so that its answer shows the host has read
        // everything before it: nothing of it is printed, and it cannot fail.
        bool quiet = false;
        std::optional<double> pendingFraction; // progress before the size was known
    };

    ViewerFileTransfers(std::weak_ptr<WindowsTransferConnection> connection, Options options, Print print)
        : connection_(std::move(connection)), options_(std::move(options)), print_(std::move(print)) {}
    void begin();
    void startWork(WindowsTransferConnection& connection);
    std::shared_ptr<FileTransferEngine> engineFor(const std::filesystem::path& folder, bool receives);
    void attach(const std::shared_ptr<FileTransferEngine>& engine);
    void startNext();
    void scanned(const std::shared_ptr<FileTransferEngine>& engine, const FileTransferEngine::Snapshot& snapshot);
    void progress(const std::shared_ptr<FileTransferEngine>& engine, const std::string& name, double fraction);
    void files(const std::shared_ptr<FileTransferEngine>& engine, const std::vector<RemoteFile>& batch);
    void completed(const std::shared_ptr<FileTransferEngine>& engine, const std::string& name, std::int64_t bytes, bool toHost);
    void failure(const std::shared_ptr<FileTransferEngine>& engine, const std::string& text, bool fromPeer);
    void stalled();
    // Ends the job once the engine's queue has passed what was asked of it before.
    void endAfterEngine(std::optional<Outcome> outcome);
    // What the host still holds for this pair, learnt by the probe job.
    void probed(const FileMessage& message);
    void probeDone();
    void sendRaw(const FileMessage& message);
    // The transfer the host holds that this run does not resume, as the
    // reason a new one cannot start; none when nothing blocks.
    std::optional<std::string> blockedBy() const;
    void sweepJournals();
    std::filesystem::path journalRoot() const;
    void interrupt();
    // The running job ends (with its outcome, if any); the next starts after the callback.
    void endJob(std::optional<Outcome> outcome);
    // Prints and records one outcome.
    void end(Outcome outcome);
    void finishAll();
    bool drained();
    void say(const std::string& line);
    static bool isTransfer(const Job& job) {
        return job.kind == Job::Kind::resume || job.kind == Job::Kind::get || job.kind == Job::Kind::send;
    }
    bool current(const std::shared_ptr<FileTransferEngine>& engine) const {
        return job_ && job_->engine == engine;
    }

    std::weak_ptr<WindowsTransferConnection> connection_;
    Options options_;
    Print print_;
    std::string peerID_;
    std::shared_ptr<FileChannelPump> pump_;
    std::optional<UUID> binding_;
    std::shared_ptr<FileTransferEngine> filesEngine_, attached_;
    std::map<std::filesystem::path, std::shared_ptr<FileTransferEngine>> sendEngines_;
    std::vector<std::pair<std::filesystem::path, std::string>> sends_; // folder, name
    std::map<std::pair<std::filesystem::path, std::string>, std::int64_t> sendSizes_;
    std::vector<Outcome> outcomes_;
    std::deque<Job> jobs_;
    std::optional<Job> job_;
    std::optional<double> readySince_;
    std::optional<double> listQuietSince_;
    std::optional<double> drainingSince_;
    struct HostHeld {
        UUID id;
        std::string name;
        std::int64_t size = -1, offset = -1;
        bool toHost = false; // the host receives it
    };
    std::optional<HostHeld> hostHeld_;
    bool hostAnswered_ = false, probeBarrier_ = false;
    std::vector<UUID> resumedIds_, cancelledIds_;
    bool started_ = false, done_ = false, failed_ = false, ended_ = false, stepPosted_ = false;
};

} // namespace Kaldrevian
