// A short session of the core library under the real target: what the README's
// main command runs until the installer itself can.
#include <cstdio>
#include <cstring>

#include "Packages/Zorvak/Compression/TComp.h"
#include "System/Debug/Debug.h"
#include "System/Hash/Hash.h"
#include "System/Memory/Memory.h"
#include "System/String/String.h"
#include "System/Thread/Thread.h"
#include "System/Time/Time.h"

using namespace Vardmoor;

namespace {

// Runs as the worker thread's body; main reads the returned count from the record's result. Only a
// space separates words, so a tab counts as part of one, and an empty text gives 0.
uint32_t CountWords(void* argument)
{
    const char* text = static_cast<const char*>(argument);
    uint32_t words = 0;
    for (bool inWord = false; *text; ++text) {
        bool letter = *text != ' ';
        // Adds 1 only where a non-space follows a space or the start, so a run of spaces adds
        // nothing: "one allocator to serve them all" gives 6.
        words += letter && !inWord;
        inWord = letter;
    }
    return words;
}

void Line(const char* label, const char* value) { std::printf("%-22s %s\n", label, value); }

}  // namespace

int main()
{
    // Shared by the sections below: each must print its text before the next one overwrites it.
    char text[1024];

    System::GetProgramPath(text, sizeof text);
    Line("program", text);
    char name[256];
    Line("computer", System::GetComputerName(name));
    String::Format(text, sizeof text, "%u processor(s), %llu MiB, features 0x%02x",
                   System::GetProcessorCount(), System::GetPhysicalMemory() >> 20, System::GetCPUFeatures());
    Line("machine", text);

    CalendarTime now;
    Time::ToCalendar(&now, Time::Now());
    String::Format(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d UTC", now.year, now.month, now.day,
                   now.hour, now.minute, now.second);
    Line("library time", text);

    // Positional arguments, as localized templates reorder them.
    String::Format(text, sizeof text, "%2$s, %1$s!", "Emberhold", "Welcome to");
    Line("formatter", text);

    // 18 bytes: nine for "Vardmoor " and one for the second space, two for each accented letter,
    // four for the emoji. In UTF-16 that is 14 units, as the emoji takes a surrogate pair.
    const char* greeting = "Vardmoor \xC3\xA9\xC3\xA8 \xF0\x9F\x98\x80";
    WideString wide(greeting);
    String::Format(text, sizeof text, "%d bytes of UTF-8 -> %d UTF-16 units", int(String::Length(greeting)),
                   int(wcslen(wide)));
    Line("text conversion", text);

    MD5Digest digest;
    MD5::Hash("Emberhold", 9, digest.bytes);
    // 16 digest bytes as two digits each, and the terminator.
    char hex[33];
    MD5Digest::ToHex(digest, hex);
    Line("MD5(Emberhold)", hex);

    ThreadRecord* worker = nullptr;
    char sentence[] = "one allocator to serve them all";
    // The wait must come before the result is read, and the release after the last use of the
    // record, whose name is printed too. If either call fails, the line is left out and the exit
    // code is unaffected.
    if (Thread::Create(CountWords, sentence, &worker, "demo worker", 0, 0) && Thread::Wait(worker)) {
        String::Format(text, sizeof text, "counted %u words on \"%s\"", worker->result, worker->name);
        Line("thread", text);
        Thread::Release(worker);
    }

    // A block through the compression dispatch and back.
    const uint32_t size = 4096;
    auto* plain = static_cast<uint8_t*>(VM_ALLOC(size, "demo plain"));
    // The ten-character pattern repeats 409 times, then its first six characters fill the block;
    // the literal's terminator is never copied.
    for (uint32_t i = 0; i < size; ++i)
        plain[i] = uint8_t("Emberhold "[i % 10]);
    auto* packed = static_cast<uint8_t*>(VM_ALLOC(size, "demo packed"));
    auto* back = static_cast<uint8_t*>(VM_ALLOC(size, "demo back"));
    CompressionPair methods[] = {{CompressionMethod::Zlib, 0}, {CompressionMethod::Bzip2, 0},
                                 {CompressionMethod::LZMA, 0}};
    // backLength goes in as the room in back and is compared with size afterwards.
    uint32_t packedLength = 0, backLength = size;
    bool done = false;
    // Each step runs only if the one before succeeded, so the bytes are compared only once the
    // lengths agree.
    bool ok = System_TComp::Compress(packed, &packedLength, &done, plain, size, 3, methods) &&
              System_TComp::Decompress(packedLength, packed, &backLength, back) && backLength == size &&
              std::memcmp(plain, back, size) == 0;
    String::Format(text, sizeof text, "%u bytes -> %u (method 0x%02x), round trip %s", size, packedLength,
                   packed[0], ok ? "ok" : "FAILED");
    Line("compression", text);
    VM_FREE(plain);
    VM_FREE(packed);
    VM_FREE(back);

    Debug::SetError("demo: nothing is wrong", 8, 0);
    ErrorChainEntry* chain = Debug::GetErrorChain();
    Line("error chain", chain ? chain->message : "(empty)");
    // Only the compression round trip decides the exit code.
    return ok ? 0 : 1;
}
