#include "TsMessageBox.h"

#include <QApplication>
#include <QMainWindow>
#include <QMessageBox>
#include <QMutex>
#include <QMutexLocker>

#include <vector>

namespace {
QMutex g_hookMutex;
TsMessageBox::Hook& HookRef()
{
    static TsMessageBox::Hook hook;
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
bool ToHook(QWidget* parent, const QString& title, const QString& text)
{
    Hook hook;
    {
        QMutexLocker lock(&g_hookMutex);
        hook = HookRef();
    }
    if (hook)
        hook(parent, title, text);
    return static_cast<bool>(hook);
}
}  // namespace

void information(QWidget* parent, const QString& title, const QString& text)
{
    if (!ToHook(parent, title, text))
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
}  // namespace

void notice(QWidget* parent, const QString& title, const QString& text)
{
    if (ToHook(parent, title, text))
        return;
    for (QMessageBox* box : NoticesShowing()) {
        if (box->text() == text && box->windowTitle() == title)
            box->close();
    }
    // Over the main window, so a click there never hides the notice behind it.
    if (!parent)
        parent = MainWindowShowing();
    auto* box = new QMessageBox(QMessageBox::Information, title, text, QMessageBox::Ok, parent);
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
    QMutexLocker lock(&g_hookMutex);
    HookRef() = std::move(hook);
}

void SetCloseTestHook(CloseHook hook)
{
    QMutexLocker lock(&g_hookMutex);
    CloseHookRef() = std::move(hook);
}

}  // namespace TsMessageBox
