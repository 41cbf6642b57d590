/*
 * Puts QObject faces on the Qt-free support models so that QML can bind to them. Getters read
 * straight through to a model, writes and presses go back into it, and each model change comes out
 * as one coarse changed signal that makes QML read its bindings again. SupportViewsBridge holds
 * the copy button, the report block and the dashboard as members and shares one account among
 * them. The diagnostics object is held by reference, so it must outlive the object that
 * makeSupportViews returns. A report form lives from openReport to closeReport, while the
 * dashboard model is replaced at each viewCreated.
 */
#include "Kaldrevian/Interface/SupportViews.h"

#include "Kaldrevian/Account/CloudAccount.h"
#include "Kaldrevian/Diagnostics/CopyConnectionLogButton.h"
#include "Kaldrevian/Diagnostics/OperationalDiagnostics.h"
#include "Kaldrevian/Diagnostics/OperationsDashboardModel.h"
#include "Kaldrevian/Diagnostics/SupportReportModel.h"
#include "Platform/Core/Localization.h"

#include <QDateTime>
#include <QLocale>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

namespace Kaldrevian::Interface {

namespace {

// Both helpers convert as UTF-8, so Hangul labels and typed text pass between the models and QML
// unchanged.
QString supportViewsQ(const std::string& text) { return QString::fromStdString(text); }
std::string supportViewsS(const QString& text) { return text.toStdString(); }

} // namespace

// The copy-log button's model as its QML reads it.
class CopyLogBridge : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool enabled READ enabled NOTIFY changed)
    Q_PROPERTY(bool hasLog READ enabled NOTIFY changed)
    Q_PROPERTY(bool copied READ copied NOTIFY changed)
    Q_PROPERTY(QString label READ label NOTIFY changed)
    Q_PROPERTY(QString icon READ icon NOTIFY changed)

public:
    CopyLogBridge(OperationalDiagnostics& diagnostics, std::shared_ptr<Platform::Pasteboard> pasteboard)
        : model_(diagnostics, std::move(pasteboard)) {
        // Two sources feed one signal: the model tells of its own state, such as copied, and the
        // diagnostics tell of a log being stored, which is what turns the button on.
        observations_.push_back(model_.changes.observe([this] { emit changed(); }));
        observations_.push_back(diagnostics.changes.observe([this] { emit changed(); }));
    }
    // Serves both the enabled and the hasLog property, so the two cannot disagree.
    bool enabled() const { return model_.enabled(); }
    bool copied() const { return model_.copied.get(); }
    QString label() const { return supportViewsQ(model_.label()); }
    QString icon() const { return supportViewsQ(model_.icon()); }
    Q_INVOKABLE void press() { model_.press(); }

signals:
    void changed();

private:
    CopyConnectionLogButton model_;
    // Declared after model_, so the observation handles are released before the model they came
    // from.
    std::vector<std::shared_ptr<void>> observations_;
};

// One problem report form: made each time the dialog opens.
class SupportReportBridge : public QObject {
    Q_OBJECT
    Q_PROPERTY(QVariantList categories READ categories CONSTANT)
    Q_PROPERTY(int categoryIndex READ categoryIndex WRITE setCategoryIndex NOTIFY changed)
    Q_PROPERTY(QString message READ message WRITE setMessage NOTIFY changed)
    Q_PROPERTY(bool includeDiagnostics READ includeDiagnostics WRITE setIncludeDiagnostics NOTIFY changed)
    Q_PROPERTY(bool editable READ editable NOTIFY changed)
    Q_PROPERTY(bool canSend READ canSend NOTIFY changed)
    Q_PROPERTY(bool sending READ sending NOTIFY changed)
    Q_PROPERTY(bool sent READ sent NOTIFY changed)
    Q_PROPERTY(bool signedIn READ signedIn NOTIFY changed)
    Q_PROPERTY(QString sendLabel READ sendLabel NOTIFY changed)
    Q_PROPERTY(QString previewLabel READ previewLabel NOTIFY changed)
    Q_PROPERTY(QStringList previewLines READ previewLines NOTIFY changed)
    Q_PROPERTY(bool hasResult READ hasResult NOTIFY changed)
    Q_PROPERTY(QString result READ result NOTIFY changed)
    Q_PROPERTY(QString requestID READ requestID CONSTANT)

public:
    SupportReportBridge(std::shared_ptr<CloudAccount> account, OperationalDiagnostics& diagnostics)
        : model_(SupportReportModel::make(account, diagnostics)) {
        observations_.push_back(model_->changes.observe([this] { emit changed(); }));
        // A null account is accepted and only leaves out this observation. With an account, a
        // sign-in while the form is open makes QML read signedIn and canSend again.
        if (account) observations_.push_back(account->changes.observe([this] { emit changed(); }));
        // On showing: the owner and the events of this moment.
        model_->appear();
    }
    const std::shared_ptr<SupportReportModel>& model() const { return model_; }

    // The order of this list is the meaning of categoryIndex. Each entry carries the wire name,
    // which is what the model stores, and a title localized at the time of the read.
    QVariantList categories() const {
        QVariantList out;
        for (const auto& c : SupportReportModel::categories()) {
            QVariantMap entry;
            entry["wire"] = QString::fromUtf8(c.wire);
            entry["title"] = supportViewsQ(Platform::localized(c.title));
            out.push_back(entry);
        }
        return out;
    }
    // The model stores the wire name and not a position, so the index is searched for on each
    // read. A name that is not in the list shows as the first category.
    int categoryIndex() const {
        const auto& list = SupportReportModel::categories();
        for (size_t i = 0; i < list.size(); ++i)
            if (model_->category.get() == list[i].wire) return int(i);
        return 0;
    }
    void setCategoryIndex(int index) {
        const auto& list = SupportReportModel::categories();
        // The negative test comes before the cast, since -1, the index of an empty selection,
        // would turn into a huge size_t. A form that is no longer editable ignores the write, as
        // it does for the message and the attachment switch.
        if (index < 0 || size_t(index) >= list.size() || !model_->editable()) return;
        if (model_->category.get() != list[size_t(index)].wire) model_->category = std::string(list[size_t(index)].wire);
    }
    QString message() const { return supportViewsQ(model_->message.get()); }
    void setMessage(const QString& text) {
        const std::string typed = supportViewsS(text);
        // This comparison ends the loop between editor and model. After a cut, the changed signal
        // puts the kept text into the editor, the editor writes that same text back here, and the
        // call returns without another signal.
        if (typed == model_->message.get() || !model_->editable()) return;
        model_->setMessage(typed);
        // A cut text goes back to the editor even when the kept part did not change.
        emit changed();
    }
    bool includeDiagnostics() const { return model_->includeDiagnostics.get(); }
    void setIncludeDiagnostics(bool on) {
        if (on != model_->includeDiagnostics.get() && model_->editable()) model_->includeDiagnostics = on;
    }
    bool editable() const { return model_->editable(); }
    bool canSend() const { return model_->canSend(); }
    bool sending() const { return model_->sending.get(); }
    bool sent() const { return model_->sent.get(); }
    bool signedIn() const { return model_->signedIn(); }
    QString sendLabel() const { return supportViewsQ(model_->sendLabel()); }
    QString previewLabel() const { return supportViewsQ(model_->previewLabel()); }
    // Built anew on each read, so the lines follow the model's present state and QML should not
    // read this in a tight loop.
    QStringList previewLines() const {
        QStringList out;
        for (const auto& line : model_->previewLines()) out.push_back(supportViewsQ(line));
        return out;
    }
    // Tells no result from an empty one, which result() alone cannot do because it gives an empty
    // string for both.
    bool hasResult() const { return model_->result.get().has_value(); }
    QString result() const { return supportViewsQ(model_->result.get().value_or("")); }
    QString requestID() const { return supportViewsQ(model_->requestID); }
    Q_INVOKABLE void send() { model_->press(); }

signals:
    void changed();

private:
    std::shared_ptr<SupportReportModel> model_;
    std::vector<std::shared_ptr<void>> observations_;
};

// The diagnostics and support block: the sharing switch and the report dialog.
class DiagnosticsSupportBridge : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool sharing READ sharing WRITE setSharing NOTIFY changed)
    Q_PROPERTY(bool showingReport READ showingReport NOTIFY reportChanged)
    Q_PROPERTY(QObject* report READ report NOTIFY reportChanged)

public:
    DiagnosticsSupportBridge(std::shared_ptr<CloudAccount> account, OperationalDiagnostics& diagnostics)
        : account_(std::move(account)), diagnostics_(diagnostics) {
        observation_ = diagnostics_.changes.observe([this] { emit changed(); });
    }
    // The form has no QObject parent, so it is deleted by hand here. A form already handed to
    // deleteLater is no longer in report_, and deleting null does nothing.
    ~DiagnosticsSupportBridge() override { delete report_.data(); }
    bool sharing() const { return diagnostics_.sharing.get(); }
    void setSharing(bool on) {
        if (on != diagnostics_.sharing.get()) diagnostics_.setSharing(on);
    }
    bool showingReport() const { return showing_; }
    QObject* report() const { return report_.data(); }
    // Each opening shows a new form; closing does not cancel its send, whose task holds the form's model.
    Q_INVOKABLE void openReport() {
        // A second opening while the form is up keeps that form and the text typed in it.
        if (showing_) return;
        // closeReport clears report_, so this normally deletes null. It keeps the rule that at
        // most one form is held here.
        delete report_.data();
        report_ = new SupportReportBridge(account_, diagnostics_);
        showing_ = true;
        emit reportChanged();
    }
    Q_INVOKABLE void closeReport() {
        if (!showing_) return;
        // The flag changes and the signal goes out while report_ still points to a live form, so
        // QML can take down the bound items before their object goes away.
        showing_ = false;
        // The closed form's items go first; its object is dropped after this event.
        emit reportChanged();
        // report_ is cleared before the deferred delete, so an openReport ahead of the next event
        // loop turn makes its own form and leaves this one alone.
        QPointer<SupportReportBridge> old = report_;
        report_ = nullptr;
        if (old) old->deleteLater();
    }

signals:
    void changed();
    void reportChanged();

private:
    std::shared_ptr<CloudAccount> account_;
    OperationalDiagnostics& diagnostics_;
    std::shared_ptr<void> observation_;
    QPointer<SupportReportBridge> report_;
    bool showing_ = false;
};

// The operator dashboard: a new model for each view made, its load bound to the view being shown.
class OperationsBridge : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString refreshLabel READ refreshLabel NOTIFY changed)
    Q_PROPERTY(QString webLabel READ webLabel NOTIFY changed)
    Q_PROPERTY(bool refreshEnabled READ refreshEnabled NOTIFY changed)
    Q_PROPERTY(bool webEnabled READ webEnabled NOTIFY changed)
    Q_PROPERTY(bool hasSnapshot READ hasSnapshot NOTIFY changed)
    Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
    Q_PROPERTY(QString observed READ observed NOTIFY changed)
    Q_PROPERTY(bool hasError READ hasError NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)
    Q_PROPERTY(bool loading READ loading NOTIFY changed)

public:
    OperationsBridge(std::shared_ptr<CloudAccount> account, std::string urlOpener)
        : account_(std::move(account)), urlOpener_(std::move(urlOpener)) {
        if (account_) accountObservation_ = account_->changes.observe([this] { emit changed(); });
        // Makes the first model already in the constructor. The getters below use model_ without a
        // null check and rely on this.
        viewCreated();
    }
    ~OperationsBridge() override {
        // Ends the shown state even when QML never called disappear, so a running load is not left
        // bound to a view that is gone.
        if (model_) model_->disappear();
    }
    const std::shared_ptr<OperationsDashboardModel>& model() const { return model_; }

    QString refreshLabel() const { return supportViewsQ(model_->refreshLabel()); }
    QString webLabel() const { return supportViewsQ(model_->webLabel()); }
    bool refreshEnabled() const { return model_->refreshEnabled(); }
    bool webEnabled() const { return model_->webEnabled(); }
    bool hasSnapshot() const { return model_->value.get().has_value(); }
    bool loading() const { return model_->loading.get(); }
    QVariantList rows() const {
        QVariantList out;
        for (const auto& r : model_->rows()) {
            QVariantMap entry;
            // The kind goes to QML as a plain string. Whatever is neither a warning nor an event
            // becomes "value".
            entry["kind"] = r.kind == OperationsDashboardModel::Row::Kind::warning ? "warning"
                            : r.kind == OperationsDashboardModel::Row::Kind::event ? "event"
                                                                                   : "value";
            entry["id"] = supportViewsQ(r.id);
            entry["label"] = supportViewsQ(r.label);
            entry["value"] = supportViewsQ(r.value);
            out.push_back(entry);
        }
        return out;
    }
    // "관측: " and the moment in the locale's numeric date and short time.
    QString observed() const {
        // Without a snapshot the text is empty, not the prefix alone.
        if (!model_->value.get()) return {};
        // observedAt counts seconds, not milliseconds, and the resulting QDateTime is in the
        // machine's local time zone.
        const QDateTime at = QDateTime::fromSecsSinceEpoch(model_->value.get()->observedAt);
        return supportViewsQ(Platform::localized("관측: ")) + QLocale().toString(at, QLocale::ShortFormat);
    }
    bool hasError() const { return model_->error.get().has_value(); }
    QString error() const { return supportViewsQ(model_->error.get().value_or("")); }

    // A view of the dashboard was made: it starts empty.
    Q_INVOKABLE void viewCreated() {
        // The old model is told that it is no longer shown before it is let go. Assigning
        // modelObservation_ then releases the old handle, so signals come from the new model only.
        if (model_) model_->disappear();
        model_ = OperationsDashboardModel::make(account_, urlOpener_);
        modelObservation_ = model_->changes.observe([this] { emit changed(); });
        emit changed();
    }
    // Making a view does not start a load: viewCreated gives the empty model, and QML calls this
    // once the view is on screen.
    Q_INVOKABLE void appear() { model_->appear(); }
    Q_INVOKABLE void disappear() { model_->disappear(); }
    Q_INVOKABLE void refresh() { model_->refresh(); }
    Q_INVOKABLE void openWeb() { model_->openWeb(); }

signals:
    void changed();

private:
    std::shared_ptr<CloudAccount> account_;
    std::string urlOpener_;
    std::shared_ptr<OperationsDashboardModel> model_;
    std::shared_ptr<void> accountObservation_, modelObservation_;
};

// The details page's object.
class SupportViewsBridge : public QObject {
    Q_OBJECT
    Q_PROPERTY(QObject* copyButton READ copyButton CONSTANT)
    Q_PROPERTY(QObject* support READ support CONSTANT)
    Q_PROPERTY(QObject* operations READ operations CONSTANT)
    Q_PROPERTY(bool isOperator READ isOperator NOTIFY changed)

public:
    // context.diagnostics must not be null here, as it is dereferenced at once for two members.
    // makeSupportViews fills it in before calling.
    explicit SupportViewsBridge(SupportViewsContext context)
        : account_(context.account),
          copyButton_(*context.diagnostics, context.pasteboard),
          support_(context.account, *context.diagnostics),
          operations_(context.account, context.urlOpener) {
        if (account_) observation_ = account_->changes.observe([this] { emit changed(); });
    }
    // The three children are members of this object, so their pointers stay the same for its whole
    // life, which CONSTANT promises, and nobody else may delete them.
    QObject* copyButton() { return &copyButton_; }
    QObject* support() { return &support_; }
    QObject* operations() { return &operations_; }
    // A missing account counts as not an operator, which keeps the dashboard hidden.
    bool isOperator() const { return account_ && account_->isOperator.get(); }

signals:
    void changed();

private:
    std::shared_ptr<CloudAccount> account_;
    CopyLogBridge copyButton_;
    DiagnosticsSupportBridge support_;
    OperationsBridge operations_;
    std::shared_ptr<void> observation_;
};

std::unique_ptr<QObject> makeSupportViews(SupportViewsContext context) {
    // Must come before the constructor, which dereferences the pointer. The account stays as
    // given, since the bridges accept a null one.
    if (!context.diagnostics) context.diagnostics = &OperationalDiagnostics::shared();
    return std::make_unique<SupportViewsBridge>(std::move(context));
}

} // namespace Kaldrevian::Interface

#include "SupportViews.moc"
