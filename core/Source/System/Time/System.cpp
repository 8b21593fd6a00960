// Facts about the machine and the running program.
#include <windows.h>
#include <shlobj.h>
#include <cpuid.h>
#include <x86intrin.h>

#include <cstring>

#include "System/Lock/Lock.h"
#include "System/Memory/Memory.h"
#include "System/String/String.h"
#include "System/Time/Time.h"

namespace Vardmoor {

namespace {

// UTF-8 of a wide text into a buffer; false (and "") when it does not fit
// whole, since a cut path names something else.
bool ToUTF8(char* buffer, uint32_t size, const wchar_t* wide) {
    // Size 0 leaves no room even for the terminator, so nothing is written; with any other size a
    // failed conversion leaves an empty string.
    if (size == 0) return false;
    if (String::ConvertUTF16ToUTF8(buffer, (int)size, wide, -1) != 0) {
        buffer[0] = 0;
        return false;
    }
    return true;
}

}  // namespace

namespace System {

bool GetProgramPath(char* buffer, uint32_t size) {
    if (buffer == nullptr || size < 1) return false;
    wchar_t wide[MAX_PATH + 1];
    DWORD length = GetModuleFileNameW(nullptr, wide, MAX_PATH);
    // A full buffer means the path may have been cut.
    if (length == 0 || length >= MAX_PATH) {
        buffer[0] = 0;
        return false;
    }
    // The array has one element more than the length passed above, and length is at most MAX_PATH
    // - 1 here, so this index is in range.
    wide[length] = 0;
    return ToUTF8(buffer, size, wide);
}

bool GetProgramDirectory(char* buffer, uint32_t size) {
    if (buffer == nullptr || size < 1) return false;
    char local[1024];
    char* work = size <= sizeof local ? local : (char*)VM_ALLOC(size, "GetProgramDirectory");
    bool ok = GetProgramPath(work, size);
    if (ok) {
        char* last = nullptr;
        for (char* p = work; *p != 0; ++p) {
            // Comparing single bytes is enough in UTF-8, where the bytes of a multi-byte character
            // are all 0x80 or above and cannot look like a separator.
            if (*p == '\\' || *p == '/') last = p;
        }
        ok = last != nullptr;
        // The cut comes after the separator, which stays: C:\a\b.exe becomes C:\a\, and a caller
        // can append a file name directly.
        if (ok) last[1] = 0;
    }
    if (ok) {
        String::Copy(buffer, work, size);
    } else {
        buffer[0] = 0;
    }
    if (work != local) VM_FREE(work);
    return ok;
}

bool GetCommonAppDataPath(char* buffer, uint32_t size) {
    if (buffer == nullptr || size > 522) return false;
    wchar_t wide[MAX_PATH];
    // Unlike the other path functions here, this one leaves the buffer as it was when the lookup
    // fails, so the caller must go by the result.
    if (FAILED(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, 0, wide))) return false;
    return ToUTF8(buffer, size, wide);
}

// There is no size parameter: the buffer must hold at least MAX_PATH bytes, the limit given to the
// conversion.
bool GetTempPath(char* buffer) {
    if (buffer == nullptr) return false;
    wchar_t wide[262];
    DWORD length = GetTempPathW(262, wide);
    // When its buffer is too small, GetTempPathW returns the size it needs, so a length above 261
    // means there is no path to convert.
    if (length == 0 || length > 261) {
        buffer[0] = 0;
        return false;
    }
    return ToUTF8(buffer, MAX_PATH, wide);
}

// The buffer must hold at least 256 bytes. A failed lookup or conversion still gives a printable
// placeholder; null comes back only for a null buffer.
char* GetComputerName(char* buffer) {
    if (buffer == nullptr) return nullptr;
    wchar_t wide[1024];
    DWORD length = 1024;
    if (!GetComputerNameW(wide, &length) || !ToUTF8(buffer, 256, wide)) {
        String::Copy(buffer, "<unknown>", 256);
    }
    return buffer;
}

void GetProgramFolderRecord(ProgramFolderRecord* record) {
    if (!GetProgramDirectory(record->folder, sizeof record->folder)) record->folder[0] = 0;
    record->reserved[0] = record->reserved[1] = record->reserved[2] = 0;
}

uint64_t GetPhysicalMemory() {
    MEMORYSTATUS basic = {};
    basic.dwLength = sizeof basic;
    GlobalMemoryStatus(&basic);
    uint64_t total = basic.dwTotalPhys;
    if (total < 0x80000000ULL) return total;
    // The basic call saturates; the extended one is missing before Windows 2000.
    using ExtendedStatus = BOOL(WINAPI*)(MEMORYSTATUSEX*);
    // Looked up at run time, since a direct import would keep the program from loading where the
    // function is absent. GetModuleHandleW adds no reference, so there is nothing to free.
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    ExtendedStatus extended =
        kernel != nullptr ? (ExtendedStatus)(void*)GetProcAddress(kernel, "GlobalMemoryStatusEx") : nullptr;
    if (extended != nullptr) {
        MEMORYSTATUSEX status = {};
        status.dwLength = sizeof status;
        if (extended(&status)) return status.ullTotalPhys;
    }
    // Without the extended call, exactly 2 GB is believed and any larger figure is reported as 4
    // GB.
    return total == 0x80000000ULL ? 0x80000000ULL : 0x100000000ULL;
}

uint32_t GetProcessorCount() {
    SYSTEM_INFO info = {};
    GetSystemInfo(&info);
    return info.dwNumberOfProcessors >= 1 ? info.dwNumberOfProcessors : 1;
}

// ---- processor features, computed once

namespace {

// Guards the two values below, which hold only their defaults until DetectCPU has run; read them
// through GetCPUFeatures and GetCoreCount.
OnceFlag g_cpuOnce = {};
uint32_t g_cpuFeatures = 0;
uint32_t g_coreCount = 1;

void DetectCPU(void*) {
    uint32_t features = 0;
    uint32_t cores = 1;
    unsigned int a, b, c, d;
    // __get_cpuid_max checks that the identification flag can be toggled.
    unsigned int maxLeaf = __get_cpuid_max(0, nullptr);
    unsigned int maxExtended = maxLeaf > 0 ? __get_cpuid_max(0x80000000, nullptr) : 0;
    if (maxLeaf > 0 && maxExtended > 0x80000000) {
        char vendor[13];
        __cpuid(0, a, b, c, d);
        // The vendor text comes in the register order EBX, EDX, ECX: "Genu", "ineI", "ntel".
        memcpy(vendor, &b, 4);
        memcpy(vendor + 4, &d, 4);
        memcpy(vendor + 8, &c, 4);
        vendor[12] = 0;
        __cpuid(1, a, b, c, d);
        uint32_t edx1 = d;
        uint32_t leaf4 = 0;
        if (maxLeaf >= 4) {
            __cpuid_count(4, 0, a, b, c, d);
            leaf4 = a;
        }
        uint32_t ecx88 = 0;
        if (maxExtended >= 0x80000008) {
            __cpuid(0x80000008, a, b, c, d);
            ecx88 = c;
        }
        __cpuid(0x80000001, a, b, c, d);
        uint32_t edx81 = d;

        if (edx1 & (1u << 4)) features |= CPUFeature::TimeStampCounter;
        if (edx1 & (1u << 23)) features |= CPUFeature::MMX;
        if (edx1 & (1u << 25)) features |= CPUFeature::SSE;
        if (edx81 & (1u << 31)) features |= CPUFeature::Now3D;
        bool sse2 = (edx1 & (1u << 26)) != 0;
        // Any other vendor keeps a core count of 1 and gets no SSE2 flag, even with the SSE2 bit
        // set.
        if (strcmp(vendor, "GenuineIntel") == 0) {
            if (sse2) features |= CPUFeature::SSE2;
            // The top six bits hold the core count less one: 3 gives 4 cores, and 0 leaves
            // MultiCore unset.
            uint32_t extra = leaf4 >> 26;
            if (maxLeaf >= 4 && extra != 0) {
                features |= CPUFeature::MultiCore;
                cores = (extra & 0xFF) + 1;
            }
        } else if (strcmp(vendor, "AuthenticAMD") == 0) {
            if (sse2) features |= CPUFeature::SSE2;
            if ((ecx88 & 0xFF) != 0) {
                features |= CPUFeature::MultiCore;
                cores = (ecx88 & 0xFF) + 1;
            }
        }
    }
    g_cpuFeatures = features;
    g_coreCount = cores;
}

bool g_frequencyKnown = false;
bool g_frequencyFromPower = false;
uint64_t g_frequency = 0;

// CallNtPowerInformation fills an array of these, so field order and sizes must stay as they are:
// six ULONGs, 24 bytes a record.
struct ProcessorPowerInformation {
    ULONG number;
    ULONG maxMhz;
    ULONG currentMhz;
    ULONG mhzLimit;
    ULONG maxIdleState;
    ULONG currentIdleState;
};

// Returns 0 whenever a step fails, which makes GetCPUFrequency measure instead.
uint64_t PowerInformationFrequency() {
    HMODULE library = LoadLibraryW(L"powrprof.dll");
    if (library == nullptr) return 0;
    uint64_t hz = 0;
    using GetCapabilities = BOOLEAN(WINAPI*)(void*);
    using CallInformation = LONG(WINAPI*)(int, void*, ULONG, void*, ULONG);
    GetCapabilities getCapabilities = (GetCapabilities)(void*)GetProcAddress(library, "GetPwrCapabilities");
    uint8_t capabilities[256] = {};  // SYSTEM_POWER_CAPABILITIES and room to spare
    if (getCapabilities != nullptr && getCapabilities(capabilities)) {
        CallInformation call = (CallInformation)(void*)GetProcAddress(library, "CallNtPowerInformation");
        // One record per processor: with more than four the fixed 96 bytes
        // would be refused.
        uint32_t count = GetProcessorCount();
        uint32_t size = count * sizeof(ProcessorPowerInformation);
        // Two processors need 48 bytes and get 96; eight get 192.
        if (size < 96) size = 96;
        ProcessorPowerInformation* records = (ProcessorPowerInformation*)VM_ALLOC_ZERO(size, "CPUFrequency");
        if (call != nullptr && call(11 /* ProcessorInformation */, nullptr, 0, records, size) == 0 &&
            records[0].maxMhz != 0) {
            hz = (uint64_t)records[0].maxMhz * 1000000ULL;
        }
        VM_FREE(records);
    }
    FreeLibrary(library);
    return hz;
}

uint64_t MeasuredFrequency() {
    // Without a time-stamp counter the instruction would fault.
    if (!(GetCPUFeatures() & CPUFeature::TimeStampCounter)) return 0;
    DWORD start = GetTickCount();
    DWORD tick;
    // Spins until the tick count changes, so that the measurement starts on a tick edge and not
    // somewhere inside a tick.
    while ((tick = GetTickCount()) == start) {
    }
    uint64_t counterStart = __rdtsc();
    DWORD now;
    while ((now = GetTickCount()) - tick < 100) {
    }
    uint64_t counterEnd = __rdtsc();
    // Divides by the time that really passed, as ticks may step past 100 ms: 327,000,000 counts in
    // 109 ms give 3,000,000,000 Hz.
    return (counterEnd - counterStart) * 1000ULL / (now - tick);
}

}  // namespace

uint32_t GetCPUFeatures() {
    RunOnce(g_cpuOnce, &DetectCPU, nullptr);
    return g_cpuFeatures;
}

uint32_t GetCoreCount() {
    RunOnce(g_cpuOnce, &DetectCPU, nullptr);
    return g_coreCount;
}

// The first call may busy-wait for over 100 ms. Its result is kept even when it is 0, so a failure
// is not tried again.
uint64_t GetCPUFrequency() {
    if (!g_frequencyKnown) {
        uint64_t hz = PowerInformationFrequency();
        g_frequencyFromPower = hz != 0;
        if (hz == 0) hz = MeasuredFrequency();
        g_frequency = hz;
        g_frequencyKnown = true;
    }
    return g_frequency;
}

bool HasPowerInformationFrequency() {
    // Called for its side effect: the flag has no meaning until the frequency has been determined.
    GetCPUFrequency();
    return g_frequencyFromPower;
}

}  // namespace System

}  // namespace Vardmoor
