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
    std::optional<std::string> wanted; // a text to take the selection with, set by setText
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
    std::string owned; // the text served while this window owns the selection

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
                Atom list[] = {targets, utf8, XA_STRING, text};
                XChangeProperty(d, request.requestor, into, XA_ATOM, 32, PropModeReplace,
                                reinterpret_cast<unsigned char*>(list), 4);
                reply.property = into;
            } else if (request.target == utf8 || request.target == XA_STRING || request.target == text) {
                XChangeProperty(d, request.requestor, into, request.target == text ? utf8 : request.target, 8,
                                PropModeReplace, reinterpret_cast<const unsigned char*>(owned.data()), int(owned.size()));
                reply.property = into;
            }
        }
        XSendEvent(d, request.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
        XFlush(d);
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
            // The owner has no text; a pending read gets that answer too.
            answer({});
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
            if (forRead) answer(isText && UnicodeText::isValidUTF8(value) ? Answer{std::move(value)} : Answer{});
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
        {
            std::lock_guard guard(lock);
            next.swap(readWanted);
        }
        if (!next) return;
        if (reading) reading->set_value({}); // superseded
        reading = std::move(next);
        Display* d = connection->get();
        const Window owner = XGetSelectionOwner(d, clipboard);
        if (owner == window) answer({owned});
        else if (owner == None) answer({});
        else XConvertSelection(d, clipboard, utf8, readProperty, window, CurrentTime);
    }

    void take() {
        std::optional<std::string> next;
        {
            std::lock_guard guard(lock);
            next.swap(wanted);
        }
        if (!next) return;
        owned = std::move(*next);
        Display* d = connection->get();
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
    {
        std::lock_guard guard(impl_->lock);
        impl_->wanted = std::move(text);
    }
    const char c = 1;
    [[maybe_unused]] auto n = ::write(impl_->wake[1], &c, 1);
}

std::optional<std::string> Clipboard::readText(std::chrono::milliseconds timeout) {
    if (impl_->lost.load()) return std::nullopt;
    auto promise = std::make_shared<std::promise<Impl::Answer>>();
    auto answer = promise->get_future();
    {
        std::lock_guard guard(impl_->lock);
        impl_->readWanted = promise;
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

} // namespace Platform::X11
