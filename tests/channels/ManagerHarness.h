#pragma once
// An input-source manager on an input thread of its own, as the main window runs it, with the
// recording output sink installed and a temporary program folder for the settings.
#include "ChannelFixtures.h"
#include "TSEducationConfigManger.h"
#include "TSInputSourceManger.h"
#include "tsplayer.h"

#include <QThread>

#include <atomic>
#include <functional>
#include <mutex>

namespace chtest {

// Runs calls on the thread it lives on, as a blocking queued slot call does. The call is handed
// over and finished under a std::mutex: ThreadSanitizer cannot see the QSemaphore of a
// blocking queued call, nor the queue it goes through, and would take the caller's variables
// as unordered against the call.
class InputRunner : public QObject {
    Q_OBJECT
public:
    void Run(const std::function<void()>& fn)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_fn = fn;
        }
        // Queued by name, so that the queued call itself is built and freed inside Qt.
        QMetaObject::invokeMethod(this, "RunPending", Qt::BlockingQueuedConnection);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_fn = nullptr;
    }
    Q_INVOKABLE void RunPending()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_fn)
            m_fn();
    }

private:
    std::mutex m_mutex;
    std::function<void()> m_fn;
};

class ManagerHarness {
public:
    ManagerHarness()
    {
        TSInputSourceManger::SetOwnerResolver(&TestOwnerResolver);
        TsSetOutputSink(&output);
        input.setObjectName("InputThread");
        manager = new TSInputSourceManger();
        manager->moveToThread(&input);
        runner.moveToThread(&input);
        // QThread::wait orders through a QMutex that ThreadSanitizer cannot see; this flag, set
        // by the input thread as it ends, shows it that the manager's slots are over.
        QObject::connect(&input, &QThread::finished, [this] { inputEnded.store(true, std::memory_order_release); });
        input.start();
    }
    ~ManagerHarness()
    {
        input.quit();
        input.wait();
        (void)inputEnded.load(std::memory_order_acquire);
        delete manager;
        TsSetOutputSink(nullptr);
        TSInputSourceManger::SetOwnerResolver(nullptr);
    }
    // Runs fn on the input thread and waits for it, as a queued slot call would run.
    void OnInput(const std::function<void()>& fn)
    {
        runner.Run(fn);
    }
    std::shared_ptr<CTsPalyer> Player(int index)
    {
        auto channel = manager->FindChannel(index);
        return channel ? channel->pPlayer : nullptr;
    }
    static struOpenVideo Record(int index, int type, const QString& path, QWidget* host = nullptr,
                                TSPlayerWidget* owner = nullptr)
    {
        struOpenVideo record;
        record.iIndex = index;
        record.iType = type;
        record.strPath = path;
        record.pWidget = host;
        record.pOwner = owner;
        return record;
    }

    RecordingOutputSink output;
    QThread input;
    std::atomic<bool> inputEnded{false};
    InputRunner runner;
    TSInputSourceManger* manager = nullptr;
};

}  // namespace chtest
