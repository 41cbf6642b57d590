// The updater's check against the account service over real TLS on
// loopback (the account fixture with a handler for the update route), in
// virtual time for its gates; packages made and signed by the test.
#include "Kaldrevian/Account/tests/AccountTestSupport.h"
#include "Platform/Core/Bytes.h"
#include "Kaldrevian/Input/DevelopmentGamepadBridge.h"
#include "Kaldrevian/Input/OwnerGamepadUpdater.h"
#include "Platform/Core/Crypto.h"
#include "Platform/Process/HelperChild.h"
#include "testing/ZipBuilder.h"
#include <fstream>
#include <mutex>
#include <sys/stat.h>
#include <zlib.h>

using namespace Kaldrevian;
namespace fs = std::filesystem;
using Updater = OwnerGamepadUpdater;

namespace {

// The signing team the tests sign as and trust.
constexpr const char* kCheckTeam = "ZRVK7T3AM4";

const std::string checkRoot = "Zorvik-Gamepad-macbook-air-owner";

std::string readCheckFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
void writeCheckFile(const fs::path& p, const std::string& text, unsigned mode = 0644) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    ::chmod(p.c_str(), mode);
}

class UpdaterCheck : public Testing::AccountTestBase {
protected:
    Testing::TempDir helperDir{"zorvik-updater-check"};
    GamepadHelper::Places places{helperDir / "home", helperDir / "data/zorvik/GamepadDevelopment"};
    Platform::Crypto::Ed25519PrivateKey team = Platform::Crypto::Ed25519PrivateKey::generate();
    fs::path script = helperDir / "install-gamepad-helper.command";
    std::shared_ptr<Updater> updater;
    bool idle = true;

    struct Seen { std::string method, target, authorization, body; };
    std::mutex lock;
    std::vector<Seen> seen;
    std::string replyBody;
    std::optional<Platform::Web::HTTPSServer::Responder> held;
    bool holdReply = false;

    void SetUp() override {
        AccountTestBase::SetUp();
        fs::create_directories(places.home);
        fs::create_directories(places.folder);
        ::chmod((helperDir / "data").c_str(), 0700);
        fs::copy_file(ZORVIK_INSTALL_GAMEPAD_HELPER, script);
        origin.mount("/v1/owner/gamepad-update", [this](const Platform::Web::HTTPSServer::ServerRequest& r,
                                                        Platform::Web::HTTPSServer::Responder respond) {
            std::lock_guard g(lock);
            seen.push_back({r.method, r.target, r.header("Authorization").value_or(""), Platform::toString(r.body)});
            Platform::Web::HTTPSServer::ServerResponse answer;
            answer.headers = {{"Content-Type", "application/json"}};
            answer.body = Platform::Bytes(replyBody.begin(), replyBody.end());
            if (holdReply) {
                held = respond;
                heldAnswer = answer;
            } else {
                respond.respond(answer);
            }
        });
        Updater::Options o;
        o.places = places;
        o.signer = {team.publicKey(), kCheckTeam};
        o.machineID = [] { return std::optional(std::array<std::uint8_t, 16>{9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9}); };
        o.installScript = script;
        updater = Updater::make(o);
    }
    Platform::Web::HTTPSServer::ServerResponse heldAnswer;

    std::string sign(std::map<std::string, std::pair<std::string, unsigned>>& files, std::int64_t expiresAt) {
        Platform::Json::Value list = Platform::Json::Value::array();
        for (const auto& [path, file] : files) {
            Platform::Json::Value f = Platform::Json::Value::object();
            f.set("path", path);
            f.set("sha256", Platform::hexString(Platform::Crypto::sha256Bytes(Platform::view(file.first))));
            f.set("mode", std::int64_t(file.second));
            list.push(f);
        }
        Platform::Json::Value m = Platform::Json::Value::object();
        m.set("identifier", GamepadHelper::identifier);
        m.set("team", kCheckTeam);
        m.set("development", true);
        Platform::Json::Value ent = Platform::Json::Value::object();
        ent.set(GamepadHelper::virtualHIDEntitlement, true);
        m.set("entitlements", ent);
        m.set("profileExpiresAt", expiresAt);
        m.set("hardwareHash", updater->computeHardwareHash());
        m.set("files", list);
        const std::string text = Platform::Json::write(m);
        const auto sig = team.sign(Platform::view(text));
        files[GamepadHelper::manifestPath] = {text, 0644};
        files[GamepadHelper::signaturePath] = {std::string(sig.begin(), sig.end()), 0644};
        return text;
    }
    std::map<std::string, std::pair<std::string, unsigned>> helper(std::int64_t revision, std::int64_t expiresAt,
                                                                    const std::string& behaviour) {
        std::map<std::string, std::pair<std::string, unsigned>> files = {
            {GamepadHelper::infoPath,
             {"{\"CFBundleExecutable\":\"ZorvikGamepadDevelopment\",\"ZorvikGamepadHIDFormat\":3,\"ZorvikGamepadHelperRevision\":" +
                  std::to_string(revision) + "}",
              0644}},
            {GamepadHelper::executablePath, {readCheckFile(ZORVIK_GAMEPAD_HELPER_DOUBLE), 0755}},
            {"Contents/Resources/behaviour", {behaviour + "\n" + (helperDir / "reports.bin").string() + "\n", 0644}},
        };
        sign(files, expiresAt);
        return files;
    }
    void install(const std::map<std::string, std::pair<std::string, unsigned>>& files) {
        const auto bundle = places.folder / GamepadHelper::bundleName;
        fs::remove_all(bundle);
        for (const auto& [path, file] : files) writeCheckFile(bundle / path, file.first, file.second);
    }
    // The service's reply for a package of these files.
    std::string reply(const std::map<std::string, std::pair<std::string, unsigned>>& files, std::int64_t expiresAt) {
        Testing::ZipArchive zip;
        for (const auto& [path, file] : files) {
            Testing::ZipEntry e;
            e.name = checkRoot + "/" + GamepadHelper::bundleName + "/" + path;
            e.data = file.first;
            e.crc32 = std::uint32_t(crc32(0L, reinterpret_cast<const Bytef*>(file.first.data()), uInt(file.first.size())));
            e.externalAttributes = (0100000u | file.second) << 16;
            zip.entries.push_back(e);
        }
        const auto bytes = zip.bytes();
        Platform::Json::Value v = Platform::Json::Value::object();
        v.set("hardwareHash", updater->computeHardwareHash());
        v.set("sha256", Platform::hexString(Platform::Crypto::sha256Bytes(Platform::view(bytes))));
        v.set("zip", Platform::base64Encode(Platform::view(bytes)));
        v.set("root", checkRoot);
        v.set("format", std::int64_t(3));
        v.set("revision", std::int64_t(7));
        v.set("expiresAt", expiresAt);
        return Platform::Json::write(v);
    }
    std::int64_t inDays(double d) { return now() + std::int64_t(d * 86'400); }
    void check() { updater->check(account, [this] { return idle; }); }
    bool settle() {
        return Platform::MainActor::loop().runUntil([&] { return !updater->task; }, Platform::seconds(20));
    }
    size_t requests() {
        std::lock_guard g(lock);
        return seen.size();
    }
    std::string installedRevision() {
        return readCheckFile(places.folder / GamepadHelper::bundleName / GamepadHelper::infoPath);
    }
};

} // namespace

TEST_F(UpdaterCheck, NoHelperInstalledNothingHappens) {
    signIn();
    const double before = updater->nextCheck;
    check();
    EXPECT_FALSE(updater->task);
    EXPECT_EQ(updater->nextCheck, before);
    EXPECT_EQ(requests(), 0u);
}

TEST_F(UpdaterCheck, GatesAndSpacing) {
    install(helper(4, inDays(8), "ready"));
    check(); // not signed in
    EXPECT_FALSE(updater->task);
    signIn();
    idle = false;
    check();
    EXPECT_FALSE(updater->task);
    idle = true;
    check();
    ASSERT_TRUE(updater->task);
    const double started = Platform::wallSecondsSince1970();
    EXPECT_DOUBLE_EQ(updater->nextCheck, started + 600);
    check(); // during the check: nothing
    ASSERT_TRUE(settle());
    // Current (8 days left): no request, the next check in a day.
    EXPECT_EQ(requests(), 0u);
    EXPECT_DOUBLE_EQ(updater->nextCheck, started + 86'400);
    Platform::MainActor::loop().advance(Platform::seconds(86'399));
    check();
    EXPECT_FALSE(updater->task);
    Platform::MainActor::loop().advance(Platform::seconds(1));
    check();
    EXPECT_TRUE(updater->task);
    settle();
}

TEST_F(UpdaterCheck, AnExpiringHelperIsReplacedAndTheBridgeStartsTheNewOne) {
    install(helper(4, inDays(7), "ready"));
    auto fresh = helper(7, inDays(300), "ready");
    replyBody = reply(fresh, now() + 86'401);
    const auto credential = signIn();
    check();
    ASSERT_TRUE(settle());
    ASSERT_EQ(requests(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/v1/owner/gamepad-update");
    EXPECT_EQ(seen[0].authorization, "Bearer " + credential.accessToken);
    const auto body = Platform::Json::parse(seen[0].body);
    ASSERT_TRUE(body.isObject());
    EXPECT_EQ(body.asObject().size(), 3u);
    ASSERT_TRUE(body.find("hardwareHash") && body.find("format") && body.find("revision"));
    EXPECT_EQ(body.find("hardwareHash")->asString(), updater->computeHardwareHash());
    EXPECT_EQ(body.find("format")->asInt64(), 3);
    EXPECT_EQ(body.find("revision")->asInt64(), 0);
    EXPECT_NE(installedRevision().find("\"ZorvikGamepadHelperRevision\":7"), std::string::npos);
    EXPECT_TRUE(logs.contains("owner_helper_update installed format=3 revision=7"));
    EXPECT_DOUBLE_EQ(updater->nextCheck, Platform::wallSecondsSince1970() + 86'400);
    for (const auto& e : fs::directory_iterator(places.folder)) EXPECT_EQ(e.path().filename(), GamepadHelper::bundleName);

    DevelopmentGamepadBridge::LaunchOptions o;
    o.places = places;
    o.signer = {team.publicKey(), kCheckTeam};
    auto bridge = DevelopmentGamepadBridge::make([o] { return DevelopmentGamepadBridge::launchHelper(o); });
    std::array<std::uint8_t, 12> r{};
    bridge->send(Platform::ByteView(r.data(), r.size()));
    EXPECT_TRUE(Platform::MainActor::loop().runUntil([&] { return bridge->ready || bridge->failure(); }, Platform::seconds(10)));
    EXPECT_TRUE(bridge->ready) << bridge->failure().value_or("");
    bridge->stop();
}

TEST_F(UpdaterCheck, ARepliesLifetimeMustExceedADay) {
    install(helper(-1, inDays(300), "ready")); // revision -1: always needs an update
    replyBody = reply(helper(7, inDays(300), "ready"), now() + 86'400);
    signIn();
    check();
    ASSERT_TRUE(settle());
    EXPECT_EQ(requests(), 1u);
    EXPECT_NE(installedRevision().find("\"ZorvikGamepadHelperRevision\":-1"), std::string::npos);
    EXPECT_FALSE(logs.contains("owner_helper_update"));
}

TEST_F(UpdaterCheck, ASignOutBeforeTheReplyInstallsNothing) {
    install(helper(-1, inDays(300), "ready"));
    replyBody = reply(helper(7, inDays(300), "ready"), now() + 90'000);
    holdReply = true;
    signIn();
    check();
    ASSERT_TRUE(Platform::MainActor::loop().runUntil([&] { return requests() == 1; }, Platform::seconds(20)));
    account->signOut();
    {
        std::lock_guard g(lock);
        held->respond(heldAnswer);
    }
    ASSERT_TRUE(settle());
    EXPECT_NE(installedRevision().find("\"ZorvikGamepadHelperRevision\":-1"), std::string::npos);
    EXPECT_FALSE(logs.contains("owner_helper_update installed"));
}

TEST_F(UpdaterCheck, AFailedStepIsDeferredWithItsTypeName) {
    install(helper(-1, inDays(300), "ready"));
    replyBody = "{\"hardwareHash\":1}"; // does not decode
    signIn();
    check();
    ASSERT_TRUE(settle());
    const double started = updater->nextCheck;
    EXPECT_TRUE(logs.contains("owner_helper_update deferred error="));
    EXPECT_EQ(updater->nextCheck, started); // 600 s after the start
    check();
    EXPECT_FALSE(updater->task);
}
