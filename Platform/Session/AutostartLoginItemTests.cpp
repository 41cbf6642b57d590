// Registering background items through one routine, and the application's
// login item as an autostart entry in a scratch config folder.
#include "Platform/Core/Log.h"
#include "Platform/Session/BackgroundItems.h"
#include "testing/TempDir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Platform::Session {
namespace {

namespace fs = std::filesystem;
using S = BackgroundItemStatus;

// Gives a scripted answer to each call: the first status() returns before, and later ones return
// after. Counting the registrations shows whether the routine tried to register at all.
class ScriptedService : public AppService {
public:
    S before, after;
    std::optional<Failure> result;
    int registers = 0, reads = 0;
    ScriptedService(S before, std::optional<Failure> result, S after) : before(before), after(after), result(std::move(result)) {}
    S status() override { return reads++ == 0 ? before : after; }
    std::optional<Failure> registerService() override {
        ++registers;
        return result;
    }
    std::optional<Failure> unregisterService() override { return std::nullopt; }
};

TEST(RegisterAppService, StatusDiagnosticAndLogLine) {
    // Each row holds the scripted answers and then what must come out. Rows that expect no
    // registration have notRegistered as their later status, so a needless second read would show
    // up as a wrong number. S(7) is a value without a name and must pass through unchanged.
    const struct {
        const char* name;
        S before;
        std::optional<AppService::Failure> result;
        S after;
        int registers;
        long status;
        std::optional<std::string> diagnostic;
    } cases[] = {
        {"enabled", S::enabled, std::nullopt, S::notRegistered, 0, 1, std::nullopt},
        {"approval needed", S::requiresApproval, std::nullopt, S::notRegistered, 0, 2, std::nullopt},
        {"an unknown status is left alone", S(7), std::nullopt, S::notRegistered, 0, 7, std::nullopt},
        {"an error with code 7", S::notRegistered, AppService::Failure{"generic", 7}, S::notFound, 1, 3, "generic (7)"},
        {"not found, then enabled", S::notFound, std::nullopt, S::enabled, 1, 1, std::nullopt},
        {"registered, then approval", S::notRegistered, std::nullopt, S::requiresApproval, 1, 2, std::nullopt},
        {"success but status 0 afterwards", S::notRegistered, std::nullopt, S::notRegistered, 1, 0, "macOS 상태 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedService service(c.before, c.result, c.after);
        Platform::LogCapture log;
        const auto out = registerBackgroundItem(service, "main-app");
        EXPECT_EQ(service.registers, c.registers);
        EXPECT_EQ(long(out.status), c.status);
        EXPECT_EQ(out.diagnostic, c.diagnostic);
        // Counts only records of the registration category, since other code may log while the
        // capture is active.
        int lines = 0;
        for (const auto& r : log.records()) {
            if (r.category != "BackgroundRegistration") continue;
            ++lines;
            EXPECT_EQ(r.subsystem, "com.telvorani.kaldrevian.agent");
            EXPECT_EQ(r.level, Platform::Log::Level::info);
            EXPECT_NE(r.line.find("Registration main-app:"), std::string::npos) << r.line;
            EXPECT_NE(r.line.find("status=" + std::to_string(c.status)), std::string::npos) << r.line;
            EXPECT_NE(r.line.find("diagnostic=" + c.diagnostic.value_or("none")), std::string::npos) << r.line;
        }
        EXPECT_EQ(lines, 1);
        // The routine alone logs nothing.
        ScriptedService quiet(c.before, c.result, c.after);
        Platform::LogCapture none;
        // Runs on a fresh service, because the one above has already used up its first status.
        EXPECT_EQ(registerAppService(quiet).diagnostic, c.diagnostic);
        for (const auto& r : none.records()) EXPECT_NE(r.category, "BackgroundRegistration");
    }
}

// A missing file reads as empty text, so a search for an expected line then fails.
std::string readFile(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
// Replaces what the file held and creates the folders above it when they are missing.
void writeFile(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

// desktop-file-validate's verdict: empty when valid, else its output.
std::optional<std::string> validate(const fs::path& entry) {
    // None means the tool is not installed, and callers then leave this check out.
    if (!fs::exists("/usr/bin/desktop-file-validate")) return std::nullopt;
    // The quotes keep a path with spaces together as one word. popen reads standard output only,
    // so the error stream is joined to it.
    const std::string command = "/usr/bin/desktop-file-validate '" + entry.string() + "' 2>&1";
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, p)) out += buffer;
        const int status = ::pclose(p);
        // Both the exit code and the text must be good; output that holds only warnings still
        // counts as valid.
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && out.find("error") == std::string::npos) return std::string();
    }
    // An empty string means valid, so a failure without output needs a text of its own.
    return out.empty() ? std::string("failed") : out;
}

// Keeps the config folder and the installed entry inside a scratch folder. The executable is only
// a path that ends up in the Exec line; it is not started and need not exist. A test may change
// it, but only before it calls item(), which copies the value.
class AutostartItem : public ::testing::Test {
protected:
    Testing::TempDir dir{"autostart-item"};
    fs::path folder() const { return dir / "config" / "autostart"; }
    fs::path entry() const { return folder() / "zorvik.desktop"; }
    fs::path earlier() const { return folder() / "zorvik-host.desktop"; }
    fs::path installedEntry() const { return dir / "prefix/share/applications/zorvik.desktop"; }
    std::string executable = "/opt/zorvik/libexec/zorvik/zorvik";
    void SetUp() override {
        // Carries an Exec of its own, which registration must replace, and a translated name,
        // which must survive the copy.
        writeFile(installedEntry(), "[Desktop Entry]\nType=Application\nName=Zorvik\nName[ko]=조르빅\n"
                                    "Comment=Remote desktop: share this computer or control another\nExec=zorvik app\n"
                                    "Icon=zorvik\nTerminal=false\nCategories=Network;RemoteAccess;\n");
    }
    // Builds a new object on each call, so the move of an earlier entry, done once per object, can
    // run again.
    AutostartLoginItem item() const { return AutostartLoginItem({folder(), fs::path(executable), installedEntry()}); }
};

TEST_F(AutostartItem, RegisterWritesAValidEntryAndUnregisterRemovesIt) {
    auto login = item();
    EXPECT_EQ(login.file(), entry());
    EXPECT_EQ(login.status(), S::notRegistered) << "absent";
    EXPECT_EQ(login.registerService(), std::nullopt);
    ASSERT_TRUE(fs::exists(entry()));
    struct stat st {};
    ASSERT_EQ(::stat(entry().c_str(), &st), 0);
    // Masks off the file type bits and leaves the permissions. The exact value holds under a
    // restrictive umask too, because the writer sets the mode itself.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    const auto text = readFile(entry());
    EXPECT_NE(text.find("\nExec=/opt/zorvik/libexec/zorvik/zorvik app\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("Exec=zorvik app"), std::string::npos) << "the installed entry's Exec is replaced";
    EXPECT_NE(text.find("Name[ko]=조르빅\n"), std::string::npos) << "a copy of the installed entry";
    EXPECT_NE(text.find("X-Zorvik-LoginItem=true\n"), std::string::npos);
    if (auto verdict = validate(entry())) {
        EXPECT_EQ(*verdict, "") << text;
    }
    EXPECT_EQ(login.status(), S::enabled);

    // Disabled by the desktop's own switch, or hidden: not registered; registering again enables it.
    for (const char* off : {"Hidden=true\n", "X-GNOME-Autostart-enabled=false\n"}) {
        std::string disabled = text;
        const auto at = disabled.find("X-GNOME-Autostart-enabled=true\n");
        // Takes out the enabling line so that the appended switch is the only one. The appended
        // line still belongs to the main group, because the installed entry has no other group
        // after it.
        if (at != std::string::npos) disabled.erase(at, std::strlen("X-GNOME-Autostart-enabled=true\n"));
        writeFile(entry(), disabled + off);
        EXPECT_EQ(item().status(), S::notRegistered) << off;
        // The entry still carries the mark, so registration may rewrite it, and the switch is lost
        // in the new text.
        EXPECT_EQ(registerAppService(login).status, S::enabled) << off;
        EXPECT_EQ(readFile(entry()).find(off), std::string::npos) << off;
    }

    EXPECT_EQ(login.unregisterService(), std::nullopt);
    EXPECT_FALSE(fs::exists(entry()));
    EXPECT_EQ(login.status(), S::notRegistered);
    EXPECT_EQ(login.unregisterService(), std::nullopt) << "nothing to remove is no failure";
}

TEST_F(AutostartItem, AnExecutableWithReservedCharactersIsQuoted) {
    // The space is what calls for quotes. Inside them it needs no backslash, so the expected text
    // holds the path unchanged.
    executable = (dir / "my apps" / "zorvik").string();
    auto login = item();
    ASSERT_EQ(login.registerService(), std::nullopt);
    const auto text = readFile(entry());
    EXPECT_NE(text.find("\nExec=\"" + executable + "\" app\n"), std::string::npos) << text;
    if (auto verdict = validate(entry())) {
        EXPECT_EQ(*verdict, "") << text;
    }
    EXPECT_EQ(login.status(), S::enabled);
}

TEST_F(AutostartItem, AForeignFileOfThatNameIsLeftAlone) {
    const std::string foreign = "[Desktop Entry]\nType=Application\nName=Other\nExec=/usr/bin/other\n";
    // Has no ownership mark, which is what makes it foreign; its name is the one this class uses.
    writeFile(entry(), foreign);
    auto login = item();
    EXPECT_EQ(login.status(), S::notFound);
    const auto registration = registerAppService(login);
    EXPECT_EQ(registration.status, S::notFound);
    // 17 is EEXIST on Linux: registration was tried after notFound and stopped at the missing
    // mark.
    EXPECT_EQ(registration.diagnostic, std::optional<std::string>("generic (17)"));
    EXPECT_TRUE(login.unregisterService().has_value());
    EXPECT_EQ(readFile(entry()), foreign);
}

TEST_F(AutostartItem, WithoutAnInstalledApplicationNothingIsWritten) {
    // The missing executable is checked before a folder or file is touched, so ENOENT, number 2,
    // comes back and the scratch folder stays empty.
    AutostartLoginItem login({folder(), std::nullopt, installedEntry()});
    const auto registration = registerAppService(login);
    EXPECT_EQ(registration.status, S::notRegistered);
    EXPECT_EQ(registration.diagnostic, std::optional<std::string>("generic (2)"));
    EXPECT_FALSE(fs::exists(entry()));
}

TEST_F(AutostartItem, AFolderThatCannotBeWrittenGivesTheFileError) {
    if (::geteuid() == 0) GTEST_SKIP() << "root writes into a read-only folder anyway";
    fs::create_directories(folder());
    // Reading and searching still work, so the status read finds no entry and reports
    // notRegistered. Creating the temporary file is what fails, with EACCES, number 13.
    fs::permissions(folder(), fs::perms::owner_read | fs::perms::owner_exec);
    auto login = item();
    const auto registration = registerAppService(login);
    // Write permission comes back before the checks, so that the scratch folder can be cleared
    // afterwards.
    fs::permissions(folder(), fs::perms::owner_all);
    EXPECT_EQ(registration.status, S::notRegistered);
    EXPECT_EQ(registration.diagnostic, std::optional<std::string>("generic (13)"));
}

TEST_F(AutostartItem, TheEarlierHostEntryMovesToThisItem) {
    // The first two rows run this application with "host" and differ only in Hidden; the third
    // runs another program and must stay as it is, byte for byte.
    const struct {
        const char* name;
        std::string earlierText;
        S status;
        bool earlierStays;
    } cases[] = {
        {"enabled", "[Desktop Entry]\nType=Application\nName=Zorvik\nExec=" + executable + " host\n", S::enabled, false},
        {"hidden", "[Desktop Entry]\nType=Application\nName=Zorvik\nExec=" + executable + " host\nHidden=true\n",
         S::notRegistered, false},
        {"running something else", "[Desktop Entry]\nType=Application\nName=Other\nExec=/usr/bin/true\n",
         S::notRegistered, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the row before left, so the file count below belongs to this row alone.
        fs::remove_all(folder());
        writeFile(earlier(), c.earlierText);
        auto login = item();
        // Reading the status is what starts the move, so it has to come before the checks on the
        // files.
        EXPECT_EQ(login.status(), c.status);
        EXPECT_EQ(fs::exists(earlier()), c.earlierStays);
        if (c.earlierStays) {
            EXPECT_EQ(readFile(earlier()), c.earlierText);
        }
        EXPECT_EQ(fs::exists(entry()), c.status == S::enabled);
        // No second autostart file is ever written.
        int files = 0;
        // Counts each file except the earlier entry, so a temporary file left behind by the writer
        // would be noticed as well.
        for (const auto& f : fs::directory_iterator(folder())) files += f.path() != earlier();
        EXPECT_EQ(files, c.status == S::enabled ? 1 : 0);
    }
}

} // namespace
} // namespace Platform::Session
