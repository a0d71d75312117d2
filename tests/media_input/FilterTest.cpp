/*
 * Exercises the filter base class together with the registry that GetInstance returns. Open enters
 * a filter in the registry under its name, and Close or destruction takes the entry out. The
 * connect and disconnect calls look names up there and then edit the upstream filter's list of
 * next filters. The registry outlives a single test, so an entry left behind makes the next SetUp
 * fail.
 */
#include "TsFilter.h"

#include <gtest/gtest.h>

namespace {

// Swallows frames and reports 0, so what the tests observe comes from the base class alone.
class PlainFilter : public TsFilter {
public:
    explicit PlainFilter(int type) : TsFilter(type) {}
    int32_t PushFrame(std::shared_ptr<FrameHolder>) override { return 0; }
};

class TsFilterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        registry = TsTotalFilterMap::GetInstance();
        ASSERT_NE(registry, nullptr);
        ASSERT_EQ(registry->Size(), 0);
    }
    TsTotalFilterMap* registry = nullptr;
};

TEST_F(TsFilterTest, BaseOperationsHaveEmptyDefaults)
{
    PlainFilter filter(9);
    EXPECT_EQ(filter.GetType(), 9);
    EXPECT_TRUE(filter.GetName().isEmpty());
    EXPECT_EQ(filter.PopVideoFrame(), nullptr);
    EXPECT_EQ(filter.PopAudioFrame(), nullptr);
    EXPECT_TRUE(filter.IsVideoEmpty());
    EXPECT_TRUE(filter.IsAudioEmpty());
}

TEST_F(TsFilterTest, NamesFromTypeAndHexId)
{
    const struct {
        const char* type;
        uint32_t id;
        const char* name;
    } cases[] = {{"mp4", 16, "mp4-10"}, {"x264", 255, "x264-ff"}, {"rtmp", 0, "rtmp-0"},
                 {"enc", 0xDEADBEEF, "enc-deadbeef"}};
    for (const auto& c : cases) {
        PlainFilter filter(21);
        // The id is written in lower-case hex without padding: 255 gives "x264-ff" and 0 gives
        // "rtmp-0".
        filter.SetName(c.type, c.id);
        EXPECT_EQ(filter.GetName(), QString(c.name));
    }
}

TEST_F(TsFilterTest, TwoUnnamedFiltersShareOneEntryAndEitherCloseRemovesIt)
{
    PlainFilter encoder(9);
    PlainFilter mp4(21);
    EXPECT_EQ(encoder.Open(), 0);
    EXPECT_EQ(mp4.Open(), 0);
    // Neither filter was named, so both Opens use the same key and the second adds no entry.
    EXPECT_EQ(registry->Size(), 1);
    EXPECT_TRUE(registry->Contains(""));
    mp4.Close();  // removes the entry the encoder holds
    EXPECT_FALSE(registry->Contains(""));
    EXPECT_EQ(registry->Size(), 0);
    // The entry is already gone here, so Close has to cope with finding nothing to remove.
    encoder.Close();
}

TEST_F(TsFilterTest, DeletingWithoutCloseLeavesNoEntryOrLink)
{
    PlainFilter upstream(9);
    upstream.SetName("enc", 1);
    upstream.Open();
    {
        PlainFilter doomed(24);
        doomed.SetName("rtmp", 2);
        doomed.Open();
        ASSERT_EQ(registry->ConnectFilter("enc", 1, "rtmp", 2), 0);
        ASSERT_EQ(upstream.GetNextFilters().size(), 1u);
    }
    // The block ended without a Close, so the destructor had to remove both the entry and the
    // pointer held by upstream, which would otherwise dangle.
    EXPECT_FALSE(registry->Contains("rtmp-2"));
    EXPECT_TRUE(upstream.GetNextFilters().empty());
    upstream.Close();
}

TEST_F(TsFilterTest, DownstreamListIgnoresDuplicates)
{
    PlainFilter a(9), b(21), c(24);
    a.AddNextFilter(&b);
    a.AddNextFilter(&b);
    a.AddNextFilter(&c);
    EXPECT_EQ(a.GetNextFilters(), (std::list<TsFilter*>{&b, &c}));
    a.RemoveNextFilter(&b);
    a.RemoveNextFilter(&b);
    EXPECT_EQ(a.GetNextFilters(), (std::list<TsFilter*>{&c}));
    a.ClearNextFilters();
    EXPECT_TRUE(a.GetNextFilters().empty());
}

TEST_F(TsFilterTest, ConnectAndDisconnectByName)
{
    PlainFilter encoder(9), mp4(21), loose(24);
    encoder.SetName("x264", 1);
    mp4.SetName("mp4", 16);
    encoder.Open();
    mp4.Open();

    EXPECT_EQ(registry->ConnectFilter("x264", 1, "mp4", 99), -1) << "unregistered second name";
    EXPECT_EQ(registry->ConnectFilter("nope", 1, "mp4", 16), -1) << "unregistered first name";
    EXPECT_TRUE(encoder.GetNextFilters().empty()) << "a failed connect changes nothing";

    EXPECT_EQ(registry->ConnectFilter("x264", 1, "mp4", 16), 0);
    // The second filter is passed as a pointer, so it needs no entry: loose is never opened.
    EXPECT_EQ(registry->ConnectFilterByName("x264", 1, &loose), 0);
    EXPECT_EQ(encoder.GetNextFilters(), (std::list<TsFilter*>{&mp4, &loose}));
    EXPECT_EQ(registry->ConnectFilterByName("x264", 2, &loose), -1);

    EXPECT_EQ(registry->DisconnectFilter("x264", 1, "mp4", 16), 0);
    EXPECT_EQ(registry->DisconnectFilterByName("x264", 1, &loose), 0);
    EXPECT_TRUE(encoder.GetNextFilters().empty());
    EXPECT_EQ(registry->DisconnectFilter("x264", 1, "mp4", 17), -1);

    registry->ConnectFilter("x264", 1, "mp4", 16);
    // The links now form a cycle, and ClearConnections must empty the lists at both ends.
    registry->ConnectFilter("mp4", 16, "x264", 1);
    registry->ClearConnections();
    EXPECT_TRUE(encoder.GetNextFilters().empty());
    EXPECT_TRUE(mp4.GetNextFilters().empty());

    encoder.Close();
    mp4.Close();
    EXPECT_EQ(registry->Size(), 0);
}

TEST_F(TsFilterTest, RegisteringAnExistingNameKeepsTheFirstFilter)
{
    PlainFilter first(9), second(9);
    first.SetName("a", 1);
    second.SetName("a", 1);
    first.Open();
    second.Open();
    PlainFilter probe(21);
    // The link lands on whichever object the registry holds for this name, so probe reveals which
    // of the two was kept.
    EXPECT_EQ(registry->ConnectFilterByName("a", 1, &probe), 0);
    EXPECT_EQ(first.GetNextFilters().size(), 1u);
    EXPECT_TRUE(second.GetNextFilters().empty());
    first.Close();
}

}  // namespace
