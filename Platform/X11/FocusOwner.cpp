#include "Platform/X11/FocusOwner.h"
#include "Platform/X11/XConnection.h"

#include <X11/Xlib.h>
#include <X11/extensions/XRes.h>

namespace Platform::X11 {

namespace {
constexpr int maxClimb = 64;
}

struct FocusOwnerReader::Impl {
    std::string name;
    std::unique_ptr<Connection> x;
    bool xres = false;

    bool ready() {
        if (x && *x && !x->failed()) return xres;
        x = std::make_unique<Connection>(name.empty() ? std::nullopt : std::optional<std::string>(name));
        if (!*x) return false;
        int event = 0, error = 0;
        xres = XResQueryExtension(x->get(), &event, &error);
        return xres;
    }

    std::optional<FocusOwner> read() {
        if (!ready()) return std::nullopt;
        Display* dpy = x->get();
        const auto before = x->errorCount();
        ::Window focus = None;
        int revert = 0;
        XGetInputFocus(dpy, &focus, &revert);
        if (focus == None || focus == PointerRoot) return std::nullopt;
        ::Window top = focus;
        for (int i = 0; i < maxClimb; ++i) {
            ::Window root = None, parent = None, *children = nullptr;
            unsigned count = 0;
            if (!XQueryTree(dpy, top, &root, &parent, &children, &count)) return std::nullopt;
            if (children) XFree(children);
            if (parent == root || parent == None) break;
            top = parent;
        }
        XResClientIdSpec query{focus, XRES_CLIENT_ID_PID_MASK};
        long n = 0;
        XResClientIdValue* values = nullptr;
        pid_t pid = 0;
        if (XResQueryClientIds(dpy, 1, &query, &n, &values) == Success) {
            for (long i = 0; i < n && pid <= 0; ++i) pid = XResGetClientPid(&values[i]);
            XResClientIdsDestroy(n, values);
        }
        if (pid <= 0 || x->errorCount() != before || x->failed()) return std::nullopt;
        return FocusOwner{std::uint32_t(focus), std::uint32_t(top), std::int32_t(pid)};
    }
};

FocusOwnerReader::FocusOwnerReader(const std::string& displayName) : impl_(std::make_unique<Impl>()) {
    impl_->name = displayName;
}
FocusOwnerReader::~FocusOwnerReader() = default;

std::optional<FocusOwner> FocusOwnerReader::read() { return impl_->read(); }

} // namespace Platform::X11
