#pragma once
#include "Platform/Core/Json.h"
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace Platform {

// The application's property list: a JSON object read once from
// $ZORVIK_INFO_PLIST, else Info.json beside the executable.
class InfoPlist {
public:
    static const InfoPlist& main();
    // The property list installed beside the executable, even where
    // ZORVIK_INFO_PLIST or an override points main() at another (the local
    // services' file names their addresses, not this program's version).
    static const InfoPlist& installed();
    explicit InfoPlist(Json::Value values) : values_(std::move(values)) {}
    static InfoPlist load(const std::filesystem::path& file); // empty when missing or unreadable
    std::optional<std::string> string(std::string_view key) const;
    std::optional<bool> boolean(std::string_view key) const;
    const Json::Value* value(std::string_view key) const { return values_.find(key); }
    // Tests: replace the main property list.
    static void overrideMain(Json::Value values);

private:
    Json::Value values_;
};

// User defaults: one JSON object in $XDG_CONFIG_HOME/zorvik/defaults.json
// ($ZORVIK_DEFAULTS_FILE overrides), written atomically on each change.
class UserDefaults {
public:
    static UserDefaults& standard();
    explicit UserDefaults(std::filesystem::path file);

    std::optional<Json::Value> value(std::string_view key) const;
    std::optional<bool> boolean(std::string_view key) const;
    std::optional<std::int64_t> integer(std::string_view key) const;
    std::optional<double> number(std::string_view key) const;
    std::optional<std::string> string(std::string_view key) const;
    std::optional<Bytes> data(std::string_view key) const; // stored as Base64

    void set(std::string_view key, Json::Value value);
    void setData(std::string_view key, ByteView data);
    void remove(std::string_view key);
    const std::filesystem::path& file() const { return file_; }

private:
    void loadLocked() const;
    void saveLocked();
    std::filesystem::path file_;
    mutable std::mutex mutex_;
    mutable bool loaded_ = false;
    mutable Json::Value values_;
};

} // namespace Platform
