/*
 * Writes one minidump describing the calling thread. PrepareInfo runs ahead of time and stores the
 * dump folder and the system details; WriteMinidump then runs in the signal handler, creates the
 * file, reads the memory map, groups it into modules and appends registers, memory and streams
 * through DumpFile, with the header last. The map text, the tables and the scratch buffers are
 * shared statics without a lock, so one dump at a time may be written; OnFatalSignal ensures this
 * by claiming g_dumpingThread. ReadMaps must come before CollectModules and the mapping lookups.
 */
#include "TsMinidumpWriter.h"

#include <cerrno>
#include <cpuid.h>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

// Everything below WriteMinidump runs inside a signal handler: only system calls and the
// string functions POSIX lists as async-signal-safe, static buffers, no C++ library.

namespace tsdump {

namespace {

// One MiB of map text; ReadMaps stops reading when it is full and keeps the complete lines it has.
constexpr size_t kMapsCapacity = 1 << 20;
constexpr size_t kMaxMappings = 8192;
constexpr size_t kMaxModules = 1024;
constexpr size_t kMaxBuildId = 32;
constexpr uint64_t kMaxStackBytes = 256 * 1024;
constexpr uint64_t kRedZoneBytes = 128;         // below rsp, still live in leaf functions
constexpr uint64_t kCodeBytesAround = 256;      // either side of the instruction pointer
constexpr uint64_t kStackSearchBytes = 64 * 1024;  // an overflowed rsp sits below its mapping
constexpr size_t kMaxStringUnits = PATH_MAX + 64;

// One line of the map. The range is half-open, so end is the first address after it, and the path
// is kept as a position in g_mapsText instead of a copy.
struct Mapping {
    uint64_t start;
    uint64_t end;
    uint64_t offset;
    bool readable;
    bool executable;
    uint32_t pathOffset;  // into g_mapsText
    uint32_t pathLength;
};

// One loaded image, spanning from its first mapping to the end of its last. A buildIdLength of 0
// means no id could be read.
struct ModuleEntry {
    uint64_t start;
    uint64_t end;
    uint32_t pathOffset;
    uint32_t pathLength;
    bool executable;
    uint32_t buildIdLength;
    uint8_t buildId[kMaxBuildId];
};

// Static because these tables would not fit on the handler's stack: the text alone is 1 MiB, while
// the alternate stack has 256 KiB. Mappings and modules hold offsets into this text, so it must
// not change until the module names and the maps stream are written.
char g_mapsText[kMapsCapacity];
size_t g_mapsLength;
Mapping g_mappings[kMaxMappings];
size_t g_mappingCount;
ModuleEntry g_modules[kMaxModules];
size_t g_moduleCount;
char g_pathScratch[PATH_MAX];
uint16_t g_stringScratch[kMaxStringUnits];

// Repeats an open that a signal interrupted. On failure errno is left as open set it, which
// CreateDumpFile relies on to recognise EEXIST.
int RetryOpen(const char* path, int flags, mode_t mode)
{
    int fd;
    do {
        fd = ::open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Reads exactly size bytes or fails. End of file counts as failure, so a caller never uses a
// partly filled record.
bool ReadFull(int fd, void* buffer, size_t size, off_t offset)
{
    char* out = static_cast<char*>(buffer);
    while (size > 0) {
        const ssize_t n = ::pread(fd, out, size, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        out += n;
        size -= static_cast<size_t>(n);
        offset += n;
    }
    return true;
}

// ---- /proc/self/maps, read at crash time so that modules loaded late are listed too ----

bool ParseHex(const char*& p, const char* end, uint64_t& value)
{
    // Moves p past the digits and stops at the first other character, so "7f-" gives 0x7f with p
    // on the dash. False means there was no digit at all.
    value = 0;
    const char* begin = p;
    while (p < end) {
        const char c = *p;
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            break;
        value = (value << 4) | digit;
        ++p;
    }
    return p != begin;
}

void SkipSpaces(const char*& p, const char* end)
{
    while (p < end && *p == ' ')
        ++p;
}

void SkipField(const char*& p, const char* end)
{
    while (p < end && *p != ' ')
        ++p;
}

void ReadMaps()
{
    g_mapsLength = 0;
    g_mappingCount = 0;
    const int fd = RetryOpen("/proc/self/maps", O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0)
        return;
    size_t length = 0;
    // The kernel hands the map out in pieces, so reading goes on until end of file, an error or a
    // full buffer.
    while (length < kMapsCapacity) {
        const ssize_t n = ::read(fd, g_mapsText + length, kMapsCapacity - length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        length += static_cast<size_t>(n);
    }
    ::close(fd);

    const char* p = g_mapsText;
    const char* const textEnd = g_mapsText + length;
    while (p < textEnd && g_mappingCount < kMaxMappings) {
        const char* lineEnd = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(textEnd - p)));
        if (!lineEnd)
            break;  // a line cut by a full buffer is left out
        Mapping m{};
        const char* q = p;
        // For "7f10a000-7f10c000 r-xp 00002000 08:01 1234 /usr/lib/libx.so" this yields start
        // 0x7f10a000 and end 0x7f10c000; the steps below add readable, executable, offset 0x2000
        // and the path.
        bool ok = ParseHex(q, lineEnd, m.start) && q < lineEnd && *q++ == '-' && ParseHex(q, lineEnd, m.end);
        SkipSpaces(q, lineEnd);
        if (ok && lineEnd - q >= 4) {
            m.readable = q[0] == 'r';
            m.executable = q[2] == 'x';
            q += 4;
        } else {
            ok = false;
        }
        SkipSpaces(q, lineEnd);
        ok = ok && ParseHex(q, lineEnd, m.offset);
        SkipSpaces(q, lineEnd);
        SkipField(q, lineEnd);  // device
        SkipSpaces(q, lineEnd);
        SkipField(q, lineEnd);  // inode
        SkipSpaces(q, lineEnd);
        if (ok) {
            // The path is everything up to the line end, so names with spaces stay whole. An
            // anonymous mapping gets length 0.
            m.pathOffset = static_cast<uint32_t>(q - g_mapsText);
            m.pathLength = static_cast<uint32_t>(lineEnd - q);
            g_mappings[g_mappingCount++] = m;
        }
        p = lineEnd + 1;
        // Moves on only after a complete line, so the maps stream written later ends on a line
        // boundary and covers just the lines that were looked at.
        g_mapsLength = static_cast<size_t>(p - g_mapsText);
    }
}

// Returns the mapping that contains address, or null. The end address itself does not match.
const Mapping* FindMapping(uint64_t address)
{
    for (size_t i = 0; i < g_mappingCount; ++i) {
        if (address >= g_mappings[i].start && address < g_mappings[i].end)
            return &g_mappings[i];
    }
    return nullptr;
}

// The lowest mapping starting above address within limit bytes (a stack that overflowed).
const Mapping* FindMappingAbove(uint64_t address, uint64_t limit)
{
    const Mapping* best = nullptr;
    for (size_t i = 0; i < g_mappingCount; ++i) {
        const Mapping& m = g_mappings[i];
        // Testing m.start > address first keeps the unsigned subtraction from wrapping. With a
        // limit of 0x10000, an address 0x800 below a mapping finds it, and one 0x20000 below does
        // not.
        if (m.start > address && m.start - address <= limit && (!best || m.start < best->start))
            best = &m;
    }
    return best;
}

// Compares the text itself, since each map line has its own copy of the path at a different
// offset.
bool SamePath(const ModuleEntry& module, const Mapping& mapping)
{
    return module.pathLength == mapping.pathLength &&
           std::memcmp(g_mapsText + module.pathOffset, g_mapsText + mapping.pathOffset, mapping.pathLength) == 0;
}

// Reads the GNU build id from the ELF file on disk (reading the mapped image could fault on
// a truncated file; pread cannot).
uint32_t ReadBuildId(const char* path, uint8_t* out)
{
    const int fd = RetryOpen(path, O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    uint32_t found = 0;
    Elf64_Ehdr header;
    // Program headers are read below at multiples of sizeof(Elf64_Phdr), so a file with another
    // entry size, or a 32-bit one, is refused and yields no id.
    if (ReadFull(fd, &header, sizeof(header), 0) && std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 &&
        header.e_ident[EI_CLASS] == ELFCLASS64 && header.e_phentsize == sizeof(Elf64_Phdr)) {
        for (unsigned i = 0; i < header.e_phnum && i < 256 && !found; ++i) {
            Elf64_Phdr phdr;
            if (!ReadFull(fd, &phdr, sizeof(phdr), static_cast<off_t>(header.e_phoff + i * sizeof(phdr))))
                break;
            if (phdr.p_type != PT_NOTE)
                continue;
            alignas(4) uint8_t notes[2048];
            // At most 2048 bytes of a note segment are looked at; a note that reaches past them is
            // not used.
            const size_t size = phdr.p_filesz < sizeof(notes) ? phdr.p_filesz : sizeof(notes);
            if (!ReadFull(fd, notes, size, static_cast<off_t>(phdr.p_offset)))
                continue;
            size_t pos = 0;
            while (pos + sizeof(Elf64_Nhdr) <= size) {
                Elf64_Nhdr note;
                std::memcpy(&note, notes + pos, sizeof(note));
                const size_t nameStart = pos + sizeof(note);
                // Name and descriptor are each padded to 4 bytes. A note at position 0 with a
                // 4-byte name and a 20-byte id has its name at 12, the id at 16 and the next note
                // at 36.
                const size_t descStart = nameStart + ((note.n_namesz + 3) & ~3u);
                const size_t next = descStart + ((note.n_descsz + 3) & ~3u);
                if (next > size)
                    break;
                // The name length of 4 counts the terminator of "GNU", which the comparison checks
                // as well.
                if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 &&
                    std::memcmp(notes + nameStart, "GNU", 4) == 0 && note.n_descsz > 0) {
                    // A longer id is cut to kMaxBuildId bytes, the size of the caller's buffer. A
                    // nonzero value also ends the loop over program headers.
                    found = note.n_descsz < kMaxBuildId ? note.n_descsz : kMaxBuildId;
                    std::memcpy(out, notes + descStart, found);
                    break;
                }
                pos = next;
            }
        }
    }
    ::close(fd);
    return found;
}

// Groups the file mappings into loaded images: an image starts at its mapping of file
// offset 0 and takes the following mappings of the same file.
void CollectModules()
{
    g_moduleCount = 0;
    for (size_t i = 0; i < g_mappingCount; ++i) {
        const Mapping& m = g_mappings[i];
        // Anonymous memory has no path, and names such as [stack] do not start with a slash;
        // neither can be an image.
        if (m.pathLength == 0 || g_mapsText[m.pathOffset] != '/')
            continue;
        // Mappings of one file at offsets 0, 0x1000 and 0x3000 become one entry, from the start of
        // the first to the end of the third. A mapping with a nonzero offset can extend just the
        // latest entry; otherwise it is dropped.
        if (g_moduleCount > 0 && m.offset != 0) {
            ModuleEntry& last = g_modules[g_moduleCount - 1];
            if (SamePath(last, m) && m.start >= last.end) {
                last.end = m.end;
                last.executable = last.executable || m.executable;
            }
            continue;
        }
        if (m.offset != 0 || g_moduleCount == kMaxModules)
            continue;
        ModuleEntry& module = g_modules[g_moduleCount++];
        module.start = m.start;
        module.end = m.end;
        module.pathOffset = m.pathOffset;
        module.pathLength = m.pathLength;
        module.executable = m.executable;
        module.buildIdLength = 0;
    }
    // Data files mapped by the program (fonts, locales, caches) are not images.
    size_t kept = 0;
    // Compacts the table in place. kept never gets ahead of i, so no entry is overwritten before
    // it has been looked at.
    for (size_t i = 0; i < g_moduleCount; ++i) {
        if (g_modules[i].executable)
            g_modules[kept++] = g_modules[i];
    }
    g_moduleCount = kept;
    // Build ids are read after the filtering, so data files are not opened for nothing.
    for (size_t i = 0; i < g_moduleCount; ++i) {
        ModuleEntry& module = g_modules[i];
        // A path that does not fit with its terminator is not opened; the module stays in the list
        // without a build id.
        if (module.pathLength >= sizeof(g_pathScratch))
            continue;
        std::memcpy(g_pathScratch, g_mapsText + module.pathOffset, module.pathLength);
        g_pathScratch[module.pathLength] = '\0';
        module.buildIdLength = ReadBuildId(g_pathScratch, module.buildId);
    }
}

// ---- the file ----

// Appends at a running offset and patches earlier records in place (pwrite throughout).
class DumpFile {
public:
    // Does not take ownership of the descriptor; WriteMinidump closes it.
    explicit DumpFile(int fd) : m_fd(fd) {}

    // Once false it stays false. Later writes are still attempted, and WriteMinidump reports the
    // result at the end.
    bool ok() const { return m_ok; }
    uint32_t position() const { return m_position; }

    // Skips bytes without writing them. They are filled later through WriteAt, when the offsets
    // they must contain are known.
    void Reserve(uint32_t bytes) { m_position += bytes; }

    // Writes at a given offset and leaves the append position alone, which is what allows earlier
    // records to be patched.
    void WriteAt(uint32_t rva, const void* data, size_t size)
    {
        const char* p = static_cast<const char*>(data);
        off_t offset = rva;
        while (size > 0) {
            const ssize_t n = ::pwrite(m_fd, p, size, offset);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                m_ok = false;
                return;
            }
            p += n;
            size -= static_cast<size_t>(n);
            offset += n;
        }
    }

    // Starts a record on an 8-byte boundary.
    uint32_t Append(const void* data, size_t size)
    {
        Align();
        return AppendPacked(data, size);
    }

    // Right after what came before (list entries follow their count directly).
    uint32_t AppendPacked(const void* data, size_t size)
    {
        const uint32_t rva = m_position;
        WriteAt(rva, data, size);
        // The position advances even when the write failed, so the offsets handed out afterwards
        // still agree with each other.
        m_position += static_cast<uint32_t>(size);
        return rva;
    }

    // Copies live memory; the kernel reports a page it cannot read as EFAULT instead of
    // faulting, and such a page is written as zeros so the layout stays intact.
    uint32_t AppendMemory(uint64_t address, size_t size)
    {
        Align();
        const uint32_t rva = m_position;
        size_t done = 0;
        while (done < size) {
            // The raw system call: any part of the stack may be read here, and a sanitizer's
            // pwrite wrapper would take poisoned stack slots for a bug.
            const ssize_t n = syscall(SYS_pwrite64, m_fd, reinterpret_cast<const void*>(address + done),
                                      size - done, static_cast<off_t>(rva + done));
            // A write can stop short at the first unreadable page; the next round then starts on
            // that page and gets EFAULT.
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno == EFAULT) {
                static const char kZeros[4096] = {};
                // Just the rest of the unreadable page is zeroed before reading is tried again. If
                // address + done ends in 0xF80, that is 0x80 bytes, and the next try starts on a
                // page boundary.
                const size_t pageLeft = 4096 - ((address + done) & 4095);
                const size_t chunk = pageLeft < size - done ? pageLeft : size - done;
                WriteAt(static_cast<uint32_t>(rva + done), kZeros, chunk);
                done += chunk;
                continue;
            }
            m_ok = false;
            break;
        }
        m_position += static_cast<uint32_t>(size);
        return rva;
    }

    // A length-prefixed UTF-16 string converted from UTF-8, with its terminator.
    uint32_t AppendString(const char* text, size_t length)
    {
        size_t units = 0;
        size_t i = 0;
        // Leaves room for a surrogate pair and the terminator; longer text is cut here.
        while (i < length && units + 2 < kMaxStringUnits) {
            const unsigned char c = static_cast<unsigned char>(text[i]);
            // The replacement character stands in for a byte that cannot start a sequence, such as
            // a stray continuation byte.
            uint32_t code = 0xFFFD;
            size_t extra = 0;
            if (c < 0x80) {
                code = c;
            } else if ((c & 0xE0) == 0xC0) {
                code = c & 0x1F;
                extra = 1;
            } else if ((c & 0xF0) == 0xE0) {
                code = c & 0x0F;
                extra = 2;
            } else if ((c & 0xF8) == 0xF0) {
                code = c & 0x07;
                extra = 3;
            }
            ++i;
            for (size_t k = 0; k < extra; ++k, ++i) {
                // A broken sequence becomes one replacement character. The offending byte is not
                // consumed, so it is decoded again as the start of the next character.
                if (i >= length || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
                    code = 0xFFFD;
                    break;
                }
                // Each continuation byte adds six bits: E2 82 AC goes from 0x2 through 0x82 to
                // 0x20AC.
                code = (code << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
            }
            // Code points above 0xFFFF need two units. For 0x1F600 the remainder is 0xF600, which
            // gives 0xD83D and 0xDE00.
            if (code >= 0x10000 && code <= 0x10FFFF) {
                code -= 0x10000;
                g_stringScratch[units++] = static_cast<uint16_t>(0xD800 + (code >> 10));
                g_stringScratch[units++] = static_cast<uint16_t>(0xDC00 + (code & 0x3FF));
            } else {
                g_stringScratch[units++] = static_cast<uint16_t>(code > 0xFFFF ? 0xFFFD : code);
            }
        }
        // The length prefix counts bytes and leaves out the terminator: "ab" stores 4, followed by
        // 6 bytes of text and terminator.
        const uint32_t bytes = static_cast<uint32_t>(units * 2);
        const uint32_t rva = Append(&bytes, sizeof(bytes));
        g_stringScratch[units] = 0;
        WriteAt(m_position, g_stringScratch, bytes + 2);
        m_position += bytes + 2;
        return rva;
    }

    // For terminated strings. Module names use the overload with a length, because in the map text
    // they end at a newline.
    uint32_t AppendString(const char* text) { return AppendString(text, std::strlen(text)); }

private:
    void Align()
    {
        static const char kPad[8] = {};
        // At position 13 this gives 3 and the next record starts at 16; the outer mask turns 8
        // into 0 when the position is already aligned.
        const uint32_t pad = (8 - (m_position & 7)) & 7;
        if (pad)
            WriteAt(m_position, kPad, pad);
        m_position += pad;
    }

    int m_fd;
    uint32_t m_position = 0;
    bool m_ok = true;
};

// Copies the registers saved at the moment of the signal, not those of the handler. Fields without
// a source here, such as the debug registers, stay zero.
void FillContext(const ucontext_t* uc, ContextAmd64& context)
{
    std::memset(&context, 0, sizeof(context));
    const greg_t* g = uc->uc_mcontext.gregs;
    // Tells readers which register groups are valid; floating point is added below only when the
    // kernel supplied that state.
    context.contextFlags = kContextControl | kContextInteger | kContextSegments;
    context.rax = static_cast<uint64_t>(g[REG_RAX]);
    context.rcx = static_cast<uint64_t>(g[REG_RCX]);
    context.rdx = static_cast<uint64_t>(g[REG_RDX]);
    context.rbx = static_cast<uint64_t>(g[REG_RBX]);
    context.rsp = static_cast<uint64_t>(g[REG_RSP]);
    context.rbp = static_cast<uint64_t>(g[REG_RBP]);
    context.rsi = static_cast<uint64_t>(g[REG_RSI]);
    context.rdi = static_cast<uint64_t>(g[REG_RDI]);
    context.r8 = static_cast<uint64_t>(g[REG_R8]);
    context.r9 = static_cast<uint64_t>(g[REG_R9]);
    context.r10 = static_cast<uint64_t>(g[REG_R10]);
    context.r11 = static_cast<uint64_t>(g[REG_R11]);
    context.r12 = static_cast<uint64_t>(g[REG_R12]);
    context.r13 = static_cast<uint64_t>(g[REG_R13]);
    context.r14 = static_cast<uint64_t>(g[REG_R14]);
    context.r15 = static_cast<uint64_t>(g[REG_R15]);
    context.rip = static_cast<uint64_t>(g[REG_RIP]);
    context.eflags = static_cast<uint32_t>(g[REG_EFL]);
    // REG_CSGSFS packs cs, gs and fs as 16-bit fields.
    const uint64_t csgsfs = static_cast<uint64_t>(g[REG_CSGSFS]);
    // As an example, 0x002B000000000033 splits into cs 0x33, gs 0, fs 0 and ss 0x2B.
    context.cs = static_cast<uint16_t>(csgsfs & 0xFFFF);
    context.gs = static_cast<uint16_t>((csgsfs >> 16) & 0xFFFF);
    context.fs = static_cast<uint16_t>((csgsfs >> 32) & 0xFFFF);
    // Newer kernels save ss in the top field; older ones leave it 0 and it is the fixed user
    // data selector.
    const uint16_t ss = static_cast<uint16_t>(csgsfs >> 48);
    context.ss = ss ? ss : 0x2b;
    if (uc->uc_mcontext.fpregs) {
        static_assert(sizeof(*uc->uc_mcontext.fpregs) == sizeof(context.fltSave), "FXSAVE layout");
        std::memcpy(context.fltSave, uc->uc_mcontext.fpregs, sizeof(context.fltSave));
        context.mxCsr = uc->uc_mcontext.fpregs->mxcsr;
        context.contextFlags |= kContextFloatingPoint;
    }
}

// Writes two characters and no terminator, so 0xA7 becomes "a7".
void FormatHex(uint8_t byte, char* out)
{
    static const char kDigits[] = "0123456789abcdef";
    out[0] = kDigits[byte >> 4];
    out[1] = kDigits[byte & 15];
}

// "<dir>/xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx.dmp" with a random (version 4) id.
int CreateDumpFile(const char* dir, char* path, size_t pathSize)
{
    const size_t dirLength = std::strlen(dir);
    // The 42 covers the slash, 36 characters of id, ".dmp" and the terminator.
    if (dirLength + 42 >= pathSize)
        return -1;
    for (int attempt = 0; attempt < 4; ++attempt) {
        uint8_t id[16] = {};
        if (syscall(SYS_getrandom, id, sizeof(id), 0x0001 /* GRND_NONBLOCK */) != sizeof(id)) {
            // No entropy yet: time and pid are unique enough for one dump of this process.
            struct timespec now {};
            clock_gettime(CLOCK_REALTIME, &now);
            const uint64_t a = static_cast<uint64_t>(now.tv_sec) ^ (static_cast<uint64_t>(now.tv_nsec) << 20);
            const uint64_t b = static_cast<uint64_t>(::getpid()) * 2654435761u + static_cast<uint64_t>(attempt);
            std::memcpy(id, &a, 8);
            std::memcpy(id + 8, &b, 8);
        }
        // Sets the version and variant bits, for the fallback id as well, so that both kinds of
        // name have the same form.
        id[6] = static_cast<uint8_t>((id[6] & 0x0F) | 0x40);
        id[8] = static_cast<uint8_t>((id[8] & 0x3F) | 0x80);
        char* p = path;
        std::memcpy(p, dir, dirLength);
        p += dirLength;
        *p++ = '/';
        for (int i = 0; i < 16; ++i) {
            // Dashes before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits.
            if (i == 4 || i == 6 || i == 8 || i == 10)
                *p++ = '-';
            FormatHex(id[i], p);
            p += 2;
        }
        // Five bytes, so that the terminator is copied too.
        std::memcpy(p, ".dmp", 5);
        // O_EXCL makes the open fail rather than overwrite an existing dump, and mode 0600 limits
        // access to the owner, since the file holds process memory.
        const int fd = RetryOpen(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        // Only a name that is already taken is worth another id. Success and other errors, such as
        // a missing folder, return at once.
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

}  // namespace

// Called from start before the handlers are installed, so the crash path only has to copy the
// results. Returns false for an empty folder name or one too long; a failed CPU or system query
// just leaves its fields zero.
bool PrepareInfo(const char* dumpDir, PreparedInfo& info)
{
    std::memset(&info, 0, sizeof(info));
    const size_t length = std::strlen(dumpDir);
    // Room for "/<36-char id>.dmp".
    if (length == 0 || length + 42 >= sizeof(info.dumpDir))
        return false;
    std::memcpy(info.dumpDir, dumpDir, length + 1);

    SystemInfo& s = info.systemInfo;
    s.processorArchitecture = kProcessorArchitectureAmd64;
    s.platformId = kPlatformLinux;
    const long processors = sysconf(_SC_NPROCESSORS_ONLN);
    // The field has 8 bits, so larger counts are stored as 255, and a failed query (-1) as 1.
    s.numberOfProcessors = static_cast<uint8_t>(processors > 255 ? 255 : (processors > 0 ? processors : 1));
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(0, &eax, &ebx, &ecx, &edx)) {
        // The CPU returns its vendor text in the order ebx, edx, ecx.
        s.vendorId[0] = ebx;
        s.vendorId[1] = edx;
        s.vendorId[2] = ecx;
    }
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
        s.versionInformation = eax;
        s.featureInformation = edx;
        unsigned family = (eax >> 8) & 0xF;
        unsigned model = (eax >> 4) & 0xF;
        // The extended fields count only for certain families. With eax 0x000906EA the family is
        // 6, the model 0xE + 0x90 = 0x9E and the stepping 0xA, so processorRevision becomes
        // 0x9E0A.
        if (family == 0xF)
            family += (eax >> 20) & 0xFF;
        if (family == 0x6 || family >= 0xF)
            model += ((eax >> 16) & 0xF) << 4;
        s.processorLevel = static_cast<uint16_t>(family);
        s.processorRevision = static_cast<uint16_t>((model << 8) | (eax & 0xF));
    }
    if (__get_cpuid(0x80000001, &eax, &ebx, &ecx, &edx))
        s.amdExtendedCpuFeatures = ecx;

    struct utsname names {};
    if (uname(&names) == 0) {
        unsigned parts[3] = {};
        const char* p = names.release;
        // Takes up to three dotted numbers and stops at other text: "5.15.0-91-generic" gives 5,
        // 15 and 0.
        for (int i = 0; i < 3 && *p; ++i) {
            while (*p >= '0' && *p <= '9')
                parts[i] = parts[i] * 10 + static_cast<unsigned>(*p++ - '0');
            if (*p != '.')
                break;
            ++p;
        }
        s.majorVersion = parts[0];
        s.minorVersion = parts[1];
        s.buildNumber = parts[2];
        const char* fields[] = {names.sysname, names.release, names.version, names.machine};
        size_t used = 0;
        for (const char* field : fields) {
            const size_t n = std::strlen(field);
            // The 2 allows for a separating space and the terminator. The first field that does
            // not fit ends the text, so no field is cut in half.
            if (used + n + 2 >= sizeof(info.osVersion))
                break;
            if (used)
                info.osVersion[used++] = ' ';
            std::memcpy(info.osVersion + used, field, n);
            used += n;
        }
        info.osVersion[used] = '\0';
    }
    return true;
}

// Returns true only if the file was created and every write succeeded. context must not be null;
// siginfo may be, and pathOut is optional. The dump describes the calling thread, so it must be
// called on the one that crashed.
bool WriteMinidump(const PreparedInfo& info, int signal, const siginfo_t* siginfo, const ucontext_t* context,
                   char* pathOut, size_t pathOutSize)
{
    char path[PATH_MAX];
    const int fd = CreateDumpFile(info.dumpDir, path, sizeof(path));
    if (fd < 0)
        return false;
    if (pathOut && pathOutSize) {
        const size_t n = std::strlen(path);
        // A short buffer gets a truncated but terminated path.
        const size_t copy = n < pathOutSize - 1 ? n : pathOutSize - 1;
        std::memcpy(pathOut, path, copy);
        pathOut[copy] = '\0';
    }

    ReadMaps();
    CollectModules();

    const uint32_t threadId = static_cast<uint32_t>(syscall(SYS_gettid));
    DumpFile file(fd);
    // Must equal the number of stream blocks below, since each one stores an entry in directory
    // without a bounds check.
    enum { kStreamCount = 8 };
    Directory directory[kStreamCount] = {};
    // Keeps 32 + 8 * 12 = 128 bytes free at the front; the header and directory go there last.
    file.Reserve(sizeof(Header) + sizeof(directory));

    ContextAmd64 registers;
    FillContext(context, registers);
    // Stored once; the thread record and the exception record both refer to this copy.
    LocationDescriptor contextLocation{sizeof(registers), file.Append(&registers, sizeof(registers))};

    // The stack from just below rsp (red zone) to the end of its mapping, at most kMaxStackBytes.
    MemoryDescriptor memory[2] = {};
    uint32_t memoryCount = 0;
    MemoryDescriptor stack{};
    const uint64_t rsp = registers.rsp;
    // Avoids wrapping around when rsp holds a very small value.
    const uint64_t low = rsp > kRedZoneBytes ? rsp - kRedZoneBytes : 0;
    const Mapping* stackMapping = FindMapping(rsp);
    // After a stack overflow rsp can lie in the gap below the stack, so the nearest mapping above
    // it is taken instead.
    if (!stackMapping)
        stackMapping = FindMappingAbove(rsp, kStackSearchBytes);
    if (stackMapping && stackMapping->readable) {
        // Never starts below the mapping. With rsp 0x1000 bytes before the mapping's end, the
        // range is 4096 + 128 = 4224 bytes; in the overflow case it begins at the start of the
        // mapping.
        const uint64_t start = low > stackMapping->start ? low : stackMapping->start;
        const uint64_t end = stackMapping->end - start > kMaxStackBytes ? start + kMaxStackBytes : stackMapping->end;
        stack.startOfMemoryRange = start;
        stack.memory.dataSize = static_cast<uint32_t>(end - start);
        stack.memory.rva = file.AppendMemory(start, end - start);
        memory[memoryCount++] = stack;
    }
    // The code around the instruction pointer, for disassembly.
    const Mapping* codeMapping = FindMapping(registers.rip);
    // If rip is in no mapping, as after a call through a null pointer, the dump simply has no code
    // range.
    if (codeMapping && codeMapping->readable) {
        uint64_t start = registers.rip > kCodeBytesAround ? registers.rip - kCodeBytesAround : 0;
        if (start < codeMapping->start)
            start = codeMapping->start;
        uint64_t end = registers.rip + kCodeBytesAround;
        if (end > codeMapping->end)
            end = codeMapping->end;
        const uint64_t stackEnd = stack.startOfMemoryRange + stack.memory.dataSize;
        // Code running on the stack may already be covered by the stack range; leaving it out
        // keeps the memory list free of overlapping ranges.
        const bool overlapsStack = stack.memory.dataSize && start < stackEnd && end > stack.startOfMemoryRange;
        if (!overlapsStack && end > start) {
            MemoryDescriptor& code = memory[memoryCount++];
            code.startOfMemoryRange = start;
            code.memory.dataSize = static_cast<uint32_t>(end - start);
            code.memory.rva = file.AppendMemory(start, end - start);
        }
    }

    int stream = 0;
    {
        Thread thread{};
        thread.threadId = threadId;
        thread.stack = stack;
        thread.threadContext = contextLocation;
        const uint32_t count = 1;
        const uint32_t rva = file.Append(&count, sizeof(count));
        file.AppendPacked(&thread, sizeof(thread));
        // Count and record lie back to back, so the size is 4 + 48 = 52 bytes.
        directory[stream++] = {kThreadListStream, {file.position() - rva, rva}};
    }
    {
        ExceptionStream exception{};
        exception.threadId = threadId;
        // The signal number is stored as the exception code and si_code as the flags.
        exception.exceptionRecord.exceptionCode = static_cast<uint32_t>(signal);
        exception.exceptionRecord.exceptionFlags = static_cast<uint32_t>(siginfo ? siginfo->si_code : 0);
        // si_addr is the faulting address only for faults the kernel raised.
        const bool fault = siginfo && siginfo->si_code > 0 &&
                           (signal == SIGSEGV || signal == SIGBUS || signal == SIGFPE || signal == SIGILL);
        exception.exceptionRecord.exceptionAddress =
            fault ? reinterpret_cast<uint64_t>(siginfo->si_addr) : registers.rip;
        exception.threadContext = contextLocation;
        directory[stream++] = {kExceptionStream, {sizeof(exception), file.Append(&exception, sizeof(exception))}};
    }
    {
        // Works on a copy because info is const and the offset of the version string is known only
        // once it has been appended.
        SystemInfo system = info.systemInfo;
        system.csdVersionRva = file.AppendString(info.osVersion);
        directory[stream++] = {kSystemInfoStream, {sizeof(system), file.Append(&system, sizeof(system))}};
    }
    {
        MiscInfo misc{};
        misc.sizeOfInfo = sizeof(misc);
        // Marks the process id as the only valid value; the time fields stay zero.
        misc.flags1 = kMiscInfoProcessId;
        misc.processId = static_cast<uint32_t>(::getpid());
        directory[stream++] = {kMiscInfoStream, {sizeof(misc), file.Append(&misc, sizeof(misc))}};
    }
    {
        const uint32_t count = static_cast<uint32_t>(g_moduleCount);
        const uint32_t rva = file.Append(&count, sizeof(count));
        const uint32_t recordsRva = file.position();
        // The records must directly follow the count, but their names and build ids are appended
        // while looping. Space is therefore set aside first, and each record is written into its
        // slot once its offsets are known.
        file.Reserve(static_cast<uint32_t>(g_moduleCount * sizeof(Module)));
        for (size_t i = 0; i < g_moduleCount; ++i) {
            const ModuleEntry& entry = g_modules[i];
            Module module{};
            module.baseOfImage = entry.start;
            module.sizeOfImage = static_cast<uint32_t>(entry.end - entry.start);
            module.moduleNameRva = file.AppendString(g_mapsText + entry.pathOffset, entry.pathLength);
            // The record is the 4-byte signature followed by the id, 24 bytes for a 20-byte id.
            // Without an id the descriptor stays zero.
            if (entry.buildIdLength) {
                uint8_t cv[4 + kMaxBuildId];
                std::memcpy(cv, &kCvSignatureElfBuildId, 4);
                std::memcpy(cv + 4, entry.buildId, entry.buildIdLength);
                module.cvRecord.dataSize = 4 + entry.buildIdLength;
                module.cvRecord.rva = file.Append(cv, module.cvRecord.dataSize);
            }
            file.WriteAt(static_cast<uint32_t>(recordsRva + i * sizeof(Module)), &module, sizeof(module));
        }
        // Computed rather than taken from position(), which by now is also past the names and
        // build ids. Three modules give 4 + 3 * 108 = 328 bytes.
        directory[stream++] = {kModuleListStream,
                               {static_cast<uint32_t>(sizeof(count) + g_moduleCount * sizeof(Module)), rva}};
    }
    {
        // Holds 0, 1 or 2 ranges; the bytes were written earlier, and the descriptors just point
        // to them.
        const uint32_t rva = file.Append(&memoryCount, sizeof(memoryCount));
        file.AppendPacked(memory, memoryCount * sizeof(MemoryDescriptor));
        directory[stream++] = {kMemoryListStream, {file.position() - rva, rva}};
    }
    {
        // If the map could not be opened, the stream is still listed, with size 0.
        const uint32_t rva = file.Append(g_mapsText, g_mapsLength);
        directory[stream++] = {kLinuxMapsStream, {static_cast<uint32_t>(g_mapsLength), rva}};
    }
    {
        const char* const texts[4] = {kProductEntryName, kProductEntryValue, kVersionEntryName, kVersionEntryValue};
        uint32_t rvas[4];
        for (int i = 0; i < 4; ++i)
            rvas[i] = file.AppendString(texts[i]);
        // The stream is the count followed by a name offset and a value offset for each pair, 4 +
        // 2 * 8 = 20 bytes; the strings lie before it.
        const uint32_t count = 2;
        const uint32_t rva = file.Append(&count, sizeof(count));
        file.AppendPacked(rvas, sizeof(rvas));
        directory[stream++] = {kCustomInfoStream, {file.position() - rva, rva}};
    }

    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    Header header{};
    header.signature = kMinidumpSignature;
    header.version = kMinidumpVersion;
    header.numberOfStreams = static_cast<uint32_t>(stream);
    header.streamDirectoryRva = sizeof(Header);
    header.timeDateStamp = static_cast<uint32_t>(now.tv_sec);
    // Written after all streams, so a dump that was interrupted earlier has zeros instead of the
    // signature and is not taken for a complete one.
    file.WriteAt(0, &header, sizeof(header));
    file.WriteAt(sizeof(Header), directory, sizeof(directory));
    const bool written = file.ok();
    ::close(fd);
    return written;
}

}  // namespace tsdump
