// Side A of whiteboard_sender: every body of the file (one a line) handed to one TsSendTimer
// at once; exits when the sender is idle.
//   whiteboard_sender_child <bodies file> <operation address>
#include "TsSendTimer.h"

#include <QCoreApplication>
#include <QFile>
#include <QTimer>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <bodies file> <operation address>\n", argv[0]);
        return 2;
    }
    QFile file(QString::fromLocal8Bit(argv[1]));
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    const QList<QByteArray> lines = file.readAll().split('\n');
    TsSendTimer sender;
    sender.SetUrl(QString::fromLocal8Bit(argv[2]));
    // Every body is queued at once: none may fall to the backlog's bound.
    sender.SetBacklogLimit(lines.size());
    int queued = 0;
    for (const QByteArray& line : lines) {
        if (line.isEmpty())
            continue;
        sender.Enqueue(QString::fromUtf8(line));
        ++queued;
    }
    QTimer idle;
    QObject::connect(&idle, &QTimer::timeout, [&] {
        if (!sender.IsBusy() && sender.QueuedCount() == 0)
            app.quit();
    });
    idle.start(5);
    const int rc = app.exec();
    std::fprintf(stderr, "bodies %d\n", queued);
    return rc;
}
