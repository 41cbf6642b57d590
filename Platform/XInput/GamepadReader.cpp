#include "Platform/XInput/GamepadReader.h"

#include "Platform/Core/DispatchQueue.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/RunLoop.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

namespace Platform::XInput {

namespace {

const Log& log() {
    static const Log l("com.telvorani.kaldrevian.viewer", "Gamepad");
    return l;
}

constexpr std::size_t kBitsPerLong = sizeof(unsigned long) * 8;

bool testBit(const std::vector<unsigned long>& bits, unsigned bit) {
    return bit / kBitsPerLong < bits.size() && (bits[bit / kBitsPerLong] >> (bit % kBitsPerLong) & 1UL);
}

std::vector<unsigned long> eventBits(int fd, unsigned type, unsigned count) {
    std::vector<unsigned long> bits(count / kBitsPerLong + 1, 0);
    if (::ioctl(fd, EVIOCGBIT(type, bits.size() * sizeof(unsigned long)), bits.data()) < 0) std::fill(bits.begin(), bits.end(), 0);
    return bits;
}

bool isGamepadNode(int fd) {
    const auto keys = eventBits(fd, EV_KEY, KEY_MAX);
    const auto axes = eventBits(fd, EV_ABS, ABS_MAX);
    return testBit(keys, BTN_GAMEPAD) && testBit(axes, ABS_X) && testBit(axes, ABS_Y) && testBit(axes, ABS_RX) &&
           testBit(axes, ABS_RY);
}

constexpr std::uint16_t kAxes[] = {ABS_X, ABS_Y, ABS_RX, ABS_RY, ABS_Z, ABS_RZ, ABS_HAT0X, ABS_HAT0Y};

// Bit of a key code in GamepadReading::buttons; none for other keys.
std::optional<unsigned> buttonBit(std::uint16_t code) {
    switch (code) {
    case BTN_SOUTH: return 0;
    case BTN_EAST: return 1;
    // By position, as the virtual pad writes them: X is the west button, Y the north one.
    case BTN_WEST: return 2;
    case BTN_NORTH: return 3;
    case BTN_TL: return 4;
    case BTN_TR: return 5;
    case BTN_SELECT: return 6;
    case BTN_START: return 7;
    case BTN_THUMBL: return 8;
    case BTN_THUMBR: return 9;
    case BTN_DPAD_UP: return 10;
    case BTN_DPAD_DOWN: return 11;
    case BTN_DPAD_LEFT: return 12;
    case BTN_DPAD_RIGHT: return 13;
    default: return std::nullopt;
    }
}

void setBit(std::uint16_t& buttons, unsigned bit, bool on) {
    if (on) buttons = std::uint16_t(buttons | (1u << bit));
    else buttons = std::uint16_t(buttons & ~(1u << bit));
}

} // namespace

double GamepadEventMapper::stick(std::uint16_t code, std::int32_t value) const {
    auto it = ranges_.find(code);
    if (it == ranges_.end() || it->second.maximum <= it->second.minimum) return 0;
    const double centre = (double(it->second.minimum) + it->second.maximum) / 2;
    const double half = (double(it->second.maximum) - it->second.minimum) / 2;
    // A stick at rest reads the centre, which an even range cannot hold
    // exactly: within half a step it is 0, or a release would never be neutral.
    if (std::abs(value - centre) <= 0.5) return 0;
    return std::clamp((value - centre) / half, -1.0, 1.0);
}

double GamepadEventMapper::trigger(std::uint16_t code, std::int32_t value) const {
    auto it = ranges_.find(code);
    if (it == ranges_.end() || it->second.maximum <= it->second.minimum) return 0;
    return std::clamp((double(value) - it->second.minimum) / (double(it->second.maximum) - it->second.minimum), 0.0, 1.0);
}

std::optional<GamepadReading> GamepadEventMapper::apply(std::uint16_t type, std::uint16_t code, std::int32_t value) {
    auto& s = current_;
    if (type == EV_KEY) {
        if (auto bit = buttonBit(code)) setBit(s.buttons, *bit, value != 0);
    } else if (type == EV_ABS) {
        switch (code) {
        case ABS_X: s.lx = stick(code, value); break;
        case ABS_Y: s.ly = -stick(code, value); break; // evdev's y grows downwards
        case ABS_RX: s.rx = stick(code, value); break;
        case ABS_RY: s.ry = -stick(code, value); break;
        case ABS_Z: s.lt = trigger(code, value); break;
        case ABS_RZ: s.rt = trigger(code, value); break;
        case ABS_HAT0X:
            setBit(s.buttons, 12, value < 0);
            setBit(s.buttons, 13, value > 0);
            break;
        case ABS_HAT0Y:
            setBit(s.buttons, 10, value < 0);
            setBit(s.buttons, 11, value > 0);
            break;
        default: break;
        }
        // A negative zero reads as neutral anyway; keep the value plain.
        if (s.ly == 0) s.ly = 0;
        if (s.ry == 0) s.ry = 0;
    } else if (type == EV_SYN && code == SYN_REPORT) {
        if (current_ == given_) return std::nullopt;
        given_ = current_;
        return given_;
    }
    return std::nullopt;
}

struct GamepadReader::State {
    int fd = -1;
    int wake[2] = {-1, -1};
    std::atomic<bool> stopping{false};
    // Read and written on the main actor only.
    bool alive = true;
    ReadingHandler onReading;
    LossHandler onLoss;
    std::optional<GamepadEventMapper> mapper;
    ~State() {
        if (fd >= 0) ::close(fd);
        for (int w : wake)
            if (w >= 0) ::close(w);
    }
};

std::optional<std::string> GamepadReader::findGamepad(const std::string& directory) {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(directory.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.starts_with("event")) names.push_back(name);
        }
        ::closedir(dir);
    }
    // event2 before event10.
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    for (const auto& name : names) {
        const std::string path = directory + "/" + name;
        const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        const bool pad = isGamepadNode(fd);
        ::close(fd);
        if (pad) return path;
    }
    return std::nullopt;
}

std::unique_ptr<GamepadReader> GamepadReader::open(const std::string& device, ReadingHandler onReading, LossHandler onLoss,
                                                   std::string* why, const std::string& directory) {
    const auto refuse = [why](const std::string& reason) -> std::unique_ptr<GamepadReader> {
        if (why) *why = reason;
        return nullptr;
    };
    std::string path = device;
    if (device == "auto") {
        auto found = findGamepad(directory);
        if (!found) return refuse("no game pad under " + directory + " (a node with BTN_GAMEPAD and two sticks that opens)");
        path = *found;
    }
    auto state = std::make_shared<State>();
    state->fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (state->fd < 0) return refuse(path + ": " + std::strerror(errno));
    if (!isGamepadNode(state->fd)) return refuse(path + ": not a game pad (no BTN_GAMEPAD or no two sticks)");
    if (::pipe2(state->wake, O_CLOEXEC | O_NONBLOCK) != 0) return refuse(std::string("pipe: ") + std::strerror(errno));
    std::map<std::uint16_t, GamepadEventMapper::AxisRange> ranges;
    for (auto code : kAxes) {
        input_absinfo info{};
        if (::ioctl(state->fd, EVIOCGABS(code), &info) == 0) ranges[code] = {info.minimum, info.maximum};
    }
    state->mapper.emplace(ranges);
    // What is held already counts from the start.
    const auto keys = [&] {
        std::vector<unsigned long> bits(KEY_MAX / kBitsPerLong + 1, 0);
        if (::ioctl(state->fd, EVIOCGKEY(bits.size() * sizeof(unsigned long)), bits.data()) < 0) bits.assign(bits.size(), 0);
        return bits;
    }();
    for (unsigned code = BTN_MISC; code <= BTN_DPAD_RIGHT; ++code)
        if (testBit(keys, code)) state->mapper->apply(EV_KEY, std::uint16_t(code), 1);
    for (auto code : kAxes) {
        input_absinfo info{};
        if (::ioctl(state->fd, EVIOCGABS(code), &info) == 0) state->mapper->apply(EV_ABS, code, info.value);
    }
    state->onReading = std::move(onReading);
    state->onLoss = std::move(onLoss);

    std::unique_ptr<GamepadReader> reader(new GamepadReader());
    reader->state_ = state;
    reader->path_ = path;
    reader->queue_ = std::make_unique<DispatchQueue>("com.telvorani.zorvik.gamepad-reader");
    log().info("gamepad_reader_opened", {Log::pub("path", path)});
    reader->queue_->async([state, path] {
        const auto toMain = [state](std::function<void(State&)> work) {
            MainActor::post([state, work = std::move(work)] {
                if (state->alive) work(*state);
            });
        };
        if (auto first = state->mapper->apply(EV_SYN, SYN_REPORT, 0))
            toMain([r = *first](State& s) { s.onReading(r); });
        std::string lost;
        while (!state->stopping.load() && lost.empty()) {
            pollfd fds[2] = {{state->fd, POLLIN, 0}, {state->wake[0], POLLIN, 0}};
            const int n = ::poll(fds, 2, 500);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                lost = std::string("poll: ") + std::strerror(errno);
                break;
            }
            if (n == 0 || (fds[1].revents & POLLIN)) continue;
            if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
                lost = path + ": the device is gone";
                break;
            }
            input_event events[64];
            for (;;) {
                const ssize_t got = ::read(state->fd, events, sizeof events);
                if (got < 0 && errno == EINTR) continue;
                if (got < 0 && errno == EAGAIN) break;
                if (got <= 0) {
                    lost = path + ": " + (got == 0 ? std::string("end of the device") : std::strerror(errno));
                    break;
                }
                for (std::size_t i = 0; i < std::size_t(got) / sizeof(input_event); ++i)
                    if (auto reading = state->mapper->apply(events[i].type, events[i].code, events[i].value))
                        toMain([r = *reading](State& s) { s.onReading(r); });
            }
        }
        if (lost.empty()) return;
        // Once: the loss, then a neutral reading so the PC lets go of what was held.
        toMain([lost](State& s) {
            log().notice("gamepad_reader_lost", {Log::pub("reason", lost)});
            if (s.onLoss) s.onLoss(lost);
            s.onReading(GamepadReading{});
        });
    });
    return reader;
}

GamepadReader::~GamepadReader() {
    if (!state_) return;
    state_->alive = false;
    state_->stopping = true;
    if (state_->wake[1] >= 0) {
        const char c = 1;
        [[maybe_unused]] auto n = ::write(state_->wake[1], &c, 1);
    }
    queue_.reset(); // joins the read loop
}

} // namespace Platform::XInput
