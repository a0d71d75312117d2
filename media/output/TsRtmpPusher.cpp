/*
 * Opens an RTMP publishing connection and turns each encoded frame into one FLV-style message on
 * it. Connect sets up a librtmp handle, reaches the server directly or through a proxy, and starts
 * the stream; the handle and its URL bytes then belong to the pusher until Close. The frame
 * senders put out a sequence header when the connection needs one, assemble the body in the shared
 * buffer m_body and pass it to SendBody. Abort and Drop work from other threads through m_iSocket,
 * a duplicate descriptor guarded by m_socketMutex.
 */
#include "TsRtmpPusher.h"

#include "TsEncodedFrameParse.h"
#include "TsRtmpConnector.h"
#include "TsLog.h"
#include "TsTime.h"

#include <librtmp/rtmp.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kLinkTimeoutSeconds = 30;
constexpr int kSocketBufferBytes = 65536;
// The connect wait looks at the abort flag between polls, so this is about the longest an Abort
// goes unnoticed there.
constexpr int kPollSliceMs = 50;

void IgnoreSigpipe()
{
    // librtmp writes with plain send(): a peer that went away must give EPIPE, not kill us.
    static std::once_flag once;
    // The signal disposition belongs to the whole process, so setting it once serves every pusher.
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

void PutBe16(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

void PutBe32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// librtmp percent-decodes the stream name it publishes, query included. The query of a push
// address is a signed token that the server decodes itself (a CDN's "?auth_key=..."), so its
// '%' are escaped here to reach the server as written. Options after a space are librtmp's own.
std::string KeepQueryAsWritten(const std::string& strUrl)
{
    if (strUrl.find('%') == std::string::npos)
        return strUrl;
    const size_t optionsAt = strUrl.find(' ');
    const std::string address = strUrl.substr(0, optionsAt);
    int protocol = 0;
    AVal host{};
    AVal playpath{};
    AVal app{};
    unsigned int port = 0;
    if (!RTMP_ParseURL(address.c_str(), &protocol, &host, &port, &playpath, &app))
        return strUrl;
    std::free(playpath.av_val);
    if (!app.av_val)
        return strUrl;
    // ParseURL leaves app pointing into address, so pointer arithmetic gives the offset where the
    // application name ends. The search for '?' starts there, and a '%' before the query stays as
    // it is.
    const size_t nameAt = static_cast<size_t>(app.av_val - address.c_str()) + static_cast<size_t>(app.av_len);
    const size_t queryAt = address.find('?', nameAt);
    if (queryAt == std::string::npos || address.find('%', queryAt) == std::string::npos)
        return strUrl;
    std::string escaped = address.substr(0, queryAt);
    // "live/cam?k=a%2Fb" becomes "live/cam?k=a%252Fb"; librtmp decodes "%25" to '%', and the
    // server receives "a%2Fb" again.
    for (size_t i = queryAt; i < address.size(); ++i)
        escaped += address[i] == '%' ? std::string("%25") : std::string(1, address[i]);
    if (optionsAt != std::string::npos)
        escaped += strUrl.substr(optionsAt);
    return escaped;
}

// An empty stored vector never matches, so after Close has cleared the stored sets the next header
// counts as new.
bool SameBytes(const std::vector<uint8_t>& stored, const uint8_t* p, int32_t n)
{
    return static_cast<int32_t>(stored.size()) == n && n > 0 && std::memcmp(stored.data(), p, n) == 0;
}

}  // namespace

void TsRtmpPusher::RtmpDeleter::operator()(RTMP* r) const
{
    RTMP_Close(r);
    // librtmp copies the proxy's host name out of the URL when it sets the proxy port, and
    // never frees the copy.
    if (r->Link.socksport != 0)
        std::free(r->Link.sockshost.av_val);
    RTMP_Free(r);
}

TsRtmpPusher::TsRtmpPusher()
{
    IgnoreSigpipe();
}

TsRtmpPusher::~TsRtmpPusher()
{
    Close();
}

void TsRtmpPusher::Close()
{
    {
        // Closing and forgetting the descriptor under the lock keeps Abort and Drop from shutting
        // down a number that the system has since given to something else.
        std::lock_guard<std::mutex> lock(m_socketMutex);
        if (m_iSocket >= 0)
            ::close(m_iSocket);
        m_iSocket = -1;
    }
    // After our own Abort the socket is shut: the stream's goodbye could only fail (and librtmp
    // would log that failure), so the handle is freed without it.
    if (m_pRtmp && m_bAborted)
        m_pRtmp->m_stream_id = 0;
    // Freeing the handle runs RTMP_Close, which may still read the URL and write to the server, so
    // m_url must stay untouched until this is done.
    m_pRtmp.reset();
    m_sps.clear();
    m_pps.clear();
    m_audioConfig.clear();
    m_bAvcHeaderSent = false;
    m_bAacHeaderSent = false;
}

// The flag is set under the same lock that WatchSocket takes: either this call finds the socket,
// or WatchSocket finds the flag. shutdown acts on the connection itself, so it also ends calls
// blocked on librtmp's own descriptor. Nothing clears the flag again.
void TsRtmpPusher::Abort()
{
    std::lock_guard<std::mutex> lock(m_socketMutex);
    m_bAborted = true;
    if (m_iSocket >= 0)
        ::shutdown(m_iSocket, SHUT_RDWR);
}

void TsRtmpPusher::Drop()
{
    std::lock_guard<std::mutex> lock(m_socketMutex);
    if (m_iSocket >= 0)
        ::shutdown(m_iSocket, SHUT_RDWR);
}

int32_t TsRtmpPusher::Connect(const std::string& strUrl)
{
    Close();
    if (IsAborted())
        return kFailed;
    // Shared because a connect thread left behind may go on using the link after this call has
    // returned.
    auto link = std::make_shared<Link>();
    const std::string url = KeepQueryAsWritten(strUrl);
    // RTMP_SetupURL takes a writable, NUL-terminated string and keeps pointers into it, hence an
    // own copy with the terminator added.
    link->url.assign(url.begin(), url.end());
    link->url.push_back('\0');
    link->rtmp.reset(RTMP_Alloc());
    if (!link->rtmp)
        return kFailed;
    RTMP* r = link->rtmp.get();
    RTMP_Init(r);
    r->Link.timeout = kLinkTimeoutSeconds;
    if (!RTMP_SetupURL(r, link->url.data()))
        return kFailed;
    // Marks the link as publishing; librtmp needs this before the connection is made.
    RTMP_EnableWrite(r);

    int32_t result = kFailed;
    if (r->Link.socksport != 0) {
        result = ConnectThroughProxy(link);
    } else {
        const int fd = OpenSocket(*r);
        if (fd < 0)
            return kFailed;
        r->m_sb.sb_socket = fd;  // librtmp closes it from here on, also by itself after a failed send
        // RTMP_Connect would set this between its two halves; as only RTMP_Connect1 is called
        // here, it is set by hand.
        r->m_bSendCounter = TRUE;
        if (r->Link.protocol & RTMP_FEATURE_HTTP) {
            // librtmp reads the tunnel's answer to its opening request until it has one, also
            // from a closed connection (a spin), so nothing can end that wait: a stop leaves it
            // behind with its socket parked, which closes the connection and lets the thread
            // sleep for ever in that read, owning the link (TsParkOnLeave).
            result = ConnectOnWorker(link, [fd](Link& l) {
                TsParkOnLeave(fd);
                l.bConnected = RTMP_Connect1(l.rtmp.get(), nullptr) != 0;
            });
        } else {
            // TLS and the RTMP handshake on our socket, which Abort shuts down.
            Adopt(*link);
            // The socket is registered before the handshake begins, so an Abort during the
            // handshake can already reach it.
            result = WatchSocket(fd) && RTMP_Connect1(m_pRtmp.get(), nullptr) ? kOk : kFailed;
        }
    }
    if (result != kOk)
        return kFailed;
    m_iNoDelayPending = 1;
    if (!RTMP_ConnectStream(m_pRtmp.get(), 0))
        return kFailed;
    return kOk;
}

void TsRtmpPusher::Adopt(Link& link)
{
    // Moving a vector hands over its buffer without relocating the bytes, so the handle's pointers
    // into the URL stay valid. A std::string could not promise that for short text.
    m_url = std::move(link.url);
    m_pRtmp = std::move(link.rtmp);
}

int32_t TsRtmpPusher::ConnectOnWorker(const std::shared_ptr<Link>& link, std::function<void(Link&)> connect)
{
    const bool ended = TsRunLeavable([link, connect = std::move(connect)] { connect(*link); },
                                     [this] { return IsAborted(); });
    if (!ended)
        return kFailed;
    // The link's results are read only after the thread has ended; one left behind may still be
    // writing them.
    if (!link->bConnected) {
        if (!link->strError.empty())
            TS_LOG_WARNING("%s", link->strError.c_str());
        return kFailed;
    }
    Adopt(*link);
    return WatchSocket(m_pRtmp->m_sb.sb_socket) ? kOk : kFailed;
}

int32_t TsRtmpPusher::ConnectThroughProxy(const std::shared_ptr<Link>& link)
{
    // librtmp makes the socket and talks to the proxy itself, out of Abort's reach.
    const RTMP* r = link->rtmp.get();
    // An AVal carries a length and need not end in NUL. The copies also let the connect thread
    // work without touching the pusher.
    const std::string proxy(r->Link.sockshost.av_val, r->Link.sockshost.av_len);
    const uint16_t proxyPort = r->Link.socksport;
    std::shared_ptr<TsHostResolver> resolver = TsGetHostResolver();
    return ConnectOnWorker(link, [proxy, proxyPort, resolver](Link& l) {
        sockaddr_in address{};
        std::string error;
        if (!TsResolveHostHere(*resolver, proxy, proxyPort, address, error)) {
            l.strError = "cannot resolve the proxy " + proxy + ": " + error;
            return;
        }
        RTMP* rtmp = l.rtmp.get();
        // This half makes the TCP connection to the proxy and negotiates SOCKS; the RTMP handshake
        // follows in RTMP_Connect1.
        if (!RTMP_Connect0(rtmp, reinterpret_cast<sockaddr*>(&address))) {
            l.strError = "no connection through the proxy " + proxy;
            return;
        }
        rtmp->m_bSendCounter = TRUE;
        if (rtmp->Link.protocol & RTMP_FEATURE_HTTP)
            TsParkOnLeave(rtmp->m_sb.sb_socket);  // the same endless wait as without a proxy
        l.bConnected = RTMP_Connect1(rtmp, nullptr) != 0;
    });
}

bool TsRtmpPusher::WatchSocket(int iSocket)
{
    std::lock_guard<std::mutex> lock(m_socketMutex);
    // The duplicate refers to the same connection but has its own number, which stays ours when
    // librtmp closes its descriptor.
    m_iSocket = ::fcntl(iSocket, F_DUPFD_CLOEXEC, 0);
    if (!IsAborted())
        return true;
    // The stop came while the connection was being made: nothing more goes out on it.
    if (m_iSocket >= 0)
        ::shutdown(m_iSocket, SHUT_RDWR);
    return false;
}

int TsRtmpPusher::OpenSocket(const RTMP& r)
{
    const std::string host(r.Link.hostname.av_val, r.Link.hostname.av_len);
    const unsigned port = r.Link.port ? r.Link.port : 1935;
    sockaddr_in address{};
    std::string error;
    if (!TsResolveHost(host, static_cast<uint16_t>(port), [this] { return IsAborted(); }, address, error)) {
        if (!IsAborted())
            TS_LOG_WARNING("cannot resolve %s: %s", host.c_str(), error.c_str());
        return -1;
    }

    // Non-blocking for the connect only, so that the wait can be cut into slices with abort checks
    // in between.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    // Closes the socket on each early return below; setting guard.fd to -1 at the end hands the
    // socket to the caller instead.
    struct FdGuard {
        int fd;
        ~FdGuard()
        {
            if (fd >= 0)
                ::close(fd);
        }
    } guard{fd};

    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        if (errno != EINPROGRESS) {
            TS_LOG_WARNING("connect to %s:%u failed: %s", host.c_str(), port, strerror(errno));
            return -1;
        }
        const int64_t deadline = GetTimeMs() + m_iConnectTimeoutMs;
        for (;;) {
            if (IsAborted())
                return -1;
            // The time left is computed afresh on each round, so interrupted polls do not extend
            // the limit. With 5000 ms left the poll lasts 50 ms, with 20 left it lasts 20.
            const int64_t left = deadline - GetTimeMs();
            if (left <= 0) {
                TS_LOG_WARNING("connect to %s:%u timed out after %d ms", host.c_str(), port, m_iConnectTimeoutMs);
                return -1;
            }
            pollfd pfd{fd, POLLOUT, 0};
            int n = ::poll(&pfd, 1, static_cast<int>(left < kPollSliceMs ? left : kPollSliceMs));
            if (n < 0 && errno != EINTR)
                return -1;
            if (n > 0)
                break;
        }
        // poll also reports a refused connection as ready, so only SO_ERROR tells success from
        // failure.
        int err = 0;
        socklen_t len = sizeof(err);
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
            TS_LOG_WARNING("connect to %s:%u failed: %s", host.c_str(), port, strerror(err));
            return -1;
        }
    }

    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // The socket is blocking again for librtmp; these limits keep a single read or write from
    // waiting for ever on a silent peer.
    timeval tv{kLinkTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    int buffer = kSocketBufferBytes;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof(buffer));
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    guard.fd = -1;
    return fd;
}

// Returns where the body starts, after the header room. The buffer only grows, and growing may
// move it, so a pointer from an earlier call must not be used after this one. The next message
// overwrites the contents.
uint8_t* TsRtmpPusher::PrepareBody(int32_t iBodyLength)
{
    const size_t need = RTMP_MAX_HEADER_SIZE + static_cast<size_t>(iBodyLength);
    if (m_body.size() < need)
        m_body.resize(need);
    return m_body.data() + RTMP_MAX_HEADER_SIZE;
}

int32_t TsRtmpPusher::SendBody(int32_t iType, int32_t iBodyLength, uint32_t uTime)
{
    RTMP* r = m_pRtmp.get();
    if (!r || m_bAborted)
        return kFailed;
    RTMPPacket packet;
    RTMPPacket_Reset(&packet);
    // The large header carries the full timestamp and stream id, so a message does not depend on
    // the one before it, even after frames were dropped.
    packet.m_headerType = RTMP_PACKET_SIZE_LARGE;
    packet.m_packetType = static_cast<uint8_t>(iType);
    packet.m_nChannel = iType == RTMP_PACKET_TYPE_VIDEO ? 0x04 : 0x05;
    packet.m_nTimeStamp = uTime;
    packet.m_hasAbsTimestamp = 0;
    packet.m_nInfoField2 = r->m_stream_id;
    // librtmp writes chunk headers in front of the body, hence the header room in m_body.
    packet.m_body = reinterpret_cast<char*>(m_body.data() + RTMP_MAX_HEADER_SIZE);
    packet.m_nBodySize = static_cast<uint32_t>(iBodyLength);

    // Runs once per connection, before its first message. The value passed is 0, so TCP_NODELAY,
    // switched on in OpenSocket for the handshake, goes off and small writes may be gathered.
    if (m_iNoDelayPending == 1) {
        m_iNoDelayPending = 0;
        int value = m_iNoDelayPending;
        ::setsockopt(r->m_sb.sb_socket, IPPROTO_TCP, TCP_NODELAY, &value, sizeof(value));
    }
    return RTMP_SendPacket(r, &packet, FALSE) ? kOk : kFailed;
}

int32_t TsRtmpPusher::SendPacket(int32_t iType, const uint8_t* pPrefix, int32_t iPrefixLength,
                                 const uint8_t* pPayload, int32_t iPayloadLength, uint32_t uTime)
{
    if (!m_pRtmp)
        return kFailed;
    // A null pointer or a negative length counts as an empty part. Neither part may lie in m_body,
    // which PrepareBody can move.
    if (!pPrefix || iPrefixLength < 0)
        iPrefixLength = 0;
    if (!pPayload || iPayloadLength < 0)
        iPayloadLength = 0;
    uint8_t* body = PrepareBody(iPrefixLength + iPayloadLength);
    if (iPrefixLength)
        std::memcpy(body, pPrefix, iPrefixLength);
    if (iPayloadLength)
        std::memcpy(body + iPrefixLength, pPayload, iPayloadLength);
    return SendBody(iType, iPrefixLength + iPayloadLength, uTime);
}

int32_t TsRtmpPusher::SendAacSequenceHeader(const uint8_t* pConfig, int32_t iLength, uint32_t uTime)
{
    if (!pConfig || iLength <= 0)
        return kBadInput;
    if (SameBytes(m_audioConfig, pConfig, iLength))
        return kOk;
    // Remembered before the send. If that fails, the result asks for a reconnect, and the Close at
    // the start of Connect forgets the config, so it goes out again.
    m_audioConfig.assign(pConfig, pConfig + iLength);
    m_bAacHeaderSent = true;
    // 0xAF is the FLV sound tag for AAC (format 10, with rate, size and channel bits all set); the
    // second byte is 0 for the config and 1 for a raw frame.
    static const uint8_t kPrefix[2] = {0xAF, 0x00};
    return SendPacket(RTMP_PACKET_TYPE_AUDIO, kPrefix, 2, pConfig, iLength, uTime);
}

int32_t TsRtmpPusher::SendAudioFrame(const uint8_t* pData, int32_t iLength, uint32_t uTime)
{
    TsAdtsHeader adts;
    if (!ParseAdtsHeader(pData, iLength, adts))
        return kBadInput;
    uint8_t config[2];
    MakeAudioSpecificConfig(adts.iObjectType, adts.iFrequencyIndex, adts.iChannelConfig, config);
    // The config is derived from every frame, so a change of sample rate or channels in mid-stream
    // sends a new header before the first frame that needs it.
    if (!SameBytes(m_audioConfig, config, 2)) {
        if (!m_pRtmp)
            return kFailed;
        if (SendAacSequenceHeader(config, 2, uTime) != kOk)
            return kFailed;
    }
    if (!m_bAacHeaderSent)
        return kOk;
    static const uint8_t kPrefix[2] = {0xAF, 0x01};
    // The ADTS header is left out, as the sequence header already carries its facts: 307 bytes
    // with a 7-byte header give 300 of payload and a 302-byte body.
    return SendPacket(RTMP_PACKET_TYPE_AUDIO, kPrefix, 2, pData + adts.iHeaderLength, iLength - adts.iHeaderLength,
                      uTime);
}

int32_t TsRtmpPusher::SendAvcSequenceHeader(const uint8_t* pSps, int32_t iSpsLength, const uint8_t* pPps,
                                            int32_t iPpsLength, uint32_t uTime)
{
    // The record copies profile, compatibility and level from SPS bytes 1 to 3; lengths are 16-bit.
    if (!pSps || !pPps || iSpsLength < 4 || iPpsLength < 1 || iSpsLength > 0xFFFF || iPpsLength > 0xFFFF)
        return kBadInput;
    if (SameBytes(m_sps, pSps, iSpsLength) && SameBytes(m_pps, pPps, iPpsLength))
        return kOk;
    m_sps.assign(pSps, pSps + iSpsLength);
    m_pps.assign(pPps, pPps + iPpsLength);
    m_bAvcHeaderSent = true;

    // The 16 fixed bytes are 5 of tag header, 6 up to the SPS count, 2 of SPS length, 1 of PPS
    // count and 2 of PPS length. An SPS of 25 bytes and a PPS of 4 give 45.
    const int32_t bodyLength = iSpsLength + iPpsLength + 16;
    uint8_t* b = PrepareBody(bodyLength);
    b[0] = 0x17;
    b[1] = 0x00;
    b[2] = b[3] = b[4] = 0x00;
    b[5] = 0x01;
    b[6] = pSps[1];
    b[7] = pSps[2];
    b[8] = pSps[3];
    // The low two bits, 3, declare NAL lengths of 4 bytes, which SendVideoFrame must then write.
    // The low five bits of 0xE1 announce one SPS.
    b[9] = 0xFF;
    b[10] = 0xE1;
    PutBe16(b + 11, static_cast<uint32_t>(iSpsLength));
    std::memcpy(b + 13, pSps, iSpsLength);
    uint8_t* p = b + 13 + iSpsLength;
    p[0] = 0x01;
    PutBe16(p + 1, static_cast<uint32_t>(iPpsLength));
    std::memcpy(p + 3, pPps, iPpsLength);
    return SendBody(RTMP_PACKET_TYPE_VIDEO, bodyLength, uTime);
}

// Goes over the NAL units twice: first to find the parameter sets and the first slice and to add
// up the body size, then to copy. Units before the first slice are not put in the picture message.
int32_t TsRtmpPusher::SendVideoFrame(const uint8_t* pData, int32_t iLength, bool bKeyFrame, uint32_t uTime)
{
    if (!BeginsWithLongStartCode(pData, iLength))
        return kBadInput;

    TsNalReader reader(pData, iLength);
    TsNalUnit unit;
    const uint8_t* sps = nullptr;
    const uint8_t* pps = nullptr;
    int32_t spsLength = 0;
    int32_t ppsLength = 0;
    const uint8_t* firstSlice = nullptr;
    // Starts at the 5-byte tag header; each unit adds its 4-byte length and its data, so a single
    // slice of 1000 bytes makes 1009.
    int32_t bodyLength = 5;
    while (reader.Next(unit)) {
        if (!firstSlice) {
            if (unit.iType == 7) {
                sps = unit.pData;
                spsLength = unit.iLength;
            } else if (unit.iType == 8) {
                pps = unit.pData;
                ppsLength = unit.iLength;
            } else if (IsSliceNal(unit.iType)) {
                firstSlice = unit.pData;
            }
        }
        if (firstSlice)
            bodyLength += 4 + unit.iLength;
    }
    if (sps && pps && !m_bAvcHeaderSent) {
        // This builds its message in m_body too, so it has to be sent before the picture's body is
        // prepared there.
        int32_t result = SendAvcSequenceHeader(sps, spsLength, pps, ppsLength, uTime);
        if (result != kOk)
            return result;
    }
    if (!m_bAvcHeaderSent)
        return kOk;  // nothing decodable before the parameter sets of this connection
    // A frame with parameter sets but no slice ends here after its header has gone out; the
    // connection stays usable.
    if (!firstSlice)
        return kBadInput;

    // Each NAL unit from the first slice on travels with its own 4-byte length.
    uint8_t* b = PrepareBody(bodyLength);
    // The high digit is 1 for a key picture and 2 for others, the low 7 means AVC. The next byte,
    // 1, marks NAL units, and the zero composition offset means display time equals decode time.
    b[0] = bKeyFrame ? 0x17 : 0x27;
    b[1] = 0x01;
    b[2] = b[3] = b[4] = 0x00;
    uint8_t* p = b + 5;
    // Steps back over the 00 00 01 before the slice, which a 4-byte start code ends with too, so
    // the reader finds that unit first. With the slice data at offset 40 of 1040 bytes, it reads
    // 1003 from offset 37.
    TsNalReader copier(firstSlice - 3, iLength - static_cast<int32_t>(firstSlice - 3 - pData));
    // This pass must yield the same units that were counted above, since the buffer was sized from
    // that count.
    while (copier.Next(unit)) {
        PutBe32(p, static_cast<uint32_t>(unit.iLength));
        std::memcpy(p + 4, unit.pData, unit.iLength);
        p += 4 + unit.iLength;
    }
    return SendBody(RTMP_PACKET_TYPE_VIDEO, bodyLength, uTime);
}
