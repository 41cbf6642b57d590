#pragma once
// The problem report form without a toolkit: a category, a text of at most
// 1000 characters and, unless declined, the recent connection events, sent
// to the account service once built and again unchanged after a failure,
// never for another account than the one it was written for.
#include "Kaldrevian/Diagnostics/OperationalDiagnostics.h"
#include "Platform/Core/Json.h"
#include "Platform/Core/Published.h"
#include "Platform/Core/Task.h"
#include "Kaldrevian/Protocol/WireCoding.h"
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Kaldrevian {

class CloudAccount;

class SupportReportModel : public std::enable_shared_from_this<SupportReportModel> {
public:
    struct Category {
        const char* wire;
        const char* title;
    };
    static const std::vector<Category>& categories();

    struct Receipt {
        std::string id;
        static auto wireFields() { return std::tuple{Wire::field("id", &Receipt::id)}; }
        ZORVIK_WIRE_RECORD(Receipt)
    };

    static constexpr std::size_t messageLimit = 1000;
    static constexpr const char* accountChangedText = "계정이 바뀌었어요. 화면을 닫고 다시 작성해 주세요.";
    static constexpr const char* failureText =
        "전송하지 못했어요. 네트워크 연결을 확인한 뒤 다시 보내 주세요. 하루 최대 5건까지 접수할 수 있어요.";

    static std::shared_ptr<SupportReportModel> make(std::shared_ptr<CloudAccount> account, OperationalDiagnostics& diagnostics);

    Platform::ChangeNotifier changes;
    Platform::Published<std::string> category{changes, "connection"};
    Platform::Published<std::string> message{changes};
    Platform::Published<bool> includeDiagnostics{changes, true};
    Platform::Published<bool> sending{changes, false};
    Platform::Published<std::optional<std::string>> result{changes};
    Platform::Published<bool> sent{changes, false};
    const std::string requestID;
    std::optional<Platform::Json::Value> submittedBody;
    std::optional<std::string> submittedOwner, snapshotOwner;
    Platform::Published<std::vector<OperationalDiagnostics::EventRecord>> events{changes};

    // The editor writes through here: a longer text keeps its first 1000 characters.
    void setMessage(const std::string& text);
    // Each time the form is shown.
    void appear();
    bool canSend() const;
    std::string sendLabel() const;
    // Sections 1 and 2.
    bool editable() const { return !sending.get() && !submittedBody; }
    bool signedIn() const;
    std::string previewLabel() const;
    std::vector<std::string> previewLines() const;
    // A press of the send button: a task holding the model.
    void press();
    Platform::Task<void> submit();

private:
    SupportReportModel(std::shared_ptr<CloudAccount> account, OperationalDiagnostics& diagnostics);
    std::optional<std::string> currentOwner() const;
    std::shared_ptr<CloudAccount> account_;
    OperationalDiagnostics& diagnostics_;
    std::optional<Platform::TaskHandle> task_;
};

} // namespace Kaldrevian
