#pragma once
// Blocking calls of the RTMP connect that nothing can interrupt (the name look-up, librtmp's
// own connect through a SOCKS proxy) run here on a thread of their own, so that a stop never
// waits for them: the caller waits until the call ends or it is told to stop, and in that case
// leaves the thread behind. A job owns everything it touches through its captures (shared
// ownership), so a job left behind finishes alone and frees its data on its own thread.
#include <netinet/in.h>

#include <functional>
#include <memory>
#include <string>

// Name look-up seam: the system's resolver by default; tests install one that never answers.
class TsHostResolver {
public:
    virtual ~TsHostResolver() = default;
    // The IPv4 address of host:port (librtmp's sockets are IPv4), or false with the reason in
    // strError. May block as long as the name service takes; it runs on a thread that may be
    // left behind, so it must not touch anything of its caller's.
    virtual bool Resolve(const std::string& strHost, uint16_t uPort, sockaddr_in& address, std::string& strError) = 0;
};

// The resolver connects use now.
std::shared_ptr<TsHostResolver> TsGetHostResolver();
// Null restores the system's. A look-up already running keeps the resolver it started with.
void TsSetHostResolver(std::shared_ptr<TsHostResolver> pResolver);

// Runs job on a new thread and waits for it, asking isStopping every few milliseconds. True
// when the job ran to its end: what it wrote may be read now. False when isStopping turned true
// first (the job is left behind and must no longer be touched) or no thread could be started.
bool TsRunLeavable(std::function<void()> job, const std::function<bool()>& isStopping);
// Jobs left behind that have not ended yet (parked ones not counted).
int TsLeftBehindJobs();

// Called by a job on its own thread before it blocks on iSocket (a socket it holds) in a call
// that may never return and would spin once the peer closes. If the stop leaves the job while
// it still runs, the socket is parked: the job's thread, interrupted by a signal, puts a socket
// that never delivers anything in its place under the same number and closes the connection.
// The job then sleeps for ever in that call, holding its data, and counts as parked.
void TsParkOnLeave(int iSocket);
// Jobs parked for good.
int TsParkedJobs();

// host:port as an IPv4 address: a numeric address at once, a name through the installed
// resolver on a leavable thread. False with the reason in strError, also when stopped.
bool TsResolveHost(const std::string& strHost, uint16_t uPort, const std::function<bool()>& isStopping,
                   sockaddr_in& address, std::string& strError);
// The same on the calling thread, for a job that runs on a leavable thread already.
bool TsResolveHostHere(TsHostResolver& resolver, const std::string& strHost, uint16_t uPort, sockaddr_in& address,
                       std::string& strError);
