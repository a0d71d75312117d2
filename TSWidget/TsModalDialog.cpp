/*
 * Runs dialogs and menus for real unless a hook is stored, with separate hooks so that either kind
 * can be answered alone.
 */
#include "TsModalDialog.h"

#include <QAction>
#include <QDialog>
#include <QMenu>

namespace {
TsModalDialog::DialogHook& DialogTestHook()
{
    static TsModalDialog::DialogHook hook;
    return hook;
}
TsModalDialog::MenuHook& MenuTestHook()
{
    static TsModalDialog::MenuHook hook;
    return hook;
}
}  // namespace

int TsModalDialog::Exec(QDialog* dialog)
{
    if (DialogTestHook())
        return DialogTestHook()(dialog);
    return dialog->exec();
}

QAction* TsModalDialog::ExecMenu(QMenu* menu, const QPoint& pos)
{
    if (!MenuTestHook())
        return menu->exec(pos);
    QAction* action = MenuTestHook()(menu);
    // A hook merely picks an entry, so it is triggered here to run the connected slots as a real
    // choice would; null passes through as no choice.
    if (action)
        action->trigger();
    return action;
}

void TsModalDialog::SetDialogHook(DialogHook hook)
{
    DialogTestHook() = std::move(hook);
}

void TsModalDialog::SetMenuHook(MenuHook hook)
{
    MenuTestHook() = std::move(hook);
}
