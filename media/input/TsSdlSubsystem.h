#pragma once
// SDL keeps its subsystem reference counts and its table of open audio devices in plain
// variables, so two threads initialising or quitting a subsystem at once can lose a count and
// shut audio down under a channel that still plays. Every init and quit of a subsystem, and
// every audio device open and close, in the whole process goes through TsSdlLock().
// Video has a further rule, kept by TsSdlVideoThread: one thread initialises it and makes every
// video, window and event call.
#include <SDL2/SDL.h>

#include <memory>
#include <mutex>

std::mutex& TsSdlLock();

// Seam for tests: stand-ins for SDL_InitSubSystem and SDL_QuitSubSystem, called with the lock
// held. Null restores SDL's own.
using TsSdlInitFunction = int (*)(Uint32 flags);
using TsSdlQuitFunction = void (*)(Uint32 flags);
void TsSetSdlSubsystemCalls(TsSdlInitFunction init, TsSdlQuitFunction quit);

// One reference to an SDL subsystem, taken and dropped under TsSdlLock().
class TsSdlSubsystem {
public:
    // Null, with one log line naming the subsystem, when SDL refuses.
    static std::unique_ptr<TsSdlSubsystem> Init(Uint32 flags, const char* name);
    ~TsSdlSubsystem();
    TsSdlSubsystem(const TsSdlSubsystem&) = delete;
    TsSdlSubsystem& operator=(const TsSdlSubsystem&) = delete;

private:
    explicit TsSdlSubsystem(Uint32 flags) : m_flags(flags) {}
    const Uint32 m_flags;
};

// An open SDL audio output device together with the audio subsystem reference it needs.
// Opened and closed under TsSdlLock(); closing waits for a device callback in progress.
class TsSdlAudioDevice {
public:
    // Null, with one log line, when the subsystem or the device cannot be had.
    static std::unique_ptr<TsSdlAudioDevice> Open(const SDL_AudioSpec& want);
    ~TsSdlAudioDevice();
    TsSdlAudioDevice(const TsSdlAudioDevice&) = delete;
    TsSdlAudioDevice& operator=(const TsSdlAudioDevice&) = delete;

    SDL_AudioDeviceID Id() const { return m_id; }

private:
    explicit TsSdlAudioDevice(SDL_AudioDeviceID id) : m_id(id) {}
    const SDL_AudioDeviceID m_id;
};
