#pragma once
// What the libraries we call would print on the console goes into our log instead: FFmpeg,
// librtmp, the websocket client (access and error logs), Qt and SDL, each through its own log
// callback, one log line per library line.
//
// Severities: a library's errors are errors, its warnings warnings. Its informational lines,
// those it prints at its default level (FFmpeg's info, the websocket access channels connect,
// disconnect and app, Qt's and SDL's info), are written as warnings: the log keeps warnings and
// above only, and these few lines per connection or encoder are the record of what the library
// did, as the program's own start-up lines are. A library's detail (FFmpeg's verbose lines,
// librtmp's debug lines: the connect and status exchange of each connection) is written the
// same way, but only with the verbose level on ("[LOG] min_log_level=debug" in config.ini).
// Finer levels (FFmpeg's debug, librtmp's per-packet lines, qDebug, SDL's debug) are never
// written.

// Installs every callback. Once, first thing in the program, before any library is used and
// before another thread runs.
void TsRouteLibraryLogs();

// From here on library lines are dropped (the log is about to close; the libraries' own
// defaults would print them on the console). Run before TsShutdownLogging.
void TsEndLibraryLogs();
