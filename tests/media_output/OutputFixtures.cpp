/*
 * Makes H.264 and AAC test media with ffmpeg, cuts it into pictures and sound frames, stamps them
 * as a live source would, and reads what comes out back through ffprobe and ffmpeg. RunProcess
 * carries the tool calls, while the nginx server is spawned by hand because its process must be
 * signalled and reaped. Media flows from files on disk through the two splitters into
 * EncodedMedia, and Interleave turns that into timed frames. The server object holds a port and a
 * process id, where an id of -1 means no child to signal or wait for.
 */
#include "OutputFixtures.h"

#include "TestSupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QThread>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <map>
#include <spawn.h>
#include <vector>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace outtest {

// Callers should test finished before exitCode. A program that never started leaves the defaults
// (finished false, exitCode -1, no output), and one that ran out of time has finished false but
// keeps what it printed until it was killed.
ProcessResult RunProcess(const QString& program, const QStringList& args, int timeoutMs)
{
    ProcessResult result;
    QProcess process;
    process.start(program, args);
    if (!process.waitForStarted(tstest::kProcessWaitMs))
        return result;
    result.finished = process.waitForFinished(timeoutMs);
    if (!result.finished) {
        process.kill();
        // The second wait lets the killed process be reaped, so its last output can be read and
        // QProcess is not destroyed with a running child.
        process.waitForFinished(5000);
    }
    result.exitCode = process.exitCode();
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

// A file that cannot be opened reads the same as an empty one, so callers notice it only through
// empty results further on.
QByteArray ReadFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

ParameterSets FindParameterSets(const QByteArray& picture)
{
    ParameterSets sets;
    TsNalReader reader(reinterpret_cast<const uint8_t*>(picture.constData()), picture.size());
    TsNalUnit unit;
    while (reader.Next(unit)) {
        // 7 and 8 are the H.264 NAL types of SPS and PPS. The units point into the picture's
        // bytes, so the picture must outlive the result.
        if (unit.iType == 7)
            sets.sps = unit;
        else if (unit.iType == 8)
            sets.pps = unit;
    }
    return sets;
}

// Works in two passes: the first notes where each NAL begins, the second groups NALs into
// pictures. Bytes before the first start code are dropped, and so is a last group without a slice,
// such as lone parameter sets at the end.
std::vector<EncodedPicture> SplitAccessUnits(const QByteArray& stream)
{
    const auto* d = reinterpret_cast<const uint8_t*>(stream.constData());
    const int n = stream.size();
    // Start codes with the position of their NAL header.
    struct Nal {
        int start;   // first byte of the start code
        int header;  // NAL header byte
    };
    std::vector<Nal> nals;
    // The bound leaves room for the header byte after the three-byte code, so d[nal.header] can be
    // read later without another check.
    for (int i = 0; i + 3 < n; ++i) {
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
            // A zero before 00 00 01 belongs to the start code. With 00 00 00 01 at offsets 10 to
            // 13 the match is at 11, start becomes 10 and header 14.
            int start = (i > 0 && d[i - 1] == 0) ? i - 1 : i;
            nals.push_back({start, i + 3});
            i += 2;
        }
    }
    std::vector<EncodedPicture> pictures;
    int auStart = -1;
    bool sawSlice = false;
    bool key = false;
    auto finish = [&](int end) {
        if (auStart >= 0 && sawSlice) {
            QByteArray au = stream.mid(auStart, end - auStart);
            if (au.size() >= 3 && au.at(0) == '\0' && au.at(1) == '\0' && au.at(2) == '\1')
                au.prepend('\0');  // every picture starts with a 4-byte start code
            pictures.push_back({au, key});
        }
    };
    // For SPS, PPS, IDR, P, P the first picture takes the first three NALs, because nothing is cut
    // until a slice has been seen; each P then closes the picture before it.
    for (const Nal& nal : nals) {
        // The low five bits of the header are the NAL type: 1 is a slice of a non-IDR picture, 5 a
        // slice of an IDR picture.
        const int type = d[nal.header] & 0x1F;
        const bool slice = type == 1 || type == 5;
        // The slice header begins with its first macroblock number in Exp-Golomb code, where 0 is
        // the single bit 1. A set top bit therefore means macroblock 0, and further slices of the
        // same picture stay together.
        const bool firstMb = slice && nal.header + 1 < n && (d[nal.header + 1] & 0x80);
        // A new picture begins at parameter sets, SEI or AUD after a slice, or at a slice that
        // starts at macroblock 0 after a slice.
        if (sawSlice && (!slice || firstMb)) {
            finish(nal.start);
            auStart = -1;
            sawSlice = false;
            key = false;
        }
        if (auStart < 0)
            auStart = nal.start;
        if (slice)
            sawSlice = true;
        if (type == 5)
            key = true;
    }
    // No later NAL closes the last picture, so the end of the stream does.
    finish(n);
    return pictures;
}

// Stops at the first header that does not fit or frame that is cut short, and returns the frames
// before it. Each frame keeps its ADTS header.
std::vector<QByteArray> SplitAdtsFrames(const QByteArray& stream)
{
    std::vector<QByteArray> frames;
    const auto* d = reinterpret_cast<const uint8_t*>(stream.constData());
    int pos = 0;
    while (pos + 7 <= stream.size()) {
        if (d[pos] != 0xFF || (d[pos + 1] & 0xF0) != 0xF0)
            break;
        // The frame length has 13 bits spread over three bytes and counts the header too. Bytes
        // 0x80, 0x2E, 0x7F give 0 + 368 + 3 = 371.
        const int length = ((d[pos + 3] & 0x03) << 11) | (d[pos + 4] << 3) | (d[pos + 5] >> 5);
        // A length under 7 could not hold the header, and a length of 0 would keep the loop in
        // place for ever.
        if (length < 7 || pos + length > stream.size())
            break;
        frames.push_back(stream.mid(pos, length));
        pos += length;
    }
    return frames;
}

// The files stay in dir as video.h264 and audio.aac, so a test can also hand them to a child
// process. media.fps is not set here: its default of 25 has to match the rate and key interval
// given to ffmpeg.
bool MakeEncodedMedia(const QString& dir, double seconds, int sampleRate, EncodedMedia& media)
{
    const QString h264 = dir + "/video.h264";
    const QString aac = dir + "/audio.aac";
    const QString duration = QString::number(seconds);
    // Without B pictures the decoding order is the display order, so one timestamp per picture is
    // enough. The bitstream filter gives the start codes that SplitAccessUnits looks for.
    ProcessResult r = RunProcess("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i",
                                            "testsrc=size=320x240:rate=25:duration=" + duration, "-c:v", "libx264",
                                            "-profile:v", "high", "-pix_fmt", "yuv420p", "-g", "25", "-bf", "0",
                                            "-bsf:v", "h264_mp4toannexb", "-f", "h264", h264});
    if (!r.finished || r.exitCode != 0)
        return false;
    media.pictures = SplitAccessUnits(ReadFile(h264));
    media.sampleRate = sampleRate;
    media.sounds.clear();
    if (sampleRate > 0) {
        r = RunProcess("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i",
                                  QString("sine=frequency=1000:sample_rate=%1:duration=%2").arg(sampleRate).arg(duration),
                                  "-ac", "2", "-c:a", "aac", "-b:a", "128k", "-f", "adts", aac});
        if (!r.finished || r.exitCode != 0)
            return false;
        media.sounds = SplitAdtsFrames(ReadFile(aac));
    }
    // A zero exit code alone is not enough: output that splits into nothing also counts as
    // failure.
    return !media.pictures.empty() && (sampleRate == 0 || !media.sounds.empty());
}

std::unique_ptr<QTemporaryDir> EncodedMediaTest::s_dir;
std::unique_ptr<EncodedMedia> EncodedMediaTest::s_media;
bool EncodedMediaTest::s_ok = false;

void EncodedMediaTest::SetUpTestSuite()
{
    s_dir = std::make_unique<QTemporaryDir>();
    s_media = std::make_unique<EncodedMedia>();
    // The result is only kept here; SetUp reports it, so every test of the suite fails with the
    // reason.
    s_ok = MakeEncodedMedia(s_dir->path(), 4.0, 48000, *s_media);
}

void EncodedMediaTest::TearDownTestSuite()
{
    s_media.reset();
    s_dir.reset();
    s_ok = false;
}

void EncodedMediaTest::SetUp()
{
    // This comes first because a failed assertion leaves SetUp, before pictures[0] is read from
    // media that may be empty. The 100 pictures are 4 s at 25 fps.
    ASSERT_TRUE(s_ok) << "ffmpeg could not make the test media";
    ASSERT_EQ(s_media->pictures.size(), 100u);
    ASSERT_TRUE(s_media->pictures[0].key);
}

FrameHolderPtr MakeFrame(int type, const QByteArray& bytes, int64_t timestamp, bool key)
{
    FrameHolderPtr frame = CreateFrameHolder();
    frame->iType = type;
    // The frame gets its own copy of the bytes, so it does not depend on the QByteArray staying
    // alive.
    auto* data = new uint8_t[bytes.size()];
    memcpy(data, bytes.constData(), bytes.size());
    frame->ResetData(data, bytes.size());
    frame->llTimestamp = timestamp;
    frame->bKeyFrame = key ? 1 : 0;
    return frame;
}

std::vector<FrameHolderPtr> Interleave(const EncodedMedia& media, int64_t base, size_t firstPicture,
                                       size_t pictureCount)
{
    std::vector<FrameHolderPtr> frames;
    // The count is clamped before the addition so that the default SIZE_MAX cannot wrap around.
    // With 100 pictures and firstPicture 50 the sum is 150, and the end is 100.
    const size_t endPicture = std::min(media.pictures.size(), firstPicture + std::min(pictureCount, media.pictures.size()));
    size_t sound = 0;
    for (size_t i = firstPicture; i < endPicture; ++i) {
        const int64_t t = base + static_cast<int64_t>(i) * 1000 / media.fps;
        // Sound up to this picture's time goes first, as the encoder releases it.
        while (media.sampleRate > 0 && sound < media.sounds.size()) {
            // An AAC frame holds 1024 samples, hence 1024000 / rate milliseconds. At 48 kHz frames
            // 4 and 5 fall at 85 and 106 and go before picture 3 at 120; frame 6 at 128 waits for
            // picture 4. Multiplying the index first keeps rounding from adding up.
            const int64_t ts = base + static_cast<int64_t>(sound) * 1024000 / media.sampleRate;
            if (ts > t)
                break;
            // Sound from before the first picture is skipped but still counted, since a frame's
            // time comes from its index. Sound later than the last picture is not returned.
            if (ts >= base + static_cast<int64_t>(firstPicture) * 1000 / media.fps)
                frames.push_back(MakeFrame(FrameHolder::kAudio, media.sounds[sound], ts, false));
            ++sound;
        }
        frames.push_back(MakeFrame(FrameHolder::kVideo, media.pictures[i].bytes, t, media.pictures[i].key));
    }
    return frames;
}

NginxRtmp::NginxRtmp(const QString& dir) : m_dir(dir)
{
    QDir().mkpath(recordDir());
}

NginxRtmp::~NginxRtmp()
{
    // Keeps nginx from outliving the object and writing into a folder that is being removed.
    Stop();
}

QString NginxRtmp::url(const QString& stream) const
{
    return QString("rtmp://127.0.0.1:%1/live/%2").arg(m_port).arg(stream);
}

// False means that the configuration could not be written, the spawn failed, nginx ended early or
// the port did not answer in time. In the last case m_pid stays set, so Stop or the destructor
// still ends the process.
bool NginxRtmp::Start()
{
    // The port is chosen once and kept, so a server started again after Kill or Stop answers at
    // the same URLs.
    if (m_port == 0)
        m_port = tstest::FreeTcpPort();
    const QString conf = m_dir + "/nginx.conf";
    QFile f(conf);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // With daemon and master process off, nginx is one process, and the pid from posix_spawn is
    // the one to signal and wait for.
    f.write(QString("load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;\n"
                    "daemon off;\nmaster_process off;\nworker_processes 1;\n"
                    "pid %1/nginx.pid;\nerror_log %1/error.log info;\n"
                    "events { worker_connections 64; }\n"
                    "rtmp { server { listen 127.0.0.1:%2; chunk_size 4096;\n"
                    "  application live { live on; record all; record_path %1/rec; record_unique on; %3 } } }\n")
                .arg(m_dir)
                .arg(m_port)
                .arg(m_applicationExtra)
                .toUtf8());
    f.close();
    // Our own child (not detached), so that Stop can wait for it: the test's folder is removed
    // only after nginx has finished writing into it.
    const std::string program = "/usr/sbin/nginx";
    const std::string prefix = m_dir.toStdString();
    const std::string errorLog = prefix + "/error.log";
    const std::string config = conf.toStdString();
    const std::string out = prefix + "/nginx.out";
    const std::string err = prefix + "/nginx.err";
    // The pointers lead into the strings above, which must stay alive and unchanged until the
    // spawn.
    std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>("-p"),
                               const_cast<char*>(prefix.c_str()),  const_cast<char*>("-e"),
                               const_cast<char*>(errorLog.c_str()), const_cast<char*>("-c"),
                               const_cast<char*>(config.c_str()),  nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return false;
    m_pid = pid;
    // Ready once the port takes connections; given up on when nginx has ended instead.
    bool ready = false;
    tstest::WaitUntil(
        [&] {
            int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(static_cast<uint16_t>(m_port));
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ready = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
            ::close(fd);
            // An nginx that has ended, for example because the port was taken, is reaped here.
            // Returning true only ends the wait; ready stays false, and Start fails without using
            // up the whole time limit.
            if (!ready && ::waitpid(static_cast<pid_t>(m_pid), nullptr, WNOHANG) == static_cast<pid_t>(m_pid)) {
                m_pid = -1;
                return true;
            }
            return ready;
        },
        tstest::kProcessWaitMs);
    return ready;
}

void NginxRtmp::Kill()
{
    if (m_pid > 0) {
        ::kill(static_cast<pid_t>(m_pid), SIGKILL);
        // A signal may interrupt the wait, so it is repeated. Once the child is reaped its pid can
        // be given to another process, which is why m_pid is cleared.
        while (::waitpid(static_cast<pid_t>(m_pid), nullptr, 0) < 0 && errno == EINTR) {
        }
        m_pid = -1;
    }
}

void NginxRtmp::Pause()
{
    // The kernel keeps the sockets open, so a sender sees its buffers fill up instead of a closed
    // connection.
    if (m_pid > 0)
        ::kill(static_cast<pid_t>(m_pid), SIGSTOP);
}

void NginxRtmp::Resume()
{
    if (m_pid > 0)
        ::kill(static_cast<pid_t>(m_pid), SIGCONT);
}

void NginxRtmp::Stop()
{
    if (m_pid <= 0)
        return;
    // A stopped process would not act on SIGQUIT until continued.
    Resume();
    ::kill(static_cast<pid_t>(m_pid), SIGQUIT);
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < tstest::kProcessWaitMs) {
        const pid_t r = ::waitpid(static_cast<pid_t>(m_pid), nullptr, WNOHANG);
        // 0 means that nginx is still running. An error other than EINTR means there is no child
        // left to wait for, so it also ends the stop.
        if (r == static_cast<pid_t>(m_pid) || (r < 0 && errno != EINTR)) {
            m_pid = -1;
            return;
        }
        QThread::msleep(30);
    }
    // The graceful stop took too long, so nginx is ended by force and still reaped.
    Kill();
}

bool NginxRtmp::SessionsEnded() const
{
    // The server's side of a connection: local port ours, still established or closed by the
    // peer only (CLOSE_WAIT, 08).
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile file(table);
        if (!file.open(QIODevice::ReadOnly))
            continue;
        file.readLine();  // header
        while (!file.atEnd()) {
            const QList<QByteArray> fields = file.readLine().simplified().split(' ');
            if (fields.size() < 4)
                continue;
            // The field is address:port in hexadecimal, so 0100007F:1F90 is port 8080. The
            // client's end of a local connection has the server's port in the remote field and
            // does not match here.
            const QByteArray local = fields[1];
            const int colon = local.lastIndexOf(':');
            bool ok = false;
            const int localPort = local.mid(colon + 1).toInt(&ok, 16);
            if (ok && localPort == m_port && (fields[3] == "01" || fields[3] == "08"))
                return false;
        }
    }
    return true;
}

QStringList NginxRtmp::Recordings() const
{
    QDir dir(recordDir());
    // Age order rests on the names: record_unique adds a time to each, so sorting by name puts the
    // recordings of one stream in order.
    QStringList names = dir.entryList({"*.flv"}, QDir::Files, QDir::Name);
    QStringList paths;
    for (const QString& name : names)
        paths << dir.filePath(name);
    return paths;
}

std::vector<ProbePacket> ProbePackets(const QString& input)
{
    std::vector<ProbePacket> packets;
    // nk=0 keeps the key in front of each value, so fields are matched by name and their order
    // does not matter. The exit code is not looked at: a failed probe gives the packets printed so
    // far, perhaps none.
    ProcessResult r = RunProcess("ffprobe", {"-v", "error", "-show_entries",
                                             "packet=stream_index,codec_type,dts_time,pts_time,flags,size", "-of",
                                             "csv=p=0:nk=0", input});
    for (const QByteArray& line : r.out.split('\n')) {
        if (line.isEmpty())
            continue;
        ProbePacket p;
        for (const QByteArray& field : line.split(',')) {
            const int eq = field.indexOf('=');
            const QByteArray key = field.left(eq);
            const QByteArray value = field.mid(eq + 1);
            if (key == "codec_type")
                p.codecType = value.toStdString();
            else if (key == "stream_index")
                p.stream = value.toInt();
            else if (key == "dts_time")
                p.dts = value.toDouble();
            else if (key == "pts_time")
                p.pts = value.toDouble();
            else if (key == "flags")
                p.key = value.startsWith('K');
            else if (key == "size")
                p.size = value.toInt();
        }
        packets.push_back(p);
    }
    return packets;
}

std::vector<std::map<std::string, std::string>> ProbeStreams(const QString& input)
{
    std::vector<std::map<std::string, std::string>> streams;
    ProcessResult r = RunProcess("ffprobe", {"-v", "error", "-show_streams", "-show_format", input});
    std::map<std::string, std::string>* current = nullptr;
    for (const QByteArray& raw : r.out.split('\n')) {
        const QByteArray line = raw.trimmed();
        if (line == "[STREAM]") {
            streams.emplace_back();
            // Growing the vector may move its elements, so the pointer is taken again after each
            // insertion. Lines outside a stream section, such as those of the format, are dropped.
            current = &streams.back();
        } else if (line == "[/STREAM]") {
            current = nullptr;
        } else if (current) {
            const int eq = line.indexOf('=');
            if (eq > 0)
                (*current)[line.left(eq).toStdString()] = line.mid(eq + 1).toStdString();
        }
    }
    return streams;
}

QString DecodeErrors(const QString& input)
{
    // The decoded frames keep the input's time base: on the frame-rate grid two pictures less
    // than one interval apart (a late source) would collide and draw a muxer remark.
    ProcessResult r =
        RunProcess("ffmpeg", {"-v", "error", "-i", input, "-enc_time_base", "-1", "-f", "null", "-"});
    // This text is never empty, even if ffmpeg printed nothing, so a failed or unfinished run
    // cannot pass for a decode without errors.
    if (!r.finished || r.exitCode != 0)
        return QString("ffmpeg exit %1: %2").arg(r.exitCode).arg(QString::fromUtf8(r.err));
    return QString::fromUtf8(r.err).trimmed();
}

}  // namespace outtest
