#pragma once
// Helpers for the encoder tests: raw picture and sound fixtures, and the ffmpeg/ffprobe
// command line as the independent reader of what the encoders wrote.
#include "FrameHolder.h"
#include "TestSupport.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace enctest {

struct ProcessResult {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Runs a program to completion (at most timeoutMs).
ProcessResult Run(const QString& program, const QStringList& args, int timeoutMs = tstest::kProcessWaitMs);

bool WriteFile(const QString& path, const std::vector<uint8_t>& bytes);

// Waits (sleeping, no event loop: the encoder workers have their own) until pred() or
// timeoutMs; returns whether pred() came true.
bool WaitFor(const std::function<bool()>& pred, int timeoutMs);

struct Rgb {
    uint8_t r, g, b;
};

// A bottom-up BGRA picture, grey everywhere except a white marker block in the upright
// picture's top-left corner (markerWidth x markerHeight pixels).
std::shared_ptr<FrameHolder> MakeMarkerPicture(int width, int height, int markerWidth, int markerHeight,
                                               int64_t timestamp);
// A bottom-up BGRA picture of one colour.
std::shared_ptr<FrameHolder> MakeSolidPicture(int width, int height, Rgb colour, int64_t timestamp);
// Interleaved s16 stereo sine (440 Hz left, 660 Hz right) starting at sample index first.
std::vector<uint8_t> MakeTone(int sampleRate, int channels, int64_t firstSample, int samples);
std::shared_ptr<FrameHolder> MakeSoundFrame(const std::vector<uint8_t>& pcm, int sampleRate, int channels,
                                            int64_t timestamp);

// Decodes the first picture of an Annex B file to upright rgb24 (swscale honours the stream's
// colour tags). Empty on failure.
std::vector<uint8_t> DecodeFirstPictureRgb(const QString& h264Path, int width, int height);

inline Rgb PixelAt(const std::vector<uint8_t>& rgb, int width, int x, int y)
{
    const size_t i = (static_cast<size_t>(y) * width + x) * 3;
    return Rgb{rgb[i], rgb[i + 1], rgb[i + 2]};
}
inline int Luma(Rgb p)
{
    return (p.r * 299 + p.g * 587 + p.b * 114) / 1000;
}

}  // namespace enctest
