#pragma once
// A small reader of minidump files for the tests, written against the file format (offsets
// from the format's documentation), not against the writer's record definitions.
#include <QByteArray>
#include <QString>
#include <cstdint>
#include <map>
#include <vector>

namespace tstest {

struct DumpModule {
    uint64_t base = 0;
    uint32_t size = 0;
    QString name;
    QByteArray codeViewRecord;
};

struct DumpMemory {
    uint64_t start = 0;
    QByteArray bytes;
};

struct DumpThread {
    uint32_t id = 0;
    DumpMemory stack;
    QByteArray context;
};

struct MinidumpContents {
    bool valid = false;
    QString error;
    uint32_t streamCount = 0;
    std::vector<uint32_t> streamTypes;
    std::vector<DumpThread> threads;
    std::vector<DumpModule> modules;
    std::vector<DumpMemory> memory;
    uint32_t exceptionThreadId = 0;
    uint32_t exceptionCode = 0;
    uint64_t exceptionAddress = 0;
    QByteArray exceptionContext;
    uint16_t processorArchitecture = 0;
    uint32_t platformId = 0;
    uint32_t processId = 0;
    QByteArray linuxMaps;
    std::map<QString, QString> customEntries;

    // rip of an x86-64 context record (offset 0xF8), rsp (0x98).
    static uint64_t Rip(const QByteArray& context);
    static uint64_t Rsp(const QByteArray& context);
};

MinidumpContents ReadMinidump(const QByteArray& file);

}  // namespace tstest
