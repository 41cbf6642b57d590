#pragma once
#include "Kaldrevian/Protocol/IdentityError.h"
#include "Kaldrevian/Protocol/Common.h"
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace Platform::Keychain { class Store; }

namespace Kaldrevian {

// The one cached store of the application's keychain items (service
// "Quorrelix"). Values are read at most once per process, unchanged values
// are not written again, and an authorisation refusal is remembered.
class KeychainSessionStore {
public:
    static constexpr const char* service = "Quorrelix";

    struct Entry {
        std::optional<Bytes> value; // empty: known missing
        bool operator==(const Entry&) const = default;
    };
    using Reader = std::function<std::optional<Bytes>(const std::string& account)>;
    using Writer = std::function<void(const Bytes& data, const std::string& account)>;
    using Remover = std::function<void(const std::string& account)>;

    static KeychainSessionStore& shared();

    KeychainSessionStore(Reader reader, Writer writer, Remover remover);
    // Store over the given keychain with the default reader, writer and remover.
    explicit KeychainSessionStore(Platform::Keychain::Store& keychain);

    std::optional<Bytes> read(const std::string& account);
    void write(const Bytes& data, const std::string& account);
    void remove(const std::string& account);

    // The label an item of this account gets.
    static std::string label(const std::string& account);

    // The keychain reader, writer and remover over a store (throw IdentityError).
    static Reader keychainReader(Platform::Keychain::Store& keychain);
    static Writer keychainWriter(Platform::Keychain::Store& keychain);
    static Remover keychainRemover(Platform::Keychain::Store& keychain);

private:
    void rememberIfAuthorization(const std::exception_ptr& e);

    std::mutex lock_;
    std::map<std::string, Entry> entries_;
    std::exception_ptr authorizationFailure_;
    Reader reader_;
    Writer writer_;
    Remover remover_;
};

} // namespace Kaldrevian
