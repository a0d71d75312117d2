// The whiteboard with its real tab bar, converter and uploader: documents converted by the
// converter programs, pages put to the object-storage test server, operations posted to the
// scripted operation endpoint.
#include "../oss/OssTestSupport.h"
#include "DocFixtures.h"
#include "DocTestSupport.h"
#include "OperationEndpoint.h"
#include "TestSupport.h"
#include "TsDocView.h"
#include "TsFileConv.h"
#include "TsFileUploader.h"
#include "TsPage.h"
#include "TsSprite.h"
#include "TsSpriteManager.h"
#include "TsSpriteStack.h"
#include "TsSpriteType.h"
#include "TsTabBar.h"
#include "TsWhiteBoard.h"
#include "WidgetsFixture.h"
#include "aos_http_io.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProgressBar>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <unistd.h>
#include <vector>

using wbtest::OperationEndpoint;

namespace {

constexpr int kWaitMs = 60000;
using tstest::ThreadsNamed;

// Live processes descended from this one, the test's own Node peers left out.
int ConverterProcesses()
{
    struct Proc {
        QByteArray comm;
        QByteArray ppid;
        bool zombie;
    };
    std::map<QByteArray, Proc> procs;
    for (const QString& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QByteArray stat = doctest::ReadFile(QStringLiteral("/proc/%1/stat").arg(pid));
        const int open = stat.indexOf('(');
        const int close = stat.lastIndexOf(')');
        if (open < 0 || close < 0)
            continue;
        const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
        if (fields.size() > 1)
            procs[pid.toUtf8()] = {stat.mid(open + 1, close - open - 1), fields[1], fields[0] == "Z"};
    }
    const QByteArray self = QByteArray::number(getpid());
    int n = 0;
    for (const auto& [pid, proc] : procs) {
        if (proc.zombie)
            continue;
        // Walk up to this process; a Node peer on the way means it is not a converter.
        QByteArray up = pid;
        bool mine = false;
        bool peer = false;
        for (int depth = 0; depth < 64 && procs.count(up); ++depth) {
            const Proc& p = procs[up];
            if (p.ppid == self) {
                mine = true;
                peer = p.comm == "node";
                break;
            }
            up = p.ppid;
        }
        n += mine && !peer;
    }
    return n;
}

int FailingHttpInit()
{
    return -1;
}

class WhiteBoardTest : public widgetstest::WidgetsTest {
protected:
    void SetUp() override
    {
        WidgetsTest::SetUp();
        ASSERT_TRUE(m_docs.isValid());
        ASSERT_TRUE(QFile::link(doctest::BuiltConverters(), m_home.file("fileconv")));
        TsFileConv::SetConverterFolder(m_home.file("fileconv"));
        ASSERT_TRUE(m_endpoint.Start());
        ASSERT_TRUE(m_oss.start());
        MakeBoard();
    }
    void MakeBoard()
    {
        board = std::make_unique<TsWhiteBoard>(nullptr);
        board->resize(714, 630);
        board->SetPostUrl(m_endpoint.Url());
        board->SetLiveId(501);
        board->SetLoginName("teacher");
        board->SetOssConfig(osstest::kKeyId, osstest::kSecret, osstest::kToken,
                            QStringLiteral("127.0.0.1:%1").arg(m_oss.port()), osstest::kBucket, "uploads/");
        board->show();
        QObject::connect(board->TabBar(), &TsTabBar::tabOpened, [this](TsTabItem* tab, QString) { opened = tab; });
        // The add button and the bus's document request follow the joined course.
        emit bus->SignalJoinCourse("course");
    }
    void TearDown() override
    {
        board.reset();
        TsWhiteBoard::SetHttpInitForTest(nullptr);
        TsWhiteBoard::SetHttpShutdownForTest(nullptr);
        TsFileConv::SetConverterFolder(QString());
        WidgetsTest::TearDown();
    }

    QString Pdf(const QString& name, int pages)
    {
        const QString path = m_docs.filePath(name);
        EXPECT_TRUE(doctest::WritePdf(path, pages));
        return path;
    }
    TsTabItem* OpenDocument(const QString& path)
    {
        TsFileDialog::SetTestHook([path](QWidget*, const QString&) { return path; });
        opened = nullptr;
        board->TabBar()->OpenDocument();
        return opened;
    }
    TsTabItem* OpenBoard()
    {
        opened = nullptr;
        board->TabBar()->OpenWhiteboard();
        return opened;
    }
    void Close(TsTabItem* tab)
    {
        tab->button->CloseButton()->click();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    TsBoardItem* ItemOf(TsTabItem* tab) const
    {
        for (TsBoardItem* item : board->Items())
            if (item->tabItem == tab)
                return item;
        return nullptr;
    }

    // Operations the endpoint received, in arrival order.
    std::vector<QJsonObject> Ops() const
    {
        std::vector<QJsonObject> ops;
        for (const wbtest::EndpointRequest& r : m_endpoint.Requests())
            ops.push_back(QJsonDocument::fromJson(r.body.toUtf8()).object().value("operation").toObject());
        return ops;
    }
    // Waits for the first operation at or after `from` with this "cmd"; its index, or -1.
    int WaitOp(const QString& cmd, size_t from, int timeoutMs = kWaitMs)
    {
        int found = -1;
        tstest::WaitUntil(
            [&] {
                const std::vector<QJsonObject> ops = Ops();
                for (size_t i = from; i < ops.size(); ++i) {
                    if (ops[i].value("cmd").toString() == cmd) {
                        found = static_cast<int>(i);
                        return true;
                    }
                }
                return false;
            },
            timeoutMs);
        return found;
    }
    bool Idle()
    {
        // The endpoint writes a request's line before it answers; once the sender is idle, a sync
        // makes sure the test has read every line.
        return tstest::WaitUntil([&] { return !board->SendTimer().IsBusy() && board->SendTimer().QueuedCount() == 0; },
                                 kWaitMs) &&
               m_endpoint.Sync(kWaitMs);
    }
    QString Progress() const { return board->TabBar()->findChild<QProgressBar*>("progress")->format(); }
    bool ProgressShown() const
    {
        return board->TabBar()->findChild<QProgressBar*>("progress")->isVisibleTo(board->TabBar());
    }

    tstest::TempProgramDir m_home;
    QTemporaryDir m_docs;
    OperationEndpoint m_endpoint;
    osstest::OssServer m_oss;
    std::unique_ptr<TsWhiteBoard> board;
    TsTabItem* opened = nullptr;
};

// A line drawn on the view's current page as the canvas draws one: pushed, pressed, released.
void DrawLine(TsDocView* view, int x)
{
    TsSpriteManager* manager = view->SpriteManager();
    manager->setTool(TS_SPRITE_LINE);
    TsSprite* sprite = manager->newSprite({x, 10});
    ASSERT_NE(sprite, nullptr);
    view->PageStack()->push(sprite);
    sprite->press({x, 10});
    sprite->drag({x, 60});
    sprite->release({x, 60});
}

}  // namespace

TEST_F(WhiteBoardTest, BlankBoardSendsCreateAndSwitchAtOnce)
{
    TsTabItem* tab = OpenBoard();
    ASSERT_NE(tab, nullptr);
    // Both queued before the slot returned.
    EXPECT_TRUE(board->SendTimer().IsBusy());
    EXPECT_EQ(board->SendTimer().QueuedCount(), 1);
    ASSERT_NE(board->CurrentView(), nullptr);
    EXPECT_TRUE(board->CurrentView()->isVisible());
    ASSERT_TRUE(Idle());
    const std::vector<QJsonObject> ops = Ops();
    ASSERT_EQ(ops.size(), 2u);
    EXPECT_EQ(ops[0].value("cmd").toString(), "create");
    EXPECT_EQ(ops[0].value("name").toString(), tab->path);
    EXPECT_EQ(ops[1].value("cmd").toString(), "switch");
    EXPECT_EQ(ops[1].value("url").toString(), "");
    EXPECT_EQ(m_endpoint.Requests()[1].liveId, 501);
}

// After a close the marked tab is the one whose board is shown, also when the strip's order
// differs from the opening order (a tab chosen back from the overflow menu).
TEST_F(WhiteBoardTest, MarkedTabIsTheShownBoardAfterAClose)
{
    std::vector<TsTabItem*> tabs;
    for (int i = 0; i < 4; ++i)
        tabs.push_back(OpenBoard());
    ASSERT_EQ(board->TabBar()->MenuTabs(), std::vector<TsTabItem*>{tabs[0]});
    tabs[0]->menuAction->trigger();
    Close(tabs[3]);
    tabs.pop_back();
    ASSERT_NE(board->CurrentView(), nullptr);
    for (TsTabItem* tab : tabs)
        EXPECT_EQ(tab->button->isChecked(), ItemOf(tab)->view == board->CurrentView()) << tab->path.toStdString();
    EXPECT_EQ(board->CurrentView(), ItemOf(tabs[0])->view);
}

TEST_F(WhiteBoardTest, DocumentShowsAfterUploadAndSwitchesWithPageAddresses)
{
    TsTabItem* doc = OpenDocument(Pdf("lesson.pdf", 3));
    ASSERT_NE(doc, nullptr);
    EXPECT_FALSE(doc->button->CloseButton()->isEnabled()) << "not closable while converting";
    const int create = WaitOp("create", 0);
    ASSERT_GE(create, 0);
    const int first = WaitOp("switch", static_cast<size_t>(create));
    ASSERT_GT(first, create);
    TsBoardItem* item = ItemOf(doc);
    ASSERT_NE(item, nullptr);
    EXPECT_TRUE(doc->button->CloseButton()->isEnabled());
    EXPECT_EQ(Progress(), "完成");
    QJsonObject op = Ops()[static_cast<size_t>(first)];
    EXPECT_EQ(op.value("name").toString(), item->folderName);
    EXPECT_EQ(Ops()[static_cast<size_t>(create)].value("size").toInt(), 3);
    ASSERT_NE(item->uploader, nullptr);
    EXPECT_EQ(op.value("url").toString(), item->uploader->PageUrl(1));
    EXPECT_EQ(doctest::Fetch(op.value("url").toString()), doctest::ReadFile(item->view->CurrentTsPage()->Path()));

    // Upload done while a board is current: "create" goes, page 1's switch waits for the tab.
    const size_t before = Ops().size();
    TsTabItem* other = OpenDocument(Pdf("other.pdf", 2));
    TsTabItem* blank = OpenBoard();
    const int otherCreate = WaitOp("create", before + 2);  // after the board's create and switch
    ASSERT_GE(otherCreate, 0);
    ASSERT_TRUE(Idle());
    other->button->click();
    const int otherSwitch = WaitOp("switch", static_cast<size_t>(otherCreate));
    ASSERT_GT(otherSwitch, otherCreate);
    EXPECT_EQ(otherSwitch, otherCreate + 1) << "a switch of the hidden document went before its tab was chosen";
    TsBoardItem* otherItem = ItemOf(other);
    ASSERT_NE(otherItem, nullptr);
    EXPECT_EQ(Ops()[static_cast<size_t>(otherSwitch)].value("url").toString(), otherItem->uploader->PageUrl(1));
    EXPECT_FALSE(ItemOf(blank)->view->isVisible());

    // Closing the current tab: its "destroy", then the first tab's switch with its address.
    const size_t beforeClose = Ops().size();
    Close(other);
    ASSERT_TRUE(Idle());
    std::vector<QJsonObject> ops = Ops();
    ASSERT_EQ(ops.size(), beforeClose + 2);
    EXPECT_EQ(ops[beforeClose].value("cmd").toString(), "destroy");
    EXPECT_EQ(ops[beforeClose + 1].value("cmd").toString(), "switch");
    EXPECT_EQ(ops[beforeClose + 1].value("url").toString(), item->uploader->PageUrl(1));
    EXPECT_EQ(board->CurrentView(), item->view);

    // Closing a tab that is not current: again the first tab is shown and switched to.
    const size_t beforeSecond = Ops().size();
    Close(blank);
    ASSERT_TRUE(Idle());
    ops = Ops();
    ASSERT_EQ(ops.size(), beforeSecond + 2);
    EXPECT_EQ(ops[beforeSecond].value("cmd").toString(), "destroy");
    EXPECT_EQ(ops[beforeSecond + 1].value("cmd").toString(), "switch");

    // The last tab: only its "destroy", and nothing shown.
    const size_t beforeLast = Ops().size();
    Close(doc);
    ASSERT_TRUE(Idle());
    ops = Ops();
    ASSERT_EQ(ops.size(), beforeLast + 1);
    EXPECT_EQ(ops.back().value("cmd").toString(), "destroy");
    EXPECT_EQ(board->CurrentView(), nullptr);
}

// Chosen while its pages upload, the document's empty view sends nothing, and that choice must
// not count as its first switch, or page 1's switch would go out behind another tab.
TEST_F(WhiteBoardTest, DocumentChosenDuringUploadStillHoldsItsFirstSwitch)
{
    // The first page's PUT is held until the test puts an object of its own.
    ASSERT_TRUE(m_oss.fault(R"({"cmd":"fault","kind":"hold","method":"PUT","count":2})"));
    TsTabItem* doc = OpenDocument(Pdf("chosen.pdf", 2));
    ASSERT_NE(doc, nullptr);
    ASSERT_TRUE(tstest::WaitUntil(
        [&] {
            for (const auto& line : m_oss.lines("head"))
                if (line.text.find("\"method\":\"PUT\"") != std::string::npos)
                    return true;
            return false;
        },
        kWaitMs));
    TsTabItem* blank = OpenBoard();
    doc->button->click();
    blank->button->click();
    ASSERT_TRUE(Idle());
    const size_t before = Ops().size();
    for (const QJsonObject& op : Ops())
        EXPECT_FALSE(op.value("name").toString().isEmpty()) << "the document's empty view sent a nameless operation";

    const QString extra = m_docs.filePath("release.png");
    ASSERT_TRUE(doctest::WriteFile(extra, "release"));
    {
        osstest::OssClient client(QStringLiteral("127.0.0.1:%1").arg(m_oss.port()).toStdString());
        aos_status_t* status = client.putFile("uploads/release.png", extra.toStdString());
        ASSERT_NE(status, nullptr);
        EXPECT_EQ(status->code, 200);
    }
    const int create = WaitOp("create", before);
    ASSERT_GE(create, 0);
    ASSERT_TRUE(Idle());
    EXPECT_EQ(Ops().size(), static_cast<size_t>(create) + 1) << "a switch of the hidden document went out";
    EXPECT_TRUE(ItemOf(blank)->view->isVisible());

    doc->button->click();
    const int sw = WaitOp("switch", static_cast<size_t>(create));
    ASSERT_EQ(sw, create + 1);
    const QJsonObject op = Ops()[static_cast<size_t>(sw)];
    EXPECT_EQ(op.value("name").toString(), ItemOf(doc)->folderName);
    EXPECT_EQ(op.value("url").toString(), ItemOf(doc)->uploader->PageUrl(1));
}

TEST_F(WhiteBoardTest, OneFileInTwoTabsKeepsEachTabsOwnView)
{
    const QString path = Pdf("twice.pdf", 2);
    TsTabItem* first = OpenDocument(path);
    ASSERT_GE(WaitOp("switch", 0), 0);
    TsTabItem* second = OpenDocument(path);
    ASSERT_NE(first, second);
    ASSERT_TRUE(tstest::WaitUntil([&] { return second->button->CloseButton()->isEnabled(); }, kWaitMs));
    ASSERT_TRUE(Idle());
    TsDocView* firstView = ItemOf(first)->view;
    Close(second);
    ASSERT_TRUE(Idle());
    ASSERT_EQ(board->Items().size(), 1u);
    EXPECT_EQ(board->Items().front()->tabItem, first);
    EXPECT_EQ(board->CurrentView(), firstView);
    const size_t before = Ops().size();
    first->button->click();
    const int sw = WaitOp("switch", before);
    ASSERT_GE(sw, 0);
    EXPECT_EQ(Ops()[static_cast<size_t>(sw)].value("url").toString(), ItemOf(first)->uploader->PageUrl(1));
    EXPECT_FALSE(Ops()[static_cast<size_t>(sw)].value("url").toString().isEmpty());
}

// A document that cannot be shown: the tab keeps "失败" and can be closed, the teacher gets one
// notice naming the document by its file name and saying in the classroom's words what failed
// (the programs' and the storage's own words go to the log), and no "create" goes out for it.
TEST_F(WhiteBoardTest, TabsThatCannotShowADocument)
{
    enum class Storage { Up, NoLayer, WrongSecret, KilledMidUpload, Gone };
    struct Case {
        const char* name;
        const char* file;
        QByteArray content;  // empty: a real 2-page PDF
        Storage storage;
        const char* warned;  // the teacher's log tells why
        const char* told;    // in the notice, beside the document's name
        const char* detail;  // on the log's line, never in the notice
    };
    QByteArray noise(4096, '\0');
    for (int i = 0; i < noise.size(); ++i)
        noise[i] = static_cast<char>((i * 7919 + 13) % 251);
    const Case cases[] = {
        {"corrupt PDF", "corrupt.pdf", "%PDF-1.4\n1 0 obj << /Type /Catalog", Storage::Up,
         "document conversion failed::[", "转换失败：corrupt.pdf，请检查文档后重试", "exited with code"},
        {"random-bytes presentation", "noise.pptx", noise, Storage::Up, "document conversion failed::[",
         "转换失败：noise.pptx，请检查文档后重试", "exited with code"},
        {"no storage layer", "nolayer.pdf", QByteArray(), Storage::NoLayer, "initialize OSS failed!!",
         "上传失败：nolayer.pdf，请重新启动客户端后重试", "initialize OSS failed!!"},
        {"every signature refused", "refused.pdf", QByteArray(), Storage::WrongSecret, "page upload failed::[",
         "文档服务器拒绝了上传：refused.pdf", "HTTP 403"},
        // Last: the storage stays gone.
        {"storage killed mid-upload", "killed.pdf", QByteArray(), Storage::KilledMidUpload, "page upload failed::[",
         "无法连接文档服务器，killed.pdf 未能上传，请检查网络后重试", "HttpIoError"},
        {"storage unreachable", "away.pdf", QByteArray(), Storage::Gone, "page upload failed::[",
         "无法连接文档服务器，away.pdf 未能上传，请检查网络后重试", "HttpIoError"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        doctest::QtMessages log;
        boxes.clear();
        TsWhiteBoard::SetHttpInitForTest(c.storage == Storage::NoLayer ? &FailingHttpInit : nullptr);
        board->SetOssConfig(osstest::kKeyId, c.storage == Storage::WrongSecret ? "not-the-secret" : osstest::kSecret,
                            osstest::kToken, QStringLiteral("127.0.0.1:%1").arg(m_oss.port()), osstest::kBucket,
                            "uploads/");
        if (c.storage == Storage::KilledMidUpload) {
            ASSERT_TRUE(m_oss.fault(R"({"cmd":"fault","kind":"hold","method":"PUT","count":1000})"));
        }
        QString path = m_docs.filePath(c.file);
        if (c.content.isEmpty())
            path = Pdf(c.file, 2);
        else
            ASSERT_TRUE(doctest::WriteFile(path, c.content));
        const size_t before = Ops().size();
        TsTabItem* tab = OpenDocument(path);
        ASSERT_NE(tab, nullptr);
        if (c.storage == Storage::KilledMidUpload) {
            ASSERT_TRUE(m_oss.waitFor(
                "head",
                [](const rapidjson::Document& d) { return d.HasMember("method") && d["method"] == "PUT"; },
                kWaitMs));
            m_oss.kill();
        }
        ASSERT_TRUE(tstest::WaitUntil([&] { return !boxes.isEmpty(); }, kWaitMs)) << log.All().toStdString();
        EXPECT_EQ(Progress(), "失败");
        EXPECT_TRUE(tab->button->text().startsWith("失败")) << tab->button->text().toStdString();
        EXPECT_TRUE(tab->button->CloseButton()->isEnabled());
        EXPECT_EQ(log.Warnings(c.warned), 1) << log.All().toStdString();
        EXPECT_EQ(log.Warnings(c.detail), 1) << log.All().toStdString();
        ASSERT_EQ(boxes.size(), 1) << boxes.join("\n").toStdString();
        EXPECT_TRUE(boxes[0].contains(QString::fromUtf8(c.told))) << boxes[0].toStdString();
        // No folder, exit code, status or library text: nothing Latin but the file's name.
        EXPECT_FALSE(QString(boxes[0]).remove(c.file).contains(QRegularExpression("[A-Za-z0-9/]")))
            << boxes[0].toStdString();
        if (c.storage == Storage::KilledMidUpload) {
            // One try per page: a storage that answered nothing is not tried for two more passes.
            EXPECT_EQ(log.Count("put object from file failed"), 2) << log.All().toStdString();
        }
        // Chosen and closed, it never reached the students: nothing goes for it.
        tab->button->click();
        Close(tab);
        ASSERT_TRUE(Idle());
        EXPECT_TRUE(tstest::WaitUntil([] { return TsWhiteBoard::LiveUploaderCount() == 0; }, kWaitMs));
        const std::vector<QJsonObject> ops = Ops();
        for (size_t i = before; i < ops.size(); ++i)
            ADD_FAILURE() << "sent: " << QJsonDocument(ops[i]).toJson(QJsonDocument::Compact).toStdString();
        EXPECT_EQ(boxes.size(), 1) << "told once";
    }
}

static int g_layerShutdowns = 0;
static void CountedShutdown()
{
    ++g_layerShutdowns;
    aos_http_io_deinitialize();
}

// Closing a tab gives its upload up; its uploader goes as soon as its thread has ended, and the
// storage layer only with the last one.
TEST_F(WhiteBoardTest, UploadsGivenUpAndReleasedWithTheirTabs)
{
    g_layerShutdowns = 0;
    TsWhiteBoard::SetHttpShutdownForTest(&CountedShutdown);
    // Every PUT is held: neither upload can end by itself.
    ASSERT_TRUE(m_oss.fault(R"({"cmd":"fault","kind":"hold","method":"PUT","count":1000})"));
    auto heldPuts = [&] {
        int n = 0;
        for (const auto& line : m_oss.lines("head"))
            n += line.text.find("\"method\":\"PUT\"") != std::string::npos;
        return n;
    };
    TsTabItem* first = OpenDocument(Pdf("first.pdf", 2));
    ASSERT_TRUE(tstest::WaitUntil([&] { return heldPuts() == 1; }, kWaitMs));
    TsTabItem* second = OpenDocument(Pdf("second.pdf", 2));
    ASSERT_TRUE(tstest::WaitUntil([&] { return heldPuts() == 2; }, kWaitMs));
    EXPECT_EQ(TsWhiteBoard::LiveUploaderCount(), 2);
    ASSERT_TRUE(first->button->CloseButton()->isEnabled()) << "an upload can be given up";

    Close(first);
    EXPECT_EQ(board->Items().size(), 1u) << "the tab closed at once";
    EXPECT_TRUE(ProgressShown()) << "the other upload's stage stays";
    ASSERT_TRUE(tstest::WaitUntil([] { return TsWhiteBoard::LiveUploaderCount() == 1; }, kWaitMs));
    // The uploader goes once its thread has finished its run; the thread itself is a moment
    // behind.
    tstest::WaitUntil([] { return ThreadsNamed("page-upload") <= 1; }, kWaitMs);
    EXPECT_EQ(ThreadsNamed("page-upload"), 1) << "the other upload runs on";
    EXPECT_EQ(g_layerShutdowns, 0) << "the storage layer stays up for the running upload";

    Close(second);
    EXPECT_FALSE(ProgressShown()) << Progress().toStdString();
    ASSERT_TRUE(tstest::WaitUntil([] { return TsWhiteBoard::LiveUploaderCount() == 0; }, kWaitMs));
    EXPECT_EQ(g_layerShutdowns, 1);
    EXPECT_TRUE(tstest::WaitUntil([] { return ThreadsNamed("page-upload") == 0; }, 3000));
    ASSERT_TRUE(Idle());
    for (const QJsonObject& op : Ops())
        EXPECT_NE(op.value("cmd").toString(), "create");
    EXPECT_TRUE(boxes.isEmpty()) << "giving up is no failure: " << boxes.join("\n").toStdString();
}

// "%" in a document's name is kept in its page keys, cache folder and page addresses.
TEST_F(WhiteBoardTest, PercentSignsInADocumentNameStayAsTheyAre)
{
    const QString path = Pdf("%1 and %3.pdf", 2);
    TsTabItem* doc = OpenDocument(path);
    ASSERT_NE(doc, nullptr);
    const int create = WaitOp("create", 0);
    ASSERT_GE(create, 0);
    const int sw = WaitOp("switch", static_cast<size_t>(create));
    ASSERT_GT(sw, create);
    TsBoardItem* item = ItemOf(doc);
    ASSERT_NE(item, nullptr);
    const QFileInfo source(path);
    QString folder =
        "_cache_" + source.fileName() + "_" + QString::number(source.lastModified().toMSecsSinceEpoch());
    folder.replace('.', '_');
    EXPECT_EQ(item->folderName, folder);
    EXPECT_TRUE(QFileInfo(m_home.file(folder)).isDir());
    const QJsonObject op = Ops()[static_cast<size_t>(sw)];
    EXPECT_EQ(Ops()[static_cast<size_t>(create)].value("name").toString(), folder);
    EXPECT_EQ(op.value("name").toString(), folder);
    EXPECT_EQ(op.value("page").toString(),
              folder + ":" + QString::number(item->view->CreationTime()) + ":1");
    EXPECT_EQ(doctest::Fetch(op.value("url").toString()), doctest::ReadFile(item->view->CurrentTsPage()->Path()));
}

TEST_F(WhiteBoardTest, DestructionStopsConversionAndUpload)
{
    struct Case {
        const char* name;
        bool holdUpload;
    };
    for (const Case& c : {Case{"mid-conversion", false}, Case{"mid-upload", true}}) {
        SCOPED_TRACE(c.name);
        QString path;
        if (c.holdUpload) {
            // The first PUT is held until the end of the test.
            ASSERT_TRUE(m_oss.fault(R"({"cmd":"fault","kind":"hold","method":"PUT","count":1000})"));
            path = Pdf("held.pdf", 3);
        } else {
            path = m_docs.filePath("deck.pptx");
            QFile::remove(path);
            ASSERT_TRUE(QFile::copy(doctest::Fixture("deck.pptx"), path));
        }
        OpenDocument(path);
        if (c.holdUpload) {
            ASSERT_TRUE(tstest::WaitUntil([&] { return ThreadsNamed("page-upload") == 1; }, kWaitMs));
            ASSERT_TRUE(m_oss.waitFor("head", [](const rapidjson::Document&) { return true; }, kWaitMs));
        } else {
            ASSERT_TRUE(tstest::WaitUntil([&] { return ConverterProcesses() > 0; }, kWaitMs));
        }
        QElapsedTimer clock;
        clock.start();
        board.reset();
        // Within 5 s, with the margin a loaded machine needs.
        EXPECT_LT(clock.elapsed(), 10000);
        // Joined before the reset returned; a joined thread can still be leaving the kernel's task
        // list for a moment.
        EXPECT_TRUE(tstest::WaitUntil([] { return ThreadsNamed("doc-convert") == 0; }, 3000));
        EXPECT_TRUE(tstest::WaitUntil([] { return ThreadsNamed("page-upload") == 0; }, 3000));
        EXPECT_EQ(TsWhiteBoard::LiveUploaderCount(), 0);
        EXPECT_TRUE(tstest::WaitUntil([] { return ConverterProcesses() == 0; }, 10000));
        m_oss.command(R"({"cmd":"clear"})", "cleared");
        MakeBoard();
    }
}

// The endpoint away past the backlog's bound while the teacher draws on several pages of a
// document and on a board: the resync starts the students' copies afresh with "create", so it
// carries every drawn page, each with its address and a "draw" per stroke on it, the shown page
// of each last and the shown document last, where the students end.
TEST_F(WhiteBoardTest, PastTheBoundEveryDrawnPageGoesAgain)
{
    TsTabItem* doc = OpenDocument(Pdf("drawn.pdf", 4));
    ASSERT_NE(doc, nullptr);
    const int first = WaitOp("switch", 0);
    ASSERT_GE(first, 0);
    // The pages are all of one size: a page not shown goes with it too.
    const QJsonObject shown = Ops()[static_cast<size_t>(first)];
    ASSERT_GT(shown.value("width").toInt(), 0);
    TsBoardItem* item = ItemOf(doc);
    TsDocView* view = item->view;
    DrawLine(view, 10);
    DrawLine(view, 20);
    ASSERT_TRUE(Idle());
    const size_t beforeOutage = Ops().size();

    TsSendTimer& sender = board->SendTimer();
    sender.SetRetryPauses(5, 40);
    sender.SetBacklogLimit(4);
    board->SetPostUrl(QStringLiteral("http://127.0.0.1:%1/operation").arg(tstest::FreeTcpPort()));
    for (int x : {30, 40, 50})
        DrawLine(view, x);
    view->GotoPage(3);
    DrawLine(view, 60);
    TsTabItem* blank = OpenBoard();
    DrawLine(board->CurrentView(), 70);
    doc->button->click();
    view->GotoPage(2);
    DrawLine(view, 80);
    DrawLine(view, 90);
    ASSERT_TRUE(tstest::WaitUntil([&] { return sender.FailuresInRow() >= 2; }, kWaitMs));
    board->SetPostUrl(m_endpoint.Url());
    ASSERT_TRUE(Idle());

    // Told short: "create <doc>", "switch <doc> <page>", "draw <doc> <page> <x>".
    auto told = [&](const QJsonObject& op) {
        const QString name = op.value("name").toString();
        const QString who = name == item->folderName ? QStringLiteral("doc")
                            : name == blank->path   ? QStringLiteral("board")
                                                    : name;
        const QString cmd = op.value("cmd").toString();
        const QString page = op.value("page").toString().section(':', -1);
        if (who == "doc" && cmd != "create") {
            EXPECT_EQ(op.value("width"), shown.value("width")) << cmd.toStdString() << " on page " << page.toStdString();
            EXPECT_EQ(op.value("height"), shown.value("height")) << cmd.toStdString() << " on page " << page.toStdString();
        }
        if (cmd == "create")
            return QStringLiteral("create %1").arg(who).toStdString();
        if (cmd == "switch") {
            const int n = page.toInt();
            const QString url = who == "doc" ? item->uploader->PageUrl(n) : QString();
            EXPECT_EQ(op.value("url").toString(), url) << "page " << n;
            return QStringLiteral("switch %1 %2").arg(who, page).toStdString();
        }
        const int x = op.value("data").toObject().value("pos").toArray().at(0).toInt();
        return QStringLiteral("%1 %2 %3 %4").arg(cmd, who, page).arg(x).toStdString();
    };
    const std::vector<QJsonObject> ops = Ops();
    std::vector<std::string> got;
    for (size_t i = beforeOutage; i < ops.size(); ++i)
        got.push_back(told(ops[i]));
    const std::vector<std::string> expected = {
        "create doc",       "create board",     "switch board 1",   "draw board 1 70", "switch doc 1",
        "draw doc 1 10",    "draw doc 1 20",    "draw doc 1 30",    "draw doc 1 40",   "draw doc 1 50",
        "switch doc 3",     "draw doc 3 60",    "switch doc 2",     "draw doc 2 80",   "draw doc 2 90"};
    EXPECT_EQ(got, expected);
}
