// The client's string to sign and signature against the test server's own reading of them.
#include "OssTestSupport.h"

#include <apr_sha1.h>

using namespace osstest;

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Builds a JSON array of two-element arrays, so that order and repeated names survive, which an
// object would not promise. {{"a","1"},{"b","2"}} becomes [["a","1"],["b","2"]], and an empty list
// becomes []. No quotes are added here, so Escape has to return each text already quoted.
std::string PairsJson(const Pairs& pairs)
{
    std::string out = "[";
    for (size_t i = 0; i < pairs.size(); ++i)
        out += (i ? "," : "") + std::string("[") + Escape(pairs[i].first) + "," + Escape(pairs[i].second) + "]";
    return out + "]";
}

// Signs the same input twice, once through the client library and once through the test server,
// and hands both results back in the same form. The pool lives for one test, and everything
// clientSign allocates comes from it.
class OssSignTest : public OssTest {
protected:
    void SetUp() override
    {
        OssTest::SetUp();
        ASSERT_TRUE(server.start());
        apr_pool_create(&pool, nullptr);
    }
    void TearDown() override
    {
        // This also frees the header table lastHeaders points to, so that pointer is good just
        // until the end of the test body.
        apr_pool_destroy(pool);
        OssTest::TearDown();
    }

    // The texts are copies, independent of the pool. A refused signature shows as a non-zero rc
    // with both texts empty; serverSign leaves rc at 0, and its failure shows in the empty texts
    // alone.
    struct Signed {
        int rc = 0;
        std::string stringToSign, authorization;
    };

    // Signs on the client; the header names are handed over as literals the client must not
    // write into.
    Signed clientSign(http_method_e method, const std::string& resource, const Pairs& headers, const Pairs& query,
                      const std::string& secret = kSecret)
    {
        aos_http_request_t* req = aos_http_request_create(pool);
        req->method = method;
        // apr_table_addn stores the pointers it is given without copying. That is how the
        // read-only key reaches the signing code itself, and why the value has to be duplicated
        // into the pool first.
        for (const auto& [k, v] : headers)
            apr_table_addn(req->headers, literal(k), apr_pstrdup(pool, v.c_str()));
        // apr_table_add copies name and value, and keeps the order of the list, so a case can
        // offer parameters in an order the signature must not keep.
        for (const auto& [k, v] : query)
            apr_table_add(req->query_params, k.c_str(), v.c_str());
        aos_string_t canon, id, key, s;
        aos_str_set(&canon, resource.c_str());
        aos_str_set(&id, kKeyId);
        // Just a pointer is passed, so a secret ends at its first zero byte.
        aos_str_set(&key, secret.c_str());
        Signed out;
        out.rc = oss_get_string_to_sign(pool, method, &canon, req->headers, req->query_params, &s);
        // On refusal nothing is signed, and lastHeaders still points to the table of the call
        // before.
        if (out.rc != AOSE_OK)
            return out;
        out.stringToSign = Str(s);
        out.rc = oss_get_signed_headers(pool, &id, &key, &canon, req);
        // The signature is not returned directly: signing adds it to the request's headers, from
        // where it is read back.
        out.authorization = Str(apr_table_get(req->headers, "Authorization"));
        lastHeaders = req->headers;
        return out;
    }

    Signed serverSign(const char* method, const std::string& resource, const Pairs& headers, const Pairs& query,
                      const std::string& secret = kSecret)
    {
        // The method goes in unescaped because callers pass plain verbs. Resource and secret may
        // hold quotes, control characters or other bytes that JSON needs escaped.
        const std::string cmd = std::string(R"({"cmd":"sign","method":")") + method + R"(","resource":)" +
                                Escape(resource) + R"(,"headers":)" + PairsJson(headers) + R"(,"query":)" +
                                PairsJson(query) + R"(,"secret":)" + Escape(secret) + "}";
        rapidjson::Document d;
        Signed out;
        // A failed exchange leaves both texts empty, so a comparison with a real client signature
        // fails instead of reading members the reply lacks.
        if (!server.sign(cmd, &d))
            return out;
        out.stringToSign = d["stringToSign"].GetString();
        out.authorization = d["authorization"].GetString();
        return out;
    }

    // Keys kept in read-only storage, as string literals are.
    const char* literal(const std::string& s)
    {
        static std::vector<std::string> keep;
        // The match is exact, case included, and returns the array's own pointer, not that of the
        // caller's string.
        for (const auto& k : kLiterals)
            if (s == k)
                return k;
        keep.push_back(s);
        return keep.back().c_str();
    }
    // A name that is not listed here would be handed over from writable memory, where a write by
    // the client goes unnoticed.
    static constexpr const char* kLiterals[] = {"Date", "Content-Type", "Content-MD5", "x-oss-security-token",
                                                "X-OSS-Meta-Author", "X-Oss-Date", "x-oss-meta-b2",
                                                "x-oss-meta-b10", "x-oss-meta-big"};

    OssServer server;
    apr_pool_t* pool = nullptr;
    aos_table_t* lastHeaders = nullptr;
    const std::string date = "Sat, 12 Dec 2026 21:00:00 GMT";
};

TEST_F(OssSignTest, ClientAndServerBuildTheSameStringAndSignature)
{
    // The method appears twice because the client takes the enum and the server takes the verb as
    // text.
    struct Case {
        const char* name;
        http_method_e method;
        const char* methodName;
        std::string resource;
        Pairs headers, query;
        std::string expected;  // empty: only compared with the server
    };
    // The layout is verb, MD5, type and date on a line each, then the x-oss- headers, then the
    // resource. In "listing" MD5 and type are absent, which leaves two empty lines, and prefix,
    // delimiter, marker and max-keys do not show up at all. Headers sort by number, b2 before b10,
    // where a plain byte comparison would put b10 first. A signed parameter without a value is
    // written without "=", as in "?acl".
    const std::vector<Case> cases = {
        {"listing", HTTP_GET, "GET", "/bkt/",
         {{"x-oss-security-token", "tok"}, {"Date", date}},
         {{"prefix", "upload/demo/_cache_a/"}, {"delimiter", "/"}, {"marker", ""}, {"max-keys", "1000"}},
         "GET\n\n\n" + date + "\nx-oss-security-token:tok\n/bkt/"},
        {"put", HTTP_PUT, "PUT", "/bkt/upload/demo/高等数学 1.png",
         {{"Content-Type", "image/png"}, {"x-oss-security-token", "tok"}, {"Date", date}},
         {},
         "PUT\n\nimage/png\n" + date + "\nx-oss-security-token:tok\n/bkt/upload/demo/高等数学 1.png"},
        {"x-oss-date wins over Date", HTTP_GET, "GET", "/bkt/k",
         {{"Date", date}, {"X-Oss-Date", "Sat, 12 Dec 2026 21:05:00 GMT"}}, {},
         "GET\n\n\nSat, 12 Dec 2026 21:05:00 GMT\nx-oss-date:Sat, 12 Dec 2026 21:05:00 GMT\n/bkt/k"},
        {"capitals after the prefix", HTTP_PUT, "PUT", "/bkt/k",
         {{"X-OSS-Meta-Author", "  Li Lei\t"}, {"Date", date}}, {},
         "PUT\n\n\n" + date + "\nx-oss-meta-author:Li Lei\n/bkt/k"},
        {"natural order of names", HTTP_PUT, "PUT", "/bkt/k",
         {{"x-oss-meta-b10", "ten"}, {"x-oss-meta-b2", "two"}, {"Date", date}}, {},
         "PUT\n\n\n" + date + "\nx-oss-meta-b2:two\nx-oss-meta-b10:ten\n/bkt/k"},
        {"partNumber before uploadId", HTTP_PUT, "PUT", "/bkt/k", {{"Date", date}},
         {{"uploadId", "u1"}, {"partNumber", "3"}, {"prefix", "not-signed"}},
         "PUT\n\n\n" + date + "\n/bkt/k?partNumber=3&uploadId=u1"},
        {"bare acl", HTTP_GET, "GET", "/bkt/", {{"Date", date}}, {{"acl", ""}}, "GET\n\n\n" + date + "\n/bkt/?acl"},
        {"md5 and type", HTTP_POST, "POST", "/bkt/",
         {{"Content-MD5", "XrY7u+Ae7tCTyyK7j1rNww=="}, {"Content-Type", "application/x-www-form-urlencoded"}, {"Date", date}},
         {{"delete", ""}},
         "POST\nXrY7u+Ae7tCTyyK7j1rNww==\napplication/x-www-form-urlencoded\n" + date + "\n/bkt/?delete"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Signed client = clientSign(c.method, c.resource, c.headers, c.query);
        ASSERT_EQ(client.rc, AOSE_OK);
        const Signed srv = serverSign(c.methodName, c.resource, c.headers, c.query);
        EXPECT_EQ(client.stringToSign, srv.stringToSign);
        EXPECT_EQ(client.authorization, srv.authorization);
        // Client and server could share a mistake, so the text is also held against the one
        // written out by hand.
        EXPECT_EQ(client.stringToSign, c.expected);
        // An HMAC-SHA1 is 20 bytes, which Base64 turns into 7 groups of 4, or 28 characters. The 1
        // is the colon after the key id.
        EXPECT_EQ(client.authorization.size(), std::string("OSS ").size() + strlen(kKeyId) + 1 + 28);
    }
    // The capitalised name is sent lower-case too: its table entry was renamed.
    clientSign(HTTP_PUT, "/bkt/k", {{"X-OSS-Meta-Author", "x"}, {"Date", date}}, {});
    const apr_array_header_t* elts = apr_table_elts(lastHeaders);
    const auto* e = reinterpret_cast<const apr_table_entry_t*>(elts->elts);
    // Entry 0 is the first header added. The entry is read directly because apr_table_get ignores
    // case and would find the name either way.
    EXPECT_STREQ(e[0].key, "x-oss-meta-author");
}

TEST_F(OssSignTest, SecretLongerThanABlockIsHashedFirst)
{
    // SHA-1 works on blocks of 64 bytes, and HMAC replaces a longer key by its digest. 80 bytes is
    // past that limit.
    const std::string secret(80, 'S');
    const Pairs headers = {{"Date", date}};
    const Signed client = clientSign(HTTP_GET, "/bkt/k", headers, {}, secret);
    const Signed srv = serverSign("GET", "/bkt/k", headers, {}, secret);
    ASSERT_EQ(client.rc, AOSE_OK);
    EXPECT_EQ(client.authorization, srv.authorization);
    // The same as signing with the 20-byte digest of the secret.
    unsigned char digest[20];
    apr_sha1_ctx_t ctx;
    apr_sha1_init(&ctx);
    apr_sha1_update_binary(&ctx, reinterpret_cast<const unsigned char*>(secret.data()), 80);
    apr_sha1_final(digest, &ctx);
    // The length is given because the digest is raw bytes with no terminator.
    const Signed viaDigest =
        clientSign(HTTP_GET, "/bkt/k", headers, {}, std::string(reinterpret_cast<char*>(digest), 20));
    EXPECT_EQ(client.authorization, viaDigest.authorization);
}

TEST_F(OssSignTest, LimitsAndMissingDateRefuseToSign)
{
    oss_config_t* config = oss_config_create(pool);
    aos_str_set(&config->access_key_id, kKeyId);
    aos_str_set(&config->access_key_secret, kSecret);
    // Signs through the outer call, which starts from the request's resource and the config rather
    // than from a finished canonical resource.
    auto signResource = [&](size_t length) {
        aos_http_request_t* req = aos_http_request_create(pool);
        req->resource = apr_pstrdup(pool, std::string(length, 'r').c_str());
        return oss_sign_request(req, config);
    };
    // Signing puts a slash in front, as the last check of this test shows with "bkt/k" and
    // "/bkt/k". So 2,046 characters become 2,047, the longest accepted.
    EXPECT_EQ(signResource(2046), AOSE_OK);
    EXPECT_EQ(signResource(2047), AOSE_INVALID_ARGUMENT);

    // "x-oss-meta-big:" is 15 characters: a value of 8,177 makes a line of 8,192.
    EXPECT_EQ(clientSign(HTTP_PUT, "/bkt/k", {{"x-oss-meta-big", std::string(8177, 'v')}, {"Date", date}}, {}).rc, AOSE_OK);
    // 15 + 8,178 = 8,193, one character too many.
    EXPECT_EQ(clientSign(HTTP_PUT, "/bkt/k", {{"x-oss-meta-big", std::string(8178, 'v')}, {"Date", date}}, {}).rc,
              AOSE_INVALID_ARGUMENT);
    // A signed sub-resource entry of 1,023 characters fits, 1,024 does not ("?uploadId=" is 10).
    EXPECT_EQ(clientSign(HTTP_PUT, "/bkt/k", {{"Date", date}}, {{"uploadId", std::string(1013, 'u')}}).rc, AOSE_OK);
    // 10 + 1,014 = 1,024, the first length refused.
    EXPECT_EQ(clientSign(HTTP_PUT, "/bkt/k", {{"Date", date}}, {{"uploadId", std::string(1014, 'u')}}).rc,
              AOSE_INVALID_ARGUMENT);
    // An empty date counts as no date. At this level nothing fills one in, while oss_sign_request
    // accepted a request without one above.
    EXPECT_EQ(clientSign(HTTP_GET, "/bkt/k", {{"Date", ""}}, {}).rc, AOSE_INVALID_ARGUMENT);
    EXPECT_EQ(clientSign(HTTP_GET, "/bkt/k", {}, {}).rc, AOSE_INVALID_ARGUMENT);

    // A request with its own x-oss-date gets no Date.
    aos_http_request_t* req = aos_http_request_create(pool);
    req->resource = apr_pstrdup(pool, "bkt/k");
    apr_table_set(req->headers, "x-oss-date", date.c_str());
    ASSERT_EQ(oss_sign_request(req, config), AOSE_OK);
    EXPECT_EQ(apr_table_get(req->headers, "Date"), nullptr);
    // The server gets the same single date header, so equal signatures show that x-oss-date took
    // the date's place in the signed string.
    const Signed srv = serverSign("GET", "/bkt/k", {{"x-oss-date", date}}, {});
    EXPECT_EQ(Str(apr_table_get(req->headers, "Authorization")), srv.authorization);
}

}  // namespace
