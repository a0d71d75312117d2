/*
 * Plays the part of a capture card: a table turns display-mode codes into picture size and frame
 * rate, and synthetic cards deliver colour bars and a tone to a callback at that rate. Enable
 * stores the options in one process-wide state; TsCreateCardIterator copies them into an iterator,
 * which passes them on to its cards and their inputs, so a later Enable does not reach objects
 * already made. An input expects SetCallback and the Enable calls first, then StartStreams, then
 * StopStreams. Its own thread renders and delivers one arrival per frame period, and StopStreams
 * can leave one more to a separate late thread.
 */
#include "TsCaptureCard.h"

#include "TsTime.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

struct ModeRow {
    uint32_t code;
    TsCardModeInfo info;
};

// Rates count whole frames, not fields: 'Hi50' holds 25/1 just like 'Hp25'. 30000/1001 is about
// 29.97, and keeping the fraction lets Drive and Render work out times and sample counts without
// drift.
const ModeRow kModes[] = {
    {TsFourCC('n', 't', 's', 'c'), {720, 486, 30000, 1001}}, {TsFourCC('n', 't', '2', '3'), {720, 486, 24000, 1001}},
    {TsFourCC('n', 't', 's', 'p'), {720, 486, 60000, 1001}}, {TsFourCC('p', 'a', 'l', ' '), {720, 576, 25, 1}},
    {TsFourCC('p', 'a', 'l', 'p'), {720, 576, 50, 1}},       {TsFourCC('2', '3', 'p', 's'), {1920, 1080, 24000, 1001}},
    {TsFourCC('2', '4', 'p', 's'), {1920, 1080, 24, 1}},     {TsFourCC('H', 'p', '2', '5'), {1920, 1080, 25, 1}},
    {TsFourCC('H', 'p', '2', '9'), {1920, 1080, 30000, 1001}}, {TsFourCC('H', 'p', '3', '0'), {1920, 1080, 30, 1}},
    {TsFourCC('H', 'i', '5', '0'), {1920, 1080, 25, 1}},     {TsFourCC('H', 'i', '5', '9'), {1920, 1080, 30000, 1001}},
    {TsFourCC('H', 'i', '6', '0'), {1920, 1080, 30, 1}},     {TsFourCC('H', 'p', '5', '0'), {1920, 1080, 50, 1}},
    {TsFourCC('H', 'p', '5', '9'), {1920, 1080, 60000, 1001}}, {TsFourCC('H', 'p', '6', '0'), {1920, 1080, 60, 1}},
    {TsFourCC('h', 'p', '5', '0'), {1280, 720, 50, 1}},      {TsFourCC('h', 'p', '5', '9'), {1280, 720, 60000, 1001}},
    {TsFourCC('h', 'p', '6', '0'), {1280, 720, 60, 1}},      {TsFourCC('2', 'k', '2', '3'), {2048, 1556, 24000, 1001}},
    {TsFourCC('2', 'k', '2', '4'), {2048, 1556, 24, 1}},     {TsFourCC('2', 'k', '2', '5'), {2048, 1556, 25, 1}},
    {TsFourCC('2', 'd', '2', '3'), {2048, 1080, 24000, 1001}}, {TsFourCC('2', 'd', '2', '4'), {2048, 1080, 24, 1}},
    {TsFourCC('2', 'd', '2', '5'), {2048, 1080, 25, 1}},     {TsFourCC('4', 'k', '2', '3'), {3840, 2160, 24000, 1001}},
    {TsFourCC('4', 'k', '2', '4'), {3840, 2160, 24, 1}},     {TsFourCC('4', 'k', '2', '5'), {3840, 2160, 25, 1}},
    {TsFourCC('4', 'k', '2', '9'), {3840, 2160, 30000, 1001}}, {TsFourCC('4', 'k', '3', '0'), {3840, 2160, 30, 1}},
    {TsFourCC('4', 'd', '2', '3'), {4096, 2160, 24000, 1001}}, {TsFourCC('4', 'd', '2', '4'), {4096, 2160, 24, 1}},
    {TsFourCC('4', 'd', '2', '5'), {4096, 2160, 25, 1}},
};

// mutex guards enabled, options and lastStarted, while lateMutex guards only lateThreads. The
// counters are atomic, so delivering threads add to them without either lock.
struct SyntheticState {
    std::mutex mutex;
    bool enabled = false;
    TsSyntheticCardOptions options;
    std::string lastStarted;
    std::atomic<int64_t> arrivals{0};
    std::atomic<int64_t> late{0};
    // Late deliveries run on threads of their own that may outlive the input and its capturer.
    std::mutex lateMutex;
    std::vector<std::thread> lateThreads;
    // Destroying a std::thread that is still joinable ends the process, so late deliveries pending
    // at exit are waited for here.
    ~SyntheticState()
    {
        for (std::thread& thread : lateThreads)
            thread.join();
    }
};

SyntheticState& State()
{
    static SyntheticState state;
    return state;
}

// Moves the list out under the lock and joins without it. A late callback that stops another input
// may need lateMutex itself, and would deadlock if it were held during the join. Threads added
// after the swap wait for the next call.
void JoinLateThreads()
{
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(State().lateMutex);
        threads.swap(State().lateThreads);
    }
    for (std::thread& thread : threads)
        thread.join();
}


// 100 % colour bars, BT.601 limited range: white, yellow, cyan, green, magenta, red, blue, black.
const uint8_t kBarsYuv[8][3] = {{235, 128, 128}, {210, 16, 146}, {170, 166, 16}, {145, 54, 34},
                                {106, 202, 222}, {81, 90, 240},  {41, 240, 110}, {16, 128, 128}};

// A view only: bytes points into a picture buffer owned elsewhere, which must outlive the use of
// the frame.
class SyntheticFrame : public ITsCardVideoFrame {
public:
    int32_t GetWidth() override { return width; }
    int32_t GetHeight() override { return height; }
    int32_t GetRowBytes() override { return rowBytes; }
    uint32_t GetPixelFormat() override { return kCardPixelFormat8BitYUV; }
    uint32_t GetFlags() override { return flags; }
    int32_t GetBytes(void** ppBuffer) override
    {
        *ppBuffer = bytes;
        return 0;
    }
    int32_t width = 0, height = 0, rowBytes = 0;
    uint32_t flags = 0;
    uint8_t* bytes = nullptr;
};

// One arrival with its own copies of the picture and the sound.
struct OwnedArrival {
    SyntheticFrame frame;
    std::vector<uint8_t> picture;
    std::vector<int16_t> sound;
    int32_t soundFrames = 0;
    bool video = false;
    bool audio = false;
};

// frames counts sample frames, not samples: with two 16-bit channels, 1601 frames span 6404 bytes.
class SyntheticAudio : public ITsCardAudioPacket {
public:
    int32_t GetSampleFrameCount() override { return frames; }
    int32_t GetBytes(void** ppBuffer) override
    {
        *ppBuffer = bytes;
        return 0;
    }
    int32_t frames = 0;
    uint8_t* bytes = nullptr;
};

// The caller's thread and Drive meet here. The callback must not call StopStreams or SetCallback
// on the input that is delivering to it from Drive: the first would join its own thread, the
// second would lock m_callbackMutex again while Deliver runs under it.
class SyntheticInput : public ITsCardInput {
public:
    SyntheticInput(std::string identity, TsSyntheticCardOptions options)
        : m_identity(std::move(identity)), m_options(std::move(options))
    {
    }
    ~SyntheticInput() override
    {
        // Stopping comes first: the driver thread uses this object's members, and a late arrival
        // needs the callback that the next line lets go.
        StopStreams();
        SetCallback(nullptr);
    }

    int32_t SetCallback(ITsCardInputCallback* pCallback) override
    {
        // Drive holds this mutex for a whole delivery, so the call waits for one in progress, and
        // afterwards Drive no longer uses the old callback.
        std::lock_guard<std::mutex> lock(m_callbackMutex);
        // The new reference is taken before the old one is dropped, so setting the same callback
        // again cannot bring its count to zero.
        if (pCallback)
            pCallback->AddRef();
        if (m_callback)
            m_callback->Release();
        m_callback = pCallback;
        return 0;
    }
    int32_t EnableVideoInput(uint32_t uDisplayMode, uint32_t uPixelFormat, uint32_t) override
    {
        if (m_options.bFailEnableVideo || !TsCardModeGeometry(uDisplayMode, &m_mode) ||
            uPixelFormat != kCardPixelFormat8BitYUV)
            return kCardFail;
        m_bVideo = true;
        return 0;
    }
    int32_t EnableAudioInput(uint32_t uSampleRate, uint32_t uSampleType, uint32_t uChannels) override
    {
        if (m_options.bFailEnableAudio || uSampleRate != kCardAudioSampleRate48kHz ||
            uSampleType != kCardAudioSampleType16bitInteger || uChannels != 2)
            return kCardFail;
        m_bAudio = true;
        return 0;
    }
    int32_t StartStreams() override
    {
        // A joinable thread means the streams already run, and assigning a new thread over it
        // would end the process.
        if (m_options.bFailStartStreams || m_thread.joinable())
            return kCardFail;
        // Sound alone still needs a frame rate to pace it. The default mode has iRateNum 0, by
        // which Drive and Render would divide.
        if (!m_bVideo)
            TsCardModeGeometry(TsFourCC('n', 't', 's', 'c'), &m_mode);
        // No driver thread exists yet, so no lock is needed. Without the reset, a start after a
        // stop would end at once.
        m_stop = false;
        {
            std::lock_guard<std::mutex> lock(State().mutex);
            State().lastStarted = m_identity;
        }
        m_thread = std::thread([this] { Drive(); });
        return 0;
    }
    int32_t StopStreams() override
    {
        // A repeated stop, such as the destructor's after an explicit one, succeeds without doing
        // anything.
        if (!m_thread.joinable())
            return 0;
        {
            // Setting the flag under the mutex keeps the notification from falling between Drive's
            // check of m_stop and its wait.
            std::lock_guard<std::mutex> lock(m_stopMutex);
            m_stop = true;
        }
        m_stopChanged.notify_all();
        // From here on Drive delivers nothing more, and the render buffers belong to the calling
        // thread alone, which Prepare below relies on.
        m_thread.join();
        if (m_options.bLateArrival && !m_bLateSent) {
            ITsCardInputCallback* callback;
            {
                std::lock_guard<std::mutex> lock(m_callbackMutex);
                callback = m_callback;
                // This reference belongs to the late thread, which releases it after its call,
                // whatever SetCallback does meanwhile.
                if (callback)
                    callback->AddRef();
            }
            if (callback) {
                m_bLateSent = true;
                // A driver thread that was already inside its delivery when streams stopped; it
                // holds only its own copies and the callback's reference, and may call back after
                // the input and whoever started it are gone.
                auto arrival = std::make_shared<OwnedArrival>();
                Prepare(0, arrival.get());
                std::lock_guard<std::mutex> lock(State().lateMutex);
                State().lateThreads.emplace_back([arrival, callback] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(30));
                    SyntheticAudio audio;
                    audio.frames = arrival->soundFrames;
                    audio.bytes = reinterpret_cast<uint8_t*>(arrival->sound.data());
                    // The copied frame still points at the input's m_picture, which may be gone by
                    // now, so it is turned to the arrival's own copy.
                    arrival->frame.bytes = arrival->picture.data();
                    State().late.fetch_add(1);
                    callback->VideoInputFrameArrived(arrival->video ? &arrival->frame : nullptr,
                                                     arrival->audio ? &audio : nullptr);
                    callback->Release();
                });
            }
        }
        return 0;
    }
    int32_t DisableVideoInput() override
    {
        m_bVideo = false;
        return 0;
    }
    int32_t DisableAudioInput() override
    {
        m_bAudio = false;
        return 0;
    }

private:
    void Drive()
    {
        const int64_t start = GetTimeMs();
        for (int64_t n = 0;; ++n) {
            // Each due time is counted from the start, so rounding does not add up: at 30000/1001
            // the pictures fall due after 0, 33, 66 and 100 ms.
            const int64_t due = start + n * 1000 * m_mode.iRateDen / m_mode.iRateNum;
            {
                std::unique_lock<std::mutex> lock(m_stopMutex);
                // When a delivery overran, the wait is zero or negative and the next picture goes
                // out at once, so the thread catches up instead of skipping pictures.
                const int64_t wait = due - GetTimeMs();
                if (wait > 0)
                    m_stopChanged.wait_for(lock, std::chrono::milliseconds(wait), [this] { return m_stop; });
                if (m_stop)
                    return;
            }
            // m_stopMutex is already free here, so StopStreams can set the flag during a long
            // callback; its join then waits for that callback to return.
            std::lock_guard<std::mutex> lock(m_callbackMutex);
            if (m_callback)
                Deliver(m_callback, n);
        }
    }

    // Fills the picture (once) and the next sound block.
    void Render(int64_t n)
    {
        const int width = m_mode.iWidth, height = m_mode.iHeight;
        const int rowBytes = width * 2 + m_options.iRowPadding;
        if (m_picture.empty()) {
            // The fill value remains only in the padding after each row. At width 1920 and padding
            // 64 a row is 3904 bytes, so a reader must step by GetRowBytes, not by width * 2.
            m_picture.assign(static_cast<size_t>(rowBytes) * height, 0xEE);
            for (int y = 0; y < height; ++y) {
                uint8_t* row = &m_picture[static_cast<size_t>(y) * rowBytes];
                for (int x = 0; x + 1 < width; x += 2) {
                    // Eight equal bars: at width 1920, x = 238 gives bar 0 and x = 240 gives bar
                    // 1. The table holds Y, U, V, while the row is written as U Y V Y for two
                    // pixels.
                    const uint8_t* c = kBarsYuv[x * 8 / width];
                    row[x * 2 + 0] = c[1];
                    row[x * 2 + 1] = c[0];
                    row[x * 2 + 2] = c[2];
                    row[x * 2 + 3] = c[0];
                }
            }
        }
        // Sound: 48000 / rate sample frames per picture, spread so the total stays exact.
        const int64_t num = m_mode.iRateNum, den = m_mode.iRateDen;
        // The difference of two rounded-down totals carries the fraction on: at 30000/1001 the
        // blocks are 1601, 1602, 1601, 1602 and 1602 frames, together exactly 8008 for five
        // pictures.
        const int frames = static_cast<int>((n + 1) * 48000 * den / num - n * 48000 * den / num);
        m_sound.resize(static_cast<size_t>(frames) * 2);
        for (int i = 0; i < frames; ++i) {
            // The phase runs on from m_soundFrames, so blocks join without a click; one cycle
            // takes 48 frames and peaks at about half of full scale.
            const double v = 0.5 * std::sin(2.0 * M_PI * 1000.0 * static_cast<double>(m_soundFrames + i) / 48000.0);
            m_sound[i * 2] = m_sound[i * 2 + 1] = static_cast<int16_t>(std::lround(v * 32767.0));
        }
        m_soundFrames += frames;
        m_frame.width = width;
        m_frame.height = height;
        m_frame.rowBytes = rowBytes;
        m_frame.flags = m_options.bNoSignal ? kCardFrameHasNoInputSource : 0;
        m_frame.bytes = m_picture.data();
    }

    void Prepare(int64_t n, OwnedArrival* arrival)
    {
        Render(n);
        arrival->frame = m_frame;
        arrival->picture = m_picture;
        arrival->sound = m_sound;
        arrival->soundFrames = static_cast<int32_t>(m_sound.size() / 2);
        arrival->video = m_bVideo;
        arrival->audio = m_bAudio;
    }

    // The callback gets pointers to members that the next Render reuses, so it must copy what it
    // wants to keep before it returns.
    void Deliver(ITsCardInputCallback* callback, int64_t n)
    {
        Render(n);
        SyntheticAudio audio;
        audio.frames = static_cast<int32_t>(m_sound.size() / 2);
        audio.bytes = reinterpret_cast<uint8_t*>(m_sound.data());
        State().arrivals.fetch_add(1);
        callback->VideoInputFrameArrived(m_bVideo ? &m_frame : nullptr, m_bAudio ? &audio : nullptr);
    }

    const std::string m_identity;
    const TsSyntheticCardOptions m_options;
    TsCardModeInfo m_mode;
    // Drive reads these two flags without a lock, so the Enable and Disable calls belong before
    // StartStreams or after StopStreams.
    bool m_bVideo = false;
    bool m_bAudio = false;
    std::mutex m_callbackMutex;
    ITsCardInputCallback* m_callback = nullptr;
    std::mutex m_stopMutex;
    std::condition_variable m_stopChanged;
    bool m_stop = false;
    std::thread m_thread;
    // Stays set across restarts, so an input sends at most one late arrival in its life.
    bool m_bLateSent = false;
    SyntheticFrame m_frame;
    std::vector<uint8_t> m_picture;
    std::vector<int16_t> m_sound;
    int64_t m_soundFrames = 0;
};

class SyntheticCard : public ITsCard {
public:
    SyntheticCard(std::string model, std::string identity, TsSyntheticCardOptions options)
        : m_model(std::move(model)), m_identity(std::move(identity)), m_options(std::move(options))
    {
    }
    int32_t GetModelName(std::string* pName) override
    {
        *pName = m_model;
        return 0;
    }
    std::string GetIdentity() override { return m_identity; }
    std::shared_ptr<ITsCardInput> QueryInput() override
    {
        if (m_options.bFailQueryInput)
            return nullptr;
        return std::make_shared<SyntheticInput>(m_identity, m_options);
    }

private:
    const std::string m_model;
    const std::string m_identity;
    const TsSyntheticCardOptions m_options;
};

class SyntheticIterator : public ITsCardIterator {
public:
    explicit SyntheticIterator(TsSyntheticCardOptions options) : m_options(std::move(options)) {}
    int32_t Next(std::shared_ptr<ITsCard>* pCard) override
    {
        if (m_next >= m_options.cards.size())
            return kCardFail;
        const auto& card = m_options.cards[m_next++];
        *pCard = std::make_shared<SyntheticCard>(card.first, card.second, m_options);
        return 0;
    }

private:
    const TsSyntheticCardOptions m_options;
    size_t m_next = 0;
};

}  // namespace

std::unique_ptr<ITsCardIterator> TsCreateCardIterator()
{
    std::lock_guard<std::mutex> lock(State().mutex);
    if (!State().enabled)
        return nullptr;
    return std::make_unique<SyntheticIterator>(State().options);
}

bool TsCardModeGeometry(uint32_t uDisplayMode, TsCardModeInfo* pInfo)
{
    for (const ModeRow& row : kModes) {
        if (row.code == uDisplayMode) {
            *pInfo = row.info;
            return true;
        }
    }
    return false;
}

namespace TsSyntheticCards {
void Enable(const TsSyntheticCardOptions& options)
{
    // Joining before the counters are cleared keeps an earlier run's late arrival out of the new
    // count. It happens outside the state mutex, so a late callback that asks for IsEnabled can
    // still finish.
    JoinLateThreads();
    std::lock_guard<std::mutex> lock(State().mutex);
    State().enabled = true;
    State().options = options;
    State().lastStarted.clear();
    State().arrivals = 0;
    State().late = 0;
}

void Disable()
{
    JoinLateThreads();
    std::lock_guard<std::mutex> lock(State().mutex);
    // Only new iterators are affected; the options and counters stay readable, and inputs already
    // streaming go on.
    State().enabled = false;
}

bool IsEnabled()
{
    std::lock_guard<std::mutex> lock(State().mutex);
    return State().enabled;
}

int64_t ArrivalCount()
{
    return State().arrivals.load();
}

void WaitForLateArrivals()
{
    JoinLateThreads();
}

int64_t LateArrivalCount()
{
    return State().late.load();
}

std::string LastStartedIdentity()
{
    std::lock_guard<std::mutex> lock(State().mutex);
    return State().lastStarted;
}
}  // namespace TsSyntheticCards
