#pragma once
// The second sound mixed into channel 0: "系统声音" (the system sound) or a sound capture
// device by name. Blocks (s16 stereo 48 kHz) go to the callback on the capturer's thread.
// Destroying it stops the capturer first.
#include "IAudioCapturer.h"

#include <QObject>
#include <QString>

#include <memory>

class TSMixingAudio : public QObject {
    Q_OBJECT
public:
    explicit TSMixingAudio(const QString& strDevice);
    ~TSMixingAudio() override;

    void SetCallback(TsMixCallback callback, void* pUser);
    bool Start();
    void Stop();
    const QString& DeviceName() const { return m_strDevice; }

private:
    const QString m_strDevice;
    std::unique_ptr<IAudioCapturer> m_capturer;
};
