/*
 * Puts an x264-backed encoder behind the library loader interface. The constructor publishes one
 * shared state and installs a Loader, which hands out three free functions by symbol name; Create
 * then builds encoders whose Encode queues output that GetBitstream takes away. The free functions
 * get no context argument, so they and Destroy reach the counters through the global g_state,
 * while Loader keeps its own reference. Two mutexes split the work: g_stateMutex guards the global
 * pointer, and the mutex inside the state guards the recorded names and counters.
 */
#include "TestVceLibrary.h"

#include "X264Encoder.h"

#include <libyuv/convert.h>

#include <cstring>
#include <deque>

namespace enctest {

// Owned jointly by the TestVceLibrary object, its Loader and g_state. The mutex covers the other
// three fields.
struct TestVceLibrary::State {
    mutable std::mutex mutex;
    std::vector<std::string> tried;
    int created = 0;
    int destroyed = 0;
};

namespace {

std::mutex g_stateMutex;
std::shared_ptr<TestVceLibrary::State> g_state;  // the installed library's

// Hands out a copy of the pointer, so the state stays alive for the caller even if the library is
// uninstalled meanwhile. The result is null while no library is installed.
std::shared_ptr<TestVceLibrary::State> CurrentState()
{
    std::lock_guard<std::mutex> lock(g_stateMutex);
    return g_state;
}

class X264VceEncoder : public IVceEncoder {
public:
    X264VceEncoder(int fps, int width, int height, int kbps, int keyIntSeconds, const char* profile, bool lowLatency)
        : m_width(width), m_height(height)
    {
        // Rates are scaled by 1000: 2500 kbps is passed as 2500000 and a 3 second key interval as
        // 3000. A zero or negative interval falls back to 2000, a null profile to "high".
        m_ok = m_encoder.Init(width, height, fps, kbps * 1000, keyIntSeconds > 0 ? keyIntSeconds * 1000 : 2000,
                              profile ? profile : "high", lowLatency);
        // Chroma sides round up, so odd sizes fit: 5x3 needs 15 luma bytes plus two planes of 3x2,
        // 27 in all.
        m_i420.resize(static_cast<size_t>(width) * height + 2 * static_cast<size_t>((width + 1) / 2) * ((height + 1) / 2));
    }
    bool Ok() const { return m_ok; }

    bool Encode(const struHWFrame& picture) override
    {
        const int w = m_width;
        const int h = m_height;
        const int cw = (w + 1) / 2;
        const int ch = (h + 1) / 2;
        const size_t luma = static_cast<size_t>(w) * h;
        // Must precede the conversion, which reads this many bytes from tightly packed rows. A
        // longer record is accepted and its tail ignored.
        if (picture.nSize < luma + static_cast<size_t>(cw) * ch * 2)
            return false;
        uint8_t* y = m_i420.data();
        uint8_t* u = y + luma;
        uint8_t* v = u + static_cast<size_t>(cw) * ch;
        // x264 here takes bottom-up pictures: flip the upright record while splitting chroma.
        libyuv::NV12ToI420(picture.pData, w, picture.pData + luma, 2 * cw, y, w, u, cw, v, cw, w, -h);
        // The planes point into m_i420, which the next Encode call overwrites.
        VideoPicture in;
        in.pPlanes[0] = y;
        in.pPlanes[1] = u;
        in.pPlanes[2] = v;
        in.iStrides[0] = w;
        in.iStrides[1] = cw;
        in.iStrides[2] = cw;
        in.llPts = static_cast<int64_t>(picture.nTime);
        EncodedVideoPacket packet;
        // Any other status queues nothing and the call still returns true, so output shows only
        // through GetBitstream.
        if (m_encoder.Encode(in, packet) == 0) {
            auto* out = new struHWFrame;
            out->pData = packet.pData.release();
            out->nSize = static_cast<uint32_t>(packet.iSize);
            out->nTime = static_cast<uint64_t>(packet.llPts);
            out->nFrameType = packet.bKeyFrame ? 1 : 0;
            m_out.push_back(out);
        }
        return true;
    }

    // Returns records in the order they were queued, or null when none waits. The caller owns the
    // record from here on; the destructor deletes just those still queued.
    struHWFrame* GetBitstream() override
    {
        if (m_out.empty())
            return nullptr;
        struHWFrame* frame = m_out.front();
        m_out.pop_front();
        return frame;
    }

    // The only way to end an encoder, since the destructor is private. The count is raised before
    // the object goes, and only while a library is installed.
    void Destroy(int /*flags*/) override
    {
        if (auto state = CurrentState()) {
            std::lock_guard<std::mutex> lock(state->mutex);
            ++state->destroyed;
        }
        delete this;
    }

private:
    ~X264VceEncoder() override
    {
        for (struHWFrame* frame : m_out)
            delete frame;
    }

    X264Encoder m_encoder;
    int m_width;
    int m_height;
    bool m_ok = false;
    std::vector<uint8_t> m_i420;
    std::deque<struHWFrame*> m_out;
};

int CheckSupport(bool /*verbose*/)
{
    return 1;
}

// Counts the encoder before building it, so one whose Init fails is counted too; that failure is
// kept in the object for InitEncoder to report.
IVceEncoder* Create(int fps, int width, int height, int /*bitDepth*/, const char* profile, bool /*interlaced*/,
                    const TsVceColorDescription* /*colour*/, int maxKbps, int /*bufferKbps*/, bool /*cfr*/,
                    int /*reserved*/, int keyIntSeconds, bool lowLatency, bool /*verbose*/)
{
    if (auto state = CurrentState()) {
        std::lock_guard<std::mutex> lock(state->mutex);
        ++state->created;
    }
    return new X264VceEncoder(fps, width, height, maxKbps, keyIntSeconds, profile, lowLatency);
}

// The cast is unchecked and holds only for encoders that came from Create.
bool InitEncoder(IVceEncoder* encoder)
{
    return !encoder || static_cast<X264VceEncoder*>(encoder)->Ok();
}

class Loader : public IVceLibraryLoader {
public:
    explicit Loader(std::shared_ptr<TestVceLibrary::State> state) : m_state(std::move(state)) {}
    void* Load(const char* pFileName, std::string& error) override
    {
        {
            std::lock_guard<std::mutex> lock(m_state->mutex);
            // Recorded before the name is compared, so refused names are listed too.
            m_state->tried.push_back(pFileName);
        }
        if (std::strcmp(pFileName, "ObsVCEAMF.dll") != 0) {
            error = "not present";
            return nullptr;
        }
        // Serves as a non-null handle; Resolve and Unload ignore it.
        return this;
    }
    // The void* drops the signature, so the compiler cannot check that these functions still match
    // the types the caller casts them to.
    void* Resolve(void* /*pLibrary*/, const char* pSymbol) override
    {
        if (std::strcmp(pSymbol, "CheckVCEHardwareSupport") == 0)
            return reinterpret_cast<void*>(&CheckSupport);
        if (std::strcmp(pSymbol, "CreateVCEEncoder") == 0)
            return reinterpret_cast<void*>(&Create);
        if (std::strcmp(pSymbol, "InitVCEEncoder") == 0)
            return reinterpret_cast<void*>(&InitEncoder);
        return nullptr;
    }
    void Unload(void* /*pLibrary*/) override {}

private:
    std::shared_ptr<TestVceLibrary::State> m_state;
};

}  // namespace

TestVceLibrary::TestVceLibrary() : m_state(std::make_shared<State>())
{
    {
        // The state is published before the loader is installed, so an encoder created through the
        // loader finds its counters.
        std::lock_guard<std::mutex> lock(g_stateMutex);
        g_state = m_state;
    }
    SetVceLibraryLoader(std::make_shared<Loader>(m_state));
}

// Undoes the constructor in reverse order. Encoders destroyed after this are no longer counted.
TestVceLibrary::~TestVceLibrary()
{
    SetVceLibraryLoader(nullptr);
    std::lock_guard<std::mutex> lock(g_stateMutex);
    g_state.reset();
}

std::vector<std::string> TestVceLibrary::FilesTried() const
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->tried;
}

int TestVceLibrary::Created() const
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->created;
}

int TestVceLibrary::Destroyed() const
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->destroyed;
}

}  // namespace enctest
