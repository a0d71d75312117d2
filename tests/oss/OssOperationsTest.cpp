// The operations the page upload does not use, each against the server once.
#include "OssTestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace osstest;

namespace {

// Each test drives one client through a chain of operations against its own local server, where a
// later step works on what an earlier one stored, so steps cannot be reordered freely. The small
// helpers turn C++ strings into the C library's strings and buffer lists and back. Their memory
// comes from the client's pool, so their results must not be used once the client is gone. The
// last test leaves the client out and speaks to the server over a bare socket.
class OssOperationsTest : public OssTest {
protected:
    void SetUp() override
    {
        OssTest::SetUp();
        ASSERT_TRUE(server.start());
        client = std::make_unique<OssClient>("http://localhost:" + std::to_string(server.port()));
        // Only the pointer and length are set, so the bucket name is shared with kBucket and not
        // copied.
        aos_str_set(&bucket, kBucket);
    }
    void TearDown() override
    {
        client.reset();
        OssTest::TearDown();
    }

    // Builds a request body of a single buffer. The list head is in the pool too, since its
    // address is returned, and the text is copied by length because the argument may be a
    // temporary and may hold zero bytes.
    aos_list_t* body(const std::string& text)
    {
        auto* list = static_cast<aos_list_t*>(apr_palloc(client->pool(), sizeof(aos_list_t)));
        aos_list_init(list);
        char* copy = apr_pstrmemdup(client->pool(), text.data(), text.size());
        aos_buf_t* b = aos_buf_pack(client->pool(), copy, static_cast<int>(text.size()));
        aos_list_add_tail(&b->node, list);
        return list;
    }

    // The library's string merely points at its characters, so they are copied into the pool
    // first; a literal passed here becomes a temporary that dies at the end of the statement.
    aos_string_t str(const std::string& s)
    {
        aos_string_t out;
        aos_str_set(&out, apr_pstrdup(client->pool(), s.c_str()));
        return out;
    }

    // A download may arrive in several buffers; this joins them in order.
    std::string text(aos_list_t* list) { return aos_buf_list_content(client->pool(), list); }

    OssServer server;
    std::unique_ptr<OssClient> client;
    aos_string_t bucket;
};

// The argument is a call that sends a request, so it is evaluated once into s_ and the result is
// used from there. A failure prints the call's text with the status and lets the test go on.
#define EXPECT_OK(s)                                                                                 \
    do {                                                                                             \
        aos_status_t* s_ = (s);                                                                      \
        EXPECT_TRUE(aos_status_is_ok(s_)) << #s << ": " << s_->code << " " << Str(s_->error_code)    \
                                          << " " << Str(s_->error_msg);                              \
    } while (0)

// The text "hello" stored as a.txt feeds the rest: it is saved to a file, copied to b.txt,
// appended to the log from that file and at last fetched by a signed address.
TEST_F(OssOperationsTest, ObjectOperations)
{
    const auto* o = client->options;
    aos_string_t a = str("dir/a.txt"), b = str("dir/b.txt"), log = str("dir/log.txt");
    EXPECT_OK(oss_put_object_from_buffer(o, &bucket, &a, body("hello"), nullptr, nullptr));
    // No headers were passed with the upload, so the type has to come from the client itself.
    EXPECT_EQ(std::string(server.objects().back()["contentType"].GetString()), "text/plain");

    aos_table_t* headers = nullptr;
    EXPECT_OK(oss_head_object(o, &bucket, &a, nullptr, &headers));
    EXPECT_STREQ(apr_table_get(headers, "Content-Length"), "5");

    QTemporaryDir dir;
    aos_string_t file = str(dir.filePath("a.txt").toStdString());
    EXPECT_OK(oss_get_object_to_file(o, &bucket, &a, nullptr, nullptr, &file, nullptr));
    QFile f(dir.filePath("a.txt"));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QByteArray("hello"));

    EXPECT_OK(oss_copy_object(o, &bucket, &a, &bucket, &b, nullptr, nullptr));
    aos_list_t got;
    // The list head lives on the stack and needs setting up before use. It is emptied again before
    // each later download, so a text compared below can only come from the newest answer.
    aos_list_init(&got);
    EXPECT_OK(oss_get_object_to_buffer(o, &bucket, &b, nullptr, nullptr, &got, nullptr));
    EXPECT_EQ(text(&got), "hello");

    EXPECT_OK(oss_append_object_from_buffer(o, &bucket, &log, 0, body("one,"), nullptr, nullptr));
    // An append must name the object's present length as its position: "one," is 4 bytes, so the
    // file's 5 bytes start at 4.
    EXPECT_OK(oss_append_object_from_file(o, &bucket, &log, 4, &file, nullptr, nullptr));
    aos_list_init(&got);
    EXPECT_OK(oss_get_object_to_buffer(o, &bucket, &log, nullptr, nullptr, &got, nullptr));
    EXPECT_EQ(text(&got), "one,hello");

    // An error answer meant for a file stays in memory and the file gets nothing.
    aos_string_t missing = str("dir/missing.txt");
    aos_string_t missingFile = str(dir.filePath("missing.txt").toStdString());
    aos_status_t* s = oss_get_object_to_file(o, &bucket, &missing, nullptr, nullptr, &missingFile, nullptr);
    EXPECT_EQ(s->code, 404);
    EXPECT_EQ(Str(s->error_code), "NoSuchKey");
    // The size is 0 for a file that does not exist as well as for an empty one, so either outcome
    // passes.
    EXPECT_EQ(QFileInfo(dir.filePath("missing.txt")).size(), 0);

    EXPECT_OK(oss_delete_object(o, &bucket, &b, nullptr));
    aos_list_init(&got);
    EXPECT_EQ(oss_get_object_to_buffer(o, &bucket, &b, nullptr, nullptr, &got, nullptr)->code, 404);

    // Signed addresses, used as they are.
    aos_http_request_t* req = aos_http_request_create(client->pool());
    // The method is part of what gets signed, so it has to be set before the address is made.
    req->method = HTTP_GET;
    // The expiry is an absolute time in seconds, here ten minutes from now; apr_time_now counts
    // microseconds and is converted first.
    char* url = oss_gen_signed_url(o, &bucket, &a, apr_time_sec(apr_time_now()) + 600, req);
    ASSERT_NE(url, nullptr);
    EXPECT_NE(std::string(url).find("Signature="), std::string::npos);
    aos_string_t signedUrl = str(url);
    // This call takes a finished address, so the token goes along as a header supplied by the
    // test.
    aos_table_t* tokenHeader = aos_table_make(client->pool(), 1);
    apr_table_set(tokenHeader, "x-oss-security-token", kToken);
    aos_list_init(&got);
    EXPECT_OK(oss_get_object_to_buffer_by_url(o, &signedUrl, tokenHeader, &got, nullptr));
    EXPECT_EQ(text(&got), "hello");
    EXPECT_TRUE(server.requests().back()["verified"].GetBool());
}

// Goes through a bucket's life from creation to deletion. Each setting is read back after it is
// written, so a write that was accepted but not kept would show.
TEST_F(OssOperationsTest, BucketOperations)
{
    const auto* o = client->options;
    EXPECT_OK(oss_create_bucket(o, &bucket, OSS_ACL_PUBLIC_READ, nullptr));
    aos_string_t acl;
    aos_str_null(&acl);
    EXPECT_OK(oss_get_bucket_acl(o, &bucket, &acl, nullptr));
    EXPECT_EQ(Str(acl), "public-read");
    EXPECT_OK(oss_put_bucket_acl(o, &bucket, OSS_ACL_PRIVATE, nullptr));
    EXPECT_OK(oss_get_bucket_acl(o, &bucket, &acl, nullptr));
    EXPECT_EQ(Str(acl), "private");

    aos_list_t rules;
    aos_list_init(&rules);
    oss_lifecycle_rule_content_t* byDays = oss_create_lifecycle_rule_content(client->pool());
    byDays->id = str("pages");
    byDays->prefix = str("upload/");
    byDays->status = str("Enabled");
    byDays->days = 30;
    aos_list_add_tail(&byDays->node, &rules);
    // This rule gets no number of days. It is written as an empty Expiration element and must come
    // back as INT_MAX, not as 0 days.
    oss_lifecycle_rule_content_t* unset = oss_create_lifecycle_rule_content(client->pool());
    unset->id = str("none");
    aos_list_add_tail(&unset->node, &rules);
    // Built separately from the same rules, because the round trip alone would not show a mistake
    // made alike in writing and reading.
    const std::string xml = build_lifecycle_xml(client->pool(), &rules);
    EXPECT_NE(xml.find("<Expiration><Days>30</Days></Expiration>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<Expiration />"), std::string::npos) << xml;
    EXPECT_OK(oss_put_bucket_lifecycle(o, &bucket, &rules, nullptr));
    aos_list_t back;
    aos_list_init(&back);
    EXPECT_OK(oss_get_bucket_lifecycle(o, &bucket, &back, nullptr));
    ASSERT_FALSE(aos_list_empty(&back));
    // The rules are expected back in the order they were added, so the second is simply the node
    // after this one.
    auto* first = aos_list_entry(back.next, oss_lifecycle_rule_content_t, node);
    EXPECT_EQ(Str(first->id), "pages");
    EXPECT_EQ(Str(first->prefix), "upload/");
    EXPECT_EQ(first->days, 30);
    auto* second = aos_list_entry(first->node.next, oss_lifecycle_rule_content_t, node);
    EXPECT_EQ(second->days, INT_MAX);
    EXPECT_OK(oss_delete_bucket_lifecycle(o, &bucket, nullptr));
    aos_list_init(&back);
    // With the rules deleted, reading them is an error and not an empty list.
    EXPECT_EQ(oss_get_bucket_lifecycle(o, &bucket, &back, nullptr)->code, 404);

    // Several objects deleted at once, with the deleted keys read back (one needs decoding).
    ASSERT_TRUE(server.command(R"({"cmd":"seed","bucket":"bkt","prefix":"gone/","count":2})", "seeded"));
    // The space and the plus sign tell faulty decoding apart: a plus read as a space, or a space
    // left encoded, would give another name.
    aos_string_t odd = str("gone/a b+c.txt");
    EXPECT_OK(oss_put_object_from_buffer(o, &bucket, &odd, body("x"), nullptr, nullptr));
    aos_list_t keys, deleted;
    aos_list_init(&keys);
    aos_list_init(&deleted);
    for (const char* k : {"gone/000000", "gone/000001", "gone/a b+c.txt"}) {
        oss_object_key_t* key = oss_create_oss_object_key(client->pool());
        key->key = str(k);
        aos_list_add_tail(&key->node, &keys);
    }
    // The 0 turns quiet mode off; in quiet mode the answer would not name the deleted keys.
    EXPECT_OK(oss_delete_objects(o, &bucket, &keys, 0, nullptr, &deleted));
    std::vector<std::string> names;
    oss_object_key_t* k;
    aos_list_for_each_entry(oss_object_key_t, k, &deleted, node) names.push_back(Str(k->key));
    EXPECT_EQ(names, (std::vector<std::string>{"gone/000000", "gone/000001", "gone/a b+c.txt"}));
    // Two seeded objects and one uploaded are gone. The bucket has to be empty before it can be
    // deleted.
    EXPECT_EQ(server.stat("objects"), 0);
    EXPECT_OK(oss_delete_bucket(o, &bucket, nullptr));
    for (const auto& r : server.requests())
        EXPECT_TRUE(r["verified"].GetBool()) << r["method"].GetString();
}

// The server's own guard: a body must be exactly what its Content-Length says, never chunked.
TEST_F(OssOperationsTest, ServerRefusesChunkedAndMismatchedBodies)
{
    // Sends the bytes exactly as given, which the client's own calls would not allow, and returns
    // whatever comes back on that connection. If connecting fails the answer is empty and the
    // checks on it fail.
    auto exchange = [&](const std::string& request) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(server.port()));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::string answer;
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            (void)!write(fd, request.data(), request.size());
            // Reading goes on until the server closes the connection; the limit of 5 s per read
            // keeps an open connection from hanging the test.
            timeval tv{5, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            char buf[4096];
            ssize_t n;
            while ((n = read(fd, buf, sizeof buf)) > 0)
                answer.append(buf, static_cast<size_t>(n));
        }
        close(fd);
        return answer;
    };
    // The Content-Length matches "hello", so the refusal can only be due to the chunked encoding.
    std::string answer = exchange("PUT /k HTTP/1.1\r\nHost: bkt.localhost\r\nTransfer-Encoding: chunked\r\n"
                                  "Content-Length: 5\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
    // Searching backwards from position 0 can match only at the very start, so this asks whether
    // the answer begins with that status.
    EXPECT_EQ(answer.rfind("HTTP/1.1 400 ", 0), 0u) << answer;
    // Bytes past the declared length are no request of their own.
    answer = exchange("GET /k HTTP/1.1\r\nHost: bkt.localhost\r\nContent-Length: 2\r\n\r\nhello\r\n\r\n");
    // The declared 2 bytes take "he", and the request itself is answered with 404 because nothing
    // is stored under that key. The left-over "llo" then draws a 400 on the same connection.
    EXPECT_EQ(answer.rfind("HTTP/1.1 404 ", 0), 0u) << answer;
    EXPECT_NE(answer.find("HTTP/1.1 400 "), std::string::npos) << answer;
}

}  // namespace
