#include "Platform/Core/Log.h"

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

namespace Platform {

namespace {
// Never destroyed: threads still running while the process exits may log.
std::mutex& observersMutex = *new std::mutex;
std::map<int, std::function<void(const Log::Record&)>>& observers =
    *new std::map<int, std::function<void(const Log::Record&)>>;
int nextObserver = 1;

std::optional<Log::Level> initialPrintLevel() {
    const char* env = std::getenv("ZORVIK_LOG");
    // A person at a terminal reads the command's own lines; the library's
    // notices go to a log file or pipe, or to a terminal with ZORVIK_LOG=info.
    if (!env) return ::isatty(STDERR_FILENO) ? Log::Level::error : Log::Level::info;
    std::string v = env;
    if (v == "debug") return Log::Level::debug;
    if (v == "error") return Log::Level::error;
    if (v == "off") return std::nullopt;
    return Log::Level::info;
}
std::optional<Log::Level> printLevel = initialPrintLevel();

const char* levelName(Log::Level l) {
    switch (l) {
    case Log::Level::debug: return "debug";
    case Log::Level::info: return "info";
    case Log::Level::notice: return "notice";
    case Log::Level::error: return "error";
    case Log::Level::fault: return "fault";
    }
    return "";
}
} // namespace

std::string Log::render(std::string_view event, const std::vector<Field>& fields, bool redact) {
    std::string line(event);
    for (const auto& f : fields) {
        line += ' ';
        line += f.key;
        line += '=';
        if (redact && !f.isPublic) {
            line += "<private>";
            continue;
        }
        // One record a line: a multi-line value (a diagnostic summary) keeps its breaks as escapes.
        for (char c : f.value) {
            if (c == '\n') line += "\\n";
            else if (c == '\r') line += "\\r";
            else line += c;
        }
    }
    return line;
}

void Log::write(Level level, std::string_view event, const std::vector<Field>& fields) const {
    Record r{level, subsystem_, category_, std::string(event), render(event, fields), fields};
    std::vector<std::function<void(const Record&)>> copy;
    std::optional<Level> threshold;
    {
        std::lock_guard lock(observersMutex);
        for (auto& [id, o] : observers) copy.push_back(o);
        threshold = printLevel;
    }
    for (auto& o : copy) o(r);
    if (threshold && level >= *threshold)
        std::fprintf(stderr, "[%s:%s] %s %s\n", subsystem_.c_str(), category_.c_str(), levelName(level), r.line.c_str());
}

int Log::addObserver(std::function<void(const Record&)> observer) {
    std::lock_guard lock(observersMutex);
    int id = nextObserver++;
    observers[id] = std::move(observer);
    return id;
}

void Log::removeObserver(int id) {
    std::lock_guard lock(observersMutex);
    observers.erase(id);
}

void Log::setPrintLevel(std::optional<Level> level) {
    std::lock_guard lock(observersMutex);
    printLevel = level;
}

struct LogCapture::Impl {
    mutable std::mutex m;
    std::vector<Log::Record> records;
};

LogCapture::LogCapture() : impl_(std::make_shared<Impl>()) {
    auto impl = impl_;
    id_ = Log::addObserver([impl](const Log::Record& r) {
        std::lock_guard lock(impl->m);
        impl->records.push_back(r);
    });
}
LogCapture::~LogCapture() { Log::removeObserver(id_); }
std::vector<Log::Record> LogCapture::records() const {
    std::lock_guard lock(impl_->m);
    return impl_->records;
}
std::vector<std::string> LogCapture::lines() const {
    std::vector<std::string> out;
    for (auto& r : records()) out.push_back(r.line);
    return out;
}
bool LogCapture::contains(std::string_view text) const {
    for (auto& l : lines())
        if (l.find(text) != std::string::npos) return true;
    return false;
}

} // namespace Platform
