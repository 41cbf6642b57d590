#pragma once
#include "Platform/Core/ByteTypes.h"
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

// File-backed stand-in for the system keychain's generic-password items.
// Items live in a private directory (0700), one file (0600) per item named by
// the SHA-256 of its service and account, so an account text never becomes a
// path. Answers with the keychain's status codes.
namespace Platform::Keychain {

using OSStatus = std::int32_t;
constexpr OSStatus errSecSuccess = 0;
constexpr OSStatus errSecUserCanceled = -128;
constexpr OSStatus errSecIO = -36;
constexpr OSStatus errSecParam = -50;
constexpr OSStatus errSecNotAvailable = -25291;
constexpr OSStatus errSecAuthFailed = -25293;
constexpr OSStatus errSecDuplicateItem = -25299;
constexpr OSStatus errSecItemNotFound = -25300;
constexpr OSStatus errSecInteractionNotAllowed = -25308;
constexpr OSStatus errSecDecode = -26275;

inline constexpr const char* kAccessibleAfterFirstUnlockThisDeviceOnly = "ak";

struct Item {
    std::string service;
    std::string account;
    std::string label;
    std::string accessibility;
    Bytes data;
};

class Store {
public:
    // The directory is created 0700 when missing; a directory that is not
    // private to this user makes every call answer errSecNotAvailable.
    explicit Store(std::filesystem::path directory);
    // $ZORVIK_KEYCHAIN_DIR, else $XDG_DATA_HOME/zorvik/keychain.
    static std::filesystem::path defaultDirectory();
    static Store& standard();

    OSStatus copyMatching(const std::string& service, const std::string& account, Item& out) const;
    // errSecDuplicateItem when it exists.
    OSStatus add(const Item& item);
    // Replaces data and label; keeps the accessibility. errSecItemNotFound when missing.
    OSStatus update(const std::string& service, const std::string& account, const Bytes& data, const std::string& label);
    OSStatus remove(const std::string& service, const std::string& account);

    const std::filesystem::path& directory() const { return dir_; }

private:
    std::filesystem::path itemPath(const std::string& service, const std::string& account) const;
    OSStatus checkDirectory() const;
    OSStatus write(const Item& item);
    std::filesystem::path dir_;
};

} // namespace Platform::Keychain
