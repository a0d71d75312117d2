/*
 * Opens a capture card by model and identity, turns what it delivers into FrameHolder pictures and
 * sound, and queues both for the source's consumer. slotOpen looks the card up and builds a
 * capturer, whose start() wires a reference-counted delegate to the card's input. Each arrival
 * then runs under the delegate's mutex through conversion or copying into OnCapturedFrame. That
 * mutex is what lets stop() detach while the driver is still delivering. A capturer gives up its
 * delegate in stop(), so each open builds a new one.
 */
#include "TsDecklinkCapturer.h"

#include "TsDShowDeviceDiscovery.h"
#include "TsLog.h"
#include "TsPhysicalDeviceProcess.h"
#include "TsTime.h"

#include <libyuv.h>

#include <cstring>

namespace {
struct ModeName {
    const char* name;
    uint32_t code;
};
// Names are matched exactly, case and decimals included: "HD 1080p 60.00" and "HD 720p 60" are
// spelled differently on purpose of lookup, and "HD 1080p 60" would fall back to NTSC.
const ModeName kModeNames[] = {
    {"NTSC", TsFourCC('n', 't', 's', 'c')},           {"NTSC 23.98", TsFourCC('n', 't', '2', '3')},
    {"NTSC Progressive", TsFourCC('n', 't', 's', 'p')}, {"PAL", TsFourCC('p', 'a', 'l', ' ')},
    {"PAL Progressive", TsFourCC('p', 'a', 'l', 'p')},  {"HD 1080p 23.98", TsFourCC('2', '3', 'p', 's')},
    {"HD 1080p 24", TsFourCC('2', '4', 'p', 's')},      {"HD 1080p 25", TsFourCC('H', 'p', '2', '5')},
    {"HD 1080p 29.97", TsFourCC('H', 'p', '2', '9')},   {"HD 1080p 30", TsFourCC('H', 'p', '3', '0')},
    {"HD 1080i 50", TsFourCC('H', 'i', '5', '0')},      {"HD 1080i 59.94", TsFourCC('H', 'i', '5', '9')},
    {"HD 1080i 60.00", TsFourCC('H', 'i', '6', '0')},   {"HD 1080p 50", TsFourCC('H', 'p', '5', '0')},
    {"HD 1080p 59.94", TsFourCC('H', 'p', '5', '9')},   {"HD 1080p 60.00", TsFourCC('H', 'p', '6', '0')},
    {"HD 720p 50", TsFourCC('h', 'p', '5', '0')},       {"HD 720p 59.94", TsFourCC('h', 'p', '5', '9')},
    {"HD 720p 60", TsFourCC('h', 'p', '6', '0')},       {"2K 23.98", TsFourCC('2', 'k', '2', '3')},
    {"2K 24", TsFourCC('2', 'k', '2', '4')},            {"2K 25", TsFourCC('2', 'k', '2', '5')},
    {"2K DCI 23.98", TsFourCC('2', 'd', '2', '3')},     {"2K DCI 24", TsFourCC('2', 'd', '2', '4')},
    {"2K DCI 25", TsFourCC('2', 'd', '2', '5')},        {"4K 2160p 23.98", TsFourCC('4', 'k', '2', '3')},
    {"4K 2160p 24", TsFourCC('4', 'k', '2', '4')},      {"4K 2160p 25", TsFourCC('4', 'k', '2', '5')},
    {"4K 2160p 29.97", TsFourCC('4', 'k', '2', '9')},   {"4K 2160p 30", TsFourCC('4', 'k', '3', '0')},
    {"4k DCI 23.98", TsFourCC('4', 'd', '2', '3')},     {"4k DCI 24", TsFourCC('4', 'd', '2', '4')},
    {"4k DCI 25", TsFourCC('4', 'd', '2', '5')},
};
}  // namespace

uint32_t TsDecklinkModeFromName(const std::string& name)
{
    for (const ModeName& mode : kModeNames) {
        if (name == mode.name)
            return mode.code;
    }
    return TsFourCC('n', 't', 's', 'c');
}

// fetch_sub returns the count before the subtraction, so the caller that takes it from 1 to 0
// deletes the object. The count is kept in a local because no member may be read after that. The
// destructor is private, which leaves this as the way to end a delegate.
int32_t TsDecklinkCapturer::CMediaDelegate::Release()
{
    const int32_t left = m_refs.fetch_sub(1) - 1;
    if (left == 0)
        delete this;
    return left;
}

void TsDecklinkCapturer::CMediaDelegate::ClearCapturer()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pCapturer = nullptr;
}

// The lock is held through both handlers, so ClearCapturer waits for an arrival in progress. Code
// reached from here must not call stop() on the capturer, as it would wait for the mutex its own
// thread holds. Either pointer may be null; the handlers check for it.
int32_t TsDecklinkCapturer::CMediaDelegate::VideoInputFrameArrived(ITsCardVideoFrame* pFrame, ITsCardAudioPacket* pAudio)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_pCapturer) {
        m_pCapturer->OnVideoInputFrameArrived(pFrame);
        m_pCapturer->OnAudioPacketArrived(pAudio);
    }
    return 0;
}

TsDecklinkCapturer::TsDecklinkCapturer(int32_t iIndex, const struDecklinkParam& param, int32_t iFrameRate,
                                       TsBlackMagicSDKProcess* owner)
    : m_iIndex(iIndex), m_iFrameRate(iFrameRate), m_pDelegate(new CMediaDelegate(this)),
      m_strModelName(param.strModelName), m_strDisplayModeName(param.strDisplayModeName),
      m_strIdentity(param.strIdentity), m_pOwner(owner), m_pPool(std::make_shared<TsFrameBufferPool>())
{
    // The second and third arguments scale with the rate: 25 gives 125 and 250, the same values
    // the first picture sets below.
    m_dropper.Init(m_iFrameRate, 5 * static_cast<uint64_t>(m_iFrameRate), 10 * static_cast<uint64_t>(m_iFrameRate));
}

TsDecklinkCapturer::~TsDecklinkCapturer()
{
    stop();
    // Still set only when no successful start() was followed by stop(); otherwise stop() has
    // already released it and left null, so the capturer's reference is dropped once.
    if (m_pDelegate) {
        m_pDelegate->ClearCapturer();
        m_pDelegate->Release();
    }
}

// Only a missing card, a missing input or a failed StartStreams makes this return false. Failures
// to set the callback or enable picture or sound are logged and the start goes on.
bool TsDecklinkCapturer::start()
{
    if (IsRunning())
        return true;
    m_uDisplayMode = TsDecklinkModeFromName(m_strDisplayModeName);
    std::unique_ptr<ITsCardIterator> iterator = TsCreateCardIterator();
    std::shared_ptr<ITsCard> card;
    while (iterator && iterator->Next(&card) == 0) {
        std::string model;
        // The identity picks one of several cards of a model; without one the first will do.
        if (card && card->GetModelName(&model) == 0 && model == m_strModelName &&
            (m_strIdentity.empty() || card->GetIdentity() == m_strIdentity)) {
            m_pCard = card;
            break;
        }
    }
    if (!m_pCard) {
        TS_LOG_WARNING("could not find card (model \"%s\", identity \"%s\")", m_strModelName.c_str(),
                       m_strIdentity.c_str());
        return false;
    }
    m_pInput = m_pCard->QueryInput();
    if (!m_pInput) {
        TS_LOG_WARNING("decklink_->QueryInterface(IID_IDeckLinkInput failed.");
        return false;
    }
    int32_t result = m_pInput->SetCallback(m_pDelegate);
    if (result != 0)
        TS_LOG_WARNING("SetDelegate failed with result 0x%08x", static_cast<unsigned>(result));
    result = m_pInput->EnableVideoInput(m_uDisplayMode, kCardPixelFormat8BitYUV, 0);
    if (result != 0)
        TS_LOG_WARNING("EnableVideoInput failed with result 0x%08x", static_cast<unsigned>(result));
    result = m_pInput->EnableAudioInput(kCardAudioSampleRate48kHz, kCardAudioSampleType16bitInteger, 2);
    if (result != 0)
        TS_LOG_WARNING("EnableAudioInput failed with result 0x%08x", static_cast<unsigned>(result));
    // Running before the streams start: the first arrival may come before StartStreams returns.
    m_bRunning.store(true, std::memory_order_release);
    result = m_pInput->StartStreams();
    if (result != 0) {
        m_bRunning.store(false, std::memory_order_release);
        TS_LOG_WARNING("Input StartStreams failed with result %08x", static_cast<unsigned>(result));
        // stop() does nothing once m_bRunning is false, so the input is undone here. The delegate
        // is kept for the destructor to release.
        m_pInput->DisableAudioInput();
        m_pInput->DisableVideoInput();
        m_pInput->SetCallback(nullptr);
        return false;
    }
    return true;
}

void TsDecklinkCapturer::stop()
{
    // Makes a second call harmless, and guarantees that m_pInput and m_pDelegate are set below,
    // since m_bRunning is true only after start() has obtained the input.
    if (!IsRunning())
        return;
    // First, so that an arrival the driver still delivers after StopStreams finds no capturer.
    m_pDelegate->ClearCapturer();
    m_bRunning.store(false, std::memory_order_release);
    m_pInput->StopStreams();
    m_pInput->DisableAudioInput();
    m_pInput->DisableVideoInput();
    m_pInput->SetCallback(nullptr);
    m_pInput.reset();
    // Drops the capturer's own reference only after the input has been told to forget the
    // callback; a reference held elsewhere keeps the delegate alive, by now without a capturer.
    m_pDelegate->Release();
    m_pDelegate = nullptr;
    m_pCard.reset();
}

void TsDecklinkCapturer::OnVideoInputFrameArrived(ITsCardVideoFrame* pFrame)
{
    // A picture flagged as having no input source is dropped before it counts in the dropper; the
    // sound of the same arrival is still handled.
    if (!IsRunning() || !pFrame || (pFrame->GetFlags() & kCardFrameHasNoInputSource))
        return;
    // Whatever rate was requested, pictures are thinned at 25 per second from the first one on.
    // The dropper is set up again at most once, because m_iFrameRate then stays 25.
    if (m_iFrameRate != 25) {
        m_iFrameRate = 25;
        m_dropper.Init(25, 125, 250);
    }
    // Asked before the conversion, so a dropped picture costs neither a buffer nor the pixel work.
    if (!m_dropper.enqueue())
        return;
    const int32_t width = pFrame->GetWidth(), height = pFrame->GetHeight(), rowBytes = pFrame->GetRowBytes();
    // Only 8-bit 4:2:2 is enabled; anything else is not ours to guess.
    if (pFrame->GetPixelFormat() != kCardPixelFormat8BitYUV || width <= 0 || height <= 0 || rowBytes < width * 2)
        return;
    void* bytes = nullptr;
    if (pFrame->GetBytes(&bytes) != 0 || !bytes)
        return;
    // Four bytes per output pixel: 1920x1080 takes 8294400 bytes. Writing starts at the last row,
    // offset 1079 * 7680 = 8286720, and the negative stride steps back to offset 0.
    const int32_t length = width * height * 4;
    uint8_t* buffer = m_pPool->Take(static_cast<size_t>(length));
    // Rows are rowBytes apart (the driver pads them); written bottom-up.
    libyuv::UYVYToARGB(static_cast<const uint8_t*>(bytes), rowBytes, buffer + static_cast<size_t>(height - 1) * width * 4,
                       -width * 4, width, height);
    std::shared_ptr<FrameHolder> frame = CreateFrameHolder();
    frame->iType = FrameHolder::kVideo;
    frame->iWidth = width;
    frame->iHeight = height;
    frame->llTimestamp = GetTimeMs();
    frame->iBytesPerPixel = 4;
    frame->iSourceIndex = m_iIndex;
    frame->AdoptPooledData(buffer, length, m_pPool);
    m_pOwner->OnCapturedFrame(frame);
}

void TsDecklinkCapturer::OnAudioPacketArrived(ITsCardAudioPacket* pAudio)
{
    if (!IsRunning() || !pAudio)
        return;
    void* bytes = nullptr;
    const int32_t frames = pAudio->GetSampleFrameCount();
    if (pAudio->GetBytes(&bytes) != 0 || !bytes || frames <= 0)
        return;
    // One sample frame is two channels of 16 bits, 4 bytes, so 1920 frames make 7680 bytes. This
    // relies on the format start() asked EnableAudioInput for.
    const int32_t length = frames * 4;
    auto* data = new uint8_t[length];
    std::memcpy(data, bytes, length);
    std::shared_ptr<FrameHolder> frame = CreateFrameHolder();
    frame->iType = FrameHolder::kAudio;
    frame->iChannels = 2;
    frame->iSampleRate = 48000;
    frame->iBitsPerSample = 16;
    frame->llTimestamp = GetTimeMs();
    frame->iSourceIndex = m_iIndex;
    frame->ResetData(data, length);
    m_pOwner->OnCapturedFrame(frame);
}

// Members initialise in declaration order: the index is read before param is moved from, and the
// two flags come from m_param after the move.
TsBlackMagicSDKProcess::TsBlackMagicSDKProcess(struSourceParam param)
    : m_iIndex(param.card.iIndex), m_param(std::move(param)), m_bDeinterlace(m_param.bDeinterlace),
      m_bEraseTopLine(m_param.bEraseTopLine)
{
}

TsBlackMagicSDKProcess::~TsBlackMagicSDKProcess()
{
    Close();
}

void TsBlackMagicSDKProcess::slotOpen()
{
    Close();
    DShowVideoDevice card;
    struDecklinkParam param;
    // On a miss model and identity stay empty, and the search in start() is left to fail and log
    // it.
    if (TsDShowDeviceDiscovery::GetInstance()->FindCardByName(m_param.card.strDeviceName.toStdString(), card)) {
        param.strModelName = card.cardModel;
        param.strIdentity = card.cardIdentity;
    }
    param.strDisplayModeName = m_param.card.strDisplayMode.toStdString();
    // Rates outside 1 to 30 become 25, so 60 gives 25 while 30 is kept.
    const int32_t rate = m_param.card.iFrameRate >= 1 && m_param.card.iFrameRate <= 30 ? m_param.card.iFrameRate : 25;
    // The capturer keeps the index it is given here; a later SetIndex shows in frames only after
    // the next open.
    m_pCapturer = std::make_unique<TsDecklinkCapturer>(m_iIndex.load(), param, rate, this);
    // A card that does not start leaves the source empty; the capturer has logged why.
    m_pCapturer->start();
}

int32_t TsBlackMagicSDKProcess::Close()
{
    // stop() returns with the delegate detached, so no arrival can still be using the capturer or
    // this source's queues when the capturer is destroyed.
    if (m_pCapturer) {
        m_pCapturer->stop();
        m_pCapturer.reset();
    }
    return 0;
}

// Runs on the driver's thread inside the delegate's lock, so time spent here, deinterlacing
// included, also delays stop(). Sound and pictures go to separate queues, each bounded by its own
// byte limit.
int32_t TsBlackMagicSDKProcess::OnCapturedFrame(std::shared_ptr<FrameHolder> frame)
{
    if (!frame)
        return 0;
    if (frame->iType == FrameHolder::kAudio) {
        TsPushBounded(m_audioQueue, kDeviceAudioQueueBytes, std::move(frame));
        return 0;
    }
    if (m_bDeinterlace)
        TsDeinterlaceFrame(*frame);
    TsPushBounded(m_videoQueue, kDeviceVideoQueueBytes, std::move(frame));
    return 0;
}
