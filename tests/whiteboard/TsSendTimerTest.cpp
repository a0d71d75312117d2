// The operation sender against a scripted endpoint on loopback: one request at a time, in
// order, on one kept connection; bodies as the whiteboard builds them; nothing lost while the
// endpoint is away within the backlog's bound, and the board sent again past it.
#include "DocTestSupport.h"
#include "OperationEndpoint.h"
#include "TestSupport.h"
#include "TsMessageBox.h"
#include "TsDocView.h"
#include "TsSendTimer.h"
#include "TsSprite.h"
#include "TsSpriteManager.h"
#include "TsSpriteStack.h"
#include "TsSpriteType.h"
#include "TsTime.h"
#include "TsWhiteBoard.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <atomic>
#include <functional>
#include <string>
#include <vector>
#include <memory>
#include <set>

using wbtest::EndpointRequest;
using wbtest::OperationEndpoint;

namespace {

constexpr int kWaitMs = 20000;

QString Body(int n)
{
    return TsSendTimer::BuildBody(7, QStringLiteral("{\"cmd\":\"draw\",\"n\":%1}").arg(n));
}

bool WaitIdle(const TsSendTimer& sender)
{
    return tstest::WaitUntil([&] { return !sender.IsBusy() && sender.QueuedCount() == 0; }, kWaitMs);
}

// Nothing listens there: connections are refused.
QString RefusedUrl()
{
    return QStringLiteral("http://127.0.0.1:%1/operation").arg(tstest::FreeTcpPort());
}

// Retries come quickly in a test; the pauses themselves are not what is tested.
void QuickRetries(TsSendTimer& sender)
{
    sender.SetRetryPauses(5, 40);
}

// As std::string, so that a failure prints them.
std::vector<std::string> Bodies(const std::vector<EndpointRequest>& got)
{
    std::vector<std::string> bodies;
    for (const EndpointRequest& r : got)
        bodies.push_back(r.body.toStdString());
    return bodies;
}

std::vector<std::string> Bodies(const std::vector<int>& numbers)
{
    std::vector<std::string> bodies;
    for (int n : numbers)
        bodies.push_back(Body(n).toStdString());
    return bodies;
}

// A clock the test moves by hand.
struct ManualClock : TsClock {
    std::atomic<int64_t> now{1000000};
    int64_t NowMs() override { return now.load(); }
};

struct ClockInstalled {
    explicit ClockInstalled(TsClock* clock) { SetTestClock(clock); }
    ~ClockInstalled() { SetTestClock(nullptr); }
};

// The non-modal boxes the teacher is shown and those closed, in order ("closed: " before a
// closed one's text).
struct Notices {
    Notices()
    {
        TsMessageBox::SetTestHook(
            [this](QWidget*, const QString&, const QString& text) { texts.push_back(text.toStdString()); });
        TsMessageBox::SetCloseTestHook([this](const QString& text) { texts.push_back("closed: " + text.toStdString()); });
    }
    ~Notices()
    {
        TsMessageBox::SetTestHook(nullptr);
        TsMessageBox::SetCloseTestHook(nullptr);
    }
    std::vector<std::string> texts;
};

// The notices on screen after these were shown and closed.
std::set<std::string> Open(const std::vector<std::string>& texts)
{
    const std::string closed = "closed: ";
    std::set<std::string> open;
    for (const std::string& text : texts) {
        if (text.compare(0, closed.size(), closed) == 0)
            open.erase(text.substr(closed.size()));
        else
            open.insert(text);
    }
    return open;
}

// A sender on a clock the test moves, whose endpoint is not at the address it posts to yet.
struct AwaySender {
    AwaySender() : installed(&clock)
    {
        QuickRetries(sender);
        sender.SetTransferTimeoutMs(0);
        sender.SetUrl(RefusedUrl());
    }
    OperationEndpoint endpoint;
    ManualClock clock;
    ClockInstalled installed;
    Notices notices;
    TsSendTimer sender;
};

// How the first request ends; the second body goes to the endpoint in every case.
struct FirstEnding {
    const char* name;
    const char* answer;  // scripted endpoint answer, or nullptr when the first address is elsewhere
    std::function<QString(std::unique_ptr<tstest::SilentPort>&)> badAddress;
    std::vector<int> arrived;  // bodies as the endpoint read them
};

}  // namespace

// An answer taking or refusing it ends an operation; one saying "not now" or a failure on the way
// sends it again (to the address of the moment); a post without an address loses it.
TEST(TsSendTimerTest, OnlyFailuresAndNotNowAnswersAreSentAgain)
{
    const FirstEnding cases[] = {
        {"empty 200", "empty", nullptr, {1, 2}},
        {"204", "204", nullptr, {1, 2}},
        {"404", "404", nullptr, {1, 2}},
        {"500", "500", nullptr, {1, 1, 2}},
        {"502", "502", nullptr, {1, 1, 2}},
        {"408", "408", nullptr, {1, 1, 2}},
        {"429", "429", nullptr, {1, 1, 2}},
        // Read, then the connection dropped without an answer: it may not have been taken.
        {"reset", "reset", nullptr, {1, 1, 2}},
        {"refused", nullptr, [](std::unique_ptr<tstest::SilentPort>&) { return RefusedUrl(); }, {1, 2}},
        {"accepts, never answers", nullptr,
         [](std::unique_ptr<tstest::SilentPort>& port) {
             port = std::make_unique<tstest::SilentPort>(tstest::SilentPort::Mode::AcceptsNeverAnswers);
             return QStringLiteral("http://127.0.0.1:%1/op").arg(port->port());
         },
         {1, 2}},
        {"never accepts", nullptr,
         [](std::unique_ptr<tstest::SilentPort>& port) {
             port = std::make_unique<tstest::SilentPort>(tstest::SilentPort::Mode::NeverAccepts);
             return QStringLiteral("http://127.0.0.1:%1/op").arg(port->port());
         },
         {1, 2}},
        {"empty address", nullptr, [](std::unique_ptr<tstest::SilentPort>&) { return QString(); }, {2}},
    };
    for (const FirstEnding& c : cases) {
        SCOPED_TRACE(c.name);
        OperationEndpoint endpoint;
        ASSERT_TRUE(endpoint.Start());
        std::unique_ptr<tstest::SilentPort> silent;
        TsSendTimer sender;
        QuickRetries(sender);
        if (c.answer) {
            // No time-out to hide behind: the answer itself must end the request.
            sender.SetTransferTimeoutMs(0);
            ASSERT_TRUE(endpoint.Answer(c.answer));
            sender.SetUrl(endpoint.Url());
        } else {
            sender.SetTransferTimeoutMs(500);
            sender.SetUrl(c.badAddress(silent));
        }
        sender.Enqueue(Body(1));
        // Changed while the first is out: what goes next goes to the new address.
        sender.SetUrl(endpoint.Url());
        sender.Enqueue(Body(2));
        ASSERT_TRUE(WaitIdle(sender));
        ASSERT_TRUE(endpoint.Sync(kWaitMs));
        EXPECT_EQ(Bodies(endpoint.Requests()), Bodies(c.arrived));
    }
}

TEST(TsSendTimerTest, OneRequestAtATimeInOrder)
{
    OperationEndpoint endpoint;
    ASSERT_TRUE(endpoint.Start());
    ASSERT_TRUE(endpoint.Answer("hold"));
    ASSERT_TRUE(endpoint.Answer("404"));
    ASSERT_TRUE(endpoint.Answer("text", "fine"));
    TsSendTimer sender;
    sender.SetUrl(endpoint.Url());
    for (int n = 1; n <= 4; ++n)
        sender.Enqueue(Body(n));
    ASSERT_TRUE(tstest::WaitUntil([&] { return endpoint.Count("held") == 1; }, kWaitMs));
    // Held at the endpoint: the rest waits in the sender.
    EXPECT_TRUE(sender.IsBusy());
    EXPECT_EQ(sender.QueuedCount(), 3);
    endpoint.Release();
    ASSERT_TRUE(WaitIdle(sender));
    ASSERT_TRUE(tstest::WaitUntil([&] { return endpoint.Count("answered") == 4; }, kWaitMs));

    const std::vector<EndpointRequest> got = endpoint.Requests();
    const std::vector<double> answered = endpoint.AnsweredAt();
    ASSERT_EQ(got.size(), 4u);
    ASSERT_EQ(answered.size(), 4u);
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].body, Body(static_cast<int>(i) + 1));
        EXPECT_EQ(got[i].method, "POST");
        EXPECT_EQ(got[i].userAgent, "DaRerIredaz");
        EXPECT_EQ(got[i].contentType, "application/x-www-form-urlencoded");
        // One kept connection carries them all, an error status included.
        EXPECT_EQ(got[i].peer, got[0].peer);
        if (i > 0) {
            EXPECT_GE(got[i].arrival, answered[i - 1]) << "request " << i + 1 << " went before its predecessor ended";
        }
    }
}

// An endpoint that closes its idle kept connections costs no stroke: every operation arrives,
// once and in order, and nothing is reported lost.
TEST(TsSendTimerTest, NoOperationLostWhenTheEndpointClosesAKeptConnection)
{
    OperationEndpoint endpoint;
    ASSERT_TRUE(endpoint.Start());
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(endpoint.Answer("stale"));
    doctest::QtMessages log;
    TsSendTimer sender;
    sender.SetTransferTimeoutMs(0);
    sender.SetUrl(endpoint.Url());
    for (int n = 1; n <= 4; ++n)
        sender.Enqueue(Body(n));
    ASSERT_TRUE(WaitIdle(sender));
    ASSERT_TRUE(endpoint.Sync(kWaitMs));
    const std::vector<EndpointRequest> got = endpoint.Requests();
    ASSERT_EQ(got.size(), 4u);
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(got[i].body, Body(static_cast<int>(i) + 1));
    EXPECT_EQ(endpoint.Count("stale-closed"), 2);
    EXPECT_EQ(log.Warnings("whiteboard operation"), 0) << log.All().toStdString();
}

// A teacher's log keeps one warning when operations start to be refused (and when the reason
// changes) and one with the count lost when they are taken again; none for operations taken.
TEST(TsSendTimerTest, RefusedOperationsAreWarnedOfOncePerRun)
{
    OperationEndpoint endpoint;
    ASSERT_TRUE(endpoint.Start());
    // A place marker in the address (a fragment, never sent) must reach the log as it is.
    const QString url = endpoint.Url() + QStringLiteral("#%1");
    doctest::QtMessages log;
    TsSendTimer sender;
    sender.SetTransferTimeoutMs(0);
    int n = 0;
    auto send = [&](const QString& url, int count) {
        sender.SetUrl(url);
        for (int i = 0; i < count; ++i)
            sender.Enqueue(Body(++n));
        return WaitIdle(sender);
    };
    ASSERT_TRUE(send(url, 2));
    EXPECT_EQ(log.Warnings("whiteboard operation"), 0) << log.All().toStdString();
    // An error page with a body.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(endpoint.Answer("404", "no such live"));
    ASSERT_TRUE(send(url, 4));
    // Before login.
    ASSERT_TRUE(send(QString(), 2));
    ASSERT_TRUE(send(url, 2));

    EXPECT_EQ(log.Warnings("whiteboard operation not taken"), 2) << log.All().toStdString();
    EXPECT_EQ(log.Warnings("::[" + url + "]::HTTP 404 Not Found"), 1) << log.All().toStdString();
    EXPECT_EQ(log.Warnings("::[]::no operation address"), 1) << log.All().toStdString();
    EXPECT_EQ(log.Warnings("whiteboard operations taken again"), 2) << log.All().toStdString();
    EXPECT_EQ(log.Warnings("taken again::[" + url + "]::3 lost before"), 1);
    EXPECT_EQ(log.Warnings("taken again::[" + url + "]::2 lost before"), 1);
    ASSERT_TRUE(endpoint.Sync(kWaitMs));
    EXPECT_EQ(endpoint.Count("answered"), 8);
}

// The endpoint refuses (restarting), then takes the requests but holds its answers, then
// answers: every operation arrives once, in order; the teacher hears of it once the endpoint has
// been away for the notice's time, and once more when it answers.
TEST(TsSendTimerTest, NothingLostWhileTheEndpointIsAway)
{
    AwaySender outage;
    OperationEndpoint& endpoint = outage.endpoint;
    ASSERT_TRUE(endpoint.Start());
    ManualClock& clock = outage.clock;
    Notices& notices = outage.notices;
    TsSendTimer& sender = outage.sender;
    for (int n = 1; n <= 5; ++n)
        sender.Enqueue(Body(n));
    ASSERT_TRUE(tstest::WaitUntil([&] { return sender.FailuresInRow() >= 3; }, kWaitMs));
    EXPECT_TRUE(notices.texts.empty()) << "told before the endpoint was away long enough";
    clock.now += TsSendTimer::kTroubleNoticeMs;
    ASSERT_TRUE(tstest::WaitUntil([&] { return !notices.texts.empty(); }, kWaitMs));

    // Back at its address, holding its first answer.
    ASSERT_TRUE(endpoint.Answer("hold"));
    sender.SetUrl(endpoint.Url());
    ASSERT_TRUE(tstest::WaitUntil([&] { return endpoint.Count("held") == 1; }, kWaitMs));
    for (int n = 6; n <= 8; ++n)
        sender.Enqueue(Body(n));
    EXPECT_EQ(sender.QueuedCount(), 7);
    clock.now += TsSendTimer::kTroubleNoticeMs;
    endpoint.Release();
    ASSERT_TRUE(WaitIdle(sender));
    ASSERT_TRUE(endpoint.Sync(kWaitMs));

    EXPECT_EQ(Bodies(endpoint.Requests()), Bodies(std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
    // The away notice goes before the back one shows, never left on screen under it.
    const std::vector<std::string> told = {"学生端白板未能更新，正在重试", "closed: 学生端白板未能更新，正在重试",
                                           "学生端白板已恢复更新"};
    EXPECT_EQ(notices.texts, told);
}

// The teacher leaves "back" open after an outage; when the endpoint fails again, away or refusing,
// "back" goes at the first failure, and then only the notice of what is so now is up.
TEST(TsSendTimerTest, ABackNoticeLeftOpenGoesWhenTheEndpointFailsAgain)
{
    const std::string away = "学生端白板未能更新，正在重试";
    const std::string refused = "学生端白板不接收绘制内容，请检查";
    const std::string back = "学生端白板已恢复更新";
    struct Case {
        const char* name;
        bool refuses;  // else it is away again
        std::string told;
    };
    const Case cases[] = {{"away again", false, away}, {"refusing", true, refused}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AwaySender outage;
        OperationEndpoint& endpoint = outage.endpoint;
        ASSERT_TRUE(endpoint.Start());
        ManualClock& clock = outage.clock;
        Notices& notices = outage.notices;
        TsSendTimer& sender = outage.sender;
        sender.Enqueue(Body(1));
        ASSERT_TRUE(tstest::WaitUntil([&] { return sender.FailuresInRow() >= 1; }, kWaitMs));
        clock.now += TsSendTimer::kTroubleNoticeMs;
        ASSERT_TRUE(tstest::WaitUntil([&] { return Open(notices.texts) == std::set<std::string>{away}; }, kWaitMs));
        sender.SetUrl(endpoint.Url());
        ASSERT_TRUE(WaitIdle(sender));
        ASSERT_EQ(Open(notices.texts), std::set<std::string>{back});

        if (c.refuses) {
            ASSERT_TRUE(endpoint.Default("404"));
            sender.Enqueue(Body(2));
            ASSERT_TRUE(WaitIdle(sender));
        } else {
            sender.SetUrl(RefusedUrl());
            sender.Enqueue(Body(2));
            ASSERT_TRUE(tstest::WaitUntil([&] { return sender.FailuresInRow() >= 1; }, kWaitMs));
        }
        EXPECT_EQ(Open(notices.texts), std::set<std::string>{}) << "\"back\" still up at the first failure";
        clock.now += TsSendTimer::kTroubleNoticeMs;
        if (c.refuses) {
            sender.Enqueue(Body(3));
            ASSERT_TRUE(WaitIdle(sender));
        } else {
            ASSERT_TRUE(tstest::WaitUntil([&] { return Open(notices.texts).count(away) == 1; }, kWaitMs));
        }
        EXPECT_EQ(Open(notices.texts), std::set<std::string>{c.told});
    }
}

// Refusals that go on are told to the teacher once, and the notice goes when one is taken; a
// refused operation is still lost, never sent again.
TEST(TsSendTimerTest, RefusalsThatGoOnAreToldUntilOneIsTaken)
{
    OperationEndpoint endpoint;
    ASSERT_TRUE(endpoint.Start());
    ManualClock clock;
    ClockInstalled installed(&clock);
    Notices notices;
    TsSendTimer sender;
    sender.SetTransferTimeoutMs(0);
    sender.SetUrl(endpoint.Url());
    ASSERT_TRUE(endpoint.Default("404"));
    int n = 0;
    auto send = [&] {
        sender.Enqueue(Body(++n));
        return WaitIdle(sender);
    };
    ASSERT_TRUE(send());
    clock.now += TsSendTimer::kTroubleNoticeMs - 1;
    ASSERT_TRUE(send());
    EXPECT_TRUE(notices.texts.empty()) << "told before the refusals went on long enough";
    clock.now += 1;
    ASSERT_TRUE(send());
    ASSERT_TRUE(send());
    EXPECT_EQ(notices.texts, std::vector<std::string>{"学生端白板不接收绘制内容，请检查"});
    ASSERT_TRUE(endpoint.Default("text"));
    ASSERT_TRUE(send());
    const std::vector<std::string> told = {"学生端白板不接收绘制内容，请检查", "closed: 学生端白板不接收绘制内容，请检查"};
    EXPECT_EQ(notices.texts, told);
    ASSERT_TRUE(endpoint.Sync(kWaitMs));
    EXPECT_EQ(Bodies(endpoint.Requests()), Bodies(std::vector<int>{1, 2, 3, 4, 5}));
}

// A gateway answering 502 while the endpoint behind it restarts has taken nothing: the endpoint
// is away for the teacher, every operation is taken once, in order, by the 200s that follow, and
// the board is told back only once one is taken.
TEST(TsSendTimerTest, NotNowAnswersAreSentAgainUntilTaken)
{
    OperationEndpoint endpoint;
    ASSERT_TRUE(endpoint.Start());
    ManualClock clock;
    ClockInstalled installed(&clock);
    Notices notices;
    doctest::QtMessages log;
    TsSendTimer sender;
    QuickRetries(sender);
    sender.SetTransferTimeoutMs(0);
    ASSERT_TRUE(endpoint.Default("502"));
    sender.SetUrl(endpoint.Url());
    for (int n = 1; n <= 3; ++n)
        sender.Enqueue(Body(n));
    ASSERT_TRUE(tstest::WaitUntil([&] { return sender.FailuresInRow() >= 3; }, kWaitMs));
    EXPECT_TRUE(notices.texts.empty()) << "told before the endpoint was away long enough";
    clock.now += TsSendTimer::kTroubleNoticeMs;
    ASSERT_TRUE(tstest::WaitUntil([&] { return !notices.texts.empty(); }, kWaitMs));
    const int failedWhenTold = sender.FailuresInRow();
    ASSERT_TRUE(tstest::WaitUntil([&] { return sender.FailuresInRow() >= failedWhenTold + 2; }, kWaitMs));

    // The endpoint behind the gateway is up again: its first answer held, the rest 200.
    ASSERT_TRUE(endpoint.Answer("hold"));
    ASSERT_TRUE(endpoint.Default("text"));
    ASSERT_TRUE(tstest::WaitUntil([&] { return endpoint.Count("held") == 1; }, kWaitMs));
    sender.Enqueue(Body(4));
    EXPECT_EQ(notices.texts, std::vector<std::string>{"学生端白板未能更新，正在重试"}) << "told back on a 502";
    endpoint.Release();
    ASSERT_TRUE(WaitIdle(sender));
    ASSERT_TRUE(endpoint.Sync(kWaitMs));

    std::vector<EndpointRequest> taken;
    std::vector<EndpointRequest> turnedAway;
    for (const EndpointRequest& r : endpoint.Requests())
        (r.answer == QLatin1String("502") ? turnedAway : taken).push_back(r);
    EXPECT_EQ(Bodies(taken), Bodies(std::vector<int>{1, 2, 3, 4}));
    // Strictly in order: nothing behind the head goes while the head is turned away.
    EXPECT_GE(turnedAway.size(), 5u);
    for (const EndpointRequest& r : turnedAway)
        EXPECT_EQ(r.body, Body(1));
    const std::vector<std::string> told = {"学生端白板未能更新，正在重试", "closed: 学生端白板未能更新，正在重试",
                                           "学生端白板已恢复更新"};
    EXPECT_EQ(notices.texts, told);
    EXPECT_EQ(log.Warnings("whiteboard operation not taken"), 0) << log.All().toStdString();
}

namespace {

// A line drawn on the view's current page as the canvas draws one: pushed, pressed, released.
void DrawLine(TsDocView* view, QPoint from, QPoint to)
{
    TsSpriteManager* manager = view->SpriteManager();
    manager->setTool(TS_SPRITE_LINE);
    TsSprite* sprite = manager->newSprite(from);
    ASSERT_NE(sprite, nullptr);
    view->PageStack()->push(sprite);
    sprite->press(from);
    sprite->drag(to);
    sprite->release(to);
}

// An operation told short: "create <name>", "switch <name>", "draw <id> <pos>" or
// "erase <id>".
std::string Told(const EndpointRequest& r)
{
    const QJsonObject op = QJsonDocument::fromJson(r.body.toUtf8()).object()[QStringLiteral("operation")].toObject();
    const QString cmd = op[QStringLiteral("cmd")].toString();
    const QJsonObject data = op[QStringLiteral("data")].toObject();
    if (cmd != QLatin1String("draw"))
        return (cmd + QLatin1Char(' ') + op[QStringLiteral("name")].toString()).toStdString();
    if (op[QStringLiteral("type")].toString() == QLatin1String("eraser"))
        return "erase " + std::to_string(data[QStringLiteral("id")].toInt());
    QStringList pos;
    for (const QJsonValue& v : data[QStringLiteral("pos")].toArray())
        pos << QString::number(v.toInt());
    return "draw " + std::to_string(op[QStringLiteral("id")].toInt()) + " " + pos.join(',').toStdString();
}

}  // namespace

// The endpoint away past the backlog's bound, strokes drawn before and during the outage, one
// erased: on its return it gets each board's "create" once, each page's "switch" (the current
// one last) and one "draw" per stroke standing on the current page, then what was drawn after;
// the teacher hears the board is back only once all of it has gone.
TEST(TsSendTimerTest, PastTheBoundTheBoardAsItStandsGoesBeforeNewerOperations)
{
    OperationEndpoint endpoint;
    ASSERT_TRUE(endpoint.Start());
    ManualClock clock;
    ClockInstalled installed(&clock);
    Notices notices;
    doctest::QtMessages log;
    TsWhiteBoard board(nullptr);
    TsSendTimer& sender = board.SendTimer();
    QuickRetries(sender);
    sender.SetTransferTimeoutMs(0);
    board.SetPostUrl(endpoint.Url());
    board.OnTabOpened(nullptr, QStringLiteral("白板[1]_100"));
    board.OnTabOpened(nullptr, QStringLiteral("白板[2]_200"));
    TsDocView* view = board.CurrentView();
    ASSERT_NE(view, nullptr);
    DrawLine(view, {10, 10}, {20, 20});
    DrawLine(view, {30, 30}, {40, 40});
    ASSERT_TRUE(WaitIdle(sender));
    ASSERT_TRUE(endpoint.Sync(kWaitMs));
    std::vector<std::string> sent;
    for (const EndpointRequest& r : endpoint.Requests())
        sent.push_back(Told(r));
    const std::vector<std::string> drawn = {"create 白板[1]_100", "switch 白板[1]_100", "create 白板[2]_200",
                                            "switch 白板[2]_200", "draw 1 10,10,20,20", "draw 2 30,30,40,40"};
    ASSERT_EQ(sent, drawn);
    const size_t beforeOutage = sent.size();

    sender.SetBacklogLimit(4);
    board.SetPostUrl(RefusedUrl());
    for (int i = 0; i < 5; ++i)
        DrawLine(view, {100 + i, 100}, {100 + i, 200});
    ASSERT_NE(view->PageStack()->eraseAt({35, 35}), nullptr);
    ASSERT_TRUE(tstest::WaitUntil([&] { return sender.FailuresInRow() >= 2; }, kWaitMs));
    clock.now += TsSendTimer::kTroubleNoticeMs;
    ASSERT_TRUE(tstest::WaitUntil([&] { return !notices.texts.empty(); }, kWaitMs));

    // Back: both boards' "create" and "switch" and the 6 strokes standing, the last one held.
    constexpr int kResync = 4 + 6;
    for (int i = 0; i < kResync; ++i)
        ASSERT_TRUE(endpoint.Answer(i == kResync - 1 ? "hold" : "text"));
    board.SetPostUrl(endpoint.Url());
    ASSERT_TRUE(tstest::WaitUntil([&] { return endpoint.Count("held") == 1; }, kWaitMs));
    EXPECT_EQ(notices.texts, std::vector<std::string>{"学生端白板未能更新，正在重试"})
        << "told the board is back before all of it went";
    DrawLine(view, {300, 300}, {310, 320});
    endpoint.Release();
    ASSERT_TRUE(WaitIdle(sender));
    ASSERT_TRUE(endpoint.Sync(kWaitMs));

    const std::vector<EndpointRequest> all = endpoint.Requests();
    std::vector<std::string> got;
    for (size_t i = beforeOutage; i < all.size(); ++i)
        got.push_back(Told(all[i]));
    const std::vector<std::string> expected = {
        "create 白板[1]_100",     "create 白板[2]_200",     "switch 白板[1]_100",     "switch 白板[2]_200",
        "draw 1 10,10,20,20",     "draw 3 100,100,100,200", "draw 4 101,100,101,200", "draw 5 102,100,102,200",
        "draw 6 103,100,103,200", "draw 7 104,100,104,200", "draw 8 300,300,310,320"};
    EXPECT_EQ(got, expected);
    const std::vector<std::string> told = {"学生端白板未能更新，正在重试", "closed: 学生端白板未能更新，正在重试",
                                           "学生端白板已恢复更新"};
    EXPECT_EQ(notices.texts, told);
    EXPECT_EQ(log.Warnings("whiteboard operations dropped while the endpoint was away::[" + endpoint.Url() +
                           "]::6 dropped"),
              1)
        << log.All().toStdString();
}

// Without an address a resync cannot go either: what is queued and the resync due are dropped
// once, with their count, and the sender is idle; nothing of them goes once there is one.
TEST(TsSendTimerTest, NoAddressDropsAResyncDueOnce)
{
    OperationEndpoint endpoint;
    ASSERT_TRUE(endpoint.Start());
    doctest::QtMessages log;
    TsSendTimer sender;
    QuickRetries(sender);
    sender.SetTransferTimeoutMs(0);
    sender.SetBacklogLimit(2);
    int built = 0;
    sender.SetResyncSource([&built] {
        ++built;
        return QStringList{Body(100)};
    });
    sender.SetUrl(RefusedUrl());
    for (int n = 1; n <= 4; ++n)
        sender.Enqueue(Body(n));
    // A later login without an address, before the refused post comes back.
    sender.SetUrl(QString());
    ASSERT_TRUE(tstest::WaitUntil([&] { return !sender.IsBusy(); }, kWaitMs));
    EXPECT_EQ(sender.QueuedCount(), 0);
    EXPECT_EQ(built, 0);
    EXPECT_EQ(log.Warnings("whiteboard operations dropped without an address::0 queued, and the board's resync"), 1)
        << log.All().toStdString();

    sender.SetUrl(endpoint.Url());
    sender.Enqueue(Body(5));
    ASSERT_TRUE(WaitIdle(sender));
    ASSERT_TRUE(endpoint.Sync(kWaitMs));
    EXPECT_EQ(Bodies(endpoint.Requests()), Bodies(std::vector<int>{5}));
}

TEST(TsSendTimerTest, WhiteboardWrapsOperationsWithTheLiveIdOfTheMoment)
{
    OperationEndpoint endpoint;
    ASSERT_TRUE(endpoint.Start());
    TsWhiteBoard board(nullptr);
    board.SetPostUrl(endpoint.Url());
    QJsonObject chunk{{QStringLiteral("cmd"), QStringLiteral("draw")},
                      {QStringLiteral("data"), QJsonObject{{QStringLiteral("points"), QStringLiteral("1,2;3,4")}}}};
    board.SendOperation(chunk);
    board.SetLiveId(501);
    board.SendOperation(chunk);
    ASSERT_TRUE(WaitIdle(board.SendTimer()));
    ASSERT_TRUE(tstest::WaitUntil([&] { return endpoint.Count("answered") == 2; }, kWaitMs));
    const std::vector<EndpointRequest> got = endpoint.Requests();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].body, "{\"live_id\":0,\"operation\":{\"cmd\":\"draw\",\"data\":{\"points\":\"1,2;3,4\"}}}");
    EXPECT_EQ(got[1].body, "{\"live_id\":501,\"operation\":{\"cmd\":\"draw\",\"data\":{\"points\":\"1,2;3,4\"}}}");
    EXPECT_EQ(got[1].liveId, 501);
}
