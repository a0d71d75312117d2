#pragma once
// The hardware path's file utilities report their errors through one sink; this points it at the
// program log, so nothing reaches the console.
void RouteQuickSyncErrorsToLog();
