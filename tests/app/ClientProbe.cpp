// The client started without the login step (tests of the window and of the single instance).
// TS_PROBE_COURSE names a course the window then shows as joined, as after a course choice.
#include "TSApplication.h"
#include "TSEducationEventManger.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QString>

int main(int argc, char** argv)
{
    // Under the program's own name: windows without a title of their own are named after it.
    QCoreApplication::setApplicationName(QStringLiteral("TSEducationClientEx"));
    TsClientOptions options;
    options.skipLogin = true;
    const QByteArray course = qgetenv("TS_PROBE_COURSE");
    if (!course.isEmpty()) {
        options.afterWindowBuilt = [course](TSEducationClientEx*) {
            if (TSEducationEventManger* bus = TSEducationEventManger::GetInstance())
                bus->EmitJoinCourse(QString::fromUtf8(course));
        };
    }
    return TsRunClient(argc, argv, options);
}
