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

void information(QWidget* parent, const QString& title, const QString& text)
{
    Hook hook;
    {
        QMutexLocker lock(&g_hookMutex);
        hook = HookRef();
    }
    if (hook) {
        hook(parent, title, text);
        return;
    }
    QMessageBox::information(parent, title, text, QMessageBox::Ok);
}

void SetTestHook(Hook hook)
{
    QMutexLocker lock(&g_hookMutex);
    HookRef() = std::move(hook);
}

}  // namespace TsMessageBox
