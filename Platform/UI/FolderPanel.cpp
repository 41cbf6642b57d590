/*
 * Runs a modal directory chooser on the caller's stack and remembers it while its nested event
 * loop runs. A timer or handler running inside that loop can then end the wait through
 * cancelFolderPanel.
 */
#include "Platform/UI/FolderPanel.h"
#include "Platform/Core/Log.h"

#include <QApplication>
#include <QFileDialog>
#include <QPointer>

namespace Platform::UI {

namespace {
QPointer<QFileDialog>& openPanel() {
    static QPointer<QFileDialog> panel;
    return panel;
}
} // namespace

void cancelFolderPanel() {
    // Rejecting makes exec() return something other than Accepted, so chooseFolder gives none;
    // with no panel open the pointer is null and nothing happens.
    if (auto* panel = openPanel().data()) panel->reject();
}

std::optional<std::filesystem::path> chooseFolder(const std::string& message) {
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) {
        static const Platform::Log log("com.telvorani.platform", "UI");
        log.error("folder_panel_without_application", {});
        return std::nullopt;
    }
    QFileDialog dialog(nullptr, QString::fromStdString(message));
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    dialog.setLabelText(QFileDialog::LookIn, QString::fromStdString(message));
    dialog.setModal(true);
    openPanel() = &dialog;
    const int result = dialog.exec();
    openPanel() = nullptr;
    if (result != QDialog::Accepted) return std::nullopt;
    const QStringList chosen = dialog.selectedFiles();
    if (chosen.size() != 1 || chosen.front().isEmpty()) return std::nullopt;
    return std::filesystem::path(chosen.front().toStdString());
}

} // namespace Platform::UI
