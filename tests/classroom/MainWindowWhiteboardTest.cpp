// The whiteboard inside the real main window, end to end: the classroom server hands out the
// operation address and the storage credentials, the teacher opens a blank board and draws, and
// the toolbar's document button brings a PDF through conversion and upload onto the board.
#include "../oss/OssTestSupport.h"
#include "../whiteboard/DocFixtures.h"
#include "../whiteboard/DocTestSupport.h"
#include "../whiteboard/OperationEndpoint.h"
#include "ClassroomFixture.h"
#include "TSEducationClientEx.h"
#include "TsDocView.h"
#include "TsFileConv.h"
#include "TsFileDialog.h"
#include "TsFloatBar.h"
#include "TsMessageBox.h"
#include "TsModalDialog.h"
#include "TsPNGView.h"
#include "TsPage.h"
#include "TsSpriteManager.h"
#include "TsSpriteType.h"
#include "TsTabBar.h"
#include "TsWhiteBoard.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

namespace classroomtest {
namespace {

// Runs a real main window against three local servers: one for the classroom, one for storage, and
// an endpoint that records the operations the board posts. The fixture starts the endpoint and the
// storage first, because their address and port go into the data file that the classroom server
// reads. The test then walks from login to an uploaded PDF and checks what the board sent by its
// position in the record: 0 create, 1 switch, 2 draw, then 3 create and 4 switch for the document.
// An extra or early operation shifts these indexes and fails the test.
constexpr int kWaitMs = tstest::kProcessWaitMs;

// Derives from the plain gtest fixture and not from ClassroomTest, since the classroom server here
// needs a data file that can be written only once the other two servers are up.
class MainWindowWhiteboard : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Set before any window exists: the window holds the single-instance lock while it lives,
        // and a folder private to this test keeps it apart from other running instances.
        qputenv("XDG_RUNTIME_DIR", runtimeDir.path().toUtf8());
        ASSERT_TRUE(docs.isValid());
        ASSERT_TRUE(QFile::link(doctest::BuiltConverters(), home.file("fileconv")));
        TsFileConv::SetConverterFolder(home.file("fileconv"));
        // Records each box as "title|text"; the test ends by checking that nothing was recorded.
        TsMessageBox::SetTestHook([this](QWidget*, const QString& title, const QString& text) {
            boxes << title + "|" + text;
        });
        ASSERT_TRUE(endpoint.Start());
        ASSERT_TRUE(oss.start());
        // Must follow the two starts above: DataFile() puts endpoint.Url() and oss.port() into the
        // file.
        ASSERT_TRUE(server.start(DataFile().toStdString()));
        TSChatManger::ConnectionOptions options;
        options.url = server.url();
        TSChatManger::SetConnectionOptionsForTest(options);
        // The options are set before this reset, so the manager that GetInstance() builds next
        // connects to this test's server.
        TsSingletonHolder<TSChatManger>::ResetForTest();
        manager = TSChatManger::GetInstance();
        ASSERT_NE(manager, nullptr);
        ASSERT_TRUE(tstest::WaitUntil([this] { return manager->m_bConnected; }, tstest::kProcessWaitMs));
    }
    void TearDown() override
    {
        // As main's teardown: services and their threads, the window, then the singletons.
        if (window) {
            // The unique_ptr takes over the float bar so that it is deleted here, after the
            // services have stopped and before the window goes.
            window->StopServices();
            std::unique_ptr<TsFloatBar> floatBar(window->takeFloatBar());
            floatBar.reset();
            window.reset();
        }
        TsSingletonHolder<TSChatManger>::ResetForTest();
        // The hooks are static and capture the fixture or locals of the test body, so they are
        // removed here and do not outlive what they refer to.
        TsFileDialog::SetTestHook({});
        TsModalDialog::SetMenuHook({});
        TsMessageBox::SetTestHook({});
        TsFileConv::SetConverterFolder(QString());
    }

    // The shipped classroom data with the operation address and storage credentials of this test.
    QString DataFile()
    {
        QJsonObject data =
            QJsonDocument::fromJson(doctest::ReadFile(tstest::SourcePath("tools/classroom-server/data.json"))).object();
        QJsonArray accounts = data.value("accounts").toArray();
        for (int i = 0; i < accounts.size(); ++i) {
            // toObject() returns a copy, so the changed account has to be stored back into the
            // array, and the array into data below.
            QJsonObject account = accounts[i].toObject();
            account["whiteBoardUrl"] = endpoint.Url();
            accounts[i] = account;
        }
        data["accounts"] = accounts;
        QJsonObject storage = data.value("oss").toObject();
        storage["accessKeyId"] = osstest::kKeyId;
        storage["accessKeySecret"] = osstest::kSecret;
        storage["securityToken"] = osstest::kToken;
        storage["bucket"] = osstest::kBucket;
        storage["endpoint"] = QStringLiteral("127.0.0.1:%1").arg(oss.port());
        data["oss"] = storage;
        const QString path = docs.filePath("data.json");
        // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and this
        // function returns a path.
        EXPECT_TRUE(doctest::WriteFile(path, QJsonDocument(data).toJson()));
        return path;
    }

    // Parses the recorded bodies afresh on each call. Element i belongs to request i: a body that
    // is not a JSON object becomes an empty object and still keeps its place.
    std::vector<QJsonObject> Ops() const
    {
        std::vector<QJsonObject> ops;
        for (const wbtest::EndpointRequest& r : endpoint.Requests())
            ops.push_back(QJsonDocument::fromJson(r.body.toUtf8()).object());
        return ops;
    }
    // Index of the first body at or after `from` whose operation has this "cmd", or -1.
    int WaitOp(const QString& cmd, size_t from)
    {
        // Stays -1 when the wait times out. Callers compare the result with the exact index they
        // expect, so a different operation arriving in between fails the test even though the
        // wanted one was found.
        int found = -1;
        tstest::WaitUntil(
            [&] {
                const std::vector<QJsonObject> ops = Ops();
                for (size_t i = from; i < ops.size(); ++i) {
                    if (ops[i].value("operation").toObject().value("cmd").toString() == cmd) {
                        found = static_cast<int>(i);
                        return true;
                    }
                }
                return false;
            },
            kWaitMs);
        return found;
    }
    // Counts the PUT requests whose head the storage server has reported. A request held by a
    // fault counts too, which is how the test knows that the last page is waiting there.
    int PutHeads() const
    {
        int n = 0;
        for (const auto& line : oss.lines("head"))
            n += line.text.find("\"method\":\"PUT\"") != std::string::npos;
        return n;
    }

    tstest::TempProgramDir home;
    QTemporaryDir runtimeDir;
    QTemporaryDir docs;
    wbtest::OperationEndpoint endpoint;
    osstest::OssServer oss;
    ClassroomServer server;
    // Owned by the singleton holder; the fixture only borrows it.
    TSChatManger* manager = nullptr;
    // A member and not a local of the test, so that TearDown can take the window apart in order
    // even when a failed ASSERT left the test early.
    std::unique_ptr<TSEducationClientEx> window;
    QStringList boxes;
};

TEST_F(MainWindowWhiteboard, BoardAndDocumentReachTheOperationEndpoint)
{
    window = std::make_unique<TSEducationClientEx>();
    ASSERT_FALSE(window->ShouldExit());
    window->show();
    TsWhiteBoard* board = window->whiteBoard();
    ASSERT_NE(board, nullptr);
    manager->Login(QStringLiteral("demo"), QStringLiteral("demo123"));
    // Login and credentials are answered asynchronously. The board must know the operation address
    // before it can post, and the storage key before it can upload, so both are awaited before the
    // course is joined.
    ASSERT_TRUE(tstest::WaitUntil([&] { return board->SendTimer().Url() == endpoint.Url(); }, tstest::kProcessWaitMs));
    ASSERT_TRUE(tstest::WaitUntil([&] { return board->AccessKeyId() == osstest::kKeyId; }, tstest::kProcessWaitMs));
    manager->JoinCourse(501);
    ASSERT_TRUE(tstest::WaitUntil([&] { return board->LiveId() == 501; }, tstest::kProcessWaitMs));

    // "新建白板" from the tab bar's add menu.
    auto* add = board->TabBar()->findChild<QPushButton*>("addButton");
    ASSERT_NE(add, nullptr);
    ASSERT_TRUE(tstest::WaitUntil([&] { return add->isEnabled(); }, tstest::kProcessWaitMs));
    // Picks the entry by its label. The cast on the null result gives both returns the type
    // QAction*, which the lambda's deduced return type requires.
    TsModalDialog::SetMenuHook([](QMenu* menu) {
        for (QAction* action : menu->actions())
            if (action->text() == QStringLiteral("新建白板"))
                return action;
        return static_cast<QAction*>(nullptr);
    });
    // The menu choice is made inside click(), so the hook can be removed directly afterwards.
    add->click();
    TsModalDialog::SetMenuHook({});
    const int create = WaitOp("create", 0);
    ASSERT_EQ(create, 0);
    const int blankSwitch = WaitOp("switch", 1);
    ASSERT_EQ(blankSwitch, 1);
    std::vector<QJsonObject> ops = Ops();
    EXPECT_EQ(ops[1].value("live_id").toInt(), 501);
    // A blank board has no uploaded page, hence no address; the document's switch further down
    // carries one.
    EXPECT_EQ(ops[1].value("operation").toObject().value("url").toString(), "");

    // A line drawn on it.
    TsDocView* view = board->CurrentView();
    ASSERT_NE(view, nullptr);
    view->SpriteManager()->setTool(TS_SPRITE_LINE);
    QTest::mousePress(view->Canvas(), Qt::LeftButton, Qt::NoModifier, {40, 40});
    QTest::mouseMove(view->Canvas(), {120, 90});
    QTest::mouseRelease(view->Canvas(), Qt::LeftButton, Qt::NoModifier, {120, 90});
    const int draw = WaitOp("draw", 2);
    ASSERT_EQ(draw, 2);
    EXPECT_EQ(Ops()[2].value("operation").toObject().value("type").toString(), "line");

    // The document button; the file dialog answers with a 3-page PDF. The last page's PUT is
    // held until the test lets it through.
    const QString pdf = docs.filePath("lesson.pdf");
    ASSERT_TRUE(doctest::WritePdf(pdf, 3));
    // Worked through for 3 pages: PUTs 1 and 2 are skipped and pass, PUT 3 is held, and the group
    // of two is complete only when PUT 4, the test's own, arrives. It is set before the button is
    // clicked so that the first page is already counted.
    ASSERT_TRUE(oss.fault(R"({"cmd":"fault","kind":"hold","method":"PUT","skip":2,"count":2})"));
    std::vector<int> stages;
    auto* progress = board->TabBar()->findChild<QProgressBar*>("progress");
    ASSERT_NE(progress, nullptr);
    QObject::connect(progress, &QProgressBar::valueChanged, progress, [&](int value) { stages.push_back(value); });
    TsFileDialog::SetTestHook([&](QWidget*, const QString&) { return pdf; });
    window->findChild<QPushButton*>("m_pOpenDocBtn")->click();
    // These three waits make the count below meaningful: the last page has reached the storage,
    // the board's sender is idle, and the endpoint has caught up. An operation sent too early
    // would therefore already be in Ops().
    ASSERT_TRUE(tstest::WaitUntil([&] { return PutHeads() == 3; }, kWaitMs));
    ASSERT_TRUE(tstest::WaitUntil([&] { return !board->SendTimer().IsBusy(); }, kWaitMs));
    ASSERT_TRUE(endpoint.Sync(kWaitMs));
    const size_t beforeRelease = Ops().size();
    EXPECT_EQ(beforeRelease, 3u) << "an operation went while the last page was still uploading";
    // A signed PUT of the test's own completes the held group and lets the held one through;
    // the storage HTTP layer is up while the board's uploader lives.
    const QString extra = docs.filePath("release.png");
    ASSERT_TRUE(doctest::WriteFile(extra, "release"));
    {
        osstest::OssClient client(QStringLiteral("127.0.0.1:%1").arg(oss.port()).toStdString());
        aos_status_t* status = client.putFile("upload/release.png", extra.toStdString());
        ASSERT_NE(status, nullptr);
        EXPECT_EQ(status->code, 200);
    }
    // With beforeRelease at 3, the document's create has to be operation 3 and its switch
    // operation 4.
    const int docCreate = WaitOp("create", beforeRelease);
    ASSERT_EQ(docCreate, static_cast<int>(beforeRelease));
    const int docSwitch = WaitOp("switch", beforeRelease + 1);
    ASSERT_EQ(docSwitch, static_cast<int>(beforeRelease) + 1);
    ops = Ops();
    const QJsonObject created = ops[beforeRelease].value("operation").toObject();
    EXPECT_EQ(created.value("size").toInt(), 3);
    // Only the prefix is compared, built from "lesson.pdf"; what follows it is left open.
    EXPECT_TRUE(created.value("name").toString().startsWith("_cache_lesson_pdf_"));
    const QJsonObject switched = ops[beforeRelease + 1].value("operation").toObject();
    EXPECT_EQ(ops[beforeRelease + 1].value("live_id").toInt(), 501);
    EXPECT_EQ(switched.value("name").toString(), created.value("name").toString());
    ASSERT_NE(board->CurrentView(), view);
    // Downloads the page from the address sent to the class and compares its bytes with the local
    // file the teacher's view is showing.
    EXPECT_EQ(doctest::Fetch(switched.value("url").toString()),
              doctest::ReadFile(board->CurrentView()->CurrentTsPage()->Path()));
    // Opening (0, a bar that showed nothing yet may already be there), converting, converted
    // and uploading, done.
    if (!stages.empty() && stages.front() == 0)
        stages.erase(stages.begin());
    EXPECT_EQ(stages, (std::vector<int>{3, 4, 5}));
    EXPECT_TRUE(boxes.isEmpty()) << boxes.join("\n").toStdString();
}

}  // namespace
}  // namespace classroomtest
