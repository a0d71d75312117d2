// Test program: logs at every level, after the log set-up in the program folder ($TSEDU_HOME)
// or, with "before-set-up", without it. "held <n>": started quiet, n warnings before the set-up
// and one after it; "never-set-up": started quiet, a line, and no set-up at all.
#include "TSCommon.h"
#include "TsLog.h"
#include "TsLogSetup.h"

#include <cstdlib>
#include <cstring>

int main(int argc, char** argv)
{
    const char* mode = argc > 1 ? argv[1] : "";
    if (std::strcmp(mode, "held") == 0 && argc > 2) {
        TsStartLogging();
        const int count = std::atoi(argv[2]);
        for (int i = 0; i < count; ++i)
            TS_LOG_WARNING("held %d", i);
        TS_LOG_INFO("held info");
        if (!TsInitLogging(GetModuleDir()))
            return 2;
        TS_LOG_ERROR("after the set-up");
        TsShutdownLogging();
        return 0;
    }
    if (std::strcmp(mode, "never-set-up") == 0) {
        TsStartLogging();
        TS_LOG_ERROR("a line with no folder to go to");
        TsShutdownLogging();
        return 0;
    }
    const bool setUp = std::strcmp(mode, "before-set-up") != 0;
    if (setUp && !TsInitLogging(GetModuleDir()))
        return 2;
    TS_LOG_INFO("child info");
    TS_VLOG(1, "child verbose");
    TS_LOG_WARNING("child warning %d", 1);
    TS_LOG_ERROR("child error %s", "two");
    TsShutdownLogging();
    TsShutdownLogging();
    return 0;
}
