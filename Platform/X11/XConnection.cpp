#include "Platform/X11/XConnection.h"
#include "Platform/X11/ScreenCapture.h"

#include <X11/Xlib.h>

#include <map>
#include <mutex>

namespace Platform::ScreenCapture {

namespace {
std::mutex nameMutex;
std::optional<std::string> nameOverride;
} // namespace

void setServerName(std::optional<std::string> name) {
    std::lock_guard lock(nameMutex);
    nameOverride = std::move(name);
}

std::optional<std::string> serverName() {
    std::lock_guard lock(nameMutex);
    return nameOverride;
}

} // namespace Platform::ScreenCapture

namespace Platform::X11 {

namespace {
std::mutex displaysMutex;
// A multimap: a freed display's address can be reused by the next one before
// the old entry is erased.
std::multimap<::Display*, std::shared_ptr<Connection::State>> ownDisplays;
XErrorHandler previousHandler = nullptr;
XIOErrorHandler previousIOHandler = nullptr;

// Errors on our own connections are expected (a window vanished between
// listing and reading it); the calls that matter check their results.
int onError(::Display* dpy, XErrorEvent* event) {
    {
        std::lock_guard lock(displaysMutex);
        auto [first, last] = ownDisplays.equal_range(dpy);
        if (first != last) {
            for (auto it = first; it != last; ++it) {
                it->second->errors += 1;
                it->second->lastErrorCode = event->error_code;
            }
            return 0;
        }
    }
    return previousHandler ? previousHandler(dpy, event) : 0;
}

bool isOwn(::Display* dpy) {
    std::lock_guard lock(displaysMutex);
    return ownDisplays.count(dpy) > 0;
}

// Xlib's own handler ends the process; on our connections we return, and
// the connection's exit handler marks it failed.
int onIOError(::Display* dpy) {
    if (!isOwn(dpy) && previousIOHandler) return previousIOHandler(dpy);
    return 0;
}

void onLost(::Display*, void* data) {
    static_cast<Connection::State*>(data)->lost = true;
}
} // namespace

Connection::Connection() : state_(std::make_shared<State>()) {
    auto name = ScreenCapture::serverName();
    open(name ? name->c_str() : nullptr);
}

Connection::Connection(const std::optional<std::string>& displayName) : state_(std::make_shared<State>()) {
    open(displayName && !displayName->empty() ? displayName->c_str() : nullptr);
}

void Connection::open(const char* name) {
    static std::once_flag once;
    std::call_once(once, [] {
        XInitThreads();
        previousHandler = XSetErrorHandler(onError);
        previousIOHandler = XSetIOErrorHandler(onIOError);
    });
    dpy_ = XOpenDisplay(name);
    if (!dpy_) return;
    {
        std::lock_guard lock(displaysMutex);
        ownDisplays.emplace(dpy_, state_);
    }
    XSetIOErrorExitHandler(dpy_, onLost, state_.get());
}

Connection::~Connection() {
    if (!dpy_) return;
    // The server may have gone since the last call: closing then raises the
    // I/O error, so the display stays ours (no exit) until it is closed. A
    // display already marked lost skips the final sync and is only freed.
    XCloseDisplay(dpy_);
    std::lock_guard lock(displaysMutex);
    auto [first, last] = ownDisplays.equal_range(dpy_);
    for (auto it = first; it != last; ++it)
        if (it->second == state_) {
            ownDisplays.erase(it);
            break;
        }
}

} // namespace Platform::X11
