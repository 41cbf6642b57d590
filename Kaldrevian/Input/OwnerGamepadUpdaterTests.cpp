// The helper updater's blocking steps and the archive extractor, on helper
// folders and packages the tests make and sign with keys of their own.
#include "Kaldrevian/Input/OwnerGamepadArchive.h"
#include "Platform/Core/Bytes.h"
#include "Kaldrevian/Input/OwnerGamepadUpdater.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/Crypto.h"
#include "testing/TempDir.h"
#include "testing/ZipBuilder.h"
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

using namespace Kaldrevian;
namespace fs = std::filesystem;
using Updater = OwnerGamepadUpdater;

namespace {

// The signing team the tests sign as and trust.
constexpr const char* kUpdaterTeam = "ZRVK7T3AM4";

const std::string updaterRoot = "Zorvik-Gamepad-macbook-air-owner";
const std::array<std::uint8_t, 16> kMachine = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

std::string readUpdaterFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
void writeUpdaterFile(const fs::path& p, const std::string& text, unsigned mode = 0644) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    ::chmod(p.c_str(), mode);
}
std::uint32_t crcOf(const std::string& s) { return std::uint32_t(crc32(0L, reinterpret_cast<const Bytef*>(s.data()), uInt(s.size()))); }
std::string deflateRaw(const std::string& s) {
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, uLong(s.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.data()));
    z.avail_in = uInt(s.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// A helper bundle's files: path → (content, mode).
using Files = std::map<std::string, std::pair<std::string, unsigned>>;

struct Signed {
    Platform::Crypto::Ed25519PrivateKey key = Platform::Crypto::Ed25519PrivateKey::generate();
    // The bundle's files with its manifest and signature added.
    Files sign(Files files, const std::string& hardwareHash, std::int64_t expiresAt) const {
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
        m.set("team", kUpdaterTeam);
        m.set("development", true);
        Platform::Json::Value ent = Platform::Json::Value::object();
        ent.set(GamepadHelper::virtualHIDEntitlement, true);
        m.set("entitlements", ent);
        m.set("profileExpiresAt", expiresAt);
        m.set("hardwareHash", hardwareHash);
        m.set("files", list);
        const std::string text = Platform::Json::write(m);
        const auto sig = key.sign(Platform::view(text));
        files[GamepadHelper::manifestPath] = {text, 0644};
        files[GamepadHelper::signaturePath] = {std::string(sig.begin(), sig.end()), 0644};
        return files;
    }
};

Files helperFiles(std::int64_t format, std::optional<std::int64_t> revision, const std::string& marker = "old") {
    std::string info = "{\"CFBundleExecutable\":\"ZorvikGamepadDevelopment\",\"ZorvikGamepadHIDFormat\":" + std::to_string(format);
    if (revision) info += ",\"ZorvikGamepadHelperRevision\":" + std::to_string(*revision);
    info += "}";
    return {{GamepadHelper::infoPath, {info, 0644}},
            {GamepadHelper::executablePath, {"#!/bin/sh\n# " + marker + "\n", 0755}}};
}

struct UpdaterFixture : ::testing::Test {
    Testing::TempDir dir{"zorvik-updater"};
    GamepadHelper::Places places{dir / "home", dir / "data/zorvik/GamepadDevelopment"};
    Signed team;
    std::optional<std::array<std::uint8_t, 16>> machine = kMachine;
    fs::path script = dir / "install-gamepad-helper.command";
    double scriptTimeout = 45;

    void SetUp() override {
        fs::create_directories(places.home);
        fs::create_directories(places.folder);
        ::chmod((dir / "data").c_str(), 0700);
        fs::copy_file(ZORVIK_INSTALL_GAMEPAD_HELPER, script);
        ::chmod(script.c_str(), 0644);
    }
    std::shared_ptr<Updater> updater() {
        Updater::Options o;
        o.places = places;
        o.signer = {team.key.publicKey(), kUpdaterTeam};
        o.machineID = [this] { return machine; };
        o.installScript = script;
        o.scriptTimeout = scriptTimeout;
        return Updater::make(o);
    }
    std::string hash() { return updater()->computeHardwareHash(); }
    void installHelper(const Files& files) {
        const auto bundle = places.folder / GamepadHelper::bundleName;
        fs::remove_all(bundle);
        for (const auto& [path, file] : files) writeUpdaterFile(bundle / path, file.first, file.second);
    }
    std::string zipOf(const Files& files, const std::string& root = updaterRoot) {
        Testing::ZipArchive zip;
        zip.entries.push_back({.name = root + "/", .externalAttributes = 040755u << 16});
        for (const auto& [path, file] : files) {
            Testing::ZipEntry e;
            e.name = root + "/" + GamepadHelper::bundleName + "/" + path;
            e.data = file.first;
            e.crc32 = crcOf(file.first);
            e.externalAttributes = (0100000u | file.second) << 16;
            zip.entries.push_back(e);
        }
        return zip.bytes();
    }
    Updater::Package package(const std::string& zip) {
        Updater::Package p;
        p.hardwareHash = hash();
        p.zip = Platform::base64Encode(Platform::view(zip));
        p.sha256 = Platform::hexString(Platform::Crypto::sha256Bytes(Platform::view(zip)));
        p.root = updaterRoot;
        p.format = 3;
        p.revision = 5;
        p.expiresAt = std::int64_t(Platform::wallSecondsSince1970()) + 100'000;
        return p;
    }
    std::int64_t inDays(double days) { return std::int64_t(Platform::wallSecondsSince1970() + days * 86'400); }
    bool onlyTheBundleLeft() {
        for (const auto& e : fs::directory_iterator(places.folder))
            if (e.path().filename() != GamepadHelper::bundleName) return false;
        return true;
    }
    std::string installedMarker() { return readUpdaterFile(places.folder / GamepadHelper::bundleName / GamepadHelper::executablePath); }
};

} // namespace

TEST_F(UpdaterFixture, TheHardwareHashNeverShowsTheMachineID) {
    // SHA-256 of the upper-case hexadecimal id.
    const std::string text = "0102030405060708090A0B0C0D0E0F10";
    EXPECT_EQ(hash(), Platform::hexString(Platform::Crypto::sha256Bytes(Platform::view(text))));
    EXPECT_EQ(hash().size(), 64u);
    machine.reset();
    EXPECT_THROW(hash(), Updater::Failure);
    // The process's own id source answers, or says it has none (containers).
    auto own = Updater::applicationMachineID();
    if (own) {
        EXPECT_NE(Platform::hexString(Platform::ByteView(own->data(), 16)), readUpdaterFile("/etc/machine-id").substr(0, 32));
    }
}

TEST_F(UpdaterFixture, WhenTheInstalledHelperNeedsAnUpdate) {
    struct Case { const char* name; std::int64_t format; std::optional<std::int64_t> revision; double days; bool needs; };
    const Case cases[] = {
        {"current", 3, 4, 8, false},
        {"expiring in exactly 7 days", 3, 4, 7, true},
        {"revision -1", 3, -1, 30, true},
        {"no revision", 3, std::nullopt, 30, false},
        {"format 2", 2, 4, 30, true},
    };
    for (const auto& c : cases) {
        installHelper(team.sign(helperFiles(c.format, c.revision), hash(), inDays(c.days)));
        EXPECT_EQ(updater()->needsUpdate(), c.needs) << c.name;
    }
    // A helper that does not verify fails the step.
    Signed other;
    installHelper(other.sign(helperFiles(2, 4), hash(), inDays(1)));
    EXPECT_THROW(updater()->needsUpdate(), Platform::Error);
}

TEST_F(UpdaterFixture, AGoodPackageIsInstalledByTheScript) {
    installHelper(team.sign(helperFiles(2, 4), hash(), inDays(1)));
    const auto zip = zipOf(team.sign(helperFiles(3, 5, "new"), hash(), inDays(300)));
    updater()->install(package(zip), script);
    EXPECT_NE(installedMarker().find("new"), std::string::npos);
    EXPECT_TRUE(onlyTheBundleLeft());
    EXPECT_FALSE(updater()->needsUpdate());
}

TEST_F(UpdaterFixture, PackagesThatFailTheirChecksInstallNothing) {
    installHelper(team.sign(helperFiles(2, 4), hash(), inDays(1)));
    Signed stranger;
    struct Case { const char* name; std::function<Updater::Package()> make; };
    auto good = [&] { return zipOf(team.sign(helperFiles(3, 5, "new"), hash(), inDays(300))); };
    const Case cases[] = {
        {"unsigned", [&] { return package(zipOf(helperFiles(3, 5, "new"))); }},
        {"signed by another key", [&] { return package(zipOf(stranger.sign(helperFiles(3, 5, "new"), hash(), inDays(300)))); }},
        {"made for another machine", [&] { return package(zipOf(team.sign(helperFiles(3, 5, "new"), std::string(64, 'b'), inDays(300)))); }},
        {"an older revision", [&] { return package(zipOf(team.sign(helperFiles(3, 3, "new"), hash(), inDays(300)))); }},
        {"format 4 inside", [&] { return package(zipOf(team.sign(helperFiles(4, 5, "new"), hash(), inDays(300)))); }},
        {"an upper-case digest", [&] {
             auto p = package(good());
             for (auto& c : p.sha256) c = char(std::toupper(static_cast<unsigned char>(c)));
             return p;
         }},
        {"a digest of other bytes", [&] { auto p = package(good()); p.sha256 = std::string(64, '0'); return p; }},
        {"loose Base64", [&] { auto p = package(good()); p.zip += "\n"; return p; }},
        {"another root", [&] {
             auto p = package(zipOf(team.sign(helperFiles(3, 5, "new"), hash(), inDays(300)), "Other-root"));
             p.root = "Other-root";
             return p;
         }},
        {"a link in the archive", [&] {
             Testing::ZipArchive zip;
             zip.entries.push_back({.name = updaterRoot + "/link", .data = "/etc/passwd", .crc32 = crcOf("/etc/passwd"),
                                    .externalAttributes = 0120777u << 16});
             return package(zip.bytes());
         }},
    };
    for (const auto& c : cases) {
        EXPECT_ANY_THROW(updater()->install(c.make(), script)) << c.name;
        EXPECT_NE(installedMarker().find("old"), std::string::npos) << c.name;
        EXPECT_TRUE(onlyTheBundleLeft()) << c.name;
    }
}

TEST_F(UpdaterFixture, TheArchiveSizeLimitIs700000Bytes) {
    installHelper(team.sign(helperFiles(2, 4), hash(), inDays(1)));
    // A padding file brings the archive to the size wanted.
    auto sized = [&](std::size_t size) {
        auto files = helperFiles(3, 5, "new");
        files["Contents/Resources/padding"] = {"", 0644};
        const std::size_t base = zipOf(team.sign(files, hash(), inDays(300))).size();
        files["Contents/Resources/padding"] = {std::string(size - base, 'p'), 0644};
        auto zip = zipOf(team.sign(files, hash(), inDays(300)));
        EXPECT_EQ(zip.size(), size);
        return zip;
    };
    EXPECT_THROW(updater()->install(package(sized(700'001)), script), Updater::Failure);
    EXPECT_NE(installedMarker().find("old"), std::string::npos);
    updater()->install(package(sized(700'000)), script);
    EXPECT_NE(installedMarker().find("new"), std::string::npos);
}

TEST_F(UpdaterFixture, AScriptThatHangsIsStoppedAndLeavesNoFiles) {
    installHelper(team.sign(helperFiles(2, 4), hash(), inDays(1)));
    writeUpdaterFile(script, "#!/bin/sh\nsleep 30\n", 0644);
    scriptTimeout = 0.5;
    const auto start = std::chrono::steady_clock::now();
    try {
        updater()->install(package(zipOf(team.sign(helperFiles(3, 5, "new"), hash(), inDays(300)))), script);
        ADD_FAILURE() << "the hanging script was not stopped";
    } catch (const Updater::Failure& f) {
        EXPECT_EQ(f.kind, Updater::Failure::Kind::timeout);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_TRUE(onlyTheBundleLeft());
    EXPECT_NE(installedMarker().find("old"), std::string::npos);
}

TEST_F(UpdaterFixture, TheToolRunsWithItsEnvironmentAndLimits) {
    installHelper(team.sign(helperFiles(3, 4), hash(), inDays(30)));
    writeUpdaterFile(script, "#!/bin/sh\nenv | sort\n", 0644);
    const auto out = Platform::toString(updater()->runTool(script, {}, 5));
    EXPECT_EQ(out, "HOME=" + places.home.string() + "\nLC_ALL=C\nPATH=/usr/bin:/bin:/usr/sbin:/sbin\nPWD=" +
                       fs::current_path().string() + "\n");
    writeUpdaterFile(script, "#!/bin/sh\nexit 3\n", 0644);
    EXPECT_THROW(updater()->runTool(script, {}, 5), Updater::Failure);
    writeUpdaterFile(script, "#!/bin/sh\nhead -c 1048576 /dev/zero\n", 0644);
    EXPECT_THROW(updater()->runTool(script, {}, 5), Updater::Failure);
    writeUpdaterFile(script, "#!/bin/sh\nhead -c 1048575 /dev/zero\n", 0644);
    EXPECT_EQ(updater()->runTool(script, {}, 5).size(), 1'048'575u);
    writeUpdaterFile(script, "#!/bin/sh\nexit 0\n", 0664); // group-writable: refused
    EXPECT_THROW(updater()->runTool(script, {}, 5), Updater::Failure);
    EXPECT_TRUE(onlyTheBundleLeft());
}

TEST_F(UpdaterFixture, TheExtractorChecksWhatItWrites) {
    auto unpackInto = [&](const Testing::ZipArchive& zip, const fs::path& folder) {
        fs::create_directories(folder);
        const auto bytes = zip.bytes();
        auto entries = OwnerGamepadArchive::validate(Platform::view(bytes), updaterRoot);
        GamepadHelper::Descriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        OwnerGamepadArchive::extract(Platform::view(bytes), entries, fd.get());
    };
    const std::string text(5000, 'z');
    Testing::ZipEntry deflated{.name = updaterRoot + "/d/file", .data = text, .compressed = deflateRaw(text), .method = 8, .crc32 = crcOf(text)};
    Testing::ZipArchive good;
    good.entries = {{.name = updaterRoot + "/", .externalAttributes = 040777u << 16}, deflated,
                    {.name = updaterRoot + "/run", .data = "x", .crc32 = crcOf("x"), .externalAttributes = 0104777u << 16}};
    unpackInto(good, dir / "good");
    EXPECT_EQ(readUpdaterFile(dir / "good" / updaterRoot / "d/file"), text);
    struct stat st{};
    ::stat((dir / "good" / updaterRoot).c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0755u); // 0777 made 0755
    ::stat((dir / "good" / updaterRoot / "run").c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0755u); // set-uid and world bits dropped
    ::stat((dir / "good" / updaterRoot / "d/file").c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    struct Case { const char* name; Testing::ZipArchive zip; };
    auto bigger = good;
    bigger.entries[1].uncompressedSize = 4000; // inflates beyond its declared size
    auto wrongCRC = good;
    wrongCRC.entries[1].crc32 ^= 1;
    Testing::ZipArchive shortStored;
    shortStored.entries = {{.name = updaterRoot + "/s", .data = "abc", .crc32 = crcOf("abc"), .uncompressedSize = 4}};
    Testing::ZipArchive inTheWay;
    inTheWay.entries = {{.name = updaterRoot + "/a", .data = "1", .crc32 = crcOf("1")}, {.name = updaterRoot + "/a/b", .data = "2", .crc32 = crcOf("2")}};
    for (const auto& c : {Case{"bigger than declared", bigger}, Case{"a wrong CRC", wrongCRC},
                          Case{"a stored entry shorter than declared", shortStored}, Case{"a file in the way", inTheWay}}) {
        const auto folder = dir / (std::string("bad-") + c.name);
        EXPECT_THROW(unpackInto(c.zip, folder), OwnerGamepadArchive::Invalid) << c.name;
    }
    // A file already there is not written over.
    writeUpdaterFile(dir / "taken" / updaterRoot / "run", "mine");
    EXPECT_THROW(unpackInto(good, dir / "taken"), OwnerGamepadArchive::Invalid);
    EXPECT_EQ(readUpdaterFile(dir / "taken" / updaterRoot / "run"), "mine");
    // Nothing lands outside the folders given.
    for (const auto& e : fs::directory_iterator(dir.path())) {
        const auto name = e.path().filename().string();
        EXPECT_TRUE(name == "good" || name == "taken" || name.rfind("bad-", 0) == 0 || name == "home" || name == "data" ||
                    name == "install-gamepad-helper.command") << name;
    }
}
