#pragma once
// Every information box of the program goes through here, so tests can answer it instead of
// a person. Production never installs a hook.
#include <QString>
#include <functional>

class QWidget;

namespace TsMessageBox {

using Hook = std::function<void(QWidget* parent, const QString& title, const QString& text)>;

// Shows a modal information box with a single Ok button (or hands it to the test hook).
void information(QWidget* parent, const QString& title, const QString& text);

// The same box without blocking: it shows and returns at once, and goes when closed. For what
// the teacher must see while the studio goes on (a broadcast, a channel). It neither takes the
// keyboard nor activates itself, so typing elsewhere goes on. GUI thread.
// A notice with the same title and text as one on screen replaces it rather than stacking.
void notice(QWidget* parent, const QString& title, const QString& text);
// Closes the notices on screen that show this text (the condition they told of is over).
void closeNotice(const QString& text);

// A notice standing over this area's window is placed clear of it (over the window's other
// rows and columns) rather than centred, so a notice that comes while the teacher draws there
// never takes a stroke. The notices are placed again whenever the area or its window moves or
// changes size. For as long as the area lives. GUI thread.
void KeepNoticesClearOf(QWidget* area);

// Installs a hook that receives the boxes instead of showing them; an empty hook removes it.
void SetTestHook(Hook hook);
// The same, for a hook that is told which of the two boxes it gets: the information box that
// holds the teacher until answered, or the notice that lets the studio go on. It takes the place
// of a hook installed by SetTestHook, and the other way round.
enum class BoxKind { Information, Notice };
using KindHook = std::function<void(BoxKind kind, QWidget* parent, const QString& title, const QString& text)>;
void SetKindTestHook(KindHook hook);
// The same for closeNotice(): the hook receives the text instead of boxes being closed.
using CloseHook = std::function<void(const QString& text)>;
void SetCloseTestHook(CloseHook hook);

}  // namespace TsMessageBox
