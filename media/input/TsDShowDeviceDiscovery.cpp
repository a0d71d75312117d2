#include "TsDShowDeviceDiscovery.h"

#include <QMutexLocker>

TsDShowDeviceDiscovery* TsDShowDeviceDiscovery::GetInstance()
{
    // Created on first use (a thread-safe local static) and kept to process exit; it owns no
    // thread, so static destruction is safe.
    static TsDShowDeviceDiscovery instance;
    return &instance;
}

void TsDShowDeviceDiscovery::GetAudioDevices(std::vector<DShowAudioDevice>& devices)
{
    QMutexLocker lock(&m_mutex);
    devices = m_audioDevices;
}

bool TsDShowDeviceDiscovery::FindAudioDeviceByName(const std::string& name, DShowAudioDevice& device)
{
    std::vector<DShowAudioDevice> copy;
    GetAudioDevices(copy);
    for (const DShowAudioDevice& candidate : copy) {
        if (candidate.name == name) {
            device = candidate;
            return true;
        }
    }
    return false;
}

void TsDShowDeviceDiscovery::SetAudioDevicesForTest(std::vector<DShowAudioDevice> devices)
{
    QMutexLocker lock(&m_mutex);
    m_audioDevices = std::move(devices);
}
