// The operation sender against a scripted endpoint on loopback: whatever way a request ends,
// the next body goes; one request at a time, in order; bodies as the whiteboard builds them.
#include "DocTestSupport.h"
#include "OperationEndpoint.h"
#include "TestSupport.h"
#include "TsSendTimer.h"
#include "TsWhiteBoard.h"

#include <gtest/gtest.h>

#include <QJsonObject>

#include <functional>
#include <memory>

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

// How the first request fails; the second body goes to the endpoint in every case.
struct FirstEnding {
    const char* name;
    const char* answer;  // scripted endpoint answer, or nullptr when the first address is elsewhere
    std::function<QString(std::unique_ptr<tstest::SilentPort>&)> badAddress;
};

}  // namespace

TEST(TsSendTimerTest, NextBodyGoesHoweverTheRequestEnded)
{
    const FirstEnding cases[] = {
        {"empty 200", "empty", nullptr},
        {"204", "204", nullptr},
        {"500", "500", nullptr},
        {"reset", "reset", nullptr},
        {"refused", nullptr,
         [](std::unique_ptr<tstest::SilentPort>&) {
             return QStringLiteral("http://127.0.0.1:%1/op").arg(tstest::FreeTcpPort());
         }},
        {"accepts, never answers", nullptr,
         [](std::unique_ptr<tstest::SilentPort>& port) {
             port = std::make_unique<tstest::SilentPort>(tstest::SilentPort::Mode::AcceptsNeverAnswers);
             return QStringLiteral("http://127.0.0.1:%1/op").arg(port->port());
         }},
        {"never accepts", nullptr,
         [](std::unique_ptr<tstest::SilentPort>& port) {
             port = std::make_unique<tstest::SilentPort>(tstest::SilentPort::Mode::NeverAccepts);
             return QStringLiteral("http://127.0.0.1:%1/op").arg(port->port());
         }},
        {"empty address", nullptr, [](std::unique_ptr<tstest::SilentPort>&) { return QString(); }},
    };
    for (const FirstEnding& c : cases) {
        SCOPED_TRACE(c.name);
        OperationEndpoint endpoint;
        ASSERT_TRUE(endpoint.Start());
        std::unique_ptr<tstest::SilentPort> silent;
        TsSendTimer sender;
        int expected = 1;
        if (c.answer) {
            // No time-out to hide behind: the answer itself must end the request.
            sender.SetTransferTimeoutMs(0);
            ASSERT_TRUE(endpoint.Answer(c.answer));
            sender.SetUrl(endpoint.Url());
            expected = 2;
        } else {
            sender.SetTransferTimeoutMs(500);
            sender.SetUrl(c.badAddress(silent));
        }
        sender.Enqueue(Body(1));
        // Changed while the first is out: the second body goes to the new address.
        sender.SetUrl(endpoint.Url());
        sender.Enqueue(Body(2));
        ASSERT_TRUE(WaitIdle(sender));
        ASSERT_TRUE(tstest::WaitUntil(
            [&] {
                const auto got = endpoint.Requests();
                return !got.empty() && got.back().body == Body(2);
            },
            kWaitMs));
        // Qt itself sends a request once more on a connection reset before any answer.
        std::vector<EndpointRequest> got = endpoint.Requests();
        ASSERT_GE(static_cast<int>(got.size()), expected);
        for (size_t i = 0; i + 1 < got.size(); ++i) {
            EXPECT_EQ(got[i].body, Body(1));
        }
        if (expected == 2) {
            EXPECT_EQ(got.front().body, Body(1));
        } else {
            EXPECT_EQ(got.size(), 1u);
        }
    }
}

TEST(TsSendTimerTest, OneRequestAtATimeInOrder)
{
    OperationEndpoint endpoint;
    ASSERT_TRUE(endpoint.Start());
    ASSERT_TRUE(endpoint.Answer("hold"));
    ASSERT_TRUE(endpoint.Answer("500"));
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
    const QString down = QStringLiteral("http://127.0.0.1:%1/operation").arg(tstest::FreeTcpPort());
    ASSERT_TRUE(send(endpoint.Url(), 2));
    EXPECT_EQ(log.Warnings("whiteboard operation"), 0) << log.All().toStdString();
    // An error page with a body: its data comes before its error.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(endpoint.Answer("500", "no such live"));
    ASSERT_TRUE(send(endpoint.Url(), 4));
    ASSERT_TRUE(send(down, 2));
    ASSERT_TRUE(send(endpoint.Url(), 2));

    EXPECT_EQ(log.Warnings("whiteboard operation not taken"), 2) << log.All().toStdString();
    EXPECT_EQ(log.Warnings("::[" + endpoint.Url() + "]::HTTP 500"), 1) << log.All().toStdString();
    EXPECT_EQ(log.Warnings("::[" + down + "]::error"), 1) << log.All().toStdString();
    EXPECT_EQ(log.Warnings("whiteboard operations taken again"), 2) << log.All().toStdString();
    EXPECT_EQ(log.Warnings("taken again::[" + endpoint.Url() + "]::3 lost before"), 1);
    EXPECT_EQ(log.Warnings("taken again::[" + endpoint.Url() + "]::2 lost before"), 1);
    ASSERT_TRUE(endpoint.Sync(kWaitMs));
    EXPECT_EQ(endpoint.Count("answered"), 8);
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
