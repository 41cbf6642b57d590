/*
 * Records what happens in remote, file, playback and download flows, keeps it apart by account and
 * uploads what the user's choice allows. An event goes into a short recent list, and from there a
 * failed remote or file flow is written up as a redacted failure log. Events that may be sent also
 * enter a queue, which is saved in the defaults and emptied by one background coroutine. Entry
 * points refresh the owner first, since a change of account empties the lists and makes a new
 * generation. The coroutine compares that generation after its waits and stops when it is no
 * longer its own.
 */
#include "Kaldrevian/Diagnostics/OperationalDiagnostics.h"
#include "Platform/Core/Bytes.h"

#include "Kaldrevian/Account/CloudAccount.h"

#include "Platform/Core/Clock.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/RunLoop.h"
#include "Platform/Core/Settings.h"
#include <sys/utsname.h>
#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cmath>
#include <ctime>
#include <mutex>
#include <set>

namespace Kaldrevian {

using Platform::Json::Value;
using Flow = OperationalDiagnostics::Flow;
using FlowEvent = OperationalDiagnostics::FlowEvent;

namespace {

// The ceiling for a reported duration: 24 × 3600 × 1000 ms.
constexpr std::int64_t oneDayMS = 86'400'000;
constexpr std::size_t usageBatch = 24;

// The cast to unsigned char is needed because tolower is undefined for negative values, which a
// plain char can have.
std::string lowerUUID() {
    std::string s = Platform::UUID::random().uuidString();
    for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::int64_t unixSeconds() { return std::int64_t(std::trunc(Platform::wallSecondsSince1970())); }

// "occurredAt" as an integer; 0 when missing or not one.
std::int64_t occurredAt(const Value& record) {
    // The 0 has an effect in the age filters: such a record counts as older than the retention
    // time and is dropped there.
    const Value* v = record.find("occurredAt");
    return v && v->kind() == Value::Kind::int64 ? v->asInt64() : 0;
}

// This member divides the records into two kinds. One with a cause is sent alone as a connection
// failure; those without travel together as usage events, and are not sent at all while sharing is
// off.
bool hasCause(const Value& record) { return record.isObject() && record.find("cause") != nullptr; }

std::optional<std::string> textMember(const Value& record, std::string_view key) {
    const Value* v = record.find(key);
    if (v && v->isString()) return v->asString();
    return std::nullopt;
}

std::optional<std::string> bundleText(const char* key) {
    const Value* v = Platform::InfoPlist::main().value(key);
    if (v && v->isString()) return v->asString();
    return std::nullopt;
}

// Accepts 1 to 24 digits and dots. "1.4.57" passes; "1.4b", an empty text and one of 25 characters
// do not.
bool isBuildText(const std::string& s) {
    return !s.empty() && s.size() <= 24 && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

// Compares with the output of name(), so the spelling is kept in one place. The array has to list
// every enumerator: one left out can be written but not read back, as its text gives nullopt.
template <class E, std::size_t N> std::optional<E> lookup(std::string_view raw, const std::array<E, N>& cases) {
    for (E e : cases)
        if (OperationalDiagnostics::name(e) == raw) return e;
    return std::nullopt;
}

// Returns a reference, so that the same slot serves for setting and reading. Being a local static
// it is ready at first use, whatever the order in which other globals are built.
Platform::UserDefaults*& sharedDefaults() {
    static Platform::UserDefaults* d = nullptr;
    return d;
}

// Cuts a text to at most `limit` bytes, keeping its first line and its end.
std::string capped(const std::string& text, std::size_t limit) {
    // With a limit of 100 and a first line of 40 bytes, the head takes 45, as the ellipsis is 3
    // bytes in UTF-8 with a line break on either side, and the last 55 bytes of the text follow. A
    // text without a line break gets the 5-byte mark alone as its head.
    if (text.size() <= limit) return text;
    const std::size_t firstEnd = text.find('\n');
    const std::string head = text.substr(0, firstEnd == std::string::npos ? 0 : firstEnd) + "\n…\n";
    // A first line that fills the limit by itself leaves no room for the end. This return also
    // keeps the subtraction below from wrapping around.
    if (head.size() >= limit) return head.substr(0, limit);
    std::size_t from = text.size() - (limit - head.size());
    // Start on a character of its own, not inside one.
    while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
    return head + text.substr(from);
}

} // namespace

// ---- names ----

std::string OperationalDiagnostics::name(Flow::Feature f) {
    // There is no default branch, so a compiler that checks switches can point out an enumerator
    // that was forgotten. The return after the switch serves values outside the enumeration.
    switch (f) {
    case Flow::Feature::remote: return "remote";
    case Flow::Feature::files: return "files";
    case Flow::Feature::playback: return "playback";
    case Flow::Feature::download: return "download";
    }
    return "remote";
}

std::string OperationalDiagnostics::name(Flow::Route r) {
    switch (r) {
    case Flow::Route::account: return "account";
    case Flow::Route::code: return "code";
    case Flow::Route::legacy: return "legacy";
    case Flow::Route::mac: return "mac";
    case Flow::Route::cloud: return "cloud";
    case Flow::Route::local: return "local";
    case Flow::Route::unknown: return "unknown";
    }
    return "unknown";
}

std::string OperationalDiagnostics::name(Flow::Phase p) {
    switch (p) {
    case Flow::Phase::start: return "start";
    case Flow::Phase::route: return "route";
    case Flow::Phase::approval: return "approval";
    case Flow::Phase::negotiation: return "negotiation";
    case Flow::Phase::transport: return "transport";
    case Flow::Phase::capture: return "capture";
    case Flow::Phase::active: return "active";
    case Flow::Phase::seek: return "seek";
    case Flow::Phase::transfer: return "transfer";
    case Flow::Phase::unknown: return "unknown";
    }
    return "unknown";
}

std::string OperationalDiagnostics::name(FlowEvent e) {
    // Some texts differ from the enumerators, such as "route_ready" for routeReady. They go into
    // stored and sent records, so a new spelling would not match records that were saved earlier.
    switch (e) {
    case FlowEvent::start: return "start";
    case FlowEvent::routeReady: return "route_ready";
    case FlowEvent::negotiating: return "negotiating";
    case FlowEvent::connected: return "connected";
    case FlowEvent::firstFrame: return "first_frame";
    case FlowEvent::reconnecting: return "reconnecting";
    case FlowEvent::failed: return "failed";
    case FlowEvent::ended: return "ended";
    case FlowEvent::ready: return "ready";
    case FlowEvent::seek: return "seek";
    case FlowEvent::seekReady: return "seek_ready";
    case FlowEvent::seekFailed: return "seek_failed";
    case FlowEvent::paused: return "paused";
    case FlowEvent::completed: return "completed";
    case FlowEvent::cancelled: return "cancelled";
    }
    return "start";
}

template <> std::optional<Flow::Feature> OperationalDiagnostics::from(std::string_view raw) {
    using F = Flow::Feature;
    return lookup(raw, std::array{F::remote, F::files, F::playback, F::download});
}
template <> std::optional<Flow::Route> OperationalDiagnostics::from(std::string_view raw) {
    using R = Flow::Route;
    return lookup(raw, std::array{R::account, R::code, R::legacy, R::mac, R::cloud, R::local, R::unknown});
}
template <> std::optional<Flow::Phase> OperationalDiagnostics::from(std::string_view raw) {
    using P = Flow::Phase;
    return lookup(raw, std::array{P::start, P::route, P::approval, P::negotiation, P::transport, P::capture, P::active, P::seek,
                                  P::transfer, P::unknown});
}
template <> std::optional<FlowEvent> OperationalDiagnostics::from(std::string_view raw) {
    using E = FlowEvent;
    return lookup(raw, std::array{E::start, E::routeReady, E::negotiating, E::connected, E::firstFrame, E::reconnecting, E::failed,
                                  E::ended, E::ready, E::seek, E::seekReady, E::seekFailed, E::paused, E::completed, E::cancelled});
}

// ---- the instance ----

void OperationalDiagnostics::useDefaults(Platform::UserDefaults* defaults) { sharedDefaults() = defaults; }

OperationalDiagnostics& OperationalDiagnostics::shared() {
    // The defaults are read once, when the first call builds the object; a useDefaults() after
    // that no longer changes them. The object is never deleted, so a worker still suspended at
    // exit does not meet a destroyed instance.
    static OperationalDiagnostics* d = new OperationalDiagnostics(sharedDefaults());
    return *d;
}

OperationalDiagnostics::OperationalDiagnostics(Platform::UserDefaults* defaults) : defaults_(defaults) {
    // The parameter hides the method of the same name, hence the "this->". The method also turns a
    // null pointer into the standard defaults.
    lastFailureLog = this->defaults().string(failureLogKey);
    // Sharing is an opt-in: with no stored value it is off.
    sharing = this->defaults().boolean(sharingKey).value_or(false);
}

OperationalDiagnostics::~OperationalDiagnostics() {
    // Dropped before anything else: sinks and the worker hold this weakly and test it before they
    // touch the object, so from here on they leave it alone.
    alive_.reset();
    cancelWorker();
}

Platform::UserDefaults& OperationalDiagnostics::defaults() const {
    return defaults_ ? *defaults_ : Platform::UserDefaults::standard();
}

std::optional<std::string> OperationalDiagnostics::accountOwner() const {
    // The account is held weakly. A missing account and one without a credential both give "no
    // owner", which is a state of its own and not an error.
    auto a = account.lock();
    if (!a || !a->credential.get()) return std::nullopt;
    return a->credential.get()->userId;
}

bool OperationalDiagnostics::signedIn() const {
    auto a = account.lock();
    return a && a->isSignedIn();
}

void OperationalDiagnostics::cancelWorker() {
    // Cancelling only asks the coroutine to end; it may still be suspended when the handle is
    // gone. A new worker can be started at once, and the new generation set by the callers keeps
    // the old one from acting beside it.
    if (worker) worker->cancel();
    worker.reset();
}

void OperationalDiagnostics::pushRecent(EventRecord record) {
    auto list = recent.get();
    list.push_back(std::move(record));
    // The oldest records are at the front, so the excess is cut there and the newest recentLimit
    // stay.
    if (list.size() > recentLimit) list.erase(list.begin(), list.end() - std::ptrdiff_t(recentLimit));
    recent = std::move(list);
}

// 1.
void OperationalDiagnostics::refreshOwner() {
    const auto next = accountOwner();
    if (next == owner) return;
    // Read before the queue is cleared: persistPending() removes this key when the queue is empty,
    // and the new owner's saved records would be lost before restore() could see them.
    const auto stored = defaults().value(pendingKey);
    owner = next;
    pending.clear();
    persistPending();
    recent = std::vector<EventRecord>{};
    cancelWorker();
    generation = Platform::UUID::random();
    if (owner) restore(stored);
}

// 2.
void OperationalDiagnostics::recordFlowEvent(FlowEvent event, const Flow& flow, std::optional<std::int64_t> elapsedMs) {
    refreshOwner();
    // A flow carries the owner it began with. One that started under account A and reports after a
    // change to B is dropped, so A's activity never lands in B's lists.
    if (flow.owner != owner) return;
    std::int64_t elapsed = 0;
    if (elapsedMs) elapsed = *elapsedMs;
    else elapsed = std::int64_t(std::trunc(std::max(0.0, Platform::uptimeSeconds() - flow.started) * 1000.0));
    // Also bounds a duration handed in by the caller: -5 becomes 0, and two days become one.
    elapsed = std::clamp<std::int64_t>(elapsed, 0, oneDayMS);
    const auto build = bundleText("CFBundleVersion");
    Value r = Value::object();
    r.set("id", lowerUUID());
    r.set("flow", flow.id);
    r.set("event", name(event));
    r.set("feature", name(flow.feature));
    r.set("route", name(flow.route));
    r.set("phase", name(flow.phase));
    r.set("build", build && isBuildText(*build) ? *build : std::string("0"));
    r.set("elapsedMs", elapsed);
    r.set("occurredAt", unixSeconds());
    // Stored before the failure is written up, because logViewerFailure() reads this list and the
    // log should end with the failed event itself. A copy goes in, as the record may still be
    // moved into the queue below.
    pushRecent(r);
    if (event == FlowEvent::failed && (flow.feature == Flow::Feature::remote || flow.feature == Flow::Feature::files))
        logViewerFailure(flow);
    // The recent list is filled in any case; the queue, and with it the upload, needs both the
    // opt-in and a signed-in account.
    if (sharing.get() && signedIn()) append(std::move(r));
}

// 3.
std::function<void(const OperationalDiagnostics::EventRecord&)> OperationalDiagnostics::eventSink() {
    refreshOwner();
    const auto remembered = owner;
    // The returned function can outlive this object, so it tests this weak pointer before it uses
    // any member.
    std::weak_ptr<bool> alive = alive_;
    return [this, alive, remembered](const EventRecord& given) {
        if (!alive.lock()) return;
        refreshOwner();
        // A sink belongs to the account that was current when it was made. If there was none, it
        // drops whatever it is given, even after a later sign-in.
        if (!remembered || !owner || *remembered != *owner) return;
        if (!signedIn() || !given.isObject()) return;
        Value record = given;
        // The id, time and build are set here over anything the caller supplied. The id matters
        // later: the worker removes sent records from the queue by it.
        record.set("id", lowerUUID());
        record.set("occurredAt", unixSeconds());
        record.set("build", bundleText("CFBundleVersion").value_or("0"));
        if (!sharing.get()) {
            // Without the opt-in only the reduced form may leave the machine; a
            // record that has none is not queued at all.
            auto reduced = reducedEvent(record);
            if (!reduced) return;
            record = std::move(*reduced);
        }
        append(std::move(record));
    };
}

// 4.
std::string OperationalDiagnostics::systemText() {
    utsname u{};
    if (::uname(&u) != 0) return "Linux 0.0.0";
    int parts[3] = {0, 0, 0};
    const char* p = u.release;
    // Reads up to three numbers and leaves the rest at 0. "6.8.0-45-generic" gives 6.8.0, and
    // "6.8-rc1" stops at the dash and gives 6.8.0 as well. strtol moves p behind the digits, and
    // the digit test before it keeps signs and spaces out.
    for (int i = 0; i < 3; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(*p))) break;
        parts[i] = int(std::strtol(p, const_cast<char**>(&p), 10));
        if (*p != '.') break;
        ++p;
    }
    return std::string(u.sysname) + " " + std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2]);
}

std::string OperationalDiagnostics::header() {
    const std::time_t now = std::time_t(unixSeconds());
    char stamp[32] = {};
    std::tm tm{};
    // Converts to UTC, which the "Z" in the format promises, and writes into the local tm instead
    // of the buffer that gmtime shares. The stamp takes 20 characters and the closing null, so 32
    // bytes are enough.
    gmtime_r(&now, &tm);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
    // The running program's own version, also where the main property list is another's.
    auto version = [](const char* key) {
        if (auto text = bundleText(key)) return *text;
        return Platform::InfoPlist::installed().string(key).value_or("?");
    };
    return "Zorvik " + version("CFBundleShortVersionString") + " (" + version("CFBundleVersion") + ") | " + systemText() + " | " +
           stamp;
}

void OperationalDiagnostics::storeFailureLog(const std::string& text) {
    // The order counts. Redaction comes before the cut, since a cut could remove a "token=" and
    // leave its value without the key that marks it. The header is put in front before the cut
    // too, so the limit covers it, and as the first line it is what capped() keeps.
    const std::string full = capped(header() + "\n" + DiagnosticRedaction::apply(text), failureLogLimit);
    lastFailureLog = full;
    defaults().set(failureLogKey, Value(full));
}

// 5.
void OperationalDiagnostics::logViewerFailure(const Flow& flow, const std::optional<std::string>& cause) {
    // Without a session tag the first 8 characters of the flow's id stand in; a shorter id is
    // taken whole.
    const std::string tag = flow.sessionTag.value_or(flow.id.substr(0, 8));
    std::string text = "attempt=" + tag + " role=viewer target=" + flow.target + " route=" + name(flow.route);
    for (const auto& r : recent.get()) {
        // The list holds events of several flows, so the attempt's own are picked by id, oldest
        // first. One of them becomes a line such as "+2345ms failed phase=transport"; a record
        // that lacks one of these members is passed over.
        if (textMember(r, "flow") != flow.id) continue;
        const Value* elapsed = r.find("elapsedMs");
        const auto event = textMember(r, "event");
        const auto phase = textMember(r, "phase");
        if (!elapsed || elapsed->kind() != Value::Kind::int64 || !event || !phase) continue;
        text += "\n+" + std::to_string(elapsed->asInt64()) + "ms " + *event + " phase=" + *phase;
    }
    // A cause given by the caller wins over the evidence carried by the flow; the two are not
    // combined.
    if (cause) text += "\n" + *cause;
    else if (flow.peerEvidence) text += "\n" + *flow.peerEvidence;
    storeFailureLog(text);
}

// 6.
std::vector<OperationalDiagnostics::EventRecord> OperationalDiagnostics::supportEvents() {
    refreshOwner();
    // The recent list is limited by count and not by age, so old records are left out here, at
    // reading time. One exactly at the border is still included.
    const std::int64_t since = unixSeconds() - retentionSeconds;
    std::vector<EventRecord> out;
    for (const auto& r : recent.get())
        if (occurredAt(r) >= since) out.push_back(r);
    return out;
}

// 7.
void OperationalDiagnostics::clearAccountData() {
    defaults().remove(failureLogKey);
    lastFailureLog = std::nullopt;
    // Reset before persistPending(), which then removes the stored queue. If the account is in
    // fact still signed in, the next refreshOwner() sees a change, but finds nothing left to
    // restore.
    owner.reset();
    pending.clear();
    persistPending();
    recent = std::vector<EventRecord>{};
    cancelWorker();
    generation = Platform::UUID::random();
}

// 8.
void OperationalDiagnostics::setSharing(bool on) {
    defaults().set(sharingKey, Value(on));
    sharing = on;
    // Switching on leaves the queue as it is. The steps below are for switching off, when full
    // records may already be waiting.
    if (on) return;
    // The running worker may hold full records for its next request, so it is stopped before the
    // queue is rewritten. The restart at the end also depends on this, as startUploadWorker() does
    // nothing while a worker is set.
    cancelWorker();
    generation = Platform::UUID::random();
    std::vector<EventRecord> reduced;
    // Records with a cause shrink to their reduced form, while usage events have none and fall out
    // of the queue.
    for (const auto& r : pending)
        if (auto small = reducedEvent(r)) reduced.push_back(std::move(*small));
    pending = std::move(reduced);
    persistPending();
    startUploadWorker();
}

// ---- the upload queue ----

void OperationalDiagnostics::persistPending() {
    // A stored queue thus has an owner and at least one event. Removing the key, instead of
    // writing an empty list, also clears what an earlier owner left.
    if (!owner || pending.empty()) {
        defaults().remove(pendingKey);
        return;
    }
    Value stored = Value::object();
    stored.set("owner", *owner);
    Value events = Value::array();
    for (const auto& r : pending) events.push(r);
    stored.set("events", std::move(events));
    try {
        // The bytes are read back as Base64 text by restore(), so the two methods have to change
        // together.
        defaults().setData(pendingKey, Platform::Json::writeBytes(stored));
    } catch (const std::exception&) {
        // The queue stays in memory; a stored form that could not be written must not stay behind.
        defaults().remove(pendingKey);
    }
}

void OperationalDiagnostics::append(EventRecord record) {
    pending.push_back(std::move(record));
    // When full, the queue gives up its oldest records in favour of the new one.
    if (pending.size() > pendingLimit) pending.erase(pending.begin(), pending.end() - std::ptrdiff_t(pendingLimit));
    // Saved before the worker starts, so a record is already on file during the 5 s in which the
    // worker only waits.
    persistPending();
    startUploadWorker();
}

void OperationalDiagnostics::restore(const std::optional<Value>& stored) {
    if (!stored || !stored->isString()) return;
    const auto bytes = Platform::base64Decode(stored->asString());
    if (!bytes) return;
    Value v;
    try {
        v = Platform::Json::parse(*bytes);
    } catch (const std::exception&) {
        return;
    }
    // The owner is stored with the events and must match the current one. The check is all or
    // nothing: a wrong shape, another owner or a single event that is no object, and nothing is
    // restored.
    const Value* storedOwner = v.isObject() ? v.find("owner") : nullptr;
    const Value* events = v.isObject() ? v.find("events") : nullptr;
    if (!storedOwner || !storedOwner->isString() || !owner || storedOwner->asString() != *owner || !events || !events->isArray())
        return;
    for (const auto& e : events->asArray())
        if (!e.isObject()) return;
    const std::int64_t since = unixSeconds() - retentionSeconds;
    std::vector<EventRecord> kept;
    for (const auto& e : events->asArray()) {
        std::optional<EventRecord> r = e;
        // The switch may have been turned off since the queue was saved, so the present setting
        // decides: usage events drop out, and those with a cause are reduced.
        if (!sharing.get()) r = reducedEvent(e);
        if (r && occurredAt(*r) >= since) kept.push_back(std::move(*r));
    }
    if (kept.size() > pendingLimit) kept.erase(kept.begin(), kept.end() - std::ptrdiff_t(pendingLimit));
    pending = std::move(kept);
    // Needed because refreshOwner() has already removed the stored form; without it the restored
    // records would exist in memory alone.
    persistPending();
}

std::optional<OperationalDiagnostics::EventRecord> OperationalDiagnostics::reducedEvent(const EventRecord& record) {
    if (!record.isObject()) return std::nullopt;
    const Value* id = record.find("id");
    const Value* at = record.find("occurredAt");
    const Value* build = record.find("build");
    // All four members are required, and a record that lacks one has no reduced form. Reducing a
    // reduced record gives the same record again, so it does no harm that restore() may do it a
    // second time.
    if (!record.find("cause") || !id || !at || !build) return std::nullopt;
    Value r = Value::object();
    r.set("id", *id);
    r.set("occurredAt", *at);
    r.set("build", *build);
    // A fixed text replaces the original cause, so the details in it are not carried over.
    r.set("cause", "unexpected_end");
    return r;
}

void OperationalDiagnostics::startUploadWorker() {
    // Keeps it to one worker at a time. The handle stays set until the worker's own stop() or
    // cancelWorker() clears it, and until then later records simply join the queue that the
    // running worker reads.
    if (worker || pending.empty()) return;
    worker = Platform::spawn(work(alive_, this, generation), [](std::exception_ptr failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const Platform::CancellationError&) {
            // Cancelled by an owner change, a sign-out or the switch: nothing to report.
        } catch (const std::exception& e) {
            Platform::Log("com.telvorani.kaldrevian.agent", "Diagnostics").error("diagnostics_upload_ended", {Platform::Log::pub("error", e.what())});
        }
    });
}

namespace {

// A refusal the service will repeat for the same records: they are dropped
// so that one record cannot hold back every later one for a day.
bool refusedForGood(const std::exception_ptr& failure) {
    // Rethrowing is how the type behind an exception_ptr is found out. Only the four statuses
    // below count as final; others, such as 401 or 500, and failures without a status leave the
    // records in the queue for another try.
    try {
        std::rethrow_exception(failure);
    } catch (const CloudAPIError& e) {
        const auto status = e.status();
        return status && (*status == 400 || *status == 404 || *status == 413 || *status == 422);
    } catch (...) {
        return false;
    }
}

} // namespace

// 5 of the queue.
Platform::Task<void> OperationalDiagnostics::work(std::weak_ptr<bool> alive, OperationalDiagnostics* self, Platform::UUID generation) {
    int failures = 0;
    // The wait lets records gather, so that a burst of events can go out in one request.
    co_await Platform::sleep(Platform::seconds(5));
    for (;;) {
        auto stop = [&] {
            // Clears the handle so that a later append can start a new worker. With another
            // generation the handle belongs to a successor and must be left alone.
            if (alive.lock() && self->generation == generation) self->worker.reset();
        };
        // 2.
        if (!alive.lock() || co_await Platform::isCancelled() || self->generation != generation || self->pending.empty() ||
            !self->signedIn() || self->accountOwner() != self->owner) {
            stop();
            co_return;
        }
        // 3.
        const std::int64_t since = unixSeconds() - retentionSeconds;
        // Done before every request, as records can grow too old while the worker waits between
        // attempts.
        std::erase_if(self->pending, [since](const Value& r) { return occurredAt(r) < since; });
        self->persistPending();
        // 4.
        if (self->pending.empty()) {
            stop();
            co_return;
        }
        // 5.
        std::vector<Value> sent;
        std::string path;
        Value body;
        // The front of the queue decides the kind of request, which keeps the order. With U for
        // usage and C for a cause, the queue U U C U takes three requests: both U together, then C
        // alone, then the last U.
        if (hasCause(self->pending.front())) {
            sent.push_back(self->pending.front());
            path = "/v1/connection-failures";
            body = sent.front();
        } else {
            for (const auto& r : self->pending) {
                if (hasCause(r) || sent.size() == usageBatch) break;
                sent.push_back(r);
            }
            path = "/v1/usage";
            Value events = Value::array();
            for (const auto& r : sent) events.push(r);
            body = Value::object();
            body.set("events", std::move(events));
        }
        // The strong pointer keeps the account alive while the request is suspended. signedIn()
        // was true just above with no suspension since.
        auto account = self->account.lock();
        std::exception_ptr failure;
        ++self->requestsInFlight_;
        try {
            co_await account->request(path, "POST", body);
        } catch (...) {
            // co_await is not allowed inside a catch block, so the exception is kept and dealt
            // with after it.
            failure = std::current_exception();
        }
        // Released here so that the long sleeps below do not keep the account alive.
        account.reset();
        if (alive.lock()) --self->requestsInFlight_;
        // Anything may have changed during the request, including the end of this object, so
        // everything is tested again before the queue is touched. On a mismatch the coroutine just
        // returns, as the handle is no longer its to clear.
        const bool current = alive.lock() && !(co_await Platform::isCancelled()) && self->generation == generation;
        if (!current) co_return;
        // 6, and a refusal for good drops what it carried.
        if (!failure || refusedForGood(failure)) {
            // Removal goes by id and not by position: during the request new records may have been
            // added and old ones cut from the front.
            std::set<std::string> ids;
            for (const auto& r : sent)
                if (auto id = textMember(r, "id")) ids.insert(*id);
            std::erase_if(self->pending, [&ids](const Value& r) {
                auto id = textMember(r, "id");
                return id && ids.count(*id) > 0;
            });
            self->persistPending();
            failures = 0;
            co_await Platform::sleep(Platform::seconds(5));
            continue;
        }
        // 7.
        ++failures;
        // After two failures in a row, usage events alone are not worth more attempts. They stay
        // saved, and the next append starts a new worker; a queued record with a cause keeps this
        // one trying.
        if (failures >= 2 && std::none_of(self->pending.begin(), self->pending.end(), hasCause)) {
            stop();
            co_return;
        }
        // The pause grows by a minute with each failure and stops at 300 s: 60, 120, 180, 240,
        // 300, 300.
        co_await Platform::sleep(Platform::seconds(60.0 * std::min(failures, 5)));
    }
}

// ---- redaction ----

namespace {

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
// Includes "=", so the padding belongs to the run and disappears with it.
bool isBase64(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '='; }
// Marks where a secret's value stops: "code=123&x=1" becomes "code=[redacted]&x=1", with the rest
// kept readable.
bool endsValue(char c) {
    return std::isspace(static_cast<unsigned char>(c)) || c == '&' || c == ',' || c == ';' || c == '"' || c == '\'';
}

// Hex runs of 32 or more inside a run that is not itself replaced.
std::string replaceHexRuns(const std::string& run) {
    std::string out;
    for (std::size_t i = 0; i < run.size();) {
        std::size_t j = i;
        while (j < run.size() && isHex(run[j])) ++j;
        // A "g" followed by 33 hex digits becomes "g[hex]", while a piece of 31 digits is copied
        // as it is.
        if (j - i >= 32) {
            out += "[hex]";
            i = j;
        } else if (j > i) {
            out.append(run, i, j - i);
            i = j;
        } else {
            out += run[i++];
        }
    }
    return out;
}

} // namespace

std::string DiagnosticRedaction::apply(const std::string& text) {
    // Bearer tokens and the values of token=, password= and code=.
    std::string step;
    for (std::size_t i = 0; i < text.size();) {
        const std::string_view rest = std::string_view(text).substr(i);
        // A key counts only where a word can begin. "&code=5" matches, but "barcode=5" does not,
        // because a letter stands before the "c".
        const bool boundary = i == 0 || !std::isalnum(static_cast<unsigned char>(text[i - 1]));
        std::size_t keyLength = 0;
        if (boundary) {
            for (std::string_view key : {"Bearer ", "token=", "password=", "code="})
                if (rest.size() >= key.size() && std::equal(key.begin(), key.end(), rest.begin(), [](char a, char b) {
                        // Case is ignored, so "TOKEN=" and "bearer " match too. The key itself is
                        // later copied as it was written.
                        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
                    })) {
                    keyLength = key.size();
                    break;
                }
        }
        if (keyLength == 0) {
            step += text[i++];
            continue;
        }
        step.append(text, i, keyLength);
        i += keyLength;
        std::size_t end = i;
        while (end < text.size() && !endsValue(text[end])) ++end;
        // An empty value, as in "token=&", gets no mark, so the log does not suggest that
        // something was there.
        if (end > i) step += "[redacted]";
        i = end;
    }
    // Long hex and Base64 runs: keys, digests, tokens.
    std::string out;
    // The second pass works on the result of the first and catches long secrets that had no key in
    // front.
    for (std::size_t i = 0; i < step.size();) {
        if (!isBase64(step[i])) {
            out += step[i++];
            continue;
        }
        std::size_t j = i;
        while (j < step.size() && isBase64(step[j])) ++j;
        const std::string run = step.substr(i, j - i);
        const bool allHex = std::all_of(run.begin(), run.end(), isHex);
        // The hex test comes first, so a digest of 64 hex digits reads "[hex]" and not "[b64]".
        // Other runs are replaced whole from 40 characters on; shorter ones are still searched for
        // hex inside. As "/" belongs to the alphabet, a long path of letters and slashes can be
        // replaced as well.
        if (allHex && run.size() >= 32) out += "[hex]";
        else if (run.size() >= 40) out += "[b64]";
        else out += replaceHexRuns(run);
        i = j;
    }
    return out;
}

} // namespace Kaldrevian
