// The model's headers come before Qt's, whose "signals" macro they would meet.
#include "Kaldrevian/Account/CloudAccount.h"
#include "Platform/Core/Localization.h"
#include "Platform/Core/RunLoop.h"

#include "Kaldrevian/Interface/CloudAccountAdapter.h"

#include <QPointer>

namespace Kaldrevian::Interface {

CloudAccountAdapter::CloudAccountAdapter() = default;

CloudAccountAdapter::~CloudAccountAdapter() {
    for (auto& [view, task] : tasks_) task.cancel();
}

void CloudAccountAdapter::attach(const std::shared_ptr<CloudAccount>& account) {
    if (account.get() == account_.lock().get() && observation_) return;
    account_ = account;
    browserLogin_.attach(account);
    observation_ = account ? account->changes.observe([this] { refresh(); }) : nullptr;
    refresh();
}

void CloudAccountAdapter::refresh() {
    auto a = account_.lock();
    const bool canSignIn = a && a->canSignIn();
    const bool signedIn = a && a->isSignedIn();
    const bool busy = a && a->busy.get();
    const bool checking = a && a->checkingDevices.get();
    const bool session = a && a->browserLoginSession.get().has_value();
    const auto& text = a ? a->notice.get() : std::nullopt;
    // A model text is a key of the string table too.
    const QString notice = text ? QString::fromStdString(Platform::localized(*text)) : QString();
    if (canSignIn == canSignIn_ && signedIn == signedIn_ && busy == busy_ && checking == checkingDevices_ &&
        session == hasSession_ && text.has_value() == hasNotice_ && notice == notice_)
        return;
    canSignIn_ = canSignIn;
    signedIn_ = signedIn;
    busy_ = busy;
    checkingDevices_ = checking;
    hasSession_ = session;
    hasNotice_ = text.has_value();
    notice_ = notice;
    emit changed();
}

void CloudAccountAdapter::signOut() {
    if (auto a = account_.lock()) a->signOut();
}

void CloudAccountAdapter::retry() {
    ++calls_.retries;
    Platform::spawn([](std::weak_ptr<CloudAccount> weak) -> Platform::Task<void> {
        if (auto account = weak.lock()) co_await account->checkServer();
    }(account_));
}

void CloudAccountAdapter::restartSignInTask(QObject* view, const QString& key) {
    endSignInTask(view);
    ++calls_.signInTasks;
    const bool active = key.endsWith(QStringLiteral(":true"));
    QPointer<CloudAccountAdapter> self(this);
    tasks_[view] = Platform::spawn([](std::weak_ptr<CloudAccount> weak, bool active,
                                      QPointer<CloudAccountAdapter> self) -> Platform::Task<void> {
        if (!active || co_await Platform::isCancelled()) co_return;
        auto account = weak.lock();
        if (!account || !self) co_return;
        ++self->calls_.preparations;
        // Returns at once while signed in, busy, in a session or with a challenge that stays valid.
        co_await account->prepareBrowserLogin();
    }(account_, active, self));
}

void CloudAccountAdapter::endSignInTask(QObject* view) {
    const auto found = tasks_.find(view);
    if (found == tasks_.end()) return;
    found->second.cancel();
    tasks_.erase(found);
}

} // namespace Kaldrevian::Interface
