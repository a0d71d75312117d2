// The shared handle pool under concurrent transfers, connection reuse, start and shut-down
// cycles, and ending a hung transfer from another thread.
#include "OssTestSupport.h"

#include <chrono>
#include <future>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace osstest;

namespace {

class OssThreadsTest : public OssTest {
protected:
    void SetUp() override
    {
        OssTest::SetUp();
        ASSERT_TRUE(server.start());
        endpoint = "http://localhost:" + std::to_string(server.port());
        file = dir.filePath("page.png").toStdString();
        QFile f(QString::fromStdString(file));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(4000, 'q'));
        f.close();
        OssClient seed(endpoint);
        ASSERT_TRUE(aos_status_is_ok(seed.putFile("known.png", file)));
    }

    // Connections that carried the requests of this method.
    std::set<int> connections(const char* method)
    {
        std::set<int> out;
        for (const auto& r : server.requests())
            if (std::string(r["method"].GetString()) == method)
                out.insert(r["conn"].GetInt());
        return out;
    }

    static aos_status_t* getKnown(OssClient& client)
    {
        aos_string_t bucket, object;
        aos_str_set(&bucket, kBucket);
        aos_str_set(&object, "known.png");
        aos_list_t body;
        aos_list_init(&body);
        return oss_get_object_to_buffer(client.options, &bucket, &object, nullptr, nullptr, &body, nullptr);
    }

    QTemporaryDir dir;
    OssServer server;
    std::string endpoint, file;
};

TEST_F(OssThreadsTest, ThirtyThreeHeldTransfersUseThirtyThreeHandlesAndKeepThirtyTwo)
{
    constexpr int kThreads = 33;
    ASSERT_TRUE(server.fault(R"({"cmd":"fault","kind":"hold","count":33})"));
    std::vector<std::unique_ptr<OssClient>> clients;
    for (int i = 0; i < kThreads; ++i)
        clients.push_back(std::make_unique<OssClient>(endpoint));
    std::vector<int> codes(kThreads, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] { codes[static_cast<size_t>(i)] = getKnown(*clients[static_cast<size_t>(i)])->code; });
    // All 33 must be in flight at once for the server to let any of them go.
    const bool released = server.waitFor("released", [](const rapidjson::Document&) { return true; }, tstest::kProcessWaitMs);
    if (!released)
        server.kill();  // ends the held transfers, so the threads can be joined
    for (auto& t : threads)
        t.join();
    ASSERT_TRUE(released);
    for (int code : codes)
        EXPECT_EQ(code, 200);
    EXPECT_EQ(connections("GET").size(), static_cast<size_t>(kThreads));
    EXPECT_EQ(aos_http_io_idle_handle_count(), 32);
}

TEST_F(OssThreadsTest, TwoHundredPutsShareOneConnection)
{
    OssClient client(endpoint);
    for (int i = 0; i < 200; ++i) {
        aos_status_t* s = client.putFile("many/" + std::to_string(i) + ".png", file);
        ASSERT_TRUE(aos_status_is_ok(s)) << i << " " << s->code << " " << Str(s->error_msg);
    }
    EXPECT_EQ(connections("PUT").size(), 1u);
    EXPECT_EQ(server.countSynced("object"), 201);
}

TEST_F(OssThreadsTest, StartAndShutDownCyclesLeaveStandardErrorOpen)
{
    struct stat before {};
    ASSERT_EQ(fstat(2, &before), 0);
    for (int cycle = 0; cycle < 3; ++cycle) {
        aos_http_io_deinitialize();
        ASSERT_EQ(aos_http_io_initialize("cycle", 0), AOSE_OK);
        OssClient client(endpoint);
        // Requests on threads of their own between the cycles.
        std::thread t([&] { EXPECT_EQ(getKnown(client)->code, 200) << "cycle " << cycle; });
        t.join();
    }
    aos_http_io_deinitialize();
    struct stat after {};
    ASSERT_EQ(fstat(2, &after), 0) << "descriptor 2 was closed";
    EXPECT_EQ(after.st_dev, before.st_dev);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(aos_http_io_idle_handle_count(), 0);
    ASSERT_EQ(aos_http_io_initialize(nullptr, 0), AOSE_OK);
}

TEST_F(OssThreadsTest, AbortFlagEndsAHungTransferAndTheOnesAfter)
{
    OssClient client(endpoint);
    ASSERT_TRUE(server.fault(R"({"cmd":"fault","kind":"hang","method":"GET"})"));
    std::promise<aos_status_t*> done;
    auto result = done.get_future();
    std::thread t([&] { done.set_value(getKnown(client)); });
    ASSERT_TRUE(server.waitFor("request", [](const rapidjson::Document& d) {
        return std::string(d["code"].GetString()) == "fault:hang";
    }, tstest::kProcessWaitMs));
    const auto start = std::chrono::steady_clock::now();
    aos_http_controller_abort(client.options->ctl);
    const bool ended = result.wait_for(std::chrono::milliseconds(tstest::kProcessWaitMs)) == std::future_status::ready;
    if (!ended)
        server.kill();
    t.join();
    ASSERT_TRUE(ended);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, 5.0);
    aos_status_t* s = result.get();
    EXPECT_EQ(Str(s->error_code), "HttpIoError");
    EXPECT_LT(s->code, 0);

    const int heads = server.countSynced("head");
    aos_status_t* later = getKnown(client);
    EXPECT_EQ(Str(later->error_code), "HttpIoError");
    EXPECT_EQ(server.countSynced("head"), heads);
}

}  // namespace
