// TsFileUploader against the object-storage test server (tools/oss-server), which checks every
// signature and token on its own; the pages are fetched back from the addresses PageUrl gives.
#include "../oss/OssTestSupport.h"
#include "DocTestSupport.h"
#include "TestSupport.h"
#include "TsFileUploader.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <memory>
#include <string>

using osstest::OssServer;

namespace {

// Names a teacher's document and its pages may carry.
const QString kFolderName = QStringLiteral("_cache_a b#c%d 中文_pdf_1797000000000");
// Each name is awkward in a URL in its own way: a space, a '#' that would start a fragment, a '%'
// that would start an escape, and non-ASCII letters. All four end in .png, which the content type
// check relies on.
const QStringList kPages = {"page 1.png", "p#2.png", "p%3.png", "中文_0004.png"};

// What the uploader's signals reported. The counts start at -1 so that a report of (0, 0) can be
// told from no report at all.
struct Result {
    int finished = 0;
    int successes = -1;
    int failures = -1;
    std::vector<int> progress;
};

class FileUploaderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The OSS C SDK has to be initialized before its first request; TearDown holds the
        // matching call.
        ASSERT_EQ(aos_http_io_initialize(nullptr, 0), AOSE_OK);
        ASSERT_TRUE(m_root.isValid());
        ASSERT_TRUE(QDir(m_root.path()).mkdir(kFolderName));
        m_folder = QDir(m_root.filePath(kFolderName));
        for (int i = 0; i < kPages.size(); ++i) {
            // Distinct bodies of a few KiB each.
            QByteArray body = QByteArray("\x89PNG page ").append(QByteArray::number(i + 1));
            // Size and filler both change with the page: page 1 gets 4096 bytes of 'a', page 4
            // gets 4096 + 3 * 977 = 7027 of 'd'. A page stored under another's key therefore shows
            // up in the hash.
            body.append(QByteArray(4096 + i * 977, static_cast<char>('a' + i)));
            ASSERT_TRUE(doctest::WriteFile(m_folder.filePath(kPages[i]), body));
        }
    }
    void TearDown() override
    {
        // The uploader and its thread have to be gone before the SDK is shut down. A test that
        // left early on a failed ASSERT still has its uploader here.
        m_uploader.reset();
        aos_http_io_deinitialize();
    }

    std::string Endpoint(bool byIp, int port) const
    {
        // One form carries a scheme and the other does not, so both ways of writing an endpoint
        // are covered.
        return (byIp ? "127.0.0.1:" : "http://localhost:") + std::to_string(port);
    }

    // Replaces the uploader of the previous round. The old one is destroyed by the assignment, and
    // m_result is cleared only after that, so nothing it reported counts for the new one. The
    // pointer returned stays owned by m_uploader.
    TsFileUploader* Make(const std::string& endpoint, const QString& uploadPath = "uploads/",
                         const QStringList& pages = kPages)
    {
        m_uploader = std::make_unique<TsFileUploader>(kFolderName);
        m_result = Result();
        // There is no context object here, so the lambda runs in whichever thread emits the
        // signal.
        QObject::connect(m_uploader.get(), &TsFileUploader::uploadFinishNotified, [this](int s, int f) {
            ++m_result.finished;
            m_result.successes = s;
            m_result.failures = f;
        });
        // With the uploader as context, progress emitted by another thread is queued to the
        // uploader's own thread, and deliveries still waiting are dropped when the uploader is
        // destroyed.
        QObject::connect(m_uploader->UploadThread(), &TsUploadThread::uploadProgress, m_uploader.get(),
                         [this](int p, int total) {
                             // The total is the page count of the whole document, also in a retry
                             // pass that sends a single page.
                             EXPECT_EQ(total, m_uploader->PageCount());
                             m_result.progress.push_back(p);
                         });
        m_uploader->SetOssConfig(osstest::kKeyId, osstest::kSecret, osstest::kToken,
                                 QString::fromStdString(endpoint), osstest::kBucket, uploadPath);
        m_uploader->AddFiles("teacher", m_folder, pages);
        return m_uploader.get();
    }
    // Starts and waits for the end of the thread.
    void Upload()
    {
        m_uploader->Start();
        // A timeout here ends only Upload(); the calling test goes on to its own checks.
        ASSERT_TRUE(tstest::WaitUntil([this] { return m_uploader->IsThreadFinished(); }, tstest::kProcessWaitMs));
    }

    std::string Key(const QString& page) const
    {
        // The key is plain text with nothing escaped: "p#2.png" gives uploads/teacher/, the folder
        // name as it stands, then /p#2.png.
        return ("uploads/teacher/" + kFolderName + "/" + page).toStdString();
    }

    QTemporaryDir m_root;
    QDir m_folder;
    std::unique_ptr<TsFileUploader> m_uploader;
    Result m_result;
};

// Runs the whole upload twice, each time against a new server: once with a host name as endpoint
// and once with an IP address, because the page addresses differ between the two.
TEST_F(FileUploaderTest, PutsEveryPageWhereItsAddressServesIt)
{
    for (const bool byIp : {false, true}) {
        OssServer server;
        ASSERT_TRUE(server.start());
        Make(Endpoint(byIp, server.port()));
        Upload();
        EXPECT_EQ(m_result.finished, 1) << byIp;
        EXPECT_EQ(m_result.successes, kPages.size());
        EXPECT_EQ(m_result.failures, 0);
        // These are page numbers and not a running count; they only look like one because no page
        // fails here.
        EXPECT_EQ(m_result.progress, (std::vector<int>{1, 2, 3, 4}));

        const auto requests = server.requests();
        // One listing with an empty key comes first, then one PUT for each page: 1 + 4 = 5. A
        // repeated PUT would break this count.
        ASSERT_EQ(requests.size(), 1u + kPages.size()) << byIp;
        EXPECT_STREQ(requests[0]["method"].GetString(), "GET");
        EXPECT_STREQ(requests[0]["key"].GetString(), "");
        for (size_t i = 1; i < requests.size(); ++i) {
            EXPECT_STREQ(requests[i]["method"].GetString(), "PUT");
            EXPECT_EQ(requests[i]["status"].GetInt(), 200);
            EXPECT_TRUE(requests[i]["verified"].GetBool()) << "signed, with the token";
        }
        const auto objects = server.objects();
        ASSERT_EQ(objects.size(), static_cast<size_t>(kPages.size()));
        for (int i = 0; i < kPages.size(); ++i) {
            // Objects are matched by index, so this relies on the server giving them in the order
            // they were put. Sorted by key, p#2.png would come before "page 1.png".
            EXPECT_EQ(objects[i]["key"].GetString(), Key(kPages[i]));
            EXPECT_STREQ(objects[i]["contentType"].GetString(), "image/png");
            EXPECT_EQ(objects[i]["sha256"].GetString(), osstest::Sha256OfFile(m_folder.filePath(kPages[i]).toStdString()));
            // Page numbers start at 1 while kPages starts at 0.
            EXPECT_TRUE(m_uploader->IsPageUploaded(i + 1));
            const QString url = m_uploader->PageUrl(i + 1);
            // A host name gets the bucket as a subdomain; an IP address cannot take one, so it
            // stays as it is.
            EXPECT_TRUE(url.startsWith(byIp ? "http://127.0.0.1:" : "http://bkt.localhost:")) << url.toStdString();
            // Fetching the bytes back proves the escaping: with a bare '#' the request would stop
            // at the fragment and miss the page.
            EXPECT_EQ(doctest::Fetch(url), doctest::ReadFile(m_folder.filePath(kPages[i]))) << url.toStdString();
        }
        // Valid numbers are 1 to 4, so 0, -1 and 5 must give an empty address.
        for (const int n : {0, -1, kPages.size() + 1})
            EXPECT_EQ(m_uploader->PageUrl(n), QString()) << n;
        m_uploader.reset();
    }
}

// A failed page is sent again in a later pass, after the other pages had their turn. Its progress
// must still carry its number in the document, hence {1, 3, 4, 2} when page 2 succeeds on the
// second try.
TEST_F(FileUploaderTest, FailedPagesAreTriedAgainUnderTheirOwnNumbers)
{
    struct Case {
        const char* what;
        std::string fault;  // empty: none
        int successes;
        int failures;
        std::vector<int> progress;
        int retries;  // a pass whose every page got no answer is the last
        const char* warned;  // what the one warning names; nullptr: no warning
    };
    // The part of the fault command shared by the cases, left without its closing brace, which
    // each case adds. It limits the fault to the PUT of page 2.
    const std::string page2 = R"("method":"PUT","path":"p#2.png")";
    // A 403 is an answer, so page 2 is tried in two more passes. A connection always closed gives
    // none: the first pass still reaches pages 1, 3 and 4, but the single retry holds only page 2,
    // reaches nothing and ends the upload.
    const Case cases[] = {
        {"403 on page 2", R"({"cmd":"fault","kind":"respond","status":403,"times":100,)" + page2 + "}", 3, 1, {1, 3, 4}, 2,
         "1 of 4 pages not uploaded: p#2.png (HTTP 403"},
        {"closed once on page 2", R"({"cmd":"fault","kind":"close","times":1,)" + page2 + "}", 4, 0, {1, 3, 4, 2}, 1,
         nullptr},
        {"closed always on page 2", R"({"cmd":"fault","kind":"close","times":100,)" + page2 + "}", 3, 1, {1, 3, 4}, 1,
         "1 of 4 pages not uploaded: p#2.png (error "},
    };
    for (const Case& c : cases) {
        doctest::QtMessages log;
        OssServer server;
        ASSERT_TRUE(server.start());
        ASSERT_TRUE(server.fault(c.fault)) << c.what;
        Make(Endpoint(false, server.port()));
        Upload();
        EXPECT_EQ(m_result.finished, 1) << c.what;
        EXPECT_EQ(m_result.successes, c.successes) << c.what;
        EXPECT_EQ(m_result.failures, c.failures) << c.what;
        EXPECT_EQ(m_result.progress, c.progress) << c.what;
        EXPECT_EQ(log.Count("retry..."), c.retries) << c.what;
        // Once for the document, not once per attempt.
        EXPECT_EQ(log.Warnings("page upload failed"), c.warned ? 1 : 0) << c.what << "\n" << log.All().toStdString();
        if (c.warned) {
            // The expected text stops inside the parenthesis, so whatever follows the status or
            // the word "error" is left open.
            EXPECT_EQ(log.Warnings(c.warned), 1) << c.what << "\n" << log.All().toStdString();
        }
        // The server's own count has to agree with the successes reported, so a failed page may
        // leave no object behind.
        EXPECT_EQ(server.countSynced("object"), c.successes) << c.what;
        m_uploader.reset();
    }
}

TEST_F(FileUploaderTest, EveryPageFailsWithTheServerDown)
{
    // A port with no server behind it, so connections are refused and no page gets an answer.
    const int port = tstest::FreeTcpPort();
    doctest::QtMessages log;
    Make(Endpoint(false, port));
    Upload();
    EXPECT_EQ(m_result.finished, 1);
    EXPECT_EQ(m_result.successes, 0);
    EXPECT_EQ(m_result.failures, kPages.size());
    EXPECT_TRUE(m_result.progress.empty());
    EXPECT_EQ(log.Count("retry..."), 0) << "no pass after one that reached nothing";
    EXPECT_EQ(log.Warnings("page upload failed"), 1) << log.All().toStdString();
    // arg() replaces both %1 markers, giving "4 of 4 pages not uploaded".
    EXPECT_EQ(log.Warnings(QStringLiteral("%1 of %1 pages not uploaded").arg(kPages.size())), 1);
}

TEST_F(FileUploaderTest, PagesMissingOrNoneAndAPathWithoutSlash)
{
    OssServer server;
    ASSERT_TRUE(server.start());

    // Gone before AddFiles: skipped; gone after: fails.
    QFile::remove(m_folder.filePath(kPages[0]));
    Make(Endpoint(false, server.port()));
    // Numbers are given after the skip: p#2.png is now page 1, p%3.png page 2 and the last one
    // page 3.
    EXPECT_EQ(m_uploader->PageCount(), kPages.size() - 1);
    QFile::remove(m_folder.filePath(kPages[2]));
    Upload();
    EXPECT_EQ(m_result.successes, 2);
    EXPECT_EQ(m_result.failures, 1);
    // The file removed after Make was kPages[2], which is page 2 once the first page has been
    // skipped.
    EXPECT_FALSE(m_uploader->IsPageUploaded(2));

    // No pages: the listing still goes out, then (0, 0).
    const int listings = server.countSynced("request");
    Make(Endpoint(false, server.port()), "uploads/", {});
    Upload();
    EXPECT_EQ(m_result.finished, 1);
    EXPECT_EQ(m_result.successes, 0);
    EXPECT_EQ(m_result.failures, 0);
    // Exactly one more request than before: the listing, with no PUT after it.
    EXPECT_EQ(server.countSynced("request"), listings + 1);
    EXPECT_EQ(m_uploader->PageUrl(1), QString());

    // The upload path is a prefix: nothing goes between it and the login name.
    Make(Endpoint(false, server.port()), "raw", {kPages[1]});
    Upload();
    EXPECT_EQ(m_result.successes, 1);
    const auto objects = server.objects();
    ASSERT_FALSE(objects.empty());
    // The server still holds the two objects of the first upload, so the new one is looked up at
    // the end.
    EXPECT_EQ(objects.back()["key"].GetString(), ("rawteacher/" + kFolderName + "/" + kPages[1]).toStdString());
    EXPECT_EQ(m_uploader->RemoteFolder(), "rawteacher/" + kFolderName);
}

// A transfer the server never answers: Stop() and the destructor abort it and return.
TEST_F(FileUploaderTest, StopAndDestructionEndAHangingTransfer)
{
    for (const bool destroy : {false, true}) {
        OssServer server;
        ASSERT_TRUE(server.start());
        ASSERT_TRUE(server.fault(R"({"cmd":"fault","kind":"hang","method":"PUT","times":100})"));
        Make(Endpoint(false, server.port()));
        m_uploader->Start();
        // Waits until a PUT is really hanging. Stopped any earlier, the uploader might have no
        // transfer to abort and the test would prove nothing.
        ASSERT_TRUE(tstest::WaitUntil(
            [&] {
                for (const auto& r : server.requests())
                    if (std::string(r["code"].GetString()) == "fault:hang")
                        return true;
                return false;
            },
            tstest::kProcessWaitMs));
        QElapsedTimer clock;
        clock.start();
        if (destroy)
            m_uploader.reset();
        else
            m_uploader->Stop();
        // The bound only has to be far below an endless wait; it is not a measure of speed.
        EXPECT_LT(clock.elapsed(), 10000) << "destroy " << destroy;
        // Delivers whatever is still queued, so a late report from a destroyed uploader would be
        // counted below.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        if (destroy) {
            // A destroyed uploader reports nothing, unlike a stopped one.
            EXPECT_EQ(m_result.finished, 0);
        } else {
            // Stopped, it still tells the outcome once: nothing was put.
            EXPECT_TRUE(tstest::WaitUntil([this] { return m_uploader->IsThreadFinished(); }, tstest::kProcessWaitMs));
            EXPECT_EQ(m_result.finished, 1);
            EXPECT_EQ(m_result.successes, 0);
            EXPECT_EQ(m_result.failures, kPages.size());
        }
        EXPECT_EQ(server.countSynced("object"), 0);
        m_uploader.reset();
    }
}

}  // namespace
