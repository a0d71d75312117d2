// Listing answers as the client reads them, paging by marker, and delete by prefix.
#include "OssTestSupport.h"

#include <map>
#include <set>

using namespace osstest;

namespace {

// The tests run a client against a local server started afresh for each of them, and compare what
// the client reports with what the server was told to answer or hold. Scripted faults and seeded
// keys go in through the server object, the call under test goes through the client, and the
// server's counters and request log tell what really arrived. Within a test the server keeps its
// objects and faults from step to step, so the steps depend on their order.
class OssListingTest : public OssTest {
protected:
    void SetUp() override
    {
        OssTest::SetUp();
        // The client's address contains the port, so the server has to be up before the client is
        // made; a failed start also keeps the test body from running.
        ASSERT_TRUE(server.start());
        client = std::make_unique<OssClient>("http://localhost:" + std::to_string(server.port()));
    }
    void TearDown() override
    {
        client.reset();
        OssTest::TearDown();
    }

    // Copies the keys out of the answer's linked list, in listing order, so the result no longer
    // depends on the memory behind params.
    std::vector<std::string> keys(oss_list_object_params_t* params)
    {
        std::vector<std::string> out;
        oss_list_object_content_t* c;
        aos_list_for_each_entry(oss_list_object_content_t, c, &params->object_list, node) out.push_back(Str(c->key));
        return out;
    }

    OssServer server;
    std::unique_ptr<OssClient> client;
};

// Each body is handed to the client unchanged. The odd readings are fixed on purpose: an
// IsTruncated of 0 comes out as 1, and a missing one as 0.
TEST_F(OssListingTest, AnswersAreReadAsWritten)
{
    const std::string head = R"(<?xml version="1.0" encoding="UTF-8"?><ListBucketResult>)";
    struct Case {
        const char* name;
        std::string body;
        int truncated;
        std::string nextMarker;
        std::vector<std::string> keys, prefixes;
    };
    const std::vector<Case> cases = {
        {"FALSE in capitals", head + "<IsTruncated>FALSE</IsTruncated></ListBucketResult>", 0, "", {}, {}},
        {"digits read as true", head + "<IsTruncated>0</IsTruncated><NextMarker>m</NextMarker></ListBucketResult>", 1,
         "m", {}, {}},
        {"no IsTruncated", head + "<Contents><Key>a</Key></Contents></ListBucketResult>", 0, "", {"a"}, {}},
        {"common prefixes and escaped keys",
         head + "<IsTruncated>true</IsTruncated><NextMarker>p/b/</NextMarker>"
                "<Contents><Key>p/a &amp; b.png</Key></Contents>"
                "<CommonPrefixes><Prefix>p/a/</Prefix></CommonPrefixes><CommonPrefixes><Prefix>p/b/</Prefix></CommonPrefixes>"
                "</ListBucketResult>",
         1, "p/b/", {"p/a & b.png"}, {"p/a/", "p/b/"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Escape supplies the quotes around the body as well as escaping those in the XML
        // declaration; bare XML would break the JSON command.
        server.fault(R"({"cmd":"fault","kind":"respond","listing":true,"status":200,"body":)" + Escape(c.body) + "}");
        oss_list_object_params_t* params = nullptr;
        aos_status_t* s = client->list("p/", &params);
        // Fatal, because the checks below dereference params, which starts out null.
        ASSERT_EQ(s->code, 200) << Str(s->error_code);
        EXPECT_EQ(params->truncated, c.truncated);
        EXPECT_EQ(Str(params->next_marker), c.nextMarker);
        EXPECT_EQ(keys(params), c.keys);
        std::vector<std::string> prefixes;
        oss_list_object_common_prefix_t* p;
        aos_list_for_each_entry(oss_list_object_common_prefix_t, p, &params->common_prefix_list, node)
            prefixes.push_back(Str(p->prefix));
        EXPECT_EQ(prefixes, c.prefixes);
    }

    // An owner without a display name and an empty ETag leave those fields empty.
    server.fault(R"({"cmd":"fault","kind":"respond","listing":true,"status":200,"body":)" +
                 Escape(head + "<Contents><Key>k</Key><ETag></ETag><Size>7</Size><LastModified>2026-01-01T00:00:00.000Z"
                               "</LastModified><Owner><ID>owner-1</ID></Owner></Contents></ListBucketResult>") + "}");
    oss_list_object_params_t* params = nullptr;
    ASSERT_EQ(client->list("", &params)->code, 200);
    // In an empty list next points back at the head, and the entry computed from it below would be
    // no object at all.
    ASSERT_FALSE(aos_list_empty(&params->object_list));
    auto* c = aos_list_entry(params->object_list.next, oss_list_object_content_t, node);
    EXPECT_EQ(Str(c->owner_id), "owner-1");
    EXPECT_EQ(Str(c->owner_display_name), "");
    EXPECT_EQ(Str(c->etag), "");
    EXPECT_EQ(Str(c->size), "7");
    EXPECT_EQ(Str(c->last_modified), "2026-01-01T00:00:00.000Z");
}

// 2500 keys at 1000 a pass make passes of 1000, 1000 and 500. Counting each key shows both a key
// lost and a key repeated at a page border.
TEST_F(OssListingTest, MarkerPagesThroughEveryKeyOnce)
{
    ASSERT_TRUE(server.command(R"({"cmd":"seed","bucket":"bkt","prefix":"many/","count":2500})", "seeded"));
    std::map<std::string, int> seen;
    std::string marker;
    int passes = 0;
    for (;;) {
        oss_list_object_params_t* params = nullptr;
        aos_status_t* s = client->list("many/", &params, marker, "", 1000);
        ASSERT_EQ(s->code, 200);
        ++passes;
        for (const auto& k : keys(params))
            ++seen[k];
        if (!params->truncated)
            break;
        marker = Str(params->next_marker);
        // A marker that never moves on would loop for ever; the tenth truncated pass fails the
        // test instead.
        ASSERT_LT(passes, 10);
    }
    EXPECT_EQ(passes, 3);
    EXPECT_EQ(seen.size(), 2500u);
    for (const auto& [k, n] : seen)
        EXPECT_EQ(n, 1) << k;
}

// Three runs share one set of objects: one broken off by a failed delete, one fed the same marker
// again, and one left alone.
TEST_F(OssListingTest, DeleteByPrefixStopsAtAFailedPassAndAtARepeatedMarker)
{
    ASSERT_TRUE(server.command(R"({"cmd":"seed","bucket":"bkt","prefix":"del/","count":2500})", "seeded"));
    aos_string_t bucket, prefix;
    aos_str_set(&bucket, kBucket);
    prefix = client->counted("del/");

    // The second pass's delete fails: that is the result, and no third pass runs.
    server.fault(R"({"cmd":"fault","kind":"respond","method":"POST","skip":1,"status":500,"body":"<Error><Code>InternalError</Code><Message>disk full</Message></Error>"})");
    // The skip of 1 lets the first POST through, so one pass of 1000 is deleted and 2500 - 1000 =
    // 1500 objects remain.
    aos_status_t* s = oss_delete_objects_by_prefix(client->options, &bucket, &prefix);
    EXPECT_EQ(s->code, 500);
    EXPECT_EQ(Str(s->error_code), "InternalError");
    EXPECT_EQ(Str(s->error_msg), "disk full");
    EXPECT_EQ(server.countSynced("deleted"), 1);
    EXPECT_EQ(server.stat("objects"), 1500);

    // A listing that keeps naming the same next marker ends after the pass that repeats it.
    server.fault(R"({"cmd":"fault","kind":"repeatmarker","listing":true,"times":100})");
    // The log already holds the first run's requests, so only the difference belongs to this run.
    // The fault is good for 100 listings, so it is the client that ends the loop and not the fault
    // running out.
    const int listingsBefore = static_cast<int>(server.requests().size());
    s = oss_delete_objects_by_prefix(client->options, &bucket, &prefix);
    EXPECT_EQ(s->code, 200);
    EXPECT_EQ(static_cast<int>(server.requests().size()) - listingsBefore, 4);  // two listings, two deletes
    // The marker fault still has uses left and would disturb the last run.
    server.command(R"({"cmd":"clear"})", "cleared");

    // Unhindered, everything under the prefix goes, and only that.
    ASSERT_TRUE(server.command(R"({"cmd":"seed","bucket":"bkt","prefix":"keep/","count":3})", "seeded"));
    s = oss_delete_objects_by_prefix(client->options, &bucket, &prefix);
    EXPECT_EQ(s->code, 200);
    // The three objects left are those under keep/, which the prefix del/ does not match.
    EXPECT_EQ(server.stat("objects"), 3);
    for (const auto& r : server.requests())
        EXPECT_TRUE(r["verified"].GetBool());
}

}  // namespace
