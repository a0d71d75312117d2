#pragma once
// The course-time watch: warns the teacher once, 15 minutes before the joined course ends as
// the server saw it at the join. Started and restarted by the chat manager on the GUI thread;
// its loop runs on its own thread and only raises the bus's message box. Clock: GetTimeMs.
#include <QThread>

#include <atomic>
#include <cstdint>

class TSCourseTimeCalculateThread : public QThread {
    Q_OBJECT
public:
    static constexpr int64_t kWarnBeforeEndMs = 15 * 60 * 1000;
    static constexpr int kPollMs = 30;

    TSCourseTimeCalculateThread() = default;
    ~TSCourseTimeCalculateThread() override;

    // Remaining course time from the join answer; a watch with time left restarts its clock.
    // Returns false when the course is already over (negative remaining time).
    bool SetCourseTime(int64_t startTime, int64_t endTime);
    // Sets the stop flag and waits (bounded) for the loop to end.
    void Stop();

protected:
    void run() override;

private:
    std::atomic<bool> m_bStop{false};
    std::atomic<int64_t> m_llRemainingMs{0};
    std::atomic<int64_t> m_llClockStartMs{0};
};
