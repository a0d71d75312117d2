#include "TsEncoderFilterHolder.h"

#include "QuickSyncLog.h"
#include "TsLog.h"
#include "TsX264EncoderFilter.h"

#include <mutex>

namespace {
std::mutex g_factoryMutex;
TsEncoderFilterHolder::FilterFactory g_factory;
}  // namespace

void TsEncoderFilterHolder::SetFilterFactory(FilterFactory factory)
{
    std::lock_guard<std::mutex> lock(g_factoryMutex);
    g_factory = std::move(factory);
}

TsEncoderFilterHolder::TsEncoderFilterHolder(const TsVideoEncoderParams& videoParams,
                                             const TsAudioEncoderParams& audioParams, int32_t iEncoderType)
{
    RouteQuickSyncErrorsToLog();
    // No hardware probes yet: both support flags stay false.
    if (iEncoderType != kX264)
        TS_LOG_WARNING("encoder type %d is not available; encoding with x264", iEncoderType);
    FilterFactory factory;
    {
        std::lock_guard<std::mutex> lock(g_factoryMutex);
        factory = g_factory;
    }
    if (factory)
        m_pEncoderFilter = factory(videoParams, audioParams);
    if (!m_pEncoderFilter)
        m_pEncoderFilter.reset(new TsX264EncoderFilter(videoParams, audioParams));
    (void)m_bReserved1;
    (void)m_bReserved2;
}

TsEncoderFilterHolder::~TsEncoderFilterHolder() = default;

int32_t TsEncoderFilterHolder::Open()
{
    return m_pEncoderFilter->Open();
}

void TsEncoderFilterHolder::Close()
{
    m_pEncoderFilter->Close();
}

int32_t TsEncoderFilterHolder::PushFrame(std::shared_ptr<FrameHolder> frame)
{
    return m_pEncoderFilter->PushFrame(std::move(frame));
}

std::shared_ptr<FrameHolder> TsEncoderFilterHolder::PopVideoFrame()
{
    return m_pEncoderFilter->PopVideoFrame();
}

std::shared_ptr<FrameHolder> TsEncoderFilterHolder::PopAudioFrame()
{
    return m_pEncoderFilter->PopAudioFrame();
}
