// What the main window relies on of every panel: it fits the fixed size the main window gives
// it, the whiteboard keeps what it is handed, and the compiled-in pictures load.
#include "TSChatWidget.h"
#include "TSInteractionWidget.h"
#include "TSPlayerLayoutWidget.h"
#include "TSUserListWidget.h"
#include "TsWhiteBoard.h"
#include "TsWidgetStyles.h"
#include "WidgetsFixture.h"

#include <QDirIterator>
#include <QImage>
#include <QLayout>
#include <QTabWidget>

#include <functional>
#include <memory>

namespace {

class PanelsTest : public widgetstest::OfflineWidgetsTest {};

TEST_F(PanelsTest, EveryPanelFitsTheSizeTheMainWindowGivesIt)
{
    // Width or height -1: not fixed by the main window. Limits are the main window's slots:
    // the toolbar spans the whiteboard and chat row (714 + 242).
    struct Case {
        const char* name;
        std::function<QWidget*()> make;
        int width, height;
    };
    const Case cases[] = {
        {"channel column", [] { return new TSPlayerLayoutWidget(); }, 320, 500},
        {"user list", [] { return new TSUserListWidget(); }, 320, -1},
        {"toolbar", [] { return new TSInteractionWidget(nullptr); }, 714 + 242, 90},
        {"whiteboard", [] { return new TsWhiteBoard(nullptr); }, 714, 630},
        {"chat tabs", [] { return new TSChatWidget(nullptr); }, 242, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<QWidget> panel(c.make());
        const QSize needed = panel->layout() ? panel->layout()->minimumSize() : QSize(0, 0);
        if (c.width > 0) {
            EXPECT_LE(needed.width(), c.width);
        }
        if (c.height > 0) {
            EXPECT_LE(needed.height(), c.height);
        }
    }
}

TEST_F(PanelsTest, ChatTabsStartOnTheDiscussion)
{
    TSChatWidget chatTabs(nullptr);
    auto* tabs = chatTabs.findChild<QTabWidget*>(QStringLiteral("m_pstChatTableWidget"));
    ASSERT_NE(tabs, nullptr);
    ASSERT_EQ(tabs->count(), 2);
    EXPECT_EQ(tabs->currentIndex(), 0);
    EXPECT_EQ(tabs->widget(0)->objectName(), QStringLiteral("TSDisscussWidget"));
    EXPECT_EQ(tabs->widget(1)->objectName(), QStringLiteral("TSPAWidget"));
    EXPECT_TRUE(tabs->tabText(0).isEmpty() && tabs->tabText(1).isEmpty());
}

TEST_F(PanelsTest, WhiteboardKeepsWhatItIsHanded)
{
    TsWhiteBoard board(nullptr);
    // Placeholders until the classroom connection delivers.
    EXPECT_EQ(board.LoginName(), QStringLiteral("_loginname_"));
    EXPECT_EQ(board.LiveId(), 0);
    EXPECT_EQ(board.Endpoint(), QStringLiteral("_endpoint_"));
    EXPECT_EQ(board.Bucket(), QStringLiteral("_buckname_"));
    EXPECT_EQ(board.UploadPath(), QStringLiteral("_uploadpath_"));
    EXPECT_TRUE(board.PostUrl().isEmpty());
    EXPECT_TRUE(board.SendTimer().Url().isEmpty());

    board.SetOssConfig(QStringLiteral("id"), QStringLiteral("secret"), QStringLiteral("token"),
                       QStringLiteral("oss-cn.example"), QStringLiteral("bucket-1"), QStringLiteral("up/path"));
    board.SetPostUrl(QStringLiteral("http://127.0.0.1:8080/op"));
    board.SetLoginName(QStringLiteral("老师"));
    board.SetLiveId(4711);

    // The order of the six is the caller's contract: id, secret, token, endpoint, bucket, path.
    EXPECT_EQ(board.AccessKeyId(), QStringLiteral("id"));
    EXPECT_EQ(board.AccessKeySecret(), QStringLiteral("secret"));
    EXPECT_EQ(board.SecurityToken(), QStringLiteral("token"));
    EXPECT_EQ(board.Endpoint(), QStringLiteral("oss-cn.example"));
    EXPECT_EQ(board.Bucket(), QStringLiteral("bucket-1"));
    EXPECT_EQ(board.UploadPath(), QStringLiteral("up/path"));
    EXPECT_EQ(board.PostUrl(), QStringLiteral("http://127.0.0.1:8080/op"));
    EXPECT_EQ(board.SendTimer().Url(), QStringLiteral("http://127.0.0.1:8080/op")) << "the sender's own copy";
    EXPECT_EQ(board.LoginName(), QStringLiteral("老师"));
    EXPECT_EQ(board.LiveId(), 4711);

    // The toolbar's document request is answered by the whiteboard's tab bar with its file dialog.
    QStringList dialogs;
    TsFileDialog::SetTestHook([&](QWidget*, const QString& title) {
        dialogs << title;
        return QString();
    });
    emit bus->SignalOpenDoc();
    EXPECT_EQ(dialogs.size(), 1);
}

TEST_F(PanelsTest, CompiledInPicturesLoad)
{
    for (const char* root : {":/TSEducationClientEx", ":/image"}) {
        int count = 0;
        QDirIterator it(QString::fromLatin1(root), QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            SCOPED_TRACE(path.toStdString());
            EXPECT_FALSE(QImage(path).isNull());
            ++count;
        }
        EXPECT_GT(count, 0) << root;
    }
    // The names the widgets and the main window use.
    const struct {
        const char* path;
        QSize size;
    } named[] = {
        {":/TSEducationClientEx/Resources/AppIcon.png", {64, 64}},
        {":/TSEducationClientEx/Resources/Navigation/BeginLive_1.png", {70, 25}},
        {":/TSEducationClientEx/Resources/Navigation/StopLive_3.png", {70, 25}},
        {":/TSEducationClientEx/Resources/Navigation/Piaofu.png", {430, 34}},
        {":/TSEducationClientEx/liveon", {25, 25}},
        {":/TSEducationClientEx/liveoff", {25, 25}},
        {":/TSEducationClientEx/home_1", {25, 25}},
        {":/TSEducationClientEx/Resources/Chat/disscuss_on.png", {120, 25}},
        {":/TSEducationClientEx/Resources/Chat/pa_off.png", {120, 25}},
    };
    for (const auto& n : named) {
        SCOPED_TRACE(n.path);
        EXPECT_EQ(QImage(QString::fromLatin1(n.path)).size(), n.size);
    }
}

}  // namespace
