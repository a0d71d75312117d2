/*
 * Runs the scripted server under node as a child process: Start pumps the Qt event loop until the
 * first output line gives the port, Send then writes commands to its stdin, and the destructor
 * closes that channel to end it.
 */
#include "ClassroomPeer.h"

#include "StallProbe.h"

#include <QJsonDocument>

namespace tsbench {

ClassroomPeer::~ClassroomPeer()
{
    m_process.closeWriteChannel();  // the server exits when its stdin ends
    if (!m_process.waitForFinished(3000)) {
        m_process.kill();
        m_process.waitForFinished(3000);
    }
}

bool ClassroomPeer::Start(const QStringList& extraArgs)
{
    m_process.setProgram(QStringLiteral("node"));
    // Port 0 lets the system pick a free port, which the server's first line reports.
    m_process.setArguments(QStringList{QStringLiteral(TS_SOURCE_DIR "/tools/classroom-server/server.js"),
                                       QStringLiteral("--port"), QStringLiteral("0")}
                           + extraArgs + QStringList{QStringLiteral("--control")});
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.start();
    if (!m_process.waitForStarted(10000))
        return false;
    // The first line says the port; later lines are not needed and are read away.
    if (!PumpEventsUntil([this] { return m_process.canReadLine(); }, 10000))
        return false;
    // A line that is not JSON, or has no port in it, gives 0, so Start returns false.
    m_port = QJsonDocument::fromJson(m_process.readLine()).object().value(QStringLiteral("port")).toInt();
    // Connected only after the port line is read; any earlier, this handler could swallow it.
    QObject::connect(&m_process, &QProcess::readyReadStandardOutput, [this] { m_process.readAllStandardOutput(); });
    return m_port > 0;
}

void ClassroomPeer::Send(const QJsonObject& command)
{
    m_process.write(QJsonDocument(command).toJson(QJsonDocument::Compact) + '\n');
    m_process.waitForBytesWritten(1000);
}

}  // namespace tsbench
