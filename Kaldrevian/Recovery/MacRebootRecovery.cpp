#include "Kaldrevian/Recovery/MacRebootRecovery.h"
#include "Platform/Core/Bytes.h"
#include "Platform/Core/Crypto.h"
#include "Platform/Core/DetachedJobs.h"
#include "Platform/Core/Localization.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/SecureFile.h"
#include "Platform/Core/Settings.h"
#include "Platform/Core/UnicodeText.h"
#include "Platform/Helpers/HelperPaths.h"
#include "Platform/Helpers/InstallRecord.h"
#include "Platform/Session/BackgroundItems.h"
#include "ZorvikRebootHelper/RebootClient.h"

#include <fcntl.h>
#include <fstream>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Kaldrevian {

namespace {

using Failure = RebootRecoveryFailure;

const Platform::Log& log() {
    static const Platform::Log l("com.telvorani.kaldrevian.agent", "RebootRecovery");
    return l;
}

std::string description(Failure::Case c) { return Failure(c).localizedDescription(); }

std::string describe(const std::exception& e) {
    if (auto* p = dynamic_cast<const Platform::Error*>(&e)) return p->localizedDescription();
    return e.what();
}

Platform::Session::BackgroundItem daemonItem(const RebootRecoveryServices& s) {
    return {MacRebootRecovery::unit, s.systemBus};
}

std::string trimmedLower(std::string_view text) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

// At most limit + 1 bytes of a regular file; none when it cannot be read.
std::optional<std::string> readHead(const std::filesystem::path& file, std::size_t limit) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    std::string text(limit + 1, '\0');
    std::size_t have = 0;
    while (have < text.size()) {
        const ssize_t n = ::read(fd, text.data() + have, text.size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        have += std::size_t(n);
    }
    ::close(fd);
    text.resize(have);
    return text;
}

// A path the desktop's Exec key holds without quoting.
bool plainExecPath(const std::string& path) {
    if (path.empty() || path.front() != '/') return false;
    for (char c : path)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
              c == '_' || c == '-' || c == '+'))
            return false;
    return true;
}

} // namespace

const char* const MacRebootRecovery::Notices::wrongFolder = "응용 프로그램 폴더의 Zorvik에서 설정해 주세요.";
const char* const MacRebootRecovery::Notices::approveService = "시스템 설정에서 조르빅의 백그라운드 서비스를 승인한 뒤 돌아와 주세요.";
const char* const MacRebootRecovery::Notices::setupReady =
    "로그인 복구를 준비했어요. 원격 로그인과 외부 연결 주소를 설정한 뒤 휴대폰에서 등록해 주세요.";
const char* const MacRebootRecovery::Notices::reapproveToRestore =
    "기존 로그인 화면을 복원하려면 먼저 시스템 설정에서 조르빅 보조 서비스를 다시 승인해 주세요.";
const char* const MacRebootRecovery::Notices::restoreUnconfirmed =
    "기존 로그인 화면의 복원을 확인하지 못했어요. 보조 서비스는 유지했습니다. 다시 해제해 주세요.";
const char* const MacRebootRecovery::Notices::checkAgain =
    "로그인 복구 상태를 다시 확인해 주세요. 공유기 연결이 끊겼다면 만든 연결의 제거가 남아 있을 수 있어요.";
const char* const MacRebootRecovery::Notices::turnedOff = "로그인 복구를 껐어요. macOS의 원격 로그인 설정은 시스템 설정에서 관리합니다.";
const char* const MacRebootRecovery::Notices::addressReady = "외부 연결 주소를 준비했어요. 휴대폰의 Wi-Fi를 끄고 외부 연결 확인을 완료해 주세요.";

const RebootRecoveryConfirmation RebootRecoveryConfirmation::setup{
    "재부팅 복구 실험 기능을 설정할까요?", "실험 기능 설정하기",
    "Mac 로그인 화면이 조르빅의 계정·암호 입력 화면으로 바뀌고 로그인 시 자동 실행을 준비합니다. 암호 검증은 macOS가 "
    "수행합니다. 실제 복구와 직접 로그인은 검증 중이므로, 이 Mac을 직접 조작할 수 있는 곳에서 설정과 해제를 확인해 주세요."};
const RebootRecoveryConfirmation RebootRecoveryConfirmation::router{
    "이 Mac의 원격 로그인을 외부에 연결할까요?", "외부 연결 준비",
    "지원 공유기에 이 Mac의 원격 로그인으로 연결되는 포트를 만듭니다. Mac 재부팅 동안 유지되며, 재부팅 복구를 끌 때 "
    "조르빅이 만든 연결만 제거합니다."};

bool isRebootRecoveryEnabled(const Platform::InfoPlist* plist) {
    const auto& p = plist ? *plist : Platform::InfoPlist::main();
    return p.boolean("ZorvikRebootRecoveryEnabled").value_or(false);
}

// ---- the daemon call ----

void RebootXPCCompletion::finish(const std::string& word) {
    std::optional<Platform::Completion<std::string>> taken;
    {
        std::lock_guard guard(lock);
        taken.swap(continuation);
    }
    if (taken) taken->resolve(word);
}

void RebootXPCCompletion::fail() {
    std::optional<Platform::Completion<std::string>> taken;
    {
        std::lock_guard guard(lock);
        taken.swap(continuation);
    }
    if (taken) taken->fail(Failure(Failure::Case::setup));
}

Platform::Task<std::string> MacRebootRecovery::callDaemon(DaemonCall kind) {
    const std::filesystem::path socket =
        services_.daemonSocket.empty() ? Platform::Helpers::rooted(ZorvikRebootHelper::rebootSocket) : services_.daemonSocket;
    Platform::ScopedTimer timeout;
    std::string word = co_await Platform::awaitCallback<std::string>([&](Platform::Completion<std::string> done) {
        auto completion = std::make_shared<RebootXPCCompletion>(done);
        // A new connection per call, made and read off the main actor; the
        // thread's own bound keeps it from outliving a silent daemon for long.
        Platform::DetachedJobs::run([completion, socket, kind] {
            std::string why;
            auto client = ZorvikRebootHelper::RebootClient::connect(socket, &why);
            if (!client) {
                log().notice("reboot_helper_unreachable", {Platform::Log::pub("reason", why)});
                completion->fail();
                return;
            }
            const auto bound = std::chrono::milliseconds(long(daemonTimeout * 1000));
            auto reply = kind == DaemonCall::status ? client->status(bound)
                                                    : client->configure(kind == DaemonCall::configureOn, bound);
            if (reply) completion->finish(*reply);
            else completion->fail();
        });
        timeout = Platform::MainActor::after(Platform::seconds(daemonTimeout), [completion] { completion->fail(); });
    });
    co_return word;
}

// ---- creation ----

std::shared_ptr<MacRebootRecovery> MacRebootRecovery::create(RebootRecoveryServices services) {
    return std::shared_ptr<MacRebootRecovery>(new MacRebootRecovery(std::move(services)));
}

MacRebootRecovery::MacRebootRecovery(RebootRecoveryServices services) : services_(std::move(services)) {
    auto& d = defaults();
    endpoint = d.string(endpointKey).value_or("");
    const auto stored = d.integer(portKey).value_or(0);
    port = stored != 0 ? stored : std::int64_t(22);
    configurationID = Platform::UUID::random();
    setupRequested = false;
    if (auto text = d.string(configurationKey))
        if (auto id = Platform::UUID::parse(*text)) configurationID = *id;
}

MacRebootRecovery::~MacRebootRecovery() = default;

Platform::UserDefaults& MacRebootRecovery::defaults() const {
    return services_.defaults ? *services_.defaults : Platform::UserDefaults::standard();
}

bool MacRebootRecovery::gateOpen() const { return isRebootRecoveryEnabled(services_.infoPlist); }

bool MacRebootRecovery::hasArgument(const std::string& argument) const {
    std::vector<std::string> arguments;
    if (services_.arguments) {
        arguments = *services_.arguments;
    } else if (auto text = readHead("/proc/self/cmdline", 1 << 20)) {
        std::string current;
        for (char c : *text) {
            if (c == '\0') {
                arguments.push_back(current);
                current.clear();
            } else {
                current.push_back(c);
            }
        }
        if (!current.empty()) arguments.push_back(current);
    }
    return std::find(arguments.begin(), arguments.end(), argument) != arguments.end();
}

// ---- where the application runs, and its login item ----

namespace {
std::optional<std::filesystem::path> recordedApplication() {
    std::string why;
    auto record = Platform::Helpers::readInstallRecord(&why);
    if (!record) return std::nullopt;
    return Platform::Helpers::rooted(Platform::Helpers::InstallRecord::application(record->prefix));
}

// The application's one login item, which runs the installed zorvik app.
Platform::Session::AutostartLoginItem loginItemOf(const RebootRecoveryServices& services) {
    const auto installed = services.installedApplication ? services.installedApplication() : recordedApplication();
    Platform::Session::AutostartLoginItem::Places places;
    places.autostartFolder = services.autostartFolder;
    if (installed && plainExecPath(installed->string())) {
        places.executable = *installed;
        // <prefix>/libexec/zorvik/zorvik beside <prefix>/share/applications/zorvik.desktop.
        places.desktopEntry = installed->parent_path().parent_path().parent_path() / "share/applications/zorvik.desktop";
    }
    return Platform::Session::AutostartLoginItem(std::move(places));
}
} // namespace

bool MacRebootRecovery::runsFromInstalledPlace() const {
    const auto installed = services_.installedApplication ? services_.installedApplication() : recordedApplication();
    if (!installed) return false;
    std::filesystem::path self;
    if (services_.executable) {
        self = *services_.executable;
    } else {
        std::error_code ec;
        self = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (ec) return false;
    }
    return self.lexically_normal() == installed->lexically_normal();
}

std::filesystem::path MacRebootRecovery::loginItemPath() const { return loginItemOf(services_).file(); }

std::optional<std::string> MacRebootRecovery::loginItemCommand() const {
    const auto installed = services_.installedApplication ? services_.installedApplication() : recordedApplication();
    if (!installed || !plainExecPath(installed->string())) return std::nullopt;
    return installed->string() + " app";
}

RebootServiceStatus MacRebootRecovery::loginItemStatus() const {
    if (!loginItemCommand()) return RebootServiceStatus::notFound;
    return RebootServiceStatus(long(loginItemOf(services_).status()));
}

void MacRebootRecovery::registerLoginItem() {
    if (!loginItemCommand()) throw Failure(Failure::Case::setup);
    if (auto failure = loginItemOf(services_).registerService()) {
        log().error("login_item_write_failed", {Platform::Log::pub("error", failure->text())});
        throw Failure(Failure::Case::setup);
    }
}

RebootServiceStatus MacRebootRecovery::serviceStatus() const {
    return RebootServiceStatus(long(Platform::Session::backgroundItemStatus(daemonItem(services_))));
}

// ---- operations ----

Platform::Task<void> MacRebootRecovery::refreshStatus() {
    if (hasArgument("--ui-preview")) co_return;
    auto self = shared_from_this();
    const auto status = serviceStatus();
    approvalRequired = status == RebootServiceStatus::requiresApproval;
    serviceActiveState = Platform::Session::backgroundItemActiveState(daemonItem(services_));
    if (status == RebootServiceStatus::enabled) {
        bool on = false;
        try {
            on = co_await callDaemon(DaemonCall::status) == "enabled";
        } catch (const Failure&) {
            on = false;
        }
        enabled = on;
        if (setupRequested && !enabled.get()) co_await enable();
    } else {
        enabled = false;
    }
}

Platform::Task<void> MacRebootRecovery::enableFailed(std::string text) {
    bool on = false;
    try {
        on = co_await callDaemon(DaemonCall::status) == "enabled";
    } catch (const Failure&) {
        on = false;
    }
    enabled = on;
    notice = std::move(text);
    busy = false;
}

Platform::Task<void> MacRebootRecovery::enable() {
    if (!gateOpen()) {
        notice = description(Failure::Case::unsupported);
        co_return;
    }
    if (busy.get()) co_return;
    if (!runsFromInstalledPlace()) {
        notice = std::string(Notices::wrongFolder);
        co_return;
    }
    auto self = shared_from_this();
    busy = true;
    setupRequested = true;
    const auto item = daemonItem(services_);
    if (serviceStatus() == RebootServiceStatus::notRegistered) {
        const auto registration = Platform::Session::registerBackgroundItem(item, "reboot-helper");
        using S = Platform::Session::BackgroundItemStatus;
        // A refused call is an error; a call that went through and left the
        // unit short of enabled is the approval's case below.
        if (registration.status != S::enabled && registration.status != S::requiresApproval && registration.diagnostic &&
            registration.diagnostic->rfind("macOS 상태 ", 0) != 0) {
            co_await enableFailed(description(Failure::Case::setup));
            co_return;
        }
    }
    const auto status = serviceStatus();
    approvalRequired = status == RebootServiceStatus::requiresApproval;
    if (status != RebootServiceStatus::enabled) {
        notice = std::string(Notices::approveService);
        busy = false;
        co_return;
    }
    bool failed = false;
    if (loginItemStatus() == RebootServiceStatus::notRegistered) {
        try {
            registerLoginItem();
        } catch (const Failure&) {
            failed = true;
        }
    }
    if (!failed && loginItemStatus() != RebootServiceStatus::enabled) failed = true;
    if (!failed) {
        try {
            failed = co_await callDaemon(DaemonCall::configureOn) != "enabled";
        } catch (const Failure&) {
            failed = true;
        }
    }
    if (failed) {
        co_await enableFailed(description(Failure::Case::setup));
        co_return;
    }
    enabled = true;
    setupRequested = false;
    configurationID = Platform::UUID::random();
    defaults().set(configurationKey, Platform::Json::Value(configurationID.uuidString()));
    notice = std::string(Notices::setupReady);
    busy = false;
}

Platform::Task<void> MacRebootRecovery::disable() {
    if (busy.get()) co_return;
    auto self = shared_from_this();
    busy = true;
    setupRequested = false;
    const auto item = daemonItem(services_);
    const auto status = serviceStatus();
    if (status != RebootServiceStatus::enabled) {
        approvalRequired = status == RebootServiceStatus::requiresApproval;
        notice = std::string(Notices::reapproveToRestore);
        busy = false;
        co_return;
    }
    std::optional<std::string> word;
    try {
        word = co_await callDaemon(DaemonCall::configureOff);
    } catch (const Failure&) {
        word.reset();
    }
    if (!word) {
        notice = std::string(Notices::checkAgain);
        busy = false;
        co_return;
    }
    if (*word != "disabled") {
        notice = std::string(Notices::restoreUnconfirmed);
        busy = false;
        co_return;
    }
    enabled = false;
    if (auto mapping = storedMapping()) {
        bool removed = true;
        try {
            // Named, not a temporary of a conditional inside the co_await:
            // g++ 12 destroyed that temporary twice (a use-after-free).
            auto router = services_.router ? services_.router : RouterNetwork::system();
            auto removing = RebootRecoveryRouter::removeMapping(*mapping, router);
            co_await std::move(removing);
        } catch (const Platform::CancellationError&) {
            throw;
        } catch (const std::exception& e) {
            log().notice("router_mapping_removal_failed", {Platform::Log::pub("error", describe(e))});
            removed = false;
        }
        if (!removed) {
            notice = std::string(Notices::checkAgain);
            busy = false;
            co_return;
        }
        storeMapping(std::nullopt);
    }
    if (auto problem = Platform::Session::unregisterBackgroundItem(item)) {
        log().notice("reboot_helper_unregister_failed", {Platform::Log::pub("error", *problem)});
        notice = std::string(Notices::checkAgain);
        busy = false;
        co_return;
    }
    defaults().remove(endpointKey);
    defaults().remove(portKey);
    endpoint = std::string();
    port = std::int64_t(22);
    notice = std::string(Notices::turnedOff);
    busy = false;
}

Platform::Task<void> MacRebootRecovery::prepareRouter() {
    if (!enabled.get() || busy.get()) co_return;
    auto self = shared_from_this();
    busy = true;
    const auto network = services_.router ? services_.router : RouterNetwork::system();
    std::optional<std::string> failure;
    if (auto old = storedMapping()) {
        try {
            co_await RebootRecoveryRouter::removeMapping(*old, network);
        } catch (const Platform::CancellationError&) {
            throw;
        } catch (const std::exception& e) {
            failure = describe(e);
        }
        if (failure) {
            notice = *failure;
            busy = false;
            co_return;
        }
        storeMapping(std::nullopt);
    }
    const std::string label = "ZorvikRecovery-" + configurationID.uuidString().substr(0, 12);
    std::optional<RebootRouterMapping> mapping;
    try {
        mapping = co_await RebootRecoveryRouter::createMapping(
            label, std::weak_ptr<RouterMappingKeeper>(std::static_pointer_cast<RouterMappingKeeper>(self)), network);
    } catch (const Platform::CancellationError&) {
        throw;
    } catch (const std::exception& e) {
        failure = describe(e);
    }
    if (failure || !mapping) {
        notice = failure.value_or(description(Failure::Case::router));
        busy = false;
        co_return;
    }
    storeMapping(*mapping);
    endpoint = mapping->publicAddress;
    port = mapping->externalPort;
    try {
        saveEndpoint();
        notice = std::string(Notices::addressReady);
    } catch (const Failure& e) {
        notice = e.localizedDescription();
    }
    busy = false;
}

void MacRebootRecovery::saveEndpoint() {
    const std::string candidate = trimmedLower(endpoint.get());
    if (!enabled.get() || !isValidRecoveryEndpoint(candidate) || port.get() < 1 || port.get() > 65535)
        throw Failure(Failure::Case::setup);
    endpoint = candidate;
    defaults().set(endpointKey, Platform::Json::Value(candidate));
    defaults().set(portKey, Platform::Json::Value(port.get()));
}

RebootRecoveryProfile MacRebootRecovery::makeProfile(const Platform::Crypto::Ed25519PrivateKey& signingKey) {
    if (!gateOpen() || !enabled.get() || serviceStatus() != RebootServiceStatus::enabled ||
        loginItemStatus() != RebootServiceStatus::enabled)
        throw Failure(Failure::Case::setup);
    saveEndpoint();
    std::vector<std::string> keys;
    for (const char* type : {"ed25519", "ecdsa"})
        if (auto line = readSSHHostKey(type)) keys.push_back(*line);
    RebootRecoveryProfile profile;
    profile.version = 1;
    profile.configurationID = configurationID;
    profile.hostKey = signingKey.publicKey();
    profile.hostID = Platform::hexString(Platform::Crypto::sha256Bytes(profile.hostKey));
    if (services_.userName) {
        profile.username = *services_.userName;
    } else if (const passwd* entry = ::getpwuid(::geteuid()); entry && entry->pw_name) {
        profile.username = entry->pw_name;
    }
    profile.endpoint = endpoint.get();
    profile.port = port.get();
    profile.sshHostKeys = std::move(keys);
    profile.createdAt = referenceDateSecondsNow();
    if (!profile.isValid(profile.hostKey, referenceDateSecondsNow())) throw Failure(Failure::Case::setup);
    return profile;
}

std::optional<RebootRouterMapping> MacRebootRecovery::storedMapping() const {
    auto data = defaults().data(mappingKey);
    if (!data) return std::nullopt;
    try {
        return RebootRouterMapping::decode(*data);
    } catch (const std::exception&) {
        // Unreadable: as if none were stored.
        return std::nullopt;
    }
}

void MacRebootRecovery::storeMapping(const std::optional<RebootRouterMapping>& mapping) {
    if (!mapping) {
        defaults().remove(mappingKey);
        return;
    }
    defaults().setData(mappingKey, mapping->encode());
}

std::optional<std::string> MacRebootRecovery::readSSHHostKey(const std::string& type) const {
    const auto folder = services_.sshFolder.empty() ? std::filesystem::path("/etc/ssh") : services_.sshFolder;
    auto text = readHead(folder / ("ssh_host_" + type + "_key.pub"), 4096);
    if (!text || text->size() > 4096 || !Platform::UnicodeText::isValidUTF8(*text)) return std::nullopt;
    std::vector<std::string> pieces;
    std::string current;
    for (char c : *text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
            if (!current.empty()) pieces.push_back(std::move(current));
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty()) pieces.push_back(std::move(current));
    if (pieces.size() < 2) return std::nullopt;
    std::string line = pieces[0] + " " + pieces[1];
    if (!isValidSSHHostKeyLine(line)) return std::nullopt;
    return line;
}

} // namespace Kaldrevian
