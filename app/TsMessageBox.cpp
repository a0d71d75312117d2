#include "TsMessageBox.h"

#include <QMessageBox>
#include <QMutex>
#include <QMutexLocker>

namespace {
QMutex g_hookMutex;
TsMessageBox::Hook& HookRef()
{
    static TsMessageBox::Hook hook;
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

void notice(QWidget* parent, const QString& title, const QString& text)
{
    if (ToHook(parent, title, text))
        return;
    auto* box = new QMessageBox(QMessageBox::Information, title, text, QMessageBox::Ok, parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setModal(false);
    box->show();
}

void SetTestHook(Hook hook)
{
    QMutexLocker lock(&g_hookMutex);
    HookRef() = std::move(hook);
}

}  // namespace TsMessageBox
