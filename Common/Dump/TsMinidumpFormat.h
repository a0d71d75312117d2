/*
 * Lays out the byte-exact records a dump is made of. A dump starts with a Header, whose
 * streamDirectoryRva leads to an array of Directory entries, and each entry gives the type, size
 * and file offset of one stream. Streams refer to further data, such as stack bytes, registers and
 * names, through the same kind of offset, so no record holds a pointer. WriteMinidump fills these
 * structs and writes them out as raw bytes, which makes field order and width part of the format.
 */
#pragma once
// Records of the minidump file format (little-endian, packed), as debuggers and crash
// processors read them. Only what the crash handler writes is declared here.
#include <cstddef>
#include <cstdint>

namespace tsdump {

constexpr uint32_t kMinidumpSignature = 0x504d444d;  // "MDMP"
constexpr uint32_t kMinidumpVersion = 0xa793;

// Values for Directory::streamType; a reader picks the record layout of a stream by this number,
// so a value must stay tied to its layout.
enum StreamType : uint32_t {
    kThreadListStream = 3,
    kModuleListStream = 4,
    kMemoryListStream = 5,
    kExceptionStream = 6,
    kSystemInfoStream = 7,
    kMiscInfoStream = 15,
    // Linux extensions readers know from Breakpad dumps: the text of /proc/self/maps.
    kLinuxMapsStream = 0x47670009,
    // Our own: name/value pairs attached to every dump ("prod", "ver").
    kCustomInfoStream = 0x54530001,
};

constexpr uint16_t kProcessorArchitectureAmd64 = 9;
constexpr uint32_t kPlatformLinux = 0x8201;
constexpr uint32_t kCvSignatureElfBuildId = 0x4c457042;  // "BpEL"
constexpr uint32_t kMiscInfoProcessId = 0x1;

// The processor bit is part of every group flag, so groups can be ORed freely: control, integer,
// segments and floating point together give 0x0010000F.
constexpr uint32_t kContextAmd64 = 0x00100000;
constexpr uint32_t kContextControl = kContextAmd64 | 0x1;
constexpr uint32_t kContextInteger = kContextAmd64 | 0x2;
constexpr uint32_t kContextSegments = kContextAmd64 | 0x4;
constexpr uint32_t kContextFloatingPoint = kContextAmd64 | 0x8;

// The rva is a byte offset from the start of the file, not a memory address. A zero dataSize means
// there is no data.
struct __attribute__((packed)) LocationDescriptor {
    uint32_t dataSize;
    uint32_t rva;
};

struct __attribute__((packed)) Header {
    uint32_t signature;
    uint32_t version;
    uint32_t numberOfStreams;
    uint32_t streamDirectoryRva;
    uint32_t checkSum;
    uint32_t timeDateStamp;
    uint64_t flags;
};

struct __attribute__((packed)) Directory {
    uint32_t streamType;
    LocationDescriptor location;
};

struct __attribute__((packed)) MemoryDescriptor {
    uint64_t startOfMemoryRange;
    LocationDescriptor memory;
};

// The stack descriptor may point at the same file bytes as an entry of the memory list, so the
// stack is stored once.
struct __attribute__((packed)) Thread {
    uint32_t threadId;
    uint32_t suspendCount;
    uint32_t priorityClass;
    uint32_t priority;
    uint64_t teb;
    MemoryDescriptor stack;
    LocationDescriptor threadContext;
};

struct __attribute__((packed)) Exception {
    uint32_t exceptionCode;
    uint32_t exceptionFlags;
    uint64_t exceptionRecord;
    uint64_t exceptionAddress;
    uint32_t numberParameters;
    uint32_t unusedAlignment;
    uint64_t exceptionInformation[15];
};

struct __attribute__((packed)) ExceptionStream {
    uint32_t threadId;
    uint32_t alignment;
    Exception exceptionRecord;
    LocationDescriptor threadContext;
};

struct __attribute__((packed)) FixedFileInfo {
    uint32_t fields[13];
};

// The name is not inline: moduleNameRva is the offset of a length-prefixed UTF-16 string. cvRecord
// locates the build id and stays zero when none was found.
struct __attribute__((packed)) Module {
    uint64_t baseOfImage;
    uint32_t sizeOfImage;
    uint32_t checkSum;
    uint32_t timeDateStamp;
    uint32_t moduleNameRva;
    FixedFileInfo versionInfo;
    LocationDescriptor cvRecord;
    LocationDescriptor miscRecord;
    uint64_t reserved0;
    uint64_t reserved1;
};

struct __attribute__((packed)) SystemInfo {
    uint16_t processorArchitecture;
    uint16_t processorLevel;
    uint16_t processorRevision;
    uint8_t numberOfProcessors;
    uint8_t productType;
    uint32_t majorVersion;
    uint32_t minorVersion;
    uint32_t buildNumber;
    uint32_t platformId;
    uint32_t csdVersionRva;
    uint16_t suiteMask;
    uint16_t reserved2;
    uint32_t vendorId[3];
    uint32_t versionInformation;
    uint32_t featureInformation;
    uint32_t amdExtendedCpuFeatures;
};

struct __attribute__((packed)) MiscInfo {
    uint32_t sizeOfInfo;
    uint32_t flags1;
    uint32_t processId;
    uint32_t processCreateTime;
    uint32_t processUserTime;
    uint32_t processKernelTime;
};

// The x86-64 thread context as Windows lays it out (CONTEXT, 1232 bytes).
struct __attribute__((packed)) ContextAmd64 {
    // The offsets add up without padding: 48 bytes here, 8 for the two flag words, 12 for the
    // selectors, 4 for eflags and 48 for the debug registers put rax at 120, which is 0x78.
    uint64_t pHome[6];
    uint32_t contextFlags;
    uint32_t mxCsr;
    uint16_t cs, ds, es, fs, gs, ss;
    uint32_t eflags;
    uint64_t dr0, dr1, dr2, dr3, dr6, dr7;
    uint64_t rax, rcx, rdx, rbx, rsp, rbp, rsi, rdi;
    uint64_t r8, r9, r10, r11, r12, r13, r14, r15;
    uint64_t rip;
    uint8_t fltSave[512];  // FXSAVE area, the same layout as Linux's fpstate
    uint8_t vectorRegister[26 * 16];
    uint64_t vectorControl;
    uint64_t debugControl;
    uint64_t lastBranchToRip;
    uint64_t lastBranchFromRip;
    uint64_t lastExceptionToRip;
    uint64_t lastExceptionFromRip;
};

// These checks stop the build when a changed field would shift what readers find at fixed offsets.
static_assert(sizeof(Header) == 32, "minidump header");
static_assert(sizeof(Directory) == 12, "minidump directory");
static_assert(sizeof(MemoryDescriptor) == 16, "memory descriptor");
static_assert(sizeof(Thread) == 48, "thread record");
static_assert(sizeof(ExceptionStream) == 168, "exception stream");
static_assert(sizeof(Module) == 108, "module record");
static_assert(sizeof(SystemInfo) == 56, "system info");
static_assert(sizeof(MiscInfo) == 24, "misc info");
static_assert(sizeof(ContextAmd64) == 1232, "x86-64 context");
static_assert(offsetof(ContextAmd64, rax) == 0x78, "context integer registers");
static_assert(offsetof(ContextAmd64, rip) == 0xF8, "context rip");
static_assert(offsetof(ContextAmd64, fltSave) == 0x100, "context float save area");

}  // namespace tsdump
