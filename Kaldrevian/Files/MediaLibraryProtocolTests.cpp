// The media library's JSON records, the binary range frame, the cutting of
// reads and listings, the path rule and the revision strings, against values
// written from the wire description.
#include "Kaldrevian/Files/MediaLibraryProtocol.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace Kaldrevian {
namespace {

// Parsed from lower-case text, while the expected JSON has it in upper case, so the comparisons
// also fix the letter case the encoder writes.
const UUID kID = *UUID::parse("0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9");

std::string libraryText(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes libraryBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(MediaLibraryProtocolTest, RecordsKeepKeyOrderAndLeaveOutAbsentOptionals) {
    // The fields are positional: the two empty braces after the path are revision and offset, 0 is
    // count and 3 is page. Count has no absent state, so its zero is written, while the empty
    // optionals leave no key.
    MediaRequest listing{kID, "movies", {}, {}, 0, 3, {}, {}, {}, {}};
    EXPECT_EQ(libraryText(listing.encode()), R"({"id":"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9","path":"movies","count":0,"page":3})");
    MediaRequest read{kID, "movies/a.mp4", "1:2:3:4:5:6:7", 10, 262144, 0, 1, true, 2, "root"};
    EXPECT_EQ(libraryText(read.encode()),
              R"({"id":"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9","path":"movies/a.mp4","revision":"1:2:3:4:5:6:7",)"
              R"("offset":10,"count":262144,"page":0,"binaryReplyVersion":1,"acceptsPreparation":true,)"
              R"("windowsIdentityVersion":2,"windowsRootIdentity":"root"})");

    // The date is held in Unix seconds and written as seconds since the start of 2001, which is
    // 978307200 in Unix time. 978307201.5 therefore comes out as 1.5.
    MediaEntry entry{"movies/a.mp4", "a.mp4", false, 42, "rev", MediaDate{978307200 + 1.5}, 7, "w"};
    EXPECT_EQ(libraryText(entry.encode()),
              R"({"path":"movies/a.mp4","name":"a.mp4","directory":false,"size":42,"revision":"rev",)"
              R"("modifiedAt":1.5,"itemCount":7,"windowsItemIdentity":"w"})");
    MediaEntry bare{"home", "사용자 폴더", true, 0, "location", {}, {}, {}};
    EXPECT_EQ(libraryText(bare.encode()), R"({"path":"home","name":"사용자 폴더","directory":true,"size":0,"revision":"location"})");

    MediaReply reply;
    reply.id = kID;
    reply.entries = std::vector<MediaEntry>{bare};
    reply.nextPage = 1;
    reply.offset = 5;
    // JSON has no byte type, so the bytes travel as base64 text: the two bytes of "hi" become
    // "aGk=".
    reply.bytes = libraryBytes("hi");
    reply.finished = true;
    reply.error = "e";
    reply.capabilities = MediaTransferCapabilities{1, 4, {}, {}};
    reply.preparingCloud = true;
    EXPECT_EQ(libraryText(reply.encode()),
              R"({"id":"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9","entries":[{"path":"home","name":"사용자 폴더",)"
              R"("directory":true,"size":0,"revision":"location"}],"nextPage":1,"offset":5,"bytes":"aGk=","finished":true,)"
              R"("error":"e","capabilities":{"binaryVersion":1,"requestLimit":4},"preparingCloud":true})");

    // Round trips, and readers take any order and ignore unknown keys.
    EXPECT_EQ(MediaRequest::decode(read.encode()), read);
    EXPECT_EQ(MediaEntry::decode(entry.encode()), entry);
    EXPECT_EQ(MediaReply::decode(reply.encode()), reply);
    auto shuffled = MediaRequest::decode(libraryBytes(R"({"page":3,"extra":[1],"count":0,"path":"movies","id":"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9"})"));
    EXPECT_EQ(shuffled, listing);
    // Page is missing here and is a required key, so decoding fails instead of filling in 0. The
    // text above also lacks revision and offset, and there that is accepted.
    EXPECT_THROW(MediaRequest::decode(libraryBytes(R"({"id":"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9","path":"a","count":0})")),
                 Wire::DecodingError);
}

TEST(MediaLibraryProtocolTest, DatesCountFrom2001) {
    auto e = MediaEntry::decode(libraryBytes(R"({"path":"a","name":"a","directory":false,"size":0,"revision":"r","modifiedAt":0})"));
    // Zero is a real date, the start of 2001, and must not be read as an absent value.
    ASSERT_TRUE(e.modifiedAt);
    EXPECT_EQ(e.modifiedAt->unixSeconds, 978307200.0);
    // A recent date with nanoseconds stays a plain decimal number.
    MediaEntry recent{"a", "a", false, 0, "r", MediaDate{1766000000.25}, {}, {}};
    // 1766000000.25 - 978307200 = 787692800.25, and a quarter is exact in binary, so the text has
    // no rounding tail. Exponent notation would make the search fail.
    EXPECT_NE(libraryText(recent.encode()).find(R"("modifiedAt":787692800.25)"), std::string::npos) << libraryText(recent.encode());
}

TEST(MediaLibraryProtocolTest, EqualityCoversAllEightFields) {
    const MediaEntry base{"p", "n", false, 1, "r", MediaDate{1}, 2, "w"};
    // Each copy gets one field changed, so a field left out of the comparison leaves its copy
    // equal to base and fails the loop. The last copy empties an optional, which sets a present
    // value against none.
    std::vector<MediaEntry> changed(8, base);
    changed[0].path = "q";
    changed[1].name = "m";
    changed[2].directory = true;
    changed[3].size = 2;
    changed[4].revision = "s";
    changed[5].modifiedAt = MediaDate{2};
    changed[6].itemCount = 3;
    changed[7].windowsItemIdentity.reset();
    for (const auto& c : changed) EXPECT_NE(c, base);
    EXPECT_EQ(base, MediaEntry(base));
}

TEST(MediaLibraryProtocolTest, ErrorCasesAndTexts) {
    using K = MediaLibraryError::Kind;
    // Rows stand in the order of the enumerators, since the loop takes the row index as the
    // expected numeric value. A kind inserted in the middle needs its row at the same place.
    const std::vector<std::pair<K, std::string>> table = {
        {K::unavailable, "파일이나 디스크를 열 수 없습니다. Mac의 연결과 파일 위치를 확인하세요."},
        {K::permissionDenied, "macOS가 이 위치의 접근을 제한했습니다. Mac의 Zorvik에서 설정 → Mac 파일 보기 → ‘파일 접근 "
                              "설정’을 열면 앱 추가와 권한 허용을 안내합니다."},
        {K::unsafePath, "이 경로나 파일 형식은 열 수 없습니다."},
        {K::changed, "파일이 변경되었습니다. 목록을 새로고침하고 다시 여세요."},
        {K::invalidRange, "파일의 요청 구간을 읽을 수 없습니다."},
        {K::tooManyFiles, "한 폴더에 파일이 너무 많습니다. 하위 폴더로 나눠 주세요."},
        {K::disconnected, "Mac 파일 연결이 끊겼거나 읽기 권한이 해제되었습니다."},
        {K::timeout, "Mac 응답이 늦습니다. 연결을 확인하고 다시 시도하세요."},
        {K::preparingCloud, "Mac에서 iCloud 파일을 내려받고 있어요. 준비되면 자동으로 열립니다."},
        {K::cloudPreparationTimeout, "Mac에서 iCloud 파일을 아직 준비하지 못했어요. Mac의 인터넷 연결과 iCloud 저장 공간을 "
                                     "확인한 뒤 다시 시도해 주세요."},
    };
    for (std::size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(int(table[i].first), int(i));
        EXPECT_EQ(MediaLibraryError(table[i].first).localizedDescription(), table[i].second);
    }
}

TEST(MediaLibraryProtocolTest, BinaryFrame) {
    MediaReply r;
    r.id = kID;
    r.offset = 1;
    r.finished = true;
    r.bytes = libraryBytes("xyz");
    Bytes frame = MediaReplies::encode(r, true);
    // The header is 29 bytes: 4 opening bytes, 16 of id, 8 of offset with the highest byte first,
    // and 1 for finished. The data follows with no length field and runs to the end of the frame.
    const Bytes expected = {'Z', 'S', 'M', 0x01, 0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F, 0x60, 0x71, 0x82, 0x93, 0xA4, 0xB5,
                            0xC6, 0xD7, 0xE8, 0xF9, 0,    0,    0,    0,    0,    0,    0,    1,    1,    'x',  'y', 'z'};
    EXPECT_EQ(frame, expected);
    EXPECT_EQ(MediaReplies::decode(frame), r);

    // The form rule: each break sends JSON.
    EXPECT_EQ(MediaReplies::encode(r, false)[0], '{');
    auto withError = r;
    withError.error = "x";
    EXPECT_EQ(MediaReplies::encode(withError, true)[0], '{');
    auto withEntries = r;
    // An empty list is still a present field, and the frame has no place for entries, so presence
    // alone forces JSON.
    withEntries.entries = std::vector<MediaEntry>{};
    EXPECT_EQ(MediaReplies::encode(withEntries, true)[0], '{');
    auto noOffset = r;
    noOffset.offset.reset();
    EXPECT_EQ(MediaReplies::encode(noOffset, true)[0], '{');
    auto negative = r;
    negative.offset = -1;
    EXPECT_EQ(MediaReplies::encode(negative, true)[0], '{');
    auto largest = r;
    // 29 header bytes and 32739 data bytes make exactly 32768, the largest frame. The byte added
    // afterwards makes the encoder fall back to JSON rather than fail.
    largest.bytes = Bytes(32739, 7);
    EXPECT_EQ(MediaReplies::encode(largest, true).size(), 32768u);
    largest.bytes->push_back(7);
    EXPECT_EQ(MediaReplies::encode(largest, true)[0], '{');

    // The decoder tells the forms apart by their first bytes.
    auto json = MediaReplies::decode(MediaReplies::encode(withError, true));
    EXPECT_EQ(json.error, "x");
    // 4 + 25 bytes is a full header, so the length is not at fault; the fourth byte is 2 where a
    // valid frame has 1.
    EXPECT_THROW(MediaReplies::decode(libraryBytes("ZSM\x02" + std::string(25, '\0'))), Wire::DecodingError);
    EXPECT_THROW(MediaReplies::decode(ByteView(frame.data(), 28)), Wire::DecodingError);
    EXPECT_THROW(MediaReplies::decode(libraryBytes("")), Wire::DecodingError);
}

TEST(MediaLibraryProtocolTest, Cutting) {
    struct Case {
        const char* name;
        std::size_t size;
        bool binary;
        std::vector<std::size_t> pieces;
    };
    // 65478 is twice 32739, the most data a binary frame holds. JSON pieces hold 16384 bytes, and
    // three full ones leave 65478 - 49152 = 16326. A read of nothing still gives one empty reply,
    // which carries the finished mark.
    const std::vector<Case> reads = {
        {"binary 65478", 65478, true, {32739, 32739}},
        {"json 65478", 65478, false, {16384, 16384, 16384, 16326}},
        {"at the end", 0, true, {0}},
        {"one byte", 1, false, {1}},
    };
    for (const auto& c : reads) {
        SCOPED_TRACE(c.name);
        Bytes data(c.size);
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = std::uint8_t(i * 7);
        auto replies = MediaReplies::cutRead(kID, 1000, data, c.binary);
        ASSERT_EQ(replies.size(), c.pieces.size());
        std::int64_t at = 1000;
        Bytes joined;
        for (std::size_t i = 0; i < replies.size(); ++i) {
            EXPECT_EQ(replies[i].bytes->size(), c.pieces[i]);
            // Offsets count from the start of the file, not of the read: the second binary piece
            // stands at 1000 + 32739 = 33739.
            EXPECT_EQ(replies[i].offset, at);
            EXPECT_EQ(replies[i].finished, i + 1 == replies.size());
            Bytes frame = MediaReplies::encode(replies[i], c.binary);
            // Also checks that each binary piece fits a frame; one too large would have come back
            // as JSON.
            EXPECT_EQ(frame[0] == 'Z', c.binary);
            joined.insert(joined.end(), replies[i].bytes->begin(), replies[i].bytes->end());
            at += std::int64_t(c.pieces[i]);
        }
        EXPECT_EQ(joined, data);
    }

    const MediaEntry e{"a", "a", false, 0, "r", {}, {}, {}};
    struct ListCase {
        std::size_t count;
        std::optional<std::int64_t> next;
        std::vector<std::size_t> sizes;
    };
    // Listings are cut two entries at a time, and no entries still gives one reply with an empty
    // list. The next page goes on the last reply alone.
    for (const auto& c : std::vector<ListCase>{{5, 1, {2, 2, 1}}, {4, {}, {2, 2}}, {0, {}, {0}}, {7, {}, {2, 2, 2, 1}}}) {
        auto replies = MediaReplies::cutListing(kID, std::vector<MediaEntry>(c.count, e), c.next);
        ASSERT_EQ(replies.size(), c.sizes.size());
        for (std::size_t i = 0; i < replies.size(); ++i) {
            EXPECT_EQ(replies[i].entries->size(), c.sizes[i]);
            const bool last = i + 1 == replies.size();
            EXPECT_EQ(replies[i].finished, last);
            EXPECT_EQ(replies[i].nextPage, last ? c.next : std::nullopt);
            EXPECT_EQ(MediaReplies::encode(replies[i], true)[0], '{');
        }
    }
}

TEST(MediaLibraryProtocolTest, PathRule) {
    struct Case {
        std::string path;
        bool allowHidden;
        std::optional<std::size_t> components; // none: refused
    };
    std::string deep;
    // 129 components, one over the limit; dropping the first two characters, "a/", leaves the
    // allowed 128.
    for (int i = 0; i < 129; ++i) deep += (i ? "/a" : "a");
    std::string longPath; // 4096 bytes in 17 components
    // 17 x 240 = 4080 bytes plus 16 slashes is 4096. The x added in the table makes 4097 while the
    // last component has only 241, so it is the total length that gets refused.
    for (int i = 0; i < 17; ++i) longPath += (i ? "/" : "") + std::string(240, 'x');
    // Most refused rows allow hidden names, so the hidden rule cannot be what refuses them. The
    // literal with \x7f is split because b is a hex digit and would be read as part of the escape.
    const std::vector<Case> table = {
        {"", false, 0},
        {"a", false, 1},
        {"a/b", false, 2},
        {"a//b", true, {}},
        {"/a", true, {}},
        {"a/", true, {}},
        {"..", true, {}},
        {".", true, {}},
        {"a/../b", true, {}},
        {std::string(256, 'x'), true, {}},
        {std::string(255, 'x'), true, 1},
        {"a\\b", true, {}},
        {"a\tb", true, {}},
        {"a\x7f" "b", true, {}},
        {".x", true, 1},
        {".x", false, {}},
        {"a/.x", false, {}},
        {deep, true, {}},
        {deep.substr(2), true, 128},
        {longPath, true, 17},
        {longPath + "x", true, {}},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.path.substr(0, 40));
        if (c.components) {
            EXPECT_EQ(mediaPathComponents(c.path, c.allowHidden).size(), *c.components);
        } else {
            try {
                mediaPathComponents(c.path, c.allowHidden);
                ADD_FAILURE() << "accepted";
            } catch (const MediaLibraryError& e) {
                EXPECT_EQ(e.kind(), MediaLibraryError::Kind::unsafePath);
            }
        }
    }
}

TEST(MediaLibraryProtocolTest, Revisions) {
    struct stat s{};
    s.st_dev = dev_t(0xFFFFFFFEu); // above 31 bits: written as a negative 32-bit value
    s.st_ino = 18446744073709551615ull;
    s.st_size = 1234;
    s.st_mtim = {1700000000, 5};
    // Seconds and nanoseconds are written as separate numbers, so a time before 1970 keeps its
    // negative seconds beside a positive fraction.
    s.st_ctim = {-2, 999999999};
    EXPECT_EQ(mediaRevision(s), "-2:18446744073709551615:1234:1700000000:5:-2:999999999");
    // The cloud form leaves out the status change time, so a change of that time alone gives the
    // same revision.
    EXPECT_EQ(mediaCloudRevision(s), "cloud:-2:18446744073709551615:1234:1700000000:5");
    EXPECT_EQ(mediaLocationRevision, "location");
}

} // namespace
} // namespace Kaldrevian
