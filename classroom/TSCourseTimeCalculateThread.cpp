#include "TSCourseTimeCalculateThread.h"

#include "TSEducationEventManger.h"
#include "TsLog.h"
#include "TsTime.h"

namespace {
// The loop looks at its flag every kPollMs, so this bound is generous.
const unsigned long kStopWaitMs = 3000;
}  // namespace

TSCourseTimeCalculateThread::~TSCourseTimeCalculateThread()
{
    Stop();
}

bool TSCourseTimeCalculateThread::SetCourseTime(int64_t startTime, int64_t endTime)
{
    const int64_t remaining = endTime - startTime;
    if (remaining < 0) {
        m_llRemainingMs.store(remaining);
        return false;
    }
    // Clock before time: the loop reads time then clock, so it never pairs a new remaining
    // time with the previous clock.
    m_llClockStartMs.store(GetTimeMs());
    m_llRemainingMs.store(remaining);
    m_bStop.store(false);
    return true;
}

void TSCourseTimeCalculateThread::Stop()
{
    m_bStop.store(true);
    quit();
    if (isRunning() && !wait(kStopWaitMs))
        TS_LOG_ERROR("course-time watch did not stop within %lu ms", kStopWaitMs);
}

void TSCourseTimeCalculateThread::run()
{
    while (!m_bStop.load()) {
        const int64_t remaining = m_llRemainingMs.load();
        if (remaining > 0 && GetTimeMs() - m_llClockStartMs.load() >= remaining - kWarnBeforeEndMs) {
            if (TSEducationEventManger* bus = TSEducationEventManger::GetInstance())
                bus->EmitMessageBox(QString::fromUtf8("课程剩余时间少于15分钟，请注意"));
            return;
        }
        TsSleepMs(kPollMs);
    }
}
