#include "TsRtmpPusher.h"

#include "TsEncodedFrameParse.h"
#include "TsLog.h"
#include "TsTime.h"

#include <librtmp/rtmp.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace {

constexpr int kLinkTimeoutSeconds = 30;
constexpr int kSocketBufferBytes = 65536;
constexpr int kPollSliceMs = 50;

void IgnoreSigpipe()
{
    // librtmp writes with plain send(): a peer that went away must give EPIPE, not kill us.
    static std::once_flag once;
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

bool SameBytes(const std::vector<uint8_t>& stored, const uint8_t* p, int32_t n)
{
    return static_cast<int32_t>(stored.size()) == n && n > 0 && std::memcmp(stored.data(), p, n) == 0;
}

}  // namespace

void TsRtmpPusher::RtmpDeleter::operator()(RTMP* r) const
{
    RTMP_Close(r);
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
        std::lock_guard<std::mutex> lock(m_socketMutex);
        if (m_iSocket >= 0)
            ::close(m_iSocket);
        m_iSocket = -1;
    }
    // After our own Abort the socket is shut: the stream's goodbye could only fail (and librtmp
    // would log that failure), so the handle is freed without it.
    if (m_pRtmp && m_bAborted)
        m_pRtmp->m_stream_id = 0;
    m_pRtmp.reset();
    m_sps.clear();
    m_pps.clear();
    m_audioConfig.clear();
    m_bAvcHeaderSent = false;
    m_bAacHeaderSent = false;
}

void TsRtmpPusher::Abort()
{
    std::lock_guard<std::mutex> lock(m_socketMutex);
    m_bAborted = true;
    if (m_iSocket >= 0)
        ::shutdown(m_iSocket, SHUT_RDWR);
}

int32_t TsRtmpPusher::Connect(const std::string& strUrl)
{
    Close();
    if (m_bAborted)
        return kFailed;
    m_url.assign(strUrl.begin(), strUrl.end());
    m_url.push_back('\0');

    m_pRtmp.reset(RTMP_Alloc());
    if (!m_pRtmp)
        return kFailed;
    RTMP* r = m_pRtmp.get();
    RTMP_Init(r);
    r->Link.timeout = kLinkTimeoutSeconds;
    if (!RTMP_SetupURL(r, m_url.data()))
        return kFailed;
    RTMP_EnableWrite(r);

    if ((r->Link.protocol & (RTMP_FEATURE_HTTP | RTMP_FEATURE_SSL)) == 0 && r->Link.socksport == 0) {
        if (ConnectSocket() != kOk)
            return kFailed;
        r->m_bSendCounter = TRUE;
        if (!RTMP_Connect1(r, nullptr))
            return kFailed;
    } else {
        // Tunnelled and encrypted links keep librtmp's own connect.
        if (!RTMP_Connect(r, nullptr))
            return kFailed;
        std::lock_guard<std::mutex> lock(m_socketMutex);
        m_iSocket = ::fcntl(r->m_sb.sb_socket, F_DUPFD_CLOEXEC, 0);
        if (m_bAborted)
            return kFailed;
    }
    m_iNoDelayPending = 1;
    if (!RTMP_ConnectStream(r, 0))
        return kFailed;
    return kOk;
}

int32_t TsRtmpPusher::ConnectSocket()
{
    RTMP* r = m_pRtmp.get();
    const std::string host(r->Link.hostname.av_val, r->Link.hostname.av_len);
    const std::string port = std::to_string(r->Link.port ? r->Link.port : 1935);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int gai = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (gai != 0 || !found) {
        TS_LOG_WARNING("cannot resolve %s: %s", host.c_str(), gai_strerror(gai));
        return kFailed;
    }
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> addresses(found, ::freeaddrinfo);

    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return kFailed;
    struct FdGuard {
        int fd;
        ~FdGuard()
        {
            if (fd >= 0)
                ::close(fd);
        }
    } guard{fd};

    if (::connect(fd, addresses->ai_addr, addresses->ai_addrlen) != 0) {
        if (errno != EINPROGRESS) {
            TS_LOG_WARNING("connect to %s:%s failed: %s", host.c_str(), port.c_str(), strerror(errno));
            return kFailed;
        }
        const int64_t deadline = GetTimeMs() + m_iConnectTimeoutMs;
        for (;;) {
            if (m_bAborted)
                return kFailed;
            const int64_t left = deadline - GetTimeMs();
            if (left <= 0) {
                TS_LOG_WARNING("connect to %s:%s timed out after %d ms", host.c_str(), port.c_str(),
                               m_iConnectTimeoutMs);
                return kFailed;
            }
            pollfd pfd{fd, POLLOUT, 0};
            int n = ::poll(&pfd, 1, static_cast<int>(left < kPollSliceMs ? left : kPollSliceMs));
            if (n < 0 && errno != EINTR)
                return kFailed;
            if (n > 0)
                break;
        }
        int err = 0;
        socklen_t len = sizeof(err);
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
            TS_LOG_WARNING("connect to %s:%s failed: %s", host.c_str(), port.c_str(), strerror(err));
            return kFailed;
        }
    }

    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    timeval tv{kLinkTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    int buffer = kSocketBufferBytes;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof(buffer));
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));

    std::lock_guard<std::mutex> lock(m_socketMutex);
    if (m_bAborted)
        return kFailed;
    m_iSocket = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    r->m_sb.sb_socket = fd;  // librtmp closes it from here on, also by itself after a failed send
    guard.fd = -1;
    return kOk;
}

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
    packet.m_headerType = RTMP_PACKET_SIZE_LARGE;
    packet.m_packetType = static_cast<uint8_t>(iType);
    packet.m_nChannel = iType == RTMP_PACKET_TYPE_VIDEO ? 0x04 : 0x05;
    packet.m_nTimeStamp = uTime;
    packet.m_hasAbsTimestamp = 0;
    packet.m_nInfoField2 = r->m_stream_id;
    // librtmp writes chunk headers in front of the body, hence the header room in m_body.
    packet.m_body = reinterpret_cast<char*>(m_body.data() + RTMP_MAX_HEADER_SIZE);
    packet.m_nBodySize = static_cast<uint32_t>(iBodyLength);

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
    m_audioConfig.assign(pConfig, pConfig + iLength);
    m_bAacHeaderSent = true;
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
    if (!SameBytes(m_audioConfig, config, 2)) {
        if (!m_pRtmp)
            return kFailed;
        if (SendAacSequenceHeader(config, 2, uTime) != kOk)
            return kFailed;
    }
    if (!m_bAacHeaderSent)
        return kOk;
    static const uint8_t kPrefix[2] = {0xAF, 0x01};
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

    const int32_t bodyLength = iSpsLength + iPpsLength + 16;
    uint8_t* b = PrepareBody(bodyLength);
    b[0] = 0x17;
    b[1] = 0x00;
    b[2] = b[3] = b[4] = 0x00;
    b[5] = 0x01;
    b[6] = pSps[1];
    b[7] = pSps[2];
    b[8] = pSps[3];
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
        int32_t result = SendAvcSequenceHeader(sps, spsLength, pps, ppsLength, uTime);
        if (result != kOk)
            return result;
    }
    if (!m_bAvcHeaderSent)
        return kOk;  // nothing decodable before the parameter sets of this connection
    if (!firstSlice)
        return kBadInput;

    // Each NAL unit from the first slice on travels with its own 4-byte length.
    uint8_t* b = PrepareBody(bodyLength);
    b[0] = bKeyFrame ? 0x17 : 0x27;
    b[1] = 0x01;
    b[2] = b[3] = b[4] = 0x00;
    uint8_t* p = b + 5;
    TsNalReader copier(firstSlice - 3, iLength - static_cast<int32_t>(firstSlice - 3 - pData));
    while (copier.Next(unit)) {
        PutBe32(p, static_cast<uint32_t>(unit.iLength));
        std::memcpy(p + 4, unit.pData, unit.iLength);
        p += 4 + unit.iLength;
    }
    return SendBody(RTMP_PACKET_TYPE_VIDEO, bodyLength, uTime);
}
