#include "ChainFixtures.h"

#include "OutputFixtures.h"
#include "TSEducationConfigManger.h"

#include <QDir>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>

namespace omtest {

namespace {

void FillRect(uint8_t* bgra, const Layout& layout, int x, int y, int w, int h)
{
    for (int row = y; row < y + h; ++row) {
        // Stored bottom-up: the top row of the picture is the last row in memory.
        uint8_t* line = bgra + int64_t(layout.height - 1 - row) * layout.width * 4;
        std::memset(line + x * 4, 0xFF, size_t(w) * 4);
    }
}

}  // namespace

FrameHolderPtr MakePicture(const Layout& layout, int number, bool noisy, int flashEvery)
{
    const int32_t bytes = layout.width * layout.height * 4;
    uint8_t* bgra = new uint8_t[bytes];
    std::memset(bgra, 0, bytes);
    if (noisy) {
        uint32_t state = 2463534242u + uint32_t(number) * 2654435761u;
        for (int32_t i = 0; i < bytes; ++i) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            bgra[i] = uint8_t(state & 0x7F);
        }
    }
    const int m = layout.MarkerSize();
    FillRect(bgra, layout, m / 6, m / 6, m, m);
    for (int bit = 0; bit < 12; ++bit)
        if (number & (1 << bit))
            FillRect(bgra, layout, layout.BitX(bit), layout.BitY(), layout.BitSize(), layout.BitSize());
    if (number % flashEvery == 0)
        FillRect(bgra, layout, layout.FlashX(), layout.FlashY(), layout.FlashW(), layout.FlashH());
    auto frame = CreateFrameHolder();
    frame->iType = FrameHolder::kVideo;
    frame->iWidth = layout.width;
    frame->iHeight = layout.height;
    frame->iBytesPerPixel = 4;
    frame->ResetData(bgra, bytes);
    return frame;
}

FrameHolderPtr MakePlainPicture(const Layout& layout, uint32_t bgra)
{
    const int32_t pixels = layout.width * layout.height;
    auto* data = new uint32_t[size_t(pixels)];
    std::fill(data, data + pixels, bgra);
    auto frame = CreateFrameHolder();
    frame->iType = FrameHolder::kVideo;
    frame->iWidth = layout.width;
    frame->iHeight = layout.height;
    frame->iBytesPerPixel = 4;
    frame->ResetData(reinterpret_cast<uint8_t*>(data), pixels * 4);
    return frame;
}

FrameHolderPtr MakeSound(int64_t firstSample, int samples)
{
    auto* pcm = new int16_t[size_t(samples) * 2];
    for (int i = 0; i < samples; ++i) {
        const int64_t n = firstSample + i;
        const bool beep = n % kSampleRate < kSampleRate * kBeepMs / 1000;
        const int16_t v = beep ? int16_t(16000 * std::sin(2 * M_PI * 1000.0 * n / kSampleRate)) : 0;
        pcm[2 * i] = v;
        pcm[2 * i + 1] = v;
    }
    auto frame = CreateFrameHolder();
    frame->iType = FrameHolder::kAudio;
    frame->iChannels = 2;
    frame->iSampleRate = kSampleRate;
    frame->iBitsPerSample = 16;
    frame->ResetData(reinterpret_cast<uint8_t*>(pcm), samples * 4);
    return frame;
}

PacedSource::PacedSource(ITsOutputSink* sink, Layout layout, int pictures, bool noisy)
    : m_sink(sink), m_layout(layout), m_pictures(pictures)
{
    m_options.noisy = noisy;
}

PacedSource::PacedSource(ITsOutputSink* sink, Layout layout, int pictures, const SourceOptions& options)
    : m_sink(sink), m_layout(layout), m_pictures(pictures), m_options(options)
{
    m_options.fps = std::max(1, m_options.fps);
}

PacedSource::~PacedSource()
{
    Join();
}

double PacedSource::PictureLateMs(int number) const
{
    return number >= 0 && number < int(m_pictureLateUs.size()) ? m_pictureLateUs[number] / 1000.0 : 0;
}

int64_t PacedSource::PictureStamp(int number) const
{
    return number >= 0 && number < int(m_pictureStamps.size()) ? m_pictureStamps[number] : -1;
}

void PacedSource::Start()
{
    m_pictureLateUs.clear();
    m_pictureLateUs.reserve(size_t(m_pictures));
    m_pictureStamps.assign(size_t(m_pictures), -1);
    m_thread = std::thread(&PacedSource::Run, this);
}

void PacedSource::Join()
{
    if (m_thread.joinable())
        m_thread.join();
}

void PacedSource::Run()
{
    // The chain stamps frames on arrival, so the source must wake on time while the encoder
    // keeps the cores busy: a higher scheduling weight where allowed (root, CAP_SYS_NICE);
    // without it the lateness is still measured.
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), -10);
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now() + std::chrono::milliseconds(20);
    const int fps = m_options.fps;
    const int64_t totalSamples = int64_t(m_pictures) * kSampleRate / fps;
    // Fixed seed: the same offsets on every run, within +-jitterMs.
    uint32_t jitterState = 2463534242u;
    const auto jitterUs = [&] {
        if (m_options.jitterMs <= 0)
            return int64_t(0);
        jitterState ^= jitterState << 13;
        jitterState ^= jitterState >> 17;
        jitterState ^= jitterState << 5;
        const int64_t span = int64_t(m_options.jitterMs) * 2000 + 1;
        return int64_t(jitterState % uint64_t(span)) - int64_t(m_options.jitterMs) * 1000;
    };
    const auto stalled = [&](int64_t us, bool sound) {
        for (const SourceOptions::Stall& stall : m_options.stalls)
            if ((!sound || stall.sound) && us >= int64_t(stall.atMs) * 1000 &&
                us < int64_t(stall.atMs + stall.lengthMs) * 1000)
                return true;
        return false;
    };
    int64_t pictureJitterUs = jitterUs();
    int picture = 0;
    int64_t sample = 0;
    // Each frame is pushed when its first instant is due on one fixed schedule (a late push
    // does not delay the next), sound first on a tie. It is made before the wait, so the push
    // itself is all that happens at its instant.
    while ((picture < m_pictures || sample < totalSamples) && !m_stop.load()) {
        const int64_t pictureUs =
            picture < m_pictures ? std::max<int64_t>(0, int64_t(picture) * 1000000 / fps + pictureJitterUs) : INT64_MAX;
        const int64_t soundUs = sample < totalSamples ? sample * 1000000 / kSampleRate : INT64_MAX;
        const bool sound = soundUs <= pictureUs;
        const auto due = start + std::chrono::microseconds(sound ? soundUs : pictureUs);
        FrameHolderPtr frame;
        bool skipped = false;
        if (sound) {
            const int n = int(std::min<int64_t>(kSamplesPerBlock, totalSamples - sample));
            skipped = stalled(soundUs, true);
            frame = MakeSound(sample, n);
            sample += n;
        } else {
            skipped = stalled(int64_t(picture) * 1000000 / fps, false);
            frame = m_options.plain ? MakePlainPicture(m_layout, 0xFF2080C0u)
                                    : MakePicture(m_layout, picture, m_options.noisy, fps);
            if (m_options.ownTimes)
                frame->llTimestamp = 1000 + int64_t(picture) * 1000 / fps;
            ++picture;
            pictureJitterUs = jitterUs();
        }
        std::this_thread::sleep_until(due);
        const int64_t lateUs = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - due).count();
        if (lateUs > m_maxLateUs.load())
            m_maxLateUs.store(lateUs);
        if (sound && lateUs > m_maxSoundLateUs.load())
            m_maxSoundLateUs.store(lateUs);
        if (!sound)
            m_pictureLateUs.push_back(lateUs);
        if (!m_sink->IsRunning() || skipped)
            continue;
        if (sound) {
            m_sink->PushFrame(std::move(frame));
        } else {
            // Kept here, the picture is copied by the encoder, so its stamp can be read after. A
            // picture the sink left out (too early for a free slot) keeps the time it came with.
            const int64_t given = frame->llTimestamp;
            m_sink->PushFrame(frame);
            m_pictureStamps[size_t(picture - 1)] = frame->llTimestamp != given ? frame->llTimestamp : -1;
        }
        (sound ? m_pushedBlocks : m_pushedPictures).fetch_add(1);
    }
}

std::vector<DecodedPicture> DecodePictures(const QString& file, const Layout& layout)
{
    std::vector<DecodedPicture> pictures;
    outtest::ProcessResult times = outtest::RunProcess(
        "ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries", "frame=best_effort_timestamp_time", "-of",
                    "csv=p=0", file});
    outtest::ProcessResult raw = outtest::RunProcess(
        "ffmpeg", {"-v", "error", "-i", file, "-map", "0:v:0", "-vsync", "passthrough", "-f", "rawvideo", "-pix_fmt",
                   "gray", "-"});
    const QList<QByteArray> lines = times.out.trimmed().split('\n');
    const int64_t frameBytes = int64_t(layout.width) * layout.height;
    if (frameBytes <= 0 || raw.out.size() % frameBytes != 0 || raw.out.size() / frameBytes != lines.size())
        return pictures;
    const auto* grey = reinterpret_cast<const uint8_t*>(raw.out.constData());
    auto mean = [&](const uint8_t* picture, int x, int y, int w, int h) {
        int64_t sum = 0;
        for (int row = y; row < y + h; ++row)
            for (int col = x; col < x + w; ++col)
                sum += picture[int64_t(row) * layout.width + col];
        return double(sum) / (int64_t(w) * h);
    };
    const int m = layout.MarkerSize();
    const int b = layout.BitSize();
    for (int i = 0; i < lines.size(); ++i) {
        const uint8_t* picture = grey + i * frameBytes;
        DecodedPicture p;
        p.time = lines[i].trimmed().toDouble();
        // Inner parts of each area, away from edges the encoder blurs.
        p.markerTopLeft = mean(picture, m / 6 + m / 4, m / 6 + m / 4, m / 2, m / 2) > 160;
        p.markerBottomLeft =
            mean(picture, m / 6 + m / 4, layout.height - m / 6 - m + m / 4, m / 2, m / 2) > 160;
        p.flash = mean(picture, layout.FlashX() + 8, layout.FlashY() + 8, layout.FlashW() - 16,
                       layout.FlashH() - 16) > 160;
        int number = 0;
        bool readable = true;
        for (int bit = 0; bit < 12; ++bit) {
            const double level = mean(picture, layout.BitX(bit) + b / 4, layout.BitY() + b / 4, b / 2, b / 2);
            if (level > 160)
                number |= 1 << bit;
            else if (level > 60)
                readable = false;  // neither black nor white
        }
        p.number = readable ? number : -1;
        pictures.push_back(p);
    }
    return pictures;
}

std::vector<double> BeepOnsets(const QString& file)
{
    std::vector<double> onsets;
    // Level of every 5 ms of sound (240 samples at 48 kHz).
    QString source = QString("amovie=%1,asetnsamples=n=240:p=0,astats=metadata=1:reset=1").arg(file);
    outtest::ProcessResult r = outtest::RunProcess(
        "ffprobe", {"-v", "error", "-f", "lavfi", "-i", source, "-show_entries",
                    "frame=pts_time:frame_tags=lavfi.astats.Overall.RMS_level", "-of", "csv=p=0"});
    bool loud = false;
    for (const QByteArray& line : r.out.split('\n')) {
        const QList<QByteArray> fields = line.trimmed().split(',');
        if (fields.size() < 2)
            continue;
        const double time = fields[0].toDouble();
        const double level = fields[1] == "-inf" ? -200 : fields[1].toDouble();
        if (!loud && level > -30)
            onsets.push_back(time);
        loud = level > -40;
    }
    return onsets;
}

void SetLiveSetting(const char* key, const QString& value)
{
    TSEducationConfigManger::GetInstance()->setUserConfig(key, value);
}

void RemoveLiveSetting(const char* key)
{
    // The store has no removal; an empty text reads as a missing key does.
    SetLiveSetting(key, QString());
}

void SetDefaultLiveSettings(const QString& pushUrl)
{
    SetLiveSetting("live_video_fps", "25");
    SetLiveSetting("live_video_aspect_ratio", "16:9");
    SetLiveSetting("live_video_resolution", "puqing");
    SetLiveSetting("live_video_keyint", "2");
    SetLiveSetting("live_video_scale_by_bili", "1");
    SetLiveSetting("live_audio_bitrate", "128");
    SetLiveSetting("live_audio_sample_rate", "48000");
    SetLiveSetting("live_video_control_mode", "VBR");
    SetLiveSetting("live_mp4_save", "0");
    SetLiveSetting("live_mp4_save_path", QString());
    SetLiveSetting("live_push_url", pushUrl);
}

EventLoopProbe::EventLoopProbe()
{
    m_timer.setInterval(5);
    QObject::connect(&m_timer, &QTimer::timeout, [this] { m_llLongestGapMs = std::max(m_llLongestGapMs, m_clock.restart()); });
    m_clock.start();
    m_timer.start();
}

int ThreadCount()
{
    return int(QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

}  // namespace omtest
