#include "TsMessageBox.h"

#include <QApplication>
#include <QEvent>
#include <QMainWindow>
#include <QMessageBox>
#include <QMutex>
#include <QMutexLocker>
#include <QPointer>
#include <QScreen>

#include <algorithm>
#include <utility>
#include <vector>

namespace {
QMutex g_hookMutex;
TsMessageBox::KindHook& HookRef()
{
    static TsMessageBox::KindHook hook;
    return hook;
}
TsMessageBox::CloseHook& CloseHookRef()
{
    static TsMessageBox::CloseHook hook;
    return hook;
}
}  // namespace

namespace TsMessageBox {

namespace {
bool ToHook(BoxKind kind, QWidget* parent, const QString& title, const QString& text)
{
    KindHook hook;
    {
        QMutexLocker lock(&g_hookMutex);
        hook = HookRef();
    }
    if (hook)
        hook(kind, parent, title, text);
    return static_cast<bool>(hook);
}
}  // namespace

void information(QWidget* parent, const QString& title, const QString& text)
{
    if (!ToHook(BoxKind::Information, parent, title, text))
        QMessageBox::information(parent, title, text, QMessageBox::Ok);
}

namespace {
const char kNoticeProperty[] = "tsNotice";

// The notices on screen: shown by notice() and not yet closed.
std::vector<QMessageBox*> NoticesShowing()
{
    std::vector<QMessageBox*> boxes;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(widget);
        if (box && box->property(kNoticeProperty).toBool() && box->isVisible())
            boxes.push_back(box);
    }
    return boxes;
}

// The program's main window on screen, if any.
QWidget* MainWindowShowing()
{
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (qobject_cast<QMainWindow*>(widget) && widget->isVisible())
            return widget;
    }
    return nullptr;
}

std::vector<QPointer<QWidget>>& KeepClearAreas()
{
    static std::vector<QPointer<QWidget>> areas;
    return areas;
}

qint64 OverlapArea(const QRect& a, const QRect& b)
{
    const QRect common = a.intersected(b);
    return common.isEmpty() ? 0 : qint64(common.width()) * common.height();
}

// Moved into the screen's free area; top-left kept when it is larger.
QRect InsideScreen(QRect rect, const QRect& screen)
{
    rect.moveLeft(std::max(screen.left(), std::min(rect.left(), screen.right() - rect.width() + 1)));
    rect.moveTop(std::max(screen.top(), std::min(rect.top(), screen.bottom() - rect.height() + 1)));
    return rect;
}

// The spot for a notice over a window that holds an area to keep clear: above the area (over the
// toolbar's row), else beside it, else below, on the window's screen; the first that covers none
// of it, and among those one that hides no other notice. Where none fits (a small screen), the
// one that covers least. Qt's own placement (centred over the window) where there is no such area.
void PlaceClearOfAreas(QMessageBox* box)
{
    QWidget* host = box->parentWidget() ? box->parentWidget()->window() : nullptr;
    if (!host)
        return;
    QRect keepClear;
    for (const QPointer<QWidget>& area : KeepClearAreas()) {
        if (area && area->isVisible() && area->window() == host)
            keepClear |= QRect(area->mapToGlobal(QPoint(0, 0)), area->size());
    }
    if (keepClear.isEmpty())
        return;
    // The box's frame is not known before it shows: the window manager draws it as the host's.
    const QRect hostFrame = host->frameGeometry();
    const QRect hostInner = host->geometry();
    const QSize frameExtra(hostFrame.width() - hostInner.width(), hostFrame.height() - hostInner.height());
    const QSize outer = box->size() + frameExtra;
    QScreen* screen = host->screen();
    const QRect screenArea = screen ? screen->availableGeometry() : hostFrame;

    const int centreX = keepClear.center().x() - outer.width() / 2;
    const QRect candidates[] = {
        QRect(QPoint(centreX, keepClear.top() - outer.height()), outer),
        QRect(QPoint(keepClear.left() - outer.width(), keepClear.top()), outer),
        QRect(QPoint(keepClear.right() + 1, keepClear.top()), outer),
        QRect(QPoint(centreX, keepClear.bottom() + 1), outer),
    };
    std::vector<QRect> others;
    for (QMessageBox* other : NoticesShowing()) {
        if (other != box)
            others.push_back(other->frameGeometry());
    }
    std::pair<qint64, qint64> best{-1, -1};
    QRect chosen;
    for (const QRect& candidate : candidates) {
        const QRect spot = InsideScreen(candidate, screenArea);
        qint64 hidden = 0;
        for (const QRect& other : others)
            hidden += OverlapArea(spot, other);
        const std::pair<qint64, qint64> cost{OverlapArea(spot, keepClear), hidden};
        if (best.first < 0 || cost < best) {
            best = cost;
            chosen = spot;
        }
    }
    box->move(chosen.topLeft());
}

// The notices standing over this window, placed again by the same rule.
void PlaceAgainOver(QWidget* host)
{
    for (QMessageBox* box : NoticesShowing()) {
        if (box->parentWidget() && box->parentWidget()->window() == host)
            PlaceClearOfAreas(box);
    }
}

// A notice is placed when it shows; the window or the area moving or changing size afterwards
// (the teacher resizes or drags the window, maximises it, the layout moves the board) would
// leave it over the area, so each such change places the notices over that window again. The
// area's window is watched too: moving a window moves no child.
class KeepClearWatcher : public QObject {
public:
    // Goes with the application, as the widgets it watches do.
    static KeepClearWatcher& Instance()
    {
        static QPointer<KeepClearWatcher> watcher;
        if (!watcher)
            watcher = new KeepClearWatcher(qApp);
        return *watcher;
    }
    using QObject::QObject;
    void Watch(QWidget* area)
    {
        area->installEventFilter(this);
        WatchWindowOf(area);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        switch (event->type()) {
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::Show:
        case QEvent::ParentChange:
        case QEvent::WindowStateChange:
            if (auto* widget = qobject_cast<QWidget*>(watched)) {
                if (IsArea(widget))
                    WatchWindowOf(widget);
                PlaceAgainOver(widget->window());
            }
            break;
        default:
            break;
        }
        return false;
    }

private:
    // The area may only be put into its window after it was marked (a board built first).
    void WatchWindowOf(QWidget* area)
    {
        QWidget* window = area->window();
        if (window != area)
            window->installEventFilter(this);  // installing again does not add a second one
    }
    static bool IsArea(QWidget* widget)
    {
        for (const QPointer<QWidget>& area : KeepClearAreas()) {
            if (area == widget)
                return true;
        }
        return false;
    }
};

// Placed once Qt has sized it and before it is mapped, so it never shows over the area first.
class NoticeBox : public QMessageBox {
public:
    using QMessageBox::QMessageBox;

protected:
    void showEvent(QShowEvent* event) override
    {
        QMessageBox::showEvent(event);
        PlaceClearOfAreas(this);
    }
};
}  // namespace

void KeepNoticesClearOf(QWidget* area)
{
    auto& areas = KeepClearAreas();
    areas.erase(std::remove_if(areas.begin(), areas.end(), [](const QPointer<QWidget>& a) { return a.isNull(); }),
                areas.end());
    areas.emplace_back(area);
    KeepClearWatcher::Instance().Watch(area);
}

void notice(QWidget* parent, const QString& title, const QString& text)
{
    if (ToHook(BoxKind::Notice, parent, title, text))
        return;
    for (QMessageBox* box : NoticesShowing()) {
        if (box->text() == text && box->windowTitle() == title)
            box->close();
    }
    // Over the main window, so a click there never hides the notice behind it.
    if (!parent)
        parent = MainWindowShowing();
    auto* box = new NoticeBox(QMessageBox::Information, title, text, QMessageBox::Ok, parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setProperty(kNoticeProperty, true);
    box->setModal(false);
    // The teacher may be typing elsewhere: the box appears without taking the keyboard.
    box->setAttribute(Qt::WA_ShowWithoutActivating);
    box->setWindowFlag(Qt::WindowDoesNotAcceptFocus);
    // A notice left on screen never keeps the program running once its windows are closed.
    box->setAttribute(Qt::WA_QuitOnClose, false);
    box->show();
}

void closeNotice(const QString& text)
{
    CloseHook hook;
    {
        QMutexLocker lock(&g_hookMutex);
        hook = CloseHookRef();
    }
    if (hook) {
        hook(text);
        return;
    }
    for (QMessageBox* box : NoticesShowing()) {
        if (box->text() == text)
            box->close();
    }
}

void SetTestHook(Hook hook)
{
    KindHook kindBlind;
    if (hook)
        kindBlind = [hook = std::move(hook)](BoxKind, QWidget* parent, const QString& title, const QString& text) {
            hook(parent, title, text);
        };
    SetKindTestHook(std::move(kindBlind));
}

void SetKindTestHook(KindHook hook)
{
    QMutexLocker lock(&g_hookMutex);
    HookRef() = std::move(hook);
}

void SetCloseTestHook(CloseHook hook)
{
    QMutexLocker lock(&g_hookMutex);
    CloseHookRef() = std::move(hook);
}

}  // namespace TsMessageBox
