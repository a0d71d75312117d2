#pragma once
// Process-wide lists of capture devices that sources and dialogs choose from. Readers get copies
// under the mutex, so an entry they hold stays valid while the lists are replaced.
//
// Video: V4L2 capture nodes (through an ioctl seam) in node-number order, then the virtual
// devices tests and benchmarks register (a lavfi graph under a name), then the capture cards
// ("Blackmagic " + model). Sound: the PulseAudio sources that are not monitors of a sink.
// Names are UTF-8; a name met again in a list gets " #2", " #3", so every entry can be opened by
// its name. Names containing "Decklink" are left out of both lists (cards come through their own
// interface).
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class ITsV4l2Io;

struct DShowVideoFormat {
    int32_t index = 0;      // capability index: position among the driver's (format, size) pairs
    int32_t width = 0;
    int32_t height = 0;
    int32_t frameRate = 0;  // highest whole rate of the capability; 0 when unknown
    uint32_t pixelFormat = 0;  // V4L2 fourcc of the capability; 0 when unknown (virtual devices)
};

struct DShowVideoDevice {
    std::string name;
    std::string devicePath;                // V4L2 node; empty for a card and a virtual device
    std::vector<DShowVideoFormat> formats; // distinct sizes, ascending width then height
    std::set<int32_t> frameRates;
    int32_t currentWidth = -1;             // size the node is set to; -1 when unreadable
    int32_t currentHeight = -1;
    std::string cardModel;                 // capture cards only
    std::string cardDefaultMode;           // capture cards only
    std::string cardIdentity;              // capture cards: which card of that model
    std::string lavfiGraph;                // virtual devices: the graph that produces them
};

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

    // Builds both lists again on the calling thread and swaps each in whole: a lookup during a
    // rescan sees the old list or the new one, never an empty one. The sound listing waits for
    // the server up to kAudioListTimeoutMs, so a GUI thread runs it elsewhere and passes
    // `abandon`: set from another thread, the rescan ends soon and keeps the old lists (false).
    bool RefreshDevices(const std::atomic<bool>* abandon = nullptr);
    void GetVideoDevices(std::vector<DShowVideoDevice>& devices);
    void GetAudioDevices(std::vector<DShowAudioDevice>& devices);
    // First entry whose name equals the given one byte for byte; the out record is untouched on
    // a miss.
    bool FindVideoDeviceByName(const std::string& name, DShowVideoDevice& device);
    bool FindAudioDeviceByName(const std::string& name, DShowAudioDevice& device);
    // False at once unless the name contains "Blackmagic".
    bool FindCardByName(const std::string& name, DShowVideoDevice& device);

    // Tests replace the audio list with devices of their own (e.g. a private PulseAudio source).
    void SetAudioDevicesForTest(std::vector<DShowAudioDevice> devices);
    // Tests answer the V4L2 calls from tables; null restores the real device nodes.
    void SetV4l2IoForTest(std::unique_ptr<ITsV4l2Io> io);
    // A virtual camera: pictures (and sound, when the graph has an audio output) from a lavfi
    // graph, offered with the given formats. Listed from the next RefreshDevices on.
    void RegisterVirtualVideoDevice(const std::string& name, const std::string& lavfiGraph,
                                    const std::vector<DShowVideoFormat>& formats);
    void ClearVirtualVideoDevices();

    // Longest a sound-source listing may take (the server may be gone or mute).
    static constexpr int kAudioListTimeoutMs = 2000;

private:
    TsDShowDeviceDiscovery();
    ~TsDShowDeviceDiscovery();

    std::vector<DShowVideoDevice> EnumerateVideoDevices();
    void EnumerateV4l2(std::vector<DShowVideoDevice>* devices);
    void EnumerateVirtual(std::vector<DShowVideoDevice>* devices);
    void EnumerateCards(std::vector<DShowVideoDevice>* devices);
    std::vector<DShowAudioDevice> EnumerateAudioDevices(const std::atomic<bool>* abandon);

    std::mutex m_mutex;
    std::vector<DShowVideoDevice> m_videoDevices;
    std::vector<DShowAudioDevice> m_audioDevices;

    std::mutex m_seamMutex;  // the V4L2 seam and the virtual devices
    std::unique_ptr<ITsV4l2Io> m_v4l2;
    std::vector<DShowVideoDevice> m_virtualDevices;
};
