/*
 * Covers the path of a media frame: a shared record that owns or borrows its payload, a pool that
 * takes payload buffers back for reuse, and a queue that passes records between threads while
 * keeping a count and a byte total. Lifetimes are followed through weak pointers and the pool's
 * count of idle buffers. Trimming by age runs on a clock the tests move by hand, whereas the
 * queue's waits use real threads and real time.
 */
#include "FrameHolder.h"
#include "TSFrameQueue.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace {

// Builds an audio frame whose bytes are left uninitialised, since the queue tests look only at
// lengths and timestamps. The frame takes over the array; a length of 0 still gets a one-byte
// array.
std::shared_ptr<FrameHolder> MakeFrame(int length, int64_t timestamp = 0)
{
    auto frame = CreateFrameHolder();
    frame->iType = FrameHolder::kAudio;
    frame->ResetData(new uint8_t[length > 0 ? length : 1], length);
    frame->llTimestamp = timestamp;
    return frame;
}

TEST(FrameHolderTest, CreateGivesAllZeroRecord)
{
    auto frame = CreateFrameHolder();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->iType, 0);
    EXPECT_EQ(frame->pData, nullptr);
    EXPECT_EQ(frame->iLength, 0);
    EXPECT_EQ(frame->llTimestamp, 0);
    EXPECT_EQ(frame->llPosition, 0);
    EXPECT_EQ(frame->llDuration, 0);
    EXPECT_EQ(frame->iWidth + frame->iHeight + frame->iBytesPerPixel, 0);
    EXPECT_EQ(frame->bKeyFrame, 0);
    EXPECT_EQ(frame->iChannels + frame->iSampleRate + frame->iBitsPerSample + frame->iSourceIndex, 0);
}

TEST(FrameHolderTest, CloneCopiesDescriptionButNotPayload)
{
    auto video = CreateFrameHolder();
    video->iType = FrameHolder::kVideo;
    video->ResetData(new uint8_t[640 * 480 * 4], 640 * 480 * 4);
    video->llTimestamp = 1234;
    video->llPosition = 56;
    video->llDuration = 600000;
    video->iWidth = 640;
    video->iHeight = 480;
    video->iBytesPerPixel = 4;
    video->bKeyFrame = 1;
    video->iChannels = 2;
    video->iSampleRate = 48000;
    video->iBitsPerSample = 16;
    video->iSourceIndex = 1;

    // The clone has a null payload and length 0, so it can be given a buffer of its own while
    // keeping the timing and format of the source.
    auto clone = CloneFrameHolderInfo(video);
    EXPECT_EQ(clone->iType, FrameHolder::kVideo);
    EXPECT_EQ(clone->pData, nullptr);
    EXPECT_EQ(clone->iLength, 0);
    EXPECT_EQ(clone->llTimestamp, 1234);
    EXPECT_EQ(clone->llPosition, 56);
    EXPECT_EQ(clone->llDuration, 600000);
    EXPECT_EQ(clone->iWidth, 640);
    EXPECT_EQ(clone->iHeight, 480);
    EXPECT_EQ(clone->iBytesPerPixel, 4);
    EXPECT_EQ(clone->bKeyFrame, 1);
    EXPECT_EQ(clone->iChannels, 2);
    EXPECT_EQ(clone->iSampleRate, 48000);
    EXPECT_EQ(clone->iBitsPerSample, 16);
    EXPECT_EQ(clone->iSourceIndex, 1);
    EXPECT_NE(video->pData, nullptr) << "the source keeps its payload";

    // A null source yields a fresh zeroed record, not a null pointer, so the result can be used
    // without a check.
    auto fromNull = CloneFrameHolderInfo(nullptr);
    ASSERT_TRUE(fromNull);
    EXPECT_EQ(fromNull->iType, 0);
}

TEST(FrameHolderTest, PayloadLivesAsLongAsTheLastOwner)
{
    // A weak pointer sees whether the frame is alive without keeping it alive itself.
    std::weak_ptr<FrameHolder> watch;
    {
        TSFrameQueue queue;
        auto frame = MakeFrame(100);
        watch = frame;
        queue.Push(frame);
        // Drops the test's own reference, which leaves the queue as the only owner.
        frame.reset();
        EXPECT_FALSE(watch.expired()) << "the queue still owns it";
        auto popped = queue.Pop();
        EXPECT_FALSE(watch.expired());
    }
    // The popped pointer was the last owner and went away with the block.
    EXPECT_TRUE(watch.expired());
}

TEST(FrameHolderTest, ASharedPayloadStaysWithItsOwnerUntilTheLastSharerLetsGo)
{
    auto pool = std::make_shared<TsFrameBufferPool>(2);
    uint8_t* bytes = pool->Take(64);
    std::fill_n(bytes, 64, uint8_t{7});
    auto owner = CreateFrameHolder();
    // The frame remembers the pool along with the bytes, so its end gives the buffer back instead
    // of deleting it.
    owner->AdoptPooledData(bytes, 64, pool);
    std::weak_ptr<FrameHolder> watch = owner;

    auto first = CreateFrameHolder();
    first->ShareData(owner);
    auto second = CreateFrameHolder();
    second->ShareData(owner);
    // From here only the two sharers keep the owner record alive, and with it the bytes they point
    // to.
    owner.reset();
    EXPECT_EQ(first->pData, bytes) << "the same pixels, not a copy";
    EXPECT_EQ(first->iLength, 64);
    EXPECT_FALSE(watch.expired());

    // A sharer given a payload of its own lets the shared one go without freeing it.
    first->ResetData(new uint8_t[8](), 8);
    EXPECT_FALSE(watch.expired());
    EXPECT_EQ(pool->Kept(), 0u);
    // Reading the last byte shows that the payload is still intact for the remaining sharer after
    // the first one moved on.
    EXPECT_EQ(second->pData[63], 7);
    second.reset();
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(pool->Kept(), 1u) << "the owner's buffer went back to its pool, once";
}

TEST(TsFrameBufferPoolTest, PooledPayloadGoesBackWhenTheLastOwnerLetsGo)
{
    auto pool = std::make_shared<TsFrameBufferPool>(2);
    uint8_t* first = pool->Take(1000);
    {
        auto frame = CreateFrameHolder();
        frame->AdoptPooledData(first, 1000, pool);
        EXPECT_EQ(frame->iLength, 1000);
        auto shared = frame;
        frame.reset();
        EXPECT_EQ(pool->Kept(), 0u) << "still owned";
    }
    EXPECT_EQ(pool->Kept(), 1u);
    // Taking the buffer out makes the test its holder again, which is why it can be adopted by
    // another frame below.
    EXPECT_EQ(pool->Take(1000), first) << "the same buffer is handed out again";
    EXPECT_EQ(pool->Kept(), 0u);

    // Replacing a pooled payload returns it as well; the new one is an ordinary new[] array.
    auto frame = CreateFrameHolder();
    frame->AdoptPooledData(first, 1000, pool);
    frame->ResetData(new uint8_t[10], 10);
    EXPECT_EQ(pool->Kept(), 1u);
    frame.reset();
    // The ten-byte array was not from the pool, so destroying the frame deletes it and the count
    // stays at 1.
    EXPECT_EQ(pool->Kept(), 1u);

    // No more than the limit is kept; a buffer of another size is not handed out for this one.
    pool->Give(pool->Take(500), 500);
    pool->Give(new uint8_t[1000], 1000);
    EXPECT_EQ(pool->Kept(), 2u);
    // Neither kept buffer has 2000 bytes, so this one is newly allocated and the two idle ones
    // stay where they are.
    uint8_t* other = pool->Take(2000);
    pool->Give(other, 2000);
    EXPECT_EQ(pool->Kept(), 2u);
}

// The pool's clock in these tests: milliseconds moved on by hand.
int64_t g_poolNowMs = 0;
// The pool is handed the address of this function, so the time it returns lives in a global. Tests
// that use it set their own starting time first, because the value carries over from one to the
// next.
int64_t PoolTestClock()
{
    return g_poolNowMs;
}

TEST(TsFrameBufferPoolTest, BuffersIdleThroughAWholeTrimPeriodAreFreed)
{
    constexpr int64_t kPeriodMs = 1000;
    constexpr int64_t kRoundMs = 40;  // one picture's time at 25 per second
    const struct {
        const char* name;
        int peak;     // buffers in use at once before the steady part
        int steady;   // buffers in use at once in each round afterwards
        size_t kept;  // idle buffers after three periods of steady rounds
    } cases[] = {{"a past peak is given back", 5, 1, 1},
                 {"buffers in use every round stay", 3, 3, 3},
                 {"no peak, nothing to give back", 2, 2, 2},
                 {"nothing in use any more: all go", 4, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_poolNowMs = 0;
        auto pool = std::make_shared<TsFrameBufferPool>(8, kPeriodMs, &PoolTestClock);
        // Takes the buffers before giving any back, so that inUse of them are out at the same
        // moment. Giving each back at once would let a single buffer serve the whole round.
        auto round = [&](int inUse) {
            std::vector<uint8_t*> taken;
            for (int i = 0; i < inUse; ++i)
                taken.push_back(pool->Take(1000));
            for (uint8_t* data : taken)
                pool->Give(data, 1000);
        };
        round(c.peak);
        ASSERT_EQ(pool->Kept(), static_cast<size_t>(c.peak));
        // At 40 ms a round this makes 75 rounds and stops at exactly 3000 ms. With a peak of 5 and
        // 1 in steady use, four buffers sit idle throughout and have to be freed.
        while (g_poolNowMs < 3 * kPeriodMs) {
            g_poolNowMs += kRoundMs;
            round(c.steady);
        }
        // The pool looks at the time when it is used: a take of another size is a use.
        delete[] pool->Take(10);
        EXPECT_EQ(pool->Kept(), c.kept);
        EXPECT_EQ(pool->KeptBytes(), c.kept * 1000);
    }
}

TEST(TsFrameBufferPoolTest, ABufferGivenBackIsReleasedOnceItStayedIdleForTheTrimPeriod)
{
    constexpr int64_t kPeriodMs = 10000;
    g_poolNowMs = 5000;
    auto pool = std::make_shared<TsFrameBufferPool>(8, kPeriodMs, &PoolTestClock);
    uint8_t* first = pool->Take(4096);
    {
        auto frame = CreateFrameHolder();
        // The frame ends with this block, and that gives the buffer back at time 5000.
        frame->AdoptPooledData(first, 4096, pool);
    }
    ASSERT_EQ(pool->Kept(), 1u);

    // Just short of the period it is still there and is handed out again.
    g_poolNowMs += kPeriodMs - 1;
    // The clock reads 14999, so the buffer has been idle for 9999 ms of the 10000 allowed.
    EXPECT_EQ(pool->Take(4096), first);
    // Giving it back restarts its idle time at 14999.
    pool->Give(first, 4096);

    // Idle for the whole period from its last give: the next use of the pool frees it.
    g_poolNowMs += kPeriodMs;
    // The clock now reads 24999, exactly one period after the last give.
    uint8_t* fresh = pool->Take(4096);
    EXPECT_EQ(pool->Kept(), 0u) << "the idle buffer was not released";
    EXPECT_EQ(pool->KeptBytes(), 0u);
    pool->Give(fresh, 4096);
    EXPECT_EQ(pool->Kept(), 1u) << "a buffer just given back stays";
}

TEST(TSFrameQueueTest, EmptyQueueReadsReturnNothing)
{
    TSFrameQueue queue;
    EXPECT_TRUE(queue.IsEmpty());
    // Pops on an empty queue return null at once; waiting for a frame is left to the separate wait
    // calls.
    EXPECT_EQ(queue.Pop(), nullptr);
    EXPECT_EQ(queue.PopBack(), nullptr);
    EXPECT_EQ(queue.Front(), nullptr);
    EXPECT_EQ(queue.FrontTimestamp(), 0);
    EXPECT_EQ(queue.TimeSpan(), 0);
    EXPECT_EQ(queue.Count(), 0);
    EXPECT_EQ(queue.TotalBytes(), 0);
}

TEST(TSFrameQueueTest, NullPushIsIgnored)
{
    TSFrameQueue queue;
    // Null is what Pop returns for an empty queue, so a stored null could not be told apart from
    // having no frame.
    queue.Push(nullptr);
    queue.PushFront(nullptr);
    EXPECT_TRUE(queue.IsEmpty());
    EXPECT_EQ(queue.Count(), 0);
}

TEST(TSFrameQueueTest, OperationsKeepOrderAndByteTotal)
{
    struct Step {
        const char* op;
        int length;          // for pushes
        int expectPopped;    // length of the frame a pop returns
        int expectCount;
        int64_t expectBytes;
    };
    // The three pushes total 60 bytes. The pop removes 10, the push at the front adds 5, and the
    // pop at the back removes 30, leaving 25. "front" only reads the 5-byte frame, so count and
    // bytes stay the same until the next pop takes it.
    const Step steps[] = {
        {"push", 10, 0, 1, 10},      {"push", 20, 0, 2, 30},     {"push", 30, 0, 3, 60},
        {"pop", 0, 10, 2, 50},       {"pushfront", 5, 0, 3, 55}, {"popback", 0, 30, 2, 25},
        {"front", 0, 5, 2, 25},      {"pop", 0, 5, 1, 20},       {"pop", 0, 20, 0, 0},
    };
    TSFrameQueue queue;
    for (const Step& step : steps) {
        const std::string op = step.op;
        SCOPED_TRACE(op + " " + std::to_string(step.length));
        if (op == "push") {
            queue.Push(MakeFrame(step.length));
        } else if (op == "pushfront") {
            queue.PushFront(MakeFrame(step.length));
        } else {
            std::shared_ptr<FrameHolder> frame =
                op == "pop" ? queue.Pop() : op == "popback" ? queue.PopBack() : queue.Front();
            ASSERT_TRUE(frame);
            EXPECT_EQ(frame->iLength, step.expectPopped);
        }
        EXPECT_EQ(queue.Count(), step.expectCount);
        EXPECT_EQ(queue.TotalBytes(), step.expectBytes);
    }
}

TEST(TSFrameQueueTest, ClearEmptiesButFramesHeldElsewhereSurvive)
{
    TSFrameQueue queue;
    auto kept = MakeFrame(64);
    queue.Push(kept);
    for (int i = 0; i < 50; ++i)
        queue.Push(MakeFrame(1000));
    queue.Clear();
    EXPECT_EQ(queue.Count(), 0);
    EXPECT_EQ(queue.TotalBytes(), 0);
    // A count of 1 means the queue has let go of its reference, while the test's own still keeps
    // the payload.
    EXPECT_EQ(kept.use_count(), 1);
    EXPECT_EQ(kept->iLength, 64);
}

TEST(TSFrameQueueTest, TimeSpanAndFrontTimestamp)
{
    TSFrameQueue queue;
    queue.Push(MakeFrame(1, 1000));
    EXPECT_EQ(queue.TimeSpan(), 0);
    EXPECT_EQ(queue.FrontTimestamp(), 1000);
    queue.Push(MakeFrame(1, 1040));
    // The span is the last timestamp minus the first, 1040 - 1000 = 40, which is why a single
    // frame gives 0.
    EXPECT_EQ(queue.TimeSpan(), 40);

    // Only the low 32 bits count, and the difference wraps instead of overflowing.
    TSFrameQueue wide;
    wide.Push(MakeFrame(1, (int64_t(1) << 32) + 7));
    // The low 32 bits of 2^32 + 7 are 7. The next frame reduces to 107, so the span is 107 - 7 =
    // 100.
    EXPECT_EQ(wide.FrontTimestamp(), 7);
    wide.Push(MakeFrame(1, (int64_t(1) << 32) + 107));
    EXPECT_EQ(wide.TimeSpan(), 100);
}

// One thread pushes while another pops. The lengths run from 1 to 7, so a lost frame or a total
// updated without synchronisation would show up in the sums.
TEST(TSFrameQueueTest, ByteTotalIsExactUnderConcurrentUse)
{
    TSFrameQueue queue;
    constexpr int kFrames = 20000;
    std::atomic<int64_t> poppedBytes{0};
    std::atomic<bool> done{false};
    std::thread producer([&] {
        for (int i = 0; i < kFrames; ++i)
            queue.Push(MakeFrame(1 + i % 7));
        // Set only after the last push, so a consumer that sees it knows no more frames will come.
        done = true;
    });
    std::thread consumer([&] {
        // The flag must be read before the queue is checked. The other way round, the last push
        // could fall between the two reads and its frame would be left behind.
        while (!done || !queue.IsEmpty()) {
            // The consumer spins without waiting, so it often meets an empty queue and must accept
            // a null result.
            if (auto frame = queue.Pop())
                poppedBytes += frame->iLength;
        }
    });
    producer.join();
    consumer.join();
    int64_t expected = 0;
    for (int i = 0; i < kFrames; ++i)
        expected += 1 + i % 7;
    EXPECT_EQ(poppedBytes.load(), expected);
    EXPECT_EQ(queue.TotalBytes(), 0);
}

TEST(TSFrameQueueTest, WaitsEndWhenAnotherThreadBringsTheQueueThereOrTimeOut)
{
    using Clock = std::chrono::steady_clock;
    const struct {
        const char* name;
        int prefill;  // frames of 100 bytes
        // Returns true once the condition holds and false when the time-out comes first.
        std::function<bool(TSFrameQueue&, int64_t)> wait;
        std::function<void(TSFrameQueue&)> change;  // from another thread after 50 ms
        bool reached;
    } cases[] = {
        {"not empty after a push", 0, [](TSFrameQueue& q, int64_t ms) { return q.WaitUntilNotEmpty(ms); },
         [](TSFrameQueue& q) { q.Push(MakeFrame(100)); }, true},
        {"count below after a pop", 3, [](TSFrameQueue& q, int64_t ms) { return q.WaitUntilCountBelow(3, ms); },
         [](TSFrameQueue& q) { q.Pop(); }, true},
        {"count below after a pop at the back", 3,
         [](TSFrameQueue& q, int64_t ms) { return q.WaitUntilCountBelow(3, ms); }, [](TSFrameQueue& q) { q.PopBack(); },
         true},
        {"bytes at most after a clear", 2, [](TSFrameQueue& q, int64_t ms) { return q.WaitUntilBytesAtMost(100, ms); },
         [](TSFrameQueue& q) { q.Clear(); }, true},
        {"one pop is not enough", 3, [](TSFrameQueue& q, int64_t ms) { return q.WaitUntilCountBelow(2, ms); },
         [](TSFrameQueue& q) { q.Pop(); }, false},
        {"a push never brings the bytes down", 1,
         [](TSFrameQueue& q, int64_t ms) { return q.WaitUntilBytesAtMost(50, ms); },
         [](TSFrameQueue& q) { q.PushFront(MakeFrame(100)); }, false},
    };
    // Prefilled frames have 100 bytes. From 3 frames one pop leaves 2, which is below 3 but not
    // below 2. Clear takes 200 bytes to 0, within the limit of 100, while a push at the front
    // raises 100 to 200 and can never reach 50.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TSFrameQueue queue;
        for (int i = 0; i < c.prefill; ++i)
            queue.Push(MakeFrame(100));
        // A wait that the change should end gets a time-out far beyond any delay of a loaded
        // machine: returning before it means the change woke it.
        const int64_t timeoutMs = c.reached ? 20000 : 300;
        // Timed from before the other thread starts: its change comes 50 ms after that at the
        // earliest, however late this thread gets to its wait.
        const auto start = Clock::now();
        std::thread other([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            c.change(queue);
        });
        // Where the condition is never met, the time-out of 300 ms normally leaves room for the
        // change at about 50 ms, so the wait has to look again after it and carry on.
        const bool reached = c.wait(queue, timeoutMs);
        const auto waitedMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        // The thread uses the queue and the case by reference, so it must finish before this
        // round's queue is destroyed.
        other.join();
        EXPECT_EQ(reached, c.reached);
        EXPECT_GE(waitedMs, 50);
        if (c.reached)
            EXPECT_LT(waitedMs, timeoutMs) << "woken by the time-out, not by the change";
        else
            EXPECT_GE(waitedMs, timeoutMs);
    }

    // Already there: no wait at all.
    TSFrameQueue ready;
    ready.Push(MakeFrame(100));
    const auto start = Clock::now();
    EXPECT_TRUE(ready.WaitUntilNotEmpty(tstest::kProcessWaitMs));
    EXPECT_TRUE(ready.WaitUntilCountBelow(2, tstest::kProcessWaitMs));
    // One frame of 100 bytes is enough here, because the byte limit includes the limit itself.
    EXPECT_TRUE(ready.WaitUntilBytesAtMost(100, tstest::kProcessWaitMs));
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(),
              tstest::BudgetBoundMs(0));
}

TEST(TSFrameQueueTest, ByteTotalGoesBeyond32Bits)
{
    TSFrameQueue queue;
    // Lengths are recorded at push; the payload itself is not needed for the bookkeeping.
    for (int i = 0; i < 3; ++i) {
        auto frame = CreateFrameHolder();
        // 2000000000 still fits a signed 32-bit length. No payload is attached, so nothing of that
        // size is allocated.
        frame->iLength = 2000000000;
        queue.Push(frame);
    }
    // Three times 2000000000 is more than 2^32, so a 32-bit total would have wrapped.
    EXPECT_EQ(queue.TotalBytes(), int64_t(6000000000));
}

}  // namespace
