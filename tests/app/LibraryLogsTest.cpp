// What the libraries say reaches the log file through their real log calls (av_log, RTMP_Log,
// the websocket loggers, Qt's and SDL's), at the severity the routing gives them, with and
// without the verbose level; nothing reaches stderr, and nothing is written once the routing
// has ended.
#include "TestSupport.h"
#include "TsLibraryLogs.h"
#include "TsLogSetup.h"
#include "TsTime.h"
#include "sio_log.h"

#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <SDL2/SDL_log.h>
#include <gtest/gtest.h>
#include <websocketpp/concurrency/basic.hpp>
#include <websocketpp/logger/basic.hpp>
extern "C" {
#include <libavutil/log.h>
#include <librtmp/log.h>
}

#include <atomic>
#include <cstdio>
#include <functional>
#include <unistd.h>
#include <vector>

namespace {

using AccessLog = websocketpp::log::basic<websocketpp::concurrency::basic, websocketpp::log::alevel>;
using ErrorLog = websocketpp::log::basic<websocketpp::concurrency::basic, websocketpp::log::elevel>;

// The category name is part of what gets logged: the "qt critical" row expects the text to arrive
// as "ts.probe: qt critical".
Q_LOGGING_CATEGORY(kProbeCategory, "ts.probe")

const AVClass* ProbeClass()
{
    // FFmpeg keeps working from the class through a pointer, so it is a static that outlives each
    // call. av_default_item_name returns class_name, which is how the "[probe @ 0x...]" prefix in
    // the expected patterns comes about.
    static const AVClass probe = [] {
        AVClass c{};
        c.class_name = "probe";
        c.item_name = av_default_item_name;
        c.version = LIBAVUTIL_VERSION_INT;
        return c;
    }();
    return &probe;
}

// What av_log takes as a context: a struct that starts with its class.
struct ProbeContext {
    // Must stay the first member: av_log reads the start of whatever context it is given as a
    // pointer to an AVClass.
    const AVClass* avClass = ProbeClass();
};

// Standard error goes to a file while the object lives.
class StderrCapture {
public:
    // The flush comes first so that text already buffered still goes to the real stderr and is not
    // counted as captured. The duplicate descriptor is what Restore later puts back.
    StderrCapture()
    {
        std::fflush(stderr);
        m_saved = ::dup(STDERR_FILENO);
        m_file = std::tmpfile();
        ::dup2(::fileno(m_file), STDERR_FILENO);
    }
    // Stderr is put back before the file is closed. After Text() has run, the Restore here finds
    // nothing to do.
    ~StderrCapture()
    {
        Restore();
        std::fclose(m_file);
    }
    // Ends the capture as well as reading it: whatever is printed to stderr afterwards goes to the
    // real one. The rewind is needed because the redirected descriptor shares its file position
    // with m_file, which the writes left at the end.
    std::string Text()
    {
        Restore();
        std::string text;
        std::rewind(m_file);
        char buffer[512];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof(buffer), m_file)) > 0)
            text.append(buffer, n);
        return text;
    }

private:
    // Runs once per capture, with m_saved at -1 marking it as done. The flush has to precede the
    // dup2, or text still in the buffer would come out on the real stderr and be missing from the
    // file.
    void Restore()
    {
        if (m_saved < 0)
            return;
        std::fflush(stderr);
        ::dup2(m_saved, STDERR_FILENO);
        ::close(m_saved);
        m_saved = -1;
    }
    int m_saved = -1;
    FILE* m_file = nullptr;
};

struct Record {
    QChar severity;
    QString function;
    QString message;
};

std::vector<Record> ReadLog(const QString& programDir)
{
    // Captures the severity letter, the function and the message. For example "W0102 12:34:56.789
    // 4321 a.cpp:FfmpegLog:88] text" gives W, FfmpegLog and "text"; the date, time, thread number,
    // file and line must be there but are not kept.
    static const QRegularExpression kLine(R"(^([IWEF])\d{4} [\d:.]+ +\d+ [^:\s]+:([^:]*):\d+\] (.*)$)");
    std::vector<Record> records;
    const QDir dir(programDir + "/log");
    for (const QString& name : dir.entryList(QDir::Files, QDir::Name)) {
        QFile file(dir.filePath(name));
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        // The empty part after the last newline is skipped. A line that does not fit the format
        // fails the test but does not stop the reading, so the remaining records are still
        // compared.
        for (const QString& line : QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts)) {
            const QRegularExpressionMatch m = kLine.match(line);
            if (m.hasMatch())
                records.push_back({m.captured(1).at(0), m.captured(2), m.captured(3)});
            else
                ADD_FAILURE() << "line out of the log format: " << line.toStdString();
        }
    }
    return records;
}

struct Row {
    const char* name;
    std::function<void()> say;
    const char* function;  // of the routing callback that writes the line
    const char* message;   // pattern of the whole message
    char plain;            // severity letter without the verbose level, '-' for not written
    char verbose;          // with "[LOG] min_log_level=debug"
    size_t lines = 1;      // lines the call makes when written
};

// The contexts, streams and loggers are static because the returned lambdas use them without
// capturing them, long after this function has returned. Each lambda can be called repeatedly; the
// test runs it four times.
std::vector<Row> Rows()
{
    static ProbeContext probe;
    static sio::detail::log_stream accessStream(sio::detail::log_stream::access);
    static sio::detail::log_stream errorStream(sio::detail::log_stream::error);
    static AccessLog accessLog(websocketpp::log::alevel::all, &accessStream);
    static ErrorLog errorLog(websocketpp::log::elevel::all, &errorStream);
    // The channels the client keeps.
    accessLog.clear_channels(websocketpp::log::alevel::all);
    // A logger writes a line when its channel is set here. The frame_header row uses a channel
    // left out of this set, so it is expected at neither level.
    accessLog.set_channels(websocketpp::log::alevel::connect | websocketpp::log::alevel::disconnect |
                           websocketpp::log::alevel::app);
    errorLog.set_channels(websocketpp::log::elevel::all);

    using websocketpp::log::alevel;
    using websocketpp::log::elevel;
    // Information lines are expected as 'W', so that they pass a minimum level of warning.
    // Patterns of written lines are anchored at both ends; those of rows with '-' at both levels
    // are loose, so that a line merely containing the text is noticed.
    return {
        {"ffmpeg error", [] { av_log(&probe, AV_LOG_ERROR, "cannot open %s\n", "x.mp4"); }, "FfmpegLog",
         R"(^\[probe @ 0x[0-9a-f]+\] cannot open x\.mp4$)", 'E', 'E'},
        {"ffmpeg warning", [] { av_log(nullptr, AV_LOG_WARNING, "ffmpeg warning\n"); }, "FfmpegLog",
         "^ffmpeg warning$", 'W', 'W'},
        {"ffmpeg info", [] { av_log(&probe, AV_LOG_INFO, "Qavg: %.3f\n", 642.061); }, "FfmpegLog",
         R"(^\[probe @ 0x[0-9a-f]+\] Qavg: 642\.061$)", 'W', 'W'},
        {"ffmpeg line in pieces",
         [] {
             // Three calls make one line, since just the last one carries the newline. The prefix
             // appears once, and the line takes the severity of its worst piece: the error in the
             // middle gives 'E' although the first and last pieces are information.
             av_log(&probe, AV_LOG_INFO, "first piece, ");
             av_log(&probe, AV_LOG_ERROR, "second piece");
             av_log(&probe, AV_LOG_INFO, "\n");
         },
         "FfmpegLog", R"(^\[probe @ 0x[0-9a-f]+\] first piece, second piece$)", 'E', 'E'},
        {"ffmpeg line ended by a detail piece",
         [] {
             // The newline comes in a verbose piece. Whether the detail text is kept is left open
             // by the pattern, but its newline must still end the line: otherwise "kept part" and
             // "next line" would run together, match nothing and give a count of 0 instead of 2.
             av_log(&probe, AV_LOG_WARNING, "kept part");
             av_log(&probe, AV_LOG_VERBOSE, ", detail part\n");
             av_log(&probe, AV_LOG_WARNING, "next line\n");
         },
         "FfmpegLog", R"(^\[probe @ 0x[0-9a-f]+\] (kept part(, detail part)?|next line)$)", 'W', 'W', 2},
        {"ffmpeg verbose", [] { av_log(&probe, AV_LOG_VERBOSE, "ffmpeg verbose\n"); }, "FfmpegLog",
         R"(^\[probe @ 0x[0-9a-f]+\] ffmpeg verbose$)", '-', 'W'},
        {"ffmpeg debug", [] { av_log(&probe, AV_LOG_DEBUG, "ffmpeg debug\n"); }, "FfmpegLog", "ffmpeg debug", '-', '-'},
        {"librtmp error", [] { RTMP_Log(RTMP_LOGERROR, "WriteN, RTMP send error %d (%d bytes)", 32, 39); }, "RtmpLog",
         R"(^WriteN, RTMP send error 32 \(39 bytes\)$)", 'E', 'E'},
        {"librtmp warning", [] { RTMP_Log(RTMP_LOGWARNING, "rtmp warning\n"); }, "RtmpLog", "^rtmp warning$", 'W', 'W'},
        {"librtmp info", [] { RTMP_Log(RTMP_LOGINFO, "rtmp info"); }, "RtmpLog", "^rtmp info$", 'W', 'W'},
        {"librtmp debug", [] { RTMP_Log(RTMP_LOGDEBUG, "HandleInvoke, onStatus: %s", "NetStream.Publish.Start"); },
         "RtmpLog", "^HandleInvoke, onStatus: NetStream.Publish.Start$", '-', 'W'},
        {"librtmp per packet", [] { RTMP_Log(RTMP_LOGDEBUG2, "rtmp packet"); }, "RtmpLog", "rtmp packet", '-', '-'},
        {"websocket access", [] { accessLog.write(alevel::connect, "Successful connection"); }, "WebsocketLog",
         R"(^\[connect\] Successful connection$)", 'W', 'W'},
        {"websocket access channel off", [] { accessLog.write(alevel::frame_header, "frame header"); },
         "WebsocketLog", "frame header", '-', '-'},
        {"websocket error, two lines",
         [] { errorLog.write(elevel::rerror, "handshake failed\nsecond line"); }, "WebsocketLog",
         R"(^(\[error\] handshake failed|second line)$)", 'E', 'E', 2},
        {"websocket warning", [] { errorLog.write(elevel::warn, "ws warning"); }, "WebsocketLog",
         R"(^\[warning\] ws warning$)", 'W', 'W'},
        {"websocket info", [] { errorLog.write(elevel::info, "asio async_shutdown error"); }, "WebsocketLog",
         R"(^\[info\] asio async_shutdown error$)", 'W', 'W'},
        {"socket.io client", [] { sio::detail::write_log(sio::log_severity::error, "Send failed,reason:%s", "gone"); },
         "WebsocketLog", "^Send failed,reason:gone$", 'E', 'E'},
        {"qt warning", [] { qWarning("qt warning %d", 1); }, "QtLog", "^qt warning 1$", 'W', 'W'},
        {"qt critical", [] { qCCritical(kProbeCategory, "qt critical"); }, "QtLog", "^ts.probe: qt critical$", 'E',
         'E'},
        {"qt debug", [] { qDebug("qt debug"); }, "QtLog", "qt debug", '-', '-'},
        {"sdl error", [] { SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "sdl error %d", 2); }, "SdlLog",
         "^sdl error 2$", 'E', 'E'},
        {"sdl warning", [] { SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "sdl warning"); }, "SdlLog", "^sdl warning$",
         'W', 'W'},
        {"sdl info", [] { SDL_Log("sdl info"); }, "SdlLog", "^sdl info$", 'W', 'W'},
    };
}

// Every row speaks twice at each level, before and after TsEndLibraryLogs. As the counts allow for
// the first time alone, a line written after the end shows up as one too many.
TEST(LibraryLogs, EachLibraryLineReachesTheFileAtItsSeverity)
{
    const std::vector<Row> rows = Rows();
    for (const bool verbose : {false, true}) {
        SCOPED_TRACE(verbose ? "verbose" : "plain");
        // A new program folder for each level keeps the log files of the two passes apart, so the
        // counts below concern one pass.
        tstest::TempProgramDir program;
        QFile config(program.file("config.ini"));
        ASSERT_TRUE(config.open(QIODevice::WriteOnly));
        config.write(verbose ? "[LOG]\nmin_log_level=debug\n" : "[LOG]\nmin_log_level=warning\n");
        config.close();

        // Starts ahead of TsInitLogging and is read after TsShutdownLogging, so output from
        // starting up, routing, ending and shutting down counts as well as that of the rows.
        StderrCapture stderrCapture;
        ASSERT_TRUE(TsInitLogging(program.pathStd()));
        TsRouteLibraryLogs();
        for (const Row& row : rows)
            row.say();
        // Once the routing has ended, lines are dropped, neither written nor printed.
        TsEndLibraryLogs();
        for (const Row& row : rows)
            row.say();
        TsShutdownLogging();
        EXPECT_EQ(stderrCapture.Text(), "");

        const std::vector<Record> records = ReadLog(program.path());
        // Sums the records claimed by the rows. With this table that is 20 lines without the
        // verbose level and 22 with it, the two extra being the FFmpeg verbose and the librtmp
        // debug line. A record that no pattern matches makes the totals differ.
        size_t matched = 0;
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            const QRegularExpression pattern(QString::fromUtf8(row.message));
            const char expected = verbose ? row.verbose : row.plain;
            size_t count = 0;
            for (const Record& r : records) {
                if (!pattern.match(r.message).hasMatch())
                    continue;
                ++count;
                EXPECT_EQ(r.function.toStdString(), row.function);
                EXPECT_EQ(r.severity.toLatin1(), expected);
            }
            // A '-' row expects no record at all; should one turn up, the severity check above
            // fails too, as no record carries '-' as its letter.
            EXPECT_EQ(count, expected == '-' ? 0 : row.lines);
            matched += count;
        }
        EXPECT_EQ(matched, records.size()) << "lines that no row explains";
    }
}

// A clock the test moves by hand.
class ManualClock : public TsClock {
public:
    // The value is atomic, so a read from another thread while the test moves the clock is well
    // defined. The starting value has no meaning of its own; the test works with distances from
    // it.
    int64_t NowMs() override { return now.load(); }
    std::atomic<int64_t> now{1000000};
};

// A damaged file that loops says the same few lines at every pass, with other numbers in them
// each time: each cause is written once, then counted, and the count goes out with the next
// line of that cause once a minute has passed.
TEST(LibraryLogs, AFaultThatRepeatsIsWrittenOnceThenCountedAtMostEveryMinute)
{
    static ProbeContext probe;
    // Differs from the probe class in its name alone, so the same message text can be sent from a
    // second source.
    static const AVClass kOtherClass = [] {
        AVClass c{};
        c.class_name = "other";
        c.item_name = av_default_item_name;
        c.version = LIBAVUTIL_VERSION_INT;
        return c;
    }();
    static struct {
        const AVClass* avClass = &kOtherClass;
    } other;
    // Both the stream number and the offset vary between calls, yet the result expected below
    // treats streams 0 and 1 as one cause.
    const auto partial = [](void* context, int stream, int offset) {
        av_log(context, AV_LOG_ERROR, "stream %d, offset 0x%x: partial file\n", stream, offset);
    };
    const auto corrupt = [](int64_t dts) {
        av_log(&probe, AV_LOG_ERROR, "Packet corrupt (stream = %d, dts = %lld).\n", 1, static_cast<long long>(dts));
    };

    tstest::TempProgramDir program;
    ManualClock clock;
    const int64_t start = clock.now;
    // Set before logging starts, so that the first line is already timed by it. The clock is a
    // local object, so it is taken out again with nullptr before the test returns.
    SetTestClock(&clock);
    ASSERT_TRUE(TsInitLogging(program.pathStd()));
    TsRouteLibraryLogs();
    // Five passes over 44 s: ten partial-file lines and five corrupt packets.
    for (int pass = 0; pass < 5; ++pass) {
        // The passes fall at 0, 11, 22, 33 and 44 seconds. The first partial-file line and the
        // first corrupt packet are written; the other nine and four are counted.
        clock.now = start + pass * 11000;
        partial(&probe, 0, 0xa979 + pass);
        partial(&probe, 1, 0xa99d + pass);
        corrupt(121856 + pass * 1024);
    }
    partial(&other, 0, 0x10);  // the same words from another source: a cause of its own
    // One millisecond short of the minute since the first partial-file line: this one is counted
    // too, which brings the count to ten.
    clock.now = start + 59999;
    partial(&probe, 0, 0xb000);  // still within the minute: counted
    // Exactly 60000 ms after the first line is enough. The line that carries the count is not part
    // of it, hence "10 more" here and "4 more" for the corrupt packets.
    clock.now = start + 60000;
    partial(&probe, 0, 0xb100);
    corrupt(200000);
    // One second after the last written line of this cause, so it is held back again. Ending the
    // routing does not write the outstanding count: the expected list has no line for it.
    clock.now = start + 61000;
    partial(&probe, 1, 0xb200);  // the count went out a second ago
    TsEndLibraryLogs();
    TsShutdownLogging();
    SetTestClock(nullptr);

    std::vector<std::string> messages;
    // Drops the "[probe @ 0x...] " prefix, whose address changes from run to run, and keeps
    // everything after the first "] ".
    for (const Record& r : ReadLog(program.path()))
        messages.push_back(r.message.section("] ", 1).toStdString());
    // Comparing the whole list checks the order and also that nothing else was written.
    EXPECT_EQ(messages, (std::vector<std::string>{
                            "stream 0, offset 0xa979: partial file",
                            "Packet corrupt (stream = 1, dts = 121856).",
                            "stream 0, offset 0x10: partial file",
                            "stream 0, offset 0xb100: partial file (10 more like this since it was last logged)",
                            "Packet corrupt (stream = 1, dts = 200000). (4 more like this since it was last logged)",
                        }));
}

}  // namespace
