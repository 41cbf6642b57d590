#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>
#include <fmt/format.h>

namespace Platform {

// Structured log: a snake-case event followed by key=value pairs, each value
// marked public or private. Private values are redacted in the output.
class Log {
public:
    enum class Level { debug, info, notice, error, fault };
    struct Field {
        std::string key;
        std::string value;
        bool isPublic;
    };
    template <class V> static Field pub(std::string key, const V& v) { return {std::move(key), format(v), true}; }
    template <class V> static Field priv(std::string key, const V& v) { return {std::move(key), format(v), false}; }

    Log(std::string subsystem, std::string category) : subsystem_(std::move(subsystem)), category_(std::move(category)) {}
    void log(Level level, std::string_view event, std::initializer_list<Field> fields = {}) const {
        write(level, event, std::vector<Field>(fields));
    }
    void info(std::string_view event, std::initializer_list<Field> fields = {}) const { log(Level::info, event, fields); }
    void debug(std::string_view event, std::initializer_list<Field> fields = {}) const { log(Level::debug, event, fields); }
    void notice(std::string_view event, std::initializer_list<Field> fields = {}) const { log(Level::notice, event, fields); }
    void error(std::string_view event, std::initializer_list<Field> fields = {}) const { log(Level::error, event, fields); }
    void fault(std::string_view event, std::initializer_list<Field> fields = {}) const { log(Level::fault, event, fields); }
    void write(Level level, std::string_view event, const std::vector<Field>& fields) const;

    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }

    // The line as written: "event k=v k=<private>".
    static std::string render(std::string_view event, const std::vector<Field>& fields, bool redact = true);

    struct Record {
        Level level;
        std::string subsystem, category, event, line; // line is redacted
        std::vector<Field> fields;
    };
    // Observers see every record (tests, diagnostics); returns an id for removal.
    static int addObserver(std::function<void(const Record&)> observer);
    static void removeObserver(int id);
    // Minimum level printed to stderr (default info; ZORVIK_LOG=debug|error|off).
    static void setPrintLevel(std::optional<Level> level);

private:
    template <class V> static std::string format(const V& v) {
        if constexpr (std::is_same_v<V, bool>) return v ? "1" : "0";
        else return fmt::format("{}", v);
    }
    std::string subsystem_, category_;
};

// Captures records while alive (tests).
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::vector<Log::Record> records() const;
    std::vector<std::string> lines() const; // redacted lines
    bool contains(std::string_view textInLine) const;

private:
    int id_;
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

} // namespace Platform
