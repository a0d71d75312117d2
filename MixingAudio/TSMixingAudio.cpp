/*
 * Picks the capturer once, from the device name: a name containing "系统声音" gets
 * SystemSoundCapturer, any other gets MixingSGAudioSource. Both receive the name converted by
 * Utf8ToAnsi, and every later call is simply passed on to the chosen one.
 */
#include "TSMixingAudio.h"

#include "MixingSGAudioSource.h"
#include "SystemSoundCapturer.h"
#include "TSCommon.h"

TSMixingAudio::TSMixingAudio(const QString& strDevice) : m_strDevice(strDevice)
{
    const std::string name = Utf8ToAnsi(strDevice.toStdString());
    if (strDevice.contains(QString::fromUtf8("系统声音"), Qt::CaseSensitive))
        m_capturer = std::make_unique<SystemSoundCapturer>(name);
    else
        m_capturer = std::make_unique<MixingSGAudioSource>(name);
}

TSMixingAudio::~TSMixingAudio()
{
    m_capturer->Stop();
}

void TSMixingAudio::SetCallback(TsMixCallback callback, void* pUser)
{
    m_capturer->SetCallback(callback, pUser);
}

bool TSMixingAudio::Start()
{
    return m_capturer->Start();
}

void TSMixingAudio::Stop()
{
    m_capturer->Stop();
}
