// zorvik-reboot-helper: the root daemon of reboot recovery (no arguments), or
// with --submit-login, run by the owner, the sender of a login after a restart.
// It writes no log; refusals cross the socket as single words.
#include "Platform/Helpers/HelperPaths.h"
#include "Platform/Helpers/InstallRecord.h"
#include "Platform/Session/ConsoleUser.h"
#include "ZorvikRebootHelper/RebootDaemon.h"
#include "ZorvikRebootHelper/SubmitLogin.h"

#include <csignal>
#include <string>
#include <exception>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

using namespace ZorvikRebootHelper;
namespace Helpers = Platform::Helpers;

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--submit-login" && ::geteuid() >= firstUserID) {
        ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
        return runSubmitLogin();
    }
    if (argc != 1 || ::geteuid() != 0) return 2;
    // A parked credential must not reach a core file or a debugger of another user.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    const auto record = Helpers::readInstallRecord();
    if (!record) return 1;
    std::unique_ptr<LoginPolicy> policy;
    try {
        policy = std::make_unique<LoginPolicy>(LoginPolicy::systemPlaces(), []() -> std::optional<uid_t> {
            auto user = Platform::Session::readConsoleUser();
            if (!user || user->uid < firstUserID) return std::nullopt;
            return user->uid;
        });
    } catch (const std::exception&) {
        return 1;
    }
    Helpers::HelperService service;
    auto daemon = std::make_shared<RebootDaemon>(std::move(policy), RebootDaemon::systemInputs(service));
    std::vector<std::filesystem::path> displayManagers;
    if (const auto* list = record->document.find("displayManagers"); list && list->isArray()) {
        for (const auto& dm : list->asArray())
            if (dm.isString() && !dm.asString().empty() && dm.asString()[0] == '/') displayManagers.push_back(Helpers::rooted(dm.asString()));
    } else {
        displayManagers.push_back(Helpers::rooted("/usr/sbin/lightdm"));
    }
    std::vector<std::filesystem::path> allowed = displayManagers;
    allowed.push_back(Helpers::rooted(Helpers::InstallRecord::application(record->prefix)));
    allowed.push_back(Helpers::rooted(record->prefix / "libexec/zorvik-reboot-helper"));
    service.onSignals({SIGTERM, SIGINT}, [&service](int) { service.stop(); });
    std::weak_ptr<RebootDaemon> weak = daemon;
    const bool listening =
        service.listen(Helpers::rooted(std::string(Helpers::runFolder) + "/reboot-helper.sock"), allowed, maximumRequestLine,
                       [weak, displayManagers](const Helpers::Peer& peer) -> std::unique_ptr<Helpers::LineSession> {
                           if (auto d = weak.lock()) return d->accept(peer, displayManagers);
                           return nullptr;
                       });
    if (listening) service.run();
    return listening ? 0 : 1;
}
