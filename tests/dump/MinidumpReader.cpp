/*
 * Parses a minidump held in memory into a MinidumpContents. ReadMinidump checks the header, walks
 * the stream directory and copies the records of the stream types it knows, fetching each value
 * through a bounds-checked Cursor. A read outside the data does not stop the parse at once: it
 * yields zero or empty bytes and sets a flag in the Cursor, which is checked before each directory
 * entry and once at the end. Callers have to look at valid first, since a failed parse may leave
 * partly filled lists behind.
 */
#include "MinidumpReader.h"

#include <cstring>

namespace tstest {

namespace {

constexpr uint32_t kThreadList = 3;
constexpr uint32_t kModuleList = 4;
constexpr uint32_t kMemoryList = 5;
constexpr uint32_t kException = 6;
constexpr uint32_t kSystemInfo = 7;
constexpr uint32_t kMiscInfo = 15;
constexpr uint32_t kLinuxMaps = 0x47670009;
constexpr uint32_t kCustomInfo = 0x54530001;

// Once m_ok is false it stays false, so a caller can make a series of reads and check just once.
// The data is held by reference and must outlive the Cursor.
class Cursor {
public:
    explicit Cursor(const QByteArray& data) : m_data(data) {}
    bool ok() const { return m_ok; }

    template <class T>
    T At(uint64_t offset)
    {
        T value{};
        if (offset + sizeof(T) > static_cast<uint64_t>(m_data.size())) {
            m_ok = false;
            return value;
        }
        // Records need not be aligned for T within the buffer, which rules out a pointer cast. The
        // bytes are taken in the host's order.
        std::memcpy(&value, m_data.constData() + offset, sizeof(T));
        return value;
    }

    QByteArray Bytes(uint64_t offset, uint64_t size)
    {
        if (offset + size > static_cast<uint64_t>(m_data.size())) {
            m_ok = false;
            return QByteArray();
        }
        return m_data.mid(static_cast<int>(offset), static_cast<int>(size));
    }

    // MINIDUMP_STRING: byte length, then UTF-16LE.
    QString String(uint32_t rva)
    {
        const uint32_t bytes = At<uint32_t>(rva);
        const QByteArray text = Bytes(rva + 4, bytes);
        // The length counts bytes, fromUtf16 wants code units: 8 bytes make 4 units.
        return QString::fromUtf16(reinterpret_cast<const char16_t*>(text.constData()), text.size() / 2);
    }

    // A 16-byte descriptor: the address in the crashed process, then the size at 8 and the file
    // offset of the bytes at 12.
    DumpMemory Memory(uint64_t descriptorOffset)
    {
        DumpMemory memory;
        memory.start = At<uint64_t>(descriptorOffset);
        const uint32_t size = At<uint32_t>(descriptorOffset + 8);
        const uint32_t rva = At<uint32_t>(descriptorOffset + 12);
        memory.bytes = Bytes(rva, size);
        return memory;
    }

    // Here the size comes first and the file offset second, 8 bytes in all.
    QByteArray Location(uint64_t descriptorOffset)
    {
        return Bytes(At<uint32_t>(descriptorOffset + 4), At<uint32_t>(descriptorOffset));
    }

private:
    const QByteArray& m_data;
    bool m_ok = true;
};

}  // namespace

uint64_t MinidumpContents::Rip(const QByteArray& context)
{
    uint64_t value = 0;
    // The last byte needed is at 0xF8 + 7, hence the minimum of 0x100. A shorter or empty context
    // gives 0.
    if (context.size() >= 0x100)
        std::memcpy(&value, context.constData() + 0xF8, 8);
    return value;
}

uint64_t MinidumpContents::Rsp(const QByteArray& context)
{
    uint64_t value = 0;
    if (context.size() >= 0xA0)
        std::memcpy(&value, context.constData() + 0x98, 8);
    return value;
}

MinidumpContents ReadMinidump(const QByteArray& file)
{
    MinidumpContents dump;
    Cursor in(file);
    if (in.At<uint32_t>(0) != 0x504d444d) {
        dump.error = "no MDMP signature";
        return dump;
    }
    // Only the low half is the format version; the high half is left to the writer.
    if ((in.At<uint32_t>(4) & 0xFFFF) != 0xa793) {
        dump.error = "unexpected version";
        return dump;
    }
    dump.streamCount = in.At<uint32_t>(8);
    const uint32_t directory = in.At<uint32_t>(12);
    for (uint32_t i = 0; i < dump.streamCount && in.ok(); ++i) {
        // Directory entries are 12 bytes, so entry 2 starts 24 bytes after the first.
        const uint64_t entry = directory + i * 12ull;
        const uint32_t type = in.At<uint32_t>(entry);
        const uint32_t size = in.At<uint32_t>(entry + 4);
        const uint32_t rva = in.At<uint32_t>(entry + 8);
        dump.streamTypes.push_back(type);
        switch (type) {
        case kThreadList: {
            const uint32_t count = in.At<uint32_t>(rva);
            for (uint32_t t = 0; t < count; ++t) {
                // The count takes 4 bytes and each record 48, which puts thread 1 at rva + 52.
                const uint64_t record = rva + 4 + t * 48ull;
                DumpThread thread;
                thread.id = in.At<uint32_t>(record);
                thread.stack = in.Memory(record + 24);
                thread.context = in.Location(record + 40);
                dump.threads.push_back(thread);
            }
            break;
        }
        case kModuleList: {
            const uint32_t count = in.At<uint32_t>(rva);
            for (uint32_t m = 0; m < count; ++m) {
                const uint64_t record = rva + 4 + m * 108ull;
                DumpModule module;
                module.base = in.At<uint64_t>(record);
                module.size = in.At<uint32_t>(record + 8);
                // The record holds only the offset of the name, whereas the CodeView record is
                // described by a size and an offset.
                module.name = in.String(in.At<uint32_t>(record + 20));
                module.codeViewRecord = in.Location(record + 76);
                dump.modules.push_back(module);
            }
            break;
        }
        case kMemoryList: {
            const uint32_t count = in.At<uint32_t>(rva);
            for (uint32_t m = 0; m < count; ++m)
                dump.memory.push_back(in.Memory(rva + 4 + m * 16ull));
            break;
        }
        case kException:
            dump.exceptionThreadId = in.At<uint32_t>(rva);
            dump.exceptionCode = in.At<uint32_t>(rva + 8);
            dump.exceptionAddress = in.At<uint64_t>(rva + 24);
            dump.exceptionContext = in.Location(rva + 160);
            break;
        case kSystemInfo:
            dump.processorArchitecture = in.At<uint16_t>(rva);
            dump.platformId = in.At<uint32_t>(rva + 20);
            break;
        case kMiscInfo:
            // Bit 0 of the flags says that the process id field is filled in. Without it processId
            // stays 0.
            if (in.At<uint32_t>(rva + 4) & 1)
                dump.processId = in.At<uint32_t>(rva + 8);
            break;
        case kLinuxMaps:
            dump.linuxMaps = in.Bytes(rva, size);
            break;
        case kCustomInfo: {
            const uint32_t count = in.At<uint32_t>(rva);
            for (uint32_t e = 0; e < count; ++e) {
                // After the count come pairs of string offsets, 8 bytes a pair: entry 1 has its
                // name at rva + 12 and its value at rva + 16. If a name repeats, the last value
                // wins.
                const QString name = in.String(in.At<uint32_t>(rva + 4 + e * 8));
                dump.customEntries[name] = in.String(in.At<uint32_t>(rva + 8 + e * 8));
            }
            break;
        }
        default:
            // An unknown stream is no error; its type is still recorded in streamTypes.
            break;
        }
    }
    if (!in.ok()) {
        dump.error = "a record points outside the file";
        return dump;
    }
    dump.valid = true;
    return dump;
}

}  // namespace tstest
