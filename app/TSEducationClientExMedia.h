#pragma once
// The media side of the main window: the input-source manager on its input thread, the bus's
// open, close and live requests turned into calls of the input-source manager and the output
// manager, and the order in which they stop. GUI thread only. The window's slots call these.
#include "struOpenVideo.h"

#include <QString>

class QThread;
class TSInputSourceManger;

// Construction step 1: the camera list built, the full rescan started on a thread of its own
// (the sound server may not answer; the shutdown abandons it), then the input-source manager
// created without parent, moved to the input thread, and that thread started.
TSInputSourceManger* TsMediaCreateInputManager(QThread* pInputThread);
// Waits for that rescan to end (bounded by the sound server's own time-outs): for code that sets
// the device lists itself and must not have them replaced afterwards.
void TsMediaJoinStartupRescan();

// Start-up, before any broadcast: recordings in the recording folder that a crash, a kill or a
// full disk left unfinished are finished from their journals. Returns what the teacher is told
// of them (which files, how long each, in which folder); empty when none was finished.
QString TsMediaFinishRecordings();

// slotOpenVideo / slotCloseVideo: direct calls on the GUI thread. Without a manager they log
// and return -1 / nothing.
int TsMediaOpenVideo(TSInputSourceManger* pManager, const struOpenVideo& stParam);
void TsMediaCloseVideo(TSInputSourceManger* pManager, int iIndex);

// slotBeginLive / slotStopLive: the output manager singleton (created by its first use), which
// also becomes the sink of channel 0's pictures and sound. BeginLive returns StartLive's result.
// The stop holds the machine up: with the manager, the sound its channels lose meanwhile is
// logged and not told to the teacher.
int TsMediaBeginLive();
void TsMediaStopLive(TSInputSourceManger* pManager = nullptr);

// Close step 2 (after the classroom thread stopped): the broadcast stops (its MP4 file is
// finished), then the input thread stops and the manager is deleted and set to null. The wait
// for the input thread is bounded; when it runs out, that thread deletes the manager itself as
// it ends.
void TsMediaShutdown(QThread* pInputThread, TSInputSourceManger*& pManager);

// Main's teardown, before the output manager singleton is destroyed: channel 0 forgets it.
void TsMediaReleaseOutputSink();
