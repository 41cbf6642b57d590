#include "Platform/UI/Application.h"
#include "Platform/UI/AccessiblePress.h"
#include "Platform/Core/Error.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/RunLoop.h"
#include <QApplication>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <X11/Xlib.h>

namespace Platform::UI {

namespace {

// How many main-actor items run before Qt gets its own events again.
constexpr size_t kItemsPerTurn = 64;

class LoopBridge {
public:
    LoopBridge() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
        if (fd_ < 0) throw Error("eventfd failed");
        notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
        QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { serve(); });
        timer_.setSingleShot(true);
        timer_.setTimerType(Qt::PreciseTimer);
        guard_.setSingleShot(true);
        guard_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer_, &QTimer::timeout, [this] { serve(); });
        int fd = fd_;
        MainActor::loop().setHost([fd] { wake(fd); }, [this](Duration d) { wait(d); });
        wake(fd_);
    }
    ~LoopBridge() {
        MainActor::loop().setHost(nullptr, nullptr);
        notifier_.reset();
        ::close(fd_);
    }

    static void wake(int fd) {
        std::uint64_t one = 1;
        // A full counter still wakes the reader: nothing to do on EAGAIN.
        while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {}
    }

private:
    void serve() {
        std::uint64_t count;
        while (::read(fd_, &count, sizeof count) < 0 && errno == EINTR) {}
        if (MainActor::loop().drainSome(kItemsPerTurn)) wake(fd_);
        arm();
    }

    void arm() {
        auto next = MainActor::loop().nextTimerDeadline();
        // Virtual time moves only when a test advances it.
        if (!next || Clock::current().isVirtual()) {
            timer_.stop();
            return;
        }
        auto wait = *next - Clock::current().uptime();
        auto ms = std::max<std::int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(wait).count());
        timer_.start(int(std::min<std::int64_t>(ms, 24 * 3600 * 1000)));
    }

    // The main actor waits inside Qt's loop, so windows keep drawing.
    void wait(Duration d) {
        if (QThread::currentThread() != qApp->thread()) {
            std::this_thread::sleep_for(std::min<Duration>(d, std::chrono::milliseconds(5)));
            return;
        }
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
        if (ms <= 0) {
            QCoreApplication::processEvents(QEventLoop::AllEvents);
            return;
        }
        // One guard for the waits of the outer loop: a timer object made and
        // freed per wait cost more than the wait's own work when events come
        // quickly. A wait inside a handler of that one keeps a guard of its own.
        const int ms1 = int(std::min<std::int64_t>(ms, 1000));
        if (waiting_) {
            QTimer guard;
            guard.setSingleShot(true);
            guard.setTimerType(Qt::PreciseTimer);
            guard.start(ms1);
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
            return;
        }
        waiting_ = true;
        guard_.start(ms1);
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        guard_.stop();
        waiting_ = false;
    }

    int fd_;
    std::unique_ptr<QSocketNotifier> notifier_;
    QTimer timer_;
    QTimer guard_; // ends a wait of the main actor by its deadline
    bool waiting_ = false;
};

struct Instance {
    std::vector<std::string> args;
    std::vector<char*> argv;
    int argc = 0;
    // A widget application, so the desktop's dialogs (the folder panel) can open.
    std::unique_ptr<QApplication> app;
    std::unique_ptr<LoopBridge> bridge;
    Application* application = nullptr;
};

// Never destroyed: windows and their render threads may outlive main(), and
// the X server of a test may be gone by then.
Instance& instance() {
    static Instance* i = new Instance();
    return *i;
}
std::mutex startMutex;

// The status of a process whose X server went away: a failure, as Qt's own.
constexpr int kDisplayLostStatus = 1;

std::mutex displayNameMutex;
std::string connectedDisplay;

std::string lostDisplayName() {
    std::lock_guard lock(displayNameMutex);
    return connectedDisplay;
}

// Qt's own messages are a library's notices: in the log with the rest, so a
// terminal shows them only with ZORVIK_LOG=info and a log file keeps them.
void qtMessage(QtMsgType type, const QMessageLogContext&, const QString& text) {
    static const Platform::Log log("org.qt-project", "Qt");
    Platform::Log::Level level = Platform::Log::Level::notice;
    switch (type) {
    case QtDebugMsg: level = Platform::Log::Level::debug; break;
    case QtInfoMsg: level = Platform::Log::Level::info; break;
    case QtWarningMsg: level = Platform::Log::Level::notice; break;
    case QtCriticalMsg: level = Platform::Log::Level::error; break;
    case QtFatalMsg: level = Platform::Log::Level::fault; break;
    }
    log.log(level, "qt_message", {Platform::Log::pub("text", text.toStdString())});
    // Qt ends the process with exit() when its X connection breaks. exit()
    // runs static destructors while render, media and network threads still
    // use them, which crashed the process ("double free or corruption").
    // The windows cannot come back without their server: end at once, with
    // the reason said once.
    if (text.startsWith(QLatin1String("The X11 connection broke"))) {
        Platform::Log("com.telvorani.platform", "Interface")
            .error("display_connection_lost", {Platform::Log::pub("display", lostDisplayName()),
                                               Platform::Log::pub("status", std::to_string(kDisplayLostStatus))});
        std::fflush(nullptr);
        std::_Exit(kDisplayLostStatus);
    }
}

// A render node of the DRM (Mesa's drivers) or NVIDIA's device.
bool gpuDevicePresent() {
    std::error_code ec;
    if (std::filesystem::exists("/dev/nvidia0", ec)) return true;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec))
        if (entry.path().filename().string().starts_with("renderD")) return true;
    return false;
}

} // namespace

Application& Application::start(const Options& options) {
    std::lock_guard lock(startMutex);
    auto& i = instance();
    if (i.application) return *i.application;
    i.args = {options.applicationName, "-platform", "xcb"};
    std::string display = options.displayName;
    if (display.empty()) {
        const char* env = std::getenv("DISPLAY");
        display = env ? env : "";
    }
    if (display.empty()) throw Error("no X display for the interface");
    // Qt ends the process when it cannot connect: ask first. The probe stays
    // connected until Qt is: a server whose last client leaves resets, and
    // refuses connections while it does.
    Display* probe = XOpenDisplay(display.c_str());
    if (!probe) throw Error("cannot open X display " + display);
    struct CloseProbe {
        Display* d;
        ~CloseProbe() { XCloseDisplay(d); }
    } closeProbe{probe};
    i.args.push_back("-display");
    i.args.push_back(display);
    for (auto& a : i.args) i.argv.push_back(a.data());
    i.argv.push_back(nullptr);
    i.argc = int(i.args.size());
    QCoreApplication::setApplicationName(QString::fromStdString(options.applicationName));
    QGuiApplication::setQuitOnLastWindowClosed(false);
    qInstallMessageHandler(qtMessage);
    if (options.softwareSceneGraphWithoutGPU && !std::getenv("QT_QUICK_BACKEND") && !gpuDevicePresent()) {
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
        Log("com.telvorani.platform", "Interface").notice("software_scene_graph", {Log::pub("reason", "no GPU device")});
    }
    {
        std::lock_guard lock(displayNameMutex);
        connectedDisplay = display;
    }
    i.app = std::make_unique<QApplication>(i.argc, i.argv.data());
    answerAccessiblePresses();
    i.bridge = std::make_unique<LoopBridge>();
    i.application = new Application();
    i.application->displayName_ = display;
    return *i.application;
}

Application* Application::current() {
    std::lock_guard lock(startMutex);
    return instance().application;
}

int Application::exec() { return QGuiApplication::exec(); }

void Application::quit(int code) {
    QMetaObject::invokeMethod(qApp, [code] { QCoreApplication::exit(code); }, Qt::QueuedConnection);
}

void Application::processEvents() {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    MainActor::loop().drainSome(kItemsPerTurn);
}

} // namespace Platform::UI
