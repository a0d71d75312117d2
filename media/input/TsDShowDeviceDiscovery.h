#pragma once
// Process-wide lists of capture devices that sources and dialogs choose from. Readers get copies
// under the mutex, so an entry they hold stays valid while the lists are replaced.
#include <QMutex>

#include <cstdint>
#include <string>
#include <vector>

// One sound capture device. On Linux the display name is the PulseAudio source name, which
// identifies the device uniquely; the name is what the user sees.
struct DShowAudioDevice {
    std::string name;
    std::string displayName;
    int32_t waveInId = -1;
    int32_t inputLevel = 50;
};

class TsDShowDeviceDiscovery {
public:
    static TsDShowDeviceDiscovery* GetInstance();

    void GetAudioDevices(std::vector<DShowAudioDevice>& devices);
    // First entry whose name equals the given one byte for byte; `device` is untouched on a miss.
    bool FindAudioDeviceByName(const std::string& name, DShowAudioDevice& device);

    // Tests replace the audio list with devices of their own (e.g. a private PulseAudio source).
    void SetAudioDevicesForTest(std::vector<DShowAudioDevice> devices);

private:
    TsDShowDeviceDiscovery() = default;

    QMutex m_mutex;
    std::vector<DShowAudioDevice> m_audioDevices;
};
