#include "Kaldrevian/Protocol/KeychainSessionStore.h"
#include "Platform/Core/Keychain.h"
#include "Platform/Core/Localization.h"

namespace Kaldrevian {

using namespace Platform::Keychain;

KeychainSessionStore& KeychainSessionStore::shared() {
    static KeychainSessionStore* store = new KeychainSessionStore(Store::standard());
    return *store;
}

KeychainSessionStore::KeychainSessionStore(Reader reader, Writer writer, Remover remover)
    : reader_(std::move(reader)), writer_(std::move(writer)), remover_(std::move(remover)) {}

KeychainSessionStore::KeychainSessionStore(Store& keychain)
    : KeychainSessionStore(keychainReader(keychain), keychainWriter(keychain), keychainRemover(keychain)) {}

void KeychainSessionStore::rememberIfAuthorization(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const IdentityError& err) {
        if (err.kind() == IdentityError::Kind::keychain && (err.status() == errSecAuthFailed || err.status() == errSecUserCanceled))
            authorizationFailure_ = e;
    } catch (...) {
    }
}

std::optional<Bytes> KeychainSessionStore::read(const std::string& account) {
    std::lock_guard lock(lock_);
    if (auto it = entries_.find(account); it != entries_.end()) return it->second.value;
    if (authorizationFailure_) std::rethrow_exception(authorizationFailure_);
    try {
        auto v = reader_(account);
        entries_[account] = Entry{v};
        return v;
    } catch (...) {
        rememberIfAuthorization(std::current_exception());
        throw;
    }
}

void KeychainSessionStore::write(const Bytes& data, const std::string& account) {
    std::lock_guard lock(lock_);
    if (auto it = entries_.find(account); it != entries_.end() && it->second.value && *it->second.value == data) return;
    if (authorizationFailure_) std::rethrow_exception(authorizationFailure_);
    try {
        writer_(data, account);
        entries_[account] = Entry{data};
    } catch (...) {
        rememberIfAuthorization(std::current_exception());
        throw;
    }
}

void KeychainSessionStore::remove(const std::string& account) {
    std::lock_guard lock(lock_);
    if (authorizationFailure_) std::rethrow_exception(authorizationFailure_);
    try {
        remover_(account);
        entries_[account] = Entry{std::nullopt};
    } catch (...) {
        rememberIfAuthorization(std::current_exception());
        throw;
    }
}

std::string KeychainSessionStore::label(const std::string& account) {
    static const std::pair<const char*, const char*> exact[] = {
        {"device-signing-key", "Zorvik · 기기 인증 키"},
        {"host-preferences", "Zorvik · Mac 공유 설정"},
        {"approved-viewers", "Zorvik · 승인된 기기"},
        {"cloud-viewer-grants", "Zorvik · 승인된 기기"},
        {"direct-host-route-v1", "Zorvik · 기기 연결 정보"},
        {"direct-account-host-route-v1", "Zorvik · 기기 연결 정보"},
        {"direct-viewer-route-v1", "Zorvik · 기기 연결 정보"},
    };
    for (const auto& [name, text] : exact)
        if (account == name) return Platform::localized(text);
    if (account.rfind("cloud-credential-", 0) == 0) return Platform::localized("Zorvik · 로그인 정보");
    return Platform::localized("Zorvik · 보호된 정보");
}

KeychainSessionStore::Reader KeychainSessionStore::keychainReader(Store& keychain) {
    return [&keychain](const std::string& account) -> std::optional<Bytes> {
        Item item;
        auto status = keychain.copyMatching(service, account, item);
        if (status == errSecItemNotFound) return std::nullopt;
        if (status != errSecSuccess) throw IdentityError::keychain(status);
        return item.data;
    };
}

KeychainSessionStore::Writer KeychainSessionStore::keychainWriter(Store& keychain) {
    return [&keychain](const Bytes& data, const std::string& account) {
        auto status = keychain.update(service, account, data, label(account));
        if (status == errSecSuccess) return;
        if (status != errSecItemNotFound) throw IdentityError::keychain(status);
        status = keychain.add(Item{service, account, label(account), kAccessibleAfterFirstUnlockThisDeviceOnly, data});
        if (status != errSecSuccess) throw IdentityError::keychain(status);
    };
}

KeychainSessionStore::Remover KeychainSessionStore::keychainRemover(Store& keychain) {
    return [&keychain](const std::string& account) {
        auto status = keychain.remove(service, account);
        if (status != errSecSuccess && status != errSecItemNotFound) throw IdentityError::keychain(status);
    };
}

} // namespace Kaldrevian
