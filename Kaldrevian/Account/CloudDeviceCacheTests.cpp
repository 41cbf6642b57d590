#include "Kaldrevian/Account/CloudDeviceCache.h"
#include "Platform/Core/Bytes.h"
#include "Platform/Core/Crypto.h"
#include "Platform/Core/Settings.h"
#include "testing/TempDir.h"
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

using namespace Kaldrevian;
namespace fs = std::filesystem;

namespace {

const std::string base = "https://accounts.example:8443";

CloudDevice cachedDevice(const std::string& id, const std::string& name = "Mac") {
    return CloudDevice{id, name, "macos", "a2V5", 1'700'000'000, 1, "online"};
}

std::string idOf(int i) {
    char buf[65];
    std::snprintf(buf, sizeof buf, "%064x", i);
    return buf;
}

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class CloudDeviceCacheTest : public ::testing::Test {
protected:
    Testing::TempDir dir;
    Platform::UserDefaults defaults{dir / "defaults.json"};
    CloudDeviceCache cache{&defaults};
    CloudCredential credential{"token", "device-1", "user-1", 0, std::nullopt, std::nullopt};
};

} // namespace

TEST_F(CloudDeviceCacheTest, KeyDigestsBaseUserAndDevice) {
    // SHA-256 of "https://accounts.example:8443\nuser-1\ndevice-1", computed apart.
    EXPECT_EQ(CloudDeviceCache::key(base, credential),
              "cloud.devices.v1." + Platform::hexString(Platform::Crypto::sha256Bytes(
                                        Platform::view(std::string("https://accounts.example:8443\nuser-1\ndevice-1")))));
    auto other = credential;
    other.userId = "user-2";
    EXPECT_NE(CloudDeviceCache::key(base, credential), CloudDeviceCache::key(base, other));
    cache.save({cachedDevice(idOf(1))}, base, credential);
    EXPECT_EQ(cache.load(base, credential).size(), 1u);
    EXPECT_TRUE(cache.load(base, other).empty());
}

TEST_F(CloudDeviceCacheTest, StoresOnlyWhatIdentifiesADevice) {
    cache.save({cachedDevice(idOf(2)), cachedDevice(idOf(1))}, base, credential);
    auto stored = defaults.data(CloudDeviceCache::key(base, credential));
    ASSERT_TRUE(stored);
    EXPECT_EQ(Platform::toString(*stored),
              R"([{"id":")" + idOf(1) + R"(","name":"Mac","platform":"macos","publicKey":"a2V5","unattended":0},)"
              R"({"id":")" + idOf(2) + R"(","name":"Mac","platform":"macos","publicKey":"a2V5","unattended":0}])");
    auto loaded = cache.load(base, credential);
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded[0].id, idOf(1));
    EXPECT_FALSE(loaded[0].lastSeenAt);
    EXPECT_FALSE(loaded[0].connectionStatus);
    EXPECT_EQ(loaded[0].unattended, 0);
}

TEST_F(CloudDeviceCacheTest, KeepsThe256SmallestIdsAndTheLaterDuplicate) {
    std::vector<CloudDevice> many;
    for (int i = 300; i > 0; --i) many.push_back(cachedDevice(idOf(i)));
    cache.save(many, base, credential);
    auto loaded = cache.load(base, credential);
    ASSERT_EQ(loaded.size(), 256u);
    EXPECT_EQ(loaded.front().id, idOf(1));
    EXPECT_EQ(loaded.back().id, idOf(256));

    cache.save({cachedDevice(idOf(1), "first"), cachedDevice(idOf(1), "second")}, base, credential);
    loaded = cache.load(base, credential);
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].name, "second");
}

TEST_F(CloudDeviceCacheTest, CutsNamesTo160Characters) {
    std::string combining;
    for (int i = 0; i < 160; ++i) combining += "e\xCC\x81"; // e + COMBINING ACUTE ACCENT
    cache.save({cachedDevice(idOf(1), std::string(200, 'x')), cachedDevice(idOf(2), combining),
                cachedDevice(idOf(3), combining + "e\xCC\x81")},
               base, credential);
    auto loaded = cache.load(base, credential);
    ASSERT_EQ(loaded.size(), 3u);
    EXPECT_EQ(loaded[0].name, std::string(160, 'x'));
    EXPECT_EQ(loaded[1].name, combining);
    EXPECT_EQ(loaded[2].name, combining);
}

TEST_F(CloudDeviceCacheTest, LeavesTheFileUnwrittenWhenNothingChanged) {
    cache.save({cachedDevice(idOf(1))}, base, credential);
    const auto file = defaults.file();
    const auto content = readFile(file);
    const auto earlier = fs::file_time_type::clock::now() - std::chrono::hours(1);
    fs::last_write_time(file, earlier);

    auto same = cachedDevice(idOf(1));
    cache.save({same}, base, credential);
    same.connectionStatus = "offline";
    same.lastSeenAt = 1;
    same.unattended = 0;
    cache.save({same}, base, credential);
    EXPECT_EQ(readFile(file), content);
    EXPECT_EQ(fs::last_write_time(file), earlier);

    same.name = "Renamed";
    cache.save({same}, base, credential);
    EXPECT_NE(fs::last_write_time(file), earlier);
}

TEST_F(CloudDeviceCacheTest, UnusableEntriesLoadAsNothing) {
    const auto key = CloudDeviceCache::key(base, credential);
    auto entry = [&](int count) {
        std::string json = "[";
        for (int i = 0; i < count; ++i)
            json += (i ? "," : "") + Platform::toString(cachedDevice(idOf(i + 1)).encode());
        return json + "]";
    };
    struct Case {
        const char* name;
        std::function<void()> store;
    } cases[] = {
        {"257 entries", [&] { defaults.setData(key, Platform::toBytes(entry(257))); }},
        {"over 524,288 bytes",
         [&] {
             std::string big = "[" + Platform::toString(cachedDevice(idOf(1), std::string(524'300, 'n')).encode()) + "]";
             defaults.setData(key, Platform::toBytes(big));
         }},
        {"not an array", [&] { defaults.setData(key, Platform::toBytes("{\"id\":1}")); }},
        {"not JSON", [&] { defaults.setData(key, Platform::toBytes("garbage")); }},
        {"empty array", [&] { defaults.setData(key, Platform::toBytes("[]")); }},
        {"not a data value", [&] { defaults.set(key, Platform::Json::Value(5)); }},
        {"snake-case keys",
         [&] { defaults.setData(key, Platform::toBytes(R"([{"id":"a","name":"n","platform":"p","public_key":"k","unattended":0}])")); }},
    };
    for (const auto& c : cases) {
        c.store();
        EXPECT_TRUE(cache.load(base, credential).empty()) << c.name;
    }
    defaults.setData(key, Platform::toBytes(entry(256)));
    EXPECT_EQ(cache.load(base, credential).size(), 256u);
}

TEST_F(CloudDeviceCacheTest, AListTooLargeToStoreKeepsTheOldEntry) {
    cache.save({cachedDevice(idOf(1))}, base, credential);
    std::vector<CloudDevice> large;
    for (int i = 0; i < 200; ++i) large.push_back(CloudDevice{idOf(i), "n", std::string(3000, 'p'), "k", {}, 0, {}});
    cache.save(large, base, credential);
    auto loaded = cache.load(base, credential);
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].id, idOf(1));
}
