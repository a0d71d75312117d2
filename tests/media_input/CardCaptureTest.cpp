// The capture-card source on synthetic cards: mode names, picture geometry and colour bars in
// padded rows, the sound, the ways a start fails, arrivals after the stop, a consumer that
// stops draining, and two cards of one model.
#include "LogCapture.h"
#include "MediaFixtures.h"
#include "TsCaptureCard.h"
#include "TsDShowDeviceDiscovery.h"
#include "TsDecklinkCapturer.h"
#include "TsPhysicalDeviceProcess.h"
#include "TsTime.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using mediatest::Drain;
using mediatest::MeasureFrequency;
using mediatest::PixelFromTop;

// Unpacks the code from its top byte down and drops nothing, so a padded code keeps its space:
// 0x70616C20 gives "pal ", four characters, and the comparison with the table covers the padding
// as well.
std::string CodeText(uint32_t code)
{
    // Each cast keeps only the low byte of the shifted value. The casts have to be written out
    // because a braced list refuses the narrowing from uint32_t to char.
    return {static_cast<char>(code >> 24), static_cast<char>(code >> 16), static_cast<char>(code >> 8),
            static_cast<char>(code)};
}

// The code that comes out of the name lookup is what goes into the geometry lookup, so one row
// checks both tables and that they agree on the codes between them.
TEST(CardModeTest, EveryModeNameHasItsCodeAndGeometryOthersAreNtsc)
{
    struct Row {
        const char* name;
        const char* code;
        int width, height;
    };
    // Names and codes are matched to the letter, and the spelling is uneven: "HD 720p 60" stands
    // beside "HD 1080p 60.00", and the DCI rows at 4096 use a small k. Case also tells codes
    // apart, as "Hp50" is 1920x1080 and "hp50" is 1280x720.
    const Row rows[] = {
        {"NTSC", "ntsc", 720, 486},          {"NTSC 23.98", "nt23", 720, 486},    {"NTSC Progressive", "ntsp", 720, 486},
        {"PAL", "pal ", 720, 576},           {"PAL Progressive", "palp", 720, 576}, {"HD 1080p 23.98", "23ps", 1920, 1080},
        {"HD 1080p 24", "24ps", 1920, 1080}, {"HD 1080p 25", "Hp25", 1920, 1080}, {"HD 1080p 29.97", "Hp29", 1920, 1080},
        {"HD 1080p 30", "Hp30", 1920, 1080}, {"HD 1080i 50", "Hi50", 1920, 1080}, {"HD 1080i 59.94", "Hi59", 1920, 1080},
        {"HD 1080i 60.00", "Hi60", 1920, 1080}, {"HD 1080p 50", "Hp50", 1920, 1080}, {"HD 1080p 59.94", "Hp59", 1920, 1080},
        {"HD 1080p 60.00", "Hp60", 1920, 1080}, {"HD 720p 50", "hp50", 1280, 720},  {"HD 720p 59.94", "hp59", 1280, 720},
        {"HD 720p 60", "hp60", 1280, 720},   {"2K 23.98", "2k23", 2048, 1556},    {"2K 24", "2k24", 2048, 1556},
        {"2K 25", "2k25", 2048, 1556},       {"2K DCI 23.98", "2d23", 2048, 1080}, {"2K DCI 24", "2d24", 2048, 1080},
        {"2K DCI 25", "2d25", 2048, 1080},   {"4K 2160p 23.98", "4k23", 3840, 2160}, {"4K 2160p 24", "4k24", 3840, 2160},
        {"4K 2160p 25", "4k25", 3840, 2160}, {"4K 2160p 29.97", "4k29", 3840, 2160}, {"4K 2160p 30", "4k30", 3840, 2160},
        {"4k DCI 23.98", "4d23", 4096, 2160}, {"4k DCI 24", "4d24", 4096, 2160}, {"4k DCI 25", "4d25", 4096, 2160},
    };
    for (const Row& row : rows) {
        const uint32_t code = TsDecklinkModeFromName(row.name);
        EXPECT_EQ(CodeText(code), row.code) << row.name;
        TsCardModeInfo info;
        // Fatal, because the two size checks below read what this call fills in.
        ASSERT_TRUE(TsCardModeGeometry(code, &info)) << row.name;
        EXPECT_EQ(info.iWidth, row.width) << row.name;
        EXPECT_EQ(info.iHeight, row.height) << row.name;
    }
    // The top byte is the first character.
    EXPECT_EQ(TsDecklinkModeFromName("NTSC"), static_cast<uint32_t>('n') << 24 | 't' << 16 | 's' << 8 | 'c');
    // Near misses that differ from a listed name only in case or by a trailing space, and the
    // empty name: nothing is trimmed or case-folded before the fallback applies.
    for (const char* other : {"4K DCI 25", "", "ntsc", "HD 1080i 50 ", "PAL "})
        EXPECT_EQ(CodeText(TsDecklinkModeFromName(other)), "ntsc") << '"' << other << '"';
}

// The synthetic cards and the device discovery are both process-wide, so the tests share them.
// Every change of the cards is followed by a refresh, and each test leaves with the cards
// disabled.
class CardSourceTest : public ::testing::Test {
protected:
    // Runs after a fatal assertion too, and by then the sources local to the test body are
    // destroyed, so no capture is still open when the cards go.
    void TearDown() override
    {
        TsSyntheticCards::Disable();
        discovery->RefreshDevices();
    }
    void EnableCards(const TsSyntheticCardOptions& options)
    {
        // The cards have to be in place before the refresh, or the list would be built from the
        // set that was there before.
        TsSyntheticCards::Enable(options);
        discovery->RefreshDevices();
    }
    // The channel comes back as iSourceIndex on pictures and sound. An empty mode is allowed and
    // gives the NTSC size; the frame rate stays 25 whatever the mode.
    static struSourceParam CardParam(const std::string& device, const std::string& mode, int channel = 1)
    {
        struSourceParam param;
        param.card.iIndex = channel;
        param.card.strDeviceName = QString::fromStdString(device);
        param.card.strDisplayMode = QString::fromStdString(mode);
        param.card.iFrameRate = 25;
        return param;
    }
    // Opens on the calling thread, as the source's own thread would.
    static std::unique_ptr<TsBlackMagicSDKProcess> Open(const struSourceParam& param)
    {
        auto source = std::make_unique<TsBlackMagicSDKProcess>(param);
        // The outcome of the open is not looked at here: a failed start still returns a source,
        // which the failure test then inspects.
        source->slotOpen();
        return source;
    }
    // Waits until the source has queued at least the given number of pictures and sound blocks.
    static bool WaitForCounts(CSourceProcess* source, int video, int audio, int timeoutMs = tstest::kProcessWaitMs)
    {
        // Both counts must be reached in the same pass, so nothing else may drain the source
        // meanwhile. Running out of time returns false and leaves the failure to the caller; a
        // timeout of zero returns false without looking.
        const int64_t deadline = GetTimeMs() + timeoutMs;
        while (GetTimeMs() < deadline) {
            if (source->VideoFrameCount() >= video && source->AudioFrameCount() >= audio)
                return true;
            TsSleepMs(10);
        }
        return false;
    }

    TsDShowDeviceDiscovery* discovery = TsDShowDeviceDiscovery::GetInstance();
};

// 100 % bars left to right, as B, G, R.
const int kBarsBgr[8][3] = {{255, 255, 255}, {0, 255, 255}, {255, 255, 0}, {0, 255, 0},
                            {255, 0, 255},   {0, 0, 255},   {255, 0, 0},   {0, 0, 0}};

void ExpectBarsOnLine(const FrameHolder& frame, int y)
{
    const int w = frame.iWidth;
    for (int bar = 0; bar < 8; ++bar) {
        // The centre and 3 pixels inside either edge: rows read at the wrong stride shift
        // the edges from line to line.
        const int left = bar * w / 8, right = (bar + 1) * w / 8 - 1;
        // For a width of 1280, bar 1 spans columns 160 to 319 and is read at 163, 239 and 316.
        for (int x : {left + 3, (left + right) / 2, right - 3}) {
            const mediatest::Bgra p = PixelFromTop(frame, x, y);
            // In every channel a bar is either 0 or 255, so a tolerance of 8 absorbs rounding
            // without letting one colour pass for another.
            EXPECT_NEAR(p.b, kBarsBgr[bar][0], 8) << "bar " << bar << " x " << x << " line " << y;
            EXPECT_NEAR(p.g, kBarsBgr[bar][1], 8) << "bar " << bar << " x " << x << " line " << y;
            EXPECT_NEAR(p.r, kBarsBgr[bar][2], 8) << "bar " << bar << " x " << x << " line " << y;
        }
    }
}

TEST_F(CardSourceTest, ModesGiveTheirSizeBarsWithoutSkewAndTheTone)
{
    EnableCards(TsSyntheticCardOptions());
    struct Case {
        const char* mode;
        int width, height;
    };
    // The empty mode takes the fallback, hence 720x486 in the last case.
    for (const Case& c : {Case{"HD 1080i 50", 1920, 1080}, Case{"HD 720p 60", 1280, 720}, Case{"", 720, 486}}) {
        SCOPED_TRACE(c.mode);
        auto source = Open(CardParam("Blackmagic Synthetic Card", c.mode, 1));
        const int64_t opened = GetTimeMs();
        ASSERT_TRUE(WaitForCounts(source.get(), 3, 40));
        // A further second of capture makes the rate limit meaningful, since the wait above can
        // end soon after the start, and gives the tone more samples.
        TsSleepMs(1000);
        std::vector<std::shared_ptr<FrameHolder>> video, audio;
        Drain(source.get(), &video, &audio);
        // Elapsed time in tenths of a second, rounded up and taken after the drain so that it
        // covers every picture drained. For 1,640 ms it is 17, which allows 25 * 17 / 10 + 4 = 46
        // pictures.
        const int64_t seconds10 = (GetTimeMs() - opened) / 100 + 1;
        source->Close();

        // Fatal, because back() on an empty vector is undefined.
        ASSERT_FALSE(video.empty());
        // Cards pass at most 25 pictures a second whatever their own rate.
        EXPECT_LE(static_cast<int64_t>(video.size()), 25 * seconds10 / 10 + 4) << seconds10;
        const FrameHolder& picture = *video.back();
        EXPECT_EQ(picture.iType, FrameHolder::kVideo);
        EXPECT_EQ(picture.iWidth, c.width);
        EXPECT_EQ(picture.iHeight, c.height);
        EXPECT_EQ(picture.iBytesPerPixel, 4);
        // The length is exact, which leaves no room for the card's row padding: 720x486 must give
        // 1,399,680 bytes.
        EXPECT_EQ(picture.iLength, c.width * c.height * 4);
        EXPECT_EQ(picture.iSourceIndex, 1);
        // A wrong stride adds up from row to row, so the middle and last lines show a skew that
        // the first line cannot.
        for (int y : {0, c.height / 2, c.height - 1})
            ExpectBarsOnLine(picture, y);

        std::vector<int16_t> samples;
        for (const auto& block : audio) {
            EXPECT_EQ(block->iChannels, 2);
            EXPECT_EQ(block->iSampleRate, 48000);
            EXPECT_EQ(block->iBitsPerSample, 16);
            EXPECT_EQ(block->iSourceIndex, 1);
            const auto* s = reinterpret_cast<const int16_t*>(block->pData);
            // iLength counts bytes and each sample takes two, so a block of 7,680 bytes adds 3,840
            // values, left and right interleaved. The blocks are joined in arrival order to make
            // one continuous tone.
            samples.insert(samples.end(), s, s + block->iLength / 2);
        }
        EXPECT_NEAR(MeasureFrequency(samples, 2, 48000), 1000.0, 1.0);
    }
    // 1080i50 comes at 25 a second: 1,920 sample frames a block, 7,680 bytes.
    EXPECT_EQ(1920 * 1080 * 4, 8294400);
    auto source = Open(CardParam("Blackmagic Synthetic Card", "HD 1080i 50", 2));
    ASSERT_TRUE(WaitForCounts(source.get(), 1, 2));
    auto block = source->PopAudioFrame();
    // Fatal, because the next check dereferences the block.
    ASSERT_TRUE(block);
    EXPECT_EQ(block->iLength, 7680);
    EXPECT_EQ(source->PopVideoFrame()->iLength, 8294400);
    // A new index reaches the frames of the next open.
    source->SetIndex(5);
    // Opened again without a Close in between, so this also covers a reopen on a running source.
    source->slotOpen();
    // Frames still queued with index 2 would be popped first and fail the checks below, so they
    // are discarded before the wait.
    Drain(source.get(), nullptr, nullptr);
    ASSERT_TRUE(WaitForCounts(source.get(), 1, 1));
    EXPECT_EQ(source->PopVideoFrame()->iSourceIndex, 5);
    EXPECT_EQ(source->PopAudioFrame()->iSourceIndex, 5);
}

TEST_F(CardSourceTest, FailedStartsLeaveTheSourceEmptyAndSayWhy)
{
    struct Case {
        const char* what;
        bool cards;
        TsSyntheticCardOptions options;
        const char* device;
        const char* log;
        bool pictures, sound;
    };
    // Each set of options carries a single fault, so a case can fail for one reason only.
    TsSyntheticCardOptions plain, noInput, noStart, noSound, noSignal;
    noInput.bFailQueryInput = true;
    noStart.bFailStartStreams = true;
    noSound.bFailEnableAudio = true;
    noSignal.bNoSignal = true;
    const Case cases[] = {
        {"no driver", false, plain, "Blackmagic Synthetic Card", "could not find card", false, false},
        {"unlisted model", true, plain, "Blackmagic Other Card", "could not find card", false, false},
        {"no input", true, noInput, "Blackmagic Synthetic Card", "QueryInterface(IID_IDeckLinkInput failed", false, false},
        {"StartStreams fails", true, noStart, "Blackmagic Synthetic Card", "Input StartStreams failed", false, false},
        // Sound that cannot be enabled: pictures still come, with no silence for the sound.
        {"no sound", true, noSound, "Blackmagic Synthetic Card", "EnableAudioInput failed", true, false},
        // No signal: each arrival's picture is dropped and its sound kept.
        {"no signal", true, noSignal, "Blackmagic Synthetic Card", "", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.cards)
            EnableCards(c.options);
        else {
            // Disabled explicitly, so the case without a driver holds wherever it stands in the
            // table.
            TsSyntheticCards::Disable();
            discovery->RefreshDevices();
        }
        // Created after the cards are set up and before the open, so that the messages counted are
        // those of the open.
        tstest::LogCapture log;
        auto source = Open(CardParam(c.device, "HD 720p 50"));
        // An empty text means that the case makes no claim about the log.
        if (*c.log) {
            EXPECT_EQ(log.Count(c.log, google::GLOG_WARNING), 1) << log.All();
        }
        // A fixed wait, because the absence of frames cannot be polled for.
        TsSleepMs(600);
        EXPECT_EQ(source->VideoFrameCount() > 0, c.pictures);
        EXPECT_EQ(source->AudioFrameCount() > 0, c.sound);
        // With nothing expected, the card itself must not have delivered: empty queues alone would
        // also fit a stream that runs and has its frames dropped. The case without a signal is
        // left out, as its sound does arrive.
        if (c.cards && !c.pictures && !c.sound) {
            EXPECT_EQ(TsSyntheticCards::ArrivalCount(), 0);
        }
        source.reset();
    }
}

TEST_F(CardSourceTest, AnArrivalAfterTheStopReachesNothing)
{
    TsSyntheticCardOptions options;
    options.bLateArrival = true;
    EnableCards(options);
    auto source = Open(CardParam("Blackmagic Synthetic Card", "PAL"));
    ASSERT_TRUE(WaitForCounts(source.get(), 2, 2));
    source->Close();
    // Emptied after the Close, so a count above zero further down can only come from the late
    // call.
    Drain(source.get(), nullptr, nullptr);
    // The driver calls once more, 30 ms after its streams stopped and after the capturer was
    // deleted: the delegate it still holds must not pass it on.
    TsSyntheticCards::WaitForLateArrivals();
    // Proves that the late call took place; without it the zero counts below would show nothing.
    EXPECT_EQ(TsSyntheticCards::LateArrivalCount(), 1);
    EXPECT_EQ(source->VideoFrameCount(), 0);
    EXPECT_EQ(source->AudioFrameCount(), 0);
    // The same with the source destroyed before the late call.
    source = Open(CardParam("Blackmagic Synthetic Card", "PAL"));
    ASSERT_TRUE(WaitForCounts(source.get(), 1, 1));
    source.reset();
    TsSyntheticCards::WaitForLateArrivals();
    // The count runs on from the first half of the test, so one more late call makes two.
    EXPECT_EQ(TsSyntheticCards::LateArrivalCount(), 2);
}

TEST_F(CardSourceTest, AStalledConsumerKeepsTheQueueBounded)
{
    TsSyntheticCardOptions options;
    options.iRowPadding = 0;
    EnableCards(options);
    auto source = Open(CardParam("Blackmagic Synthetic Card", "HD 1080p 25"));
    // 1080p pictures of 8,294,400 bytes: the bound holds 12 of them.
    ASSERT_TRUE(WaitForCounts(source.get(), 13, 1, tstest::kProcessWaitMs)) << source->VideoFrameCount();
    // Pictures are stamped on arrival, after the count moves: every arrival counted after this
    // point carries a stamp no earlier than the mark.
    const int64_t mark = GetTimeMs();
    // Read after the mark. The other way round, an arrival between the two lines would count as
    // new while its stamp could lie before the mark.
    const int64_t arrivalsAtMark = TsSyntheticCards::ArrivalCount();
    // Twice the bound's worth of pictures after the mark, however slowly the card gets them out.
    const int64_t arrivalsWanted = arrivalsAtMark + 2 * 13;
    int most = 0;
    // Only a guard against a card that stops: the loop is meant to end on the number of arrivals,
    // which at 25 a second takes about one second for 26 pictures.
    const int64_t giveUpAt = GetTimeMs() + 30000;
    while (TsSyntheticCards::ArrivalCount() < arrivalsWanted && GetTimeMs() < giveUpAt) {
        // Sampled every 5 ms against a picture every 40 ms, so that a brief peak in the queue is
        // likely to be seen.
        most = std::max(most, source->VideoFrameCount());
        TsSleepMs(5);
    }
    ASSERT_GE(TsSyntheticCards::ArrivalCount(), arrivalsWanted) << "the card stopped delivering";
    // One more sample, as an arrival may have come between the last pass and the end of the loop.
    most = std::max(most, source->VideoFrameCount());
    // One picture over the bound is allowed. With 12 fitting, a peak of 13 passes and 14 fails.
    EXPECT_LE(static_cast<int64_t>(most) * 8294400, kDeviceVideoQueueBytes + 8294400);
    // The oldest went: what is left came after the mark.
    std::vector<std::shared_ptr<FrameHolder>> video;
    Drain(source.get(), &video, nullptr);
    ASSERT_FALSE(video.empty());
    // The front is the oldest picture left. The 26 arrivals since the mark are more than the queue
    // holds, so everything older must have been pushed out.
    EXPECT_GE(video.front()->llTimestamp, mark) << "a picture queued before the mark is still there";
}

TEST_F(CardSourceTest, TwoCardsOfOneModelOpenEachByItsName)
{
    TsSyntheticCardOptions options;
    // Both cards report the same model and differ only in identity. The lookup names add the
    // maker's prefix, and the second card gets " #2".
    options.cards = {{"Synthetic Card", "slot-1"}, {"Synthetic Card", "slot-2"}};
    EnableCards(options);
    DShowVideoDevice first, second;
    ASSERT_TRUE(discovery->FindCardByName("Blackmagic Synthetic Card", first));
    ASSERT_TRUE(discovery->FindCardByName("Blackmagic Synthetic Card #2", second));
    EXPECT_EQ(first.cardIdentity, "slot-1");
    EXPECT_EQ(second.cardIdentity, "slot-2");
    // The second card is opened first, so an open that simply took the first card of the model
    // would fail straight away.
    for (const auto& pick : {std::make_pair("Blackmagic Synthetic Card #2", "slot-2"),
                             std::make_pair("Blackmagic Synthetic Card", "slot-1")}) {
        auto source = Open(CardParam(pick.first, "PAL"));
        EXPECT_EQ(TsSyntheticCards::LastStartedIdentity(), pick.second) << pick.first;
        EXPECT_TRUE(WaitForCounts(source.get(), 1, 1)) << pick.first;
    }
}

TEST_F(CardSourceTest, OnItsOwnThreadOpenAndStopCyclesWithArrivalsFlowing)
{
    TsSyntheticCardOptions options;
    options.bLateArrival = true;
    EnableCards(options);
    // The late call of one cycle comes about 30 ms after its stop and can fall into the next
    // cycle's start, which this loop exercises on purpose.
    for (int cycle = 0; cycle < 5; ++cycle) {
        mediatest::SourceRunner runner(new TsBlackMagicSDKProcess(CardParam("Blackmagic Synthetic Card", "HD 720p 60", 3)));
        runner.Start();
        ASSERT_TRUE(WaitForCounts(runner.source(), 1, 1)) << cycle;
        // A negative result from Stop counts as a failure to stop.
        EXPECT_GE(runner.Stop(), 0) << cycle;
    }
    TsSyntheticCards::WaitForLateArrivals();
    // One late call for each of the five cycles, which relies on the count starting from zero in
    // this test.
    EXPECT_EQ(TsSyntheticCards::LateArrivalCount(), 5);
}

}  // namespace
