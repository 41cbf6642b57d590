// kaldrevian-power-helper: the root daemon that keeps the machine awake with
// its lid closed while a session of the console user holds the lease. It
// writes no log: refusals cross the socket as single words.
#include "KaldrevianPowerHelper/PowerService.h"
#include "KaldrevianPowerHelper/SystemSleepSetting.h"
#include "Platform/Core/RunLoop.h"
#include "Platform/Helpers/HelperPaths.h"
#include "Platform/Helpers/InstallRecord.h"
#include "Platform/Session/PowerSource.h"

#include <csignal>
#include <exception>
#include <thread>

using namespace KaldrevianPowerHelper;
namespace Helpers = Platform::Helpers;

int main() {
    const auto record = Helpers::readInstallRecord();
    if (!record) return 1;
    std::unique_ptr<SystemSleepSetting> setting;
    try {
        setting = std::make_unique<SystemSleepSetting>(Helpers::rooted(record->tool("zorvik-sleep-setting")),
                                                       Helpers::rooted(SystemSleepSetting::stateFolder));
    } catch (const std::exception&) {
        return 1; // not root, or the state folder is not root's alone
    }
    Helpers::HelperService helper;
    auto service = std::make_shared<PowerService>(std::move(setting), PowerService::systemInputs());
    (void)service->restore();
    // UPower's changes arrive on the main actor's loop; they are handed on to the service's thread.
    std::thread actor([] { Platform::MainActor::loop().run(); });
    service->observePower([&helper](std::function<void()> work) { helper.post(std::move(work)); });
    std::weak_ptr<PowerService> weak = service;
    helper.every(std::chrono::milliseconds(1000), [weak] {
        if (auto s = weak.lock()) (void)s->evaluate();
    });
    helper.onSignals({SIGTERM, SIGINT}, [weak, &helper](int) {
        if (auto s = weak.lock()) (void)s->restore();
        helper.stop();
    });
    std::vector<std::filesystem::path> allowed;
    for (const auto& c : record->clients) allowed.push_back(Helpers::rooted(c));
    const bool listening = helper.listen(Helpers::rooted(std::string(Helpers::runFolder) + "/power-helper.sock"), allowed, 64,
                                         [weak](const Helpers::Peer& peer) -> std::unique_ptr<Helpers::LineSession> {
                                             if (auto s = weak.lock()) return s->accept(peer);
                                             return nullptr;
                                         });
    if (listening) helper.run();
    service->power.reset();
    Platform::MainActor::post([] { Platform::MainActor::loop().stop(); });
    actor.join();
    return listening ? 0 : 1;
}
