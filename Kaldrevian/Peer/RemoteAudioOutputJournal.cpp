#include "Kaldrevian/Peer/RemoteAudioOutputJournal.h"
#include "Platform/Core/SecureFile.h"
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Kaldrevian {
namespace fs = std::filesystem;
using Code = AudioOutputJournalError::Code;

FileAudioOutputJournal::FileAudioOutputJournal(fs::path directory) : directory_(std::move(directory)) {}
FileAudioOutputJournal::~FileAudioOutputJournal() { relinquish(); }

fs::path FileAudioOutputJournal::defaultDirectory() { return Platform::Files::stateHome() / "zorvik" / "AudioRouting"; }

bool FileAudioOutputJournal::acquire() {
    try {
        // Refuses a folder that is a link, someone else's, or open to others.
        Platform::Files::ensurePrivateDirectory(directory_);
    } catch (const Platform::Error&) {
        return false;
    }
    if (fd_ >= 0) return true;
    fs::path lock = directory_ / "owner.lock";
    int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    fd_ = fd;
    return true;
}

namespace {
void checkEntries(const std::vector<RemoteAudioOutputChange>& changes) {
    // Changes are applied back at recovery: refuse values no setting takes.
    for (const auto& c : changes) {
        bool mute = c.kind == RemoteAudioOutputChange::Kind::mute;
        if (mute != c.device.has_value()) throw Wire::DecodingError("dataCorrupted: device key does not fit the change kind");
        if (mute && ((c.before != "0" && c.before != "1") || (c.after != "0" && c.after != "1")))
            throw Wire::DecodingError("dataCorrupted: mute value is not 0 or 1");
        if (!mute && (c.before.empty() || c.after.empty())) throw Wire::DecodingError("dataCorrupted: empty device");
    }
}
} // namespace

std::vector<RemoteAudioOutputChange> FileAudioOutputJournal::load() {
    if (fd_ < 0) throw AudioOutputJournalError(Code::fileReadNoPermission, "journal not owned");
    fs::path file = directory_ / "session.json";
    struct stat st{};
    if (::lstat(file.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
    } else {
        if (S_ISLNK(st.st_mode)) throw AudioOutputJournalError(Code::fileReadCorruptFile, "journal is a symbolic link");
        if (size_t(st.st_size) > maximumSize) throw AudioOutputJournalError(Code::fileReadCorruptFile, "journal too large");
    }
    std::optional<Platform::Bytes> bytes;
    try {
        bytes = Platform::Files::readPrivateFile(file, maximumSize);
    } catch (const Platform::Error& e) {
        throw AudioOutputJournalError(Code::fileReadCorruptFile, e.what());
    }
    if (!bytes) return {};
    auto changes = Wire::decode<std::vector<RemoteAudioOutputChange>>(Platform::ByteView(*bytes));
    checkEntries(changes);
    return changes;
}

void FileAudioOutputJournal::write(const std::vector<RemoteAudioOutputChange>& changes) {
    if (fd_ < 0) throw AudioOutputJournalError(Code::fileWriteNoPermission, "journal not owned");
    fs::path file = directory_ / "session.json";
    Platform::Files::writeFileAtomically(file, Wire::encode(changes), 0600);
    if (::chmod(file.c_str(), 0600) != 0) throw AudioOutputJournalError(Code::other, std::string("chmod failed: ") + std::strerror(errno));
}

void FileAudioOutputJournal::clear() {
    if (fd_ < 0) return;
    fs::path file = directory_ / "session.json";
    if (::unlink(file.c_str()) != 0 && errno != ENOENT)
        throw AudioOutputJournalError(Code::other, std::string("cannot remove journal: ") + std::strerror(errno));
}

void FileAudioOutputJournal::relinquish() {
    if (fd_ >= 0) {
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
        fd_ = -1;
    }
}

// ---- hardware ----

CoreAudioOutputHardware::CoreAudioOutputHardware(Platform::Audio::Server server) : server_(std::move(server)) {}

std::shared_ptr<Platform::Audio::Connection> CoreAudioOutputHardware::connection() {
    if (connection_ && connection_->isConnected()) return connection_;
    try {
        connection_ = Platform::Audio::Connection::open(server_, Platform::seconds(2));
    } catch (const Platform::Error&) {
        connection_.reset();
    }
    return connection_;
}

std::vector<std::uint32_t> CoreAudioOutputHardware::deviceIDs() {
    std::vector<std::uint32_t> ids;
    if (auto c = connection())
        for (auto& s : c->sinks()) ids.push_back(s.index);
    return ids;
}

std::optional<std::uint32_t> CoreAudioOutputHardware::deviceWithUID(const std::string& uid) {
    auto c = connection();
    if (!c) return std::nullopt;
    for (auto& s : c->sinks())
        if (s.name == uid) return s.index;
    return std::nullopt;
}

std::optional<std::string> CoreAudioOutputHardware::deviceUID(std::uint32_t device) {
    auto c = connection();
    if (!c) return std::nullopt;
    if (auto s = c->sinkByIndex(device)) return s->name;
    return std::nullopt;
}

std::optional<std::string> CoreAudioOutputHardware::localOutputUID() {
    auto c = connection();
    if (!c) return std::nullopt;
    for (auto& s : c->sinks()) {
        bool builtIn = s.formFactor == "internal" || s.bus == "pci" || s.bus == "platform";
        if (builtIn && s.available) return s.name;
    }
    return std::nullopt;
}

bool CoreAudioOutputHardware::isBluetoothOutput(const std::string& uid) {
    auto c = connection();
    if (!c) return false;
    auto s = c->sink(uid);
    return s && s->bus == "bluetooth";
}

std::optional<std::string> CoreAudioOutputHardware::currentValue(const RemoteAudioOutputChange& change) {
    auto c = connection();
    if (!c) return std::nullopt;
    switch (change.kind) {
    case RemoteAudioOutputChange::Kind::mute: {
        if (!change.device) return std::nullopt;
        auto s = c->sink(*change.device);
        if (!s) return std::nullopt;
        return std::string(s->muted ? "1" : "0");
    }
    case RemoteAudioOutputChange::Kind::output: return c->defaultSink();
    case RemoteAudioOutputChange::Kind::system: return std::nullopt;
    }
    return std::nullopt;
}

std::optional<bool> CoreAudioOutputHardware::parseMute(const std::string& text) {
    size_t i = 0;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) i = 1;
    if (i == text.size()) return std::nullopt;
    unsigned long long v = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        v = v * 10 + unsigned(text[i] - '0');
        if (v > 1) return std::nullopt;
    }
    // "-1" is not a mute value; "-0" is 0.
    if (text[0] == '-' && v != 0) return std::nullopt;
    return v == 1;
}

bool CoreAudioOutputHardware::setValue(const RemoteAudioOutputChange& change, const std::string& value) {
    switch (change.kind) {
    case RemoteAudioOutputChange::Kind::mute: {
        if (!change.device) return false;
        auto mute = parseMute(value);
        if (!mute) return false;
        auto c = connection();
        if (!c || !c->sink(*change.device)) return false;
        return c->setSinkMute(*change.device, *mute);
    }
    case RemoteAudioOutputChange::Kind::output: {
        auto c = connection();
        if (!c || !c->sink(value)) return false;
        return c->setDefaultSink(value);
    }
    case RemoteAudioOutputChange::Kind::system: return false;
    }
    return false;
}

} // namespace Kaldrevian
