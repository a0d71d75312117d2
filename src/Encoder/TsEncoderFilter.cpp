#include "TsEncoderFilter.h"

#include "FaacEncoder.h"
#include "TsLog.h"
#include "TsSwrResampler.h"

#include <libyuv/scale_argb.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

namespace {

// Worker threads end within one step (the stop wakes an idle wait, so one frame at most); this
// is the bound after which a stuck encoder is reported before waiting on.
constexpr int64_t kJoinWarnMs = 5000;
// An idle worker sleeps until new work or the stop sets its event; the time-out is a backstop
// only, so an idle filter does not wake its threads many times a second.
constexpr int64_t kIdleWaitMs = 500;
std::atomic<int64_t> g_idleWaitMs{kIdleWaitMs};
// Samples of one AAC frame, per channel.
constexpr int64_t kAacFrameSamples = 1024;

// Division rounding towards minus infinity: sample offsets before an anchor are negative.
int64_t FloorDiv(int64_t a, int64_t b)
{
    const int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// The filter's own frame for a pushed one. With a pool a copy's buffer is a recycled one (the
// memcpy overwrites all of it).
std::shared_ptr<FrameHolder> TakeOrCopy(const std::shared_ptr<FrameHolder>& frame,
                                      const std::shared_ptr<TsFrameBufferPool>& pool = nullptr)
{
    // The caller moved its only reference in (the live chain hands over records of its own;
    // a picture's pixels may be shared, but nothing writes them once they reach the output),
    // so the frame is kept instead of copied.
    if (frame.use_count() == 1)
        return frame;
    auto copy = CloneFrameHolderInfo(frame);
    if (frame->pData && frame->iLength > 0) {
        const size_t size = static_cast<size_t>(frame->iLength);
        uint8_t* data = pool ? pool->Take(size) : new uint8_t[size];
        std::memcpy(data, frame->pData, size);
        if (pool)
            copy->AdoptPooledData(data, frame->iLength, pool);
        else
            copy->ResetData(data, frame->iLength);
    }
    return copy;
}

struct FitRect {
    int64_t x, y, width, height;
};

// Where a sw x sh picture lands, centred at its own aspect, in dw x dh (rows in memory order).
FitRect FitInside(int64_t sw, int64_t sh, int64_t dw, int64_t dh)
{
    FitRect r{0, 0, dw, dh};
    if (sh * dw < sw * dh) {
        r.height = sh * dw / sw;
        r.y = (dh - r.height) / 2;
    } else if (sw * dh < sh * dw) {
        r.width = sw * dh / sh;
        r.x = (dw - r.width) / 2;
    }
    return r;
}

// Black bars (zero bytes, alpha 0) on the ARGB picture around r; r itself is not touched.
void ClearAround(uint8_t* pDst, int64_t stride, int64_t dw, int64_t dh, const FitRect& r)
{
    const bool drawn = r.width > 0 && r.height > 0;  // else ScaleARGBToFit draws nothing
    for (int64_t row = 0; row < dh; ++row) {
        uint8_t* line = pDst + stride * row;
        if (!drawn || row < r.y || row >= r.y + r.height) {
            std::memset(line, 0, static_cast<size_t>(dw * 4));
        } else {
            std::memset(line, 0, static_cast<size_t>(r.x * 4));
            std::memset(line + (r.x + r.width) * 4, 0, static_cast<size_t>((dw - r.x - r.width) * 4));
        }
    }
}

}  // namespace

TsWorkerThread::~TsWorkerThread()
{
    if (m_thread.joinable())
        m_thread.join();
}

void TsWorkerThread::Start()
{
    m_finished.Reset();
    m_thread = std::thread(&TsWorkerThread::Run, this);
}

void TsWorkerThread::Run()
{
    while (!m_pFilter->m_bStop.load())
        Step();
    m_finished.Set();
}

void TsWorkerThread::Join(int64_t iWarnMs)
{
    if (!m_thread.joinable())
        return;
    if (!m_finished.Wait(iWarnMs))
        TS_LOG_ERROR("encoder filter: worker still busy after %lld ms, waiting on", static_cast<long long>(iWarnMs));
    m_thread.join();
}

void TsScaleThread::SlotsScale()
{
    m_pFilter->ScaleStep();
}

void TsEncodeThread::SlotsEncode()
{
    m_pFilter->EncodeStep();
}

void TsAudioEncodeThread::SlotsAudioEncode()
{
    m_pFilter->AudioEncodeStep();
}

int ScaleARGBToFit(const uint8_t* pSrc, int iSrcStride, int iSrcWidth, int iSrcHeight, uint8_t* pDst,
                   int iDstStride, int iDstWidth, int iDstHeight)
{
    const FitRect r = FitInside(iSrcWidth, iSrcHeight, iDstWidth, iDstHeight);
    if (r.width > 0 && r.height > 0)
        libyuv::ARGBScale(pSrc, iSrcStride, iSrcWidth, iSrcHeight, pDst + iDstStride * r.y + r.x * 4, iDstStride,
                          static_cast<int>(r.width), static_cast<int>(r.height), libyuv::kFilterBox);
    return 0;
}

void TsEncoderFilter::SetIdleWaitMs(int64_t iMs)
{
    g_idleWaitMs.store(iMs > 0 ? iMs : kIdleWaitMs);
}

int64_t TsEncoderFilter::IdleWaitMs()
{
    return g_idleWaitMs.load();
}

TsEncoderFilter::TsEncoderFilter()
    : TsFilter(kFilterType),
      m_pScaleWorker(new TsScaleThread(this)),
      m_pEncodeWorker(new TsEncodeThread(this)),
      m_pAudioWorker(new TsAudioEncodeThread(this)),
      m_pAudioConverter(new TsSwrResampler),
      m_rawPicturePool(std::make_shared<TsFrameBufferPool>()),
      m_scaledPicturePool(std::make_shared<TsFrameBufferPool>()),
      m_rawCensus("encoder raw pictures", [this] { return TsHeldMemory{RawPictureCount(), RawPictureBytes()}; }),
      m_scaledCensus("encoder scaled pictures", [this] { return TsHeldMemory{ScaledCount(), ScaledBytes()}; }),
      m_poolCensus("encoder pools, idle", [this] {
          TsHeldMemory held = m_rawPicturePool->Held();
          held += m_scaledPicturePool->Held();
          return held;
      })
{
    m_encodedAudioQueue.Clear();
    m_encodedVideoQueue.Clear();
}

TsEncoderFilter::TsEncoderFilter(const TsAudioEncoderParams& audioParams) : TsEncoderFilter()
{
    m_iAudioSampleRate = audioParams.iSampleRate;
    m_iAudioChannels = audioParams.iChannels;
    m_iAudioBitRate = audioParams.iBitRate;
}

TsEncoderFilter::~TsEncoderFilter()
{
    // Subclasses close in their own destructor (CloseEncoders is theirs); this catches a base
    // left open by a subclass that did not.
    StopWorkers();
    m_pScaleWorker.reset();
    m_pEncodeWorker.reset();
    m_pAudioWorker.reset();
    m_pAudioConverter.reset();
    m_encodedAudioQueue.Clear();
    m_encodedVideoQueue.Clear();
}

int32_t TsEncoderFilter::Open()
{
    if (m_bWorkersRunning.load()) {
        TS_LOG_WARNING("encoder filter %s is already open", GetName().toUtf8().constData());
        return -1;
    }
    m_bStop.store(false);
    if (!OpenEncoders()) {
        TS_LOG_ERROR("encoder filter: encoders failed to open; no worker started");
        CloseEncoders();
        return -1;
    }
    m_bWorkersRunning.store(true);
    m_pScaleWorker->Start();
    m_pEncodeWorker->Start();
    m_pAudioWorker->Start();
    return TsFilter::Open();
}

bool TsEncoderFilter::OpenAudioEncoder(const char* pszFilterName)
{
    m_pFaacEncoder.reset(new FaacEncoder);
    if (!m_pFaacEncoder->Init(m_iAudioSampleRate, m_iAudioChannels, m_iAudioBitRate)) {
        TS_LOG_ERROR("%s: audio encoder refused %d Hz, %d channels, %d bit/s", pszFilterName, m_iAudioSampleRate,
                     m_iAudioChannels, m_iAudioBitRate);
        return false;
    }
    m_pAudioEncoder = m_pFaacEncoder.get();
    return true;
}

void TsEncoderFilter::CloseAudioEncoder()
{
    m_pAudioEncoder = nullptr;
    if (m_pFaacEncoder)
        m_pFaacEncoder->Close();
    m_pFaacEncoder.reset();
}

void TsEncoderFilter::DeliverEncodedFrame(const std::shared_ptr<FrameHolder>& frame)
{
    if (frame->iType == FrameHolder::kAudio)
        m_encodedAudioQueue.Push(frame);
    else
        m_encodedVideoQueue.Push(frame);
}

void TsEncoderFilter::DeliverEncodedPicture(uint8_t* pData, int32_t iSize, int64_t llPts, bool bKeyFrame)
{
    auto encoded = CreateFrameHolder();
    encoded->iType = FrameHolder::kVideo;
    encoded->iWidth = m_iEncoderWidth;
    encoded->iHeight = m_iEncoderHeight;
    encoded->llTimestamp = llPts;
    encoded->bKeyFrame = bKeyFrame ? 1 : 0;
    encoded->ResetData(pData, iSize);
    DeliverEncodedFrame(encoded);
    ReleasePendingAudio(llPts);
}

void TsEncoderFilter::StopWorkers()
{
    m_bStop.store(true);
    m_rawPictureEvent.Set();
    m_scaledEvent.Set();
    m_rawSoundEvent.Set();
    m_pScaleWorker->Join(kJoinWarnMs);
    m_pEncodeWorker->Join(kJoinWarnMs);
    m_pAudioWorker->Join(kJoinWarnMs);
    m_bWorkersRunning.store(false);
}

void TsEncoderFilter::Close()
{
    TsFilter::Close();
    StopWorkers();
    m_rawPictureQueue.Clear();
    {
        std::lock_guard<std::mutex> lock(m_scaledMutex);
        m_scaledList.clear();
    }
    {
        std::lock_guard<std::mutex> lock(m_rawSoundMutex);
        m_rawSoundList.clear();
        m_llRawSoundBytes = 0;
    }
    // The workers are joined: this thread now owns the audio encoder and the sound line.
    FlushAudioEncoder();
    ReleasePendingAudio(std::numeric_limits<int64_t>::max());
    m_soundAnchors.clear();
    m_llSoundSamplesIn = 0;
    m_llLastSoundPts = std::numeric_limits<int64_t>::min();
    CloseEncoders();
}

void TsEncoderFilter::FlushAudioEncoder()
{
    if (!m_pAudioEncoder) {
        m_pHeldSound.reset();
        return;
    }
    if (m_pHeldSound)
        EncodeHeldSound(nullptr);
    EncodedAudioFrameList encoded;
    if (m_pAudioEncoder->Flush(encoded) != 0)
        TS_LOG_WARNING("encoder filter: the AAC encoder's last frames are incomplete (%d came out)", encoded.Count());
    // Without any sound in there is nothing of it to keep.
    if (encoded.IsEmpty() || m_soundAnchors.empty())
        return;
    PendEncodedAudio(encoded);
}

int32_t TsEncoderFilter::PushFrame(std::shared_ptr<FrameHolder> frame)
{
    if (!frame)
        return 0;
    if (frame->iType == FrameHolder::kVideo) {
        // Copied before the lock: the scale worker's pop never waits for a whole picture copy.
        auto picture = TakeOrCopy(frame, m_rawPicturePool);
        {
            std::lock_guard<std::mutex> pictureLock(m_rawPictureMutex);
            while (m_rawPictureQueue.TotalBytes() > kMaxRawPictureBytes) {
                auto oldest = m_rawPictureQueue.Pop();
                if (!oldest)
                    break;
                std::lock_guard<std::mutex> soundLock(m_rawSoundMutex);
                while (!m_rawSoundList.empty() && m_rawSoundList.front()->llTimestamp <= oldest->llTimestamp) {
                    m_llRawSoundBytes -= m_rawSoundList.front()->iLength;
                    m_rawSoundList.pop_front();
                }
            }
            m_rawPictureQueue.Push(std::move(picture));
        }
        m_rawPictureEvent.Set();
    } else {
        auto sound = TakeOrCopy(frame);
        std::lock_guard<std::mutex> soundLock(m_rawSoundMutex);
        m_llRawSoundBytes += sound->iLength;
        m_rawSoundList.push_back(std::move(sound));
        while (m_llRawSoundBytes > kMaxRawSoundBytes && m_rawSoundList.size() > 1) {
            m_llRawSoundBytes -= m_rawSoundList.front()->iLength;
            m_rawSoundList.pop_front();
        }
        m_rawSoundEvent.Set();
    }
    return 0;
}

std::shared_ptr<FrameHolder> TsEncoderFilter::PopVideoFrame()
{
    return m_encodedVideoQueue.Pop();
}

std::shared_ptr<FrameHolder> TsEncoderFilter::PopAudioFrame()
{
    return m_encodedAudioQueue.Pop();
}

void TsEncoderFilter::ScaleStep()
{
    if (m_rawPictureQueue.IsEmpty())
        m_rawPictureEvent.Wait(IdleWaitMs());
    std::shared_ptr<FrameHolder> picture;
    {
        std::lock_guard<std::mutex> lock(m_rawPictureMutex);
        picture = m_rawPictureQueue.Pop();
    }
    if (picture)
        ScaleFrame(picture);
}

void TsEncoderFilter::ScaleFrame(const std::shared_ptr<FrameHolder>& frame)
{
    const int64_t w = frame->iWidth;
    const int64_t h = frame->iHeight;
    const int64_t W = m_iEncoderWidth;
    const int64_t H = m_iEncoderHeight;
    const int64_t bytes = w * h * 4;
    if (w <= 0 || h <= 0 || bytes != frame->iLength || !frame->pData) {
        TS_VLOG(1, "encoder filter: dropping picture %lldx%lld of %d bytes", static_cast<long long>(w),
                static_cast<long long>(h), frame->iLength);
        return;
    }
    if (W <= 0 || H <= 0)
        return;

    std::shared_ptr<FrameHolder> scaled;
    if (w == W && h == H) {
        // The raw picture is this filter's own (copied or handed over); it goes on as the scaled one.
        scaled = frame;
    } else {
        const int64_t outBytes = W * H * 4;
        scaled = CreateFrameHolder();
        scaled->iType = FrameHolder::kVideo;
        scaled->iWidth = static_cast<int32_t>(W);
        scaled->iHeight = static_cast<int32_t>(H);
        scaled->llTimestamp = frame->llTimestamp;
        // A recycled buffer holds an older picture; both branches below write every byte.
        uint8_t* const out = m_scaledPicturePool->Take(static_cast<size_t>(outBytes));
        scaled->AdoptPooledData(out, static_cast<int32_t>(outBytes), m_scaledPicturePool);
        const int srcStride = static_cast<int>(w * 4);
        const int dstStride = static_cast<int>(W * 4);
        if (!m_bKeepAspect || H * w / h == W) {
            libyuv::ARGBScale(frame->pData, srcStride, static_cast<int>(w), static_cast<int>(h), out, dstStride,
                              static_cast<int>(W), static_cast<int>(H), libyuv::kFilterBox);
        } else {
            // Only the bars are cleared: the scaled picture overwrites the rest.
            ClearAround(out, dstStride, W, H, FitInside(w, h, W, H));
            ScaleARGBToFit(frame->pData, srcStride, static_cast<int>(w), static_cast<int>(h), out, dstStride,
                           static_cast<int>(W), static_cast<int>(H));
        }
    }

    {
        std::lock_guard<std::mutex> lock(m_scaledMutex);
        while (static_cast<int32_t>(m_scaledList.size()) >= kMaxScaledPictures)
            m_scaledList.pop_front();
        m_scaledList.push_back(std::move(scaled));
    }
    m_scaledEvent.Set();
}

void TsEncoderFilter::EncodeStep()
{
    bool empty;
    {
        std::lock_guard<std::mutex> lock(m_scaledMutex);
        empty = m_scaledList.empty();
    }
    if (empty)
        m_scaledEvent.Wait(IdleWaitMs());
    std::shared_ptr<FrameHolder> picture;
    {
        std::lock_guard<std::mutex> lock(m_scaledMutex);
        if (!m_scaledList.empty()) {
            picture = std::move(m_scaledList.front());
            m_scaledList.pop_front();
        }
    }
    if (picture)
        EncodeVideoFrame(picture);
}

void TsEncoderFilter::AudioEncodeStep()
{
    bool empty;
    {
        std::lock_guard<std::mutex> lock(m_rawSoundMutex);
        empty = m_rawSoundList.empty();
    }
    if (empty)
        m_rawSoundEvent.Wait(IdleWaitMs());
    std::shared_ptr<FrameHolder> sound;
    {
        std::lock_guard<std::mutex> lock(m_rawSoundMutex);
        if (!m_rawSoundList.empty()) {
            sound = std::move(m_rawSoundList.front());
            m_rawSoundList.pop_front();
            m_llRawSoundBytes -= sound->iLength;
        }
    }
    if (sound)
        EncodeAudioFrame(sound);
}

bool TsEncoderFilter::ConvertAudioFrame(const std::shared_ptr<FrameHolder>& frame)
{
    if (frame->iChannels == m_iAudioChannels && frame->iSampleRate == m_iAudioSampleRate)
        return true;
    TsSwrResampler& converter = *m_pAudioConverter;
    if (converter.IsOpen() &&
        (converter.InRate() != frame->iSampleRate || converter.InChannels() != frame->iChannels ||
         converter.OutRate() != m_iAudioSampleRate || converter.OutChannels() != m_iAudioChannels))
        converter.Close();
    if (!converter.IsOpen() &&
        !converter.Open(frame->iSampleRate, frame->iChannels, m_iAudioSampleRate, m_iAudioChannels)) {
        TS_LOG_WARNING("encoder filter: no converter from %d Hz/%d ch to %d Hz/%d ch; sound dropped",
                       frame->iSampleRate, frame->iChannels, m_iAudioSampleRate, m_iAudioChannels);
        return false;
    }
    uint8_t* out = nullptr;
    int outLength = 0;
    if (!converter.Convert(frame->pData, frame->iLength, &out, &outLength)) {
        TS_LOG_WARNING("encoder filter: sound conversion failed; frame dropped");
        return false;
    }
    frame->ResetData(out, outLength);
    return true;
}

void TsEncoderFilter::EncodeAudioFrame(const std::shared_ptr<FrameHolder>& frame)
{
    if (!m_pAudioEncoder || !ConvertAudioFrame(frame) || !frame->pData)
        return;
    if (m_iAudioSampleRate <= 0 || m_iAudioChannels <= 0)
        return;
    // Each frame waits for the next one: whether a late arrival is sound that never came
    // before it or only its own lateness shows in the arrival after it.
    if (m_pHeldSound)
        EncodeHeldSound(frame.get());
    m_pHeldSound = frame;
}

void TsEncoderFilter::EncodeHeldSound(const FrameHolder* pNext)
{
    std::shared_ptr<FrameHolder> held = std::move(m_pHeldSound);
    const int64_t sampleBytes = 2LL * m_iAudioChannels;
    const int64_t samples = held->iLength / sampleBytes;
    EncodedAudioFrameList encoded;
    PlaceOnSoundLine(*held, samples, pNext, encoded);
    // Whatever frames came out before an encoder error are still used.
    m_pAudioEncoder->Encode(held->pData, held->iLength, encoded);
    m_llSoundSamplesIn += samples;
    if (!encoded.IsEmpty())
        PendEncodedAudio(encoded);
}

void TsEncoderFilter::PlaceOnSoundLine(const FrameHolder& sound, int64_t llSamples, const FrameHolder* pNext,
                                       EncodedAudioFrameList& encoded)
{
    const auto anchor = [&] { m_soundAnchors.push_back({m_llSoundSamplesIn, sound.llTimestamp}); };
    if (m_soundAnchors.empty()) {
        anchor();
        return;
    }
    const int64_t offset = sound.llTimestamp - SoundTimeOf(m_llSoundSamplesIn);
    if (std::llabs(offset) > kAudioClockTolerance) {
        anchor();
        return;
    }
    if (!pNext)
        return;
    const int64_t nextOffset = pNext->llTimestamp - SoundTimeOf(m_llSoundSamplesIn + llSamples);
    if (offset > kSoundGapMs && nextOffset > kSoundGapMs) {
        // Arrivals are late by themselves, never early: the smaller lateness of the two is
        // sound that never came (the player dropped it as late). Silence takes its place.
        const int64_t gapMs = std::min(offset, nextOffset);
        const int64_t silenceSamples = gapMs * m_iAudioSampleRate / 1000;
        m_silence.assign(static_cast<size_t>(silenceSamples * 2 * m_iAudioChannels), 0);
        m_pAudioEncoder->Encode(m_silence.data(), static_cast<int32_t>(m_silence.size()), encoded);
        m_llSoundSamplesIn += silenceSamples;
        TS_VLOG(1, "encoder filter: %lld ms of sound missing before %lld; filled with silence",
                static_cast<long long>(gapMs), static_cast<long long>(sound.llTimestamp));
    } else if (offset < -kSoundGapMs && nextOffset < -kSoundGapMs) {
        // Sound coming in faster than its time (a source clock ahead of ours): back to it.
        anchor();
    }
}

int64_t TsEncoderFilter::SoundTimeOf(int64_t llSample) const
{
    auto it = m_soundAnchors.begin();
    for (auto next = it; next != m_soundAnchors.end() && next->llSample <= llSample; ++next)
        it = next;
    return it->llTimeMs + FloorDiv((llSample - it->llSample) * 1000, m_iAudioSampleRate);
}

void TsEncoderFilter::PendEncodedAudio(const EncodedAudioFrameList& encoded)
{
    // An encoder that cannot say where a frame starts is taken to hold nothing back: the
    // frames of one call end where its input ended.
    int64_t remaining = encoded.Count();
    std::lock_guard<std::mutex> lock(m_pendingAudioMutex);
    for (const auto& aac : encoded.Frames()) {
        const int64_t first = aac->llFirstSample != EncodedAudioFrame::kNoPosition
                                  ? aac->llFirstSample
                                  : m_llSoundSamplesIn - remaining * kAacFrameSamples;
        --remaining;
        aac->llPts = SoundTimeOf(first);
        if (m_llLastSoundPts != std::numeric_limits<int64_t>::min() && aac->llPts <= m_llLastSoundPts)
            aac->llPts = m_llLastSoundPts + 1;
        m_llLastSoundPts = aac->llPts;
        // Frames come out in input order: anchors before the one this frame used are done.
        while (m_soundAnchors.size() > 1 && m_soundAnchors[1].llSample <= first)
            m_soundAnchors.pop_front();
        m_pendingAudio.Append(aac);
    }
    // No picture has been encoded for a while (source or video encoder stalled). The oldest
    // sound goes out anyway rather than being dropped: the lesson stays audible in the
    // recording and the broadcast, and the outputs take sound ahead of pictures.
    if (m_pendingAudio.Count() > kMaxPendingAudioFrames) {
        if (!m_bPendingAudioOverflow)
            TS_LOG_WARNING("encoder filter: no picture encoded for %d AAC frames (sound up to %lld ms); "
                           "releasing sound without pictures",
                           m_pendingAudio.Count(), static_cast<long long>(m_pendingAudio.Front()->llPts));
        m_bPendingAudioOverflow = true;
        while (m_pendingAudio.Count() > kMaxPendingAudioFrames)
            DeliverPendingFront();
    }
}

void TsEncoderFilter::ReleasePendingAudio(int64_t llPts)
{
    std::lock_guard<std::mutex> lock(m_pendingAudioMutex);
    while (!m_pendingAudio.IsEmpty() && m_pendingAudio.Front()->llPts <= llPts)
        DeliverPendingFront();
    // Well below the bound again: pictures keep up, so a later stall is worth a new line.
    if (m_pendingAudio.Count() <= kMaxPendingAudioFrames / 2)
        m_bPendingAudioOverflow = false;
}

void TsEncoderFilter::DeliverPendingFront()
{
    EncodedAudioFramePtr aac = m_pendingAudio.Front();
    m_pendingAudio.PopFront();
    auto sound = CreateFrameHolder();
    sound->iType = FrameHolder::kAudio;
    sound->iChannels = m_iAudioChannels;
    sound->iSampleRate = m_iAudioSampleRate;
    sound->iBitsPerSample = 16;
    sound->llTimestamp = aac->llPts;
    // The pending list held the only reference: hand its bytes over instead of copying.
    if (aac.use_count() == 1)
        sound->ResetData(aac->pData.release(), aac->iSize);
    else if (aac->iSize > 0) {
        uint8_t* data = new uint8_t[aac->iSize];
        std::memcpy(data, aac->pData.get(), aac->iSize);
        sound->ResetData(data, aac->iSize);
    }
    DeliverEncodedFrame(sound);
}

int32_t TsEncoderFilter::RawPictureCount()
{
    return m_rawPictureQueue.Count();
}
int64_t TsEncoderFilter::RawPictureBytes()
{
    return m_rawPictureQueue.TotalBytes();
}
int32_t TsEncoderFilter::RawSoundCount()
{
    std::lock_guard<std::mutex> lock(m_rawSoundMutex);
    return static_cast<int32_t>(m_rawSoundList.size());
}
int64_t TsEncoderFilter::RawSoundBytes()
{
    std::lock_guard<std::mutex> lock(m_rawSoundMutex);
    return m_llRawSoundBytes;
}
int32_t TsEncoderFilter::ScaledCount()
{
    std::lock_guard<std::mutex> lock(m_scaledMutex);
    return static_cast<int32_t>(m_scaledList.size());
}
int64_t TsEncoderFilter::ScaledBytes()
{
    std::lock_guard<std::mutex> lock(m_scaledMutex);
    int64_t bytes = 0;
    for (const auto& picture : m_scaledList)
        bytes += picture->iLength;
    return bytes;
}
std::shared_ptr<FrameHolder> TsEncoderFilter::ScaledFront()
{
    std::lock_guard<std::mutex> lock(m_scaledMutex);
    return m_scaledList.empty() ? nullptr : m_scaledList.front();
}
int32_t TsEncoderFilter::PendingAudioCount()
{
    std::lock_guard<std::mutex> lock(m_pendingAudioMutex);
    return m_pendingAudio.Count();
}
