// Online documents fetched by TsImageChooser::Download from the object-storage test server's
// unsigned GET: what is saved, where, and that a refused or failed download leaves nothing.
#include "../oss/OssTestSupport.h"
#include "DocTestSupport.h"
#include "TestSupport.h"
#include "TsImageChooser.h"

#include <QCoreApplication>
#include <QDirIterator>
#include <QUrl>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <gtest/gtest.h>

#include <memory>

using osstest::OssServer;

namespace {

// Plays the document host: SetUp stores two documents through a signing client, and the tests then
// fetch them through TsImageChooser. Each test gets its own server and program folder.
class ImageChooserTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // This has to come before the client below, whose upload goes through the OSS C SDK.
        ASSERT_EQ(aos_http_io_initialize(nullptr, 0), AOSE_OK);
        ASSERT_TRUE(m_server.start());
        ASSERT_TRUE(m_files.isValid());
        // Over a MiB, so the body comes in many reads.
        m_document.resize(1536 * 1024 + 17);
        // The fixed seed gives the same bytes on every run. The size, 1572881, is no multiple of
        // four: 393220 words cover all but the last byte, which keeps what resize() left there.
        // Checks compare against m_document itself, so its value does not matter.
        QRandomGenerator(26).fillRange(reinterpret_cast<quint32*>(m_document.data()), m_document.size() / 4);
        const QString local = m_files.filePath("deck.pdf");
        ASSERT_TRUE(doctest::WriteFile(local, m_document));
        osstest::OssClient client("http://127.0.0.1:" + std::to_string(m_server.port()));
        // The second key has a space and non-ASCII letters, for the case that needs its name
        // decoded.
        for (const char* key : {"docs/deck.pdf", "docs/中文 a.pdf"})
            ASSERT_TRUE(aos_status_is_ok(client.putFile(key, local.toStdString(), nullptr, "application/pdf"))) << key;
    }
    void TearDown() override { aos_http_io_deinitialize(); }

    // The bucket is the first part of the path here, since an IP address takes no subdomain.
    QString Base() const { return QStringLiteral("http://127.0.0.1:%1/bkt").arg(m_server.port()); }

    // Downloads and returns the path reported.
    QString Download(TsImageChooser& chooser, const QString& address)
    {
        int finished = 0;
        QString path;
        // Connected before Download() is called, so an address refused at once is still counted.
        QObject::connect(&chooser, &TsImageChooser::downloadFinished, [&](QString p) {
            ++finished;
            path = p;
        });
        chooser.Download(address);
        EXPECT_TRUE(tstest::WaitUntil([&] { return finished > 0; }, tstest::kProcessWaitMs)) << address.toStdString();
        // Delivers what is still posted, so that a second downloadFinished would break the count
        // of one.
        QCoreApplication::sendPostedEvents();
        EXPECT_EQ(finished, 1) << address.toStdString();
        // The lambda refers to locals of this function, while the chooser outlives the call; left
        // connected, a later signal would write to variables that are gone.
        chooser.disconnect();
        return path;
    }

    // Everything under the program folder, relative to it.
    QStringList Files() const
    {
        QStringList out;
        // Hidden entries are included so that a leftover partial file cannot go unnoticed under a
        // dotted name.
        QDirIterator it(m_home.path(), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            out << QDir(m_home.path()).relativeFilePath(it.next());
        // The iterator promises no order, and callers compare the whole list.
        out.sort();
        return out;
    }

    tstest::TempProgramDir m_home;
    OssServer m_server;
    QTemporaryDir m_files;
    QByteArray m_document;
};

TEST_F(ImageChooserTest, SavesA2xxAnswerWholeUnderTheAddressName)
{
    struct Case {
        const char* what;
        QString path;
        QString saved;
    };
    // The query in the second case holds a slash on purpose: taking the text after the last slash
    // of the whole address would give "y" and not deck.pdf.
    const Case cases[] = {
        {"plain", "/docs/deck.pdf", "deck.pdf"},
        {"query dropped", "/docs/deck.pdf?version=2&x=/y", "deck.pdf"},
        {"name decoded", "/docs/%E4%B8%AD%E6%96%87%20a.pdf", "中文 a.pdf"},
    };
    for (const Case& c : cases) {
        TsImageChooser chooser(nullptr);
        const QString path = Download(chooser, Base() + c.path);
        EXPECT_EQ(path, m_home.file("downloadedDoc/" + c.saved)) << c.what;
        // Compared inside EXPECT_TRUE so that a mismatch does not print a document of 1.5 MiB.
        EXPECT_TRUE(doctest::ReadFile(path) == m_document) << c.what;
        // The list must match exactly, so a temporary file left beside the document fails the
        // case.
        EXPECT_EQ(Files(), (QStringList{"downloadedDoc", "downloadedDoc/" + c.saved})) << c.what;
        // All cases share one program folder; a document left here would appear in the next case's
        // list.
        QFile::remove(path);
    }
    // The request carries the client's name and nothing that signs it.
    const auto heads = m_server.heads();
    ASSERT_FALSE(heads.empty());
    const std::string head = heads.back()["raw"].GetString();
    EXPECT_NE(head.find("User-Agent: TSEDU\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.find("Authorization"), std::string::npos) << head;
}

// Each case must end the same way: an empty path, no file, one warning with the technical reason
// for the log, and a notice in plain words for the teacher.
TEST_F(ImageChooserTest, RefusedAndFailedDownloadsLeaveNothing)
{
    struct Case {
        const char* what;
        QString address;  // "%1" is the server's base
        std::string fault;
        qint64 maxBytes;
        int idleMs;
        QString reason;  // what the warning gives after the address
        QString told;    // what the teacher's notice says beside the document's name
    };
    // The chooser's own limits are passed where a case is not about them, so only the case under
    // test changes one.
    const qint64 cap = TsImageChooser::kMaxDownloadBytes;
    const int idle = TsImageChooser::kIdleTimeoutMs;
    // Names are judged after decoding: "..%2Fescape.pdf" becomes "../escape.pdf", which would
    // point outside the download folder. "answer 30" matches any 30x status. In the cap case the
    // limit is 64 * 1024 = 65536 bytes against a document of 1572881. The cut cases send 100000
    // bytes under a status of 200, so the status alone cannot show the failure.
    const Case cases[] = {
        {"404", "%1/docs/none.pdf", "", cap, idle, "answer 404", "文档服务器没有给出这个文档"},
        {"redirect", "%1/docs/deck.pdf", R"({"cmd":"fault","kind":"redirect","method":"GET","location":"/bkt/docs/deck.pdf"})",
         cap, idle, "answer 30", "文档服务器没有给出这个文档"},
        {"file address", "file:///etc/hostname", "", cap, idle, "not a web address", "文档地址无效"},
        {"ftp address", "ftp://127.0.0.1/deck.pdf", "", cap, idle, "not a web address", "文档地址无效"},
        {"dot dot", "%1/docs/..", "", cap, idle, "no file name", "文档地址无效"},
        {"encoded slash", "%1/docs/..%2Fescape.pdf", "", cap, idle, "no file name", "文档地址无效"},
        {"encoded backslash", "%1/docs/..%5Cescape.pdf", "", cap, idle, "no file name", "文档地址无效"},
        {"control character", "%1/docs/a%0Ab.pdf", "", cap, idle, "no file name", "文档地址无效"},
        {"no name", "%1/docs/", "", cap, idle, "no file name", "文档地址无效"},
        {"over the cap", "%1/docs/deck.pdf", "", 64 * 1024, idle, "larger than 65536 bytes", "文档太大"},
        {"no data in time", "%1/docs/deck.pdf", R"({"cmd":"fault","kind":"hang","method":"GET"})", cap, 300,
         "no data in time", "无法连接文档服务器"},
        // Every try is cut: the network layer may ask again when nothing had come yet.
        {"cut short", "%1/docs/deck.pdf", R"({"cmd":"fault","kind":"cut","method":"GET","bytes":100000,"times":5})",
         cap, idle, "answer 200: ", "文档服务器没有给出这个文档"},
        // The close comes with the data: read together, the network layer calls the short answer whole.
        {"cut short, closed at once", "%1/docs/deck.pdf",
         R"({"cmd":"fault","kind":"cut","method":"GET","bytes":100000,"times":5,"closeAfterMs":0})", cap, idle,
         "answer 200: ", "文档服务器没有给出这个文档"},
    };
    for (const Case& c : cases) {
        if (!c.fault.empty()) {
            ASSERT_TRUE(m_server.fault(c.fault)) << c.what;
        }
        doctest::QtMessages log;
        TsImageChooser chooser(nullptr);
        chooser.SetDownloadLimits(c.maxBytes, c.idleMs);
        // Not arg(): "%0A" in an address would take the base's place.
        const QString address = QString(c.address).replace(QLatin1String("%1"), Base());
        EXPECT_EQ(Download(chooser, address), QString()) << c.what;
        const QStringList files = Files();
        // The download folder itself may remain, since some cases fail only after it could have
        // been made; nothing may be in it.
        EXPECT_TRUE(files.isEmpty() || files == QStringList{"downloadedDoc"}) << c.what << ": "
                                                                              << files.join(' ').toStdString();
        // Once, where a teacher's log keeps it, with the address and why.
        const QString warning = "online document download failed::[" + address + "]::";
        // The first count allows a single warning for this address, whatever its reason; the
        // second shows that this one warning has the expected reason.
        EXPECT_EQ(log.Warnings(warning), 1) << c.what << ": " << log.All().toStdString();
        EXPECT_EQ(log.Warnings(warning + c.reason), 1) << c.what << ": " << log.All().toStdString();
        // The teacher reads the document's name and the classroom's words, never the reason's.
        const QString notice = chooser.FailureNotice();
        const QString name = TsImageChooser::FileNameOf(QUrl(address));
        EXPECT_TRUE(notice.contains(c.told)) << c.what << ": " << notice.toStdString();
        // An address that yields no file name has nothing to show, so the notice uses a general
        // word for an online document.
        EXPECT_TRUE(notice.contains(name.isEmpty() ? QStringLiteral("在线文档") : name))
            << c.what << ": " << notice.toStdString();
        // The document's name is taken out first because "deck.pdf" has Latin letters of its own.
        // Any letter, digit or slash left over would be a piece of the address, a status or an
        // error text.
        EXPECT_FALSE(QString(notice).remove(name).contains(QRegularExpression("[A-Za-z0-9/]")))
            << c.what << ": " << notice.toStdString();
        // A fault may have uses left, such as the cut with "times" 5, and must not reach the next
        // case.
        m_server.send(R"({"cmd":"clear"})");
    }
}

// Needs no server: the name is worked out from the address alone, and an empty result means that
// the address gives no usable file name.
TEST(ImageChooserNames, FileNameOfTheAddress)
{
    struct Case {
        const char* url;
        const char* name;
    };
    // Escapes are decoded once: "%25d%5B1%5D.pdf" gives "%d[1].pdf", and the new "%d" is left as
    // it is. "%2E%2E" decodes to ".." and is refused like the plain form, and so is a name in
    // which a slash or a zero character appears after decoding.
    const Case cases[] = {
        {"http://h/a/b/deck.pdf", "deck.pdf"},   {"http://h/a/deck.pdf?x=1#y", "deck.pdf"},
        {"http://h/a/%25d%5B1%5D.pdf", "%d[1].pdf"}, {"http://h/a/-lead.ppt", "-lead.ppt"},
        {"http://h/a/", ""},                      {"http://h", ""},
        {"http://h/a/.", ""},                     {"http://h/a/%2E%2E", ""},
        {"http://h/a/x%2Fy", ""},                 {"http://h/a/x%00y", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TsImageChooser::FileNameOf(QUrl(QString::fromUtf8(c.url))), QString::fromUtf8(c.name)) << c.url;
}

}  // namespace
