#include "Platform/X11/Clipboard.h"
#include "testing/Xvfb.h"

#include <gtest/gtest.h>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <cstdio>
#include <filesystem>

using Platform::X11::Clipboard;
using Platform::X11::ClipboardPasteboard;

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

// Another client owns the CLIPBOARD as a file manager does; the pasteboard
// reads its URI list down to local files.
TEST_F(ClipboardOnXvfb, TheFilesAFileManagerCopied) {
    auto owner = Clipboard::open(xvfb->displayName(), {});
    auto pasteboard = ClipboardPasteboard::open(xvfb->displayName());
    ASSERT_TRUE(owner && pasteboard);
    struct Row {
        const char* what;
        Clipboard::Content content;
        std::vector<std::filesystem::path> files;
    };
    const std::vector<Row> rows{
        {"one file", {{"text/uri-list", "file:///tmp/a%20b/%ED%95%9C.png\r\n"}}, {"/tmp/a b/한.png"}},
        {"two files", {{"text/uri-list", "file:///tmp/one\r\nfile:///tmp/two\r\n"}}, {"/tmp/one", "/tmp/two"}},
        {"comments, localhost, another host, the web",
         {{"text/uri-list", "# copied\r\nfile://localhost/tmp/x\r\nfile://pc/tmp/y\r\nhttps://example.com/z\r\n"}},
         {"/tmp/x"}},
        {"a broken escape or an escaped NUL", {{"text/uri-list", "file:///tmp/%0\nfile:///tmp/%00x\n"}}, {}},
        {"plain text", {{"UTF8_STRING", "file:///tmp/not-a-list"}}, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        owner->setContent(row.content);
        // The owner's thread takes the selection before it answers its own read.
        ASSERT_EQ(owner->readTarget(row.content[0].first, std::chrono::seconds(2)), row.content[0].second);
        EXPECT_EQ(pasteboard->fileURLs(), row.files);
    }
    EXPECT_EQ(ClipboardPasteboard::fileURL("/tmp/a b/한#.png"), "file:///tmp/a%20b/%ED%95%9C%23.png");
}

// A written file is what xclip and a file manager read back.
TEST_F(ClipboardOnXvfb, AWrittenFileIsOfferedAsAURIListAndAsACopiedFile) {
    auto pasteboard = ClipboardPasteboard::open(xvfb->displayName());
    ASSERT_TRUE(pasteboard);
    ASSERT_TRUE(pasteboard->clearAndWrite("old text"));
    ASSERT_TRUE(pasteboard->clearAndWriteFile("/tmp/받은 파일.txt"));
    EXPECT_FALSE(pasteboard->clearAndWriteFile("relative.txt"));
    // xclip, bounded by timeout(1); what it printed.
    auto xclip = [&](const std::string& target) {
        const std::string command = "DISPLAY=" + xvfb->displayName() + " timeout 5 xclip -selection clipboard -o -t " + target +
                                    " 2>/dev/null";
        std::string out;
        if (FILE* p = ::popen(command.c_str(), "r")) {
            char buffer[512];
            std::size_t n;
            while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
            ::pclose(p);
        }
        return out;
    };
    std::string list;
    for (int i = 0; i < 100 && list.empty(); ++i) {
        list = xclip("text/uri-list");
        if (list.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(list, "file:///tmp/%EB%B0%9B%EC%9D%80%20%ED%8C%8C%EC%9D%BC.txt\r\n");
    EXPECT_EQ(xclip("x-special/gnome-copied-files"), "copy\nfile:///tmp/%EB%B0%9B%EC%9D%80%20%ED%8C%8C%EC%9D%BC.txt");
    // The earlier text went with the write.
    EXPECT_EQ(xclip("UTF8_STRING"), "");
    EXPECT_EQ(pasteboard->fileURLs(), std::vector<std::filesystem::path>{"/tmp/받은 파일.txt"});
    EXPECT_EQ(pasteboard->text(), std::nullopt);
}

} // namespace
