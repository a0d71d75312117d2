#pragma once
// Every modal dialog and pop-up menu the widgets run goes through here, so tests can fill in
// a dialog or pick a menu entry instead of a person. Production never installs a hook.
#include <QPoint>
#include <functional>

class QAction;
class QDialog;
class QMenu;

namespace TsModalDialog {

// Gets the dialog before it would be shown; returns the result exec() would have returned
// (the hook may call accept()/reject() or fill the dialog's fields first).
using DialogHook = std::function<int(QDialog* dialog)>;
// Gets the built menu; returns the action to trigger, or null for a menu closed without choice.
using MenuHook = std::function<QAction*(QMenu* menu)>;

// dialog->exec(), or the hook's answer.
int Exec(QDialog* dialog);
// menu->exec(pos), or triggers the action the hook picks. Returns the triggered action.
QAction* ExecMenu(QMenu* menu, const QPoint& pos);

// Empty hooks remove them.
void SetDialogHook(DialogHook hook);
void SetMenuHook(MenuHook hook);

}  // namespace TsModalDialog
