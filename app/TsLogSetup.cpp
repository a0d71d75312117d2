#include "TsLogSetup.h"

#include "TSCommon.h"
#include "TsLog.h"

#include <QSettings>
#include <QString>
#include <glog/logging.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

namespace {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    int release()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void reset(int fd = -1)
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd = -1;
};

// "W0102 13:04:05.123456  4711 file.cpp:function:42] ", cut to the buffer; returns its length.
size_t FormatPrefix(char* buffer, size_t size, char letter, const std::tm& time, int usec, const char* file,
                    const char* function, int line)
{
    const int length = std::snprintf(buffer, size, "%c%02d%02d %02d:%02d:%02d.%06d %5ld %s:%s:%d] ", letter,
                                     time.tm_mon + 1, time.tm_mday, time.tm_hour, time.tm_min, time.tm_sec, usec,
                                     syscall(SYS_gettid), file, function, line);
    if (length < 0)
        return 0;
    return std::min(static_cast<size_t>(length), size - 1);
}

// Writes glog's records into our own files with our own name and prefix (glog 0.6 has no
// function name in its prefix and names its files after host and user). glog calls send on
// the thread that logs, possibly from several threads at once. Until Open names the folder,
// lines are held in memory, so the first lines of the program land in the file too.
class TsLogFileSink : public google::LogSink {
public:
    // Lines held before Open; what comes later is only counted (the set-up never came).
    static constexpr size_t kHeldLinesMax = 1000;

    void send(google::LogSeverity severity, const char* /*full_filename*/, const char* base_filename,
              int line, const google::LogMessageTime& time, const char* message,
              size_t message_len) override
    {
        static const char kLetters[] = "IWEF";
        const char letter = severity >= 0 && severity < 4 ? kLetters[severity] : 'E';
        const char* function = tslog::CurrentFunction();
        char prefix[512];
        const size_t prefixLength = FormatPrefix(prefix, sizeof(prefix), letter, time.tm(), time.usec(), base_filename,
                                                 function ? function : "", line);

        char newline = '\n';
        iovec parts[3] = {{prefix, prefixLength},
                          {const_cast<char*>(message), message_len},
                          {&newline, 1}};

        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_open) {
            Hold(parts, 3);
            return;
        }
        WriteLine(time.tm(), parts, 3);
    }

    // Names the folder and writes out the lines held so far. Once only.
    void Open(std::string logDir, size_t maxFileBytes)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_open)
            return;
        m_logDir = std::move(logDir);
        m_maxFileBytes = maxFileBytes;
        m_open = true;
        if (m_held.empty())
            return;
        timeval now {};
        gettimeofday(&now, nullptr);
        std::tm local {};
        localtime_r(&now.tv_sec, &local);
        for (std::string& held : m_held) {
            iovec part{&held[0], held.size()};
            WriteLine(local, &part, 1);
        }
        if (m_heldDropped) {
            char note[640];
            size_t length = FormatPrefix(note, sizeof(note), 'W', local, static_cast<int>(now.tv_usec),
                                         "TsLogSetup.cpp", __func__, __LINE__);
            const int text = std::snprintf(note + length, sizeof(note) - length,
                                           "(%zu lines before the log set-up were dropped)\n", m_heldDropped);
            length = std::min(sizeof(note) - 1, length + static_cast<size_t>(std::max(text, 0)));
            iovec part{note, length};
            WriteLine(local, &part, 1);
        }
        m_held.clear();
        m_held.shrink_to_fit();
    }

private:
    // Under m_mutex.
    void Hold(const iovec* parts, int count)
    {
        if (m_held.size() >= kHeldLinesMax) {
            ++m_heldDropped;
            return;
        }
        std::string line;
        for (int i = 0; i < count; ++i)
            line.append(static_cast<const char*>(parts[i].iov_base), parts[i].iov_len);
        m_held.push_back(std::move(line));
    }

    // Under m_mutex, once open.
    void WriteLine(const std::tm& time, const iovec* parts, int count)
    {
        if (!PrepareFile(time))
            return;
        size_t total = 0;
        for (int i = 0; i < count; ++i)
            total += parts[i].iov_len;
        // One writev per line on an O_APPEND descriptor: the line is in the file when send
        // returns and lines of different threads never interleave.
        const ssize_t written = ::writev(m_fd.get(), parts, count);
        if (written > 0)
            m_fileBytes += static_cast<size_t>(written);
        if (written != static_cast<ssize_t>(total))
            ReportFailureOnce("could not write log file", m_path, errno);
    }

    // Under m_mutex: opens the first file, or a new one once the current one is full.
    bool PrepareFile(const std::tm& time)
    {
        if (m_fd.valid() && m_fileBytes < m_maxFileBytes)
            return true;
        char name[64];
        std::snprintf(name, sizeof(name), "g_%04d_%02d_%02d-%02d_%02d_%02d.%d.log", time.tm_year + 1900,
                      time.tm_mon + 1, time.tm_mday, time.tm_hour, time.tm_min, time.tm_sec,
                      static_cast<int>(::getpid()));
        std::string path = m_logDir + name;
        // A full file whose successor would get the same name (same second) takes a few more
        // lines rather than losing them or reopening itself.
        if (m_fd.valid() && path == m_path)
            return true;
        // Lines carry addresses and names: the owner's only.
        UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
        if (!fd.valid()) {
            ReportFailureOnce("could not create log file", path, errno);
            return m_fd.valid();
        }
        struct stat info {};
        m_fileBytes = ::fstat(fd.get(), &info) == 0 ? static_cast<size_t>(info.st_size) : 0;
        m_fd.reset(fd.release());
        m_path = std::move(path);
        m_failureReported = false;
        return true;
    }

    // The one thing that still goes to the console: the log itself cannot be written (glog
    // does the same for its own files).
    void ReportFailureOnce(const char* what, const std::string& path, int error)
    {
        if (m_failureReported)
            return;
        m_failureReported = true;
        std::fprintf(stderr, "%s %s: %s\n", what, path.c_str(), std::strerror(error));
    }

    std::mutex m_mutex;
    bool m_open = false;
    std::vector<std::string> m_held;
    size_t m_heldDropped = 0;
    std::string m_logDir;
    size_t m_maxFileBytes = 0;
    UniqueFd m_fd;
    std::string m_path;
    size_t m_fileBytes = 0;
    bool m_failureReported = false;
};

// A folder made here is the owner's only; one that exists is left as it is.
bool EnsurePrivateDir(const std::string& parent, const std::string& path)
{
    if (::mkdir(path.c_str(), 0700) == 0)
        return true;
    if (errno == ENOENT && EnsureDir(parent) && ::mkdir(path.c_str(), 0700) == 0)
        return true;
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::mutex g_setupMutex;
std::unique_ptr<TsLogFileSink> g_sink;
bool g_logSetUp = false;  // TsInitLogging has named the folder

// glog with nothing on the console and our sink as the only destination. Under g_setupMutex.
void StartQuietGlog()
{
    if (g_sink)
        return;
    // glog keeps the pointer it is given: program_invocation_name lives as long as the process.
    if (!google::IsGoogleLoggingInitialized())
        google::InitGoogleLogging(program_invocation_name);
    // glog's own files stay off (empty destination); the sink writes ours.
    for (int severity = google::GLOG_INFO; severity < google::NUM_SEVERITIES; ++severity)
        google::SetLogDestination(severity, "");
    FLAGS_minloglevel = google::GLOG_WARNING;
    FLAGS_logtostderr = false;
    // Also override GLOG_* environment defaults: nothing reaches the console.
    FLAGS_alsologtostderr = false;
    FLAGS_logtostdout = false;
    FLAGS_stderrthreshold = google::NUM_SEVERITIES;
    g_sink = std::make_unique<TsLogFileSink>();
    google::AddLogSink(g_sink.get());
}

}  // namespace

void TsStartLogging()
{
    std::lock_guard<std::mutex> lock(g_setupMutex);
    StartQuietGlog();
}

bool TsInitLogging(const std::string& programDir, size_t maxFileBytes)
{
    std::lock_guard<std::mutex> lock(g_setupMutex);
    if (g_logSetUp)
        return true;

    const QString iniPath = QString::fromLocal8Bit((programDir + "/config.ini").c_str());
    const QSettings settings(iniPath, QSettings::IniFormat);
    const QString level = settings.value(QStringLiteral("LOG/min_log_level"), QString()).toString();
    FLAGS_v = level == QLatin1String("debug") ? 1 : 0;

    const std::string logDir = programDir + "/log/";
    const bool logDirReady = EnsurePrivateDir(programDir, logDir);

    StartQuietGlog();
    FLAGS_log_dir = logDir;
    FLAGS_max_log_size = 10;
    FLAGS_logbuflevel = google::GLOG_INFO;
    FLAGS_logbufsecs = 900;

    const size_t limit = maxFileBytes ? maxFileBytes : static_cast<size_t>(FLAGS_max_log_size) << 20;
    g_sink->Open(logDir, limit);
    g_logSetUp = true;
    return logDirReady;
}

void TsShutdownLogging()
{
    std::lock_guard<std::mutex> lock(g_setupMutex);
    g_logSetUp = false;
    if (!g_sink)
        return;
    google::RemoveLogSink(g_sink.get());
    g_sink.reset();
    if (google::IsGoogleLoggingInitialized())
        google::ShutdownGoogleLogging();
}
