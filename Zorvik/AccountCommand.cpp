// zorvik account login [--no-browser] | logout | devices [--watch] | curtain NAME on|off
//               | quick-unlock NAME [--password-stdin [--auto on|off] | --remove]
//               | diagnostics [--share on|off] | report --category C --message TEXT [--no-diagnostics]
//               | operations
//
// Stands in for the sign-in views: the account of the application (its
// property list's QuorrelixAPIURL, its keychain and defaults), driven from
// the command line.
#include "Zorvik/AccountCommand.h"

#include "Kaldrevian/Account/CloudAccount.h"
#include "Kaldrevian/Interface/QuickUnlock/QuickUnlockSheet.h"
#include "Kaldrevian/Diagnostics/OperationalDiagnostics.h"
#include "Kaldrevian/Diagnostics/OperationsDashboardModel.h"
#include "Kaldrevian/Diagnostics/SupportReportModel.h"
#include "Kaldrevian/Recovery/QuickUnlockSettings.h"
#include "Platform/UI/Application.h"
#include "Platform/Core/Localization.h"
#include "Platform/Core/RunLoop.h"
#include "Zorvik/ServiceTrust.h"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>

using namespace Kaldrevian;

namespace Zorvik {

namespace {

// Asked for, the usage goes to standard output and is no error.
int accountUsage(bool asked = false) {
    std::fprintf(asked ? stdout : stderr, "usage: zorvik account login [--no-browser] | logout | devices [--watch] | curtain NAME on|off\n"
                         "       zorvik account quick-unlock NAME [--password-stdin [--auto on|off] | --remove]\n"
                         "       zorvik account diagnostics [--share on|off]\n"
                         "       zorvik account report [--category connection|playback|download|other] --message TEXT "
                         "[--no-diagnostics]\n"
                         "       zorvik account operations\n");
    if (asked)
        std::printf("\n  login         sign this device in to the account (opens the browser unless --no-browser)\n"
                    "  logout        sign this device out and forget its credentials\n"
                    "  devices       the account's devices (--watch follows the directory until Ctrl-C)\n"
                    "  curtain       cover or uncover the screens of the account's computer NAME\n"
                    "  quick-unlock  keep, change or remove the password that unlocks the computer NAME\n"
                    "  diagnostics   whether connection diagnostics are shared with the account service\n"
                    "  report        send a support report\n"
                    "  operations    the operations dashboard of this device\n");
    return asked ? 0 : 2;
}

void say(const std::string& text) {
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
}

void printDevices(const CloudAccount& account, const char* heading) {
    const auto& list = account.devices.get();
    say(std::string(heading) + " (" + std::to_string(list.size()) + ")");
    const std::string mine = account.credential.get() ? account.credential.get()->deviceId : "";
    for (const auto& d : list) {
        say("  " + d.name + "  " + d.platform + "  " + d.connectionStatus.value_or("unknown") + "  " +
            d.id.substr(0, 12) + (d.id == mine ? "  (this device)" : ""));
    }
}

std::shared_ptr<CloudAccount> makeAccount() {
    CloudAccount::Services services;
    services.http = std::make_shared<Platform::Web::HTTPSClient>(serviceTrust());
    services.clearAccountData = [] { OperationalDiagnostics::shared().clearAccountData(); };
    auto account = std::make_shared<CloudAccount>(false, services);
    if (!account->baseURL) throw Platform::Error("no account service configured (QuorrelixAPIURL)");
    return account;
}

std::int64_t nowSeconds() { return std::int64_t(std::trunc(Platform::wallSecondsSince1970())); }

int login(bool openBrowser) {
    auto account = makeAccount();
    auto& loop = Platform::MainActor::loop();
    account->restoreCredential();
    if (account->isSignedIn()) {
        // Stored is not accepted: the service is asked before this says so.
        std::optional<std::string> refused;
        try {
            Platform::runBlocking(account->refreshSnapshot(), Platform::seconds(60));
        } catch (const CloudAPIError& e) {
            if (e.status() != 401) throw;
            refused = e.code();
        }
        if (!refused) {
            say("already signed in");
            printDevices(*account, "devices");
            return 0;
        }
        say("the account service no longer accepts this device's stored sign-in (" + *refused + "): signing in again");
        account->signOut();
        account = makeAccount();
    }
    auto url = Platform::runBlocking(account->startBrowserLogin(), Platform::seconds(90));
    if (!url) {
        std::fprintf(stderr, "zorvik: sign-in did not start: %s\n", account->notice.get().value_or("").c_str());
        return 1;
    }
    const auto session = *account->browserLoginSession.get();
    say("verification code: " + session.verificationCode);
    say("sign in at: " + *url);
    if (openBrowser) {
        try {
            account->openAuthorizationURL(*url);
        } catch (const Platform::Error& e) {
            say("the browser could not be opened (" + e.localizedDescription() + "); open the address yourself");
        }
    }
    // The polling task ends signed in or with its failure in the notice.
    const Platform::TaskHandle polling = *account->browserPolling;
    std::optional<std::string> shown;
    const auto wait = Platform::seconds(double(std::clamp<std::int64_t>(session.expiresAt - nowSeconds(), 0, 3600) + 30));
    const bool ended = loop.runUntil([&] {
        if (account->notice.get() != shown) {
            shown = account->notice.get();
            if (shown && polling.isDone() == false) say(*shown);
        }
        return polling.isDone() && !account->preparingLogin;
    }, wait);
    if (!ended || !account->isSignedIn()) {
        std::fprintf(stderr, "zorvik: sign-in failed: %s\n",
                     ended ? account->notice.get().value_or("").c_str() : "no answer before the sign-in expired");
        return 1;
    }
    say("signed in");
    printDevices(*account, "devices");
    return 0;
}

int logout() {
    auto account = makeAccount();
    const bool was = bool(account->credential.get());
    account->signOut();
    if (account->credentialRemovalPending()) {
        std::fprintf(stderr, "zorvik: signed out, but the stored sign-in could not be removed yet; it is removed at the next start\n");
        return 1;
    }
    say(was ? "signed out" : "not signed in");
    return 0;
}

int devices() {
    auto account = makeAccount();
    account->restoreCredential();
    printDevices(*account, "cached devices");
    if (!account->isSignedIn()) {
        say("not signed in");
        return 0;
    }
    try {
        Platform::runBlocking(account->refreshSnapshot(), Platform::seconds(60));
    } catch (const std::exception& e) {
        const auto refused = refusedSignInText(e);
        if (!refused) throw;
        std::fprintf(stderr, "zorvik: %s\n", refused->c_str());
        return 1;
    }
    printDevices(*account, "devices");
    return 0;
}

// Covers or uncovers the screens of the account's computer named NAME (or
// the start of its id, at least 6 characters) through its room, without a session.
int curtain(const std::string& name, bool enabled) {
    auto account = makeAccount();
    account->restoreCredential();
    if (!account->isSignedIn()) {
        std::fprintf(stderr, "zorvik: not signed in; run zorvik account login first\n");
        return 1;
    }
    Platform::runBlocking(account->refreshSnapshot(), Platform::seconds(60));
    const std::string mine = account->credential.get() ? account->credential.get()->deviceId : "";
    std::vector<CloudDevice> candidates;
    for (const auto& d : account->devices.get())
        if (d.id != mine && (d.name == name || (name.size() >= 6 && d.id.starts_with(name)))) candidates.push_back(d);
    if (candidates.size() != 1) {
        std::fprintf(stderr, "zorvik: %s \"%s\"; the account's other computers:\n",
                     candidates.empty() ? "no computer of the account is named" : "more than one computer matches", name.c_str());
        for (const auto& d : account->devices.get())
            if (d.id != mine) std::fprintf(stderr, "  %s  %s  %s\n", d.name.c_str(), d.platform.c_str(), d.id.substr(0, 12).c_str());
        return 2;
    }
    const CloudDevice device = asAccountComputer(candidates[0]);
    try {
        Platform::runBlocking(account->relayCurtain(device, enabled), Platform::seconds(90));
    } catch (const Platform::Error& e) {
        std::fprintf(stderr, "%s\n", e.localizedDescription().c_str());
        return 1;
    }
    say(enabled ? "covered" : "uncovered");
    return 0;
}

volatile std::sig_atomic_t watchStopRequested = 0;
extern "C" void requestWatchStop(int) { watchStopRequested = 1; }

// The list with each device's presence as the account tells it now.
std::string presenceLines(const CloudAccount& account) {
    const auto& list = account.devices.get();
    const std::string mine = account.credential.get() ? account.credential.get()->deviceId : "";
    const auto now = Platform::Clock::current().wallNow();
    std::string text = "live devices (" + std::to_string(list.size()) + ")\n";
    for (const auto& d : list) {
        text += "  " + d.name + "  " + d.platform + "  " + devicePresenceText(account.presence(d, now)) + "  " +
                d.id.substr(0, 12) + (d.id == mine ? "  (this device)" : "") + "\n";
    }
    return text;
}

Platform::Task<void> followDirectory(std::shared_ptr<CloudAccount> account, std::optional<bool>& answer,
                                    std::exception_ptr& failure) {
    try {
        answer = co_await account->watchDirectory([] {});
    } catch (const std::exception&) {
        failure = std::current_exception();
    }
}

// Follows the live directory until Ctrl-C: whenever the list or a device's
// presence changes, the list is printed again.
int watchDevices() {
    auto account = makeAccount();
    account->restoreCredential();
    if (!account->isSignedIn()) {
        say("not signed in");
        return 1;
    }
    std::signal(SIGINT, requestWatchStop);
    std::signal(SIGTERM, requestWatchStop);
    auto& loop = Platform::MainActor::loop();
    std::optional<bool> answer;
    std::exception_ptr failure;
    Platform::TaskHandle watching = Platform::spawn(followDirectory(account, answer, failure));
    std::string shown;
    std::optional<bool> connected;
    const auto report = [&] {
        if (connected != account->directoryConnected.get()) {
            connected = account->directoryConnected.get();
            say(*connected ? "live directory connected" : "live directory not connected");
        }
        const std::string now = presenceLines(*account);
        if (now != shown) {
            shown = now;
            std::printf("%s", shown.c_str());
            std::fflush(stdout);
        }
    };
    loop.runUntil([&] {
        report();
        return watchStopRequested != 0 || watching.isDone();
    }, std::chrono::hours(24 * 365 * 10));
    if (!watching.isDone()) {
        watching.cancel();
        loop.runUntil([&] { return watching.isDone(); }, Platform::seconds(5));
        say("stopped");
        return 0;
    }
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const Platform::CancellationError&) {
            std::fprintf(stderr, "zorvik: the live directory ended: the sign-in changed\n");
        } catch (const Platform::Error& e) {
            std::fprintf(stderr, "zorvik: the live directory ended: %s\n", e.localizedDescription().c_str());
        } catch (const std::exception& e) {
            std::fprintf(stderr, "zorvik: the live directory ended: %s\n", e.what());
        }
        return 1;
    }
    if (answer == false) {
        say("the account service offers no live directory; the list once:");
        Platform::runBlocking(account->refreshSnapshot(), Platform::seconds(60));
        printDevices(*account, "devices");
        return 0;
    }
    say("the live directory ended");
    return 0;
}

// The failure log as the copy button copies it, the upload queue of the
// signed-in account and the sharing switch; --share sets the switch first.
int diagnostics(std::optional<bool> share) {
    auto& d = OperationalDiagnostics::shared();
    std::shared_ptr<CloudAccount> account;
    try {
        account = makeAccount();
        account->restoreCredential();
        d.account = account;
    } catch (const Platform::Error&) {
        // Without an account service there is no owner: the log and the switch still show.
    }
    d.refreshOwner();
    if (share) d.setSharing(*share);
    say("sharing " + std::string(d.sharing.get() ? "on" : "off"));
    say("queued " + std::to_string(d.pending.size()));
    const auto& log = d.lastFailureLog.get();
    if (!log) {
        say("no failure log");
        return 0;
    }
    say("failure log:");
    std::printf("%s\n", log->c_str());
    std::fflush(stdout);
    return 0;
}

// A problem report through the form's model, without a window.
int report(const std::string& category, const std::string& message, bool includeDiagnostics) {
    auto account = makeAccount();
    account->restoreCredential();
    auto& d = OperationalDiagnostics::shared();
    d.account = account;
    auto form = SupportReportModel::make(account, d);
    form->appear();
    form->category = category;
    form->includeDiagnostics = includeDiagnostics;
    form->setMessage(message);
    if (!account->isSignedIn()) {
        std::fprintf(stderr, "zorvik: %s\n", Platform::localized("신고를 보내려면 로그인해 주세요.").c_str());
        return 1;
    }
    if (!form->canSend()) {
        std::fprintf(stderr, "zorvik: the report needs a message\n");
        return 2;
    }
    Platform::runBlocking(form->submit(), Platform::seconds(90));
    if (form->sent.get()) {
        say("report " + form->result.get()->substr(std::string(Platform::localized("접수했어요. 신고 번호: ")).size()));
        return 0;
    }
    std::fprintf(stderr, "%s\n", form->result.get().value_or(SupportReportModel::failureText).c_str());
    return 1;
}

// The operator dashboard's rows without a window: label=value, the
// deletion warning as its own line, then the observation time.
int operations() {
    auto account = makeAccount();
    account->restoreCredential();
    auto dashboard = OperationsDashboardModel::make(account);
    Platform::runBlocking(dashboard->load(), Platform::seconds(90));
    if (dashboard->error.get()) {
        std::fprintf(stderr, "zorvik: %s\n", dashboard->error.get()->c_str());
        return 1;
    }
    const auto& snapshot = dashboard->value.get();
    if (!snapshot) {
        say("no snapshot");
        return 0;
    }
    for (const auto& row : dashboard->rows()) {
        if (row.kind == OperationsDashboardModel::Row::Kind::warning) say(row.label);
        else say(row.label + "=" + row.value);
    }
    const std::time_t observed = std::time_t(snapshot->observedAt);
    std::tm local{};
    char when[64] = "";
    if (::localtime_r(&observed, &local)) std::strftime(when, sizeof when, "%Y-%m-%d %H:%M", &local);
    say(Platform::localized("관측: ") + when);
    return 0;
}

struct QuickUnlockOptions {
    std::string name;
    bool passwordStdin = false, remove = false;
    std::optional<bool> automatic;
};

// The account's Mac named so (or whose device id starts so), other than this device.
std::optional<CloudDevice> findMac(const std::string& name) {
    auto account = makeAccount();
    account->restoreCredential();
    if (account->isSignedIn()) Platform::runBlocking(account->refreshSnapshot(), Platform::seconds(60));
    std::string self;
    if (account->credential.get()) self = account->credential.get()->deviceId;
    std::vector<CloudDevice> matches;
    for (const auto& d : account->devices.get()) {
        if (d.id == self) continue;
        if (d.name == name || (name.size() >= 6 && d.id.starts_with(name))) matches.push_back(d);
    }
    if (matches.size() == 1) return matches[0];
    std::fprintf(stderr, "zorvik: %s \"%s\"; the account's other computers:\n",
                 matches.empty() ? "the account lists no computer named" : "more than one computer is named", name.c_str());
    for (const auto& d : account->devices.get())
        if (d.id != self) std::fprintf(stderr, "  %s  %s\n", d.name.c_str(), d.id.substr(0, 12).c_str());
    return std::nullopt;
}

// The sheet in its window, on $DISPLAY, until it closes; its last message is
// printed. Success: a save, or a deletion as the last thing done.
int quickUnlockWindow(const CloudDevice& mac) {
    try {
        Platform::UI::Application::start({"", "Zorvik"});
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zorvik: the quick-unlock window cannot open (%s); use --password-stdin or --remove\n",
                     e.what());
        return 1;
    }
    auto model = std::make_shared<QuickUnlockSettings>(mac.id, mac.name);
    bool deleted = false;
    auto observation = model->changes.observe([&] {
        if (model->message.get()) deleted = *model->message.get() == Platform::localized("저장된 암호를 삭제했어요.");
    });
    auto sheet = Interface::QuickUnlockSheet::show(model);
    if (!sheet) {
        std::fprintf(stderr, "zorvik: the quick-unlock window could not be made\n");
        return 1;
    }
    Platform::MainActor::loop().runUntil([&] { return !sheet->isOpen(); }, std::chrono::hours(24 * 365));
    const bool savedNow = model->closed && model->submitting;
    if (model->message.get()) say(*model->message.get());
    sheet.reset();
    return savedNow || deleted ? 0 : 1;
}

// The sheet without its window: the password from standard input (never
// from an argument), or the removal.
int quickUnlock(const QuickUnlockOptions& o) {
    const auto mac = findMac(o.name);
    if (!mac) return 1;
    if (!o.remove && !o.passwordStdin) return quickUnlockWindow(*mac);
    QuickUnlockSettings sheet(mac->id, mac->name);
    sheet.onAppear();
    if (o.remove) {
        sheet.deletePassword();
        const std::string said = sheet.message.get().value_or("");
        say(said);
        return said == Platform::localized("저장된 암호를 삭제했어요.") ? 0 : 1;
    }
    std::string typed((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    // One line: its line feed (and a carriage return before it) is not part of the password.
    if (!typed.empty() && typed.back() == '\n') typed.pop_back();
    if (!typed.empty() && typed.back() == '\r') typed.pop_back();
    sheet.password = typed;
    ::explicit_bzero(typed.data(), typed.size());
    if (o.automatic) sheet.automatic = *o.automatic;
    // An empty line saves the stored password again with the switch given, as the sheet does.
    sheet.save();
    say(sheet.message.get().value_or(
        Platform::localized("암호를 저장하지 못했어요. 이 기기의 잠금 해제와 저장 공간을 확인하세요.")));
    return sheet.closed ? 0 : 1;
}

} // namespace

std::optional<std::string> refusedSignInText(const std::exception& failure) {
    const auto* e = dynamic_cast<const CloudAPIError*>(&failure);
    if (!e || e->status() != 401) return std::nullopt;
    return "signed out: run zorvik account login (the account service no longer accepts this device's sign-in: " +
           e->code() + ")";
}

int runAccountCommand(int argc, char** argv) {
    if (argc < 1) return accountUsage();
    const std::string verb = argv[0];
    if (verb == "--help" || verb == "-h" || verb == "help") return accountUsage(true);
    bool openBrowser = true, watch = false;
    if (verb == "curtain") {
        if (argc != 3 || (std::string(argv[2]) != "on" && std::string(argv[2]) != "off")) return accountUsage();
        try {
            return curtain(argv[1], std::string(argv[2]) == "on");
        } catch (const Platform::Error& e) {
            std::fprintf(stderr, "zorvik: %s\n", e.localizedDescription().c_str());
        } catch (const std::exception& e) {
            std::fprintf(stderr, "zorvik: %s\n", e.what());
        }
        return 1;
    }
    QuickUnlockOptions unlock;
    int first = 1;
    if (verb == "quick-unlock") {
        if (argc < 2 || argv[1][0] == '-') return accountUsage();
        unlock.name = argv[1];
        first = 2;
    }
    std::optional<bool> share;
    std::optional<std::string> category, message;
    bool attach = true;
    for (int i = first; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") return accountUsage(true);
        if (verb == "login" && a == "--no-browser") openBrowser = false;
        else if (verb == "devices" && a == "--watch") watch = true;
        else if (verb == "quick-unlock" && a == "--password-stdin") unlock.passwordStdin = true;
        else if (verb == "quick-unlock" && a == "--remove") unlock.remove = true;
        else if (verb == "quick-unlock" && a == "--auto" && i + 1 < argc) {
            const std::string v = argv[++i];
            if (v != "on" && v != "off") return accountUsage();
            unlock.automatic = v == "on";
        } else if (verb == "diagnostics" && a == "--share" && i + 1 < argc && !share) {
            const std::string value = argv[++i];
            if (value != "on" && value != "off") return accountUsage();
            share = value == "on";
        } else if (verb == "report" && a == "--category" && i + 1 < argc && !category) {
            category = argv[++i];
            bool known = false;
            for (const auto& c : SupportReportModel::categories()) known = known || *category == c.wire;
            if (!known) return accountUsage();
        } else if (verb == "report" && a == "--message" && i + 1 < argc && !message) {
            message = argv[++i];
        } else if (verb == "report" && a == "--no-diagnostics") {
            attach = false;
        } else return accountUsage();
    }
    if (verb == "report" && !message) return accountUsage();
    if (unlock.remove && (unlock.passwordStdin || unlock.automatic)) return accountUsage();
    if (unlock.automatic && !unlock.passwordStdin) return accountUsage();
    try {
        if (verb == "login") return login(openBrowser);
        if (verb == "logout") return logout();
        if (verb == "devices") return watch ? watchDevices() : devices();
        if (verb == "quick-unlock") return quickUnlock(unlock);
        if (verb == "diagnostics") return diagnostics(share);
        if (verb == "report") return report(category.value_or("connection"), *message, attach);
        if (verb == "operations") return operations();
        return accountUsage();
    } catch (const Platform::Error& e) {
        std::fprintf(stderr, "zorvik: %s\n", e.localizedDescription().c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zorvik: %s\n", e.what());
    }
    return 1;
}

} // namespace Zorvik
