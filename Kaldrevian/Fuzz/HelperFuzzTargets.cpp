#include "Kaldrevian/Fuzz/FuzzTargetGroups.h"
#include "KaldrevianDisplayHelper/OfferLine.h"
#include "KaldrevianPowerHelper/PowerService.h"
#include "Platform/Helpers/Secret.h"
#include "ZorvikRebootHelper/RebootClient.h"
#include "ZorvikRebootHelper/RebootDaemon.h"
#include "ZorvikRebootHelper/SubmitLogin.h"
#if ZORVIK_FUZZ_LOGIN
#include "ZorvikLogin/ZorvikLogin.h"
#endif

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace Kaldrevian::Fuzz {

namespace {

using Platform::Bytes;
namespace Helpers = Platform::Helpers;

std::string_view helperText(const std::uint8_t* data, std::size_t size) {
    return std::string_view(reinterpret_cast<const char*>(data), size);
}
Bytes helperBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A descriptor that reads back exactly the bytes from its start (an anonymous
// memory file, so any size fits without a reader on the other end). One for
// the process, written over and cut to the input's size for each input:
// making and closing one per input cost more than a short input's parse, and
// emptying it first gave its pages back only to fault them in again. The
// caller leaves it open. -1 when none can be made.
int descriptorOf(std::string_view bytes) {
    static const int fd = ::memfd_create("zorvik-fuzz", MFD_CLOEXEC);
    if (fd < 0) return -1;
    for (std::size_t at = 0; at < bytes.size();) {
        const ssize_t n = ::pwrite(fd, bytes.data() + at, bytes.size() - at, off_t(at));
        if (n <= 0) return -1;
        at += std::size_t(n);
    }
    if (::ftruncate(fd, off_t(bytes.size())) != 0) return -1;
    return ::lseek(fd, 0, SEEK_SET) == 0 ? fd : -1;
}

// ------------------------------------------------------------ display helper

// An offer's line as the helper's clients write it, made in one buffer
// rather than joined from seventeen strings, a temporary each.
std::string offerText(const KaldrevianDisplayHelper::Offer& o) {
    char line[128] = "offer";
    char* at = line + 5;
    for (unsigned v : {o.width, o.height, o.keepWidth, o.keepHeight, o.pointsWidth, o.pointsHeight, o.pixelsWidth, o.pixelsHeight}) {
        *at++ = ' ';
        at = std::to_chars(at, line + sizeof line - 1, v).ptr;
    }
    *at++ = '\n';
    return std::string(line, at);
}

// The pieces the reader cuts are the input in order, none longer than 95
// bytes, each ending at its first line feed; an offer is "offer" and eight
// numbers, and its numbers written back parse to the same offer.
bool offerLine(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = helperText(data, size);
    const int fd = descriptorOf(input);
    if (fd < 0) return true; // no memory file here: nothing to check
    KaldrevianDisplayHelper::LineReader reader(fd);
    // How far the pieces matched the input: each must be its next bytes.
    std::size_t matched = 0;
    bool ok = true;
    for (int guard = 0; guard <= int(size) + 1; ++guard) {
        auto next = reader.next();
        if (!next) break;
        // Read through one reference, with the C library's memchr and memcmp:
        // each accessor call of the optional and the string is instrumented.
        const std::string& piece = *next;
        const std::size_t n = piece.size();
        if (n == 0 || n > 95) ok = false;
        const void* feed = n ? std::memchr(piece.data(), '\n', n) : nullptr;
        if (feed && feed != piece.data() + n - 1) ok = false;
        if (n && (matched > input.size() || n > input.size() - matched || std::memcmp(input.data() + matched, piece.data(), n) != 0))
            ok = false;
        matched += n;
        if (auto offer = KaldrevianDisplayHelper::parseOfferLine(piece)) {
            const auto& o = *offer;
            const auto reread = KaldrevianDisplayHelper::parseOfferLine(offerText(o));
            if (!reread) {
                ok = false;
                continue;
            }
            const auto& r = *reread;
            if (r.width != o.width || r.height != o.height || r.keepWidth != o.keepWidth || r.keepHeight != o.keepHeight ||
                r.pointsWidth != o.pointsWidth || r.pointsHeight != o.pointsHeight || r.pixelsWidth != o.pixelsWidth ||
                r.pixelsHeight != o.pixelsHeight)
                ok = false;
        }
    }
    return ok && reader.error() == 0 && matched == input.size();
}
std::vector<Bytes> offerLineSeeds() {
    return {helperBytes("offer 2560 1440 3200 1800 3200 1800 3200 1800\n"), helperBytes("offer 1920 1200 3200 1800 3200 1800 3200 1800\n"),
            helperBytes("offer 2560 1440 3200 1800 3200 1800 3200\n"), helperBytes("offer 2560 1440 3200 1800 3200 1800 3200 1800 \n"),
            helperBytes("offer 2560 1440 3200 1800 3200 1800 3200 1800 9\n"),
            helperBytes("quit\noffer 1 1 1 1 1 1 1 1\n" + std::string(120, ' ') + "offer 4294967295 2 3 4 5 6 7 8")};
}

// ------------------------------------------------------------ power helper

// The daemon's words are exactly "begin", "renew" and "end": any other line
// gets no reply, and with its service gone a word is "failed".
bool powerWords(const std::uint8_t* data, std::size_t size) {
    static KaldrevianPowerHelper::PowerSession session(Platform::UUID::random(), {}, 1000);
    std::string line(helperText(data, size));
    const bool word = line == "begin" || line == "renew" || line == "end";
    auto reply = session.line(line);
    return word ? reply == std::optional<std::string>("failed") : !reply;
}
std::vector<Bytes> powerWordSeeds() {
    return {helperBytes("begin"), helperBytes("renew"), helperBytes("end"), helperBytes("begin\r"), helperBytes("Begin"), helperBytes("")};
}

// ------------------------------------------------------------ reboot helper

std::string_view viewOf(const Helpers::SecretBytes& b) { return Helpers::view(b); }

// A request line the daemon reads written back the way its clients write it
// reads as the same request.
bool rebootRequest(const std::uint8_t* data, std::size_t size) {
    using M = ZorvikRebootHelper::RebootRequest::Method;
    const auto request = ZorvikRebootHelper::parseRebootRequest(helperText(data, size));
    if (!request) return true;
    std::string again;
    switch (request->method) {
    case M::status: again = R"({"method":"status"})"; break;
    case M::take: again = R"({"method":"take"})"; break;
    case M::configure: again = std::string(R"({"method":"configure","enable":)") + (request->enable ? "true" : "false") + "}"; break;
    case M::submit:
        if (!request->document) return true;
        {
            auto line = ZorvikRebootHelper::submitRequestLine(viewOf(*request->document));
            again.assign(line.data(), line.size() - 1); // without its line feed
        }
        break;
    }
    const auto reread = ZorvikRebootHelper::parseRebootRequest(again);
    return reread && reread->method == request->method && reread->enable == request->enable &&
           bool(reread->document) == bool(request->document) &&
           (!request->document || viewOf(*reread->document) == viewOf(*request->document));
}
std::vector<Bytes> rebootRequestSeeds() {
    return {helperBytes(R"({"method":"status"})"), helperBytes(R"({"method":"configure","enable":true})"),
            helperBytes(R"({"method":"configure","enable":"yes"})"), helperBytes(R"({"method":"take"})"),
            helperBytes(R"({"method":"submit","document":"eyJ1c2VybmFtZSI6ImFsaWNlIiwicGFzc3dvcmQiOiJzZWNyZXQifQ=="})"),
            helperBytes(R"({"method":"submit","document":"not base64!"})"), helperBytes(R"({"method":"status"} x)")};
}

// `--submit-login`'s standard input: 1 to 8,192 bytes are read whole and
// reach the daemon unchanged through the request line; anything else is refused.
bool submitLogin(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = helperText(data, size);
    const int fd = descriptorOf(input);
    if (fd < 0) return true;
    const auto document = ZorvikRebootHelper::readLoginDocument(fd);
    if (size == 0 || size > 8192) return !document;
    if (!document || viewOf(*document) != input) return false;
    const auto line = ZorvikRebootHelper::submitRequestLine(input);
    if (line.empty() || line.back() != '\n') return false;
    const auto request = ZorvikRebootHelper::parseRebootRequest(std::string_view(line.data(), line.size() - 1));
    return request && request->method == ZorvikRebootHelper::RebootRequest::Method::submit && request->document &&
           viewOf(*request->document) == input;
}
std::vector<Bytes> submitLoginSeeds() {
    return {helperBytes(R"({"username":"alice","password":"secret","requestID":"11111111-2222-3333-4444-555555555555"})"),
            helperBytes(R"({"username":"alice","password":"secret","requestID":"11111111-2222-3333-4444-555555555555","n":7})"),
            helperBytes(std::string(8192, 'a')), helperBytes(std::string(8193, 'a'))};
}

// The reply lines the helper's clients read: a reply word, or the parked
// document the login module takes and reads as a credential.
bool loginReply(const std::uint8_t* data, std::size_t size) {
    const std::string_view line = helperText(data, size);
    if (auto word = ZorvikRebootHelper::replyWord(line)) {
        const auto members = Helpers::parseFlatObject(line);
        if (!members || !members->count("reply") || viewOf(members->at("reply").text) != *word) return false;
    }
    const auto document = ZorvikRebootHelper::takenDocument(line);
    if (!document) return true;
#if ZORVIK_FUZZ_LOGIN
    if (auto credential = ZorvikLogin::readCredential(*document)) {
        // What the module hands to PAM is the document's own two texts.
        const auto members = Helpers::parseFlatObject(*document);
        if (!members || document->size() > 8192 || viewOf(members->at("username").text) != credential->username ||
            viewOf(members->at("password").text) != credential->password)
            return false;
        (void)ZorvikLogin::isAcceptableUsername(credential->username);
        (void)ZorvikLogin::isAcceptablePassword(credential->password);
    }
#endif
    return true;
}
std::vector<Bytes> loginReplySeeds() {
    return {helperBytes(R"({"reply":"accepted"})"), helperBytes(R"({"reply":"already-logged-in"})"), helperBytes("{}"),
            helperBytes(R"({"document":"eyJ1c2VybmFtZSI6ImFsaWNlIiwicGFzc3dvcmQiOiJzZWNyZXQifQ=="})"),
            helperBytes(R"({"document":"eyJ1c2VybmFtZSI6ImFsaWNlIn0="})"), helperBytes(R"({"reply":true})")};
}

} // namespace

ZORVIK_FUZZ_DEFINE_TARGET(offerLine, offerLine, offerLineSeeds)
ZORVIK_FUZZ_DEFINE_TARGET(powerWords, powerWords, powerWordSeeds)
ZORVIK_FUZZ_DEFINE_TARGET(rebootRequest, rebootRequest, rebootRequestSeeds)
ZORVIK_FUZZ_DEFINE_TARGET(submitLogin, submitLogin, submitLoginSeeds)
ZORVIK_FUZZ_DEFINE_TARGET(loginReply, loginReply, loginReplySeeds)

std::vector<Target> helperTargets() {
    return {fuzzTarget_offerLine(), fuzzTarget_powerWords(), fuzzTarget_rebootRequest(), fuzzTarget_submitLogin(),
            fuzzTarget_loginReply()};
}

} // namespace Kaldrevian::Fuzz
