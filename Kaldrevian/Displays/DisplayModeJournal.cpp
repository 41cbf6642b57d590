#include "Kaldrevian/Displays/DisplayModeJournal.h"
#include "Kaldrevian/Displays/DisplayBackend.h"
#include "Platform/Core/Json.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/SecureFile.h"

#include <system_error>

namespace Kaldrevian {
namespace {

constexpr std::size_t journalLimit = 4096;

const Platform::Log& journalLog() {
    static const Platform::Log log("com.telvorani.kaldrevian.agent", "DisplayPreparation");
    return log;
}

Platform::Json::Value modeValue(const DesktopMode& m) {
    auto v = Platform::Json::Value::object();
    v.set("id", m.id);
    v.set("width", m.width);
    v.set("height", m.height);
    v.set("pixelWidth", m.pixelWidth);
    v.set("pixelHeight", m.pixelHeight);
    return v;
}

std::optional<std::int64_t> integer(const Platform::Json::Value& v, std::string_view key) {
    const auto* f = v.find(key);
    if (!f || f->kind() != Platform::Json::Value::Kind::int64) return std::nullopt;
    return f->asInt64();
}

std::optional<DesktopMode> modeOf(const Platform::Json::Value* v) {
    if (!v || !v->isObject()) return std::nullopt;
    const auto id = integer(*v, "id"), w = integer(*v, "width"), h = integer(*v, "height"),
               pw = integer(*v, "pixelWidth"), ph = integer(*v, "pixelHeight");
    if (!id || !w || !h || !pw || !ph || *id < INT32_MIN || *id > INT32_MAX) return std::nullopt;
    return DesktopMode{std::int32_t(*id), *w, *h, *pw, *ph};
}

const char* recoveryWord(DisplayModeJournal::Recovery r) {
    using R = DisplayModeJournal::Recovery;
    switch (r) {
    case R::nothing: return "nothing";
    case R::restored: return "restored";
    case R::changedSince: return "changed_since";
    case R::displayGone: return "display_gone";
    case R::failed: return "failed";
    }
    return "failed";
}

} // namespace

const std::filesystem::path& DisplayModeJournal::file() const {
    if (file_.empty()) file_ = folder_ / "fitted-mode.json";
    return file_;
}

bool DisplayModeJournal::write(const Entry& e) {
    auto v = Platform::Json::Value::object();
    v.set("display", std::int64_t(e.display));
    v.set("outputName", e.outputName);
    v.set("original", modeValue(e.original));
    v.set("applied", modeValue(e.applied));
    const std::string text = Platform::Json::write(v);
    try {
        Platform::Files::ensurePrivateDirectory(folder_);
        Platform::Files::writeFileAtomically(file(), Platform::view(text));
        return true;
    } catch (const std::exception& error) {
        journalLog().error("fit_journal_unwritten", {Platform::Log::pub("error", std::string(error.what()))});
        return false;
    }
}

void DisplayModeJournal::clear() {
    std::error_code ec;
    std::filesystem::remove(file(), ec);
    if (ec) journalLog().error("fit_journal_not_removed", {Platform::Log::pub("error", ec.message())});
}

std::optional<DisplayModeJournal::Entry> DisplayModeJournal::read() {
    std::optional<Bytes> bytes;
    try {
        bytes = Platform::Files::readPrivateFile(file(), journalLimit);
    } catch (const std::exception& error) {
        journalLog().error("fit_journal_unreadable", {Platform::Log::pub("error", std::string(error.what()))});
        return std::nullopt;
    }
    if (!bytes) return std::nullopt;
    std::optional<Entry> entry;
    try {
        const auto v = Platform::Json::parse(*bytes);
        const auto display = v.isObject() ? integer(v, "display") : std::nullopt;
        const auto* name = v.isObject() ? v.find("outputName") : nullptr;
        const auto original = v.isObject() ? modeOf(v.find("original")) : std::nullopt;
        const auto applied = v.isObject() ? modeOf(v.find("applied")) : std::nullopt;
        if (display && *display > 0 && *display <= INT64_C(0xFFFFFFFF) && name && name->isString() && original && applied)
            entry = Entry{std::uint32_t(*display), name->asString(), *original, *applied};
    } catch (const std::exception&) {
        entry.reset();
    }
    if (!entry) {
        journalLog().error("fit_journal_unreadable", {Platform::Log::pub("error", std::string("not a journal entry"))});
        clear();
    }
    return entry;
}

DisplayModeJournal::Recovery DisplayModeJournal::recover(DisplayBackend& backend) {
    const auto entry = read();
    if (!entry) return Recovery::nothing;
    Recovery result = Recovery::failed;
    const auto st = backend.display(entry->display);
    if (!st || !st->online) {
        result = Recovery::displayGone;
    } else if (st->outputName != entry->outputName || !st->currentMode ||
               DisplayModeSize::of(*st->currentMode) != DisplayModeSize::of(entry->applied) ||
               st->currentMode->id != entry->applied.id) {
        result = Recovery::changedSince;
    } else {
        // The same mode object when the server still has it, else one of the same sizes.
        std::optional<DesktopMode> target;
        for (const auto& m : st->modes)
            if (m == entry->original) target = m;
        if (!target)
            for (const auto& m : st->modes)
                if (!target && DisplayModeSize::of(m) == DisplayModeSize::of(entry->original)) target = m;
        if (target && !backend.setMode(entry->display, target->id)) result = Recovery::restored;
    }
    journalLog().notice("fit_journal_recovery", {Platform::Log::pub("result", std::string(recoveryWord(result))),
                                                 Platform::Log::pub("display", std::int64_t(entry->display))});
    // A display that is not here now may come back before the next start.
    if (result != Recovery::displayGone && result != Recovery::failed) clear();
    return result;
}

} // namespace Kaldrevian
