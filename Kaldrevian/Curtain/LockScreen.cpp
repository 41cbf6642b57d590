/*
 * Types a password or single live keys into an X lock screen, after establishing which process
 * holds the keyboard focus. A process counts only when its executable, its uids and the ownership
 * of the files match an entry of the allowlist. The target field is that process's focus window or
 * a secure text field in its accessibility tree. Text becomes strokes through a table built from
 * the current keymap, strokes become press and release events, and permission, lock state and
 * focus are checked again before each event. Pressed keys are recorded in Impl, so typing that
 * stops halfway can still let go of them.
 */
#include "Kaldrevian/Curtain/LockScreen.h"
#include "Kaldrevian/Protocol/TextRules.h"
#include "Kaldrevian/Protocol/UnlockPassword.h"
#include "Platform/Accessibility/DesktopTree.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/Log.h"
#include "Platform/X11/FocusOwner.h"
#include "Platform/XInput/LockKeyboard.h"

#include <array>
#include <climits>
#include <fstream>
#include <map>
#include <poll.h>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Kaldrevian {

namespace fs = std::filesystem;
using Stroke = LockKeyboardLayout::Stroke;
using Result = LoginWindowTypingResult;

namespace {

// The physical keys whose characters the table holds, in the order they are tried.
constexpr std::array<std::uint16_t, 54> tableKeyCodes = [] {
    std::array<std::uint16_t, 54> codes{};
    std::size_t n = 0;
    // Codes 0 to 50 are 51 keys; without Return and Tab 49 remain, and the five below fill the
    // array to its 54.
    for (std::uint16_t c = 0; c <= 50; ++c)
        if (c != LockKeys::returnKey && c != LockKeys::tab) codes[n++] = c;
    // These come last, so a character that an earlier key also types under the same modifiers
    // keeps the earlier key.
    for (std::uint16_t c : {93, 94, 95, 102, 104}) codes[n++] = c;
    return codes;
}();

// The UTF-8 length of the character starting with this byte.
std::size_t characterLength(unsigned char lead) {
    // The high bits of the lead byte give the length: 0xC3 masked with 0xE0 is 0xC0, so it starts
    // a character of two bytes.
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    // A stray continuation byte or an invalid lead counts as one byte, so a scan over the text
    // still moves forward.
    return 1;
}

// Compares the length announced by the first byte with the whole size, which rejects empty text
// and sequences of several characters.
bool isOneCharacter(std::string_view text) { return !text.empty() && characterLength((unsigned char)text[0]) == text.size(); }

const Platform::Log& unlockLog() {
    static const Platform::Log l("com.telvorani.kaldrevian.agent", "Unlock");
    return l;
}

std::string resultName(Result r) {
    for (const auto& [value, name] : wireRawValues(Result{}))
        if (value == r) return std::string(name);
    return "unknown";
}

// The path and every folder above it belong to the owner (or root) and no one else may write them.
bool trustedChain(const fs::path& path, uid_t owner) {
    std::error_code error;
    // Symbolic links are resolved first, so the folders checked are those of the real file and not
    // those of a link to it.
    const fs::path real = fs::canonical(path, error);
    if (error) return false;
    for (fs::path at = real;; at = at.parent_path()) {
        struct stat st{};
        if (::lstat(at.c_str(), &st) != 0) return false;
        if (st.st_uid != owner && st.st_uid != 0) return false;
        // One writable folder is enough to fail, because whoever can write it could replace what
        // lies below. A folder of mode 1777 fails here despite its sticky bit.
        if (st.st_mode & (S_IWGRP | S_IWOTH)) return false;
        // The parent of the root is the root itself, so the walk has to end here; by then each
        // level has passed.
        if (at == at.root_path() || at.parent_path() == at) return true;
    }
}

std::optional<uid_t> uidOfUser(const std::string& name) {
    struct passwd entry{}, *found = nullptr;
    std::array<char, 4096> buffer{};
    // An unknown name is reported as success with a null result, so both are tested. An entry too
    // large for the buffer also ends as no user.
    if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
    return found->pw_uid;
}

// The real and effective uid from /proc/<pid>/status.
std::optional<std::pair<uid_t, uid_t>> processUids(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // The line reads like "Uid: 1000 1000 1000 1000": real, effective, saved and file system
        // uid. The first two are taken.
        if (line.rfind("Uid:", 0) != 0) continue;
        std::istringstream fields(line.substr(4));
        long long real = -1, effective = -1;
        fields >> real >> effective;
        if (real < 0 || effective < 0) return std::nullopt;
        return std::pair{uid_t(real), uid_t(effective)};
    }
    return std::nullopt;
}

// Closes a pidfd on every path.
struct PidFD {
    int fd = -1;
    // A failed open leaves -1, which alive reports as not running and the destructor does not
    // close.
    explicit PidFD(pid_t pid) : fd(int(::syscall(SYS_pidfd_open, pid, 0))) {}
    ~PidFD() {
        if (fd >= 0) ::close(fd);
    }
    // The process is still the one pinned: it has not exited.
    bool alive() const {
        // A pidfd becomes readable when its process exits, so a poll without waiting that finds
        // nothing ready means it still runs. A poll error counts as not alive.
        pollfd p{fd, POLLIN, 0};
        return fd >= 0 && ::poll(&p, 1, 0) == 0;
    }
};

// Accessibility timeouts in seconds, for one element at a time; the shorter one serves the search,
// which asks many elements. Both are multiplied by accessibilityTimeScale.
constexpr double focusedTimeout = 0.15;
constexpr double searchTimeout = 0.05;
// An application with more windows than this is skipped, whereas children beyond the next limit
// are merely left out.
constexpr std::size_t searchWindows = 8;
constexpr long searchChildren = 96;
// Elements visited within one application; the time limit below covers the whole search over all
// applications.
constexpr std::size_t searchVisited = 96;
constexpr double searchSeconds = 0.35;
// With a look each 250 ms, three seconds allow about twelve looks for the field.
constexpr double fieldWaitSeconds = 3;
constexpr auto fieldPoll = Platform::milliseconds(250);
constexpr auto eventPause = Platform::milliseconds(4);

} // namespace

// ---- the layout ----

LockKeyboardLayout LockKeyboardLayout::make(const Platform::XInput::LockKeymap& keymap, std::string identifier) {
    LockKeyboardLayout layout;
    layout.identifier = std::move(identifier);
    struct Set {
        bool shift, option;
        std::uint64_t flags;
    };
    // Without a level three key the Option sets could not be pressed later, so their characters
    // stay out of the table.
    const bool hasOption = keymap.levelThreeKey().has_value();
    // The order runs from no modifier to both. Since the first stroke stored for a character
    // stays, one that can be typed plainly never gets a stroke with modifiers.
    for (const Set set : {Set{false, false, 0}, Set{true, false, LockKeys::shiftFlag}, Set{false, true, LockKeys::optionFlag},
                          Set{true, true, LockKeys::shiftFlag | LockKeys::optionFlag}}) {
        if (set.option && !hasOption) continue;
        for (const std::uint16_t code : tableKeyCodes) {
            const auto keycode = Platform::XInput::xKeycodeForMacKeyCode(code);
            if (!keycode) continue;
            auto text = keymap.translate(*keycode, set.shift, set.option);
            // Keys of the table must be exactly one printable unit, because strokesForText looks
            // text up one character at a time.
            if (!text || !isOneCharacter(*text) || TextRules::containsControlCharacter(*text)) continue;
            // emplace leaves an existing entry alone, which is what makes the order of the sets
            // and key codes matter.
            layout.strokes.emplace(std::move(*text), Stroke{code, set.flags});
        }
    }
    return layout;
}

std::optional<LockKeyboardLayout> LockKeyboardLayout::make(Platform::XInput::LockKeyboard& keyboard) {
    // The identifier is read before the keymap: if the layout switches in between, the stored
    // identifier no longer matches the current one and keyboardLayoutUnchanged stops the typing.
    auto identifier = keyboard.layoutIdentifier();
    auto keymap = keyboard.keymap();
    if (!identifier || !keymap) return std::nullopt;
    auto layout = make(*keymap, std::move(*identifier));
    // An empty table counts as no layout, so callers need only one test.
    if (layout.strokes.empty()) return std::nullopt;
    return layout;
}

std::optional<std::vector<Stroke>> strokesForText(std::string_view text,
                                                  const std::map<std::string, Stroke, std::less<>>& strokes) {
    if (text.empty() || strokes.empty()) return std::nullopt;
    std::vector<Stroke> out;
    for (std::size_t at = 0; at < text.size();) {
        // The length is cut to what is left of the text, so a truncated last character is looked
        // up as it stands and finds no stroke. The bytes 61 C3 A9 give lengths 1 and 2, hence two
        // strokes.
        const std::size_t length = std::min(characterLength((unsigned char)text[at]), text.size() - at);
        auto found = strokes.find(text.substr(at, length));
        // One character without a stroke discards the whole text, so callers never type a part of
        // it.
        if (found == strokes.end()) return std::nullopt;
        out.push_back(found->second);
        at += length;
    }
    return out;
}

std::optional<std::vector<LockKeyEvent>> keyEventsForStroke(std::uint16_t code, std::uint64_t modifiers) {
    std::vector<LockKeyEvent> events;
    std::uint64_t mask = 0;
    const bool command = modifiers & LockKeys::commandFlag, shift = modifiers & LockKeys::shiftFlag,
               option = modifiers & LockKeys::optionFlag;
    // The mask is updated inside the event, so a modifier's press already carries its own flag and
    // its release no longer does; noteHeld relies on this.
    if (command) events.push_back({LockKeys::command, true, mask |= LockKeys::commandFlag});
    if (shift) events.push_back({LockKeys::shift, true, mask |= LockKeys::shiftFlag});
    if (option) events.push_back({LockKeys::option, true, mask |= LockKeys::optionFlag});
    events.push_back({code, true, mask});
    events.push_back({code, false, mask});
    // For Shift and Option together the flags run 0x20000, 0xA0000, then 0xA0000 for the key's
    // press and release, then 0x20000 and 0.
    if (option) events.push_back({LockKeys::option, false, mask &= ~LockKeys::optionFlag});
    if (shift) events.push_back({LockKeys::shift, false, mask &= ~LockKeys::shiftFlag});
    if (command) events.push_back({LockKeys::command, false, mask &= ~LockKeys::commandFlag});
    return events;
}

// ---- the allowlist ----

LockScreenAllowlist::LockScreenAllowlist(fs::path file, uid_t trustedOwner) : file_(std::move(file)), owner_(trustedOwner) {}

std::vector<LockScreenEntry> LockScreenAllowlist::entries() const {
    // Checked and read afresh at each call, so a change to the list or its permissions counts from
    // the next check on.
    if (!trustedChain(file_, owner_)) return {};
    std::ifstream in(file_);
    std::vector<LockScreenEntry> out;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string path;
        // Blank lines and lines whose first word starts with # are passed over.
        if (!(words >> path) || path[0] == '#') continue;
        LockScreenEntry entry;
        entry.executable = path;
        // A relative path would depend on the working folder, so its line is dropped.
        bool understood = entry.executable.is_absolute();
        for (std::string word; words >> word;) {
            // "user=" without a name falls through to the last branch and drops the line, as does
            // the rest of a path containing a space. "/usr/bin/locker user=greeter field=window"
            // sets both options.
            if (word.rfind("user=", 0) == 0 && word.size() > 5) entry.user = word.substr(5);
            else if (word == "field=window") entry.fieldIsWindow = true;
            else understood = false; // a line not understood names nothing
        }
        if (understood) out.push_back(std::move(entry));
    }
    return out;
}

std::optional<LockScreenEntry> LockScreenAllowlist::genuine(pid_t pid) const {
    if (pid <= 0) return std::nullopt;
    // The process is pinned before anything about it is read, so a pid reused for another process
    // in the meantime is noticed by the second alive check.
    const PidFD pinned(pid);
    if (!pinned.alive()) return std::nullopt;
    std::array<char, PATH_MAX> buffer{};
    // readlink adds no terminator, so the string is built from the returned length. For an
    // executable deleted since its start the link text ends in " (deleted)" and matches no entry.
    const ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buffer.data(), buffer.size() - 1);
    if (n <= 0) return std::nullopt;
    const fs::path exe(std::string(buffer.data(), std::size_t(n)));
    const auto uids = processUids(pid);
    // What was read belongs to the pinned process only if it is still there.
    if (!uids || !pinned.alive()) return std::nullopt;
    for (const auto& entry : entries()) {
        std::error_code error;
        // The kernel's link names the resolved file, so the listed path is resolved too; an entry
        // may therefore name a symbolic link.
        const fs::path listed = fs::canonical(entry.executable, error);
        if (error || listed != exe || !trustedChain(listed, owner_)) continue;
        const auto expected = entry.user ? uidOfUser(*entry.user) : std::optional<uid_t>(::geteuid());
        // Both the real and the effective uid must match, so a process running set-uid is not
        // taken for the expected user. The loop goes on, since a later line may list the same
        // executable for another user.
        if (!expected || uids->first != *expected || uids->second != *expected) continue;
        return entry;
    }
    return std::nullopt;
}

// ---- the typing ----

struct X11LockScreenTyping::Impl {
    // Declared before allowlist and focus, which are built from it; the constructor's argument has
    // been moved from by then.
    Options options;
    LockScreenAllowlist allowlist;
    Platform::X11::FocusOwnerReader focus;
    std::unique_ptr<Platform::XInput::LockKeyboard> keyboard;
    std::map<std::uint8_t, bool> held; // X keycodes pressed and not yet released

    explicit Impl(Options o)
        : options(std::move(o)), allowlist(options.allowlist, options.trustedOwner), focus(options.displayName) {}

    Platform::XInput::LockKeyboard* keys() {
        // Opened at first use. After a failed open the pointer stays null and the next call tries
        // again; Impl keeps ownership.
        if (!keyboard) keyboard = Platform::XInput::LockKeyboard::open(options.displayName);
        return keyboard.get();
    }
    // Without a callback the state is unknown, and the typing goes ahead only on 1.
    int lockState() const { return options.lockState ? options.lockState() : 2; }
    bool posting() const { return options.inputPostingAvailable && options.inputPostingAvailable(); }

    // The process holding the keyboard focus, when it is a genuine lock screen.
    std::optional<std::pair<Platform::X11::FocusOwner, LockScreenEntry>> frontmost() {
        // Focus and allowlist are read anew at each call, so a focus that moved between two key
        // events is noticed.
        auto owner = focus.read();
        if (!owner) return std::nullopt;
        auto entry = allowlist.genuine(owner->pid);
        if (!entry) return std::nullopt;
        return std::pair{*owner, *entry};
    }

    std::unique_ptr<Platform::Accessibility::Tree> tree() {
        Platform::Accessibility::DesktopOptions o;
        o.sessionBus = options.accessibilityBus;
        if (!options.displayName.empty()) o.displayName = options.displayName;
        auto t = Platform::Accessibility::openDesktopTree(o);
        // A tree that is not trusted is treated like no tree at all.
        if (!t || !t->trusted()) return nullptr;
        return t;
    }

    static Platform::Accessibility::ElementRef applicationOf(Platform::Accessibility::Tree& tree, pid_t pid, double timeout) {
        for (auto& app : tree.applications(timeout)) {
            // Set before the first question to the application, so one that does not answer costs
            // no more than the given timeout.
            app->setMessagingTimeout(timeout);
            if (app->processID() == pid) return app;
        }
        return nullptr;
    }

    std::optional<std::uint8_t> keycodeFor(std::uint16_t code, const Platform::XInput::LockKeymap& keymap) const {
        // Modifiers come from the keymap, which knows the keys that act as such; other codes are
        // translated by a fixed function. No value means the key cannot be pressed here.
        switch (code) {
        // The select-all of X toolkits is Control.
        case LockKeys::command: return keymap.controlKey();
        case LockKeys::shift: return keymap.shiftKey();
        case LockKeys::option: return keymap.levelThreeKey();
        default: return Platform::XInput::xKeycodeForMacKeyCode(code);
        }
    }

    void noteHeld(const LockKeyEvent& e, std::uint8_t keycode) {
        std::uint64_t flag = 0;
        if (e.code == LockKeys::command) flag = LockKeys::commandFlag;
        else if (e.code == LockKeys::shift) flag = LockKeys::shiftFlag;
        else if (e.code == LockKeys::option) flag = LockKeys::optionFlag;
        // For modifiers the flag decides: Shift going down carries 0x20000 and is recorded, its
        // release lacks the flag and is erased. Other keys go by the direction of the event.
        const bool down = flag ? (e.flags & flag) != 0 : e.down;
        if (down) held[keycode] = true;
        else held.erase(keycode);
    }

    void releaseHeld() {
        // The X keycodes were stored at the press, so the same keys are released even if the
        // layout has changed since. A second call finds nothing to do.
        if (keyboard)
            for (const auto& [keycode, _] : held) keyboard->post(keycode, false);
        held.clear();
    }

    // Presses one event's key; false when it has no key here or the server refused it.
    bool post(const LockKeyEvent& e, const Platform::XInput::LockKeymap& keymap) {
        auto keycode = keycodeFor(e.code, keymap);
        if (!keycode || !keyboard) return false;
        // Recorded before posting, so a press that reports failure is still followed by a release.
        noteHeld(e, *keycode);
        return keyboard->post(*keycode, e.down);
    }
};

X11LockScreenTyping::X11LockScreenTyping(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}
X11LockScreenTyping::~X11LockScreenTyping() {
    // Keys still down at this point would otherwise stay pressed for the whole display.
    if (impl_) impl_->releaseHeld();
}

int X11LockScreenTyping::screenLockState() const { return impl_->lockState(); }

bool X11LockScreenTyping::isGenuineLoginWindow(pid_t pid) const { return impl_->allowlist.genuine(pid).has_value(); }

std::optional<LockScreenField> X11LockScreenTyping::focusedSecureField() {
    // Only state 1 passes; unknown is treated like unlocked, so no field is offered.
    if (impl_->lockState() != 1 || !impl_->posting()) return std::nullopt;
    auto front = impl_->frontmost();
    if (!front) return std::nullopt;
    const auto& [owner, entry] = *front;
    // Such a locker has no tree to ask, so its focus window and pid identify the field and the
    // address stays empty.
    if (entry.fieldIsWindow) return LockScreenField{{}, owner.focusWindow, owner.pid};
    auto tree = impl_->tree();
    if (!tree) return std::nullopt;
    const double scale = impl_->options.accessibilityTimeScale;
    auto app = Impl::applicationOf(*tree, owner.pid, focusedTimeout * scale);
    if (!app) return std::nullopt;
    auto focused = app->focusedElement();
    if (!focused) return std::nullopt;
    focused->setMessagingTimeout(focusedTimeout * scale);
    // The element has to belong to the process that holds the X focus, not merely be reported by
    // its application.
    if (focused->processID() != owner.pid) return std::nullopt;
    if (focused->subrole() != Platform::Accessibility::Subrole::secureTextField) return std::nullopt;
    auto address = focused->address();
    if (!address) return std::nullopt;
    // The address and pid identify the field; typeStrokes compares them before each event to see
    // that the focus has not moved.
    return LockScreenField{*address, 0, owner.pid};
}

std::optional<LockScreenField> X11LockScreenTyping::findLoginWindowSecureField() {
    if (impl_->lockState() != 1 || !impl_->posting()) return std::nullopt;
    // Taken before the tree is opened, so opening it counts towards the time limit.
    const double start = Platform::uptimeSeconds();
    const double scale = impl_->options.accessibilityTimeScale;
    auto tree = impl_->tree();
    if (!tree) return std::nullopt;
    using Platform::Accessibility::ElementRef;
    std::vector<std::pair<ElementRef, LockScreenField>> candidates;
    for (auto& app : tree->applications(searchTimeout * scale)) {
        app->setMessagingTimeout(searchTimeout * scale);
        const auto pid = app->processID();
        if (!pid) continue;
        auto entry = impl_->allowlist.genuine(*pid);
        // Lockers whose field is a window are left to focusedSecureField, as the tree would show
        // nothing for them.
        if (!entry || entry->fieldIsWindow) continue;
        const auto count = app->childCount();
        if (count.status != Platform::Accessibility::ChildCount::Status::ok || count.count > long(searchWindows)) continue;
        auto windows = app->children(count.count);
        if (!windows) continue;
        std::vector<ElementRef> stack(windows->begin(), windows->end());
        std::vector<std::string> visited;
        while (!stack.empty()) {
            // Reaching either limit gives up the whole search, even with a candidate in hand,
            // because its being the only one could no longer be shown.
            if (visited.size() >= searchVisited || Platform::uptimeSeconds() - start >= searchSeconds * scale) return std::nullopt;
            auto element = stack.back();
            stack.pop_back();
            if (!element) continue;
            const auto address = element->address();
            // An element reached by two ways counts once, which also ends cycles; without this a
            // single field could look like two candidates.
            if (!address || std::find(visited.begin(), visited.end(), *address) != visited.end()) continue;
            visited.push_back(*address);
            element->setMessagingTimeout(searchTimeout * scale);
            // Elements of another process are neither candidates nor descended into.
            if (element->processID() != *pid) continue;
            if (element->subrole() == Platform::Accessibility::Subrole::secureTextField && element->enabled() == true)
                candidates.push_back({element, LockScreenField{*address, 0, *pid}});
            const auto children = element->childCount();
            if (children.status != Platform::Accessibility::ChildCount::Status::ok || children.count <= 0) continue;
            auto kids = element->children(std::min(children.count, searchChildren));
            if (kids) stack.insert(stack.end(), kids->begin(), kids->end());
        }
    }
    // With two password fields there is no telling which is meant, so exactly one is required. The
    // lock state is read again because the search took time.
    if (candidates.size() != 1 || impl_->lockState() != 1) return std::nullopt;
    if (!candidates[0].first->grabFocus()) return std::nullopt;
    tree.reset(); // the next look opens its own
    // The request for focus is not taken at its word: the usual check must now report the very
    // element found, in a process that holds the X focus.
    auto focused = focusedSecureField();
    if (!focused || !(*focused == candidates[0].second)) return std::nullopt;
    return focused;
}

bool X11LockScreenTyping::keyboardLayoutUnchanged(const std::string& identifier) {
    auto* keyboard = impl_->keys();
    if (!keyboard) return false;
    // A keyboard that reports no identifier compares unequal, so it counts as changed.
    return keyboard->layoutIdentifier() == identifier;
}

Platform::Task<bool> X11LockScreenTyping::typeStrokes(std::vector<Stroke> strokes, std::function<bool()> stillAllowed,
                                                      std::string layoutIdentifier, LockScreenField field) {
    auto* keyboard = impl_->keys();
    // One keymap serves the whole run; the layout check before each event stops the run once it no
    // longer applies.
    auto keymap = keyboard ? keyboard->keymap() : nullptr;
    if (!keymap) co_return false;
    bool returnPosted = false;
    bool stopped = false;
    for (const auto& stroke : strokes) {
        auto events = keyEventsForStroke(stroke.code, stroke.modifiers);
        if (!events) {
            impl_->releaseHeld();
            co_return false;
        }
        for (const auto& e : *events) {
            const bool cancelled = co_await Platform::isCancelled();
            // Leaves the loop instead of returning, so the release of held keys and the verdict at
            // the end still happen.
            if (cancelled || !stillAllowed() || !keyboardLayoutUnchanged(layoutIdentifier)) {
                stopped = true;
                break;
            }
            auto now = focusedSecureField();
            // Posting stands last in the condition, so no key goes out unless the focused field is
            // still the one chosen at the start.
            if (!now || !(*now == field) || !impl_->post(e, *keymap)) {
                stopped = true;
                break;
            }
            // From here on the locker may accept the password and vanish at any time, so a later
            // stop no longer means failure.
            if (stroke.code == LockKeys::returnKey && e.down) returnPosted = true;
            try {
                co_await Platform::sleep(eventPause);
            } catch (const Platform::CancellationError&) {
                // The next check sees it.
            }
        }
        if (stopped) break;
    }
    impl_->releaseHeld();
    if (!stopped) co_return true;
    // If the locker disappears after Return went down, the check before its release finds no field
    // and stops; that still counts as done. So does a screen found unlocked.
    co_return returnPosted || impl_->lockState() == 0;
}

Platform::Task<LoginWindowTypingResult> X11LockScreenTyping::typeLoginWindowPassword(std::shared_ptr<const std::string> password,
                                                                                      Gates gates) {
    // Each outcome passes through here, so the log holds one result per request, and only its
    // name.
    auto done = [](Result r) {
        unlockLog().notice("Remote unlock result: " + resultName(r));
        return r;
    };
    // Refers to gates in this coroutine's frame, which stays alive while typeStrokes is awaited
    // below.
    auto mayContinue = [&gates] { return gates.mayContinue && gates.mayContinue(); };
    if (!password || !isValidUnlockPassword(*password)) co_return done(Result::invalidPassword);
    if (!mayContinue() || !impl_->posting()) co_return done(Result::permissionDenied);
    if (const int state = impl_->lockState(); state == 0) co_return done(Result::alreadyUnlocked);
    else if (state != 1) co_return done(Result::sessionUnavailable);
    // Comes after the checks, so a refused request declares no activity.
    if (impl_->options.declareUserActivity) impl_->options.declareUserActivity("Zorvik 원격 잠금 해제 요청");
    const double start = Platform::uptimeSeconds();

    std::optional<LockScreenField> field;
    bool cancelled = false;
    while (!field) {
        cancelled = co_await Platform::isCancelled();
        if (cancelled || !mayContinue() || impl_->lockState() != 1) break;
        field = focusedSecureField();
        if (!field) {
            // The focused field is tried first; the search, which moves the focus, runs only when
            // there is none.
            field = findLoginWindowSecureField();
            // The search can take a while, so permission is asked again before its result is used.
            if (field && !mayContinue()) field.reset();
        }
        if (field) break;
        try {
            co_await Platform::sleep(fieldPoll);
        } catch (const Platform::CancellationError&) {
            cancelled = true;
            break;
        }
        // Tested after the pause, so at least one look takes place however slow it was.
        if (Platform::uptimeSeconds() - start >= fieldWaitSeconds) break;
    }
    if (!field) {
        if (cancelled || !mayContinue()) co_return done(Result::permissionDenied);
        // The state is read again, since the user may have unlocked the screen during the wait.
        switch (impl_->lockState()) {
        case 1: co_return done(Result::fieldUnavailable);
        case 0: co_return done(Result::alreadyUnlocked);
        default: co_return done(Result::sessionUnavailable);
        }
    }

    auto* keyboard = impl_->keys();
    auto layout = keyboard ? LockKeyboardLayout::make(*keyboard) : std::nullopt;
    // The whole password is turned into strokes before a key is pressed, so an unsupported
    // character leaves the field untouched.
    auto typed = layout ? strokesForText(*password, layout->strokes) : std::nullopt;
    if (!typed) co_return done(Result::keyboardLayoutUnsupported);
    if (gates.beganTyping) gates.beganTyping();
    // Select-all needs the key that types "a" on this layout, which need not be in the same place
    // on each. Only its code is used, with Command, which keycodeFor turns into Control.
    auto selectAll = layout->strokes.find(std::string_view("a"));
    if (selectAll == layout->strokes.end() || !keyboard) co_return done(Result::inputInterrupted);

    std::vector<Stroke> strokes;
    // Three strokes are added: select-all, delete and Return, so eight characters make eleven
    // strokes. The first two clear what the field already held.
    strokes.reserve(typed->size() + 3);
    strokes.push_back({selectAll->second.code, LockKeys::commandFlag});
    strokes.push_back({LockKeys::deleteKey, 0});
    strokes.insert(strokes.end(), typed->begin(), typed->end());
    strokes.push_back({LockKeys::returnKey, 0});
    typed->clear();
    const bool ok = co_await typeStrokes(std::move(strokes), mayContinue, layout->identifier, *field);
    // Submitted says that Return went out or the screen was found unlocked, not that the password
    // was accepted.
    co_return done(ok ? Result::submitted : Result::inputInterrupted);
}

bool X11LockScreenTyping::canBeginLiveLockInput(const std::function<bool()>& stillAllowed) {
    // Only reads state and presses nothing; an empty callback counts as not allowed.
    return stillAllowed && stillAllowed() && impl_->lockState() == 1 && impl_->posting() && impl_->frontmost().has_value();
}

bool X11LockScreenTyping::typeLiveLockKey(LiveLockInputKey key, const std::optional<std::string>& text,
                                          const std::function<bool()>& stillAllowed) {
    auto ready = [&] {
        return stillAllowed && stillAllowed() && impl_->lockState() == 1 && impl_->posting() && impl_->frontmost().has_value();
    };
    if (!ready()) return false;
    auto* keyboard = impl_->keys();
    auto keymap = keyboard ? keyboard->keymap() : nullptr;
    if (!keymap) return false;
    std::vector<Stroke> strokes;
    // Set for text alone, whose strokes depend on the layout table; Backspace and Return have
    // fixed codes and skip the layout check.
    std::optional<std::string> layoutIdentifier;
    switch (key) {
    case LiveLockInputKey::text: {
        // The limit is in bytes: of characters that take three bytes, 21 fit.
        if (!text || text->empty() || text->size() > 64 || TextRules::containsControlCharacter(*text)) return false;
        auto layout = LockKeyboardLayout::make(*keyboard);
        auto typed = layout ? strokesForText(*text, layout->strokes) : std::nullopt;
        if (!typed) return false;
        strokes = std::move(*typed);
        layoutIdentifier = layout->identifier;
        break;
    }
    case LiveLockInputKey::backspace: strokes.push_back({LockKeys::deleteKey, 0}); break;
    case LiveLockInputKey::enter: strokes.push_back({LockKeys::returnKey, 0}); break;
    default: return false;
    }
    for (const auto& stroke : strokes) {
        auto events = keyEventsForStroke(stroke.code, stroke.modifiers);
        if (!events) {
            impl_->releaseHeld();
            return false;
        }
        for (const auto& e : *events) {
            // All conditions are tested anew before each event. When one fails, held keys are
            // released, but characters already typed stay in the field.
            if (!ready() || (layoutIdentifier && !keyboardLayoutUnchanged(*layoutIdentifier)) || !impl_->post(e, *keymap)) {
                impl_->releaseHeld();
                return false;
            }
        }
        // A complete stroke has released its own keys, so this normally finds nothing; it keeps a
        // key from being carried into the next stroke.
        impl_->releaseHeld();
    }
    return true;
}

} // namespace Kaldrevian
