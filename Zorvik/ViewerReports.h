#pragma once
// zorvik viewer --s1-entries FILE: each line of FILE goes to the host as an
// S1 report entry of the running session, one at a time, and each answer is
// printed, so the host's report store can be checked from outside.
#include "Kaldrevian/Viewer/MacAssistanceViewer.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace WindowsRemoteClient {
class WindowsViewer;
}

namespace Zorvik {

class ViewerReports : public std::enable_shared_from_this<ViewerReports> {
public:
    struct Line {
        Kaldrevian::UUID reportID;
        std::int64_t sequence = 0;
        std::string payload;
    };
    // A line is {"reportID": UUID, "sequence": n, "payload": object or text}.
    // Throws std::runtime_error naming the first line that is not.
    static std::vector<Line> read(const std::filesystem::path& file);
    static std::shared_ptr<ViewerReports> make(std::shared_ptr<Kaldrevian::MacAssistanceViewer> viewer, std::vector<Line> lines);

    // Called by the viewer's loop; true once every line was answered or the answers stopped coming.
    bool tick();
    bool succeeded() const { return next_ == lines_.size() && !failed_; }

private:
    ViewerReports(std::shared_ptr<Kaldrevian::MacAssistanceViewer> viewer, std::vector<Line> lines)
        : viewer_(std::move(viewer)), lines_(std::move(lines)) {}
    void wire(const std::shared_ptr<Kaldrevian::NativePeer>& peer);
    void answered(const Kaldrevian::S1ReportAck& ack);
    // A Windows PC's session: the PC controller's own report operation.
    bool tickWindows(WindowsRemoteClient::WindowsViewer& pc);

    std::shared_ptr<Kaldrevian::MacAssistanceViewer> viewer_;
    std::vector<Line> lines_;
    std::size_t next_ = 0;
    std::weak_ptr<Kaldrevian::NativePeer> wired_;
    std::optional<Kaldrevian::S1ReportEntry> inFlight_;
    double sentAt_ = 0;
    bool failed_ = false;
    // The PC controller's outcome of the entry in flight (0 until it ends).
    std::shared_ptr<std::optional<int>> windowsOutcome_;
};

} // namespace Zorvik
