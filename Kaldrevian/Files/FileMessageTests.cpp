// The file-transfer messages, the photo-paste frame, the name rule and
// manifest validity, against values written from the wire description.
#include "Kaldrevian/Files/FileMessage.h"

#include <gtest/gtest.h>

namespace Kaldrevian {
namespace {

Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Upper case on purpose: the tests compare it character by character with what encoding writes.
const char* const idText = "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";
Platform::UUID id() { return *Platform::UUID::parse(idText); }

TEST(FileFrameTest, Bounds) {
    const Bytes frame = FileFrame::frame(bytes("{}"), id());
    EXPECT_EQ(frame[0], 0xFE);
    EXPECT_EQ(std::string(frame.begin() + 1, frame.begin() + 37), idText);
    EXPECT_EQ(std::string(frame.begin() + 37, frame.end()), "{}");

    Bytes exact = FileFrame::frame({}, id());
    ASSERT_EQ(exact.size(), 37u);
    auto parsed = FileFrame::parse(exact);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->first, id());
    EXPECT_TRUE(parsed->second.empty());
    // The marker and only 35 of the 36 id characters: one byte under the minimum.
    EXPECT_FALSE(FileFrame::parse(ByteView(exact.data(), 36)));

    // A payload of 16347 bytes plus the 37 of marker and id gives exactly 16384, the last size
    // parse takes; the byte pushed below makes 16385.
    Bytes largest = FileFrame::frame(Bytes(16384 - 37, 'x'), id());
    auto big = FileFrame::parse(largest);
    ASSERT_TRUE(big);
    EXPECT_EQ(big->second, Bytes(16384 - 37, 'x'));
    largest.push_back('x');
    EXPECT_FALSE(FileFrame::parse(largest));

    // The marker stands in its own literal because a hex escape takes in every hex digit after it,
    // and the id begins with some. A lower-case id must parse to the same UUID.
    auto l = FileFrame::parse(bytes(std::string("\xFE") + "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9" + "\x01"));
    ASSERT_TRUE(l);
    EXPECT_EQ(l->first, id());
    EXPECT_EQ(l->second, Bytes{0x01});
    // Marker and length are right here, so only the id text, which is not hexadecimal, can cause
    // the refusal.
    EXPECT_FALSE(FileFrame::parse(bytes(std::string("\xFE") + std::string(36, 'Z'))));
    // The reverse case: a good id and the minimum length behind a wrong marker.
    EXPECT_FALSE(FileFrame::parse(bytes(std::string("\xFD") + "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9")));
    EXPECT_FALSE(FileFrame::parse({}));
}

TEST(FileNameRuleTest, Names) {
    // Three bytes for one character, which shows that the name limit counts bytes: 80 of them make
    // 240 and pass, 81 make 243 and fail, though both are far below 240 characters.
    const std::string threeByte = "\xED\x95\x9C"; // U+D55C
    std::string eighty, eightyOne;
    for (int i = 0; i < 80; ++i) eighty += threeByte;
    eightyOne = eighty + threeByte;
    // Some names below are split into two literals so that a following "b" or "e" is not read as
    // part of the hex escape. The name with a NUL gives its length, 3, since it would otherwise
    // end at the NUL.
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
                {std::string(240, 'n'), true},
                {std::string(241, 'n'), false},
                {eighty, true},
                {eightyOne, false},
                {"caf\xC3\xA9.txt", true},
                // Controls that would make a name read differently from the bytes on disk.
                {"a\xC2\x85" "b", false},         // U+0085
                {"gpj.\xE2\x80\xAE" "exe", false}, // U+202E
                {"a\xE2\x81\xA6" "b", false},      // U+2066
                {"a\xE2\x81\xA9", false},          // U+2069
                {"a\xE2\x80\xAA", false},          // U+202A
                {"a\xE2\x80\xA9", true},           // U+2029 is no bidirectional embedding
                {"a\xFF" "b", false},              // not UTF-8
                {"a\xC0\xAF", false},              // overlong "/"
                {"a\xED\xA0\x80", false}};         // a surrogate
    for (const auto& r : rows) EXPECT_EQ(SafeFileStore::isValidName(r.name), r.valid) << r.name;
}

TEST(FileManifestTest, Validity) {
    // A valid manifest to start from; size 0 shows that an empty file is allowed.
    FileManifest m{Platform::UUID::random(), "a.png", 0, std::string(64, 'a')};
    EXPECT_TRUE(m.isValid());
    // Changes a copy, so each check below differs from the valid manifest in one field and cannot
    // affect the next.
    auto with = [&](auto change) {
        auto c = m;
        change(c);
        return c.isValid();
    };
    // 10 GiB is 10 * 1024^3 = 10737418240 and is itself allowed; one byte more is not.
    EXPECT_TRUE(with([](FileManifest& c) { c.size = 10737418240; }));
    EXPECT_FALSE(with([](FileManifest& c) { c.size = 10737418241; }));
    EXPECT_FALSE(with([](FileManifest& c) { c.size = -1; }));
    // isValid accepts either letter case; lower-casing belongs to decoding, checked further down.
    EXPECT_TRUE(with([](FileManifest& c) { c.sha256 = std::string(64, 'F'); }));
    EXPECT_FALSE(with([](FileManifest& c) { c.sha256 = std::string(63, 'a'); }));
    EXPECT_FALSE(with([](FileManifest& c) { c.sha256 = std::string(65, 'a'); }));
    // Still 64 characters, so the digit check decides and not the length.
    EXPECT_FALSE(with([](FileManifest& c) { c.sha256 = std::string(63, 'a') + "g"; }));
    EXPECT_FALSE(with([](FileManifest& c) { c.name = "../x"; }));

    // An upper-case digest from a peer reads back lower case, so it compares
    // equal to the digest the receiver computes.
    const std::string upper = "ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789";
    const auto decoded = FileManifest::decode(
        bytes(std::string(R"({"id":")") + idText + R"(","name":"a.png","size":3,"sha256":")" + upper + "\"}"));
    EXPECT_TRUE(decoded.isValid());
    EXPECT_EQ(decoded.sha256, "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789");
    EXPECT_EQ(decoded, (FileManifest{id(), "a.png", 3, "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789"}));
    // The sha256 key is absent, and a required key has no default to fall back on.
    EXPECT_THROW(FileManifest::decode(bytes(std::string(R"({"id":")") + idText + R"(","name":"a.png","size":3})")),
                 Wire::DecodingError);
}

// Each row is checked both ways against fixed text, so a change of key name, key order or spacing
// fails even if encode and decode still agree with each other. The chunk holds "hi?" because its
// Base64, "aGk/", contains a slash, which must be written without a backslash.
TEST(FileMessageTest, EveryCaseRoundTrips) {
    const std::string digest(64, 'a');
    const std::string u = idText;
    struct Row {
        FileMessage message;
        std::string json;
    } rows[] = {
        {{FileMessage::List{}}, R"({"list":{}})"},
        {{FileMessage::Listing{{{"a.txt", 3}, {"b", 0}}}}, R"({"listing":{"_0":[{"id":"a.txt","size":3},{"id":"b","size":0}]}})"},
        {{FileMessage::Listing{}}, R"({"listing":{"_0":[]}})"},
        {{FileMessage::Get{"a.txt"}}, R"({"get":{"_0":"a.txt"}})"},
        {{FileMessage::Offer{{id(), "a.png", 3, digest}}},
         R"({"offer":{"_0":{"id":")" + u + R"(","name":"a.png","size":3,"sha256":")" + digest + R"("}}})"},
        {{FileMessage::Ready{id(), 0}}, R"({"ready":{"_0":")" + u + R"(","_1":0}})"},
        {{FileMessage::Chunk{id(), 8192, bytes("hi?")}}, R"({"chunk":{"_0":")" + u + R"(","_1":8192,"_2":"aGk/"}})"},
        {{FileMessage::Ack{id(), 12288}}, R"({"ack":{"_0":")" + u + R"(","_1":12288}})"},
        {{FileMessage::Finish{id()}}, R"({"finish":{"_0":")" + u + R"("}})"},
        {{FileMessage::Complete{id()}}, R"({"complete":{"_0":")" + u + R"("}})"},
        {{FileMessage::Cancel{id()}}, R"({"cancel":{"_0":")" + u + R"("}})"},
        {{FileMessage::Resume{}}, R"({"resume":{}})"},
        {{FileMessage::Failure{"파일 읽기 실패"}}, R"({"failure":{"_0":"파일 읽기 실패"}})"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(text(r.message.encode()), r.json);
        EXPECT_EQ(FileMessage::decode(bytes(r.json)), r.message) << r.json;
    }
}

TEST(FileMessageTest, ReadingRules) {
    // A lower-case id inside a message equals the upper-case one, since UUIDs are compared and not
    // their text.
    const auto lower = FileMessage::decode(bytes(R"({"ready":{"_0":"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9","_1":7}})"));
    EXPECT_EQ(lower, (FileMessage{FileMessage::Ready{id(), 7}}));

    // Caught by hand rather than with EXPECT_THROW because the error text matters too; ADD_FAILURE
    // covers the case where nothing is thrown.
    try {
        FileMessage::decode(bytes(R"({"list":{},"resume":{}})"));
        ADD_FAILURE() << "two case keys decoded";
    } catch (const Wire::DecodingError& e) {
        EXPECT_NE(std::string(e.what()).find("Invalid number of keys found, expected one."), std::string::npos) << e.what();
    }
    // An unknown key does not count as a case, so zero cases give the same error as two.
    try {
        FileMessage::decode(bytes(R"({"other":{}})"));
        ADD_FAILURE() << "no case key decoded";
    } catch (const Wire::DecodingError& e) {
        EXPECT_NE(std::string(e.what()).find("Invalid number of keys found, expected one."), std::string::npos) << e.what();
    }
    // An unknown key beside exactly one known case is ignored, so the message still decodes.
    EXPECT_EQ(FileMessage::decode(bytes(R"({"list":{},"note":1})")), FileMessage{FileMessage::List{}});

    // JSON allows a slash to be escaped or bare; both must give the same bytes. Each "/" is the
    // Base64 value 63, six one bits, so four of them make 24 bits, or three 0xFF bytes.
    const auto escaped = FileMessage::decode(bytes(std::string(R"({"chunk":{"_0":")") + idText + R"(","_1":0,"_2":"\/\/\/\/"}})"));
    const auto plain = FileMessage::decode(bytes(std::string(R"({"chunk":{"_0":")") + idText + R"(","_1":0,"_2":"////"}})"));
    EXPECT_EQ(escaped, plain);
    EXPECT_EQ(std::get<FileMessage::Chunk>(plain.value)._2, (Bytes{0xFF, 0xFF, 0xFF}));

    // A missing payload key, a wrong type and malformed Base64 fail.
    EXPECT_THROW(FileMessage::decode(bytes(R"({"ready":{"_0":"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9"}})")), Wire::DecodingError);
    EXPECT_THROW(FileMessage::decode(bytes(R"({"get":{"_0":5}})")), Wire::DecodingError);
    EXPECT_THROW(FileMessage::decode(bytes(std::string(R"({"chunk":{"_0":")") + idText + R"(","_1":0,"_2":"a*=="}})")),
                 Wire::DecodingError);
    // Text that is not JSON at all raises the same error type as a wrong shape, so a caller needs
    // one catch.
    EXPECT_THROW(FileMessage::decode(bytes("not json")), Wire::DecodingError);
}

TEST(FileMessageTest, AFullChunkStaysFarBelowTheMessageLimit) {
    Bytes data(8192);
    // The cast keeps the low 8 bits. As 7 is odd, each run of 256 steps goes through all byte
    // values, giving varied Base64 text.
    for (size_t i = 0; i < data.size(); ++i) data[i] = std::uint8_t(i * 7 + 3);
    const std::string json = text(FileMessage{FileMessage::Chunk{id(), 0, data}}.encode());
    // The searched text is 6 characters long, so start is the first Base64 character; Base64 has
    // no quote, so the next quote ends the value.
    const auto start = json.find("\"_2\":\"") + 6;
    const auto end = json.find('"', start);
    // 8192 bytes are 2730 groups of three and 2 left over, so 2731 groups of four characters:
    // 10924.
    EXPECT_EQ(end - start, 10924u);
    // Proves that the data does produce a slash; without one the next check would pass for
    // nothing.
    EXPECT_NE(json.find('/'), std::string::npos);
    EXPECT_EQ(json.find("\\/"), std::string::npos); // slashes written bare
    EXPECT_EQ(json.find('\n'), std::string::npos);
    // The keys, the id and the punctuation add only 70 characters to the 10924, giving 10994.
    EXPECT_LT(json.size(), 16384u);
}

} // namespace
} // namespace Kaldrevian
