#include "Kaldrevian/Input/OwnerGamepadArchive.h"
#include "testing/ZipBuilder.h"
#include <gtest/gtest.h>

using namespace Kaldrevian;
using Testing::ZipArchive;
using Testing::ZipEntry;

namespace {

const std::string R = "Zorvik-Gamepad-macbook-air-owner";

bool passes(const std::string& bytes) {
    try {
        OwnerGamepadArchive::validate(Platform::view(bytes), R);
        return true;
    } catch (const OwnerGamepadArchive::Invalid&) {
        return false;
    }
}

ZipArchive withNames(std::initializer_list<std::string> names) {
    ZipArchive zip;
    for (const auto& n : names) zip.entries.push_back(ZipEntry{.name = n, .data = "x"});
    return zip;
}

} // namespace

TEST(OwnerGamepadArchive, TheValidatorsTable) {
    struct Case { const char* name; std::string bytes; bool ok; };
    auto good = withNames({R + "/", R + "/a"});
    auto stray = good.bytes() + "!";
    auto tricky = good;
    tricky.comment = std::string("\x50\x4B\x05\x06", 4) + std::string(30, 'c');
    ZipArchive many;
    for (int i = 0; i < 65; ++i) many.entries.push_back(ZipEntry{.name = R + "/f" + std::to_string(i), .data = "x"});
    auto sixtyFour = many;
    sixtyFour.entries.pop_back();
    auto link = withNames({R + "/a"});
    link.entries[0].externalAttributes = 0120777u << 16;
    auto renamed = withNames({R + "/a"});
    renamed.entries[0].localName = R + "/b";
    auto full = withNames({R + "/a", R + "/b"});
    full.entries[0].uncompressedSize = 8'388'607;
    full.entries[1].uncompressedSize = 1;
    auto over = full;
    over.entries[1].uncompressedSize = 2;
    auto encrypted = withNames({R + "/a"});
    encrypted.entries[0].flags = 1;
    auto method = withNames({R + "/a"});
    method.entries[0].method = 12;
    auto disk = withNames({R + "/a"});
    disk.entries[0].diskStart = 1;
    auto counts = withNames({R + "/a", R + "/b"});
    counts.entriesOnDisk = 1;
    const std::string nfc = "\xC3\xA9", nfd = "e\xCC\x81"; // é composed and decomposed
    const Case cases[] = {
        {"empty", "", false},
        {"21 bytes", std::string(21, '\0'), false},
        {"a good archive", good.bytes(), true},
        {"a stray byte after the end record", stray, false},
        {"a comment holding the signature", tricky.bytes(), true},
        {"64 entries", sixtyFour.bytes(), true},
        {"65 entries", many.bytes(), false},
        {"0 entries", ZipArchive{}.bytes(), false},
        {"R/a twice", withNames({R + "/a", R + "/a"}).bytes(), false},
        {"R/a and R/A", withNames({R + "/a", R + "/A"}).bytes(), true},
        {"R/../x", withNames({R + "/../x"}).bytes(), false},
        {"R/./x", withNames({R + "/./x"}).bytes(), false},
        {"R/a/.. at the end", withNames({R + "/a/.."}).bytes(), false},
        {"a backslash", withNames({R + "/a\\b"}).bytes(), false},
        {"a NUL", withNames({R + std::string("/a\0b", 4)}).bytes(), false},
        {"not under R", withNames({"other/a"}).bytes(), false},
        {"R without its slash", withNames({R}).bytes(), false},
        {"R followed by more", withNames({R + "x/a"}).bytes(), false},
        {"R/ alone", withNames({R + "/"}).bytes(), true},
        {"a symbolic-link attribute", link.bytes(), false},
        {"a local name that differs", renamed.bytes(), false},
        {"sizes summing to 8 MiB", full.bytes(), true},
        {"one byte more", over.bytes(), false},
        {"the same name in NFC and NFD", withNames({R + "/" + nfc, R + "/" + nfd}).bytes(), false},
        {"invalid UTF-8", withNames({R + "/\xFF"}).bytes(), false},
        {"encrypted", encrypted.bytes(), false},
        {"an unusual method", method.bytes(), false},
        {"another disk", disk.bytes(), false},
        {"counts that differ", counts.bytes(), false},
    };
    for (const auto& c : cases) EXPECT_EQ(passes(c.bytes), c.ok) << c.name;
}

TEST(OwnerGamepadArchive, TruncationsOnlyFail) {
    // Every offset is checked before it is read: cut archives fail cleanly.
    auto bytes = withNames({R + "/", R + "/a", R + "/b"}).bytes();
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) EXPECT_FALSE(passes(bytes.substr(0, cut))) << cut;
    // A gap between the directory and the end record fails.
    auto zip = withNames({R + "/a"});
    auto whole = zip.bytes();
    auto end = whole.rfind(std::string("\x50\x4B\x05\x06", 4));
    std::string gapped = whole.substr(0, end) + "G" + whole.substr(end);
    EXPECT_FALSE(passes(gapped));
}

TEST(OwnerGamepadArchive, EntriesAreReported) {
    auto zip = withNames({R + "/", R + "/a"});
    zip.entries[1].data = "hello";
    zip.entries[1].crc32 = 0x3610A686;
    auto entries = OwnerGamepadArchive::validate(Platform::view(zip.bytes()), R);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].name, R + "/a");
    EXPECT_EQ(entries[1].uncompressedSize, 5u);
    EXPECT_EQ(entries[1].compressedSize, 5u);
    EXPECT_EQ(entries[1].crc32, 0x3610A686u);
    EXPECT_EQ(entries[1].method, 0);
}
