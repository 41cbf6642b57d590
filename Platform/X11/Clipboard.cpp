#include "Platform/X11/Clipboard.h"

#include "Platform/Core/Error.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/UnicodeText.h"
#include "Platform/X11/XConnection.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <future>
#include <mutex>
#include <thread>

namespace Platform::X11 {

namespace {
Platform::Log logger("com.telvorani.kaldrevian", "Clipboard");
}

struct Clipboard::Impl {
    std::optional<std::string> displayName;
    ChangeHandler onChange;
    std::thread thread;
    int wake[2] = {-1, -1};
    std::atomic<bool> stop{false}, lost{false};
    std::mutex lock;
    // What to take the selection with, set by setText/setContent: target name and bytes.
    std::optional<Content> wanted;
    std::string readTargetName; // the target of the read asked for, "" for text
    // A read asked for by readText: its answer, or "too large".
    struct Answer {
        std::optional<std::string> text;
        bool tooLarge = false;
    };
    std::shared_ptr<std::promise<Answer>> readWanted, reading;

    // The thread's own.
    std::unique_ptr<Connection> connection;
    Window window = 0;
    Atom clipboard = 0, utf8 = 0, targets = 0, text = 0, property = 0, readProperty = 0, incr = 0;
    int fixesEvent = 0;
    // What is served while this window owns the selection, by target.
    std::vector<std::pair<Atom, std::string>> owned;
    Atom readTarget = 0; // the target of the running read; 0 for text

    bool setUp() {
        connection = std::make_unique<Connection>(displayName);
        Display* d = connection->get();
        if (!d) return false;
        int error = 0;
        if (!XFixesQueryExtension(d, &fixesEvent, &error)) return false;
        window = XCreateSimpleWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, 0);
        clipboard = XInternAtom(d, "CLIPBOARD", False);
        utf8 = XInternAtom(d, "UTF8_STRING", False);
        targets = XInternAtom(d, "TARGETS", False);
        text = XInternAtom(d, "TEXT", False);
        property = XInternAtom(d, "ZORVIK_CLIPBOARD", False);
        readProperty = XInternAtom(d, "ZORVIK_CLIPBOARD_READ", False);
        incr = XInternAtom(d, "INCR", False);
        XFixesSelectSelectionInput(d, window, clipboard, XFixesSetSelectionOwnerNotifyMask);
        // A round trip: once open() returns, the server tells this window of
        // every later owner (a flush alone may leave the request unhandled).
        XSync(d, False);
        return true;
    }

    void serve(const XSelectionRequestEvent& request) {
        Display* d = connection->get();
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.display = d;
        reply.requestor = request.requestor;
        reply.selection = request.selection;
        reply.target = request.target;
        reply.time = request.time;
        reply.property = None;
        // Old clients name no property: the target serves as one.
        const Atom into = request.property != None ? request.property : request.target;
        if (request.selection == clipboard && request.owner == window) {
            if (request.target == targets) {
                std::vector<Atom> list{targets};
                for (const auto& [target, bytes] : owned) list.push_back(target);
                XChangeProperty(d, request.requestor, into, XA_ATOM, 32, PropModeReplace,
                                reinterpret_cast<unsigned char*>(list.data()), int(list.size()));
                reply.property = into;
            } else if (const std::string* bytes = servedAs(request.target)) {
                XChangeProperty(d, request.requestor, into, request.target == text ? utf8 : request.target, 8,
                                PropModeReplace, reinterpret_cast<const unsigned char*>(bytes->data()), int(bytes->size()));
                reply.property = into;
            }
        }
        XSendEvent(d, request.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
        XFlush(d);
    }

    const std::string* servedAs(Atom target) const {
        for (const auto& [t, bytes] : owned)
            if (t == target) return &bytes;
        return nullptr;
    }

    void answer(Answer a) {
        if (!reading) return;
        reading->set_value(std::move(a));
        reading.reset();
    }

    void read(const XSelectionEvent& notice) {
        if (notice.selection != clipboard) return;
        const bool forRead = notice.property == readProperty;
        if (notice.property == None) {
            // The owner has no data of that target; a pending read of the
            // same target gets that answer too (a refused text for the change
            // notice says nothing of a file list asked for meanwhile).
            if (notice.target == (readTarget ? readTarget : utf8)) answer({});
            return;
        }
        if (notice.property != property && !forRead) return;
        Display* d = connection->get();
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        const int rc = XGetWindowProperty(d, window, notice.property, 0, long(maximumBytes / 4), True, AnyPropertyType,
                                          &type, &format, &count, &after, &data);
        const bool isText = type == utf8 || type == XA_STRING || type == text;
        if (rc == Success && data && format == 8 && type != incr && after == 0) {
            std::string value(reinterpret_cast<const char*>(data), count);
            // An owner may answer with data of another type, or bytes that are not UTF-8: no text.
            // A read of another target takes that target's bytes as they are.
            const bool wantedType = readTarget ? type == readTarget : isText && UnicodeText::isValidUTF8(value);
            if (forRead) answer(wantedType ? Answer{std::move(value)} : Answer{});
            else if (onChange) onChange(value);
        } else if (rc == Success && (type == incr || after != 0)) {
            logger.info("clipboard_text_skipped", {Log::pub("reason", "too large")});
            if (forRead) answer({std::nullopt, true});
        } else if (forRead) {
            answer({});
        }
        if (data) XFree(data);
        XDeleteProperty(d, window, notice.property);
    }

    // Starts a read asked for by readText; one at a time.
    void startRead() {
        std::shared_ptr<std::promise<Answer>> next;
        std::string targetName;
        {
            std::lock_guard guard(lock);
            next.swap(readWanted);
            targetName = readTargetName;
        }
        if (!next) return;
        if (reading) reading->set_value({}); // superseded
        reading = std::move(next);
        Display* d = connection->get();
        readTarget = targetName.empty() ? 0 : XInternAtom(d, targetName.c_str(), False);
        const Window owner = XGetSelectionOwner(d, clipboard);
        if (owner == window) {
            const std::string* mine = servedAs(readTarget ? readTarget : utf8);
            answer(mine ? Answer{*mine} : Answer{});
        } else if (owner == None) {
            answer({});
        } else {
            XConvertSelection(d, clipboard, readTarget ? readTarget : utf8, readProperty, window, CurrentTime);
        }
    }

    void take() {
        std::optional<Content> next;
        {
            std::lock_guard guard(lock);
            next.swap(wanted);
        }
        if (!next) return;
        Display* d = connection->get();
        owned.clear();
        for (auto& [name, bytes] : *next) owned.emplace_back(XInternAtom(d, name.c_str(), False), std::move(bytes));
        XSetSelectionOwner(d, clipboard, window, CurrentTime);
        if (XGetSelectionOwner(d, clipboard) != window) logger.info("clipboard_owner_refused", {});
        XFlush(d);
    }

    void run() {
        Display* d = connection->get();
        const int fd = ConnectionNumber(d);
        while (!stop.load() && !connection->failed()) {
            while (XPending(d) > 0) {
                XEvent e;
                XNextEvent(d, &e);
                if (e.type == fixesEvent + XFixesSelectionNotify) {
                    const auto& n = reinterpret_cast<const XFixesSelectionNotifyEvent&>(e);
                    if (n.selection == clipboard && n.owner != window && n.owner != None)
                        XConvertSelection(d, clipboard, utf8, property, window, n.selection_timestamp);
                } else if (e.type == SelectionRequest) {
                    serve(e.xselectionrequest);
                } else if (e.type == SelectionNotify) {
                    read(e.xselection);
                } else if (e.type == SelectionClear) {
                    owned.clear();
                }
                if (connection->failed()) break;
            }
            XFlush(d);
            pollfd fds[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
            if (::poll(fds, 2, 500) < 0) continue;
            if (fds[1].revents & POLLIN) {
                char drain[64];
                while (::read(wake[0], drain, sizeof drain) > 0) {
                }
                take();
                startRead();
            }
            if (fds[0].revents & (POLLHUP | POLLERR)) break;
        }
        answer({});
        lost = !stop.load() || connection->failed();
        if (window && !connection->failed()) XDestroyWindow(d, window);
        connection.reset();
    }
};

std::unique_ptr<Clipboard> Clipboard::open(const std::optional<std::string>& displayName, ChangeHandler onChange) {
    auto impl = std::make_unique<Impl>();
    impl->displayName = displayName;
    impl->onChange = std::move(onChange);
    if (::pipe2(impl->wake, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
    // The connection is opened, used and closed on the clipboard's thread.
    auto ready = std::make_shared<std::promise<bool>>();
    auto opened = ready->get_future();
    Impl* raw = impl.get();
    impl->thread = std::thread([raw, ready] {
        const bool ok = raw->setUp();
        ready->set_value(ok);
        if (ok) raw->run();
        else raw->connection.reset();
    });
    if (!opened.get()) {
        impl->thread.join();
        ::close(impl->wake[0]);
        ::close(impl->wake[1]);
        return nullptr;
    }
    return std::unique_ptr<Clipboard>(new Clipboard(std::move(impl)));
}

Clipboard::Clipboard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Clipboard::~Clipboard() {
    impl_->stop = true;
    const char c = 0;
    [[maybe_unused]] auto n = ::write(impl_->wake[1], &c, 1);
    if (impl_->thread.joinable()) impl_->thread.join();
    ::close(impl_->wake[0]);
    ::close(impl_->wake[1]);
}

void Clipboard::setText(std::string text) {
    if (text.size() > maximumBytes) return;
    setContent({{"UTF8_STRING", text}, {"STRING", text}, {"TEXT", text}});
}

void Clipboard::setContent(Content content) {
    for (const auto& [name, bytes] : content)
        if (bytes.size() > maximumBytes) return;
    {
        std::lock_guard guard(impl_->lock);
        impl_->wanted = std::move(content);
    }
    const char c = 1;
    [[maybe_unused]] auto n = ::write(impl_->wake[1], &c, 1);
}

std::optional<std::string> Clipboard::readText(std::chrono::milliseconds timeout) { return read("", timeout); }

std::optional<std::string> Clipboard::readTarget(const std::string& target, std::chrono::milliseconds timeout) {
    return read(target, timeout);
}

std::optional<std::string> Clipboard::read(const std::string& target, std::chrono::milliseconds timeout) {
    if (impl_->lost.load()) return std::nullopt;
    auto promise = std::make_shared<std::promise<Impl::Answer>>();
    auto answer = promise->get_future();
    {
        std::lock_guard guard(impl_->lock);
        impl_->readWanted = promise;
        impl_->readTargetName = target;
    }
    const char c = 2;
    [[maybe_unused]] auto n = ::write(impl_->wake[1], &c, 1);
    if (answer.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    auto a = answer.get();
    if (a.tooLarge) throw Platform::Error("clipboard text too large");
    return std::move(a.text);
}

bool Clipboard::failed() const { return impl_->lost.load(); }

// The handler is set after the clipboard's thread runs: it sits behind a lock.
struct ClipboardPasteboard::Observer {
    std::mutex lock;
    ChangeHandler handler;
};

ClipboardPasteboard::ClipboardPasteboard(std::unique_ptr<Clipboard> clipboard, std::shared_ptr<Observer> observer)
    : clipboard_(std::move(clipboard)), observer_(std::move(observer)) {}

std::shared_ptr<ClipboardPasteboard> ClipboardPasteboard::open(const std::optional<std::string>& displayName) {
    auto observer = std::make_shared<Observer>();
    auto clipboard = Clipboard::open(displayName, [observer](const std::string& text) {
        ChangeHandler handler;
        {
            std::lock_guard g(observer->lock);
            handler = observer->handler;
        }
        if (handler) handler(text);
    });
    if (!clipboard) return nullptr;
    return std::make_shared<ClipboardPasteboard>(std::move(clipboard), std::move(observer));
}

void ClipboardPasteboard::observeChanges(ChangeHandler handler) {
    std::lock_guard g(observer_->lock);
    observer_->handler = std::move(handler);
}

std::optional<std::string> ClipboardPasteboard::text() { return clipboard_->readText(answerTime); }

// Taking the selection replaces what the previous owner held. A text too
// large to serve, or a server that is gone, is not taken.
bool ClipboardPasteboard::clearAndWrite(std::string text) {
    if (text.size() > Clipboard::maximumBytes || clipboard_->failed()) return false;
    clipboard_->setText(std::move(text));
    return true;
}

namespace {
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
// None for a broken escape or an escaped NUL.
std::optional<std::string> percentDecoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        const int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
        if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return std::nullopt;
        out.push_back(char(hi * 16 + lo));
        i += 2;
    }
    return out;
}
} // namespace

std::vector<std::filesystem::path> ClipboardPasteboard::localFiles(const std::string& uriList) {
    std::vector<std::filesystem::path> files;
    std::size_t start = 0;
    while (start <= uriList.size()) {
        std::size_t end = uriList.find('\n', start);
        if (end == std::string::npos) end = uriList.size();
        std::string_view line(uriList.data() + start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line.front() == '#') continue;
        constexpr std::string_view scheme = "file://";
        if (line.size() < scheme.size() || line.substr(0, scheme.size()) != scheme) continue;
        line.remove_prefix(scheme.size());
        const auto slash = line.find('/');
        if (slash == std::string_view::npos) continue;
        const auto host = line.substr(0, slash);
        if (!host.empty() && host != "localhost") continue;
        auto path = percentDecoded(line.substr(slash));
        if (path) files.emplace_back(*path);
    }
    return files;
}

std::string ClipboardPasteboard::fileURL(const std::filesystem::path& path) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string url = "file://";
    for (const unsigned char c : path.string()) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
            url.push_back(char(c));
        } else {
            url.push_back('%');
            url.push_back(digits[c >> 4]);
            url.push_back(digits[c & 15]);
        }
    }
    return url;
}

std::vector<std::filesystem::path> ClipboardPasteboard::fileURLs() {
    try {
        auto list = clipboard_->readTarget("text/uri-list", answerTime);
        return list ? localFiles(*list) : std::vector<std::filesystem::path>{};
    } catch (const Platform::Error&) {
        // A list over maximumBytes holds far more than one file.
        return {};
    }
}

// A file manager pastes a copied file from its own target; other programs
// read the URI list.
bool ClipboardPasteboard::clearAndWriteFile(const std::filesystem::path& path) {
    if (!path.is_absolute() || clipboard_->failed()) return false;
    const auto url = fileURL(path);
    clipboard_->setContent({{"text/uri-list", url + "\r\n"}, {"x-special/gnome-copied-files", "copy\n" + url}});
    return true;
}

} // namespace Platform::X11
