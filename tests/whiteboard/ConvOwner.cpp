// A client in miniature: converts the document named by its argument with TsFileConv and exits
// with the outcome. The conversion tests kill it mid-run.
#include "TsFileConv.h"

#include <QCoreApplication>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 2)
        return 2;
    TsFileConv conv(QString::fromLocal8Bit(argv[1]), nullptr);
    QObject::connect(&conv, &TsFileConv::convertFinished, &app, [](bool success) { QCoreApplication::exit(success ? 0 : 1); });
    conv.Start();
    return app.exec();
}
