#include "TsRtmpConnector.h"

#include "TsLog.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

// How often a waiting caller looks at its stop flag.
constexpr int kStopPollMs = 20;

class SystemHostResolver : public TsHostResolver {
public:
    bool Resolve(const std::string& strHost, uint16_t uPort, sockaddr_in& address, std::string& strError) override
    {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        const int result = ::getaddrinfo(strHost.c_str(), std::to_string(uPort).c_str(), &hints, &found);
        if (result != 0 || !found) {
            strError = result == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(result);
            return false;
        }
        std::memcpy(&address, found->ai_addr, sizeof(address));
        ::freeaddrinfo(found);
        return true;
    }
};

std::mutex g_resolverMutex;
std::shared_ptr<TsHostResolver> g_resolver;  // null: the system's
std::atomic<int> g_leftBehind{0};

struct JobEnd {
    std::mutex mutex;
    std::condition_variable ended;
    bool bEnded = false;
    bool bLeftBehind = false;
};

}  // namespace

std::shared_ptr<TsHostResolver> TsGetHostResolver()
{
    static const std::shared_ptr<TsHostResolver> system = std::make_shared<SystemHostResolver>();
    std::lock_guard<std::mutex> lock(g_resolverMutex);
    return g_resolver ? g_resolver : system;
}

void TsSetHostResolver(std::shared_ptr<TsHostResolver> pResolver)
{
    std::lock_guard<std::mutex> lock(g_resolverMutex);
    g_resolver = std::move(pResolver);
}

bool TsRunLeavable(std::function<void()> job, const std::function<bool()>& isStopping)
{
    auto end = std::make_shared<JobEnd>();
    try {
        std::thread([job = std::move(job), end]() mutable {
            job();
            // A job left behind frees what it owns here, on its own thread.
            job = nullptr;
            bool leftBehind = false;
            {
                std::lock_guard<std::mutex> lock(end->mutex);
                end->bEnded = true;
                leftBehind = end->bLeftBehind;
            }
            end->ended.notify_all();
            if (leftBehind)
                --g_leftBehind;
        }).detach();
    } catch (const std::system_error& e) {
        TS_LOG_ERROR("cannot start a thread for a blocking network call: %s", e.what());
        return false;
    }
    std::unique_lock<std::mutex> lock(end->mutex);
    while (!end->bEnded) {
        if (isStopping()) {
            end->bLeftBehind = true;
            ++g_leftBehind;
            return false;
        }
        end->ended.wait_for(lock, std::chrono::milliseconds(kStopPollMs));
    }
    return true;
}

int TsLeftBehindJobs()
{
    return g_leftBehind.load();
}

namespace {

bool ParseNumeric(const std::string& strHost, uint16_t uPort, sockaddr_in& address)
{
    std::memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_port = htons(uPort);
    return ::inet_pton(AF_INET, strHost.c_str(), &address.sin_addr) == 1;
}

}  // namespace

bool TsResolveHostHere(TsHostResolver& resolver, const std::string& strHost, uint16_t uPort, sockaddr_in& address,
                       std::string& strError)
{
    if (ParseNumeric(strHost, uPort, address))
        return true;
    sockaddr_in found{};
    if (!resolver.Resolve(strHost, uPort, found, strError))
        return false;
    address.sin_addr = found.sin_addr;
    return true;
}

bool TsResolveHost(const std::string& strHost, uint16_t uPort, const std::function<bool()>& isStopping,
                   sockaddr_in& address, std::string& strError)
{
    if (ParseNumeric(strHost, uPort, address))
        return true;

    struct LookUp {
        std::shared_ptr<TsHostResolver> pResolver;
        std::string strHost;
        uint16_t uPort = 0;
        bool bResolved = false;
        sockaddr_in address{};
        std::string strError;
    };
    auto lookUp = std::make_shared<LookUp>();
    lookUp->pResolver = TsGetHostResolver();
    lookUp->strHost = strHost;
    lookUp->uPort = uPort;
    const bool ended = TsRunLeavable(
        [lookUp] {
            lookUp->bResolved = TsResolveHostHere(*lookUp->pResolver, lookUp->strHost, lookUp->uPort,
                                                  lookUp->address, lookUp->strError);
        },
        isStopping);
    if (!ended) {
        strError = "no answer before the stop";
        return false;
    }
    if (!lookUp->bResolved) {
        strError = lookUp->strError;
        return false;
    }
    address = lookUp->address;
    return true;
}
