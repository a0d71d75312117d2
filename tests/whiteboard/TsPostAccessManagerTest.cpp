// The sender's network access manager against tools/operation-endpoint: plain-http POSTs go
// through our own reply, which must read whatever an endpoint answers (lengths, chunks, the end
// of the connection, interim answers), fail cleanly on broken or hostile answers without
// waiting for a time-out, and leave its kept connection fit for the next request.
#include "OperationEndpoint.h"
#include "TestSupport.h"
#include "TsPostAccessManager.h"
#include "TsPostReply.h"

#include <gtest/gtest.h>

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QUrl>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

using wbtest::EndpointRequest;
using wbtest::OperationEndpoint;

namespace {

// Posts to a scripted endpoint on loopback and compares what the caller saw with what the endpoint
// read. Start sends a request and records its signals in an Outcome; Post does the same and waits
// for the end, for at most this long. Tests queue the endpoint's special answers before the
// request meant to get them; other requests get a plain "ok". The peer recorded with each request
// tells whether two of them shared a connection.
constexpr int kWaitMs = 20000;

// What a reply gave, in the order it gave it.
struct Outcome {
    // One entry per signal, so a body delivered in two readyRead signals gives a different list
    // from one delivered whole.
    std::vector<std::string> signalOrder;
    QByteArray data;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    // Stays 0 when the reply has no status attribute, as with an answer that is not HTTP.
    int status = 0;
    int finishedCount = 0;
};

QNetworkRequest Request(const QString& url)
{
    QNetworkRequest request{QUrl(url)};
    request.setRawHeader("User-Agent", "DaRerIredaz");
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
    return request;
}

// Sends the request and wires its signals to out, which must live for as long as the reply can
// signal. The slots are connected after post() has returned, so a signal given inside post() would
// be missed. The reply deletes itself after finished; a caller that looks at it later needs a
// QPointer.
QNetworkReply* Start(TsPostAccessManager& manager, const QString& url, const QByteArray& body, Outcome* out)
{
    QNetworkReply* reply = manager.post(Request(url), body);
    QObject::connect(reply, &QNetworkReply::readyRead, [reply, out] {
        out->signalOrder.push_back("readyRead");
        out->data += reply->readAll();
    });
    QObject::connect(reply, &QNetworkReply::errorOccurred, [out](QNetworkReply::NetworkError code) {
        out->signalOrder.push_back("error");
        out->error = code;
    });
    QObject::connect(reply, &QNetworkReply::finished, [reply, out] {
        out->signalOrder.push_back("finished");
        out->status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        ++out->finishedCount;
        // Not a plain delete: the reply is still inside its own finished signal here.
        reply->deleteLater();
    });
    return reply;
}

// Waits for the end; the outcome keeps counting whatever the reply gives later.
void Post(TsPostAccessManager& manager, const QString& url, const QByteArray& body, Outcome* out)
{
    Start(manager, url, body, out);
    // Not fatal, so after a time-out the caller's checks still run and show how far the request
    // got.
    EXPECT_TRUE(tstest::WaitUntil([&] { return out->finishedCount > 0; }, kWaitMs)) << "no end for " << body.data();
}

// The signals a reply must give: at most one readyRead, then at most one error, then finished,
// also after an error. Comparing whole lists catches repeated and misplaced signals alike.
std::vector<std::string> Order(bool data, bool error)
{
    std::vector<std::string> order;
    if (data)
        order.push_back("readyRead");
    if (error)
        order.push_back("error");
    order.push_back("finished");
    return order;
}

// One scripted answer and what the client must make of it. For the raw kinds text is the whole
// answer as sent, head included; for the others it is just the body.
struct AnswerCase {
    const char* name;
    const char* kind;
    std::string text;
    QByteArray data;  // the body the reply must deliver
    // An error does not exclude data: a 500 still delivers its text, and a body cut short delivers
    // what came before the close.
    QNetworkReply::NetworkError error;
    // Kept from the status line even when the rest of the answer fails; 0 if there was no valid
    // status line.
    int status;
    bool keepsConnection;  // the next request goes on the same connection
};

}  // namespace

TEST(TsPostAccessManagerTest, ReadsEveryAnswerAndStaysFitForTheNext)
{
    // The filler alone is 1000 bytes over the bound and no blank line follows, so the head never
    // ends by itself.
    const std::string longHead = "HTTP/1.1 200 OK\r\nX-Fill: " + std::string(TsPostReply::kMaxHeadBytes + 1000, 'a');
    // Chunk sizes are hexadecimal: "10" announces 16 bytes, only the 5 of "short" come, so the
    // close is an error. In "3;x=1" the extension is skipped, and "abc" and "de" join to "abcde"
    // without the trailer. The folded Content-Length reads as 2. A size of "+2" must fail,
    // although a lenient number parser would take it as 2.
    const AnswerCase cases[] = {
        {"length", "text", "fine", "fine", QNetworkReply::NoError, 200, true},
        {"chunked", "chunked", "abcdefgh", "abcdefgh", QNetworkReply::NoError, 200, true},
        {"empty 200", "empty", "", "", QNetworkReply::NoError, 200, true},
        {"204", "204", "", "", QNetworkReply::NoError, 204, true},
        {"500 with text", "500", "broken", "broken", QNetworkReply::InternalServerError, 500, true},
        {"404 raw, then closed", "raw-close", "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone", "gone",
         QNetworkReply::ContentNotFoundError, 404, false},
        {"Connection: close", "close", "bye", "bye", QNetworkReply::NoError, 200, false},
        {"kept alive, then closed", "drop", "late", "late", QNetworkReply::NoError, 200, false},
        {"no length: up to the end", "raw-close", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nall of it",
         "all of it", QNetworkReply::NoError, 200, false},
        {"chunks with extension and trailer", "raw-close",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x=1\r\nabc\r\n2\r\nde\r\n0\r\nX-T: 1\r\n\r\n", "abcde",
         QNetworkReply::NoError, 200, false},
        {"interim 100 first", "raw-close", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
         "ok", QNetworkReply::NoError, 200, false},
        {"HTTP/1.0 without keep-alive", "raw-close", "HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nold", "old",
         QNetworkReply::NoError, 200, false},
        {"closed mid-body", "raw-close", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b", "only ten b",
         QNetworkReply::RemoteHostClosedError, 200, false},
        {"closed mid-chunk", "raw-close", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nshort",
         "short", QNetworkReply::RemoteHostClosedError, 200, false},
        {"closed mid-head", "raw-close", "HTTP/1.1 200 OK\r\nContent-Le", "", QNetworkReply::RemoteHostClosedError,
         200, false},
        {"folded headers", "raw-close", "HTTP/1.1 200 OK\r\nX-Note: one\r\n\ttwo\r\nContent-Length:\r\n 2\r\n\r\nok",
         "ok", QNetworkReply::NoError, 200, false},
        {"signed chunk size", "raw-close",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n+2\r\nab\r\n0\r\n\r\n", "",
         QNetworkReply::ProtocolFailure, 200, false},
        {"not HTTP", "raw-close", "SSH-2.0-nonsense\r\n\r\n", "", QNetworkReply::ProtocolFailure, 0, false},
        {"bad chunk size", "raw-close", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "",
         QNetworkReply::ProtocolFailure, 200, false},
        {"two Content-Lengths", "raw-close", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc", "",
         QNetworkReply::ProtocolFailure, 200, false},
        // Kept open by the peer: only the bound on the head ends this one.
        {"endless head", "raw", longHead, "", QNetworkReply::ProtocolFailure, 200, false},
    };
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new endpoint and manager for each case, so no connection or queued answer carries over
        // from the one before.
        OperationEndpoint endpoint;
        ASSERT_TRUE(endpoint.Start());
        TsPostAccessManager manager;
        // The first request opens the connection, the scripted answer comes on it as the
        // second, a third must go through whatever that answer left behind.
        Outcome first, scripted, next;
        Post(manager, endpoint.Url(), "first", &first);
        EXPECT_EQ(first.data, "ok");
        // Queued only after the first request has ended, so that one got the plain "ok" and the
        // script meets the second.
        ASSERT_TRUE(endpoint.Answer(c.kind, c.text));
        Post(manager, endpoint.Url(), "second", &scripted);
        Post(manager, endpoint.Url(), "third", &next);
        EXPECT_EQ(scripted.data, c.data);
        EXPECT_EQ(scripted.error, c.error);
        EXPECT_EQ(scripted.status, c.status);
        // Nothing after finished, even while the next request ran.
        EXPECT_EQ(scripted.signalOrder, Order(!c.data.isEmpty(), c.error != QNetworkReply::NoError));
        EXPECT_EQ(next.data, "ok");
        EXPECT_EQ(next.error, QNetworkReply::NoError);

        ASSERT_TRUE(endpoint.Sync(kWaitMs));
        const std::vector<EndpointRequest> got = endpoint.Requests();
        // Exactly three also means that no broken answer made the manager send "second" again:
        // once bytes of an answer have come, the failure goes to the caller.
        ASSERT_EQ(got.size(), 3u);
        const EndpointRequest& second = got[1];
        const EndpointRequest& third = got[2];
        EXPECT_EQ(got[0].body, "first");
        EXPECT_EQ(second.body, "second");
        EXPECT_EQ(third.body, "third");
        for (const EndpointRequest& r : got) {
            EXPECT_EQ(r.userAgent, "DaRerIredaz");
            EXPECT_EQ(r.contentType, "application/x-www-form-urlencoded");
        }
        // The first answer is always whole and kept alive.
        EXPECT_EQ(second.peer, got[0].peer);
        if (c.keepsConnection) {
            // Holds after a 500 too: an error status with a complete body leaves the connection
            // fit for use.
            EXPECT_EQ(third.peer, second.peer);
        } else {
            // In the endless head case the peer has not closed, so a new peer here shows that the
            // client itself gave the connection up. Reusing it would read leftover bytes as the
            // answer to "third".
            EXPECT_NE(third.peer, second.peer);
        }
    }
}

// A peer may close a kept connection at any time; a request that then fails on it before any
// byte of an answer goes once more, on a fresh connection, and only once.
TEST(TsPostAccessManagerTest, RequestFailedOnAKeptConnectionGoesOnceMoreOnAFreshOne)
{
    // The answers are used up in the order the endpoint reads requests. A request written to a
    // connection already closed is never read, so it uses none.
    struct Case {
        const char* name;
        const char* firstAnswer;   // leaves the connection kept for the second request
        const char* secondAnswer;  // for the second request as the endpoint reads it, or nullptr
        QByteArray data;
        QNetworkReply::NetworkError error;
        std::vector<std::string> bodies;  // as the endpoint read them
        int staleClosed;
    };
    // In the first case the lost copy of "second" was never read, so it is listed once; in the
    // second case both copies were read, so it is listed twice. In the last case the stale
    // connection takes the first try and "reset" the second, and with no third try the error
    // reaches the caller.
    const Case cases[] = {
        {"closed while idle", "stale", nullptr, "ok", QNetworkReply::NoError, {"first", "second", "third"}, 1},
        {"closed after reading it", "text", "reset", "ok", QNetworkReply::NoError,
         {"first", "second", "second", "third"}, 0},
        {"closed while idle, then fails on the fresh one too", "stale", "reset", "",
         QNetworkReply::RemoteHostClosedError, {"first", "second", "third"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OperationEndpoint endpoint;
        ASSERT_TRUE(endpoint.Start());
        TsPostAccessManager manager;
        ASSERT_TRUE(endpoint.Answer(c.firstAnswer));
        if (c.secondAnswer) {
            ASSERT_TRUE(endpoint.Answer(c.secondAnswer));
        }
        Outcome first, second, third;
        Post(manager, endpoint.Url(), "first", &first);
        EXPECT_EQ(first.data, "ok");
        // Without a kept connection the second request would open its own and the resend would not
        // be tested. In the stale cases this also shows that the manager still counts the
        // connection as usable.
        ASSERT_EQ(manager.IdleConnectionCount(), 1);
        Post(manager, endpoint.Url(), "second", &second);
        EXPECT_EQ(second.data, c.data);
        EXPECT_EQ(second.error, c.error);
        // The failed first try must stay invisible: no error signal from it and a single finished.
        EXPECT_EQ(second.signalOrder, Order(!c.data.isEmpty(), c.error != QNetworkReply::NoError));
        Post(manager, endpoint.Url(), "third", &third);
        EXPECT_EQ(third.data, "ok");

        ASSERT_TRUE(endpoint.Sync(kWaitMs));
        const std::vector<EndpointRequest> got = endpoint.Requests();
        std::vector<std::string> bodies;
        for (const EndpointRequest& r : got)
            bodies.push_back(r.body.toStdString());
        EXPECT_EQ(bodies, c.bodies);
        EXPECT_EQ(endpoint.Count("stale-closed"), c.staleClosed);
        // The copy that counts went on a fresh connection.
        const auto last =
            std::find_if(got.rbegin(), got.rend(), [](const EndpointRequest& r) { return r.body == "second"; });
        // The search runs from the back because "second" may be listed twice, and its earlier copy
        // did go on the first connection.
        ASSERT_NE(last, got.rend());
        EXPECT_NE(last->peer, got.front().peer);
    }
}

TEST(TsPostAccessManagerTest, AbortEndsOnceAndTheNextRequestGoes)
{
    OperationEndpoint endpoint;
    ASSERT_TRUE(endpoint.Start());
    TsPostAccessManager manager;
    ASSERT_TRUE(endpoint.Answer("hold"));
    Outcome held;
    // A QPointer, because the reply deletes itself once it has finished.
    QPointer<QNetworkReply> reply = Start(manager, endpoint.Url(), "held", &held);
    // Wait until the endpoint has the request, so that the abort meets one in flight and not one
    // still unsent.
    ASSERT_TRUE(tstest::WaitUntil([&] { return endpoint.Count("held") == 1; }, kWaitMs));
    ASSERT_TRUE(reply);
    reply->abort();
    // Checked without waiting in between: abort() gives both signals before it returns.
    EXPECT_EQ(held.signalOrder, Order(false, true));
    EXPECT_EQ(held.error, QNetworkReply::OperationCanceledError);
    // A late answer on the aborted connection reaches nobody.
    endpoint.Release();
    Outcome next;
    Post(manager, endpoint.Url(), "after", &next);
    EXPECT_EQ(next.data, "ok");
    EXPECT_EQ(held.signalOrder, Order(false, true));
    ASSERT_TRUE(endpoint.Sync(kWaitMs));
    const std::vector<EndpointRequest> got = endpoint.Requests();
    // Two requests, so the aborted one was not sent again. The new peer below shows that its
    // connection was not kept; otherwise the late answer could be taken for the answer to "after".
    ASSERT_EQ(got.size(), 2u);
    EXPECT_NE(got[1].peer, got[0].peer);
}

TEST(TsPostAccessManagerTest, RefusedConnectionIsAnError)
{
    TsPostAccessManager manager;
    Outcome out;
    // Nothing listens on a free port, so the connection is refused.
    Post(manager, QStringLiteral("http://127.0.0.1:%1/operation").arg(tstest::FreeTcpPort()), "nobody", &out);
    EXPECT_EQ(out.error, QNetworkReply::ConnectionRefusedError);
    EXPECT_EQ(out.signalOrder, Order(false, true));
}

TEST(TsPostAccessManagerTest, AbortInsideReadyReadEndsOnce)
{
    OperationEndpoint endpoint;
    ASSERT_TRUE(endpoint.Start());
    TsPostAccessManager manager;
    // Three of the ten announced bytes come and the connection stays open, so the abort is what
    // ends this reply.
    ASSERT_TRUE(endpoint.Answer("raw", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"));
    Outcome out;
    QNetworkReply* reply = Start(manager, endpoint.Url(), "part", &out);
    // Qt calls slots in the order they were connected, so the slot from Start has stored "abc"
    // before this one aborts. The error and finished signals then come from inside readyRead.
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply] { reply->abort(); });
    ASSERT_TRUE(tstest::WaitUntil([&] { return out.finishedCount > 0; }, kWaitMs));
    EXPECT_EQ(out.signalOrder, Order(true, true));
    EXPECT_EQ(out.error, QNetworkReply::OperationCanceledError);
    Outcome next;
    Post(manager, endpoint.Url(), "after", &next);
    EXPECT_EQ(next.data, "ok");
    // Checked after another request has run, which gave a second finished time to show up.
    EXPECT_EQ(out.finishedCount, 1);
}

TEST(TsPostAccessManagerTest, DeletedWithARequestInFlightAndAConnectionKept)
{
    OperationEndpoint endpoint;
    ASSERT_TRUE(endpoint.Start());
    // Held by pointer so that the test can delete the manager while a request is out.
    auto manager = std::make_unique<TsPostAccessManager>();
    ASSERT_TRUE(endpoint.Answer("hold"));
    Outcome held;
    QPointer<QNetworkReply> reply = Start(*manager, endpoint.Url(), "held", &held);
    ASSERT_TRUE(tstest::WaitUntil([&] { return endpoint.Count("held") == 1; }, kWaitMs));
    Outcome kept;
    // The first connection is busy with the held request, so this one needs its own, which is then
    // left idle. The manager is deleted with one connection of each sort.
    Post(*manager, endpoint.Url(), "kept", &kept);
    EXPECT_EQ(kept.data, "ok");
    EXPECT_EQ(manager->IdleConnectionCount(), 1);

    manager.reset();
    // The manager takes its unfinished reply with it at once, without waiting for the event loop.
    EXPECT_FALSE(reply);
    // The late answer reaches nobody; the endpoint still serves a new manager.
    endpoint.Release();
    TsPostAccessManager other;
    Outcome next;
    Post(other, endpoint.Url(), "after", &next);
    EXPECT_EQ(next.data, "ok");
    // Not even an error or finished: a caller must not count on a signal for requests still out
    // when the manager goes.
    EXPECT_TRUE(held.signalOrder.empty());
}
