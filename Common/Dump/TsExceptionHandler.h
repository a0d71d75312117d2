#pragma once
// Crash-dump handler: on a fatal signal writes one minidump-format file into the dump folder,
// then lets the signal end the process as it would have.
#include <string>

class TsExceptionHandler {
public:
    static TsExceptionHandler* GetInstance();

    // Installs the handler; a second call while installed does nothing.
    void Start();
    // Removes the handler and restores the previous ones; does nothing when not started.
    void Stop();

    bool IsStarted() const { return m_started; }
    // Folder the dumps are written to (created on Start).
    std::string DumpDir() const;

private:
    bool m_started = false;
};
