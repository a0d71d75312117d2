#include "TsPostTransport.h"

#include <curl/curl.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace {

// A host that takes longer than this to accept is taken for away; the request goes again.
constexpr long kConnectTimeoutMs = 5000;
// How long the thread sleeps in curl's poll at most; a new request or a stop wakes it at once,
// and during a transfer curl shortens the wait to its own next deadline.
constexpr int kPollMs = 1000;

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

size_t KeepAnswer(char* data, size_t size, size_t count, void* user)
{
    auto* result = static_cast<TsPostResult*>(user);
    const size_t bytes = size * count;
    const int room = TsPostTransport::kMaxAnswerBytes - result->answer.size();
    result->answer.append(data, static_cast<int>(std::min<size_t>(bytes, static_cast<size_t>(std::max(room, 0)))));
    return bytes;  // the rest is read and let go, so the connection stays fit for the next
}

// Keeps the reason phrase of the last status line (an interim 100 comes before the real one).
size_t KeepStatusLine(char* data, size_t size, size_t count, void* user)
{
    auto* result = static_cast<TsPostResult*>(user);
    const size_t bytes = size * count;
    if (bytes < 5 || std::memcmp(data, "HTTP/", 5) != 0)
        return bytes;  // a header field: nothing kept, nothing copied
    const QByteArray line = QByteArray(data, static_cast<int>(bytes)).trimmed();
    const int first = line.indexOf(' ');
    const int second = first < 0 ? -1 : line.indexOf(' ', first + 1);
    result->reason = second < 0 ? QString() : QString::fromLatin1(line.mid(second + 1));
    return bytes;
}

// What says that the endpoint (or the way to it) is away, as opposed to a request that can
// never succeed (a malformed address, a scheme curl does not speak).
bool IsTransportFailure(CURLcode code)
{
    switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SSL_CONNECT_ERROR:
        return true;
    default:
        return false;
    }
}

}  // namespace

struct TsPostTransport::CurlHandles {
    std::unique_ptr<CURLM, MultiDeleter> multi;
    std::unique_ptr<CURL, EasyDeleter> easy;
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    QByteArray url;  // the address set on the handle: set again only when it changes
    long transferTimeoutMs = -1;
    char error[CURL_ERROR_SIZE] = {};
};

TsPostTransport::TsPostTransport(QObject* parent) : QObject(parent), m_curl(new CurlHandles)
{
    qRegisterMetaType<TsPostResult>();
    curl_global_init(CURL_GLOBAL_DEFAULT);
    m_curl->multi.reset(curl_multi_init());
    m_curl->easy.reset(curl_easy_init());
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "User-Agent: DaRerIredaz");
    headers = curl_slist_append(headers, "Content-Type: application/x-www-form-urlencoded");
    headers = curl_slist_append(headers, "Connection: Keep-Alive");
    // curl's own additions that the endpoint has never been sent: no Accept, and never a
    // 100-continue round trip before a larger body.
    headers = curl_slist_append(headers, "Accept:");
    headers = curl_slist_append(headers, "Expect:");
    m_curl->headers.reset(headers);
    if (CURL* easy = m_curl->easy.get()) {
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
        curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
        // Straight to the endpoint, as the sender always went: no proxy from the environment.
        curl_easy_setopt(easy, CURLOPT_PROXY, "");
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, m_curl->error);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &KeepAnswer);
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &KeepStatusLine);
    }
    m_thread = std::thread([this] { Run(); });
}

TsPostTransport::~TsPostTransport()
{
    m_bStopping = true;
    if (m_curl->multi)
        curl_multi_wakeup(m_curl->multi.get());
    m_thread.join();
    m_curl.reset();
    curl_global_cleanup();
}

quint64 TsPostTransport::Post(const QByteArray& url, const QByteArray& body, int transferTimeoutMs)
{
    const quint64 id = ++m_nLastId;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pending.push_back(Request{id, url, body, transferTimeoutMs});
    }
    // A wake-up sent before the thread polls is kept by curl and ends that poll at once.
    if (m_curl->multi)
        curl_multi_wakeup(m_curl->multi.get());
    return id;
}

void TsPostTransport::Run()
{
    pthread_setname_np(pthread_self(), "wb-send");
    CURLM* multi = m_curl->multi.get();
    for (;;) {
        Request request;
        bool got = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_pending.empty()) {
                request = std::move(m_pending.front());
                m_pending.pop_front();
                got = true;
            }
        }
        if (IsStopping())
            return;
        if (!got) {
            if (multi)
                curl_multi_poll(multi, nullptr, 0, kPollMs, nullptr);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(10));  // no curl: fail each request
            continue;
        }
        const TsPostResult result = Perform(request);
        if (IsStopping())
            return;
        emit postEnded(result);
    }
}

TsPostResult TsPostTransport::Perform(const Request& request)
{
    TsPostResult result;
    result.id = request.id;
    CURLM* multi = m_curl->multi.get();
    CURL* easy = m_curl->easy.get();
    if (!multi || !easy) {
        result.curlCode = CURLE_FAILED_INIT;
        result.error = QStringLiteral("no curl handle");
        return result;
    }
    m_curl->error[0] = '\0';
    if (request.url != m_curl->url) {
        m_curl->url = request.url;  // curl keeps its own copy; ours is only for the comparison
        curl_easy_setopt(easy, CURLOPT_URL, request.url.constData());
    }
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.constData());
    if (request.transferTimeoutMs != m_curl->transferTimeoutMs) {
        m_curl->transferTimeoutMs = request.transferTimeoutMs;
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.transferTimeoutMs));
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                         request.transferTimeoutMs > 0 ? std::min<long>(kConnectTimeoutMs, request.transferTimeoutMs)
                                                       : kConnectTimeoutMs);
    }
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &result);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &result);

    // Through the multi interface only so that a stop can wake the wait; the connection is
    // kept in the multi handle's cache for the next request.
    CURLcode code = CURLE_OK;
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
        code = CURLE_FAILED_INIT;
    } else {
        int running = 1;
        while (running) {
            if (curl_multi_perform(multi, &running) != CURLM_OK) {
                code = CURLE_FAILED_INIT;
                break;
            }
            if (!running)
                break;
            if (IsStopping()) {
                code = CURLE_ABORTED_BY_CALLBACK;
                break;
            }
            curl_multi_poll(multi, nullptr, 0, kPollMs, nullptr);
        }
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left))
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy)
                code = msg->data.result;
        curl_multi_remove_handle(multi, easy);
    }
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    result.status = static_cast<int>(status);
    result.curlCode = code;
    if (code != CURLE_OK)
        result.error = QString::fromUtf8(m_curl->error[0] ? m_curl->error : curl_easy_strerror(code));
    // A status line that came is an answer: the request is never sent again after it.
    result.transportFailed = code != CURLE_OK && status == 0 && IsTransportFailure(code);
    return result;
}
