/*
 * Lists the picture and sound sources a user can choose from and finds them again by name.
 * RefreshDevices gathers V4L2 cameras, registered virtual cameras, capture cards and PulseAudio
 * sources into fresh lists, then swaps them in under m_mutex; the getters and finders work on
 * copies of those published lists. m_seamMutex separately guards the V4L2 access object and the
 * virtual cameras, so slow device calls do not block readers. A change to either therefore shows
 * only after the next RefreshDevices.
 */
#include "TsDShowDeviceDiscovery.h"

#include "TsCaptureCard.h"
#include "TsLog.h"
#include "TsTime.h"
#include "TsV4l2Io.h"


#include <linux/videodev2.h>
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <map>
#include <utility>

namespace {

// The search is case-sensitive. It filters cameras, virtual devices and sound sources, but not the
// entries of EnumerateCards.
bool ContainsDecklink(const std::string& name)
{
    return name.find("Decklink") != std::string::npos;
}

// Highest whole rate of an interval (seconds per frame as a fraction); 0 for a zero interval.
int32_t RateOfInterval(uint32_t numerator, uint32_t denominator)
{
    if (numerator == 0)
        return 0;
    // The division rounds down: 1/30 gives 30, while 1001/30000 gives 29.
    return static_cast<int32_t>(denominator / numerator);
}

// A repeated name gets " #2", " #3", … in list order, so every entry is reachable by name.
template <class Device>
void NumberTwins(std::vector<Device>* devices)
{
    std::map<std::string, int> seen;
    for (Device& device : *devices) {
        // Counted under the name as it was before a suffix is added, so three devices called Cam
        // become Cam, Cam #2 and Cam #3. The number follows list order and can pass to another
        // device when the order changes.
        const int count = ++seen[device.name];
        if (count > 1)
            device.name += " #" + std::to_string(count);
    }
}

// Closes the node on every way out of a scope, including continue. It does not own io, which must
// outlive it, and it must not be copied, because both copies would close the same descriptor.
struct V4l2Handle {
    V4l2Handle(ITsV4l2Io* io, int fd) : io(io), fd(fd) {}
    ~V4l2Handle()
    {
        if (fd >= 0)
            io->Close(fd);
    }
    ITsV4l2Io* io;
    int fd;
};

// Asks for one interval after another until the driver refuses the index. The result is 0 when the
// driver lists no interval for this format and size.
int32_t HighestRate(ITsV4l2Io* io, int fd, uint32_t pixelFormat, uint32_t width, uint32_t height)
{
    int32_t best = 0;
    for (uint32_t i = 0;; ++i) {
        v4l2_frmivalenum interval{};
        interval.index = i;
        interval.pixel_format = pixelFormat;
        interval.width = width;
        interval.height = height;
        if (io->Ioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &interval) != 0)
            break;
        if (interval.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
            best = std::max(best, RateOfInterval(interval.discrete.numerator, interval.discrete.denominator));
        } else {
            // Continuous or stepwise: the shortest interval is the highest rate.
            best = std::max(best, RateOfInterval(interval.stepwise.min.numerator, interval.stepwise.min.denominator));
            break;
        }
    }
    return best;
}

// Every (format, size) pair in the driver's order is one capability.
void ReadV4l2Formats(ITsV4l2Io* io, int fd, DShowVideoDevice* device)
{
    std::vector<DShowVideoFormat> all;
    for (uint32_t f = 0;; ++f) {
        v4l2_fmtdesc desc{};
        desc.index = f;
        desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (io->Ioctl(fd, VIDIOC_ENUM_FMT, &desc) != 0)
            break;
        for (uint32_t s = 0;; ++s) {
            v4l2_frmsizeenum size{};
            size.index = s;
            size.pixel_format = desc.pixelformat;
            if (io->Ioctl(fd, VIDIOC_ENUM_FRAMESIZES, &size) != 0)
                break;
            if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
                const auto w = size.discrete.width, h = size.discrete.height;
                // The index is the position among all pairs of all pixel formats, taken before the
                // push, so it runs on from one format to the next.
                all.push_back({static_cast<int32_t>(all.size()), static_cast<int32_t>(w), static_cast<int32_t>(h),
                               HighestRate(io, fd, desc.pixelformat, w, h), desc.pixelformat});
            } else {
                // A range of sizes: its smallest and its largest stand for it.
                for (auto wh : {std::make_pair(size.stepwise.min_width, size.stepwise.min_height),
                                std::make_pair(size.stepwise.max_width, size.stepwise.max_height)}) {
                    all.push_back({static_cast<int32_t>(all.size()), static_cast<int32_t>(wh.first),
                                   static_cast<int32_t>(wh.second),
                                   HighestRate(io, fd, desc.pixelformat, wh.first, wh.second), desc.pixelformat});
                }
                break;
            }
        }
    }
    // One entry per size remains, and the map sorts them by width, then height. If a driver lists
    // 1280x720 and 640x480 for its first format and the same two for its second, indices 0 to 3
    // are given out, and formats ends up as 640x480 with index 1, then 1280x720 with index 0. An
    // index is therefore not a position in formats.
    std::map<std::pair<int32_t, int32_t>, DShowVideoFormat> bySize;
    for (const DShowVideoFormat& format : all) {
        bySize.emplace(std::make_pair(format.width, format.height), format);  // keeps the lowest index
        // Rates are collected from the dropped duplicates too, so the set may hold a rate that no
        // kept format shows, or 0 where the driver gave no interval.
        device->frameRates.insert(format.frameRate);
    }
    for (const auto& entry : bySize)
        device->formats.push_back(entry.second);

    v4l2_format current{};
    current.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // A driver that refuses the query leaves the current size as it was; the formats found above
    // still count.
    if (io->Ioctl(fd, VIDIOC_G_FMT, &current) == 0) {
        device->currentWidth = static_cast<int32_t>(current.fmt.pix.width);
        device->currentHeight = static_cast<int32_t>(current.fmt.pix.height);
    }
}

// One sound-source listing on a private main loop, bounded in time.
class PulseSourceLister {
public:
    static constexpr int64_t kAbandonPollMs = 20;

    // `abandon`, when given, is read between short polls: set from another thread, the listing
    // ends within one of them.
    bool List(std::vector<DShowAudioDevice>* devices, const std::atomic<bool>* abandon)
    {
        std::unique_ptr<pa_mainloop, void (*)(pa_mainloop*)> loop(pa_mainloop_new(), pa_mainloop_free);
        if (!loop)
            return false;
        // Declared after the loop so that it is destroyed first: disconnecting the context still
        // needs the main loop.
        std::unique_ptr<pa_context, void (*)(pa_context*)> context(
            pa_context_new(pa_mainloop_get_api(loop.get()), "TSEducationClientEx"), [](pa_context* c) {
                pa_context_disconnect(c);
                pa_context_unref(c);
            });
        if (!context)
            return false;
        pa_context_set_state_callback(context.get(), &PulseSourceLister::OnState, this);
        // Never start a daemon of our own: the lists show what the session offers.
        if (pa_context_connect(context.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            TS_LOG_WARNING("sound sources not listed: cannot reach the PulseAudio server (%s)",
                           pa_strerror(pa_context_errno(context.get())));
            return false;
        }
        m_context = context.get();
        const int64_t deadline = GetTimeMs() + TsDShowDeviceDiscovery::kAudioListTimeoutMs;
        while (!m_done) {
            if (abandon && abandon->load()) {
                TS_LOG_INFO("sound-source listing abandoned");
                return false;
            }
            const int64_t left = deadline - GetTimeMs();
            if (left <= 0) {
                TS_LOG_WARNING("sound sources not listed: the PulseAudio server did not answer within %d ms",
                               TsDShowDeviceDiscovery::kAudioListTimeoutMs);
                return false;
            }
            // Without an abandon flag there is nothing to look for between events, so one poll may
            // use up all the time left. With it, a poll lasts at most 20 ms.
            const int64_t slice = abandon ? std::min<int64_t>(left, kAbandonPollMs) : left;
            // The library takes this timeout in microseconds, so a slice of 20 ms is passed as
            // 20000.
            if (pa_mainloop_prepare(loop.get(), static_cast<int>(slice * 1000)) < 0 || pa_mainloop_poll(loop.get()) < 0 ||
                pa_mainloop_dispatch(loop.get()) < 0)
                return false;
        }
        // Done without ok means that the connection failed or ended, the request could not be
        // sent, or the server reported an error for the list.
        if (!m_ok) {
            TS_LOG_WARNING("sound sources not listed: %s", pa_strerror(pa_context_errno(context.get())));
            return false;
        }
        *devices = std::move(m_devices);
        return true;
    }

private:
    static void OnState(pa_context* context, void* self)
    {
        auto* lister = static_cast<PulseSourceLister*>(self);
        switch (pa_context_get_state(context)) {
        case PA_CONTEXT_READY:
            // The list can be requested only once the context is ready. Dropping the operation
            // reference does not cancel the request; OnSource is still called for it.
            if (pa_operation* op = pa_context_get_source_info_list(context, &PulseSourceLister::OnSource, self))
                pa_operation_unref(op);
            else
                lister->m_done = true;
            break;
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED:
            // Ends the loop in List at once with m_ok still false, instead of letting it run to
            // the deadline.
            lister->m_done = true;
            break;
        default:
            break;
        }
    }

    static void OnSource(pa_context*, const pa_source_info* info, int eol, void* self)
    {
        auto* lister = static_cast<PulseSourceLister*>(self);
        // The server sends one call per source and then a closing one without source data:
        // positive at the end of the list, negative on an error.
        if (eol != 0) {
            lister->m_ok = eol > 0;
            lister->m_done = true;
            return;
        }
        // A monitor source records what a sound output plays, so it is not offered as an input.
        if (!info || info->monitor_of_sink != PA_INVALID_INDEX)
            return;
        DShowAudioDevice device;
        // name is the readable description and the one used for lookups; displayName holds the
        // server's own source name. Without a description, the source name serves for both.
        device.name = info->description ? info->description : (info->name ? info->name : "");
        device.displayName = info->name ? info->name : "";
        // Average channel volume as a rounded percentage of the normal level: half of
        // PA_VOLUME_NORM gives 50, and a source amplified to 150 % is capped at 100.
        const double level = std::floor(100.0 * pa_cvolume_avg(&info->volume) / PA_VOLUME_NORM + 0.5);
        device.inputLevel = static_cast<int32_t>(std::min(100.0, std::max(0.0, level)));
        lister->m_devices.push_back(std::move(device));
    }

    pa_context* m_context = nullptr;
    bool m_done = false;
    bool m_ok = false;
    std::vector<DShowAudioDevice> m_devices;
};

}  // namespace

TsDShowDeviceDiscovery* TsDShowDeviceDiscovery::GetInstance()
{
    // Created on first use (a thread-safe local static) and kept to process exit; it owns no
    // thread, so static destruction is safe.
    static TsDShowDeviceDiscovery instance;
    return &instance;
}

TsDShowDeviceDiscovery::TsDShowDeviceDiscovery() : m_v4l2(TsCreateV4l2Io()) {}

TsDShowDeviceDiscovery::~TsDShowDeviceDiscovery() = default;

bool TsDShowDeviceDiscovery::RefreshDevices(const std::atomic<bool>* abandon)
{
    // Built without the list mutex (listing can take up to the sound bound), swapped in whole.
    std::vector<DShowVideoDevice> video = EnumerateVideoDevices();
    std::vector<DShowAudioDevice> audio = EnumerateAudioDevices(abandon);
    // EnumerateAudioDevices returns an empty list both when abandoned and when the server fails.
    // Without this check an abandoned refresh would replace good lists with an empty one. A plain
    // sound failure still publishes the cameras, with no sound sources, and returns true.
    if (abandon && abandon->load())
        return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    // The old lists move into the locals, which are declared before the lock and so are freed
    // after it is released.
    m_videoDevices.swap(video);
    m_audioDevices.swap(audio);
    return true;
}

std::vector<DShowVideoDevice> TsDShowDeviceDiscovery::EnumerateVideoDevices()
{
    std::vector<DShowVideoDevice> devices;
    EnumerateV4l2(&devices);
    EnumerateVirtual(&devices);
    EnumerateCards(&devices);
    // Numbering comes last, since a camera, a virtual device and a card may share a name and
    // lookups go over the combined list.
    NumberTwins(&devices);
    return devices;
}

void TsDShowDeviceDiscovery::EnumerateV4l2(std::vector<DShowVideoDevice>* devices)
{
    // Held for the whole walk, so SetV4l2IoForTest cannot destroy io while a node is open. The
    // mutex is not recursive, so code called from here must not take it again.
    std::lock_guard<std::mutex> lock(m_seamMutex);
    ITsV4l2Io* io = m_v4l2.get();
    for (const std::string& path : io->ListNodes()) {
        V4l2Handle node(io, io->Open(path));
        if (node.fd < 0)
            continue;
        v4l2_capability caps{};
        if (io->Ioctl(node.fd, VIDIOC_QUERYCAP, &caps) != 0)
            continue;
        // capabilities describes the whole device, whereas device_caps, when the driver fills it
        // in, describes just this node. Testing the first alone would let a camera's metadata node
        // pass as a picture source.
        const uint32_t nodeCaps = (caps.capabilities & V4L2_CAP_DEVICE_CAPS) ? caps.device_caps : caps.capabilities;
        // Metadata and output nodes of the same camera are not picture sources.
        if (!(nodeCaps & V4L2_CAP_VIDEO_CAPTURE))
            continue;
        DShowVideoDevice device;
        // The card name is a fixed-size field, so the length is bounded by the field in case no
        // terminator is found.
        device.name.assign(reinterpret_cast<const char*>(caps.card), strnlen(reinterpret_cast<const char*>(caps.card),
                                                                              sizeof(caps.card)));
        if (ContainsDecklink(device.name))
            continue;
        device.devicePath = path;
        ReadV4l2Formats(io, node.fd, &device);
        devices->push_back(std::move(device));
    }
}

void TsDShowDeviceDiscovery::EnumerateVirtual(std::vector<DShowVideoDevice>* devices)
{
    std::lock_guard<std::mutex> lock(m_seamMutex);
    for (const DShowVideoDevice& device : m_virtualDevices) {
        if (!ContainsDecklink(device.name))
            devices->push_back(device);
    }
}

void TsDShowDeviceDiscovery::EnumerateCards(std::vector<DShowVideoDevice>* devices)
{
    std::unique_ptr<ITsCardIterator> iterator = TsCreateCardIterator();
    if (!iterator)
        return;
    std::shared_ptr<ITsCard> card;
    while (iterator->Next(&card) == 0) {
        std::string model;
        // A card that cannot give its model name is passed over and the walk goes on; only a
        // non-zero result from Next ends it.
        if (!card || card->GetModelName(&model) != 0)
            continue;
        DShowVideoDevice device;
        // FindCardByName looks for this prefix, so the two must change together. NumberTwins later
        // alters only name: two cards of one model keep the same cardModel and are told apart by
        // cardIdentity.
        device.name = "Blackmagic " + model;
        device.cardModel = model;
        device.cardDefaultMode = "HD 1080i 50";
        device.cardIdentity = card->GetIdentity();
        devices->push_back(std::move(device));
    }
}

std::vector<DShowAudioDevice> TsDShowDeviceDiscovery::EnumerateAudioDevices(const std::atomic<bool>* abandon)
{
    std::vector<DShowAudioDevice> listed;
    // The result is not needed, because a failed or abandoned listing leaves listed empty.
    PulseSourceLister().List(&listed, abandon);
    std::vector<DShowAudioDevice> devices;
    for (DShowAudioDevice& device : listed) {
        // Filtered before numbering, so a hidden source does not use up a number.
        if (!ContainsDecklink(device.name))
            devices.push_back(std::move(device));
    }
    NumberTwins(&devices);
    return devices;
}

void TsDShowDeviceDiscovery::GetVideoDevices(std::vector<DShowVideoDevice>& devices)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    devices = m_videoDevices;
}

void TsDShowDeviceDiscovery::GetAudioDevices(std::vector<DShowAudioDevice>& devices)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    devices = m_audioDevices;
}

// Looks only at the last published list and opens no device. The name must match exactly,
// including a suffix such as " #2"; device is left unchanged when nothing matches.
bool TsDShowDeviceDiscovery::FindVideoDeviceByName(const std::string& name, DShowVideoDevice& device)
{
    std::vector<DShowVideoDevice> copy;
    GetVideoDevices(copy);
    for (const DShowVideoDevice& candidate : copy) {
        if (candidate.name == name) {
            device = candidate;
            return true;
        }
    }
    return false;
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

bool TsDShowDeviceDiscovery::FindCardByName(const std::string& name, DShowVideoDevice& device)
{
    // Names without the prefix are turned down before the list is copied.
    if (name.find("Blackmagic") == std::string::npos)
        return false;
    return FindVideoDeviceByName(name, device);
}

void TsDShowDeviceDiscovery::SetAudioDevicesForTest(std::vector<DShowAudioDevice> devices)
{
    // Replaces the published list directly, without filtering or numbering, and lasts until the
    // next completed RefreshDevices.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_audioDevices = std::move(devices);
}

void TsDShowDeviceDiscovery::SetV4l2IoForTest(std::unique_ptr<ITsV4l2Io> io)
{
    std::lock_guard<std::mutex> lock(m_seamMutex);
    // A null io brings back the real V4L2 access, so m_v4l2 can be used without a null check.
    m_v4l2 = io ? std::move(io) : TsCreateV4l2Io();
}

void TsDShowDeviceDiscovery::RegisterVirtualVideoDevice(const std::string& name, const std::string& lavfiGraph,
                                                        const std::vector<DShowVideoFormat>& formats)
{
    DShowVideoDevice device;
    device.name = name;
    device.lavfiGraph = lavfiGraph;
    std::map<std::pair<int32_t, int32_t>, DShowVideoFormat> bySize;
    for (const DShowVideoFormat& format : formats) {
        // As with cameras, the first format given for a size is kept, while the rates of all
        // formats are collected.
        bySize.emplace(std::make_pair(format.width, format.height), format);
        device.frameRates.insert(format.frameRate);
    }
    for (const auto& entry : bySize)
        device.formats.push_back(entry.second);
    if (!device.formats.empty()) {
        // The current size comes from the first format passed in, not from the sorted list: given
        // 1280x720 and then 640x480, it is 1280x720, although device.formats starts with 640x480.
        device.currentWidth = formats.front().width;
        device.currentHeight = formats.front().height;
    }
    std::lock_guard<std::mutex> lock(m_seamMutex);
    // Registering a name again replaces the earlier device and moves it to the end of the list.
    m_virtualDevices.erase(std::remove_if(m_virtualDevices.begin(), m_virtualDevices.end(),
                                          [&](const DShowVideoDevice& d) { return d.name == name; }),
                           m_virtualDevices.end());
    m_virtualDevices.push_back(std::move(device));
}

void TsDShowDeviceDiscovery::ClearVirtualVideoDevices()
{
    std::lock_guard<std::mutex> lock(m_seamMutex);
    // Virtual cameras already published stay visible to the getters and finders until the next
    // completed RefreshDevices.
    m_virtualDevices.clear();
}
