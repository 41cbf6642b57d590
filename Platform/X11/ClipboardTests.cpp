#include "Platform/X11/Clipboard.h"
#include "testing/Xvfb.h"

#include <gtest/gtest.h>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

using Platform::X11::Clipboard;

namespace {

struct Heard {
    std::mutex lock;
    std::vector<std::string> texts;
    void add(const std::string& t) {
        std::lock_guard g(lock);
        texts.push_back(t);
    }
    std::vector<std::string> get() {
        std::lock_guard g(lock);
        return texts;
    }
    // Waits (bounded) until n texts arrived.
    bool waitFor(std::size_t n) {
        for (int i = 0; i < 200; ++i) {
            if (get().size() >= n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return false;
    }
};

class ClipboardOnXvfb : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        xvfb = Testing::Xvfb::start(320, 240, &why);
        if (!xvfb) ZORVIK_SERVER_UNAVAILABLE("Xvfb could not start: " << why);
    }
    std::unique_ptr<Testing::Xvfb> xvfb;
};

TEST_F(ClipboardOnXvfb, TextTravelsBetweenClientsAndNeverEchoes) {
    Heard heardA, heardB;
    auto a = Clipboard::open(xvfb->displayName(), [&](const std::string& t) { heardA.add(t); });
    auto b = Clipboard::open(xvfb->displayName(), [&](const std::string& t) { heardB.add(t); });
    ASSERT_TRUE(a && b);
    a->setText("안녕 clipboard");
    ASSERT_TRUE(heardB.waitFor(1));
    EXPECT_EQ(heardB.get()[0], "안녕 clipboard");
    b->setText("back again");
    ASSERT_TRUE(heardA.waitFor(1));
    EXPECT_EQ(heardA.get()[0], "back again");
    // Neither side was told of its own text.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(heardA.get().size(), 1u);
    EXPECT_EQ(heardB.get().size(), 1u);
}

TEST_F(ClipboardOnXvfb, ALostServerIsReported) {
    auto a = Clipboard::open(xvfb->displayName(), {});
    ASSERT_TRUE(a);
    xvfb->kill();
    bool failed = false;
    for (int i = 0; i < 200 && !failed; ++i) {
        failed = a->failed();
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_TRUE(failed);
    EXPECT_FALSE(Clipboard::open(std::string(":65001"), {}));
}

} // namespace
