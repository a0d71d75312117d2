/*
 * Captures one device's pictures and sound on a reader thread and passes them to the owner's
 * OnFrame as bottom-up BGRA pictures and 48 kHz stereo 16-bit sound. start creates a shared Reader
 * record and its thread, waits until the device is open, copies the real formats into the grabber
 * and only then lets the thread read packets. When the device brings no usable sound, a separately
 * named sound device is recorded instead, and its blocks are stamped on a line of counted samples.
 * The Reader's mutex carries the opening and stopping handshake, while its gate decides whether a
 * packet may still reach the grabber. Stopping ends the separate sound first, then closes the gate
 * and waits a limited time for the thread.
 */
#include "TsSampleGrabber.h"

#include "MixingSGAudioSource.h"
#include "TSAudioResample.h"
#include "TsLog.h"
#include "TsPhysicalDeviceProcess.h"
#include "TsPictureConvert.h"
#include "TsTime.h"

#include <chrono>
#include <climits>
#include <condition_variable>
#include <pthread.h>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {
const char kAutomatic[] = "自动";

// Leading decimal digits; 0 when there are none.
int64_t LeadingNumber(const std::string& text)
{
    // "48000 Hz" gives 48000, and text that starts with no digit, such as the automatic choice,
    // gives 0.
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            break;
        value = value * 10 + (c - '0');
        // Stopping just past INT32_MAX keeps a long run of digits from overflowing the int64. The
        // value returned is then above the range the caller accepts, so it is ignored.
        if (value > INT32_MAX)
            break;
    }
    return value;
}
}  // namespace

// What the reader thread shares with the grabber. A reader that outlives a stop (a backend
// stuck in the kernel) keeps this alive and touches nothing else; the gate tells it whether the
// grabber still takes frames.
struct TsSampleGrabber::Reader {
    // The reader thread moves kOpening to kOpened or kOpenFailed; start alone sets kGo, after it
    // has accepted the formats. No packet is read before kGo.
    enum Phase { kOpening, kOpened, kOpenFailed, kGo };

    // Open and Read run on the reader thread, while Interrupt is called from whichever thread asks
    // for the stop.
    std::unique_ptr<ITsCaptureBackend> backend;
    TsCaptureOpenRequest request;
    // Written once, under the mutex, before the phase leaves kOpening. After WaitForOpen has
    // succeeded the grabber may therefore read it without the lock.
    TsCaptureStreams streams;
    std::thread thread;

    // Atomic because the read loop tests it without the mutex, yet it is set under the mutex for
    // the sake of the waits on changed.
    std::atomic<bool> stopping{false};
    std::mutex mutex;
    std::condition_variable changed;
    Phase phase = kOpening;
    // The last thing the thread sets, on all its ways out. A std::thread cannot be joined with a
    // time limit, so StopReaders waits for this flag instead.
    bool finished = false;

    std::mutex gate;               // held while a frame is handed over
    // Guarded by gate; null tells the reader to deliver nothing more and end.
    TsSampleGrabber* grabber = nullptr;

    bool IsStopping() const { return stopping.load(std::memory_order_acquire); }
};

TsSampleGrabber::TsSampleGrabber(int32_t iIndex, const struGrabberParam& param, int32_t iFrameRate,
                                 TsPhysicalDeviceProcess* owner)
    : m_iIndex(iIndex), m_param(param), m_pOwner(owner), m_iFrameRate(iFrameRate),
      m_pResample(std::make_unique<TSAudioResample>()), m_pMixingResample(std::make_unique<TSAudioResample>()),
      m_pPool(std::make_shared<TsFrameBufferPool>())
{
    // An explicit format is kept; the automatic one is settled by a substring of the device name,
    // so whatever surrounds the model in that name does not matter.
    if (m_param.strVideoOutputFormat == kAutomatic) {
        const std::string& name = m_param.strVideoDeviceName;
        if (name.find("CY3014") != std::string::npos)
            m_param.strVideoOutputFormat = "YUY2";
        else if (name.find("QP0204") != std::string::npos)
            m_param.strVideoOutputFormat = "YV12";
        else
            m_param.strVideoOutputFormat = "RGB32";
    }
    // For a rate of 25 this is Init(25, 125, 250), the same values VideoSampleCB sets when the
    // rate was another one.
    m_dropper.Init(m_iFrameRate, 5 * static_cast<uint64_t>(m_iFrameRate), 10 * static_cast<uint64_t>(m_iFrameRate));
}

// Both calls do nothing when there is nothing to stop, so this works after stop as well. Unlike
// stop it does not look at m_bRunning. The sound source must end here because its callback holds a
// plain pointer to this object.
TsSampleGrabber::~TsSampleGrabber()
{
    StopAudioSource();
    StopReaders();
}

int TsSampleGrabber::start()
{
    // Starting a running grabber succeeds without doing anything; a reader that exists while the
    // grabber is not yet running makes the call fail.
    if (m_bRunning.load() || m_reader)
        return m_bRunning.load() ? 0 : -1;
    DShowVideoDevice device;
    if (!TsDShowDeviceDiscovery::GetInstance()->FindVideoDeviceByName(m_param.strVideoDeviceName, device)) {
        TS_LOG_ERROR("GetVideoMoniker failed! (no device named \"%s\")", m_param.strVideoDeviceName.c_str());
        return -1;
    }
    auto reader = std::make_shared<Reader>();
    // A device that carries a filter graph is opened through FFmpeg's lavfi input with the graph
    // as its url; any other is opened by its path through V4L2.
    reader->request.inputFormat = device.lavfiGraph.empty() ? "video4linux2" : "lavfi";
    reader->request.url = device.lavfiGraph.empty() ? device.devicePath : device.lavfiGraph;
    if (SetVideoPinOutputFormat(&reader->request))
        TS_LOG_INFO("SetVideoPinOutputFormat ok!");
    else
        TS_LOG_ERROR("SetVideoPinOutputFormat failed!");

    reader->backend = TsCreateCaptureBackend();
    reader->grabber = this;
    // The reader is published first and the flag read second, while RequestStop sets the flag
    // first and loads the reader second. Whatever the interleaving, at least one side sees the
    // other, so a stop asked during start is not lost. The backend has to be set before this,
    // since AskReaderToStop calls it.
    std::atomic_store(&m_reader, reader);
    if (m_bStopAsked.load())
        AskReaderToStop(*reader);
    // The thread gets its own reference to the record and no pointer to the grabber besides the
    // one behind the gate, which lets it outlive the grabber.
    reader->thread = std::thread(&TsSampleGrabber::ReadLoop, reader);
    if (!WaitForOpen(*reader)) {
        StopReaders();
        return -1;
    }
    // The reader is parked until kGo, so the size and format fields its callbacks use can be
    // written here without a lock.
    if (!RetriveVideoOutFormat()) {
        StopReaders();
        return -1;
    }
    LogWhenNotAsked(reader->request, reader->streams);
    // Unusable sound does not fail the start: the pictures go on without it.
    if (!RetriveAudioOutFormat())
        TS_LOG_WARNING("capture device \"%s\": its sound is not used", m_param.strVideoDeviceName.c_str());
    // A positive sample rate means the device's own sound is used (3); otherwise the mode is 1 and
    // the separate sound device is tried.
    m_iGraphMode = m_iAudioSampleRate > 0 ? 3 : 1;
    if (m_iGraphMode == 1)
        StartAudioSource();
    {
        // Setting the phase under the mutex keeps the parked reader from missing the wake-up, and
        // also makes the fields written above visible to its thread.
        std::lock_guard<std::mutex> lock(reader->mutex);
        reader->phase = Reader::kGo;
    }
    reader->changed.notify_all();
    m_bRunning.store(true);
    TS_LOG_INFO("ok: %s %dx%d %s, sound mode %d", m_param.strVideoDeviceName.c_str(), m_param.iWidth, m_param.iHeight,
                TsPixelFormatName(reader->streams.pixelFormat), m_iGraphMode);
    return 0;
}

// True when the reader opened the device; false (logged) when it failed, did not open within
// the wait, or a stop was asked meanwhile.
bool TsSampleGrabber::WaitForOpen(Reader& reader)
{
    std::unique_lock<std::mutex> lock(reader.mutex);
    // A stop request ends the wait too, though the phase may still be kOpening.
    const auto settled = [&] { return reader.phase != Reader::kOpening || reader.IsStopping(); };
    // A non-negative m_iOpenWaitMs is a hard limit: with 200, start fails after 200 ms. A negative
    // one uses kOpenWaitMs merely as the moment to log a warning, after which the wait has no
    // limit but a stop request.
    const int firstWaitMs = m_iOpenWaitMs >= 0 ? m_iOpenWaitMs : kOpenWaitMs;
    if (!reader.changed.wait_for(lock, std::chrono::milliseconds(firstWaitMs), settled)) {
        if (m_iOpenWaitMs >= 0) {
            TS_LOG_ERROR("capture device \"%s\" did not open within %d ms", m_param.strVideoDeviceName.c_str(),
                         m_iOpenWaitMs);
            return false;
        }
        TS_LOG_WARNING("capture device \"%s\" still opening after %d ms; waiting on", m_param.strVideoDeviceName.c_str(),
                       firstWaitMs);
        reader.changed.wait(lock, settled);
    }
    // A stop wins over an open that succeeded at the same moment, so start does not go on with a
    // reader that is already ending.
    if (reader.phase == Reader::kOpening || reader.IsStopping()) {
        TS_LOG_INFO("capture device \"%s\": stop asked while opening", m_param.strVideoDeviceName.c_str());
        return false;
    }
    if (reader.phase == Reader::kOpenFailed) {
        TS_LOG_ERROR("capture device \"%s\" (%s) could not be opened", m_param.strVideoDeviceName.c_str(),
                     reader.request.url.c_str());
        return false;
    }
    return true;
}

// Acts only once start has completed. A start still waiting for its device is ended by
// RequestStop, after which start cleans up its own reader.
void TsSampleGrabber::stop()
{
    if (!m_bRunning.load())
        return;
    StopAudioSource();
    StopReaders();
    m_bRunning.store(false);
}

// Only signals and does not wait for the thread to end, so another thread can call it while start
// is blocked in WaitForOpen. Joining is left to StopReaders.
void TsSampleGrabber::RequestStop()
{
    // Remembered for a reader start has not made yet; start looks after publishing its reader.
    m_bStopAsked.store(true);
    if (std::shared_ptr<Reader> reader = std::atomic_load(&m_reader))
        AskReaderToStop(*reader);
}

void TsSampleGrabber::AskReaderToStop(Reader& reader)
{
    {
        // Under the lock, so a waiter that just found it unset cannot miss the wake-up.
        std::lock_guard<std::mutex> lock(reader.mutex);
        reader.stopping.store(true, std::memory_order_release);
    }
    reader.changed.notify_all();
    // The condition variable cannot wake a reader that is inside Open or Read, so the backend is
    // interrupted as well, after the mutex has been released.
    reader.backend->Interrupt();
}

// Must not be called from within the owner's OnFrame on the reader thread: that call runs with the
// gate held, and this method locks the gate and then waits for that same thread.
void TsSampleGrabber::StopReaders()
{
    std::shared_ptr<Reader> reader = m_reader;
    if (!reader)
        return;
    AskReaderToStop(*reader);
    {
        // Waits out a frame being handed over; none follows.
        std::lock_guard<std::mutex> lock(reader->gate);
        reader->grabber = nullptr;
    }
    bool finished;
    {
        std::unique_lock<std::mutex> lock(reader->mutex);
        finished = reader->changed.wait_for(lock, std::chrono::milliseconds(kReaderStopWaitMs),
                                            [&] { return reader->finished; });
    }
    if (finished) {
        // Returns almost at once, as setting finished and notifying is the last work the thread
        // does.
        reader->thread.join();
    } else {
        // It holds the reader record alone and delivers nothing more.
        TS_LOG_ERROR("capture reader of \"%s\" did not stop within %d ms; left to end by itself",
                     m_param.strVideoDeviceName.c_str(), kReaderStopWaitMs);
        // The thread's own reference keeps the record alive. Without detach, the std::thread
        // inside it would still be joinable when that last reference goes, and its destructor
        // would call std::terminate.
        reader->thread.detach();
    }
    // Clearing the pointer is what lets a later start get past its first check.
    std::atomic_store(&m_reader, std::shared_ptr<Reader>());
}

void TsSampleGrabber::ReadLoop(std::shared_ptr<Reader> reader)
{
    pthread_setname_np(pthread_self(), kReaderThreadName);
    // Open fills a local copy because it can block for long, and holding the mutex meanwhile would
    // keep WaitForOpen from timing out and AskReaderToStop from setting its flag.
    TsCaptureStreams streams;
    const bool opened = reader->backend->Open(reader->request, &streams);
    {
        std::lock_guard<std::mutex> lock(reader->mutex);
        reader->streams = streams;
        reader->phase = opened ? Reader::kOpened : Reader::kOpenFailed;
    }
    reader->changed.notify_all();
    if (opened) {
        {
            std::unique_lock<std::mutex> lock(reader->mutex);
            // Also left on a stop, for instance when start rejects the picture format; the loop
            // below then reads nothing.
            reader->changed.wait(lock, [&] { return reader->phase == Reader::kGo || reader->IsStopping(); });
        }
        TsCapturePacket packet;
        while (!reader->IsStopping()) {
            const ITsCaptureBackend::ReadResult result = reader->backend->Read(&packet);
            if (result == ITsCaptureBackend::kTryAgain) {
                std::unique_lock<std::mutex> lock(reader->mutex);
                // Waits on the condition variable instead of sleeping, so a stop ends the pause
                // before its 3 ms are over.
                reader->changed.wait_for(lock, std::chrono::milliseconds(3), [&] { return reader->IsStopping(); });
                continue;
            }
            if (result == ITsCaptureBackend::kEnd) {
                if (!reader->IsStopping())
                    TS_LOG_WARNING("capture device %s stopped delivering", reader->request.url.c_str());
                break;
            }
            // Held through conversion and OnFrame, which is why StopReaders can wait out a
            // delivery by taking it. A packet that was read before the gate closed is dropped by
            // the check below.
            std::lock_guard<std::mutex> lock(reader->gate);
            if (!reader->grabber)
                break;
            if (packet.kind == TsCapturePacket::kVideo)
                reader->grabber->VideoSampleCB(packet);
            else
                reader->grabber->AudioSampleCB(packet);
        }
    }
    // Reached after a failed open too; otherwise StopReaders would sit out its whole wait and
    // detach a thread that had already ended.
    std::lock_guard<std::mutex> lock(reader->mutex);
    reader->finished = true;
    reader->changed.notify_all();
}

bool TsSampleGrabber::SetVideoPinOutputFormat(TsCaptureOpenRequest* request)
{
    DShowVideoDevice device;
    if (!TsDShowDeviceDiscovery::GetInstance()->FindVideoDeviceByName(m_param.strVideoDeviceName, device)) {
        TS_LOG_ERROR("stream_config->SetFormat failed! (\"%s\" not listed)", m_param.strVideoDeviceName.c_str());
        return true;
    }
    if (device.formats.empty())
        return true;  // nothing to choose: the device keeps its format
    // Widened before multiplying, so large sizes do not overflow int.
    const int64_t wanted = static_cast<int64_t>(m_param.iWidth) * m_param.iHeight;
    const DShowVideoFormat* chosen = nullptr;
    // The first row with the exact size wins, so the order of the list decides between rows that
    // differ in rate or pixel format.
    for (const DShowVideoFormat& format : device.formats) {
        if (format.width == m_param.iWidth && format.height == m_param.iHeight) {
            chosen = &format;
            break;
        }
    }
    if (!chosen) {
        // With no exact match the nearest pixel count is taken, regardless of shape. For 1280x720
        // (921600 pixels), 640x480 is 614400 away and 1920x1080 is 1152000 away, so 640x480 is
        // chosen. On a tie the earlier row stays.
        int64_t best = INT64_MAX;
        for (const DShowVideoFormat& format : device.formats) {
            const int64_t distance = std::llabs(static_cast<int64_t>(format.width) * format.height - wanted);
            if (distance < best) {
                best = distance;
                chosen = &format;
            }
        }
    }
    request->videoSize = std::to_string(chosen->width) + "x" + std::to_string(chosen->height);
    // A rate the list could not work out is left to the device.
    request->frameRate = chosen->frameRate > 0 ? std::to_string(chosen->frameRate) : std::string();
    // The size and rate are those of this row's pixel format: ask for it too.
    request->pixelFormat = TsV4l2InputFormatName(chosen->pixelFormat);
    // The format code is printed as four characters; the precision in %.4s is needed because no
    // terminator follows them.
    if (chosen->pixelFormat != 0 && request->pixelFormat.empty())
        TS_LOG_WARNING("capture device \"%s\": pixel format %.4s is not read here, the device chooses one",
                       m_param.strVideoDeviceName.c_str(), reinterpret_cast<const char*>(&chosen->pixelFormat));
    return true;
}

// A driver may answer a request with the nearest size or rate it has: said once per open.
void TsSampleGrabber::LogWhenNotAsked(const TsCaptureOpenRequest& request, const TsCaptureStreams& streams) const
{
    const std::string size = std::to_string(streams.width) + "x" + std::to_string(streams.height);
    const std::string rate = streams.frameRate > 0 ? std::to_string(streams.frameRate) : std::string();
    // An empty request string means the choice was left to the device, so it counts as no
    // difference; nor does a rate the stream does not report.
    const bool sizeDiffers = !request.videoSize.empty() && request.videoSize != size;
    const bool rateDiffers = !request.frameRate.empty() && !rate.empty() && request.frameRate != rate;
    if (!sizeDiffers && !rateDiffers)
        return;
    TS_LOG_WARNING("capture device \"%s\" gives %s at %s/s %s where %s at %s/s %s was asked for",
                   m_param.strVideoDeviceName.c_str(), size.c_str(), rate.empty() ? "?" : rate.c_str(),
                   TsPixelFormatName(streams.pixelFormat), request.videoSize.empty() ? "any size" : request.videoSize.c_str(),
                   request.frameRate.empty() ? "?" : request.frameRate.c_str(),
                   request.pixelFormat.empty() ? "any format" : request.pixelFormat.c_str());
}

bool TsSampleGrabber::RetriveVideoOutFormat()
{
    // Read without the lock: WaitForOpen has already seen the phase that was set together with
    // these values.
    const TsCaptureStreams& streams = m_reader->streams;
    if (!streams.hasVideo) {
        TS_LOG_ERROR("sample_grabber_->GetConnectedMediaType, failed! (\"%s\" has no picture stream)",
                     m_param.strVideoDeviceName.c_str());
        return false;
    }
    if (streams.width <= 0 || streams.height <= 0 || streams.pixelFormat == TsPixelFormat::None) {
        TS_LOG_ERROR("media->formattype != FORMAT_VideoInfo! (\"%s\": %dx%d %s)", m_param.strVideoDeviceName.c_str(),
                     streams.width, streams.height, TsPixelFormatName(streams.pixelFormat));
        return false;
    }
    // The size the device really delivers replaces the one asked for, because VideoSampleCB
    // computes its buffer sizes from these fields.
    m_param.iWidth = streams.width;
    m_param.iHeight = streams.height;
    m_pixelFormat = streams.pixelFormat;
    return true;
}

bool TsSampleGrabber::RetriveAudioOutFormat()
{
    const TsCaptureStreams& streams = m_reader->streams;
    // Having no sound is not an error; the rate is left alone and start goes on to choose its mode
    // from it.
    if (!streams.hasAudio)
        return true;
    if (streams.sampleFormat == AV_SAMPLE_FMT_NONE || streams.channels <= 0) {
        TS_LOG_ERROR("media->formattype != FORMAT_WaveFormatEx! (sound of \"%s\" is not PCM)",
                     m_param.strVideoDeviceName.c_str());
        return false;
    }
    m_audioFormat = streams.sampleFormat;
    // 44100 stands in when the stream reports no rate.
    m_iAudioSampleRate = streams.sampleRate > 0 ? streams.sampleRate : 44100;
    m_iAudioChannels = streams.channels;
    if (m_param.strAudioSampleRate != kAutomatic) {
        // A configured rate from 21 to 199999 replaces the stream's. Text without leading digits
        // gives 0 and so changes nothing.
        const int64_t rate = LeadingNumber(m_param.strAudioSampleRate);
        if (rate >= 21 && rate <= 199999)
            m_iAudioSampleRate = static_cast<int32_t>(rate);
    }
    return true;
}

// Runs on the reader thread with the gate held. A picture that is dropped still returns 0.
int TsSampleGrabber::VideoSampleCB(const TsCapturePacket& packet)
{
    // Whatever rate the constructor was given, the first picture switches the dropper to 25; later
    // calls find the rate equal and keep the dropper's state.
    if (m_iFrameRate != 25) {
        m_iFrameRate = 25;
        m_dropper.Init(25, 125, 250);
    }
    // Asked before any conversion, so a dropped picture costs neither a buffer nor the work.
    if (!m_dropper.enqueue())
        return 0;
    const TsPixelFormat format = m_pixelFormat;
    const int width = m_param.iWidth, height = m_param.iHeight;
    // A compressed picture's length does not follow from its dimensions, so for MJPEG a single
    // byte passes and the converter decides the rest.
    const int64_t needed = format == TsPixelFormat::MJPEG ? 1 : TsPictureBytes(format, width, height);
    if (!packet.planes[0] || packet.size < needed) {
        // Logs the 1st, 101st, 201st short picture and so on: the test sees the count before the
        // increment, the message prints it after.
        if (m_llShortSamples++ % 100 == 0)
            TS_LOG_WARNING("short picture from \"%s\": %d bytes, %lld needed for %dx%d %s (%lld so far); dropped",
                           m_param.strVideoDeviceName.c_str(), packet.size, static_cast<long long>(needed), width,
                           height, TsPixelFormatName(format), static_cast<long long>(m_llShortSamples));
        return 0;
    }
    // Four bytes per BGRA pixel: 1920x1080 takes 8294400 bytes.
    const int32_t length = width * height * 4;
    uint8_t* buffer = m_pPool->Take(static_cast<size_t>(length));
    if (!TsConvertToBgraBottomUp(packet, format, width, height, buffer)) {
        // No frame has taken the buffer yet, so it goes back to the pool here, with the same
        // length it was taken with.
        m_pPool->Give(buffer, static_cast<size_t>(length));
        TS_LOG_WARNING("picture from \"%s\" (%s, %d bytes) did not convert; dropped", m_param.strVideoDeviceName.c_str(),
                       TsPixelFormatName(format), packet.size);
        return 0;
    }
    std::shared_ptr<FrameHolder> frame = CreateFrameHolder();
    frame->iType = FrameHolder::kVideo;
    frame->iWidth = width;
    frame->iHeight = height;
    // Stamped with the time of delivery rather than a time from the packet; AudioSampleCB does the
    // same, which puts the device's pictures and sound on one clock.
    frame->llTimestamp = GetTimeMs();
    frame->iBytesPerPixel = 4;
    frame->iSourceIndex = m_iIndex;
    frame->AdoptPooledData(buffer, length, m_pPool);
    m_pOwner->OnFrame(frame);
    return 0;
}

int TsSampleGrabber::AudioSampleCB(const TsCapturePacket& packet)
{
    // A rate that is not positive means start did not take up the device's sound, so its packets
    // are ignored.
    if (m_iAudioSampleRate <= 0 || !packet.data || packet.size <= 0)
        return 1;
    uint8_t* out = nullptr;
    int outLength = 0;
    // Sound already in the target form is just copied; everything else goes through the resampler.
    if (m_audioFormat == AV_SAMPLE_FMT_S16 && m_iAudioSampleRate == 48000 && m_iAudioChannels == 2) {
        // Rounds down to whole stereo 16-bit frames of 4 bytes: 1923 bytes become 1920.
        outLength = packet.size & ~3;
        out = new uint8_t[outLength];
        std::memcpy(out, packet.data, outLength);
    } else {
        AVChannelLayout layout{};
        av_channel_layout_default(&layout, m_iAudioChannels);
        // Bytes of one sample across all channels, such as 2 * 2 = 4 for 16-bit stereo.
        const int blockAlign = av_get_bytes_per_sample(m_audioFormat) * m_iAudioChannels;
        const bool converted = m_pResample->ConvertTo48k(packet.data, packet.size, m_iAudioSampleRate, blockAlign, layout,
                                                         m_audioFormat, &out, &outLength);
        av_channel_layout_uninit(&layout);
        if (!converted) {
            TS_LOG_WARNING("sound block of \"%s\" (%d bytes, %s, %d Hz, %d channels) did not convert; dropped",
                           m_param.strVideoDeviceName.c_str(), packet.size, av_get_sample_fmt_name(m_audioFormat),
                           m_iAudioSampleRate, m_iAudioChannels);
            return 1;
        }
    }
    if (!out || outLength <= 0) {
        // A block under 4 bytes gets here with an allocated but empty array, so it still has to be
        // freed; delete[] on null does nothing.
        delete[] out;
        return 0;
    }
    std::shared_ptr<FrameHolder> frame = CreateFrameHolder();
    frame->iType = FrameHolder::kAudio;
    frame->iChannels = 2;
    frame->iSampleRate = 48000;
    frame->iBitsPerSample = 16;
    frame->llTimestamp = GetTimeMs();
    frame->iSourceIndex = m_iIndex;
    frame->ResetData(out, outLength);
    m_pOwner->OnFrame(frame);
    return 0;
}

void TsSampleGrabber::StartAudioSource()
{
    if (m_param.strAudioDeviceName.empty())
        return;  // no separate sound device chosen, or it is not listed: pictures only
    // Set before the source starts, because its recording thread may deliver a block right away.
    // The -1 values mean that no line has begun and no block has arrived.
    m_llSoundLineStartMs = -1;
    m_llSoundLineFrames = 0;
    m_llLastSoundArrivalMs = -1;
    m_llLastSoundBlockMs = 0;
    m_bLastSoundLate = false;
    auto source = std::make_unique<MixingSGAudioSource>(m_param.strAudioDeviceName);
    // The callback captures nothing and gets the grabber through the user pointer, so the source
    // has to be stopped before the grabber goes away.
    source->SetCallback(
        [](int iSampleRate, int, const uint8_t* pBytes, int iLength, void* pUser) {
            static_cast<TsSampleGrabber*>(pUser)->MixingSampleCB(pBytes, iLength, iSampleRate);
        },
        this);
    if (!source->Start()) {
        // The capturer said why; pictures go on without sound.
        source->Stop();
        return;
    }
    // Only a source that started is stored, and the mutex covers just the pointer, not the
    // starting of the device.
    std::lock_guard<std::mutex> lock(m_audioSourceMutex);
    m_pAudioSource = std::move(source);
}

void TsSampleGrabber::StopAudioSource()
{
    // The pointer is moved out under the lock and stopped outside it, so of two concurrent callers
    // only one stops the source, and the lock is not held while Stop waits for the recording
    // thread.
    std::unique_ptr<MixingSGAudioSource> source;
    {
        std::lock_guard<std::mutex> lock(m_audioSourceMutex);
        source = std::move(m_pAudioSource);
    }
    // Returns once its recording thread has delivered its last block.
    if (source)
        source->Stop();
}

// Runs on the sound source's recording thread, outside the reader's gate. It has a resampler of
// its own, so it shares no conversion state with AudioSampleCB on the reader thread.
int TsSampleGrabber::MixingSampleCB(const uint8_t* pData, int iLength, int iSampleRate)
{
    uint8_t* out = nullptr;
    int outLength = 0;
    if (iSampleRate == 48000) {
        outLength = iLength & ~3;
        out = new uint8_t[outLength];
        std::memcpy(out, pData, outLength);
    } else if (!m_pMixingResample->ResampleTo48k(pData, iLength, iSampleRate, &out, &outLength)) {
        TS_LOG_WARNING("sound block of \"%s\" (%d bytes at %d Hz) did not convert; dropped",
                       m_param.strAudioDeviceName.c_str(), iLength, iSampleRate);
        return 1;
    }
    if (!out || outLength <= 0) {
        delete[] out;
        return 0;
    }
    std::shared_ptr<FrameHolder> frame = CreateFrameHolder();
    frame->iType = FrameHolder::kAudio;
    frame->iChannels = 2;
    frame->iSampleRate = 48000;
    frame->iBitsPerSample = 16;
    // Bytes to stereo frames: 1920 bytes are 480 frames, or 10 ms at 48 kHz.
    frame->llTimestamp = StampMixingBlock(outLength / 4);
    frame->iSourceIndex = m_iIndex;
    frame->ResetData(out, outLength);
    m_pOwner->OnFrame(frame);
    return 0;
}

// Returns a block's start time from the samples counted so far instead of its arrival, which hides
// uneven delivery. With a line begun at 1000, blocks of 480 frames arriving at 1000, 1013 and 1019
// are stamped 1000, 1010 and 1020, provided the limits below are not crossed.
int64_t TsSampleGrabber::StampMixingBlock(int64_t llFrames)
{
    const int64_t now = GetTimeMs();
    // Dividing the running total keeps rounding from adding up: three blocks of 1000 frames give
    // 62 ms, where summing 20 ms each would give 60. Before the first block the result means
    // nothing and is replaced below.
    int64_t at = m_llSoundLineStartMs + m_llSoundLineFrames * 1000 / 48000;
    // Late once may be a held-up reader's first block; late again, at the blocks' own pace
    // rather than with the block before, is sound that never came. Starting again at the first
    // late block put a gap on the line for sound that was all there, and the encoder filled
    // it with silence.
    const bool late = now - at > kSoundLineLateMs;
    // True when the block came within half the previous block's length, as in a burst after a
    // hold-up: after a 20 ms block, anything less than 10 ms later.
    const bool withThePrevious = m_llLastSoundArrivalMs >= 0 && (now - m_llLastSoundArrivalMs) * 2 < m_llLastSoundBlockMs;
    const bool hole = late && m_bLastSoundLate && !withThePrevious;
    m_bLastSoundLate = late;
    // The line begins anew at the current time for the first block, after a hole, or when its
    // stamps have run more than kSoundLineLeadMs ahead of the clock.
    if (m_llSoundLineStartMs < 0 || hole || at - now > kSoundLineLeadMs) {
        m_llSoundLineStartMs = now;
        m_llSoundLineFrames = 0;
        at = now;
        // Needed because the flag was set just above from the old line; left true, a single late
        // block on the new line could count as a hole.
        m_bLastSoundLate = false;
    }
    m_llLastSoundArrivalMs = now;
    m_llLastSoundBlockMs = llFrames * 1000 / 48000;
    // Added after the stamp was worked out, so the stamp marks the block's start and the next
    // block begins where this one ends.
    m_llSoundLineFrames += llFrames;
    return at;
}
