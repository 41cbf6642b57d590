// The photo-paste frame, the name rule, manifest validity and the JSON of
// the batch messages, against values written from the wire description.
#include "Kaldrevian/Files/FileMessage.h"
#include "testing/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace Kaldrevian {
namespace {

Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(FileFrameTest, Bounds) {
    const auto id = *Platform::UUID::parse("0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9");
    const Bytes frame = FileFrame::frame(bytes("{}"), id);
    EXPECT_EQ(frame[0], 0xFE);
    EXPECT_EQ(std::string(frame.begin() + 1, frame.begin() + 37), "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9");
    EXPECT_EQ(std::string(frame.begin() + 37, frame.end()), "{}");

    Bytes exact = FileFrame::frame({}, id);
    ASSERT_EQ(exact.size(), 37u);
    auto parsed = FileFrame::parse(exact);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->first, id);
    EXPECT_TRUE(parsed->second.empty());
    EXPECT_FALSE(FileFrame::parse(ByteView(exact.data(), 36)));

    Bytes largest = FileFrame::frame(Bytes(16384 - 37, 'x'), id);
    EXPECT_TRUE(FileFrame::parse(largest));
    largest.push_back('x');
    EXPECT_FALSE(FileFrame::parse(largest));

    Bytes lower = bytes(std::string("\xFE") + "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9" + "\x01");
    auto l = FileFrame::parse(lower);
    ASSERT_TRUE(l);
    EXPECT_EQ(l->first, id);
    EXPECT_EQ(l->second, Bytes{0x01});
    EXPECT_FALSE(FileFrame::parse(bytes(std::string("\xFE") + std::string(36, 'Z'))));
    EXPECT_FALSE(FileFrame::parse(bytes(std::string("\xFD") + "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9")));
}

TEST(FileNameRuleTest, Names) {
    struct Row {
        std::string name;
        bool valid;
    } rows[] = {{"photo.jpg", true},
                {"", false},
                {".hidden", false},
                {".", false},
                {"..", false},
                {"a/b", false},
                {"a\\b", false},
                {"a\tb", false},
                {"a\x7f", false},
                {std::string("a\0b", 3), false},
                {"a\xC2\x85" "b", true},
                {std::string(240, 'n'), true},
                {std::string(241, 'n'), false}};
    for (const auto& r : rows) EXPECT_EQ(SafeFileStore::isValidName(r.name), r.valid) << r.name;
}

TEST(FileManifestTest, Validity) {
    FileManifest m{Platform::UUID::random(), "a.png", 0, std::string(64, 'a')};
    EXPECT_TRUE(m.isValid());
    auto with = [&](auto change) {
        auto c = m;
        change(c);
        return c.isValid();
    };
    EXPECT_TRUE(with([](FileManifest& c) { c.size = 10737418240; }));
    EXPECT_FALSE(with([](FileManifest& c) { c.size = 10737418241; }));
    EXPECT_FALSE(with([](FileManifest& c) { c.size = -1; }));
    EXPECT_TRUE(with([](FileManifest& c) { c.sha256 = std::string(64, 'F'); }));
    EXPECT_FALSE(with([](FileManifest& c) { c.sha256 = std::string(63, 'a'); }));
    EXPECT_FALSE(with([](FileManifest& c) { c.sha256 = std::string(63, 'a') + "g"; }));
    EXPECT_FALSE(with([](FileManifest& c) { c.name = "../x"; }));
}

TEST(FileMessageTest, TheBatchCases) {
    const std::string failure = Platform::toString(FileMessage{FileMessage::Failure{"no"}}.encode());
    EXPECT_EQ(failure, R"({"failure":{"_0":"no"}})");
    auto chunk = FileMessage::decode(
        bytes(R"({"chunk":{"_0":"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9","_1":5,"_2":"aGk\/"}})"));
    auto* c = std::get_if<FileMessage::Chunk>(&chunk.value);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->_1, 5);
    EXPECT_EQ(c->_2, bytes("hi?"));
    auto offer = FileMessage::decode(bytes(
        R"({"offer":{"_0":{"id":"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9","name":"a.png","size":3,"sha256":"ab"}}})"));
    ASSERT_TRUE(std::get_if<FileMessage::Offer>(&offer.value));
    EXPECT_THROW(FileMessage::decode(bytes(R"({"finish":{"_0":"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9"},"cancel":{"_0":"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9"}})")),
                 std::exception);
    EXPECT_THROW(FileMessage::decode(bytes(R"({"offer":{"_0":{"id":"x","name":"a"}}})")), std::exception);
}

TEST(SafeFileStoreTest, OpensOnlyARealDirectory) {
    ::Testing::TempDir dir{"safe-store"};
    std::filesystem::create_directory(dir.path() / "real");
    std::filesystem::create_directory_symlink(dir.path() / "real", dir.path() / "link");
    auto store = SafeFileStore::open(dir.path() / "real");
    EXPECT_GE(store->root, 0);
    EXPECT_EQ(store->url, dir.path() / "real");
    EXPECT_THROW(SafeFileStore::open(dir.path() / "link"), FileSafetyError);
    EXPECT_THROW(SafeFileStore::open(dir.path() / "missing"), FileSafetyError);
}

} // namespace
} // namespace Kaldrevian
