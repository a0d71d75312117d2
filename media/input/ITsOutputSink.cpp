/*
 * Keeps one process-wide sink pointer, not owned, atomic for use across threads.
 */
#include "ITsOutputSink.h"

#include <atomic>

namespace {
std::atomic<ITsOutputSink*> g_outputSink{nullptr};
}

void TsSetOutputSink(ITsOutputSink* pSink)
{
    g_outputSink.store(pSink);
}

ITsOutputSink* TsGetOutputSink()
{
    return g_outputSink.load();
}
