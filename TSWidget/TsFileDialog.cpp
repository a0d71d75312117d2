/*
 * Puts one replaceable answer in front of two modal file dialogs: both getters ask the stored hook
 * first and build a QFileDialog only when it is empty.
 */
#include "TsFileDialog.h"

#include <QFileDialog>

namespace {
// Returns a reference to function-local storage, built at first use, so SetTestHook can replace
// the hook that both getters read.
TsFileDialog::Hook& TestHook()
{
    static TsFileDialog::Hook hook;
    return hook;
}
}  // namespace

QString TsFileDialog::GetOpenFileName(QWidget* parent, const QString& title, const QString& filter)
{
    if (TestHook())
        return TestHook()(parent, title);
    QFileDialog dialog(parent, title, QString(), filter);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    if (dialog.exec() != QDialog::Accepted)
        return QString();
    return dialog.selectedFiles().value(0);
}

QString TsFileDialog::GetExistingDirectory(QWidget* parent, const QString& title)
{
    if (TestHook())
        return TestHook()(parent, title);
    QFileDialog dialog(parent, title);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    if (dialog.exec() != QDialog::Accepted)
        return QString();
    return dialog.selectedFiles().value(0);
}

void TsFileDialog::SetTestHook(Hook hook)
{
    TestHook() = std::move(hook);
}
