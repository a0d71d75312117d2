#include "TestSupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QThread>

namespace tstest {

TempProgramDir::TempProgramDir()
{
    m_hadPrevious = qEnvironmentVariableIsSet("TSEDU_HOME");
    if (m_hadPrevious)
        m_previous = qgetenv("TSEDU_HOME");
    qputenv("TSEDU_HOME", m_dir.path().toUtf8());
}

TempProgramDir::~TempProgramDir()
{
    if (m_hadPrevious)
        qputenv("TSEDU_HOME", m_previous);
    else
        qunsetenv("TSEDU_HOME");
}

bool WaitUntil(const std::function<bool()>& pred, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!pred()) {
        if (timer.elapsed() > timeoutMs)
            return pred();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
    return true;
}

QString BuildPath(const QString& relative)
{
    return QString::fromUtf8(TS_BINARY_DIR_VALUE) + "/" + relative;
}

QString SourcePath(const QString& relative)
{
    return QString::fromUtf8(TS_SOURCE_DIR_VALUE) + "/" + relative;
}

int FreeTcpPort()
{
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0))
        return -1;
    return server.serverPort();
}

}  // namespace tstest
