/*
 * Reads the command line, asks the XRandR backend for the displays and prints them with their
 * modes. Everything that can be wrong in the arguments is settled first and ends in status 2; a
 * display list that comes back empty gives status 1. With --fit, the virtual size is printed once
 * at the top and a chosen mode below every display's modes.
 */
#include "Zorvik/DisplaysCommand.h"
#include "Zorvik/CommandLine.h"
#include "Kaldrevian/Displays/DesktopDisplayFit.h"
#include "Kaldrevian/Displays/DisplayBackend.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <regex>

namespace Zorvik {
namespace {

// "$DISPLAY" is help text here; the fallback itself is in runDisplaysCommand.
const CommandRole displaysRole{
    "displays",
    "[--display NAME] [--fit WxH[:recommended|compact|large]]",
    "Lists the displays of the X server with their modes (the current one marked \"*\"), in points at the desktop's "
    "scale (Xft.dpi / 96) and in pixels. With --fit, also the virtual desktop size and the mode that display fitting "
    "would choose for a viewer's desktop of that size.",
    {{"--display", "NAME", "the X display to read", "$DISPLAY"},
     {"--fit", "WxH[:SCALE]", "a viewer's desktop size, optionally with its scale", ""}}};

std::string modeText(const Kaldrevian::DesktopMode& m) {
    return fmt::format("mode {} {}x{} points {}x{} pixels", m.id, m.width, m.height, m.pixelWidth, m.pixelHeight);
}

Kaldrevian::DisplayFitRequest parseFit(const std::string& text) {
    // The whole text has to match, so trailing characters are refused. Five digits at most keep
    // the stoll calls below far from overflow.
    static const std::regex form(R"((\d{1,5})x(\d{1,5})(?::(recommended|compact|large))?)");
    std::smatch match;
    if (!std::regex_match(text, match, form)) throw UsageError("--fit wants WxH[:recommended|compact|large], not \"" + text + "\"");
    Kaldrevian::DisplayFitRequest request;
    request.epoch = Kaldrevian::UUID::random();
    request.width = std::stoll(match[1]);
    request.height = std::stoll(match[2]);
    request.enabled = true;
    // Without a suffix uiScale keeps the value the request was made with.
    if (match[3].matched) {
        const std::string s = match[3];
        request.uiScale = s == "compact" ? Kaldrevian::DesktopUIScale::compact
                          : s == "large" ? Kaldrevian::DesktopUIScale::large
                                         : Kaldrevian::DesktopUIScale::recommended;
    }
    // The pattern says nothing about range or shape: 1080x1920 matches it and is refused here.
    if (!request.isValid())
        throw UsageError("--fit wants a landscape size within 32...8192, not \"" + text + "\"");
    return request;
}

} // namespace

int runDisplaysCommand(int argc, char** argv) {
    std::optional<std::string> display;
    std::optional<Kaldrevian::DisplayFitRequest> fit;
    // parseFit runs inside the try as well, so a bad --fit value ends in the same usage message as
    // an unknown option.
    try {
        auto args = CommandArguments::parse(displaysRole, argc, argv);
        // Comes before the display is looked up, so --help works where no X display is set.
        if (args.help) return printHelp(displaysRole);
        display = args.value("--display");
        // --display wins over the environment, and an empty DISPLAY counts as unset.
        if (!display)
            if (const char* d = std::getenv("DISPLAY"); d && *d) display = std::string(d);
        if (!display) throw UsageError("no X display: set DISPLAY or pass --display NAME");
        if (auto f = args.value("--fit")) fit = parseFit(*f);
    } catch (const UsageError& e) {
        return usageFailure(displaysRole, e.what());
    }
    auto backend = Kaldrevian::makeXRandRDisplayBackend(display);
    const auto displays = backend->displays();
    if (displays.empty()) {
        std::fprintf(stderr, "zorvik displays: the X display %s shows no displays (or cannot be opened)\n", display->c_str());
        return 1;
    }
    if (fit) {
        const auto size = Kaldrevian::VirtualDesktopSize::fitting(*fit);
        // No virtual size is an answer, not a failure: the displays are still listed and the
        // status stays 0.
        std::printf("%s\n", size ? fmt::format("virtual size {}x{}", size->width, size->height).c_str() : "virtual size none");
    }
    for (const auto& d : displays) {
        std::printf("display %u %s %s %s vendor 0x%04X scale %lld\n", d.id, d.outputName.empty() ? "-" : d.outputName.c_str(),
                    d.online ? "online" : "offline", d.active ? "active" : "inactive", d.vendor, (long long)d.scale);
        // The current mode is recognised by its id; a display without one gets no "*".
        for (const auto& m : d.modes)
            std::printf("  %s%s\n", modeText(m).c_str(), d.currentMode && d.currentMode->id == m.id ? " *" : "");
        if (fit) {
            // Asked anew for each display, so one request can give different modes on different
            // displays.
            const auto chosen = Kaldrevian::DesktopDisplayFit::preferredMode(*backend, *fit, d.id, false);
            std::printf("  chosen %s\n", chosen ? modeText(*chosen).c_str() : "mode none");
        }
    }
    return 0;
}

} // namespace Zorvik
