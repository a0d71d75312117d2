#pragma once
// Start-up and shut-down of the log files. The program runs TsStartLogging first thing, so
// nothing ever reaches the console; TsInitLogging is run once by the main window's InitLogging
// on the GUI thread, and writes the lines logged before it into the file; TsShutdownLogging
// once at the very end of main, after the last component that may log has gone.
//
// Files: <programDir>/log/g_YYYY_MM_DD-hh_mm_ss.<pid>.log, opened for appending at the first
// written line; a new file once one has reached the size limit (and the second in its name has
// passed, so a name is never reused). Lines:
//   W0102 13:04:05.123456  4711 file.cpp:function:42] message
// Only warnings and above are written, each at once (no buffering); nothing goes to the console.
#include <cstddef>
#include <string>

// glog without console output; warnings and errors are held in memory (the first 1000 lines)
// until TsInitLogging names the folder. Safe to call twice; TsInitLogging alone does it too.
void TsStartLogging();

// Reads "[LOG] min_log_level" from <programDir>/config.ini ("debug" turns verbose level 1 on,
// anything else or nothing leaves 0), creates <programDir>/log and routes glog into it.
// maxFileBytes 0 means glog's max_log_size (10 MB). Returns false when the log folder cannot
// be created; logging is still set up and the first line that cannot be written says why, once,
// on stderr (as glog does for its own files). A second call while set up does nothing.
// Lines held since TsStartLogging are written first, with their own times.
bool TsInitLogging(const std::string& programDir, size_t maxFileBytes = 0);

// Closes the log file and hands glog back to its defaults (stderr); held lines that never got
// a folder are dropped. Safe without set-up and twice.
void TsShutdownLogging();
