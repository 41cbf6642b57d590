#include "Platform/X11/CursorImage.h"
#include "Platform/X11/ScreenCapture.h"
#include "testing/Xvfb.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using Platform::X11::currentCursorImage;

// The X server's open sockets (their inodes): its listening ones and one per client.
std::set<std::string> serverSockets(pid_t server) {
    std::set<std::string> sockets;
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(server) + "/fd", ec)) {
        const auto target = std::filesystem::read_symlink(fd.path(), ec).string();
        if (!ec && target.rfind("socket:", 0) == 0) sockets.insert(target);
    }
    return sockets;
}

// A closed client's socket goes once the server has read the end of it.
int serverSocketsSettledAt(pid_t server, int expected) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    auto count = int(serverSockets(server).size());
    while (count != expected && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        count = int(serverSockets(server).size());
    }
    return count;
}

// A server showing a plain cursor of the given size over a full-screen window.
struct CursorServer {
    std::unique_ptr<Testing::Xvfb> xvfb;
    std::unique_ptr<Testing::XDrawing> drawing;

    static CursorServer start(int cursorWidth, int display = -1) {
        CursorServer s;
        std::string why;
        s.xvfb = Testing::Xvfb::start(320, 240, &why, display);
        if (!s.xvfb) return s;
        s.drawing = std::make_unique<Testing::XDrawing>(s.xvfb->displayName());
        const auto window = s.drawing->createWindow(0, 0, 320, 240, 0x204060);
        s.drawing->defineCursor(window, cursorWidth, 8, 1, 1,
                                std::vector<std::uint32_t>(std::size_t(cursorWidth) * 8, 0xFF102030));
        s.drawing->warpPointer(100, 100);
        s.drawing->sync();
        return s;
    }
    // Its drawing connection goes first: Xlib would end the process on a lost one.
    void stop() {
        drawing.reset();
        xvfb.reset();
    }
};

int cursorWidth() {
    const auto image = currentCursorImage();
    return image ? image->width : 0;
}

class CursorImageOnXvfb : public ::testing::Test {
protected:
    void TearDown() override { Platform::ScreenCapture::setServerName(std::nullopt); }
};

TEST_F(CursorImageOnXvfb, OneConnectionServesEverySample) {
    auto server = CursorServer::start(12);
    if (!server.xvfb) ZORVIK_SERVER_UNAVAILABLE("Xvfb could not start");
    Platform::ScreenCapture::setServerName(server.xvfb->displayName());
    const auto before = serverSockets(server.xvfb->pid());
    ASSERT_FALSE(before.empty());
    ASSERT_EQ(cursorWidth(), 12);
    const auto reading = serverSockets(server.xvfb->pid());
    EXPECT_EQ(reading.size(), before.size() + 1) << "the reading connection stays open";
    int read = 0;
    for (int i = 0; i < 2000; ++i) read += cursorWidth() == 12;
    EXPECT_EQ(read, 2000);
    // A client per sample would show as another socket than the first one's.
    EXPECT_EQ(serverSockets(server.xvfb->pid()), reading) << "2,000 samples, one client";
    server.stop();
}

TEST_F(CursorImageOnXvfb, ReadsTheServerThatIsNamedNext) {
    // Servers are never started again under a freed number: a test running
    // beside this one may take that number first.
    auto first = CursorServer::start(12);
    if (!first.xvfb) ZORVIK_SERVER_UNAVAILABLE("Xvfb could not start");
    Platform::ScreenCapture::setServerName(first.xvfb->displayName());
    ASSERT_EQ(cursorWidth(), 12);

    // Gone: no cursor, and the next server named is read. The dead server's
    // number stays held, so the name it had reaches no other test's server.
    first.drawing.reset();
    ASSERT_TRUE(first.xvfb->kill());
    EXPECT_EQ(currentCursorImage(), std::nullopt);
    auto third = CursorServer::start(16);
    if (!third.xvfb) ZORVIK_SERVER_UNAVAILABLE("Xvfb could not start");
    Platform::ScreenCapture::setServerName(third.xvfb->displayName());
    EXPECT_EQ(cursorWidth(), 16);

    // Another server named: the old one's client is closed.
    auto other = CursorServer::start(18);
    if (!other.xvfb) ZORVIK_SERVER_UNAVAILABLE("Xvfb could not start");
    const int thirdBefore = int(serverSockets(third.xvfb->pid()).size());
    Platform::ScreenCapture::setServerName(other.xvfb->displayName());
    EXPECT_EQ(cursorWidth(), 18);
    EXPECT_EQ(serverSocketsSettledAt(third.xvfb->pid(), thirdBefore - 1), thirdBefore - 1);
    Platform::ScreenCapture::setServerName(third.xvfb->displayName());
    EXPECT_EQ(cursorWidth(), 16);
    other.stop();
    third.stop();
}

} // namespace
