#pragma once
// Publishes encoded frames to an RTMP ingest server through librtmp: one RTMP message per
// frame with an FLV tag body. AAC frames arrive with their ADTS header, from which the AAC
// sequence header is derived; H.264 pictures arrive in Annex B form, and the SPS and PPS of a
// key picture make the AVC sequence header. Both headers are sent again after every connect.
//
// Thread rule: one thread (the send thread) calls everything except Abort, which any thread
// may call to end a blocked look-up, connect, handshake or send at once; an aborted pusher
// stays closed. The look-up of a host name runs on a thread that Abort leaves behind
// (TsRtmpConnector.h); the socket is ours (so Abort shuts it down) except through a SOCKS proxy,
// where librtmp makes it itself. That connect, and the opening of an HTTP tunnel, which librtmp
// waits for without end, also run on a thread that Abort leaves behind; a tunnel left behind
// has its socket parked, so that its thread sleeps for ever instead of holding the connection
// or spinning on it once the peer closes.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct RTMP;

class TsRtmpPusher {
public:
    enum Result : int32_t {
        kOk = 0,
        kFailed = -1,    // the connection is unusable: reconnect
        kBadInput = -2,  // this frame cannot be sent; the connection is fine
    };

    TsRtmpPusher();
    virtual ~TsRtmpPusher();
    TsRtmpPusher(const TsRtmpPusher&) = delete;
    TsRtmpPusher& operator=(const TsRtmpPusher&) = delete;

    int32_t Connect(const std::string& strUrl);
    void Close();
    void Abort();
    // From any thread: ends the current connection at once (a send blocked on a server that
    // stopped reading fails); unlike Abort, the pusher may connect again.
    void Drop();
    // Time allowed for the TCP connection to be made (not through a proxy); the handshake then
    // runs under the socket's own 30 s time-outs (and Abort).
    void SetConnectTimeoutMs(int32_t iMs) { m_iConnectTimeoutMs = iMs; }

    int32_t SendAudioFrame(const uint8_t* pData, int32_t iLength, uint32_t uTime);
    int32_t SendVideoFrame(const uint8_t* pData, int32_t iLength, bool bKeyFrame, uint32_t uTime);
    int32_t SendAvcSequenceHeader(const uint8_t* pSps, int32_t iSpsLength, const uint8_t* pPps, int32_t iPpsLength,
                                  uint32_t uTime);
    int32_t SendAacSequenceHeader(const uint8_t* pConfig, int32_t iLength, uint32_t uTime);
    // iType 8 sound, 9 picture; the body is prefix then payload (either may be empty).
    int32_t SendPacket(int32_t iType, const uint8_t* pPrefix, int32_t iPrefixLength, const uint8_t* pPayload,
                       int32_t iPayloadLength, uint32_t uTime);

    bool IsConnected() const { return m_pRtmp != nullptr; }

private:
    struct RtmpDeleter {
        void operator()(RTMP* r) const;
    };
    // A set-up RTMP handle with the URL bytes it points into (the handle goes first). Shared
    // with the connect thread while it connects through a proxy or opens an HTTP tunnel.
    struct Link {
        std::vector<char> url;
        std::unique_ptr<RTMP, RtmpDeleter> rtmp;
        bool bConnected = false;
        std::string strError;
    };

    bool IsAborted() const { return m_bAborted.load(); }
    // Resolves the link's host and makes the TCP connection, both ended by Abort; the socket,
    // or -1 (logged).
    int OpenSocket(const RTMP& r);
    int32_t ConnectThroughProxy(const std::shared_ptr<Link>& link);
    // Runs connect on a thread that Abort leaves behind with the link; takes the link over
    // when connect set bConnected.
    int32_t ConnectOnWorker(const std::shared_ptr<Link>& link, std::function<void(Link&)> connect);
    void Adopt(Link& link);
    // Keeps a duplicate of the connection's socket for Abort; false when aborted already.
    bool WatchSocket(int iSocket);
    // Sends the body assembled in m_body after its header room.
    int32_t SendBody(int32_t iType, int32_t iBodyLength, uint32_t uTime);
    uint8_t* PrepareBody(int32_t iBodyLength);

    std::unique_ptr<RTMP, RtmpDeleter> m_pRtmp;
    int32_t m_iNoDelayPending = 1;
    bool m_bAvcHeaderSent = false;
    bool m_bAacHeaderSent = false;
    std::vector<uint8_t> m_sps;
    std::vector<uint8_t> m_pps;
    std::vector<uint8_t> m_audioConfig;

    // librtmp keeps pointers into the URL it was set up with, so the bytes live here for as
    // long as the connection does.
    std::vector<char> m_url;
    // Header room plus the body of the message being sent; reused for every frame.
    std::vector<uint8_t> m_body;
    int32_t m_iConnectTimeoutMs = 5000;

    // A duplicate of the connection's socket, ours to shut down from Abort: librtmp closes its
    // own descriptor on a failed send, and that number may be reused at once.
    std::mutex m_socketMutex;
    int m_iSocket = -1;
    std::atomic<bool> m_bAborted{false};
};
