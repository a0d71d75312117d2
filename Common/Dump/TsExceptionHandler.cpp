#include "TsExceptionHandler.h"

#include "TsLog.h"

// The crash handler itself arrives with the logging and crash-dump work; until then Start
// says so and installs nothing.
TsExceptionHandler* TsExceptionHandler::GetInstance()
{
    static TsExceptionHandler instance;
    return &instance;
}

void TsExceptionHandler::Start()
{
    TS_LOG_WARNING("crash-dump handler not available yet: no dumps will be written");
}

void TsExceptionHandler::Stop()
{
    m_started = false;
}

std::string TsExceptionHandler::DumpDir() const
{
    return std::string();
}
