// Encoders, signing primitives, dates and the client's log line.
#include "OssTestSupport.h"

#include <QDateTime>
#include <QRegularExpression>

using namespace osstest;

namespace {

std::string Hex(const unsigned char* p, int n)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

class OssUtilTest : public OssTest {};

TEST_F(OssUtilTest, HmacSha1MatchesRfc2202Vectors)
{
    struct Case {
        std::string key, data, digest;
    };
    std::string key4;
    for (int i = 1; i <= 25; ++i)
        key4 += static_cast<char>(i);
    const std::vector<Case> cases = {
        {std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
        {"Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {std::string(20, '\xaa'), std::string(50, '\xdd'), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {key4, std::string(50, '\xcd'), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        {std::string(20, '\x0c'), "Test With Truncation", "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
         "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        unsigned char out[20];
        HMAC_SHA1(out, reinterpret_cast<const unsigned char*>(cases[i].key.data()), static_cast<int>(cases[i].key.size()),
                  reinterpret_cast<const unsigned char*>(cases[i].data.data()), static_cast<int>(cases[i].data.size()));
        EXPECT_EQ(Hex(out, 20), cases[i].digest) << "RFC 2202 case " << i + 1;
    }
}

TEST_F(OssUtilTest, Base64MatchesRfc4648Vectors)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd", "//79"}};
    for (const auto& [in, expected] : cases) {
        char out[64];
        const int n = aos_base64_encode(reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()), out);
        EXPECT_EQ(std::string(out, static_cast<size_t>(n)), expected) << in;
    }
}

TEST_F(OssUtilTest, UrlEncoderKeepsAsciiLettersDigitsAndMarks)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {" ", "%20"}, {"/", "/"}, {"~", "~"}, {"高", "%E9%AB%98"}, {"\xff", "%FF"},
        {"aZ09!'()*-._", "aZ09!'()*-._"}, {"&+%#=?", "%26%2B%25%23%3D%3F"}, {"\xe9", "%E9"}};
    for (const auto& [in, expected] : cases) {
        char out[64];
        EXPECT_EQ(aos_url_encode(out, in.c_str(), 2048), AOSE_OK);
        EXPECT_EQ(std::string(out), expected) << in;
    }
    std::vector<char> out(3 * 2049 + 1, 'x');
    EXPECT_EQ(aos_url_encode(out.data(), std::string(2048, 'a').c_str(), 2048), AOSE_OK);
    EXPECT_EQ(strlen(out.data()), 2048u);
    EXPECT_EQ(aos_url_encode(out.data(), std::string(2049, 'a').c_str(), 2048), AOSE_INVALID_ARGUMENT);
    EXPECT_STREQ(out.data(), "");
}

TEST_F(OssUtilTest, QueryStringLimitsAndBareNames)
{
    apr_pool_t* pool = nullptr;
    apr_pool_create(&pool, nullptr);
    auto query = [&](std::vector<std::pair<std::string, std::string>> params, std::string* out) {
        aos_table_t* t = aos_table_make(pool, 4);
        for (auto& [k, v] : params)
            apr_table_add(t, k.c_str(), v.c_str());
        aos_string_t s;
        const int rc = aos_query_params_to_string(pool, t, &s);
        *out = Str(s);
        return rc;
    };
    std::string out;
    EXPECT_EQ(query({}, &out), AOSE_OK);
    EXPECT_EQ(out, "");
    EXPECT_EQ(query({{"prefix", "a b/高"}, {"marker", ""}, {"max-keys", "1000"}}, &out), AOSE_OK);
    EXPECT_EQ(out, "?prefix=a%20b/%E9%AB%98&marker&max-keys=1000");
    // "?k=" and the value: 1,023 characters fit, 1,024 do not.
    EXPECT_EQ(query({{"k", std::string(1020, 'v')}}, &out), AOSE_OK);
    EXPECT_EQ(out.size(), 1023u);
    EXPECT_EQ(query({{"k", std::string(1021, 'v')}}, &out), AOSE_INVALID_ARGUMENT);
    // Counted after encoding: 341 blanks become 1,023 characters.
    EXPECT_EQ(query({{"k", std::string(341, ' ')}}, &out), AOSE_INVALID_ARGUMENT);
    EXPECT_EQ(query({{"a", "1"}, {"k", std::string(1020, 'v')}}, &out), AOSE_OK);
    apr_pool_destroy(pool);
}

TEST_F(OssUtilTest, GmtDateIsRfc1123InUtcWhateverTheLocalZone)
{
    char date[128];
    ASSERT_EQ(aos_get_gmt_time_date(0, date), AOSE_OK);
    EXPECT_STREQ(date, "Thu, 01 Jan 1970 00:00:00 GMT");
    // 2026-02-03 04:05:06 UTC, a Tuesday; 12:05 in Shanghai.
    ASSERT_EQ(aos_get_gmt_time_date(apr_time_from_sec(1770091506), date), AOSE_OK);
    EXPECT_STREQ(date, "Tue, 03 Feb 2026 04:05:06 GMT");
    ASSERT_EQ(aos_get_gmt_str_time(date), AOSE_OK);
    const QDateTime parsed = QDateTime::fromString(QString::fromLatin1(date), Qt::RFC2822Date);
    ASSERT_TRUE(parsed.isValid()) << date;
    EXPECT_LE(std::abs(parsed.secsTo(QDateTime::currentDateTimeUtc())), 2);
}

class LogCapture {
public:
    LogCapture()
    {
        apr_pool_create(&m_pool, nullptr);
        m_path = m_dir.filePath("log.txt").toStdString();
        apr_file_open(&m_file, m_path.c_str(), APR_CREATE | APR_WRITE | APR_TRUNCATE, APR_OS_DEFAULT, m_pool);
        m_previous = aos_log_get_output();
        aos_log_set_output(m_file);
    }
    ~LogCapture()
    {
        aos_log_set_output(m_previous);
        apr_pool_destroy(m_pool);
    }
    std::string text() const
    {
        QFile f(QString::fromStdString(m_path));
        f.open(QIODevice::ReadOnly);
        return f.readAll().toStdString();
    }

private:
    QTemporaryDir m_dir;
    std::string m_path;
    apr_pool_t* m_pool = nullptr;
    apr_file_t* m_file = nullptr;
    apr_file_t* m_previous = nullptr;
};

TEST_F(OssUtilTest, LogLineCarriesLocalTimeAndIsCutToItsBuffer)
{
    {
        LogCapture log;
        aos_error_log("%s\n\n", "short message");
        const std::string text = log.text();
        static const QRegularExpression prefix(
            R"(^\[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\.\d{3}\] \d+ OssUtilTest\.cpp:\d+ short message\n$)");
        const auto m = prefix.match(QString::fromStdString(text));
        ASSERT_TRUE(m.hasMatch()) << text;
        const QDateTime logged = QDateTime::fromString(m.captured(1), "yyyy-MM-dd HH:mm:ss");
        EXPECT_LE(std::abs(logged.secsTo(QDateTime::currentDateTime())), 2) << "local time expected: " << text;
    }
    {
        LogCapture log;
        aos_error_log("%s", std::string(5000, 'm').c_str());
        const std::string text = log.text();
        EXPECT_EQ(text.size(), 4095u);
        EXPECT_EQ(text.back(), '\n');
        EXPECT_EQ(text.find('\n'), text.size() - 1);
    }
    {
        // Levels above the current one (4) are not written.
        LogCapture log;
        aos_debug_log("not written");
        EXPECT_EQ(log.text(), "");
    }
}

TEST_F(OssUtilTest, SixtyFourBitOffsetsArePrintedWhole)
{
    QTemporaryDir dir;
    const std::string path = dir.filePath("small").toStdString();
    QFile f(QString::fromStdString(path));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("0123456789");
    f.close();
    apr_pool_t* pool = nullptr;
    apr_pool_create(&pool, nullptr);
    {
        LogCapture log;
        aos_file_buf_t* fb = aos_create_file_buf(pool);
        ASSERT_EQ(aos_open_file_for_range_read(pool, path.c_str(), INT64_C(5368709120), INT64_C(5368709130), fb),
                  AOSE_OK);
        EXPECT_EQ(fb->file_pos, 10);
        EXPECT_EQ(fb->file_last, 10);
        EXPECT_NE(log.text().find("read start:5368709120, file size:10"), std::string::npos) << log.text();
        apr_file_close(fb->file);
    }
    aos_file_buf_t* fb = aos_create_file_buf(pool);
    EXPECT_EQ(aos_open_file_for_read(pool, (path + ".missing").c_str(), fb), AOSE_OPEN_FILE_ERROR);
    apr_pool_destroy(pool);
}

TEST_F(OssUtilTest, ContentTypeFromNameIgnoresCaseAndFallsBack)
{
    apr_pool_t* pool = nullptr;
    apr_pool_create(&pool, nullptr);
    const std::vector<std::tuple<const char*, const char*, const char*>> cases = {
        {"page.png", nullptr, "image/png"},     {"PAGE.PNG", nullptr, "image/png"},
        {nullptr, "dir/a.JPG", "image/jpeg"},   {"noext", "key.png", "application/octet-stream"},
        {"a.unknownext", nullptr, "application/octet-stream"}, {"report.doc", nullptr, "application/msword"},
        {"a.tar.gz.zip", nullptr, "application/zip"}};
    for (const auto& [file, key, type] : cases) {
        aos_table_t* h = aos_table_make(pool, 1);
        set_content_type(file, key, h);
        EXPECT_STREQ(apr_table_get(h, "Content-Type"), type) << (file ? file : key);
    }
    aos_table_t* h = aos_table_make(pool, 1);
    apr_table_set(h, "Content-Type", "text/custom");
    set_content_type("a.png", nullptr, h);
    EXPECT_STREQ(apr_table_get(h, "Content-Type"), "text/custom");
    apr_pool_destroy(pool);
}

}  // namespace
