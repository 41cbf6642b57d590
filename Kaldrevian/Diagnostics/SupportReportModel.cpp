/*
 * Carries one problem report from the open form to the service's answer. appear() records who is
 * signed in and which events exist, press() starts submit() as a task when canSend() allows it,
 * and submit() builds the body on its first pass and reuses it afterwards. Because appear()
 * supplies the owner that submit() compares with, it has to run before a send. Progress comes back
 * to the form through sending, sent and result.
 */
#include "Kaldrevian/Diagnostics/SupportReportModel.h"

#include "Kaldrevian/Account/CloudAccount.h"
#include "Platform/Core/Localization.h"
#include "Platform/Core/UnicodeText.h"
#include <cctype>

namespace Kaldrevian {

using Platform::Json::Value;

namespace {

std::string supportReportModelLowerUUID() {
    std::string s = Platform::UUID::random().uuidString();
    // The cast matters because std::tolower is undefined for negative char values.
    for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Gives an empty string when the record is not an object, the key is missing or the value is not a
// string, so a preview line can be built from incomplete records.
std::string textOf(const Value& record, const char* key) {
    const Value* v = record.isObject() ? record.find(key) : nullptr;
    return v && v->isString() ? v->asString() : std::string();
}

} // namespace

const std::vector<SupportReportModel::Category>& SupportReportModel::categories() {
    static const std::vector<Category> list{{"connection", "Mac 연결"}, {"playback", "영상 재생"}, {"download", "다운로드"}, {"other", "기타"}};
    return list;
}

// The id is drawn once per model, so repeated attempts from the same form carry the same id.
SupportReportModel::SupportReportModel(std::shared_ptr<CloudAccount> account, OperationalDiagnostics& diagnostics)
    : requestID(supportReportModelLowerUUID()), account_(std::move(account)), diagnostics_(diagnostics) {}

std::shared_ptr<SupportReportModel> SupportReportModel::make(std::shared_ptr<CloudAccount> account, OperationalDiagnostics& diagnostics) {
    return std::shared_ptr<SupportReportModel>(new SupportReportModel(std::move(account), diagnostics));
}

// No account and no credential both give nullopt, which compares equal to another nullopt but
// differs from every user id.
std::optional<std::string> SupportReportModel::currentOwner() const {
    if (!account_ || !account_->credential.get()) return std::nullopt;
    return account_->credential.get()->userId;
}

bool SupportReportModel::signedIn() const { return account_ && account_->isSignedIn(); }

void SupportReportModel::setMessage(const std::string& text) {
    // The limit counts characters as UnicodeText sees them, not bytes, so a cut does not split a
    // multi-byte character.
    if (Platform::UnicodeText::characterCount(text) > messageLimit) message = Platform::UnicodeText::prefixCharacters(text, messageLimit);
    else message = text;
}

void SupportReportModel::appear() {
    // Showing the form again renews the owner and events but leaves submittedBody and
    // submittedOwner alone, so a body already built stays tied to its first owner.
    snapshotOwner = currentOwner();
    events = diagnostics_.supportEvents();
}

bool SupportReportModel::canSend() const {
    // Trimming is only for this test; the message itself keeps its spaces. The owner is not
    // compared here, so a changed account is reported by submit() instead of disabling the button.
    return !sending.get() && !sent.get() && !Platform::UnicodeText::trimWhitespace(message.get()).empty() && signedIn();
}

std::string SupportReportModel::sendLabel() const {
    if (sending.get()) return Platform::localized("보내는 중…");
    // submittedBody stays set after success too, so this label also shows once the report is
    // accepted.
    if (submittedBody) return Platform::localized("같은 신고 다시 보내기");
    return Platform::localized("신고 보내기");
}

std::string SupportReportModel::previewLabel() const {
    return Platform::localized("전송할 진단 보기 · ") + std::to_string(events.get().size()) + Platform::localized("개");
}

std::vector<std::string> SupportReportModel::previewLines() const {
    std::vector<std::string> out;
    for (const auto& r : events.get()) {
        const Value* elapsed = r.isObject() ? r.find("elapsedMs") : nullptr;
        // A missing elapsedMs or one of another kind shows as 0 ms.
        const std::int64_t ms = elapsed && elapsed->kind() == Value::Kind::int64 ? elapsed->asInt64() : 0;
        out.push_back(textOf(r, "feature") + " · " + textOf(r, "event") + " · " + textOf(r, "phase") + " · " + std::to_string(ms) +
                      " ms · 빌드 " + textOf(r, "build"));
    }
    return out;
}

void SupportReportModel::press() {
    if (!canSend()) return;
    auto self = shared_from_this();
    // The task holds the model: closing the form does not cancel a send.
    task_ = Platform::spawn([](std::shared_ptr<SupportReportModel> m) -> Platform::Task<void> { co_await m->submit(); }(self));
}

Platform::Task<void> SupportReportModel::submit() {
    // Keeps the model alive in the coroutine frame across the await, even when submit() is called
    // without press().
    auto self = shared_from_this();
    // 1.
    if (sending.get() || sent.get() || !signedIn()) co_return;
    // 2.
    const auto owner = currentOwner();
    // Catches an account change since the form was last shown, before anything is built.
    if (owner != snapshotOwner) {
        result = std::string(Platform::localized(accountChangedText));
        co_return;
    }
    // 3.
    if (!submittedBody) {
        // Later edits to the text, category or events no longer matter: a retry sends this body.
        submittedOwner = owner;
        Value body = Value::object();
        body.set("id", requestID);
        body.set("category", category.get());
        body.set("message", message.get());
        Value list = Value::array();
        if (includeDiagnostics.get())
            for (const auto& e : events.get()) list.push(e);
        // With diagnostics declined the key is still sent, holding an empty array.
        body.set("events", std::move(list));
        submittedBody = std::move(body);
    }
    // 4.
    if (submittedOwner != owner) {
        // Reached when appear() ran again after an account change: the snapshot then matches the
        // new user, but the body was built for the old one.
        result = std::string(Platform::localized(accountChangedText));
        co_return;
    }
    // 5.
    sending = true;
    // sending was raised before the await, so a second call arriving during the request returns at
    // the first check.
    std::optional<Receipt> receipt;
    try {
        receipt = co_await account_->requestDecoded<Receipt>("/v1/support", "POST", *submittedBody);
    } catch (const Platform::CancellationError&) {
        // Cancellation leaves result as it was and keeps the body for another try; sending must
        // drop here because the rethrow skips the last line.
        sending = false;
        throw;
    } catch (const std::exception&) {
        // 7: every failure reads the same.
    }
    if (receipt) {
        sent = true;
        result = Platform::localized("접수했어요. 신고 번호: ") + receipt->id;
    } else {
        result = std::string(Platform::localized(failureText));
    }
    sending = false;
}

} // namespace Kaldrevian
