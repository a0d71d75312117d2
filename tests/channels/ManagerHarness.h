#pragma once
// An input-source manager on an input thread of its own, as the main window runs it, with the
// recording output sink installed and a temporary program folder for the settings.
#include "ChannelFixtures.h"
#include "TSEducationConfigManger.h"
#include "TSInputSourceManger.h"
#include "tsplayer.h"

#include <QThread>

#include <functional>

namespace chtest {

class ManagerHarness {
public:
    ManagerHarness()
    {
        TSInputSourceManger::SetOwnerResolver(&TestOwnerResolver);
        TsSetOutputSink(&output);
        input.setObjectName("InputThread");
        manager = new TSInputSourceManger();
        manager->moveToThread(&input);
        input.start();
    }
    ~ManagerHarness()
    {
        input.quit();
        input.wait();
        delete manager;
        TsSetOutputSink(nullptr);
        TSInputSourceManger::SetOwnerResolver(nullptr);
    }
    // Runs fn on the input thread and waits for it, as a queued slot call would run.
    void OnInput(const std::function<void()>& fn)
    {
        QMetaObject::invokeMethod(manager, fn, Qt::BlockingQueuedConnection);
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
    TSInputSourceManger* manager = nullptr;
};

}  // namespace chtest
