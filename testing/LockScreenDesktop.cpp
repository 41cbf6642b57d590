#include "testing/LockScreenDesktop.h"
#include "testing/HelperScratch.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

#include <fstream>
#include <mutex>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace Testing {

namespace fs = std::filesystem;

fs::path testLockScreenProgram() { return ZORVIK_TEST_LOCK_SCREEN; }

TrustedScratch::TrustedScratch() {
    const fs::path base = trustedScratchBase();
    std::error_code ec;
    fs::create_directories(base, ec);
    std::string pattern = (base / "lock-screen-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("no scratch folder under " + base.string());
    path_ = pattern;
}

TrustedScratch::~TrustedScratch() {
    std::error_code ignored; // a leftover scratch folder is not the test's failure
    fs::remove_all(path_, ignored);
}

fs::path TrustedScratch::copyLockScreen(const fs::path& relative) const {
    const fs::path target = path_ / relative;
    fs::create_directories(target.parent_path());
    for (fs::path at = target.parent_path(); at != path_; at = at.parent_path()) ::chmod(at.c_str(), 0755);
    fs::copy_file(testLockScreenProgram(), target, fs::copy_options::overwrite_existing);
    ::chmod(target.c_str(), 0755);
    return target;
}

fs::path TrustedScratch::writeAllowlist(const std::vector<std::string>& lines) const {
    const fs::path file = path_ / "lock-screens";
    {
        std::ofstream out(file, std::ios::trunc);
        for (const auto& l : lines) out << l << "\n";
    }
    ::chmod(file.c_str(), 0644);
    return file;
}

std::unique_ptr<Child> startLockScreen(AccessibleDesktop& desktop, const fs::path& program,
                                       const std::vector<std::string>& args, std::string* why, const std::string& runAs) {
    static int count = 0;
    std::vector<std::string> command;
    if (!runAs.empty()) command = {"/usr/bin/setpriv", "--reuid=" + runAs, "--regid=" + runAs, "--clear-groups"};
    // As AccessibleDesktop's window: Qt finds the accessibility bus through the session bus.
    for (const std::string& word :
         {std::string("/usr/bin/env"), std::string("-u"), std::string("AT_SPI_BUS_ADDRESS"),
          "DISPLAY=" + desktop.display().displayName(), "DBUS_SESSION_BUS_ADDRESS=" + desktop.sessionBus(),
          std::string("QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1"), std::string("QT_QPA_PLATFORM=xcb"), program.string()})
        command.push_back(word);
    command.insert(command.end(), args.begin(), args.end());
    auto child = std::make_unique<Child>(command, desktop.dir() / ("lock-screen-" + std::to_string(::getpid()) + "-" +
                                                                   std::to_string(++count) + ".log"));
    if (!child->waitFor("ready\n", 1, std::chrono::seconds(20))) {
        if (why) *why = "the test lock screen never got ready: " + child->output();
        return nullptr;
    }
    return child;
}

struct RawKeyRecorder::Impl {
    Display* dpy = nullptr;
    int opcode = 0;
    std::mutex mutex;
    std::vector<Key> keys;
    // A marker window property written and read back: once its notice has
    // arrived, so has every key event the server handled before it.
    Window marker = 0;
    Atom markerAtom = 0;

    void drain(bool untilMarker) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        if (untilMarker) {
            XChangeProperty(dpy, marker, markerAtom, XA_STRING, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>("m"), 1);
            XFlush(dpy);
        }
        bool seenMarker = !untilMarker;
        while (true) {
            while (XPending(dpy)) {
                XEvent e;
                XNextEvent(dpy, &e);
                if (e.type == PropertyNotify && e.xproperty.atom == markerAtom) seenMarker = true;
                if (e.type != GenericEvent || e.xcookie.extension != opcode) continue;
                if (!XGetEventData(dpy, &e.xcookie)) continue;
                if (e.xcookie.evtype == XI_RawKeyPress || e.xcookie.evtype == XI_RawKeyRelease) {
                    auto* raw = static_cast<XIRawEvent*>(e.xcookie.data);
                    std::lock_guard lock(mutex);
                    keys.push_back({raw->detail, e.xcookie.evtype == XI_RawKeyPress});
                }
                XFreeEventData(dpy, &e.xcookie);
            }
            if (seenMarker || std::chrono::steady_clock::now() > until) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
};

RawKeyRecorder::RawKeyRecorder(const std::string& displayName) : impl_(std::make_unique<Impl>()) {
    impl_->dpy = XOpenDisplay(displayName.c_str());
    if (!impl_->dpy) throw std::runtime_error("no display " + displayName);
    int event = 0, error = 0;
    if (!XQueryExtension(impl_->dpy, "XInputExtension", &impl_->opcode, &event, &error))
        throw std::runtime_error("no XInput");
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
    XIEventMask mask{XIAllMasterDevices, int(sizeof bits), bits};
    XISelectEvents(impl_->dpy, DefaultRootWindow(impl_->dpy), &mask, 1);
    impl_->marker = XCreateSimpleWindow(impl_->dpy, DefaultRootWindow(impl_->dpy), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(impl_->dpy, impl_->marker, PropertyChangeMask);
    impl_->markerAtom = XInternAtom(impl_->dpy, "ZORVIK_RAW_KEY_MARKER", False);
    XSync(impl_->dpy, False);
}

RawKeyRecorder::~RawKeyRecorder() {
    if (impl_->dpy) XCloseDisplay(impl_->dpy);
}

std::vector<RawKeyRecorder::Key> RawKeyRecorder::keys() {
    impl_->drain(true);
    std::lock_guard lock(impl_->mutex);
    return impl_->keys;
}

void RawKeyRecorder::clear() {
    impl_->drain(true);
    std::lock_guard lock(impl_->mutex);
    impl_->keys.clear();
}

std::vector<int> RawKeyRecorder::keysDown() {
    char map[32] = {};
    XQueryKeymap(impl_->dpy, map);
    std::vector<int> down;
    for (int k = 8; k < 256; ++k)
        if (map[k / 8] & (1 << (k % 8))) down.push_back(k);
    return down;
}

} // namespace Testing
