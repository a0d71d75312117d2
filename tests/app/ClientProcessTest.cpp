// The client as a real process on a private X server: its window, its single instance, a
// cancelled login, and a clean exit.
#include "TestSupport.h"
#include "TsX11Windows.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QSize>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <xcb/xcb.h>

#include <csignal>
#include <cstdlib>
#include <memory>

namespace {

const std::string kMainTitle = "Tesu在线教育";

// A connection to the test's X server for looking at and poking windows.
class XDisplay {
public:
    explicit XDisplay(const std::string& display)
    {
        c = xcb_connect(display.c_str(), nullptr);
        screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    }
    ~XDisplay() { xcb_disconnect(c); }

    xcb_atom_t Atom(const char* name)
    {
        auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, strlen(name), name), nullptr);
        const xcb_atom_t atom = r ? r->atom : 0;
        free(r);
        return atom;
    }

    QSize Size(uint32_t window)
    {
        auto* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr);
        const QSize size = g ? QSize(g->width, g->height) : QSize();
        free(g);
        return size;
    }

    bool Viewable(uint32_t window)
    {
        auto* a = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr);
        const bool viewable = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
        free(a);
        return viewable;
    }

    // Asks the window to close, as a window manager's close button does.
    void Close(uint32_t window)
    {
        xcb_client_message_event_t e{};
        e.response_type = XCB_CLIENT_MESSAGE;
        e.format = 32;
        e.window = window;
        e.type = Atom("WM_PROTOCOLS");
        e.data.data32[0] = Atom("WM_DELETE_WINDOW");
        e.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(c, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&e));
        xcb_flush(c);
    }

    // Maps a plain window over everything else.
    uint32_t Cover()
    {
        const uint32_t w = xcb_generate_id(c);
        xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, 1920, 1080, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
        xcb_map_window(c, w);
        free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        return w;
    }

    xcb_connection_t* c = nullptr;
    xcb_screen_t* screen = nullptr;
};

class ClientProcessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(xvfb.ok()) << "Xvfb did not start";
        env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", QString::fromStdString(xvfb.display()));
        env.insert("QT_QPA_PLATFORM", "xcb");
        env.insert("XDG_RUNTIME_DIR", runtime.path());
        env.insert("TSEDU_HOME", home.path());
        // Found first on the path, so a client that goes to start a session bus (libdbus falls
        // back to the path when the bus starter is not installed) leaves a mark.
        QFile stub(tools.filePath("dbus-launch"));
        ASSERT_TRUE(stub.open(QIODevice::WriteOnly));
        stub.write("#!/bin/sh\n: >\"$0.ran\"\nexit 1\n");
        stub.close();
        stub.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        env.insert("PATH", tools.path() + ":" + env.value("PATH"));
    }

    void TearDown() override
    {
        EXPECT_FALSE(QFile::exists(tools.filePath("dbus-launch.ran"))) << "the client went to start a session bus";
    }

    std::unique_ptr<tstest::GroupProcess> Start(const QString& program)
    {
        auto p = std::make_unique<tstest::GroupProcess>();
        p->setProcessEnvironment(env);
        p->setProgram(tstest::BuildPath(program));
        p->start();
        EXPECT_TRUE(p->waitForStarted(tstest::kProcessWaitMs)) << program.toStdString();
        return p;
    }

    // The owner's window with this title once it is on screen; 0 when the owner left first.
    uint32_t WaitForWindow(const QProcess& owner, const std::string& title)
    {
        uint32_t window = 0;
        tstest::WaitUntil([&] {
            window = TsFindWindowByTitle(title, xvfb.display().c_str());
            return (window != 0 && x->Viewable(window)) || owner.state() == QProcess::NotRunning;
        }, tstest::kProcessWaitMs);
        return window != 0 && x->Viewable(window) ? window : 0;
    }

    // Waits for a clean exit and checks that no sanitizer complained.
    void ExpectCleanExit(QProcess& p, int timeoutMs = tstest::kProcessWaitMs)
    {
        ASSERT_TRUE(p.waitForFinished(timeoutMs)) << "the client did not exit";
        const QString err = QString::fromUtf8(p.readAllStandardError());
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit) << err.toStdString();
        EXPECT_EQ(p.exitCode(), 0) << err.toStdString();
        EXPECT_FALSE(err.contains("Sanitizer") || err.contains("runtime error")) << err.toStdString();
    }

    tstest::XvfbServer xvfb;
    tstest::TempProgramDir home;
    QTemporaryDir runtime;
    QTemporaryDir tools;
    QProcessEnvironment env;
    std::unique_ptr<XDisplay> x = std::make_unique<XDisplay>(xvfb.display());
};

std::vector<std::string> UserKeys(const QString& dbPath)
{
    std::vector<std::string> keys;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(dbPath.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, "select key from tb_user order by key;", -1, &stmt, nullptr) == SQLITE_OK) {
            while (sqlite3_step(stmt) == SQLITE_ROW)
                keys.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
        }
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return keys;
}

TEST_F(ClientProcessTest, ShowsItsFixedWindowAndClosesCleanly)
{
    auto client = Start("tests/app/ts_client_probe");
    const uint32_t window = WaitForWindow(*client, kMainTitle);
    ASSERT_NE(window, 0u) << "no window titled " << kMainTitle;
    EXPECT_EQ(x->Size(window), QSize(1280, 720));
    x->Close(window);
    ExpectCleanExit(*client);
    // The window's start is logged into the program folder's log.
    const QStringList logs = QDir(home.file("log")).entryList({"g_*.log"}, QDir::Files);
    ASSERT_EQ(logs.size(), 1);
    QFile log(home.file("log/" + logs.front()));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    EXPECT_TRUE(log.readAll().contains("程序开始,TSEducationClientEx QThreadID"));
}

TEST_F(ClientProcessTest, TerminationSignalsLeaveThroughTheOrdinaryTeardown)
{
    for (int signal : {SIGTERM, SIGINT}) {
        auto client = Start("app/TSEducationClientEx");
        ASSERT_NE(WaitForWindow(*client, "登录"), 0u);
        ::kill(static_cast<pid_t>(client->processId()), signal);
        ExpectCleanExit(*client);
        EXPECT_FALSE(UserKeys(home.file("TSEduCfg.db")).empty()) << "settings written on signal " << signal;
        QFile::remove(home.file("TSEduCfg.db"));
    }
}

// The X server going away (killed, the desktop session ended) is a stop, not a crash: the same
// teardown as a termination, the settings written, an error status and no crash dump.
TEST_F(ClientProcessTest, LostDisplayLeavesThroughTheOrdinaryTeardown)
{
    QTemporaryDir state;
    env.insert("XDG_STATE_HOME", state.path());  // the crash-dump folder lives under it
    auto client = Start("app/TSEducationClientEx");
    ASSERT_NE(WaitForWindow(*client, "登录"), 0u);
    xvfb.Kill();
    ASSERT_TRUE(client->waitForFinished(tstest::kProcessWaitMs)) << "the client did not leave after its display went away";
    const std::string err = client->readAllStandardError().toStdString();
    EXPECT_EQ(client->exitStatus(), QProcess::NormalExit) << "ended by a signal\n" << err;
    EXPECT_EQ(client->exitCode(), 1) << err;
    EXPECT_EQ(err, "");
    QDirIterator dumps(state.path(), QDir::Files, QDirIterator::Subdirectories);
    EXPECT_FALSE(dumps.hasNext()) << "crash dump written: " << dumps.next().toStdString();
    EXPECT_FALSE(UserKeys(home.file("TSEduCfg.db")).empty()) << "settings not written";
}

TEST_F(ClientProcessTest, SecondStartRaisesTheFirstAndLeaves)
{
    auto first = Start("tests/app/ts_client_probe");
    const uint32_t window = WaitForWindow(*first, kMainTitle);
    ASSERT_NE(window, 0u);
    const uint32_t cover = x->Cover();
    ASSERT_EQ(TsStackingOrder(xvfb.display().c_str()).back(), cover);

    auto second = Start("tests/app/ts_client_probe");
    ExpectCleanExit(*second);
    const std::vector<uint32_t> order = TsStackingOrder(xvfb.display().c_str());
    EXPECT_EQ(order.back(), window) << "the running window was not brought forward";
    EXPECT_EQ(TsFindWindowByTitle(kMainTitle, xvfb.display().c_str()), window) << "only one client window";

    // The lock dies with its holder, even without a chance to clean up.
    first->kill();
    ASSERT_TRUE(first->waitForFinished(tstest::kProcessWaitMs));
    auto third = Start("tests/app/ts_client_probe");
    const uint32_t thirdWindow = WaitForWindow(*third, kMainTitle);
    ASSERT_NE(thirdWindow, 0u) << "a new start after kill -9 must run";
    x->Close(thirdWindow);
    ExpectCleanExit(*third);
}

// Once a course is joined the running window bears the course in its title: a second start
// finds no window of the client by either title and says so, instead of raising some other
// window of the client (the floating bar, a toolkit's hidden helper window).
TEST_F(ClientProcessTest, SecondStartAfterACourseChoiceSaysTheClientRuns)
{
    env.insert("TS_PROBE_COURSE", QStringLiteral("高等数学"));
    auto first = Start("tests/app/ts_client_probe");
    const uint32_t window = WaitForWindow(*first, kMainTitle + " --- 高等数学");
    ASSERT_NE(window, 0u);
    auto onScreen = [&] {
        int count = 0;
        for (uint32_t w : TsStackingOrder(xvfb.display().c_str()))
            count += x->Viewable(w) ? 1 : 0;
        return count;
    };
    const int before = onScreen();

    env.remove("TS_PROBE_COURSE");
    auto second = Start("tests/app/ts_client_probe");
    const uint32_t box = WaitForWindow(*second, "提示");
    ASSERT_NE(box, 0u) << "the second start showed no box";
    EXPECT_EQ(onScreen(), before + 1) << "only the box is new on screen: no window of the first client was mapped";
    x->Close(box);
    ExpectCleanExit(*second);

    x->Close(window);
    ExpectCleanExit(*first);
}

TEST_F(ClientProcessTest, CancelledLoginLeavesWithZeroAndKeepsTheSettings)
{
    auto client = Start("app/TSEducationClientEx");
    const uint32_t login = WaitForWindow(*client, "登录");
    ASSERT_NE(login, 0u) << "no login dialog";
    EXPECT_EQ(TsFindWindowByTitle(kMainTitle, xvfb.display().c_str()) != 0 &&
                  x->Viewable(TsFindWindowByTitle(kMainTitle, xvfb.display().c_str())),
              false)
        << "the main window must stay hidden until the login succeeds";
    x->Close(login);
    ExpectCleanExit(*client);
    EXPECT_EQ(UserKeys(home.file("TSEduCfg.db")), (std::vector<std::string>{"appkey", "password", "username"}));
}

}  // namespace
