// What the status record says for each kind of failure, and that the controller's next request
// gets its own status afterwards.
#include "OssTestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <functional>
#include <unistd.h>

using namespace osstest;

namespace {

// Resident memory of this process in KiB, or -1 when the file can't be opened or has no such line.
long RssKiB()
{
    QFile f("/proc/self/status");
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    return -1;
}

// Descriptors of this process open on path.
int OpenDescriptors(const std::string& path)
{
    // The links under /proc/self/fd name the resolved file, so the path is resolved before
    // comparing. The file must exist, as canonicalFilePath is empty otherwise.
    const QString target = QFileInfo(QString::fromStdString(path)).canonicalFilePath();
    int n = 0;
    for (const QFileInfo& fd : QDir(QStringLiteral("/proc/self/fd")).entryInfoList(QDir::System | QDir::NoDotAndDotDot))
        n += fd.symLinkTarget() == target;
    return n;
}

// Gives each test a running server, a client for it, and an object "known.png" of 1,000 bytes.
// Reading that object back is how the tests find out whether the client still works after a
// failure.
class OssStatusTest : public OssTest {
protected:
    void SetUp() override
    {
        OssTest::SetUp();
        // 64 << 20 is 67,108,864 bytes: room for the files written below, but not for the 5 GiB
        // one.
        ASSERT_TRUE(server.start({"--max-size", std::to_string(64 << 20)}));
        endpoint = "http://localhost:" + std::to_string(server.port());
        client = std::make_unique<OssClient>(endpoint);
        smallFile = dir.filePath("small.png").toStdString();
        bigFile = dir.filePath("big.png").toStdString();
        writeFile(smallFile, 1000);
        // 3 << 19 is 1,572,864 bytes, or 1.5 MiB.
        writeFile(bigFile, 3 << 19);
        ASSERT_TRUE(aos_status_is_ok(client->putFile("known.png", smallFile)));
    }
    void TearDown() override
    {
        // Members are destroyed after TearDown has returned, so without this the client would
        // outlive the base class's cleanup.
        client.reset();
        OssTest::TearDown();
    }

    // A failed ASSERT leaves just this function, not the caller. The file is closed on return, so
    // its content is on disk before an upload reads it.
    static void writeFile(const std::string& path, int size)
    {
        QFile f(QString::fromStdString(path));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(size, 'p'));
    }

    // Reads "known.png" with whatever options and faults are in force at the moment. Callers that
    // need just the status pass no list, and the body goes into a local one.
    aos_status_t* getKnown(aos_list_t* body = nullptr)
    {
        aos_string_t bucket, object;
        aos_str_set(&bucket, kBucket);
        aos_str_set(&object, "known.png");
        aos_list_t local;
        aos_list_init(&local);
        return oss_get_object_to_buffer(client->options, &bucket, &object, nullptr, nullptr, body ? body : &local,
                                        nullptr);
    }

    // Destruction runs from the bottom up, so the server stops before the directory is removed.
    QTemporaryDir dir;
    OssServer server;
    std::string endpoint;
    std::unique_ptr<OssClient> client;
    std::string smallFile, bigFile;
};

// Each row provokes one failure, or a success at some limit, and checks its status. Then a plain
// read on the same client must succeed. Rows share client and server, so a row has to undo any
// option it changes and use up the fault it sets.
TEST_F(OssStatusTest, EachFailureHasItsStatusAndTheNextRequestItsOwn)
{
    // run prepares the situation and returns the status. code is an HTTP status when the server's
    // answer counted, or an AOSE_ value when the client itself gave up. more holds extra checks
    // and may be null.
    struct Row {
        const char* name;
        std::function<aos_status_t*()> run;
        int code;
        const char* errorCode;
        std::function<void(aos_status_t*)> more;
    };
    // The object is left open on purpose: a row appends its status and body with the closing
    // brace. The fault is limited to GET, so an upload does not use it up.
    const std::string respond = R"({"cmd":"fault","kind":"respond","method":"GET",)";
    const std::vector<Row> rows = {
        {"wrong secret: refused before the body",
         [&] {
             aos_str_set(&client->options->config->access_key_secret, "not-the-secret");
             aos_status_t* s = client->putFile("refused.png", bigFile);
             // Put back before any check runs, as the read that ends the row has to be signed with
             // the right secret.
             aos_str_set(&client->options->config->access_key_secret, kSecret);
             return s;
         },
         403, "SignatureDoesNotMatch",
         [&](aos_status_t* s) {
             EXPECT_FALSE(Str(s->error_msg).empty());
             EXPECT_EQ(Str(s->req_id).size(), 24u);
             const auto requests = server.requests();
             // Nothing has been sent since, so the last entry is the refused upload. Of its
             // 1,572,864 bytes none was received.
             EXPECT_EQ(requests.back()["bodyBytes"].GetInt(), 0);
             EXPECT_EQ(requests.back()["key"].GetString(), std::string("refused.png"));
         }},
        {"500 with an empty body",
         [&] {
             // With no document to read, the code still comes from the HTTP status and the error
             // code falls back to a fixed text.
             server.fault(respond + R"("status":500,"body":""})");
             return getKnown();
         },
         500, "UnknownError", nullptr},
        {"Error whose Code is empty",
         [&] {
             // These are raw literals, so the backslashes are JSON escapes that the server
             // resolves. An Error element without a code text gives an empty error code, not the
             // fallback. The loop compares through Str, hence the separate look at the pointer.
             server.fault(respond + R"("status":403,"body":"<?xml version=\"1.0\"?><Error><Code></Code><Message>m</Message></Error>"})");
             return getKnown();
         },
         403, "", [](aos_status_t* s) { EXPECT_NE(s->error_code, nullptr); }},
        {"Error without Code or Message",
         [&] {
             // Missing elements must leave empty texts, not null pointers, as callers may print
             // both fields.
             server.fault(respond + R"("status":409,"body":"<Error><RequestId>r</RequestId></Error>"})");
             return getKnown();
         },
         409, "",
         [](aos_status_t* s) {
             EXPECT_NE(s->error_code, nullptr);
             EXPECT_NE(s->error_msg, nullptr);
         }},
        {"404 that is no XML",
         [&] {
             server.fault(respond + R"("status":404,"body":"<html>not found"})");
             return getKnown();
         },
         404, "UnknownError", nullptr},
        {"XML without Error",
         [&] {
             // This parses, but the root is not Error, so the "X" in its Code must not be taken
             // for the error code.
             server.fault(respond + R"("status":403,"body":"<?xml version=\"1.0\"?><Other><Code>X</Code></Other>"})");
             return getKnown();
         },
         403, "UnknownError", nullptr},
        {"answer cut short",
         [&] {
             // The transfer fails as a whole, so the client's own code is reported in place of an
             // HTTP status.
             server.fault(R"({"cmd":"fault","kind":"cut","method":"GET"})");
             return getKnown();
         },
         AOSE_INTERNAL_ERROR, "HttpIoError", nullptr},
        {"connection closed without an answer",
         [&] {
             // curl sends once more on a new connection when a reused one closes unanswered.
             server.fault(R"({"cmd":"fault","kind":"close","method":"GET","times":2})");
             return getKnown();
         },
         AOSE_INTERNAL_ERROR, "HttpIoError", nullptr},
        {"closed port",
         [&] {
             const int port = tstest::FreeTcpPort();
             const std::string closed = "http://localhost:" + std::to_string(port);
             // The text belongs to this lambda, so the endpoint is pointed back at the fixture's
             // string before it goes out of scope.
             aos_str_set(&client->options->config->endpoint, closed.c_str());
             aos_status_t* s = getKnown();
             aos_str_set(&client->options->config->endpoint, endpoint.c_str());
             return s;
         },
         AOSE_FAILED_CONNECT, "HttpIoError", nullptr},
        {"trickle under the low-speed limit",
         [&] {
             aos_http_request_options_t* ro = client->ownRequestOptions();
             // One second below the speed limit is enough to give up, which keeps the row short.
             // The default options are put back before the next request.
             ro->speed_time = 1;
             server.fault(R"({"cmd":"fault","kind":"trickle","method":"GET"})");
             aos_status_t* s = getKnown();
             client->options->ctl->options = aos_http_request_options_default();
             return s;
         },
         AOSE_REQUEST_TIMEOUT, "HttpIoError", nullptr},
        {"missing file: nothing sent, headers untouched",
         [&] {
             const int before = server.countSynced("request");
             // A marker value that is never dereferenced. It shows whether the call writes to the
             // output parameter when it fails before sending.
             aos_table_t* untouched = reinterpret_cast<aos_table_t*>(0x1);
             aos_status_t* s = client->putFile("missing.png", smallFile + ".missing", &untouched);
             EXPECT_EQ(untouched, reinterpret_cast<aos_table_t*>(0x1));
             EXPECT_EQ(server.countSynced("request"), before);
             return s;
         },
         AOSE_OPEN_FILE_ERROR, "OpenFileFail", nullptr},
        {"resource of 2,047 characters: nothing sent",
         [&] {
             const int before = server.countSynced("head");
             // The bucket name and a slash take 4 characters, so a key of 2,043 makes a resource
             // of 2,047, the first length signing refuses.
             aos_status_t* s = client->putFile(std::string(2047 - 4, 'k'), smallFile);
             EXPECT_EQ(server.countSynced("head"), before);
             EXPECT_EQ(OpenDescriptors(smallFile), 0);
             // One character less is accepted, which pins the limit from both sides. The row still
             // returns the refused status.
             EXPECT_TRUE(aos_status_is_ok(client->putFile(std::string(2046 - 4, 'k'), smallFile)));
             return s;
         },
         AOSE_INVALID_ARGUMENT, "ClientError", nullptr},
        {"append from a file refused by signing: nothing sent, file closed",
         [&] {
             const int before = server.countSynced("head");
             aos_string_t bucket, object, file;
             aos_str_set(&bucket, kBucket);
             // Again 4 + 2,043 = 2,047, this time through the append call, which takes its own way
             // to the signature.
             const std::string key(2047 - 4, 'a');
             aos_str_set(&object, key.c_str());
             aos_str_set(&file, smallFile.c_str());
             aos_status_t* s =
                 oss_append_object_from_file(client->options, &bucket, &object, 0, &file, nullptr, nullptr);
             EXPECT_EQ(server.countSynced("head"), before);
             EXPECT_EQ(OpenDescriptors(smallFile), 0);
             return s;
         },
         AOSE_INVALID_ARGUMENT, "ClientError", nullptr},
        {"header value outside ASCII: signed as sent and accepted",
         [&] {
             aos_string_t bucket, object;
             aos_str_set(&bucket, kBucket);
             aos_str_set(&object, "meta.txt");
             aos_table_t* headers = aos_table_make(client->pool(), 1);
             // This is three bytes in UTF-8. The body is empty, since just the header matters: the
             // server accepts the request when its signature over the received bytes equals the
             // client's.
             apr_table_set(headers, "x-oss-meta-name", "高");
             aos_list_t body;
             aos_list_init(&body);
             return oss_put_object_from_buffer(client->options, &bucket, &object, &body, headers, nullptr);
         },
         200, "", nullptr},
        {"5 GiB sparse file: the head says so and the server refuses at once",
         [&] {
             const std::string sparse = dir.filePath("sparse.png").toStdString();
             const int fd = ::open(sparse.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
             EXPECT_GE(fd, 0);
             // Sets the length to 5 * 2^30 bytes without writing data, so the file takes almost no
             // disk space.
             EXPECT_EQ(ftruncate(fd, INT64_C(5368709120)), 0);
             ::close(fd);
             aos_status_t* s = client->putFile("huge.png", sparse);
             const auto heads = server.heads();
             // The line ends are part of the search, so the number must match in full. Cut to 32
             // bits it would read 1073741824.
             EXPECT_NE(std::string(heads.back()["raw"].GetString()).find("\r\nContent-Length: 5368709120\r\n"),
                       std::string::npos);
             EXPECT_EQ(server.requests().back()["bodyBytes"].GetInt(), 0);
             ::unlink(sparse.c_str());
             return s;
         },
         400, "EntityTooLarge", nullptr},
        {"date older than the server allows",
         [&] {
             aos_string_t bucket, object;
             aos_str_set(&bucket, kBucket);
             aos_str_set(&object, "old.txt");
             char old[128];
             // Twenty minutes in the past. The request is signed correctly for that date, which is
             // why the server objects to the time and not to the signature.
             aos_get_gmt_time_date(apr_time_now() - apr_time_from_sec(20 * 60), old);
             aos_table_t* headers = aos_table_make(client->pool(), 1);
             apr_table_set(headers, "x-oss-date", old);
             aos_list_t body;
             aos_list_init(&body);
             return oss_put_object_from_buffer(client->options, &bucket, &object, &body, headers, nullptr);
         },
         403, "RequestTimeTooSkewed", nullptr},
        {"request path over 2,048 characters: nothing sent",
         [&] {
             const int before = server.stat("requests");
             aos_http_request_t* req = aos_http_request_create(client->pool());
             // The request is built by hand and sent by the lower layer. Going through the object
             // calls, signing would refuse so long a resource before this check was reached.
             req->host = apr_psprintf(client->pool(), "bkt.localhost:%d", server.port());
             req->uri = apr_pstrdup(client->pool(), std::string(2049, 'u').c_str());
             aos_status_t* s = aos_http_send_request(client->options->ctl, req, aos_http_response_create(client->pool()));
             EXPECT_EQ(Str(s->error_msg), "uri invalid argument.");
             EXPECT_EQ(server.stat("requests"), before);
             return s;
         },
         AOSE_INVALID_ARGUMENT, "HttpIoError", nullptr},
        {"memory body past its limit",
         [&] {
             EXPECT_TRUE(aos_status_is_ok(client->putFile("big.png", bigFile)));
             // The upload above comes first, under the default options. The limit of 1,000 bytes
             // is then far below the 1,572,864 that come back.
             client->ownRequestOptions()->max_memory_size = 1000;
             aos_string_t bucket, object;
             aos_str_set(&bucket, kBucket);
             aos_str_set(&object, "big.png");
             aos_list_t body;
             aos_list_init(&body);
             aos_status_t* s =
                 oss_get_object_to_buffer(client->options, &bucket, &object, nullptr, nullptr, &body, nullptr);
             // rfind with position 0 tests for a prefix. The size that follows depends on how the
             // data arrived, so it is not compared.
             EXPECT_EQ(Str(s->error_msg).rfind("receive body too big, current body size: ", 0), 0u) << Str(s->error_msg);
             client->options->ctl->options = aos_http_request_options_default();
             return s;
         },
         AOSE_OVER_MEMORY, "HttpIoError", nullptr},
        // What the service answers for a bucket addressed at the wrong endpoint: a status of 3xx
        // and its own Error document, laid out over several lines.
        {"301 with the service's redirect document",
         [&] {
             // The line breaks and indentation put whitespace between the elements, which must not
             // end up in the code or the message.
             server.fault(respond + R"("status":301,"body":"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error>\n  <Code>PermanentRedirect</Code>\n  <Message>The bucket you are attempting to access must be addressed using the specified endpoint.</Message>\n  <RequestId>5C3D9175B6FC201293AD4890</RequestId>\n  <Endpoint>other.example.com</Endpoint>\n</Error>\n"})");
             return getKnown();
         },
         301, "PermanentRedirect",
         [](aos_status_t* s) {
             EXPECT_EQ(Str(s->error_msg),
                       "The bucket you are attempting to access must be addressed using the specified endpoint.");
         }},
        {"redirect: reported, not followed",
         [&] {
             const int before = server.stat("requests");
             server.fault(R"({"cmd":"fault","kind":"redirect","method":"GET","location":"/elsewhere/known.png"})");
             aos_status_t* s = getKnown();
             // A client that followed the redirect would have made a second request and raised the
             // count by 2.
             EXPECT_EQ(server.stat("requests"), before + 1) << "the redirect must not be followed";
             return s;
         },
         302, "UnknownError", nullptr},
        {"chunked error answer",
         [&] {
             // The document comes in chunks with no length announced, and has to be put together
             // before it is parsed.
             server.fault(respond + R"("status":403,"chunked":true,"body":"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error>\n  <Code>AccessDenied</Code>\n  <Message>The bucket you access does not belong to you.</Message>\n</Error>\n"})");
             return getKnown();
         },
         403, "AccessDenied",
         [](aos_status_t* s) { EXPECT_EQ(Str(s->error_msg), "The bucket you access does not belong to you."); }},
        {"chunked listing",
         [&] {
             // Chunks of 5 bytes cut through tags and values, so the listing comes out right only
             // if the parser sees the pieces as one text. This fault is tied to listings rather
             // than to GET.
             server.fault(R"({"cmd":"fault","kind":"respond","listing":true,"status":200,"chunked":true,"chunkSize":5,"body":"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult>\n  <IsTruncated>true</IsTruncated>\n  <NextMarker>x/b.png</NextMarker>\n  <Contents>\n    <Key>x/a.png</Key>\n    <Size>1000</Size>\n  </Contents>\n  <Contents>\n    <Key>x/b.png</Key>\n    <Size>7</Size>\n  </Contents>\n</ListBucketResult>\n"})");
             oss_list_object_params_t* params = nullptr;
             aos_status_t* s = client->list("x/", &params);
             std::vector<std::string> keys;
             oss_list_object_content_t* c;
             // The macro steps through a list whose links sit inside the entries, and therefore
             // needs the entry type and the name of the link member.
             aos_list_for_each_entry(oss_list_object_content_t, c, &params->object_list, node)
                 keys.push_back(Str(c->key) + ":" + Str(c->size));
             EXPECT_EQ(keys, (std::vector<std::string>{"x/a.png:1000", "x/b.png:7"}));
             EXPECT_TRUE(params->truncated);
             EXPECT_EQ(Str(params->next_marker), "x/b.png");
             return s;
         },
         200, "", nullptr},
        {"listing that is no XML",
         [&] {
             // The HTTP status is 200 but the document breaks off inside a key, so the parse error
             // has to replace the success.
             server.fault(R"({"cmd":"fault","kind":"respond","listing":true,"status":200,"body":"<ListBucketResult><Contents><Key>a"})");
             oss_list_object_params_t* params = nullptr;
             return client->list("x/", &params);
         },
         AOSE_XML_PARSE_ERROR, "ParseXmlError", nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        aos_status_t* s = row.run();
        EXPECT_EQ(s->code, row.code) << Str(s->error_code) << " " << Str(s->error_msg);
        EXPECT_EQ(Str(s->error_code), row.errorCode);
        // Runs before the next request, as some of these checks look at the last request the
        // server recorded.
        if (row.more)
            row.more(s);
        aos_list_t body;
        aos_list_init(&body);
        // The fault must be used up and the options restored by now. Anything left over from the
        // row would show as a wrong status or a wrong length.
        aos_status_t* next = getKnown(&body);
        EXPECT_EQ(next->code, 200) << Str(next->error_code) << " " << Str(next->error_msg);
        // The size of small.png. Bytes of an earlier answer mixed into this one would change it.
        EXPECT_EQ(aos_buf_list_len(&body), 1000);
    }
}

TEST_F(OssStatusTest, HugeErrorBodyIsCutAtOneMebibyte)
{
    // Warm up the paths first so that the figure is the body's alone.
    ASSERT_EQ(getKnown()->code, 200);
    // Taken after one complete request, so that buffers and connections set up on first use are
    // already counted.
    const long before = RssKiB();
    // The body is 50 MiB, far more than the memory growth allowed below.
    server.fault(R"({"cmd":"fault","kind":"bigerror","method":"GET","status":503,"mib":50})");
    aos_http_response_t* resp = nullptr;
    aos_status_t* s;
    {
        aos_string_t bucket, object;
        aos_str_set(&bucket, kBucket);
        aos_str_set(&object, "known.png");
        aos_http_request_t* req = nullptr;
        // The request is put together in two steps because getKnown returns just the status, while
        // this test also needs the response to see how much of the body was kept.
        oss_init_object_request(client->options, &bucket, &object, HTTP_GET, &req,
                                aos_table_make(client->pool(), 0), aos_table_make(client->pool(), 0), &resp);
        s = oss_process_request(client->options, req, resp);
    }
    const long after = RssKiB();
    EXPECT_EQ(s->code, 503);
    EXPECT_EQ(Str(s->error_code), "UnknownError");
    // The length equals the limit exactly: what was kept is cut at the limit, and the rest is not
    // stored.
    EXPECT_EQ(resp->body_len, AOS_MAX_ERROR_BODY);
    // Allows 4 MiB of growth, which leaves room for the kept part and some noise but not for a
    // body held in full.
    EXPECT_LT(after - before, 4 * 1024) << before << " KiB -> " << after << " KiB";
    EXPECT_EQ(getKnown()->code, 200);
}

// The same upload is tried twice against one TLS server, first without and then with its
// certificate as the accepted authority, so the certificate alone decides the outcome.
TEST_F(OssStatusTest, CertificatesAreVerified)
{
    QTemporaryDir certDir;
    // Both names are needed because the bucket is put in front of the endpoint's host.
    ASSERT_TRUE(MakeCertificate(certDir.path().toStdString(), {"localhost", "bkt.localhost"}));
    const std::string cert = certDir.filePath("cert.pem").toStdString();
    OssServer tlsServer;
    ASSERT_TRUE(tlsServer.start({"--tls-cert", cert, "--tls-key", certDir.filePath("key.pem").toStdString()}));
    OssClient tlsClient("https://localhost:" + std::to_string(tlsServer.port()));
    aos_status_t* s = tlsClient.putFile("page.png", smallFile);
    EXPECT_EQ(s->code, AOSE_SERVICE_ERROR) << Str(s->error_msg);
    EXPECT_EQ(Str(s->error_code), "HttpIoError");
    // The connection fails during the handshake, so no request head, and with it no signature,
    // reaches the server.
    EXPECT_EQ(tlsServer.countSynced("head"), 0);
    // Set on options of this client alone, with the path copied into its pool so that it lasts as
    // long as the client does.
    tlsClient.ownRequestOptions()->ca_file = apr_pstrdup(tlsClient.pool(), cert.c_str());
    s = tlsClient.putFile("page.png", smallFile);
    EXPECT_TRUE(aos_status_is_ok(s)) << s->code << " " << Str(s->error_msg);
}

}  // namespace
