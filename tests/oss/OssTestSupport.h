#pragma once
// The object-storage test server (tools/oss-server/server.js) as a child of a test, and a small
// client fixture around the C library: the HTTP layer is brought up per test and every pool the
// test makes is destroyed before it goes down again.
#include "NodeProcess.h"
#include "TestSupport.h"
#include "oss_api.h"

#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

namespace osstest {

inline const char* kKeyId = "test-access-key";
inline const char* kSecret = "test-access-secret";
inline const char* kToken = "test-security-token";
inline const char* kBucket = "bkt";

inline std::string Json(const std::vector<std::pair<std::string, std::string>>& fields)
{
    rapidjson::StringBuffer sb;
    rapidjson::Writer<rapidjson::StringBuffer> w(sb);
    w.StartObject();
    for (const auto& [k, v] : fields) {
        w.Key(k.c_str());
        w.String(v.c_str(), static_cast<rapidjson::SizeType>(v.size()));
    }
    w.EndObject();
    return sb.GetString();
}

inline std::string Escape(const std::string& s)
{
    rapidjson::StringBuffer sb;
    rapidjson::Writer<rapidjson::StringBuffer> w(sb);
    w.String(s.c_str(), static_cast<rapidjson::SizeType>(s.size()));
    return sb.GetString();
}

class OssServer : public tstest::NodeProcess {
public:
    // Extra arguments go after the credentials (e.g. "--cname", "cdn.localhost=bkt").
    bool start(const std::vector<std::string>& extra = {}, const std::string& token = kToken)
    {
        std::vector<std::string> args = {"--control", "--host", "127.0.0.1", "--port", "0", "--key", kKeyId,
                                         "--secret", kSecret, "--token", token};
        args.insert(args.end(), extra.begin(), extra.end());
        return tstest::NodeProcess::start(TS_SOURCE_DIR "/tools/oss-server/server.js", args, tstest::kProcessWaitMs);
    }

    // Sends a raw JSON command and waits for its acknowledgement line of that type.
    bool command(const std::string& json, const std::string& ackType)
    {
        send(json);
        return waitFor(ackType, [](const rapidjson::Document&) { return true; }, tstest::kProcessWaitMs);
    }
    bool fault(const std::string& json) { return command(json, "fault"); }

    // The "sign" command; id tells the answers apart.
    bool sign(const std::string& json, rapidjson::Document* out)
    {
        send(json);
        std::string line;
        if (!waitFor("sign", [](const rapidjson::Document&) { return true; }, tstest::kProcessWaitMs, &line))
            return false;
        out->Parse(line.c_str());
        return !out->HasParseError();
    }

    // The server prints its lines in order, so once the answer to a command is in, every line
    // about requests answered before it is in too: the client may see an answer before the
    // line about it has been read.
    void sync() { stat("requests"); }

    // Lines logged so far, parsed: request outcomes, raw heads, stored objects.
    std::vector<rapidjson::Document> requests() { return synced("request"); }
    std::vector<rapidjson::Document> heads() { return synced("head"); }
    std::vector<rapidjson::Document> objects() { return synced("object"); }
    int countSynced(const std::string& type)
    {
        sync();
        return count(type);
    }

    int stat(const char* field)
    {
        send(R"({"cmd":"stats"})");
        std::string line;
        if (!waitFor("stats", [](const rapidjson::Document&) { return true; }, tstest::kProcessWaitMs, &line))
            return -1;
        rapidjson::Document d;
        d.Parse(line.c_str());
        return d.HasMember(field) ? d[field].GetInt() : -1;
    }

private:
    std::vector<rapidjson::Document> synced(const std::string& type)
    {
        sync();
        std::vector<rapidjson::Document> out;
        for (const auto& line : lines(type)) {
            out.emplace_back();
            out.back().Parse(line.text.c_str());
        }
        return out;
    }
};

// One client: pool, configuration, controller, options. Owned pools go before the HTTP layer.
class OssClient {
public:
    OssClient(const std::string& endpoint, const std::string& secret = kSecret, const char* token = kToken,
              int cname = 0)
        : m_endpoint(endpoint), m_secret(secret), m_token(token ? token : "")
    {
        apr_pool_create(&m_pool, nullptr);
        options = oss_request_options_create(m_pool);
        options->config = oss_config_create(m_pool);
        aos_str_set(&options->config->endpoint, m_endpoint.c_str());
        aos_str_set(&options->config->access_key_id, kKeyId);
        aos_str_set(&options->config->access_key_secret, m_secret.c_str());
        if (token)
            aos_str_set(&options->config->sts_token, m_token.c_str());
        options->config->is_cname = cname;
        options->ctl = aos_http_controller_create(m_pool, 0);
    }
    ~OssClient() { apr_pool_destroy(m_pool); }
    OssClient(const OssClient&) = delete;
    OssClient& operator=(const OssClient&) = delete;

    apr_pool_t* pool() const { return m_pool; }

    // Request defaults of this client only (the process-wide ones stay as they are).
    aos_http_request_options_t* ownRequestOptions()
    {
        auto* ro = aos_http_request_options_create(m_pool);
        options->ctl->options = ro;
        return ro;
    }

    aos_status_t* putFile(const std::string& key, const std::string& file, aos_table_t** respHeaders = nullptr,
                          const char* contentType = "image/png")
    {
        aos_string_t bucket, object, filename;
        aos_str_set(&bucket, kBucket);
        aos_str_set(&object, apr_pstrdup(m_pool, key.c_str()));
        aos_str_set(&filename, apr_pstrdup(m_pool, file.c_str()));
        aos_table_t* headers = aos_table_make(m_pool, 1);
        if (contentType)
            apr_table_set(headers, "Content-Type", contentType);
        return oss_put_object_from_file(options, &bucket, &object, &filename, headers, respHeaders);
    }

    aos_status_t* list(const std::string& prefix, oss_list_object_params_t** out, const std::string& marker = "",
                       const std::string& delimiter = "/", int max = 1000)
    {
        aos_string_t bucket;
        aos_str_set(&bucket, kBucket);
        auto* params = oss_create_list_object_params(m_pool);
        // Counted strings without a closing zero: the client must read them by length.
        params->prefix = counted(prefix);
        params->marker = counted(marker);
        params->delimiter = counted(delimiter);
        params->max_ret = max;
        *out = params;
        return oss_list_object(options, &bucket, params, nullptr);
    }

    aos_string_t counted(const std::string& s)
    {
        char* copy = static_cast<char*>(apr_palloc(m_pool, s.size() + 1));
        memcpy(copy, s.data(), s.size());
        copy[s.size()] = '#';
        return aos_string_t{static_cast<int>(s.size()), copy};
    }

    oss_request_options_t* options = nullptr;

private:
    apr_pool_t* m_pool = nullptr;
    std::string m_endpoint, m_secret, m_token;
};

// Brings the HTTP layer up for each test and down after it.
class OssTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(aos_http_io_initialize(nullptr, 0), AOSE_OK); }
    void TearDown() override { aos_http_io_deinitialize(); }
};

inline std::string Str(const char* s)
{
    return s ? s : "";
}
inline std::string Str(const aos_string_t& s)
{
    return s.data ? std::string(s.data, static_cast<size_t>(s.len)) : std::string();
}

inline std::string Sha256OfFile(const std::string& path)
{
    QFile f(QString::fromStdString(path));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash h(QCryptographicHash::Sha256);
    h.addData(&f);
    return h.result().toHex().toStdString();
}

// A self-signed certificate for localhost names and 127.0.0.1, made with openssl in dir.
inline bool MakeCertificate(const std::string& dir, const std::vector<std::string>& names)
{
    std::string san = "subjectAltName=IP:127.0.0.1";
    for (const auto& n : names)
        san += ",DNS:" + n;
    const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                            "-subj /CN=localhost -addext '" + san + "' -keyout '" + dir + "/key.pem' -out '" + dir +
                            "/cert.pem' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

}  // namespace osstest
