#pragma once
// Fixtures for the output tests: encoded H.264 and AAC made with the ffmpeg command line and
// split into frames here, an nginx RTMP ingest run from a private configuration, and ffprobe
// readers for what the outputs produce.
#include "FrameHolder.h"
#include "TestSupport.h"
#include "TsEncodedFrameParse.h"

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace outtest {

struct ProcessResult {
    bool finished = false;
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};
ProcessResult RunProcess(const QString& program, const QStringList& args, int timeoutMs = tstest::kProcessWaitMs);

QByteArray ReadFile(const QString& path);

// Annex B access units, each starting at a 4-byte start code; key when it holds an IDR slice.
struct EncodedPicture {
    QByteArray bytes;
    bool key = false;
};
std::vector<EncodedPicture> SplitAccessUnits(const QByteArray& stream);
// The SPS and PPS of an Annex B picture, pointing into it (the last of each; null pData when
// it has none).
struct ParameterSets {
    TsNalUnit sps;
    TsNalUnit pps;
};
ParameterSets FindParameterSets(const QByteArray& picture);
std::vector<QByteArray> SplitAdtsFrames(const QByteArray& stream);

// Encoded test media: 320x240, 25 fps, a key picture every second, no B pictures; AAC-LC
// stereo at the given rate (none when sampleRate is 0).
struct EncodedMedia {
    std::vector<EncodedPicture> pictures;
    std::vector<QByteArray> sounds;
    int fps = 25;
    int sampleRate = 48000;
};
bool MakeEncodedMedia(const QString& dir, double seconds, int sampleRate, EncodedMedia& media);

// A suite over one set of encoded media (4 s, 48 kHz sound) made once for all its tests;
// every test first asserts that it was made: 100 pictures, the first a key picture.
class EncodedMediaTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;

    static std::unique_ptr<QTemporaryDir> s_dir;
    static std::unique_ptr<EncodedMedia> s_media;
    static bool s_ok;
};

FrameHolderPtr MakeFrame(int type, const QByteArray& bytes, int64_t timestamp, bool key);

// Pictures [firstPicture, firstPicture + pictureCount) stamped base + i * 1000 / fps, with the
// sound frames of that span (frame j stamped base + j * 1024000 / rate) placed before the first
// picture that is not earlier, as the encoder releases them.
std::vector<FrameHolderPtr> Interleave(const EncodedMedia& media, int64_t base, size_t firstPicture = 0,
                                       size_t pictureCount = SIZE_MAX);

// nginx with the RTMP module on 127.0.0.1:port; application "live" records every publish to
// <dir>/rec as an FLV file of its own.
class NginxRtmp {
public:
    explicit NginxRtmp(const QString& dir);
    ~NginxRtmp();
    // Before Start: more directives for application "live" (e.g. on_publish).
    void SetApplicationExtra(const QString& directives) { m_applicationExtra = directives; }
    // Before Start: the port to listen on (a free one is chosen otherwise).
    void SetPort(int port) { m_port = port; }
    bool Start();
    void Kill();   // SIGKILL, as a crash
    void Stop();   // graceful
    // SIGSTOP and SIGCONT: a server that stops reading, with its connections open.
    void Pause();
    void Resume();
    int port() const { return m_port; }
    QString url(const QString& stream = "test") const;
    QString recordDir() const { return m_dir + "/rec"; }
    QStringList Recordings() const;  // oldest first
    // True once the server holds no connection any more: it has read every stream sent to it to
    // its end and closed it, so what it records of them is written.
    bool SessionsEnded() const;

private:
    QString m_dir;
    QString m_applicationExtra;
    int m_port = 0;
    qint64 m_pid = -1;
};

struct ProbePacket {
    int stream = -1;
    std::string codecType;  // "video" / "audio"
    double dts = 0;
    double pts = 0;
    bool key = false;
    int size = 0;  // bytes
};
// ffprobe -show_packets of a file or URL.
std::vector<ProbePacket> ProbePackets(const QString& input);
// ffprobe -show_streams as key=value lines of each stream.
std::vector<std::map<std::string, std::string>> ProbeStreams(const QString& input);
// Text ffmpeg prints at -v error while decoding the whole input; empty when clean.
QString DecodeErrors(const QString& input);

}  // namespace outtest
