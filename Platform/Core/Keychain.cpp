#include "Platform/Core/Keychain.h"
#include "Platform/Core/Bytes.h"
#include "Platform/Core/Crypto.h"
#include "Platform/Core/Json.h"
#include "Platform/Core/SecureFile.h"
#include <cstdlib>

namespace fs = std::filesystem;

namespace Platform::Keychain {

namespace {
constexpr size_t kMaxItemFile = 4 * 1024 * 1024;

std::optional<Item> parseItem(const Bytes& raw) {
    try {
        auto v = Json::parse(raw);
        auto field = [&](const char* k) -> const std::string* {
            auto* f = v.find(k);
            return f && f->isString() ? &f->asString() : nullptr;
        };
        auto *s = field("service"), *a = field("account"), *l = field("label"), *acc = field("accessibility"), *d = field("data");
        if (!s || !a || !l || !acc || !d) return std::nullopt;
        auto data = base64Decode(*d);
        if (!data) return std::nullopt;
        return Item{*s, *a, *l, *acc, std::move(*data)};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}
} // namespace

Store::Store(fs::path directory) : dir_(std::move(directory)) {}

fs::path Store::defaultDirectory() {
    if (const char* d = std::getenv("ZORVIK_KEYCHAIN_DIR"); d && *d) return d;
    return Files::dataHome() / "zorvik" / "keychain";
}

Store& Store::standard() {
    static Store store(defaultDirectory());
    return store;
}

fs::path Store::itemPath(const std::string& service, const std::string& account) const {
    std::string key = service;
    key.push_back('\0');
    key += account;
    return dir_ / (hexString(Crypto::sha256(view(key))) + ".item");
}

OSStatus Store::checkDirectory() const {
    try {
        Files::ensurePrivateDirectory(dir_);
        return errSecSuccess;
    } catch (const Files::FileError&) {
        return errSecNotAvailable;
    }
}

OSStatus Store::copyMatching(const std::string& service, const std::string& account, Item& out) const {
    if (auto s = checkDirectory()) return s;
    std::optional<Bytes> raw;
    try {
        Files::FileLock lock(dir_ / ".lock");
        raw = Files::readPrivateFile(itemPath(service, account), kMaxItemFile);
    } catch (const Files::FileError&) {
        return errSecIO;
    }
    if (!raw) return errSecItemNotFound;
    auto item = parseItem(*raw);
    if (!item || item->service != service || item->account != account) return errSecDecode;
    out = std::move(*item);
    return errSecSuccess;
}

OSStatus Store::write(const Item& item) {
    Json::Value v = Json::Value::object();
    v.set("service", item.service);
    v.set("account", item.account);
    v.set("label", item.label);
    v.set("accessibility", item.accessibility);
    v.set("data", base64Encode(item.data));
    try {
        Files::writeFileAtomically(itemPath(item.service, item.account), Json::writeBytes(v), 0600);
        return errSecSuccess;
    } catch (const Files::FileError&) {
        return errSecIO;
    }
}

OSStatus Store::add(const Item& item) {
    if (item.service.empty() || item.account.empty()) return errSecParam;
    if (auto s = checkDirectory()) return s;
    try {
        Files::FileLock lock(dir_ / ".lock");
        if (fs::exists(fs::symlink_status(itemPath(item.service, item.account)))) return errSecDuplicateItem;
        return write(item);
    } catch (const Files::FileError&) {
        return errSecIO;
    }
}

OSStatus Store::update(const std::string& service, const std::string& account, const Bytes& data, const std::string& label) {
    if (auto s = checkDirectory()) return s;
    try {
        Files::FileLock lock(dir_ / ".lock");
        auto raw = Files::readPrivateFile(itemPath(service, account), kMaxItemFile);
        if (!raw) return errSecItemNotFound;
        auto item = parseItem(*raw);
        if (!item) return errSecDecode;
        item->data = data;
        item->label = label;
        return write(*item);
    } catch (const Files::FileError&) {
        return errSecIO;
    }
}

OSStatus Store::remove(const std::string& service, const std::string& account) {
    if (auto s = checkDirectory()) return s;
    try {
        Files::FileLock lock(dir_ / ".lock");
        std::error_code ec;
        if (!fs::remove(itemPath(service, account), ec)) return ec ? errSecIO : errSecItemNotFound;
        return errSecSuccess;
    } catch (const Files::FileError&) {
        return errSecIO;
    }
}

} // namespace Platform::Keychain
