#pragma once
#include "Platform/Core/ByteTypes.h"
#include "Platform/Core/Error.h"
#include "Platform/Core/Json.h"
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// The development game-pad helper as it lies in the owner's helper folder,
// and its signature. Linux has no code signature: the bundle carries a
// manifest, Contents/CodeSignature.json, signed with Ed25519 over its exact
// bytes (Contents/CodeSignature.sig, 64 raw bytes) by the signing team the
// application's property list names. The manifest lists every other file of the bundle with its
// SHA-256 and mode. Files are read through descriptors opened beneath the
// helper folder's descriptor, never following a symbolic link.
namespace Kaldrevian::GamepadHelper {

inline constexpr const char* bundleName = "ZorvikGamepadDevelopment.app";
inline constexpr const char* executableName = "ZorvikGamepadDevelopment";
inline constexpr const char* executablePath = "Contents/MacOS/ZorvikGamepadDevelopment";
inline constexpr const char* infoPath = "Contents/Info.json";
inline constexpr const char* manifestPath = "Contents/CodeSignature.json";
inline constexpr const char* signaturePath = "Contents/CodeSignature.sig";
inline constexpr const char* updateMarker = ".updating";
inline constexpr const char* identifier = "com.telvorani.kaldrevian.agent";
inline constexpr const char* virtualHIDEntitlement = "com.apple.developer.hid.virtual.device";
inline constexpr std::int64_t reportFormat = 3;

// The application's property-list keys of the helper's signer: the team's
// Ed25519 public key (Base64 of 32 bytes) and its team identifier.
inline constexpr const char* signingKeySetting = "ZorvikGamepadHelperSigningKey";
inline constexpr const char* teamSetting = "ZorvikGamepadHelperTeam";
struct Signer {
    Platform::Bytes publicKey;
    std::string team;
};
// The signer the application's property list names; a field it lacks or
// that is malformed stays empty, and then no helper verifies.
Signer configuredSigner();

struct Places {
    std::filesystem::path home;   // the user's home folder (the password database's)
    std::filesystem::path folder; // $XDG_DATA_HOME/zorvik/GamepadDevelopment
};
// From getpwuid(geteuid()) and $XDG_DATA_HOME (else home/.local/share).
Places places();

struct ManifestFile {
    std::string path; // relative to the bundle
    std::string sha256;
    unsigned mode = 0;
};
struct Manifest {
    std::string identifier, team;
    bool development = false;
    bool virtualHID = false; // the entitlement
    std::int64_t profileExpiresAt = 0;
    std::string hardwareHash;
    std::vector<ManifestFile> files;
    static Manifest parse(Platform::ByteView json); // throws Platform::Error
};

// A descriptor closed with its owner.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(Descriptor&& o) noexcept : fd_(o.release()) {}
    Descriptor& operator=(Descriptor&& o) noexcept;
    ~Descriptor();
    int get() const { return fd_; }
    int release() { int f = fd_; fd_ = -1; return f; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Opens beneath a directory descriptor (RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH); -1 with errno on refusal.
int openBeneath(int directory, const std::string& relative, int flags);
// Opens a folder by path: it must resolve to itself (no symbolic link on
// the way), be a directory owned by this user, not writable by group or
// world. Throws Platform::Error otherwise.
Descriptor openOwnedFolder(const std::filesystem::path& folder);

struct Verified {
    Manifest manifest;
    Descriptor executable; // a sealed anonymous copy of the executable, whose digest was checked
};
// The bundle below the folder's descriptor against its manifest, the signer
// and the identity rules (identifier, the signer's team, development build): the signature
// verifies and exactly the listed files exist, each owned by this user, not
// group- or world-writable, with its digest and mode. Throws Platform::Error.
Verified verify(int folder, const std::string& bundle, const Signer& signer);

// The bundle's property list, a JSON object (throws Platform::Error).
Platform::Json::Value readInfo(int folder, const std::string& bundle);

} // namespace Kaldrevian::GamepadHelper
