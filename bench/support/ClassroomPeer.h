#pragma once
// The scripted classroom server (tools/classroom-server) as a child of a panel bench, on a free
// loopback port and driven through stdin. Its output is read away and not kept, so the bench's
// own memory figures do not grow with it.
#include <QJsonObject>
#include <QProcess>
#include <QStringList>

namespace tsbench {

class ClassroomPeer {
public:
    ~ClassroomPeer();
    // extraArgs go after the port, e.g. {"--data", file}. Runs the Qt event loop while waiting.
    bool Start(const QStringList& extraArgs = {});
    void Send(const QJsonObject& command);
    int Port() const { return m_port; }

private:
    QProcess m_process;
    int m_port = 0;
};

}  // namespace tsbench
