#pragma once
// Every file dialog of the widgets goes through here, so tests can answer it instead of a
// person. Production never installs a hook.
#include <QString>
#include <functional>

class QWidget;

namespace TsFileDialog {

// Answers with the chosen path, or an empty text for a cancelled dialog.
using Hook = std::function<QString(QWidget* parent, const QString& title)>;

// A QFileDialog in open mode for one existing file, with the given parent (may be null), title,
// empty folder and name filter (none when empty), run modally. The first selected file, or
// empty when cancelled.
QString GetOpenFileName(QWidget* parent, const QString& title, const QString& filter = QString());

// A QFileDialog without parent in directory mode (folders only shown) with the given title,
// run modally. The first selected folder, or empty when cancelled. Answered by the same hook.
QString GetExistingDirectory(QWidget* parent, const QString& title);

// Installs a hook that answers instead of the dialog; an empty hook removes it.
void SetTestHook(Hook hook);

}  // namespace TsFileDialog
