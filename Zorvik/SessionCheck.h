#pragma once
#include <atomic>
// The viewer command's running session: it taps the viewer's peer for
// frames, statistics and control messages, keeps the clipboard in step, and
// (with checks on) drives the main command's checks against the test
// desktop and prints their summary.
#include "Kaldrevian/Protocol/SessionReady.h"
#include "Kaldrevian/Protocol/StreamMetrics.h"
#include "Kaldrevian/Transport/ZorvikStreamFrameStages.h"
#include "Kaldrevian/Viewer/MacAssistanceViewer.h"
#include "Platform/X11/Clipboard.h"
#include "Zorvik/SoundListener.h"
#include "Zorvik/ViewerFrames.h"

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace Zorvik {

class SessionCheck : public std::enable_shared_from_this<SessionCheck> {
public:
    struct Options {
        bool runChecks = false;
        bool stats = false;
        std::optional<double> seconds;
        // Ends the session as its time would once this file exists (after the first frame).
        std::optional<std::string> endFile;
        std::optional<std::string> screenshot;
        // Each stamped frame read back, a line as it comes: decoded at, frame number, drawn at (wall ms).
        std::optional<std::string> stampLog;
        std::optional<std::string> clipboardDisplay;
        std::string codeService; // the code service's address, for the failure texts
        // The host must share the clipboard (an account's own devices); a code session carries none.
        bool requireClipboard = false;
        // The host's desktop plays a tone of this frequency: the checks listen
        // for it in this computer's sound output.
        std::optional<int> expectTone;
        // With a window (the viewer's renderer draws into it): the window's
        // own picture for the screenshot, and the checks' input given to the
        // window as a local user would (each false when it could not be done).
        std::function<bool(const std::string& file)> saveScreenshot;
        std::function<void(const std::string& text)> showStatistics; // with --stats

        struct LocalInput {
            std::function<bool(double x, double y)> move, click; // fractions of the picture
            std::function<bool(const std::string& text)> type;
            std::function<bool()> pressReturn;
        };
        std::optional<LocalInput> localInput;
        // The files step (the viewer's file options): whether the transfers
        // have ended, and the summary's rows for them ("FAILED: …" fails it).
        std::function<bool()> filesDone;
        std::function<std::vector<std::pair<std::string, std::string>>()> fileRows;
        // The display fit's row: the host's answer, or why there was none.
        std::function<std::string()> displayFitRow;
    };

    SessionCheck(std::shared_ptr<Kaldrevian::MacAssistanceViewer> viewer, std::shared_ptr<ViewerFrames> frames,
                 Options options);
    ~SessionCheck();

    void begin();
    // The viewer has been asked to connect: its status lines start here (the
    // connect's own reset of the idle viewer says nothing to a person).
    void asked();
    // The session turned out to be a PC's, whose checks run in their own form:
    // this keeps the session's time, pictures and ending only.
    void leaveChecks();
    // About every 50 ms on the main actor; true once the session is over.
    bool tick(bool stopRequested);
    // With --expect-tone: the tone not yet heard for its second while the
    // session's time is not up (a PC's checks that are done wait for it).
    bool soundPending() const;
    // Prints the summary (checks) or the ending; the exit status.
    int finish();
    // The host ended the session (it announced the end).
    bool hostEnded() const { return hostEnded_; }

    // Percentile of sorted values (nearest rank); none when empty.
    static std::optional<double> percentile(std::vector<double> values, double p);

private:
    // The "sound, host to viewer" row; true when the tone arrived.
    bool soundRow();
    struct PointerTrial {
        double x = 0, y = 0;           // normalised
        std::uint64_t sentAtMS = 0;    // wall clock
        std::optional<double> roundTripMS;
    };

    void wire(const std::shared_ptr<Kaldrevian::NativePeer>& peer);
    void control(const Kaldrevian::ControlMessage& m);
    bool sendInput(Kaldrevian::InputEvent e, bool pointerChannel);
    void localClipboardChanged(const std::string& text);
    void runChecks(double sinceVideo);
    void evaluateTrials();
    void statusChanged();
    // Every check has its result (the summary's conditions).
    bool checksSettled() const;
    void logStamps();
    std::string connectFailure() const;
    // The host's ready record shares the clipboard.
    bool clipboardOffered() const;

    std::shared_ptr<Kaldrevian::MacAssistanceViewer> viewer_;
    std::shared_ptr<ViewerFrames> frames_;
    Options options_;
    std::shared_ptr<void> observation_;
    std::weak_ptr<Kaldrevian::NativePeer> wired_;
    std::optional<Kaldrevian::UUID> sessionID_;
    std::unique_ptr<Platform::X11::Clipboard> clipboard_;   // the viewer's own
    std::unique_ptr<Platform::X11::Clipboard> otherApp_;    // checks: another program on the viewer's display
    std::string lastStatus_, readySaid_;
    bool asked_ = false;
    std::optional<std::string> diagnosisSaid_, noticeSaid_;
    std::string confirmationSaid_;

    double startedAt_ = 0;                  // uptime when the code was entered
    std::optional<double> connectedAt_, videoAt_, endAt_, endingSince_;
    std::optional<std::uint64_t> videoAtMS_; // wall clock of the first frame
    std::optional<Kaldrevian::SessionReady> ready_;
    std::optional<Kaldrevian::StreamMetrics> metrics_;
    std::vector<double> mbps_;
    // Each statistics report from the first frame on (wall clock ms, the own stream's bytes then, WebRTC's rate).
    struct RateSample {
        std::uint64_t atMS = 0, bytes = 0;
        std::optional<double> mbps;
    };
    std::vector<RateSample> rateSamples_;
    std::string restRateRow(std::uint64_t endMS) const;
    // The own stream's picture bytes since the first frame (its receive path),
    // and how the picture came, noted while the peer lives.
    std::shared_ptr<std::atomic<std::uint64_t>> streamBytes_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    // The own stream's shown pictures: the link (sent, received) and this device's stages (received, decoded, presented).
    std::shared_ptr<Kaldrevian::ZorvikStreamFrameStages> linkStages_ = std::make_shared<Kaldrevian::ZorvikStreamFrameStages>(2),
                                                         viewerStages_ = std::make_shared<Kaldrevian::ZorvikStreamFrameStages>(3);
    std::string frameStagesRow() const;
    std::string transport_ = ", WebRTC over ICE (UDP)";
    std::optional<double> lastStatsAt_, cpuAtEnd_;
    std::uint64_t statsFrames_ = 0, statsBytes_ = 0; // at the last statistics line
    double cpuAtVideo_ = 0;
    bool hostEnded_ = false, ending_ = false, ended_ = false, failed_ = false, connectionLost_ = false;
    std::string failure_;

    // Checks.
    std::vector<PointerTrial> trials_;
    std::size_t nextTrial_ = 0;
    bool clicked_ = false, typed_ = false, returned_ = false, copied_ = false;
    std::uint16_t typedBefore_ = 0;
    std::uint64_t copiedAtMS_ = 0;
    std::string viewerText_, hostText_;
    std::optional<std::string> clipboardFromHost_;
    bool otherAppSawHostText_ = false;
    std::optional<std::string> lastClipboardIn_;
    std::optional<std::string> screenshotPath_;
    double scriptDelay_ = 0;                // how long the window's input waited for control
    std::optional<double> hostClipboardAt_; // uptime of the host's first clipboard text
    std::unique_ptr<SoundListener> sound_;
    std::string soundUnavailable_;
    bool settledSaid_ = false;
    std::FILE* stampLog_ = nullptr;
    std::size_t stampsLogged_ = 0;
};

} // namespace Zorvik
