// Pages put and listed through every form of endpoint; the server checks every signature and
// keeps the SHA-256 of what it stored.
#include "OssTestSupport.h"

#include <QDir>
#include <curl/curl.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>

using namespace osstest;

namespace {

// Generated pages are uploaded under awkward names and then checked from several sides: the
// client's listing, the server's record of objects and signatures, and the raw request heads. The
// helpers at the top cut a raw head into lines and find headers in them, so that the order of
// headers can be tested and not just their presence. The pages are made once for the whole suite,
// while servers and clients are made anew inside the tests. A server must be started before its
// client, whose endpoint contains the port.
std::vector<std::string> HeadLines(const std::string& raw)
{
    std::vector<std::string> out;
    size_t at = 0;
    // The end position itself is allowed, so text ending in a line break yields a last empty line:
    // "A\r\n" gives "A" and "". Even empty input gives one line, so index 0 exists.
    while (at <= raw.size()) {
        const size_t nl = raw.find("\r\n", at);
        out.push_back(raw.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
        if (nl == std::string::npos)
            break;
        at = nl + 2;
    }
    return out;
}

// Index of the first line with that header name (any case), -1 when absent; *count gets how many.
int HeaderIndex(const std::vector<std::string>& lines, const std::string& name, int* count = nullptr)
{
    int found = -1, n = 0;
    for (size_t i = 1; i < lines.size(); ++i) {
        // The length test comes first to keep the index in range. The colon must follow the name
        // directly, so a longer header name that merely begins with it does not match.
        if (lines[i].size() > name.size() && lines[i][name.size()] == ':' &&
            strncasecmp(lines[i].c_str(), name.c_str(), name.size()) == 0) {
            if (found < 0)
                found = static_cast<int>(i);
            ++n;
        }
    }
    if (count)
        *count = n;
    return found;
}

// Write callback for libcurl, which may deliver a body in several pieces without a closing zero.
// Returning any other number than the bytes offered would abort the transfer.
size_t CollectBody(char* ptr, size_t size, size_t n, void* out)
{
    static_cast<std::string*>(out)->append(ptr, size * n);
    return size * n;
}

class OssRoundTripTest : public OssTest {
protected:
    static void SetUpTestSuite()
    {
        pagesDir = std::make_unique<QTemporaryDir>();
        // One frame a second for 3 seconds gives three pictures, numbered from 1. The test pattern
        // changes with time, so pages stored under each other's names would differ in hash.
        ASSERT_TRUE(tstest::RunFfmpeg({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=1:duration=3", "-frames:v", "3",
                                       pagesDir->filePath("page-%d.png")}));
    }
    static void TearDownTestSuite() { pagesDir.reset(); }

    static std::string page(int n) { return pagesDir->filePath(QString("page-%1.png").arg(n)).toStdString(); }

    static inline std::unique_ptr<QTemporaryDir> pagesDir;
    // The folder and the names mix spaces, Chinese text and characters with a meaning in
    // addresses, so an encoding slip shows as a wrong key or a failed signature.
    const std::string folder = "upload/demo/_cache_高等数学 第1讲_1700000000000/";
    // Name i goes with page i + 1, so a fourth name would need a fourth generated page.
    const std::vector<std::string> names = {"page 1.png", "a&b+c%d#e.png", "高等数学-3.png"};
};

TEST_F(OssRoundTripTest, PagesGoUpAndListBackThroughEveryEndpointForm)
{
    QTemporaryDir certDir;
    // The bucket name is put in front of a service host, so the https case connects to
    // bkt.localhost and the certificate has to cover that name too.
    ASSERT_TRUE(MakeCertificate(certDir.path().toStdString(), {"localhost", "bkt.localhost"}));
    const std::string cert = certDir.filePath("cert.pem").toStdString();
    const std::string key = certDir.filePath("key.pem").toStdString();

    struct Case {
        const char* name;
        std::string scheme, host;  // endpoint = scheme + host + ":" + port
        int cname;
        std::vector<std::string> serverArgs;
    };
    // Only the bound domain sets cname: that host stands for the bucket by itself, and the server
    // is told which bucket it means. An IP address cannot take a bucket name in front, which makes
    // it a form of its own.
    const std::vector<Case> cases = {
        {"service endpoint", "http://", "localhost", 0, {}},
        {"IP with port", "", "127.0.0.1", 0, {}},
        {"bound domain", "http://", "cdn.localhost", 1, {"--cname", "cdn.localhost=bkt"}},
        {"no scheme", "", "localhost", 0, {}},
        {"https", "https://", "localhost", 0, {"--tls-cert", cert, "--tls-key", key}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OssServer server;
        ASSERT_TRUE(server.start(c.serverArgs));
        const std::string endpoint = c.scheme + c.host + ":" + std::to_string(server.port());
        OssClient client(endpoint, kSecret, kToken, c.cname);
        // The certificate was made just for this test, so curl has to be pointed at it before the
        // first request. The path is copied into the pool to live as long as the client.
        if (c.scheme == "https://")
            client.ownRequestOptions()->ca_file = apr_pstrdup(client.pool(), cert.c_str());

        std::map<std::string, std::string> sent;  // key -> sha256
        std::map<std::string, qint64> sizes;
        for (size_t i = 0; i < names.size(); ++i) {
            const std::string objectKey = folder + names[i];
            aos_table_t* respHeaders = nullptr;
            aos_status_t* s = client.putFile(objectKey, page(static_cast<int>(i) + 1), &respHeaders);
            ASSERT_TRUE(aos_status_is_ok(s)) << s->code << " " << Str(s->error_code) << " " << Str(s->error_msg);
            EXPECT_FALSE(Str(s->req_id).empty());
            ASSERT_NE(respHeaders, nullptr);
            EXPECT_NE(apr_table_get(respHeaders, "ETag"), nullptr);
            // The hash is taken from the file on disk, independently of the upload, and compared
            // later with the server's own.
            sent[objectKey] = Sha256OfFile(page(static_cast<int>(i) + 1));
            sizes[objectKey] = QFileInfo(QString::fromStdString(page(static_cast<int>(i) + 1))).size();
        }
        oss_list_object_params_t* params = nullptr;
        aos_status_t* s = client.list(folder, &params);
        ASSERT_TRUE(aos_status_is_ok(s)) << s->code << " " << Str(s->error_code);
        std::set<std::string> listed;
        oss_list_object_content_t* content;
        aos_list_for_each_entry(oss_list_object_content_t, content, &params->object_list, node)
        {
            listed.insert(Str(content->key));
            // Looking up a key that was never sent yields 0, so a stray object fails here as well
            // as in the comparison of the key sets.
            EXPECT_EQ(Str(content->size), std::to_string(sizes[Str(content->key)])) << Str(content->key);
            EXPECT_EQ(Str(content->owner_id), kKeyId);
        }
        std::set<std::string> expected;
        for (const auto& [k, _] : sent)
            expected.insert(k);
        EXPECT_EQ(listed, expected);
        EXPECT_TRUE(aos_list_empty(&params->common_prefix_list));
        EXPECT_FALSE(params->truncated);

        for (const auto& obj : server.objects())
            EXPECT_EQ(sent[obj["key"].GetString()], obj["sha256"].GetString()) << obj["key"].GetString();
        // The loop above passes when objects are missing; the count closes that gap.
        EXPECT_EQ(server.objects().size(), names.size());
        for (const auto& r : server.requests()) {
            EXPECT_TRUE(r["verified"].GetBool()) << r["method"].GetString() << " " << r["key"].GetString();
            EXPECT_EQ(r["status"].GetInt(), 200);
        }

        // The order wanted in an upload is Content-Length, Content-Type, token, Date,
        // Authorization; a listing has just the last three.
        for (const auto& head : server.heads()) {
            const auto lines = HeadLines(head["raw"].GetString());
            const std::string method = head["method"].GetString();
            int n = 0;
            EXPECT_EQ(HeaderIndex(lines, "Transfer-Encoding"), -1);
            const int date = HeaderIndex(lines, "Date");
            const int token = HeaderIndex(lines, "x-oss-security-token");
            const int auth = HeaderIndex(lines, "Authorization");
            // An absent token has index -1, which would pass the "before Date" check below, so its
            // presence is settled first.
            ASSERT_GT(token, 0);
            EXPECT_LT(token, date);
            EXPECT_LT(date, auth);
            if (method == "PUT") {
                // The count catches a second Content-Length, which the index of the first would
                // hide.
                const int length = HeaderIndex(lines, "Content-Length", &n);
                EXPECT_EQ(n, 1);
                const int type = HeaderIndex(lines, "Content-Type");
                EXPECT_GT(length, 0);
                EXPECT_LT(length, type);
                EXPECT_LT(type, token);
                EXPECT_EQ(lines[static_cast<size_t>(type)], "Content-Type: image/png");
            } else {
                EXPECT_EQ(method, "GET");
                EXPECT_EQ(HeaderIndex(lines, "Content-Length"), -1);
                // The empty marker goes out as a bare word without an equals sign, followed by the
                // page limit.
                EXPECT_NE(lines[0].find("marker&max-keys=1000"), std::string::npos) << lines[0];
            }
        }
        // True for the first case alone; the one without a scheme has an empty string there.
        if (c.cname == 0 && c.host == "localhost" && c.scheme == "http://") {
            // Pages are read back publicly, without a signature, at the address students use.
            const std::string objectKey = folder + names[0];
            // At worst each byte becomes a percent sign and two digits, hence three times the
            // length, plus one for the closing zero.
            char* encoded = static_cast<char*>(apr_palloc(client.pool(), objectKey.size() * 3 + 1));
            aos_url_encode(encoded, objectKey.c_str(), 2048);
            const std::string url = "http://bkt.localhost:" + std::to_string(server.port()) + "/" + encoded;
            std::string body;
            CURL* curl = curl_easy_init();
            curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
            curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CollectBody);
            curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
            // An HTTP error still counts as a completed transfer for curl, so the response code is
            // checked on its own.
            EXPECT_EQ(curl_easy_perform(curl), CURLE_OK);
            long code = 0;
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
            curl_easy_cleanup(curl);
            EXPECT_EQ(code, 200);
            QFile f(QString::fromStdString(page(1)));
            ASSERT_TRUE(f.open(QIODevice::ReadOnly));
            // Compared as a plain condition so that a mismatch does not print two binary pictures.
            EXPECT_TRUE(body == f.readAll().toStdString());
        }
    }
}

// An empty token and no token are different things: the first is sent as a header without a value
// and signed, the second sends no token.
TEST_F(OssRoundTripTest, EmptyTokenIsSentAndSigned)
{
    OssServer server;
    // This server is started with an empty token as the one it expects.
    ASSERT_TRUE(server.start({}, ""));
    OssClient client("http://localhost:" + std::to_string(server.port()), kSecret, "");
    aos_status_t* s = client.putFile(folder + "empty-token.png", page(1));
    ASSERT_TRUE(aos_status_is_ok(s)) << s->code << " " << Str(s->error_code) << " " << Str(s->error_msg);
    const auto heads = server.heads();
    ASSERT_EQ(heads.size(), 1u);
    const auto lines = HeadLines(heads[0]["raw"].GetString());
    const int token = HeaderIndex(lines, "x-oss-security-token");
    ASSERT_GT(token, 0);
    // The search starts just behind the colon and must find nothing but spaces up to the end of
    // the line.
    EXPECT_EQ(lines[static_cast<size_t>(token)].find_first_not_of(' ', strlen("x-oss-security-token:")),
              std::string::npos);
    EXPECT_TRUE(server.requests()[0]["verified"].GetBool());

    // A client without a token at all is refused by a server that wants one.
    OssServer strict;
    // Started with its default arguments, this server insists on a token, and the null passed
    // below leaves the client without one.
    ASSERT_TRUE(strict.start());
    OssClient none("http://localhost:" + std::to_string(strict.port()), kSecret, nullptr);
    s = none.putFile(folder + "no-token.png", page(1));
    EXPECT_EQ(s->code, 403);
    EXPECT_EQ(Str(s->error_code), "InvalidSecurityToken");
}

}  // namespace
