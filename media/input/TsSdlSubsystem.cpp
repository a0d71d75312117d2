/*
 * Takes and drops SDL subsystem references, and opens and closes audio output devices, one thread
 * at a time under a process-wide lock. Each factory returns an owning object or null, and that
 * object's destructor gives back what the factory took. The mutex is not recursive, so the locked
 * helpers must not take it themselves.
 */
#include "TsSdlSubsystem.h"

#include "TsLog.h"

#include <atomic>

std::mutex& TsSdlLock()
{
    static std::mutex lock;
    return lock;
}

namespace {
std::atomic<TsSdlInitFunction> g_init{nullptr};
std::atomic<TsSdlQuitFunction> g_quit{nullptr};

// With the lock held.
void QuitLocked(Uint32 flags)
{
    if (TsSdlQuitFunction quit = g_quit.load())
        quit(flags);
    else
        SDL_QuitSubSystem(flags);
}

// With the lock held.
bool InitLocked(Uint32 flags, const char* name)
{
    // SDL's own SIGINT/SIGTERM handlers would turn a terminal's stop into an event nobody reads.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    TsSdlInitFunction init = g_init.load();
    if ((init ? init(flags) : SDL_InitSubSystem(flags)) != 0) {
        TS_LOG_ERROR("SDL %s unavailable: %s", name, SDL_GetError());
        return false;
    }
    return true;
}
}  // namespace

void TsSetSdlSubsystemCalls(TsSdlInitFunction init, TsSdlQuitFunction quit)
{
    g_init.store(init);
    g_quit.store(quit);
}

std::unique_ptr<TsSdlSubsystem> TsSdlSubsystem::Init(Uint32 flags, const char* name)
{
    std::lock_guard<std::mutex> lock(TsSdlLock());
    if (!InitLocked(flags, name))
        return nullptr;
    return std::unique_ptr<TsSdlSubsystem>(new TsSdlSubsystem(flags));
}

TsSdlSubsystem::~TsSdlSubsystem()
{
    std::lock_guard<std::mutex> lock(TsSdlLock());
    QuitLocked(m_flags);
}

std::unique_ptr<TsSdlAudioDevice> TsSdlAudioDevice::Open(const SDL_AudioSpec& want)
{
    std::lock_guard<std::mutex> lock(TsSdlLock());
    if (!InitLocked(SDL_INIT_AUDIO, "audio"))
        return nullptr;
    SDL_AudioSpec have;
    // No format change is allowed, so the callback works in want's format whatever the device
    // uses.
    const SDL_AudioDeviceID id = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (id == 0) {
        TS_LOG_ERROR("cannot open the playout device for %d Hz, %d channels: %s", want.freq, want.channels,
                     SDL_GetError());
        // No object exists yet to drop the reference just taken.
        QuitLocked(SDL_INIT_AUDIO);
        return nullptr;
    }
    return std::unique_ptr<TsSdlAudioDevice>(new TsSdlAudioDevice(id));
}

TsSdlAudioDevice::~TsSdlAudioDevice()
{
    std::lock_guard<std::mutex> lock(TsSdlLock());
    // The device goes before the reference it needs. The close waits for a running callback with
    // the lock held, so a callback that takes TsSdlLock() would deadlock.
    SDL_CloseAudioDevice(m_id);
    QuitLocked(SDL_INIT_AUDIO);
}
