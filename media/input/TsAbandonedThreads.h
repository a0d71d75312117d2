#pragma once
// Threads that a bounded stop gave up on (a device open or a library call that did not return
// in time) or handed the rest of a close to (a sound server connection still in its handshake).
// Each is kept here, with whatever it owns, until it has ended, and is then deleted.
// The channel manager's close waits for them within its own bound, so none outlives the
// manager; one that outlasts even that is waited for once more as the process exits, before
// static destruction, so none runs on into the client's exit.
#include <QThread>

#include <functional>
#include <memory>

class TsAbandonedThreads {
public:
    // Takes a thread already asked to quit. bEnded, when given, says whether its last act is
    // done (a flag the thread sets, read with acquire); a finished thread is taken as ended.
    static void Keep(QThread* pThread, std::function<bool()> bEnded = nullptr);
    // Threads kept and not yet ended.
    static int Count();
    // Waits at most iWaitMs for every kept thread to end; true when none is left.
    static bool WaitAll(unsigned long iWaitMs);
};
