// The crash-dump handler: real crashes of a child program, the dumps they leave read back by
// our own format reader and by LLDB, and the install/remove sequences in this process.
#include "MinidumpReader.h"
#include "TestSupport.h"
#include "TsExceptionHandler.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <cstdlib>
#include <exception>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// POSIX leaves this declaration to the program.
extern char** environ;

namespace {

const QString kHelper = QStringLiteral(TS_CRASH_HELPER);
// Relative to XDG_STATE_HOME. The tests spell the path out themselves instead of asking the
// handler, so a changed folder is noticed.
const QString kDumpSubfolder = QStringLiteral("dumps/TSEducationClientEx/64");

struct ChildResult {
    // The raw wait status, to be taken apart with WIFSIGNALED and WTERMSIG. It is -1 if the helper
    // could not be started, which does not count as ended by a signal.
    int status = 0;
    QByteArray out;
    QByteArray err;
};

// Runs the crash helper with XDG_STATE_HOME = stateDir; waitpid gives the signal that ended it.
ChildResult RunHelper(const QString& mode, const QString& stateDir)
{
    ChildResult result;
    const std::string outPath = (stateDir + "/child.out").toStdString();
    const std::string errPath = (stateDir + "/child.err").toStdString();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Output goes to files, not pipes, so the child can never block on a full pipe while the
    // parent waits for it. They lie directly in stateDir, outside the folder that DumpFiles lists.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

    // In a sanitizer build the sanitizer's own fatal-signal handlers would be the previous ones
    // and end the child with an exit code instead of the signal.
    const char* const kNoSanitizerSignals = "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0";
    // An inherited value is kept and the settings above are appended after a colon, because the
    // sanitizers let the later of two settings win. "ASAN_OPTIONS=a=1" becomes
    // "ASAN_OPTIONS=a=1:handle_segv=0:..."; without an inherited value there is no colon.
    std::string asanOptions = "ASAN_OPTIONS=";
    std::string tsanOptions = "TSAN_OPTIONS=";
    std::vector<std::string> env;
    // The inherited XDG_STATE_HOME is left out: with two entries of that name a lookup could find
    // the old one, and dumps would land in the user's own folder.
    for (char** e = environ; *e; ++e) {
        if (std::strncmp(*e, "ASAN_OPTIONS=", 13) == 0)
            asanOptions = std::string(*e) + ":";
        else if (std::strncmp(*e, "TSAN_OPTIONS=", 13) == 0)
            tsanOptions = std::string(*e) + ":";
        else if (std::strncmp(*e, "XDG_STATE_HOME=", 15) != 0)
            env.emplace_back(*e);
    }
    env.push_back("XDG_STATE_HOME=" + stateDir.toStdString());
    env.push_back(asanOptions + kNoSanitizerSignals);
    env.push_back(tsanOptions + kNoSanitizerSignals);
    // These pointers lead into the strings of env, so they are collected only after its last
    // push_back, which could have moved the strings.
    std::vector<char*> envp;
    for (std::string& entry : env)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    const std::string program = kHelper.toStdString();
    const std::string modeText = mode.toStdString();
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(modeText.c_str()), nullptr};

    pid_t pid = 0;
    // posix_spawn returns the error number itself. The program is given by path; PATH is not
    // searched.
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        result.status = -1;
        return result;
    }
    // A signal arriving in the test process can interrupt the wait; without the retry the status
    // would stay 0 and look like a normal exit.
    while (waitpid(pid, &result.status, 0) < 0 && errno == EINTR) {
    }
    QFile out(QString::fromStdString(outPath));
    if (out.open(QIODevice::ReadOnly))
        result.out = out.readAll();
    QFile err(QString::fromStdString(errPath));
    if (err.open(QIODevice::ReadOnly))
        result.err = err.readAll();
    return result;
}

// A folder that was never created gives an empty list, which is what the cases without a dump
// expect.
QStringList DumpFiles(const QString& stateDir)
{
    QDir dir(stateDir + "/" + kDumpSubfolder);
    QStringList paths;
    for (const QString& name : dir.entryList(QDir::Files))
        paths << dir.filePath(name);
    return paths;
}

// Gives 0 if the helper printed no base line. The digits are hexadecimal: "base 7f00" is 0x7f00.
uint64_t PrintedBase(const QByteArray& out)
{
    const QRegularExpressionMatch match = QRegularExpression("base ([0-9a-f]+)").match(QString::fromUtf8(out));
    return match.hasMatch() ? match.captured(1).toULongLong(nullptr, 16) : 0;
}

// Build id of an ELF file as readelf prints it, as raw bytes.
QByteArray BuildIdFromReadelf(const QString& path)
{
    QProcess readelf;
    readelf.start("readelf", {"-n", path});
    // Also false if readelf cannot be started, so a missing tool and a missing build id both come
    // back as empty bytes.
    if (!readelf.waitForFinished(tstest::kProcessWaitMs))
        return QByteArray();
    const QRegularExpressionMatch match =
        QRegularExpression("Build ID: ([0-9a-f]+)").match(QString::fromUtf8(readelf.readAllStandardOutput()));
    return match.hasMatch() ? QByteArray::fromHex(match.captured(1).toLatin1()) : QByteArray();
}

// The end of a module is exclusive, so an address on the border of two adjoining modules belongs
// to the upper one. The result points into dump.modules and lasts only as long as that vector is
// left alone.
const tstest::DumpModule* ModuleAt(const tstest::MinidumpContents& dump, uint64_t address)
{
    for (const tstest::DumpModule& module : dump.modules) {
        if (address >= module.base && address < module.base + module.size)
            return &module;
    }
    return nullptr;
}

// Gives the short form, such as "SEGV" for SIGSEGV, so that a failed comparison names the signals
// instead of printing their numbers.
QString SignalName(int signal)
{
    return QString::fromUtf8(sigabbrev_np(signal));
}

struct CrashCase {
    const char* mode;
    int signal;
    bool faultInHelper;  // the faulting instruction is in the helper program itself
    bool onMainThread;
};

// Each fatal signal: one dump, death by the same signal, and a dump whose records agree with
// what the child printed and with the program file.
TEST(CrashDump, EachFatalSignalLeavesOneDumpAndEndsTheProcessBySignal)
{
    // In the two abort cases the signal is raised inside the C library, so the instruction pointer
    // is not expected in the helper. Only "thread" crashes away from the main thread.
    const CrashCase cases[] = {
        {"null", SIGSEGV, true, true},         {"fpe", SIGFPE, true, true},
        {"ill", SIGILL, true, true},           {"bus", SIGBUS, true, true},
        {"abort", SIGABRT, false, true},       {"terminate", SIGABRT, false, true},
        {"overflow", SIGSEGV, true, true},     {"thread", SIGSEGV, true, false},
    };
    // Read once from the program file, independently of the handler, as the reference for the
    // module record in each dump.
    const QByteArray helperBuildId = BuildIdFromReadelf(kHelper);
    ASSERT_FALSE(helperBuildId.isEmpty()) << "readelf found no build id in " << kHelper.toStdString();

    for (const CrashCase& c : cases) {
        SCOPED_TRACE(c.mode);
        QTemporaryDir state;
        ASSERT_TRUE(state.isValid());
        const ChildResult child = RunHelper(c.mode, state.path());
        ASSERT_TRUE(WIFSIGNALED(child.status)) << "status " << child.status << " stderr: " << child.err.toStdString();
        EXPECT_EQ(SignalName(WTERMSIG(child.status)), SignalName(c.signal));

        const QStringList dumps = DumpFiles(state.path());
        // Exactly one, also for "terminate", where the process passes through std::terminate
        // before it dies by SIGABRT.
        ASSERT_EQ(dumps.size(), 1) << dumps.join(' ').toStdString();
        // The file name is a random (version 4) UUID in lower-case hex: the third group starts
        // with 4 and the fourth with 8, 9, a or b.
        EXPECT_TRUE(QRegularExpression("/[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.dmp$")
                        .match(dumps.first())
                        .hasMatch())
            << dumps.first().toStdString();
        QFile file(dumps.first());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const tstest::MinidumpContents dump = tstest::ReadMinidump(file.readAll());
        ASSERT_TRUE(dump.valid) << dump.error.toStdString();

        EXPECT_EQ(SignalName(static_cast<int>(dump.exceptionCode)), SignalName(c.signal));
        EXPECT_EQ(dump.processorArchitecture, 9);  // AMD64
        EXPECT_EQ(dump.platformId, 0x8201u);       // Linux
        ASSERT_EQ(dump.threads.size(), 1u);
        const tstest::DumpThread& thread = dump.threads.front();
        EXPECT_EQ(thread.id, dump.exceptionThreadId);
        // On Linux the main thread's id equals the process id, so equality tells whether the right
        // thread was recorded.
        EXPECT_EQ(thread.id == dump.processId, c.onMainThread) << "thread " << thread.id << " pid " << dump.processId;
        // 1232 bytes is the size of the AMD64 context record. The thread list and the exception
        // stream must both carry the same registers.
        ASSERT_EQ(thread.context.size(), 1232);
        EXPECT_EQ(thread.context, dump.exceptionContext);

        const uint64_t rip = tstest::MinidumpContents::Rip(thread.context);
        const tstest::DumpModule* crashModule = ModuleAt(dump, rip);
        // Even where the fault lies outside the helper, the instruction pointer has to fall into
        // some listed module, or a debugger could not name the function.
        ASSERT_NE(crashModule, nullptr) << std::hex << "rip " << rip;
        if (c.faultInHelper) {
            EXPECT_EQ(crashModule->name, kHelper);
        }
        // The helper writes through a null pointer, so here the fault address is known in advance.
        if (std::string(c.mode) == "null") {
            EXPECT_EQ(dump.exceptionAddress, 0u);
        }

        // The stack starts at (or, after an overflow, just above) rsp and is in the memory list.
        const uint64_t rsp = tstest::MinidumpContents::Rsp(thread.context);
        ASSERT_FALSE(thread.stack.bytes.isEmpty());
        // After an overflow rsp may point into memory that cannot be read, and the recorded stack
        // begins at the next readable place. The 64 KiB are the distance allowed for that; the
        // next check makes sure the range still reaches beyond rsp.
        EXPECT_LE(thread.stack.start, rsp + 64 * 1024);
        EXPECT_GT(thread.stack.start + thread.stack.bytes.size(), rsp);
        bool stackListed = false;
        for (const tstest::DumpMemory& range : dump.memory)
            stackListed = stackListed || (range.start == thread.stack.start && range.bytes == thread.stack.bytes);
        EXPECT_TRUE(stackListed);

        // The program's own module: the loader's base address and the file's build id.
        const tstest::DumpModule* helper = nullptr;
        for (const tstest::DumpModule& module : dump.modules)
            helper = module.name == kHelper ? &module : helper;
        ASSERT_NE(helper, nullptr);
        EXPECT_EQ(helper->base, PrintedBase(child.out));
        // The record is the four-byte signature followed by the raw build id, with nothing after
        // it.
        EXPECT_EQ(helper->codeViewRecord, QByteArray("BpEL") + helperBuildId);
        EXPECT_TRUE(dump.linuxMaps.contains(kHelper.toUtf8()));

        // The whole map is compared, so an unexpected extra entry fails as well.
        const std::map<QString, QString> expectedEntries{{"prod", "TSEducationClientEx"}, {"ver", "1.0"}};
        EXPECT_EQ(dump.customEntries, expectedEntries);
    }
}

// start twice, stop twice, stop before start, and the handler that was there before.
TEST(CrashDump, InstallSequencesAndPreviousHandler)
{
    struct Case {
        const char* mode;
        int dumps;
        bool previousHandlerRuns;
    };
    // In the chain cases the helper sets its own SIGSEGV handler before start. With our handler
    // active the dump is written and then the earlier one runs; after stop the earlier one runs
    // alone. It resets the signal to its default and returns, so the faulting instruction repeats
    // and the process still dies by SIGSEGV.
    const Case cases[] = {
        {"twice", 1, false},       {"stop-first", 1, false}, {"stopped", 0, false},
        {"chain", 1, true},        {"chain-stopped", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        QTemporaryDir state;
        const ChildResult child = RunHelper(c.mode, state.path());
        ASSERT_TRUE(WIFSIGNALED(child.status)) << "status " << child.status;
        EXPECT_EQ(WTERMSIG(child.status), SIGSEGV);
        EXPECT_EQ(DumpFiles(state.path()).size(), c.dumps);
        EXPECT_EQ(child.out.contains("previous handler"), c.previousHandlerRuns) << child.out.toStdString();
    }
}

QString FindLldb()
{
    // The plain name is preferred, the versioned one serves where only that is installed. An empty
    // result fails the test instead of skipping it.
    for (const char* name : {"lldb", "lldb-14"}) {
        const QString path = QStandardPaths::findExecutable(name);
        if (!path.isEmpty())
            return path;
    }
    return QString();
}

// LLDB, an independent reader, loads the dump and walks the crashing thread's stack.
TEST(CrashDump, LldbShowsTheCrashingFunction)
{
    const QString lldb = FindLldb();
    ASSERT_FALSE(lldb.isEmpty()) << "lldb is not installed (Debian package lldb)";
    struct Case {
        const char* mode;
        bool withProgram;  // name the program, or let lldb find it from the dump's module list
        const char* function;
        const char* stopReason;
        const char* outermost;  // where the unwind must reach: the thread's entry (optimised
                                // builds print "`main at ..." rather than "`main(argc=...")
    };
    const Case cases[] = {
        {"null", true, "CrashByNullDereference", "signal SIGSEGV", "main"},
        {"null", false, "CrashByNullDereference", "signal SIGSEGV", "main"},
        {"terminate", true, "CrashByUncaughtException", "signal SIGABRT", "main"},
        {"thread", true, "CrashByNullDereference", "signal SIGSEGV", "start_thread"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + (c.withProgram ? " with program" : " dump only"));
        QTemporaryDir state;
        // The child's status is not looked at here; the number of dumps below shows whether the
        // crash was handled.
        RunHelper(c.mode, state.path());
        const QStringList dumps = DumpFiles(state.path());
        ASSERT_EQ(dumps.size(), 1);
        QStringList args;
        if (c.withProgram)
            args << kHelper;
        // With --batch LLDB runs the given command and exits, so waitForFinished gets its end. A
        // bare bt shows the selected thread, which has to be the crashing one.
        args << "-c" << dumps.first() << "--batch" << "-o" << "bt";
        QProcess process;
        // LLDB's complaints then appear in the output printed by a failed check.
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(lldb, args);
        ASSERT_TRUE(process.waitForFinished(tstest::kProcessWaitMs));
        const QString output = QString::fromUtf8(process.readAll());
        EXPECT_TRUE(output.contains(c.function)) << output.toStdString();
        EXPECT_TRUE(output.contains(c.stopReason)) << output.toStdString();
        // The character class after the name lets both "`main(argc=2" and "`main at" match, but
        // not a longer name that merely starts with main.
        EXPECT_TRUE(QRegularExpression(QString("frame #\\d+: .*`%1[( ]").arg(c.outermost)).match(output).hasMatch())
            << output.toStdString();
    }
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
    // Only the pointer to the name is kept, so the name must outlive the object; the tests pass
    // literals. The old value is fetched before it is overwritten.
    ScopedEnv(const char* name, const QByteArray& value) : m_name(name), m_had(qEnvironmentVariableIsSet(name))
    {
        m_previous = qgetenv(name);
        qputenv(name, value);
    }
    ~ScopedEnv()
    {
        // A variable that was unset is removed again, since being set to an empty value is a
        // different state.
        if (m_had)
            qputenv(m_name, m_previous);
        else
            qunsetenv(m_name);
    }

private:
    const char* m_name;
    bool m_had;
    QByteArray m_previous;
};

// The markers are there to be recognised by address when the handler puts back what it replaced. A
// terminate handler may not return, hence the abort in the second.
void MarkerSignalHandler(int) {}
void MarkerTerminate()
{
    std::abort();
}

// With no new action given, sigaction only reports the current one and changes nothing.
struct sigaction CurrentAction(int signal)
{
    struct sigaction action {};
    sigaction(signal, nullptr, &action);
    return action;
}

TEST(CrashDumpHandler, StartAndStopInThisProcess)
{
    QTemporaryDir state;
    // Has to be in place before start, since the handler takes its folder from the environment.
    ScopedEnv xdg("XDG_STATE_HOME", state.path().toUtf8());
    TsExceptionHandler* handler = TsExceptionHandler::GetInstance();
    EXPECT_EQ(handler, TsExceptionHandler::GetInstance());
    const int handledSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

    // What was there before: our own marker handlers.
    struct sigaction marker {};
    marker.sa_handler = MarkerSignalHandler;
    struct sigaction saved[5];
    // The actions found here are kept in saved and put back at the end, so later tests in this
    // process see no markers.
    for (int i = 0; i < 5; ++i)
        sigaction(handledSignals[i], &marker, &saved[i]);
    const std::terminate_handler savedTerminate = std::set_terminate(MarkerTerminate);

    // Stop before start changes nothing.
    handler->stop();
    EXPECT_FALSE(handler->IsStarted());
    EXPECT_EQ(CurrentAction(SIGSEGV).sa_handler, MarkerSignalHandler);

    ASSERT_EQ(handler->start(), 0);
    EXPECT_TRUE(handler->IsStarted());
    EXPECT_TRUE(QDir(state.path() + "/" + kDumpSubfolder).exists());
    EXPECT_EQ(QString::fromStdString(handler->DumpDir()), state.path() + "/" + kDumpSubfolder);
    for (int sig : handledSignals) {
        const struct sigaction installed = CurrentAction(sig);
        EXPECT_NE(installed.sa_handler, MarkerSignalHandler) << SignalName(sig).toStdString();
        // After a stack overflow the normal stack has no room left for a handler, so it must run
        // on the alternate one; sigaltstack below confirms that this thread has one.
        EXPECT_TRUE(installed.sa_flags & SA_ONSTACK);
        EXPECT_TRUE(installed.sa_flags & SA_SIGINFO);
    }
    EXPECT_NE(std::get_terminate(), MarkerTerminate);
    stack_t altStack{};
    sigaltstack(nullptr, &altStack);
    EXPECT_FALSE(altStack.ss_flags & SS_DISABLE);

    // A second start keeps the one installed handler.
    const auto ours = CurrentAction(SIGSEGV).sa_sigaction;
    // If a second start took our own handler for the previous one, the single stop further down
    // would leave it installed, and the marker checks there would fail.
    EXPECT_EQ(handler->start(), 0);
    EXPECT_EQ(CurrentAction(SIGSEGV).sa_sigaction, ours);

    handler->stop();
    EXPECT_FALSE(handler->IsStarted());
    for (int sig : handledSignals)
        EXPECT_EQ(CurrentAction(sig).sa_handler, MarkerSignalHandler) << SignalName(sig).toStdString();
    EXPECT_EQ(std::get_terminate(), MarkerTerminate);
    // Another stop must leave the restored handlers as they are.
    handler->stop();
    EXPECT_EQ(CurrentAction(SIGSEGV).sa_handler, MarkerSignalHandler);

    for (int i = 0; i < 5; ++i)
        sigaction(handledSignals[i], &saved[i], nullptr);
    std::set_terminate(savedTerminate);
}

// The same instance is asked under changing environments, so DumpDir has to work the path out on
// each call and not remember the first answer. Nothing is started here.
TEST(CrashDumpHandler, DumpFolderPlaces)
{
    QTemporaryDir home;
    ScopedEnv homeVar("HOME", home.path().toUtf8());
    TsExceptionHandler* handler = TsExceptionHandler::GetInstance();
    struct Case {
        QByteArray xdgStateHome;
        QString expected;
    };
    const Case cases[] = {
        {"/var/tmp/state", "/var/tmp/state/dumps/TSEducationClientEx/64"},
        // Not absolute: ignored as the XDG rules say, the default under HOME applies.
        {"relative/state", home.path() + "/.local/state/dumps/TSEducationClientEx/64"},
        {"", home.path() + "/.local/state/dumps/TSEducationClientEx/64"},
    };
    for (const Case& c : cases) {
        // Lives for one pass of the loop, so each case begins with the original variable.
        ScopedEnv xdg("XDG_STATE_HOME", c.xdgStateHome);
        EXPECT_EQ(QString::fromStdString(handler->DumpDir()), c.expected) << c.xdgStateHome.toStdString();
    }
}

TEST(CrashDumpHandler, UnwritableDumpFolderFailsStart)
{
    QTemporaryDir state;
    // A regular file stands where a folder is needed. Creating a subfolder below it fails for
    // every user, whereas missing write permission would not stop root.
    QFile blocker(state.filePath("file"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    ScopedEnv xdg("XDG_STATE_HOME", state.filePath("file").toUtf8());
    const struct sigaction before = CurrentAction(SIGSEGV);
    TsExceptionHandler* handler = TsExceptionHandler::GetInstance();
    EXPECT_EQ(handler->start(), -1);
    EXPECT_FALSE(handler->IsStarted());
    // A failed start must leave the signal handling as it found it.
    EXPECT_EQ(CurrentAction(SIGSEGV).sa_handler, before.sa_handler);
    handler->stop();
}

}  // namespace
