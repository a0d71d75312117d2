#pragma once
// Capture-card interface of our own: the calls the card source and the device lists make, and
// nothing else. There is no vendor driver on this platform, so the real backend lists no card;
// tests enable a synthetic card (UYVY colour bars in padded rows and a 1 kHz tone) that runs a
// driver thread of its own and calls back like a card would.
//
// Results are 0 for success and non-zero codes otherwise, as the driver API does.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

constexpr uint32_t TsFourCC(char a, char b, char c, char d)
{
    return (static_cast<uint32_t>(static_cast<uint8_t>(a)) << 24) | (static_cast<uint32_t>(static_cast<uint8_t>(b)) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(c)) << 8) | static_cast<uint32_t>(static_cast<uint8_t>(d));
}

constexpr uint32_t kCardPixelFormat8BitYUV = TsFourCC('2', 'v', 'u', 'y');
constexpr uint32_t kCardPixelFormat8BitBGRA = TsFourCC('B', 'G', 'R', 'A');
constexpr uint32_t kCardFrameHasNoInputSource = 1u << 31;
constexpr uint32_t kCardAudioSampleRate48kHz = 48000;
constexpr uint32_t kCardAudioSampleType16bitInteger = 16;
constexpr int32_t kCardFail = -1;

class ITsCardVideoFrame {
public:
    virtual ~ITsCardVideoFrame() = default;
    virtual int32_t GetWidth() = 0;
    virtual int32_t GetHeight() = 0;
    virtual int32_t GetRowBytes() = 0;
    virtual uint32_t GetPixelFormat() = 0;
    virtual uint32_t GetFlags() = 0;
    virtual int32_t GetBytes(void** ppBuffer) = 0;
};

class ITsCardAudioPacket {
public:
    virtual ~ITsCardAudioPacket() = default;
    virtual int32_t GetSampleFrameCount() = 0;
    virtual int32_t GetBytes(void** ppBuffer) = 0;
};

// Reference-counted: the driver keeps a reference while it may still call back.
class ITsCardInputCallback {
public:
    virtual int32_t AddRef() = 0;
    virtual int32_t Release() = 0;
    virtual int32_t VideoInputFormatChanged() = 0;
    // Either may be null. Runs on the driver's thread.
    virtual int32_t VideoInputFrameArrived(ITsCardVideoFrame* pFrame, ITsCardAudioPacket* pAudio) = 0;

protected:
    virtual ~ITsCardInputCallback() = default;
};

class ITsCardInput {
public:
    virtual ~ITsCardInput() = default;
    virtual int32_t SetCallback(ITsCardInputCallback* pCallback) = 0;
    virtual int32_t EnableVideoInput(uint32_t uDisplayMode, uint32_t uPixelFormat, uint32_t uFlags) = 0;
    virtual int32_t EnableAudioInput(uint32_t uSampleRate, uint32_t uSampleType, uint32_t uChannels) = 0;
    virtual int32_t StartStreams() = 0;
    virtual int32_t StopStreams() = 0;
    virtual int32_t DisableVideoInput() = 0;
    virtual int32_t DisableAudioInput() = 0;
};

class ITsCard {
public:
    virtual ~ITsCard() = default;
    virtual int32_t GetModelName(std::string* pName) = 0;
    // Stable identity of this card among cards of the same model.
    virtual std::string GetIdentity() = 0;
    // Null when the card offers no input.
    virtual std::shared_ptr<ITsCardInput> QueryInput() = 0;
};

class ITsCardIterator {
public:
    virtual ~ITsCardIterator() = default;
    // 0 with the next card, non-zero at the end.
    virtual int32_t Next(std::shared_ptr<ITsCard>* pCard) = 0;
};

// Null when no driver is installed (always, unless a test enabled synthetic cards).
std::unique_ptr<ITsCardIterator> TsCreateCardIterator();

// What the display-mode codes mean for a card that produces pictures.
struct TsCardModeInfo {
    int32_t iWidth = 0;
    int32_t iHeight = 0;
    int32_t iRateNum = 0;   // frames per second as a fraction
    int32_t iRateDen = 1;
};
// False for an unknown code.
bool TsCardModeGeometry(uint32_t uDisplayMode, TsCardModeInfo* pInfo);

// Synthetic cards for tests and benchmarks. Switches are read by cards opened afterwards, except
// where noted.
struct TsSyntheticCardOptions {
    std::vector<std::pair<std::string, std::string>> cards{{"Synthetic Card", "synthetic-0"}}; // model, identity
    bool bNoSignal = false;            // pictures flagged as having no input source
    bool bFailQueryInput = false;      // the card offers no input
    bool bFailStartStreams = false;
    bool bFailEnableVideo = false;
    bool bFailEnableAudio = false;
    bool bLateArrival = false;         // one more arrival 30 ms after StopStreams returned
    int32_t iRowPadding = 64;          // extra bytes at the end of every picture row
};

namespace TsSyntheticCards {
void Enable(const TsSyntheticCardOptions& options);
void Disable();
bool IsEnabled();
// Arrivals delivered by all synthetic inputs since Enable.
int64_t ArrivalCount();
// Callback calls made after StopStreams had returned (late arrivals).
int64_t LateArrivalCount();
// Joins the late deliveries (Enable and Disable do too).
void WaitForLateArrivals();
// Identity of the card whose input last started streaming.
std::string LastStartedIdentity();
}  // namespace TsSyntheticCards
