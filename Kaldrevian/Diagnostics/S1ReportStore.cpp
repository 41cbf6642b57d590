/*
 * Saves report entries as JSON lines, one file per report, and answers whether each was stored.
 * receive counts an entry against the pending limit and hands it to the queue, where append checks
 * it, makes room in the folder, opens the report's file, then writes and flushes the line; the
 * answer goes back through the main actor. The shared State remembers the current session and the
 * last line of its reports, and that memory, not the files, decides which sequence may come next.
 * A refusal is a plain false without a reason.
 */
#include "Kaldrevian/Diagnostics/S1ReportStore.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/DispatchQueue.h"
#include "Platform/Core/Json.h"
#include "Platform/Core/RunLoop.h"
#include "Platform/Core/SecureFile.h"
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Kaldrevian {

namespace fs = std::filesystem;
using Platform::Json::Value;

// Held by a shared pointer that each queued block copies, so work still queued keeps it alive
// after the store itself is gone.
struct S1ReportStore::State {
    Synchronise synchronise;
    std::mutex pendingLock;
    // Entries queued or being written. receive raises it and the queue lowers it, hence the lock.
    int pending = 0;
    // Queue only.
    std::map<UUID, Progress> reports;
    std::optional<UUID> session;
};

namespace {

// Owns one file descriptor and closes it on every way out of a scope; -1 means none. Copying is
// deleted because two owners would close the same number twice.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_;
};

bool isLink(const fs::path& p) {
    struct stat st{};
    // A folder whose attributes cannot be read is not taken for a link.
    return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Goes on after a short write until all bytes are out. On false a part of the text may already be
// in the file, which is why append marks the report broken beforehand.
bool writeAll(int fd, const std::string& text) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        // Zero bytes written counts as failure too; otherwise the loop could spin without
        // progress.
        if (n <= 0) return false;
        p += n;
        left -= std::size_t(n);
    }
    return true;
}

// Sorted keys at every level: the writer's sorted form does that.
std::optional<std::string> lineFor(const S1ReportEntry& entry) {
    try {
        // The payload is parsed and written anew, so its spacing and key order may change. Limits
        // on the file must therefore use the length of this line, not of the payload.
        Value line = Value::object();
        line.set("entry", Platform::Json::parse(entry.payload));
        line.set("receivedAtMS", Platform::wallSecondsSince1970() * 1000);
        line.set("schemaVersion", 1);
        line.set("sequence", entry.sequence);
        return Platform::Json::write(line, {.sortedKeys = true});
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

struct Listed {
    std::string name;
    std::int64_t size = 0;
    std::optional<timespec> modified;
};

bool older(const Listed& a, const Listed& b) {
    // A file without a time sorts as the oldest; two without one are equal, which keeps the order
    // strict as the sort requires.
    if (!a.modified) return bool(b.modified);
    if (!b.modified) return false;
    if (a.modified->tv_sec != b.modified->tv_sec) return a.modified->tv_sec < b.modified->tv_sec;
    return a.modified->tv_nsec < b.modified->tv_nsec;
}

// The report files of the folder, oldest first; none when it cannot be listed.
std::optional<std::vector<Listed>> listReports(int folder) {
    // closedir closes the descriptor it was given, so the listing gets one of its own and the
    // caller's folder stays open for the later unlinkat and openat.
    const int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return std::nullopt;
    }
    std::vector<Listed> out;
    errno = 0;
    while (dirent* e = ::readdir(dir)) {
        std::string name = e->d_name;
        if (!S1ReportStore::isReportFileName(name)) continue;
        struct stat st{};
        if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // Its kind is unknown: neither counted nor deleted.
            continue;
        }
        // Links were not followed above, so a link with a report's name is dropped here along with
        // folders and devices.
        if (!S_ISREG(st.st_mode)) continue;
        out.push_back({std::move(name), std::int64_t(st.st_size), st.st_mtim});
    }
    const bool failed = errno != 0;
    ::closedir(dir);
    if (failed) return std::nullopt;
    std::stable_sort(out.begin(), out.end(), older);
    return out;
}

bool isUUIDText(std::string_view text) {
    auto u = UUID::parse(text);
    return u.has_value();
}

} // namespace

S1ReportStore::S1ReportStore(std::optional<fs::path> folder, Synchronise synchronise)
    : directory_(folder ? *folder : Platform::Files::dataHome() / "zorvik" / "S1Reports"), state_(std::make_shared<State>()),
      queue_(std::make_shared<Platform::DispatchQueue>("zorvik.s1-report-store")) {
    state_->synchronise = std::move(synchronise);
    // The single file of the store's first form matches no report name, so
    // nothing would ever count or prune it: it goes once, here.
    if (isLink(directory_) || isLink(directory_.parent_path())) return;
    Descriptor folderFd(::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folderFd) return;
    struct stat st{};
    if (::fstatat(folderFd.get(), "interim.jsonl", &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
        ::unlinkat(folderFd.get(), "interim.jsonl", 0);
}

S1ReportStore::~S1ReportStore() = default;

bool S1ReportStore::isReportFileName(const std::string& name) {
    // 36 characters of UUID, a dash, 36 more and the 6 of ".jsonl" make 79. The length is checked
    // first, so the index and both substr calls stay within the name.
    if (name.size() != 79 || !name.ends_with(".jsonl") || name[36] != '-') return false;
    return isUUIDText(std::string_view(name).substr(0, 36)) && isUUIDText(std::string_view(name).substr(37, 36));
}

bool S1ReportStore::isValidPayload(const std::string& payload) {
    // Counted in bytes and before parsing, so an oversized text costs no parse.
    if (payload.size() > maximumPayloadBytes) return false;
    Value v;
    try {
        v = Platform::Json::parse(payload);
    } catch (const Platform::Error&) {
        return false;
    }
    // Three members here and all three names found below leave no room for an extra key.
    if (!v.isObject() || v.asObject().size() != 3) return false;
    const Value* kind = v.find("kind");
    const Value* values = v.find("values");
    const Value* labels = v.find("labels");
    if (!kind || !values || !labels) return false;
    if (!kind->isString() || (kind->asString() != "trial" && kind->asString() != "sample" && kind->asString() != "summary"))
        return false;
    if (!values->isObject() || values->asObject().size() > 64) return false;
    if (!labels->isObject() || labels->asObject().size() > 16) return false;
    for (const auto& [key, value] : values->asObject()) {
        if (key.empty() || key.size() > 96) return false;
        if (!value.isNumber()) return false; // a Boolean is no number here
        const double d = value.asDouble();
        // The bound itself is allowed: 1e15 and -1e15 pass, 2e15 does not.
        if (!std::isfinite(d) || std::fabs(d) > 1e15) return false;
    }
    for (const auto& [key, value] : labels->asObject()) {
        if (key.empty() || key.size() > 64) return false;
        if (!value.isString() || value.asString().size() > 1024) return false;
        if (value.asString().find('\0') != std::string::npos) return false;
    }
    return true;
}

void S1ReportStore::receive(const S1ReportEntry& entry, Completion completion) {
    {
        std::lock_guard guard(state_->pendingLock);
        if (state_->pending >= maximumPending) {
            // Posted rather than called, so the completion does not run inside receive. It skips
            // the queue and can overtake the answers of entries accepted earlier.
            Platform::MainActor::post([completion = std::move(completion)] { completion(false); });
            return;
        }
        ++state_->pending;
    }
    queue_->async([state = state_, directory = directory_, entry, completion = std::move(completion)]() mutable {
        const bool saved = append(*state, directory, entry);
        {
            std::lock_guard guard(state->pendingLock);
            --state->pending;
        }
        Platform::MainActor::post([completion = std::move(completion), saved] { completion(saved); });
    });
}

bool S1ReportStore::append(State& s, const fs::path& directory, const S1ReportEntry& entry) {
    using Store = S1ReportStore;
    // 1.
    if (entry.sequence < 0 || entry.sequence > Store::maximumSequence || !Store::isValidPayload(entry.payload)) return false;
    // 2.
    if (s.session != entry.sessionID) {
        // Comes after the payload check, so an invalid entry cannot end a session, but before the
        // sequence check: a valid payload with a wrong sequence still switches it.
        s.session = entry.sessionID;
        s.reports.clear();
    }
    // 3.
    auto line = lineFor(entry);
    if (!line) return false;
    // One more byte for the newline written after the line.
    const std::int64_t lineBytes = std::int64_t(line->size()) + 1;
    // 4.
    if (isLink(directory) || isLink(directory.parent_path())) return false;
    // 5.
    try {
        Platform::Files::ensurePrivateDirectory(directory);
    } catch (const std::exception&) {
        return false;
    }
    Descriptor folder(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) return false;
    // 6.
    Store::Progress progress;
    bool repeat = false;
    const bool known = s.reports.count(entry.reportID) > 0;
    if (known) {
        progress = s.reports.at(entry.reportID);
        if (progress.broken) return false;
        // With 4 as the last line, 4 with the same payload text is a repeat, 5 is the next line,
        // and 3 or 6 is refused. The payload is compared as text, so the same JSON in another key
        // order is no repeat.
        if (progress.sequence == entry.sequence) {
            if (progress.payload != entry.payload) return false;
            repeat = true;
        } else if (entry.sequence != progress.sequence + 1) {
            return false;
        }
    } else {
        // Tracked reports cannot be pruned, so their number is bounded too: with 16 tracked,
        // broken ones included, a further report is refused until the session changes.
        if (entry.sequence != 0 || s.reports.size() > Store::maximumFilesBeforeNew) return false;
        progress.url = directory / (UUID::random().uuidString() + "-" + entry.reportID.uuidString() + ".jsonl");
    }
    if (!repeat) {
        // 7.
        if (progress.bytes + lineBytes > Store::maximumFileBytes) return false;
        // 8.
        auto listed = listReports(folder.get());
        if (!listed) return false;
        std::int64_t total = 0;
        for (const auto& f : *listed) total += f.size;
        // Files of this session's reports must stay, since append expects to find them again at
        // their recorded size.
        auto isProtected = [&](const std::string& name) {
            return std::any_of(s.reports.begin(), s.reports.end(),
                               [&](const auto& r) { return r.second.url.filename() == name; });
        };
        for (;;) {
            // A new report needs at most 15 files before it, making 16 with its own. A known
            // report adds no file and is held to the total size alone, which may reach the limit
            // exactly.
            if ((known || listed->size() <= Store::maximumFilesBeforeNew) && total + lineBytes < Store::maximumTotalBytes + 1)
                break;
            if (listed->empty()) return false;
            // The list is sorted by age, so the first unprotected file is the oldest that may go.
            auto victim = std::find_if(listed->begin(), listed->end(), [&](const Listed& f) { return !isProtected(f.name); });
            if (victim == listed->end()) return false;
            const std::string name = victim->name;
            total -= victim->size;
            listed->erase(victim);
            if (::unlinkat(folder.get(), name.c_str(), 0) != 0) return false;
        }
    }
    // 9.
    const std::string name = progress.url.filename().string();
    int flags = O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
    // The first line must create the file; later lines must find it, so a deleted file is not
    // silently begun again in the middle.
    if (progress.sequence == -1) flags |= O_CREAT | O_EXCL;
    Descriptor file(::openat(folder.get(), name.c_str(), flags, 0600));
    if (!file) return false;
    struct stat st{};
    // The file must be the one left behind: regular, with a single name and exactly the recorded
    // size, 0 for a new one. Checked on the open descriptor, so it holds for the file written
    // below.
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || std::int64_t(st.st_size) != progress.bytes)
        return false;
    // A repeat is confirmed only after its file was found intact; nothing is written or flushed.
    if (repeat) return true;
    // 10.
    progress.broken = true;
    // Recorded as broken before the first byte, so each early return below leaves it so and no
    // later line can follow a partial one.
    s.reports[entry.reportID] = progress;
    // Appended at the end that was checked: a plain write would start at 0.
    if (::lseek(file.get(), 0, SEEK_END) != progress.bytes) return false;
    const int appendFlags = ::fcntl(file.get(), F_GETFL);
    if (appendFlags < 0 || ::fcntl(file.get(), F_SETFL, appendFlags | O_APPEND) != 0) return false;
    if (!writeAll(file.get(), *line + "\n")) return false;
    // The line counts as saved only once the flush reports 0; until then the recorded sequence
    // stays at the previous line.
    if (s.synchronise(file.get()) != 0) return false;
    progress.sequence = entry.sequence;
    progress.payload = entry.payload;
    progress.bytes += lineBytes;
    progress.broken = false;
    s.reports[entry.reportID] = progress;
    return true;
}

} // namespace Kaldrevian
