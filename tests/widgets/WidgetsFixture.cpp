#include "WidgetsFixture.h"

#include "TestSupport.h"

#include <QImage>
#include <QTextDocument>
#include <QWidget>

namespace widgetstest {

QColor PixelOf(QWidget* widget, const QPoint& at)
{
    return widget->grab().toImage().pixelColor(at);
}

void OfflineWidgetsTest::SetUp()
{
    WidgetsTest::SetUp();
    // The settings store is loaded once per process, from a program folder of the test's own.
    static tstest::TempProgramDir programDir;
    static bool pointed = false;
    if (!pointed) {
        TSChatManger::ConnectionOptions options;
        options.url = "ws://127.0.0.1:" + std::to_string(tstest::FreeTcpPort());
        TSChatManger::SetConnectionOptionsForTest(options);
        pointed = true;
    }
    chat = TSChatManger::GetInstance();
    ASSERT_NE(chat, nullptr);
    SetClassroomState(false, false);
}

}  // namespace widgetstest

namespace widgetstest {

QString TipShows(const QString& tip)
{
    if (!Qt::mightBeRichText(tip))
        return tip;
    QTextDocument document;
    document.setHtml(tip);
    return document.toPlainText();
}

}  // namespace widgetstest
