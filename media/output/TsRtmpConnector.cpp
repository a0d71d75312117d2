#include "TsRtmpConnector.h"

#include "TsLog.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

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
std::atomic<int> g_parked{0};

struct JobEnd {
    std::mutex mutex;
    std::condition_variable ended;
    bool bEnded = false;
    bool bLeftBehind = false;
    bool bParked = false;
    // The socket the job blocks on (TsParkOnLeave), as the job's code numbers it, and our own
    // duplicate of it, taken while the job's code surely held that number.
    pthread_t thread{};
    std::atomic<int> iSocket{-1};
    std::atomic<int> iOwnSocket{-1};
    std::atomic<bool> bParkDone{false};
};

// Set on a leavable job's thread while the job runs.
thread_local JobEnd* t_job = nullptr;

// A real-time signal no other part of the program uses.
int ParkSignal()
{
    return SIGRTMIN + 7;
}

// One end of a socket pair that lives as long as the process, both ends open: nothing is ever
// written to the other end, so a read blocks for ever and a write blocks once the buffer is
// full, without waking up and without a peer to close.
int ParkedSocket()
{
    static const int parked = [] {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
            TS_LOG_ERROR("cannot make the socket that parks abandoned connections: %s", std::strerror(errno));
            return -1;
        }
        return pair[0];
    }();
    return parked;
}

// Runs on the job's own thread (a signal handler, or the job's code), so the job's code cannot
// be closing the socket's number meanwhile: librtmp closes it on its error paths, and a number
// closed under us may already belong to another file.
void ParkNow(JobEnd& end)
{
    const int number = end.iSocket.load();
    const int own = end.iOwnSocket.exchange(-1);
    if (own < 0)
        return;
    struct stat held {};
    struct stat ours {};
    if (::fstat(number, &held) == 0 && ::fstat(own, &ours) == 0 && held.st_dev == ours.st_dev &&
        held.st_ino == ours.st_ino) {
        // The job's next read or write on this number blocks on the parked socket: it sleeps
        // there for ever, without CPU, and keeps the number (so it is never reused) and its data.
        ::dup3(ParkedSocket(), number, O_CLOEXEC);
    }
    // Ends the call blocked on the old socket at once (it returns to the parked one) and closes
    // the connection to the peer now.
    ::shutdown(own, SHUT_RDWR);
    ::close(own);
}

void OnParkSignal(int, siginfo_t* info, void*)
{
    if (info->si_code != SI_QUEUE || info->si_pid != ::getpid() || !info->si_value.sival_ptr)
        return;
    const int savedErrno = errno;
    auto* end = static_cast<JobEnd*>(info->si_value.sival_ptr);
    ParkNow(*end);
    end->bParkDone.store(true);
    errno = savedErrno;
}

bool InstallParkHandler()
{
    static const bool installed = [] {
        struct sigaction current {};
        if (::sigaction(ParkSignal(), nullptr, &current) != 0 || current.sa_handler != SIG_DFL) {
            TS_LOG_ERROR("signal %d is taken: abandoned connections are not parked", ParkSignal());
            return false;
        }
        struct sigaction action {};
        action.sa_sigaction = OnParkSignal;
        action.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&action.sa_mask);
        return ::sigaction(ParkSignal(), &action, nullptr) == 0;
    }();
    return installed;
}

// Called with end.mutex held while the job still runs: asks the job's thread to park its
// socket. True when the request is on its way.
bool RequestPark(JobEnd& end)
{
    if (end.iOwnSocket.load() < 0 || ParkedSocket() < 0 || !InstallParkHandler())
        return false;
    sigval value{};
    value.sival_ptr = &end;
    return ::pthread_sigqueue(end.thread, ParkSignal(), value) == 0;
}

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
            t_job = end.get();
            job();
            // A job left behind frees what it owns here, on its own thread.
            job = nullptr;
            bool leftBehind = false;
            bool parked = false;
            {
                std::lock_guard<std::mutex> lock(end->mutex);
                end->bEnded = true;
                leftBehind = end->bLeftBehind;
                parked = end->bParked;
            }
            end->ended.notify_all();
            t_job = nullptr;
            if (parked) {
                // Asked to park just as the job ended: the signal is pending for this thread and
                // comes in at the next system call; it must find end alive.
                while (!end->bParkDone.load())
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                --g_parked;
            } else if (leftBehind) {
                --g_leftBehind;
            }
            const int own = end->iOwnSocket.exchange(-1);
            if (own >= 0)
                ::close(own);
        }).detach();
    } catch (const std::system_error& e) {
        TS_LOG_ERROR("cannot start a thread for a blocking network call: %s", e.what());
        return false;
    }
    std::unique_lock<std::mutex> lock(end->mutex);
    while (!end->bEnded) {
        if (isStopping()) {
            end->bLeftBehind = true;
            end->bParked = RequestPark(*end);
            ++(end->bParked ? g_parked : g_leftBehind);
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

int TsParkedJobs()
{
    return g_parked.load();
}

void TsParkOnLeave(int iSocket)
{
    JobEnd* end = t_job;
    if (!end || iSocket < 0)
        return;
    sigset_t parkSignal;
    sigemptyset(&parkSignal);
    sigaddset(&parkSignal, ParkSignal());
    ::pthread_sigmask(SIG_UNBLOCK, &parkSignal, nullptr);
    const int own = ::fcntl(iSocket, F_DUPFD_CLOEXEC, 0);
    if (own < 0)
        return;
    std::lock_guard<std::mutex> lock(end->mutex);
    const int previous = end->iOwnSocket.exchange(own);
    if (previous >= 0)
        ::close(previous);
    end->thread = ::pthread_self();
    end->iSocket.store(iSocket);
    if (end->bLeftBehind && !end->bParked && ParkedSocket() >= 0) {
        // Left before it got here: park on this thread now.
        ParkNow(*end);
        end->bParkDone.store(true);
        end->bParked = true;
        --g_leftBehind;
        ++g_parked;
    }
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
