#pragma once
#include "Kaldrevian/Protocol/WireCoding.h"
#include "Platform/Audio/Pulse.h"
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Kaldrevian {

// One audio-routing change made for output isolation.
struct RemoteAudioOutputChange {
    enum class Kind { output, system, mute };
    friend constexpr auto wireRawValues(Kind) {
        return std::array<std::pair<Kind, std::string_view>, 3>{{{Kind::output, "output"}, {Kind::system, "system"}, {Kind::mute, "mute"}}};
    }

    Kind kind = Kind::output;
    std::optional<std::string> device; // present for mute only
    std::string before;
    std::string after;

    static auto wireFields() {
        using C = RemoteAudioOutputChange;
        return std::make_tuple(Wire::field("kind", &C::kind), Wire::field("device", &C::device), Wire::field("before", &C::before),
                               Wire::field("after", &C::after));
    }
    ZORVIK_WIRE_RECORD(RemoteAudioOutputChange)
};

class AudioOutputJournalError : public Platform::Error {
public:
    enum class Code { fileReadNoPermission, fileReadCorruptFile, fileWriteNoPermission, other };
    AudioOutputJournalError(Code code, const std::string& what) : Error(what), code(code) {}
    Code code;
};

class RemoteAudioOutputJournal {
public:
    virtual ~RemoteAudioOutputJournal() = default;
    virtual bool acquire() = 0;
    virtual std::vector<RemoteAudioOutputChange> load() = 0; // throws
    virtual void write(const std::vector<RemoteAudioOutputChange>& changes) = 0; // throws
    virtual void clear() = 0; // throws
    virtual void relinquish() = 0;
};

// "session.json" beside "owner.lock" in a private folder; the lock file's
// exclusive flock marks the one process that owns the journal.
class FileAudioOutputJournal : public RemoteAudioOutputJournal {
public:
    static constexpr size_t maximumSize = 16384;

    explicit FileAudioOutputJournal(std::filesystem::path directory);
    ~FileAudioOutputJournal() override;
    // $XDG_STATE_HOME/zorvik/AudioRouting.
    static std::filesystem::path defaultDirectory();

    bool acquire() override;
    std::vector<RemoteAudioOutputChange> load() override;
    void write(const std::vector<RemoteAudioOutputChange>& changes) override;
    void clear() override;
    void relinquish() override;

    const std::filesystem::path& directory() const { return directory_; }
    bool isOwned() const { return fd_ >= 0; }

private:
    int fd_ = -1;
    std::filesystem::path directory_;
};

// The routing settings that isolation reads and writes.
class RemoteAudioOutputHardware {
public:
    virtual ~RemoteAudioOutputHardware() = default;
    virtual std::vector<std::uint32_t> deviceIDs() = 0;
    virtual std::optional<std::uint32_t> deviceWithUID(const std::string& uid) = 0;
    virtual std::optional<std::string> deviceUID(std::uint32_t device) = 0;
    virtual std::optional<std::string> localOutputUID() = 0;
    virtual bool isBluetoothOutput(const std::string& uid) = 0;
    virtual std::optional<std::string> currentValue(const RemoteAudioOutputChange& change) = 0;
    virtual bool setValue(const RemoteAudioOutputChange& change, const std::string& value) = 0;
};

// Output-device access served by PulseAudio: devices are sinks (identifier =
// sink index, UID = sink name); `output` is the default sink; a sink is
// Bluetooth when its "device.bus" is "bluetooth" and built-in when its form
// factor is "internal" or its bus "pci"/"platform"; `mute` is the sink's mute.
// PulseAudio has no separate output for system sounds: `system` reads as
// none and cannot be set, so isolation never notes it.
class CoreAudioOutputHardware : public RemoteAudioOutputHardware {
public:
    explicit CoreAudioOutputHardware(Platform::Audio::Server server = {});
    std::vector<std::uint32_t> deviceIDs() override;
    std::optional<std::uint32_t> deviceWithUID(const std::string& uid) override;
    std::optional<std::string> deviceUID(std::uint32_t device) override;
    std::optional<std::string> localOutputUID() override;
    bool isBluetoothOutput(const std::string& uid) override;
    std::optional<std::string> currentValue(const RemoteAudioOutputChange& change) override;
    bool setValue(const RemoteAudioOutputChange& change, const std::string& value) override;

    // "0"/"1" with an optional sign, as the mute setting accepts it.
    static std::optional<bool> parseMute(const std::string& text);

private:
    std::shared_ptr<Platform::Audio::Connection> connection();
    Platform::Audio::Server server_;
    std::shared_ptr<Platform::Audio::Connection> connection_;
};

} // namespace Kaldrevian
