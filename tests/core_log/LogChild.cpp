// Test program: logs at every level, after the log set-up in the program folder ($TSEDU_HOME)
// or, with "before-set-up", without it.
#include "TSCommon.h"
#include "TsLog.h"
#include "TsLogSetup.h"

#include <cstring>

int main(int argc, char** argv)
{
    const bool setUp = !(argc > 1 && std::strcmp(argv[1], "before-set-up") == 0);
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
