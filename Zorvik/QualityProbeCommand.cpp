#include "Zorvik/QualityProbeCommand.h"
#include "Zorvik/CommandLine.h"
#include "Platform/X11/ScreenCapture.h"
#include "ZorvikHEVCQuality/ZorvikHEVCQuality.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <optional>
#include <regex>
#include <thread>

namespace Zorvik {
namespace {

namespace Q = ZorvikHEVCQuality;
namespace SC = Platform::ScreenCapture;

const CommandRole probeRole{
    "quality-probe",
    "[--display NAME] [--edges 960,1280] [--fps 60] [--bitrate 8000000] [--speed] [--rate-window]",
    "Captures four frames of the main display about 16 ms apart and measures how the HEVC encoder would reproduce "
    "them at each candidate long edge: one JSON line per edge with \"edge\", \"mse\", \"edgeMSE\", \"wireBytes\", "
    "\"encodeUS\" and \"decodeUS\".",
    {{"--display", "NAME", "the X display to capture", "$DISPLAY"},
     {"--edges", "LIST", "two or three long edges in pixels, 960...4096", "960,1280"},
     {"--fps", "N", "the stream's frame rate, 15...120", "60"},
     {"--bitrate", "BPS", "the stream's bit rate, 1000000...30000000", "8000000"},
     {"--speed", "", "ask the encoder to favour speed over quality", ""},
     {"--rate-window", "", "also cap the data per one-second window", ""}}};

std::vector<std::int64_t> parseEdges(const std::string& text) {
    static const std::regex form(R"(\d{1,5}(,\d{1,5}){0,3})");
    if (!std::regex_match(text, form)) throw UsageError("--edges wants numbers separated by commas, not \"" + text + "\"");
    std::vector<std::int64_t> edges;
    for (std::size_t at = 0; at <= text.size();) {
        const auto comma = text.find(',', at);
        edges.push_back(std::stoll(text.substr(at, comma == std::string::npos ? std::string::npos : comma - at)));
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    return edges;
}

std::int64_t nowUS() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

} // namespace

int runQualityProbeCommand(int argc, char** argv) {
    std::vector<std::int64_t> edges{960, 1280};
    long fps = 60, bitrate = 8'000'000;
    bool speed = false, rateWindow = false;
    std::optional<std::int64_t> budgetUS;
    try {
        auto args = CommandArguments::parse(probeRole, argc, argv);
        if (args.help) return printHelp(probeRole);
        // Checks of what is measured give it a longer budget, so that a loaded
        // machine does not fail them; the one second is the benchmark's to measure.
        if (const char* text = std::getenv("ZORVIK_QUALITY_PROBE_BUDGET_MS"); text && *text) {
            static const std::regex form(R"([1-9]\d{0,5})");
            if (!std::regex_match(text, form))
                throw UsageError(std::string("ZORVIK_QUALITY_PROBE_BUDGET_MS wants milliseconds, 1...999999, not \"") + text + "\"");
            budgetUS = std::stoll(text) * 1000;
        }
        if (auto d = args.value("--display")) SC::setServerName(*d);
        else if (const char* env = std::getenv("DISPLAY"); !env || !*env)
            throw UsageError("no X display: set DISPLAY or pass --display NAME");
        if (auto e = args.value("--edges")) edges = parseEdges(*e);
        if (auto f = args.number("--fps", 1, 1000)) fps = *f;
        if (auto b = args.number("--bitrate", 1, 1'000'000'000)) bitrate = *b;
        speed = args.has("--speed");
        rateWindow = args.has("--rate-window");
    } catch (const UsageError& e) {
        return usageFailure(probeRole, e.what());
    }

    const auto content = SC::getShareableContent(false, true);
    const auto mainID = SC::mainDisplayID();
    const SC::Display* display = nullptr;
    for (const auto& d : content.displays)
        if (!display || d.displayID == mainID) display = &d;
    if (!display) {
        std::fprintf(stderr, "zorvik quality-probe: the X display shows no displays (or cannot be opened)\n");
        return 1;
    }
    const int width = display->width, height = display->height;
    SC::RawGrabber grabber(int(display->frame.x), int(display->frame.y), width, height);
    std::vector<Q::QualityPixel> images;
    std::vector<std::int64_t> timestamps;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(16));
        const std::uint8_t* pixels = grabber.grab();
        timestamps.push_back(nowUS());
        auto picture = Q::QualityPicture::allocate(Q::PictureFormat::bgra, width, height);
        auto& plane = picture->planes[0];
        for (int y = 0; y < height; ++y)
            std::memcpy(plane.data + std::size_t(y) * plane.stride, pixels + std::size_t(y) * width * 4, std::size_t(width) * 4);
        images.push_back(std::move(picture));
    }

    Q::ZorvikHEVCQualityProbe probe(budgetUS.value_or(Q::WindowHooks{}.budgetUS));
    std::promise<Q::ZorvikHEVCQualityProbe::Result> done;
    auto answer = done.get_future();
    probe.measureImages(std::move(images), std::move(timestamps), edges, fps, bitrate, rateWindow, speed, probe.generationToken(),
                        [&done](Q::ZorvikHEVCQualityProbe::Result r) { done.set_value(std::move(r)); });
    // The measurement bounds itself to its budget; this only guards the wait.
    const auto guard = std::chrono::seconds(30) + std::chrono::microseconds(budgetUS.value_or(0));
    if (answer.wait_for(guard) != std::future_status::ready) {
        probe.cancel();
        std::fprintf(stderr, "measurement failed\n");
        return 1;
    }
    const auto result = answer.get();
    if (!result) {
        std::fprintf(stderr, "measurement failed\n");
        return 1;
    }
    if (result->empty()) {
        std::fprintf(stderr, "measurement refused\n");
        return 1;
    }
    for (const auto& m : *result)
        std::printf("%s\n", fmt::format(R"({{"edge":{},"mse":{},"edgeMSE":{},"wireBytes":{},"encodeUS":{},"decodeUS":{}}})", m.edge,
                                        m.mse, m.edgeMSE, m.wireBytes, m.encodeUS, m.decodeUS)
                                .c_str());
    return 0;
}

} // namespace Zorvik
