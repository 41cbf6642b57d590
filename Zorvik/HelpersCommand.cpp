#include "Zorvik/HelpersCommand.h"
#include "KaldrevianPowerHelper/SystemSleepSetting.h"
#include "Platform/Core/Json.h"
#include "Platform/Core/SecureFile.h"
#include "Platform/Helpers/HelperPaths.h"
#include "Platform/Helpers/InstallRecord.h"
#include "Platform/Helpers/Manifest.h"
#include "ZorvikRebootHelper/LoginPolicy.h"
#include "Zorvik/HelperUnits.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

#ifndef ZORVIK_PAM_MODULE_FOLDER
#define ZORVIK_PAM_MODULE_FOLDER "/usr/lib/security"
#endif

namespace Zorvik {

namespace {

namespace fs = std::filesystem;
namespace Helpers = Platform::Helpers;

const char* usage =
    "usage: zorvik helpers install [--prefix DIR] [--root DIR] [--lock-screen PATH[:user=NAME][:field=window]]...\n"
    "       zorvik helpers uninstall [--prefix DIR] [--root DIR]\n"
    "       zorvik helpers status [--root DIR]\n"
    "\n"
    "install (as root) checks that the prefix (default /opt/zorvik) and the helpers in it belong to root and are\n"
    "writable by nobody else, writes the install record /etc/zorvik/helpers.json with the digests in\n"
    "/var/lib/zorvik/helpers-manifest.json, the units into\n"
    "/etc/systemd/system/ and the lock-screen allowlist /etc/zorvik/lock-screens, then reloads systemd and\n"
    "enables and starts the helpers. uninstall stops and disables them, puts back a sleep setting the power\n"
    "helper left switched, takes the login module out of the display manager's PAM file, and removes what\n"
    "install and the helpers wrote. status prints one line per helper.\n"
    "With --root DIR everything is written under DIR and the systemctl steps are printed instead of run.\n";

struct Helper {
    const char* name;
    const char* unit;
    const char* socket;
    const char* unitTemplate;
    std::vector<std::string> executables; // under the prefix
};

std::vector<Helper> helpers() {
    return {{"power-helper", "zorvik-power-helper.service", "/run/zorvik/power-helper.sock", powerHelperUnitTemplate,
             {"libexec/kaldrevian-power-helper", "libexec/zorvik-sleep-setting"}},
            {"reboot-helper", "zorvik-reboot-helper.service", "/run/zorvik/reboot-helper.sock", rebootHelperUnitTemplate,
             {"libexec/zorvik-reboot-helper"}}};
}

struct Options {
    fs::path prefix = Helpers::defaultPrefix;
    fs::path root; // empty: the machine itself
    std::vector<std::string> lockScreens;
};

fs::path under(const Options& o, const fs::path& p) { return o.root.empty() ? p : o.root / p.relative_path(); }

bool validUserName(const std::string& name) {
    if (name.empty() || name.size() > 32 || !(std::islower(static_cast<unsigned char>(name[0])) || name[0] == '_'))
        return false;
    for (char c : name)
        if (!(std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '_' || c == '-'))
            return false;
    return true;
}

// "PATH[:user=NAME][:field=window]" as the allowlist's line "PATH[ user=NAME][ field=window]"; none when malformed.
std::optional<std::string> lockScreenLine(const std::string& option, std::string* why) {
    std::vector<std::string> parts;
    for (std::size_t at = 0;;) {
        const auto colon = option.find(':', at);
        parts.push_back(option.substr(at, colon == std::string::npos ? std::string::npos : colon - at));
        if (colon == std::string::npos) break;
        at = colon + 1;
    }
    const std::string& path = parts[0];
    if (path.empty() || path[0] != '/' || path.find_first_of(" \t\n") != std::string::npos) {
        *why = "a lock screen is an absolute path without spaces: " + option;
        return std::nullopt;
    }
    std::string line = fs::path(path).lexically_normal().string();
    bool user = false, field = false;
    for (std::size_t i = 1; i < parts.size(); ++i) {
        if (!user && parts[i].rfind("user=", 0) == 0 && validUserName(parts[i].substr(5))) {
            user = true;
            line += " " + parts[i];
        } else if (!field && parts[i] == "field=window") {
            field = true;
            line += " " + parts[i];
        } else {
            *why = "unknown lock-screen option \"" + parts[i] + "\" in " + option;
            return std::nullopt;
        }
    }
    return line;
}

bool runSystemctl(const Options& o, const std::vector<std::string>& args) {
    std::string shown = "systemctl";
    for (const auto& a : args) shown += " " + a;
    if (!o.root.empty()) {
        std::printf("as root on the machine: %s\n", shown.c_str());
        return true;
    }
    std::vector<std::string> all{"/usr/bin/systemctl"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        std::fprintf(stderr, "zorvik helpers: %s: %s\n", shown.c_str(), std::strerror(errno));
        return false;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "zorvik helpers: %s failed\n", shown.c_str());
        return false;
    }
    return true;
}

void writeText(const fs::path& file, const std::string& text) {
    Platform::Files::writeFileAtomically(file, Platform::toBytes(text), 0644);
    if (::chmod(file.c_str(), 0644) != 0) throw Platform::Error(file.string() + ": " + std::strerror(errno));
}

std::string fill(std::string text, const std::string& prefix) {
    for (auto at = text.find("@PREFIX@"); at != std::string::npos; at = text.find("@PREFIX@", at + prefix.size()))
        text.replace(at, 8, prefix);
    return text;
}

// What one install run has written, so that a failed step can take it all
// back: files get their earlier text again (or go), and the folders it made go.
class InstallWrites {
public:
    explicit InstallWrites(const Options& o) : o_(o) {}

    void folders(const fs::path& folder) {
        fs::path at = o_.root.empty() ? fs::path("/") : o_.root;
        for (const auto& part : folder.relative_path()) {
            at /= part;
            if (::mkdir(at.c_str(), 0755) == 0) {
                made_.push_back(at);
            } else if (errno != EEXIST) {
                throw Platform::Error(at.string() + ": " + std::strerror(errno));
            }
        }
    }

    void file(const fs::path& file, const std::function<void()>& write) {
        const auto path = under(o_, file);
        Written w{path, std::nullopt};
        std::error_code ec;
        if (fs::exists(fs::symlink_status(path, ec))) {
            w.before = Platform::Files::readFile(path, 1 << 20);
            if (!w.before) throw Platform::Error(path.string() + ": unreadable");
        }
        written_.push_back(std::move(w));
        write();
        std::printf("wrote %s\n", path.c_str());
    }

    // Every failure of the undo is said: what is left must be removed by hand.
    void undo() {
        for (auto w = written_.rbegin(); w != written_.rend(); ++w) {
            try {
                if (w->before) {
                    writeText(w->path, std::string(w->before->begin(), w->before->end()));
                } else {
                    std::error_code ec;
                    fs::remove(w->path, ec);
                    if (ec) throw Platform::Error(w->path.string() + ": " + ec.message());
                }
            } catch (const std::exception& e) {
                std::fprintf(stderr, "zorvik helpers install: not undone: %s\n", e.what());
            }
        }
        for (auto f = made_.rbegin(); f != made_.rend(); ++f)
            if (::rmdir(f->c_str()) != 0)
                std::fprintf(stderr, "zorvik helpers install: not undone: %s: %s\n", f->c_str(), std::strerror(errno));
        written_.clear();
        made_.clear();
    }

private:
    struct Written {
        fs::path path;
        std::optional<Platform::Bytes> before;
    };
    const Options& o_;
    std::vector<fs::path> made_;
    std::vector<Written> written_;
};

int install(const Options& o) {
    const fs::path prefix = under(o, o.prefix);
    if (auto problem = Helpers::unsafePathReason(prefix); !problem.empty()) {
        std::fprintf(stderr, "zorvik helpers install: the prefix must belong to root and be writable by nobody else: %s\n",
                     problem.c_str());
        return 1;
    }
    std::vector<fs::path> required{Helpers::InstallRecord::application(prefix)};
    for (const auto& h : helpers())
        for (const auto& e : h.executables) required.push_back(prefix / e);
    for (const auto& exe : required)
        if (auto problem = Helpers::unsafePathReason(exe); !problem.empty()) {
            std::fprintf(stderr, "zorvik helpers install: %s\n", problem.c_str());
            return 1;
        }
    std::string allowlist;
    for (const auto& option : o.lockScreens) {
        std::string why;
        auto line = lockScreenLine(option, &why);
        if (!line) {
            std::fprintf(stderr, "zorvik helpers install: %s\n", why.c_str());
            return 2;
        }
        const std::string path = line->substr(0, line->find(' '));
        if (auto problem = Helpers::unsafePathReason(under(o, path)); !problem.empty()) {
            std::fprintf(stderr, "zorvik helpers install: lock screen %s\n", problem.c_str());
            return 1;
        }
        allowlist += *line + "\n";
    }
    const auto module = prefix / "lib/zorvik" / ZorvikRebootHelper::moduleName;
    const bool hasModule = fs::exists(fs::symlink_status(module));
    if (hasModule)
        if (auto problem = Helpers::unsafePathReason(module); !problem.empty()) {
            std::fprintf(stderr, "zorvik helpers install: %s\n", problem.c_str());
            return 1;
        }
    auto record = Helpers::readInstallRecord().value_or(Helpers::InstallRecord{});
    if (!o.root.empty()) {
        // An earlier record under that root (the helper root is only read from the environment).
        record = Helpers::InstallRecord{};
    }
    record.prefix = o.prefix;
    record.clients = {Helpers::InstallRecord::application(o.prefix)};
    // The display manager whose login the reboot helper supplies: LightDM.
    std::error_code linkError;
    const auto displayManager = fs::read_symlink(under(o, "/etc/systemd/system/display-manager.service"), linkError);
    if (!linkError && displayManager.filename() != "lightdm.service")
        std::printf("note: the display manager is %s; reboot recovery logs in through LightDM only\n",
                    displayManager.filename().c_str());
    record.document.set("pamService", "/etc/pam.d/lightdm");
    Platform::Json::Value displayManagers = Platform::Json::Value::array();
    displayManagers.push("/usr/sbin/lightdm");
    record.document.set("displayManagers", std::move(displayManagers));
    // The digests the reboot helper checks the installed programs and the login module against.
    Helpers::Manifest manifest;
    auto digest = [&](const fs::path& file, const char* identifier) {
        if (auto d = Helpers::fileDigest(file)) manifest[identifier] = *d;
    };
    digest(Helpers::InstallRecord::application(prefix), ZorvikRebootHelper::applicationIdentifier);
    digest(prefix / "libexec/zorvik-reboot-helper", ZorvikRebootHelper::helperIdentifier);
    if (hasModule) digest(module, ZorvikRebootHelper::moduleIdentifier);

    // The record goes last: the helpers start from it, so it names nothing that is not in place.
    InstallWrites writes(o);
    try {
        for (const char* folder : {"/etc/zorvik", "/var/lib/zorvik", "/etc/systemd/system"}) writes.folders(folder);
        writes.file(Helpers::manifestFile, [&] { Helpers::writeManifest(o.root, manifest); });
        if (!o.lockScreens.empty())
            writes.file("/etc/zorvik/lock-screens", [&] { writeText(under(o, "/etc/zorvik/lock-screens"), allowlist); });
        for (const auto& h : helpers()) {
            const auto unit = fs::path("/etc/systemd/system") / h.unit;
            writes.file(unit, [&] { writeText(under(o, unit), fill(h.unitTemplate, o.prefix.string())); });
        }
        writes.file(Helpers::installRecordFile, [&] { Helpers::writeInstallRecord(o.root, record); });
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zorvik helpers install: %s\n", e.what());
        writes.undo();
        return 1;
    }
    if (!runSystemctl(o, {"daemon-reload"})) return 1;
    for (const auto& h : helpers())
        if (!runSystemctl(o, {"enable", "--now", h.unit})) return 1;
    return 0;
}

// What the power helper may have left switched: with it stopped, put back and confirmed.
bool restorePendingSleep(const Options& o) {
    const auto folder = under(o, KaldrevianPowerHelper::SystemSleepSetting::stateFolder);
    std::error_code ec;
    if (!fs::exists(folder / KaldrevianPowerHelper::SystemSleepSetting::markerName, ec)) return true;
    try {
        KaldrevianPowerHelper::ClosedDisplayLease lease(std::make_unique<KaldrevianPowerHelper::SystemSleepSetting>(
            under(o, o.prefix / "libexec/zorvik-sleep-setting"), folder));
        if (lease.restore() == KaldrevianPowerHelper::LeaseOutcome::off) {
            std::printf("put the sleep setting back\n");
            return true;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zorvik helpers uninstall: %s\n", e.what());
    }
    std::fprintf(stderr, "zorvik helpers uninstall: the sleep setting could not be put back; %s stays\n",
                 (folder / KaldrevianPowerHelper::SystemSleepSetting::markerName).c_str());
    return false;
}

// What the reboot helper put into the system: the module line, the module, its state.
bool undoLoginPolicy(const Options& o) {
    bool ok = true;
    std::string pamService = "/etc/pam.d/lightdm";
    if (auto text = Platform::Files::readFile(under(o, Helpers::installRecordFile), 64 * 1024)) {
        try {
            const auto document = Platform::Json::parse(*text);
            if (const auto* v = document.isObject() ? document.find("pamService") : nullptr;
                v && v->isString() && !v->asString().empty() && v->asString()[0] == '/')
                pamService = v->asString();
        } catch (const Platform::Json::ParseError&) {
            // an unreadable record: the default service file
        }
    }
    const auto pam = under(o, pamService);
    if (auto text = Platform::Files::readFile(pam, 1024 * 1024)) {
        const std::string current = Platform::toString(*text);
        if (ZorvikRebootHelper::moduleLineCount(current) > 0) {
            if (auto without = ZorvikRebootHelper::removeModuleLine(current)) {
                writeText(pam, *without);
                std::printf("took the login module out of %s\n", pam.c_str());
            } else {
                std::fprintf(stderr, "zorvik helpers uninstall: %s holds \"%s\" where it was not put; left as it is\n",
                             pam.c_str(), ZorvikRebootHelper::moduleLine);
                ok = false;
            }
        }
    }
    std::error_code ec;
    const auto module = under(o, ZORVIK_PAM_MODULE_FOLDER) / ZorvikRebootHelper::moduleName;
    if (fs::remove(module, ec)) std::printf("removed %s\n", module.c_str());
    const auto state = under(o, "/var/lib/zorvik/reboot-helper");
    if (fs::exists(state, ec) && fs::remove_all(state, ec) > 0) std::printf("removed %s\n", state.c_str());
    return ok;
}

int uninstall(const Options& o) {
    bool ok = true;
    for (const auto& h : helpers()) ok = runSystemctl(o, {"disable", "--now", h.unit}) && ok;
    const bool restored = restorePendingSleep(o);
    for (const auto& h : helpers()) {
        const auto unit = under(o, fs::path("/etc/systemd/system") / h.unit);
        std::error_code ec;
        if (fs::remove(unit, ec)) std::printf("removed %s\n", unit.c_str());
    }
    ok = runSystemctl(o, {"daemon-reload"}) && ok;
    ok = undoLoginPolicy(o) && ok;
    std::error_code ec;
    for (const char* file : {Helpers::installRecordFile, "/etc/zorvik/lock-screens", Helpers::manifestFile})
        if (fs::remove(under(o, file), ec)) std::printf("removed %s\n", under(o, file).c_str());
    fs::remove(under(o, "/etc/zorvik"), ec); // only when empty
    if (restored) {
        fs::remove(under(o, KaldrevianPowerHelper::SystemSleepSetting::stateFolder), ec);
        fs::remove(under(o, "/var/lib/zorvik"), ec);
    }
    return ok && restored ? 0 : 1;
}

int status(const Options& o) {
    for (const auto& h : helpers()) {
        const auto unit = under(o, fs::path("/etc/systemd/system") / h.unit);
        std::error_code ec;
        const bool installed = fs::exists(unit, ec) && fs::exists(under(o, Helpers::installRecordFile), ec);
        std::string line = std::string(h.name) + ": " + (installed ? "installed" : "not installed");
        const auto socket = under(o, h.socket);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            ucred peer{};
            socklen_t length = sizeof peer;
            line += ", socket " + socket.string() + " answering";
            if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0)
                line += ", server uid " + std::to_string(peer.uid) + (peer.uid == 0 ? "" : " (not root: refused)");
        } else {
            line += ", socket " + socket.string() + " not answering (" + std::strerror(errno) + ")";
        }
        if (fd >= 0) ::close(fd);
        std::printf("%s\n", line.c_str());
    }
    return 0;
}

} // namespace

int runHelpersCommand(int argc, char** argv) {
    if (argc < 1 || std::string(argv[0]) == "--help") {
        std::fputs(usage, argc < 1 ? stderr : stdout);
        return argc < 1 ? 2 : 0;
    }
    const std::string action = argv[0];
    if (action != "install" && action != "uninstall" && action != "status") {
        std::fprintf(stderr, "zorvik helpers: unknown action \"%s\"\n\n%s", action.c_str(), usage);
        return 2;
    }
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool value = i + 1 < argc;
        if (a == "--help") {
            std::fputs(usage, stdout);
            return 0;
        } else if (a == "--prefix" && value && action != "status") {
            o.prefix = fs::path(argv[++i]).lexically_normal();
        } else if (a == "--root" && value) {
            o.root = fs::absolute(argv[++i]).lexically_normal();
        } else if (a == "--lock-screen" && value && action == "install") {
            o.lockScreens.push_back(argv[++i]);
        } else {
            std::fprintf(stderr, "zorvik helpers %s: unexpected argument \"%s\"\n", action.c_str(), a.c_str());
            return 2;
        }
    }
    if (!o.prefix.is_absolute()) {
        std::fprintf(stderr, "zorvik helpers %s: the prefix must be an absolute path\n", action.c_str());
        return 2;
    }
    if (action == "status") return status(o);
    if (::geteuid() != 0) {
        std::fprintf(stderr, "zorvik helpers %s: run as root\n", action.c_str());
        return 1;
    }
    return action == "install" ? install(o) : uninstall(o);
}

} // namespace Zorvik
