#pragma once
// A synthetic channel 0 for the live-chain tests: bottom-up BGRA pictures carrying an
// orientation marker (a white square at the top left of the upright picture), the picture
// number as a row of 12 bit blocks, and a white flash in the middle on the first picture of
// every second; s16 stereo 48 kHz sound, silent but for a 1 kHz beep in the first 100 ms of
// every second. Pictures and beeps of the same second start at the same instant.
//
// PacedSource pushes them in real time through the output sink, as channel 0's player does, at
// a rate of its own, with jitter and stalls when asked.
#include "FrameHolder.h"
#include "ITsOutputSink.h"

#include <QElapsedTimer>
#include <QString>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace omtest {

constexpr int kFps = 25;
constexpr int kSampleRate = 48000;
constexpr int kSamplesPerBlock = 1024;  // a decoder's usual block: 4096 bytes
constexpr int kBeepMs = 100;

// Picture geometry, top-down as the viewer sees it.
struct Layout {
    int width = 640;
    int height = 360;
    int MarkerSize() const { return height / 8; }            // square at (m/6, m/6)
    int BitSize() const { return width / 27; }                 // counter block side
    int BitX(int bit) const { return width / 3 + bit * (BitSize() * 3 / 2); }
    int BitY() const { return height - 2 * BitSize(); }
    // Flash rectangle: the middle third.
    int FlashX() const { return width / 3; }
    int FlashY() const { return height / 3; }
    int FlashW() const { return width / 3; }
    int FlashH() const { return height / 4; }
};

// Noisy: a background of noise that changes with every picture, which the encoder cannot
// compress, so the stream runs at its full bit rate. The flash is on every flashEvery-th
// picture (once a second at that rate).
FrameHolderPtr MakePicture(const Layout& layout, int number, bool noisy = false, int flashEvery = kFps);
// One plain colour all over (BGRA bytes), nothing for an encoder to spend bits on.
FrameHolderPtr MakePlainPicture(const Layout& layout, uint32_t bgra);

// How a PacedSource keeps time and what it shows.
struct SourceOptions {
    int fps = kFps;
    // Each picture pushed this much early or late at most (uniform, the same for every run).
    int jitterMs = 0;
    // Pictures due in [atMs, atMs + lengthMs) of the run are not pushed; the sound goes on
    // unless it stalls too (a channel cleared or a source that failed).
    struct Stall {
        int atMs;
        int lengthMs;
        bool sound = false;
    };
    std::vector<Stall> stalls;
    bool noisy = false;
    bool plain = false;  // MakePlainPicture instead of the marked pictures
    // Pictures carry the time they are due (ms from the start, from 1000 on), as a player's
    // do, so the chain places one pushed late at its time; without, only arrival counts, as
    // for a camera.
    bool ownTimes = false;
};
// Samples [firstSample, firstSample + samples) of the sound track.
FrameHolderPtr MakeSound(int64_t firstSample, int samples);

class PacedSource {
public:
    PacedSource(ITsOutputSink* sink, Layout layout, int pictures, bool noisy = false);
    // `pictures` at options.fps, and the sound of as long.
    PacedSource(ITsOutputSink* sink, Layout layout, int pictures, const SourceOptions& options);
    ~PacedSource();
    void Start();
    // Ends the pushing early, at the next frame; Join still waits for the thread.
    void Stop() { m_stop.store(true); }
    void Join();
    int PicturesPushed() const { return m_pushedPictures.load(); }
    int BlocksPushed() const { return m_pushedBlocks.load(); }
    // Worst delay of a push behind its schedule. The chain stamps frames on arrival, so timing
    // checks only mean something when the source itself kept time.
    int64_t MaxLateMs() const { return m_maxLateUs.load() / 1000; }
    // Delay of picture `number` behind its schedule, in ms (0 for one not pushed), and the
    // worst delay of a sound block; read after Join.
    double PictureLateMs(int number) const;
    double MaxSoundLateMs() const { return m_maxSoundLateUs.load() / 1000.0; }
    // Time the sink stamped on picture `number` (-1 for one not pushed or left out by the sink);
    // read after Join.
    int64_t PictureStamp(int number) const;

private:
    void Run();
    ITsOutputSink* m_sink;
    Layout m_layout;
    int m_pictures;
    SourceOptions m_options;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_pushedPictures{0};
    std::atomic<int> m_pushedBlocks{0};
    std::atomic<int64_t> m_maxLateUs{0};
    std::atomic<int64_t> m_maxSoundLateUs{0};
    std::vector<int64_t> m_pictureLateUs;  // source thread until Join
    std::vector<int64_t> m_pictureStamps;  // source thread until Join
};

// What a recording shows when decoded.
struct DecodedPicture {
    double time = 0;
    int number = -1;        // counter read from the bit blocks; -1 when unreadable
    bool flash = false;
    bool markerTopLeft = false;
    bool markerBottomLeft = false;
};
// Every decoded picture (full size, grey) with its presentation time.
std::vector<DecodedPicture> DecodePictures(const QString& file, const Layout& layout);
// Start times of the beeps: where the sound level rises from silence (5 ms resolution).
std::vector<double> BeepOnsets(const QString& file);

// Writes the live settings a broadcast reads: working defaults (16:9 "puqing", 25 fps, key
// picture every 2 s, 128 kbit/s, 48000 Hz, no recording) with the given push address.
void SetDefaultLiveSettings(const QString& pushUrl);
void SetLiveSetting(const char* key, const QString& value);
void RemoveLiveSetting(const char* key);

// Threads of this process (/proc/self/task).
int ThreadCount();

// The longest gap between two ticks of a fast timer on this thread's event loop: how long the
// thread was held.
class EventLoopProbe {
public:
    EventLoopProbe();
    qint64 LongestGapMs() const { return std::max(m_llLongestGapMs, m_clock.elapsed()); }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_llLongestGapMs = 0;
};

}  // namespace omtest
