/*
 * Serves two JSON objects: a property list that is only read, and user defaults that are read on
 * first use and rewritten whole on each change. Either one becomes an empty object when its file
 * is missing, malformed or not an object, so lookups simply find nothing. Typed getters convert
 * nothing: a value of another type answers like a missing key. One mutex guards the property list
 * override, and each defaults object has its own for its values.
 */
#include "Platform/Core/Settings.h"
#include "Platform/Core/Bytes.h"
#include "Platform/Core/SecureFile.h"
#include <cstdlib>
#include <unistd.h>

namespace fs = std::filesystem;

namespace Platform {

namespace {
std::mutex infoMutex;
std::optional<InfoPlist> mainOverride;

fs::path executableDir() {
    char buf[4096];
    // readlink adds no terminator, so one byte is held back for the zero written below.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return fs::current_path();
    buf[n] = 0;
    return fs::path(buf).parent_path();
}
} // namespace

// Files above 1 MiB (1 << 20 bytes) also end as an empty list, because readFile throws and the
// catch takes it.
InfoPlist InfoPlist::load(const fs::path& file) {
    try {
        auto raw = Files::readFile(file, 1 << 20);
        if (!raw) return InfoPlist(Json::Value::object());
        auto v = Json::parse(*raw);
        if (!v.isObject()) return InfoPlist(Json::Value::object());
        return InfoPlist(std::move(v));
    } catch (const std::exception&) {
        return InfoPlist(Json::Value::object());
    }
}

const InfoPlist& InfoPlist::main() {
    std::lock_guard lock(infoMutex);
    // Checked before the static, so an override set before the first call keeps the file from
    // being read at all, and a later one still wins.
    if (mainOverride) return *mainOverride;
    static InfoPlist loaded = [] {
        if (const char* p = std::getenv("ZORVIK_INFO_PLIST"); p && *p) return load(p);
        return load(executableDir() / "Info.json");
    }();
    return loaded;
}

const InfoPlist& InfoPlist::installed() {
    static const InfoPlist loaded = load(executableDir() / "Info.json");
    return loaded;
}

void InfoPlist::overrideMain(Json::Value values) {
    std::lock_guard lock(infoMutex);
    // emplace destroys an earlier override, so references main() gave to it must no longer be in
    // use.
    mainOverride.emplace(std::move(values));
}

std::optional<std::string> InfoPlist::string(std::string_view key) const {
    auto* v = values_.find(key);
    if (v && v->isString()) return v->asString();
    return std::nullopt;
}

std::optional<bool> InfoPlist::boolean(std::string_view key) const {
    auto* v = values_.find(key);
    if (v && v->isBool()) return v->asBool();
    return std::nullopt;
}

UserDefaults& UserDefaults::standard() {
    static UserDefaults d([] {
        if (const char* p = std::getenv("ZORVIK_DEFAULTS_FILE"); p && *p) return fs::path(p);
        return Files::configHome() / "zorvik" / "defaults.json";
    }());
    return d;
}

UserDefaults::UserDefaults(fs::path file) : file_(std::move(file)) {}

// The caller holds mutex_. The flag is set before reading, so a failed load is not retried and
// later changes on disk are not seen.
void UserDefaults::loadLocked() const {
    if (loaded_) return;
    loaded_ = true;
    values_ = Json::Value::object();
    try {
        auto raw = Files::readFile(file_, 16 << 20);
        if (!raw) return;
        auto v = Json::parse(*raw);
        if (v.isObject()) values_ = std::move(v);
    } catch (const std::exception&) {
        // An unreadable defaults file reads as empty, as a fresh install would.
    }
}

// The caller holds mutex_. An error creating the directory is dropped here, since the write that
// follows then throws FileError.
void UserDefaults::saveLocked() {
    std::error_code ec;
    fs::create_directories(file_.parent_path(), ec);
    Files::writeFileAtomically(file_, Json::writeBytes(values_, {.sortedKeys = true}), 0600);
}

// Returns a copy made under the lock, so no caller holds a pointer into values_ while another
// thread changes it.
std::optional<Json::Value> UserDefaults::value(std::string_view key) const {
    std::lock_guard lock(mutex_);
    loadLocked();
    if (auto* v = values_.find(key)) return *v;
    return std::nullopt;
}
std::optional<bool> UserDefaults::boolean(std::string_view key) const {
    auto v = value(key);
    if (v && v->isBool()) return v->asBool();
    return std::nullopt;
}
std::optional<std::int64_t> UserDefaults::integer(std::string_view key) const {
    auto v = value(key);
    // Only the int64 kind counts; a number of another kind is not rounded, though number() may
    // still answer it.
    if (v && v->kind() == Json::Value::Kind::int64) return v->asInt64();
    return std::nullopt;
}
std::optional<double> UserDefaults::number(std::string_view key) const {
    auto v = value(key);
    if (v && v->isNumber()) return v->asDouble();
    return std::nullopt;
}
std::optional<std::string> UserDefaults::string(std::string_view key) const {
    auto v = value(key);
    if (v && v->isString()) return v->asString();
    return std::nullopt;
}
std::optional<Bytes> UserDefaults::data(std::string_view key) const {
    auto s = string(key);
    if (!s) return std::nullopt;
    return base64Decode(*s);
}

// Memory changes before the file does: if the save throws, this object keeps the new value while
// the file holds the old contents.
void UserDefaults::set(std::string_view key, Json::Value value) {
    std::lock_guard lock(mutex_);
    loadLocked();
    values_.set(key, std::move(value));
    saveLocked();
}
// Takes no lock itself, because set() does and std::mutex cannot be locked twice by one thread.
void UserDefaults::setData(std::string_view key, ByteView data) { set(key, base64Encode(data)); }
void UserDefaults::remove(std::string_view key) {
    std::lock_guard lock(mutex_);
    loadLocked();
    auto& o = values_.asObject();
    std::erase_if(o, [&](const Json::Member& m) { return m.first == key; });
    saveLocked();
}

} // namespace Platform
