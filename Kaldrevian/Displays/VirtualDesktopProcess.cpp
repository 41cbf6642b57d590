/*
 * Starts a display helper as a child process, turns the first line it prints into a virtual
 * display id, and talks to it afterwards through its input and output. The constructor does the
 * whole handshake: it leaves `displayID` set, or ends the helper and throws. A standby helper then
 * takes `offer` lines, and an offer that gets no whole line in reply ends offers for good.
 * Stopping closes the input first and turns to signals when the helper stays. `commandLock_` keeps
 * offers and stops apart, `childMutex_` guards queries of the exit, and where both are held
 * `commandLock_` is taken first.
 */
#include "Kaldrevian/Displays/VirtualDesktopProcess.h"
#include "Kaldrevian/Displays/DisplayBackend.h"
#include "Platform/Process/HelperChild.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace Kaldrevian {
namespace {

using Clock = std::chrono::steady_clock; // CLOCK_MONOTONIC: system uptime
// Poll interval of both the first-line read and the wait for the helper's exit.
constexpr auto step = std::chrono::milliseconds(10);
// Both count bytes: a first line is cut off once more than 32 came, an offer reply once 16 came
// without a newline.
constexpr std::size_t firstLineLimit = 32, offerReplyLimit = 16;

// What the helper needs of this session, and the test helpers' own settings.
std::vector<std::string> helperEnvironment() {
    // An allowlist: a variable not named here, PATH for one, isn't passed on. It is built at each
    // start, so a variable set just before a start still counts.
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        if (name == "DISPLAY" || name == "XAUTHORITY" || name == "HOME" || name == "XDG_RUNTIME_DIR" || name == "LANG" ||
            name.rfind("ZORVIK_", 0) == 0)
            env.push_back(entry);
    }
    return env;
}

std::string trimmed(const std::string& text) {
    const char* blanks = " \t\n\r\v\f";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// An unsigned 32-bit decimal with an optional "+", nothing else.
std::optional<std::uint32_t> displayNumber(const std::string& text) {
    // An empty text and a lone "+" both leave `i` at the end and are refused, so a value comes
    // from at least one digit.
    std::size_t i = text.size() > 0 && text[0] == '+' ? 1 : 0;
    if (i == text.size()) return std::nullopt;
    std::uint64_t value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + std::uint64_t(text[i] - '0');
        // Checked after each digit, so the 64-bit value can't overflow however long the text is.
        // For "4294967296" nine digits give 429496729 and the tenth gives 4294967296, one above
        // the limit.
        if (value > 0xFFFFFFFFull) return std::nullopt;
    }
    return std::uint32_t(value);
}

} // namespace

Platform::DispatchQueue& VirtualDesktopProcess::queue() {
    // Never deleted, so the queue stays usable while other statics are destroyed at program exit.
    static auto* q = new Platform::DispatchQueue("Kaldrevian.display-helper");
    return *q;
}

VirtualDesktopProcess::VirtualDesktopProcess(const std::vector<std::string>& arguments, const std::filesystem::path& helper,
                                             std::shared_ptr<DisplayBackend> backend, Timing timing)
    : timing_(timing), backend_(std::move(backend)) {
    struct stat st {};
    // A directory can pass the X_OK test, so the file type is checked too. The open below needs
    // read permission as well.
    if (::stat(helper.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(helper.c_str(), X_OK) != 0)
        throw StartupFailure("not_started");
    const int fd = ::open(helper.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw StartupFailure("not_started");
    // Mirror arguments begin with "--preserve" or a display number, so a mirror helper fails this
    // test and `offerMode` refuses without writing to it.
    canOfferModes_ = !arguments.empty() && arguments.front() == "--standby";
    std::vector<std::string> argv{helper.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::string why;
    // The helper's input is a Unix stream socket written with MSG_NOSIGNAL: a
    // write after the helper went fails instead of raising SIGPIPE.
    child_ = Platform::Process::HelperChild::start(fd, argv, helperEnvironment(), &why);
    ::close(fd);
    if (!child_) {
        logger_.notice("display_helper_not_started", {Platform::Log::pub("why", why)});
        throw StartupFailure("not_started");
    }
    pid_ = child_->pid();
    const auto text = readFirstLine();
    if (text)
        if (auto id = displayNumber(trimmed(*text)); id && *id != 0) {
            displayID = *id;
            return;
        }
    const std::string reply = trimmed(text.value_or(""));
    // Must come before the exit is read: a helper that printed an error may still be running, and
    // its status is known only once it ended.
    endHelper();
    std::optional<Platform::Process::HelperChild::Exit> exit;
    {
        std::lock_guard lock(childMutex_);
        exit = child_->exited();
    }
    // An error line counts when the helper exited by itself with the same number. "ERR 4" with
    // status 4 becomes the reason; with status 7 it is "unconfirmed_reply".
    if (exit && exit->reason == 1 && reply == "ERR " + std::to_string(exit->status)) throw StartupFailure(reply);
    throw StartupFailure(reply.empty() ? "no_reply" : "unconfirmed_reply");
}

// Both are defined here because the header only declares HelperChild, and destroying `child_`
// needs the full type.
VirtualDesktopProcess::VirtualDesktopProcess() = default;
VirtualDesktopProcess::~VirtualDesktopProcess() = default;

// Polls until a newline, too much output, end of file, a read error, the helper's exit or the
// deadline, and returns what came by then. The constructor judges the text; an empty string means
// nothing was read.
std::optional<std::string> VirtualDesktopProcess::readFirstLine() {
    const auto deadline = Clock::now() + timing_.firstReply;
    std::string collected;
    while (Clock::now() < deadline) {
        std::uint8_t buffer[firstLineLimit];
        const long n = child_->read(buffer, sizeof buffer);
        if (n > 0) {
            collected.append(reinterpret_cast<const char*>(buffer), std::size_t(n));
            // Text after the newline is kept: "4097\nmore" stays whole, so `displayNumber` meets
            // the inner newline and refuses it.
            if (collected.find('\n') != std::string::npos || collected.size() > firstLineLimit) break;
        } else if (n == 0) {
            break;
        } else if (errno != EAGAIN && errno != EINTR) {
            break;
        } else if (exitedNow()) {
            // It ended: what it wrote is already in the pipe.
            const long last = child_->read(buffer, sizeof buffer);
            if (last > 0) collected.append(reinterpret_cast<const char*>(buffer), std::size_t(last));
            break;
        }
        std::this_thread::sleep_for(step);
    }
    return collected;
}

bool VirtualDesktopProcess::exitedNow() const {
    std::lock_guard lock(childMutex_);
    if (!child_) return true;
    const bool had = child_->exited().has_value();
    return had;
}

bool VirtualDesktopProcess::isRunning() const {
    std::optional<Platform::Process::HelperChild::Exit> exit;
    {
        std::lock_guard lock(childMutex_);
        if (!child_) return false;
        exit = child_->exited();
    }
    return !exit;
}

std::string VirtualDesktopProcess::helperState() const {
    std::optional<Platform::Process::HelperChild::Exit> exit;
    {
        std::lock_guard lock(childMutex_);
        if (child_) exit = child_->exited();
    }
    if (!exit) return "helper_alive=true pid=" + std::to_string(pid_);
    return "helper_alive=false exit_status=" + std::to_string(exit->status) + " reason=" + std::to_string(exit->reason);
}

// For a helper ended by a signal this is the signal's number; the reason in `helperState` tells
// the two cases apart.
std::optional<int> VirtualDesktopProcess::exitStatus() const {
    std::lock_guard lock(childMutex_);
    if (!child_) return std::nullopt;
    const auto exit = child_->exited();
    if (!exit) return std::nullopt;
    return exit->status;
}

bool VirtualDesktopProcess::canOfferModes() const {
    // Offers and stops hold this lock for their whole run, so this reader can wait for seconds
    // behind one.
    std::lock_guard lock(const_cast<std::mutex&>(commandLock_));
    return canOfferModes_;
}

// With the default timing this takes up to 8 + 2 + 5 = 15 seconds; for a helper that already ended
// the first wait returns at once.
void VirtualDesktopProcess::endHelper() {
    child_->closeInput();
    auto waitUntilExited = [this](std::chrono::milliseconds bound) {
        const auto end = Clock::now() + bound;
        while (!exitedNow() && Clock::now() < end) std::this_thread::sleep_for(step);
        // Asked again after the loop, so an exit during the last sleep isn't taken for a timeout.
        return exitedNow();
    };
    // The Part terminates once and never waits again; a helper that ignores
    // SIGTERM would keep its display and stay a zombie, so it is killed and reaped.
    if (!waitUntilExited(timing_.stopGrace)) {
        child_->signal(SIGTERM);
        if (!waitUntilExited(timing_.killGrace)) {
            child_->signal(SIGKILL);
            // Bounded as well: a process stuck in the kernel can outlast SIGKILL for a while, and
            // then no exit is logged below.
            waitUntilExited(std::chrono::seconds(5));
        }
    }
    std::optional<Platform::Process::HelperChild::Exit> exit;
    {
        std::lock_guard lock(childMutex_);
        exit = child_->exited();
    }
    if (exit)
        logger_.notice("display_helper exit", {Platform::Log::pub("pid", pid_), Platform::Log::pub("status", exit->status),
                                                Platform::Log::pub("reason", exit->reason)});
}

void VirtualDesktopProcess::stopBlocking() {
    // Waits for an offer in progress and then bars further ones, so no offer is written after the
    // input was closed.
    std::lock_guard lock(commandLock_);
    canOfferModes_ = false;
    endHelper();
}

Platform::Task<void> VirtualDesktopProcess::stop() {
    // Keeps the object alive while the queue works, even if the owner drops its pointer. The
    // object must be owned by a shared_ptr, or this throws std::bad_weak_ptr.
    auto self = shared_from_this();
    auto running = queue().run([self] { self->stopBlocking(); });
    co_await std::move(running);
}

bool VirtualDesktopProcess::offerMode(std::int64_t width, std::int64_t height, std::int64_t keepWidth,
                                      std::int64_t keepHeight) {
    // Held from the write to the reply, so that two offers can't take each other's answers.
    std::lock_guard lock(commandLock_);
    if (!canOfferModes_ || !isRunning() || !backend_) return false;
    const auto state = backend_->display(displayID);
    // An unknown current mode refuses this offer but leaves later ones possible.
    if (!state || !state->currentMode) return false;
    const auto& m = *state->currentMode;
    const std::string line = "offer " + std::to_string(width) + " " + std::to_string(height) + " " +
                             std::to_string(keepWidth) + " " + std::to_string(keepHeight) + " " + std::to_string(m.width) +
                             " " + std::to_string(m.height) + " " + std::to_string(m.pixelWidth) + " " +
                             std::to_string(m.pixelHeight) + "\n";
    if (!child_->write(Platform::toBytes(line))) {
        canOfferModes_ = false;
        return false;
    }
    const auto deadline = Clock::now() + timing_.offerReply;
    std::string reply;
    for (;;) {
        // Rounded up: with 0.4 ms left, rounding down would give 0 and end the wait early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        const int ready = child_->waitForOutput(int(left));
        if (ready == 0) break;
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        std::uint8_t byte = 0;
        // One byte at a time, so that nothing past the newline is consumed.
        const long n = child_->read(&byte, 1);
        if (n == 1) {
            // A whole line keeps the channel in step whatever it says: "failed" returns false, yet
            // `canOfferModes_` stays true.
            if (byte == '\n') return reply == "offered";
            reply.push_back(char(byte));
            if (reply.size() >= offerReplyLimit) break;
            continue;
        }
        if (n == 0) break;
        if (errno != EINTR && errno != EAGAIN) break;
    }
    // Timeouts, end of file, read errors and overlong replies end up here. A late answer could be
    // taken for the next offer's, so no further offer is made.
    canOfferModes_ = false;
    return false;
}

std::shared_ptr<VirtualDesktopProcess> VirtualDesktopProcess::standby(const std::filesystem::path& helper,
                                                                      std::shared_ptr<DisplayBackend> backend, Timing timing) {
    try {
        // The flag has to be the first argument, as the constructor looks there to allow offers.
        return std::make_shared<VirtualDesktopProcess>(std::vector<std::string>{"--standby", "3200", "1800"}, helper,
                                                       std::move(backend), timing);
    } catch (const StartupFailure& failure) {
        Platform::Log("com.telvorani.kaldrevian.agent", "DisplayPreparation")
            .notice("standby_helper_failed", {Platform::Log::pub("reason", failure.reason)});
        return nullptr;
    }
}

std::vector<std::string> VirtualDesktopProcess::mirrorArguments(std::uint32_t physical, std::int64_t width,
                                                                std::int64_t height,
                                                                const std::vector<std::uint32_t>& followers,
                                                                bool preserveWindows) {
    // Followers go last because their number varies: display 63 at 3600 by 2250 with followers 64
    // and 65 and windows preserved gives "--preserve 63 3600 2250 64 65".
    std::vector<std::string> args;
    if (preserveWindows) args.push_back("--preserve");
    args.push_back(std::to_string(physical));
    args.push_back(std::to_string(width));
    args.push_back(std::to_string(height));
    for (auto f : followers) args.push_back(std::to_string(f));
    return args;
}

Platform::Task<std::shared_ptr<VirtualDesktopProcess>>
VirtualDesktopProcess::startMirror(std::filesystem::path helper, std::uint32_t physical, std::int64_t width,
                                   std::int64_t height, std::vector<std::uint32_t> followers, bool preserveWindows,
                                   std::shared_ptr<DisplayBackend> backend, Timing timing) {
    auto args = mirrorArguments(physical, width, height, followers, preserveWindows);
    // Captured by value, so the work doesn't depend on this coroutine's frame. Unlike `standby`,
    // nothing here turns a StartupFailure into a null pointer.
    auto starting = queue().run([args, helper, backend, timing] {
        return std::make_shared<VirtualDesktopProcess>(args, helper, backend, timing);
    });
    co_return co_await std::move(starting);
}

} // namespace Kaldrevian
