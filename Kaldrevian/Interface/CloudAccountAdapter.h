#pragma once
// The account section's view model for QML: the device's sign-in state, the
// account's progress flags and notice, sign-out and the retry, and the
// sign-in task each shown account view runs. Qt header: included by the
// folder's view code only.
#include "Kaldrevian/Interface/AgentViewQt.h"

#include "Platform/Core/Task.h"

#include <QObject>
#include <QString>

#include <map>
#include <memory>

namespace Kaldrevian {
class CloudAccount;
} // namespace Kaldrevian

namespace Kaldrevian::Interface {

class CloudAccountAdapter : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool canSignIn READ canSignIn NOTIFY changed)
    Q_PROPERTY(bool signedIn READ signedIn NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(bool checkingDevices READ checkingDevices NOTIFY changed)
    Q_PROPERTY(bool hasSession READ hasSession NOTIFY changed)
    Q_PROPERTY(bool hasNotice READ hasNotice NOTIFY changed)
    Q_PROPERTY(QString notice READ notice NOTIFY changed)
    Q_PROPERTY(QObject* browserLogin READ browserLogin CONSTANT)
public:
    // Counts of what the views asked, for the window tests.
    struct Calls {
        int signInTasks = 0;   // tasks started
        int preparations = 0;  // tasks that ran in the active window
        int retries = 0;
    };

    CloudAccountAdapter();
    ~CloudAccountAdapter() override;
    void attach(const std::shared_ptr<CloudAccount>& account);
    const Calls& calls() const { return calls_; }

    bool canSignIn() const { return canSignIn_; }
    bool signedIn() const { return signedIn_; }
    bool busy() const { return busy_; }
    bool checkingDevices() const { return checkingDevices_; }
    bool hasSession() const { return hasSession_; }
    bool hasNotice() const { return hasNotice_; }
    QString notice() const { return notice_; }
    QObject* browserLogin() { return &browserLogin_; }

    Q_INVOKABLE void signOut();
    // Awaits the account's server check; the button does not wait.
    Q_INVOKABLE void retry();
    // The view's sign-in task for `key` ("<signed in>:<window active>"):
    // ends the view's running one and, in the active window, prepares the
    // browser sign-in (a fresh login challenge when none stays valid).
    Q_INVOKABLE void restartSignInTask(QObject* view, const QString& key);
    // The view went: its task ends.
    Q_INVOKABLE void endSignInTask(QObject* view);

signals:
    void changed();

private:
    void refresh();
    std::weak_ptr<CloudAccount> account_;
    std::shared_ptr<void> observation_;
    BrowserLoginAdapter browserLogin_;
    std::map<QObject*, Platform::TaskHandle> tasks_;
    bool canSignIn_ = false, signedIn_ = false, busy_ = false, checkingDevices_ = false, hasSession_ = false,
         hasNotice_ = false;
    QString notice_;
    Calls calls_;
};

} // namespace Kaldrevian::Interface
