// A client in miniature: converts the document named by its first argument with TsFileConv,
// with the converters in the folder named by the second, and exits with the outcome. The
// conversion tests kill it mid-run.
#include "TsFileConv.h"

#include <QCoreApplication>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 3)
        return 2;
    TsFileConv::SetConverterFolder(QString::fromLocal8Bit(argv[2]));
    TsFileConv conv(QString::fromLocal8Bit(argv[1]), nullptr);
    QObject::connect(&conv, &TsFileConv::convertFinished, &app, [](bool success) { QCoreApplication::exit(success ? 0 : 1); });
    conv.Start();
    return app.exec();
}
