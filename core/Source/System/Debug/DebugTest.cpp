/*
 * Exercises the error record and chain, the standard-error output and the crash helpers. Where a
 * test needs an untouched per-thread record, its body runs on a new thread that is waited for.
 * Calls that end the process run in a child process instead: the constructor of g_children picks
 * the child's role and does the work before the tests start, while the parent compares exit code
 * and captured text. The crash tests use hand-made exception data, so nothing really faults.
 */
#include "System/Debug/Debug.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "System/Thread/Thread.h"
#include "TestSupport/TestSupport.h"

using namespace Vardmoor;

namespace {

// Runs the body on a new library thread, which starts with no error record.
void OnFreshThread(std::function<void()> body)
{
    ThreadRecord* record = nullptr;
    // Only the address of body is passed, which holds because the Wait below keeps this frame
    // alive until the thread has finished. A failed assertion returns from this helper alone, not
    // from the calling test.
    ASSERT_TRUE(Thread::Create(
        [](void* argument) -> uint32_t {
            (*static_cast<std::function<void()>*>(argument))();
            return 0;
        },
        &body, &record, "fresh", 0, 0));
    Thread::Wait(record);
    Thread::Release(record);
}

std::vector<const ErrorChainEntry*> Entries(const ErrorChainEntry* head)
{
    std::vector<const ErrorChainEntry*> entries;
    for (; head; head = head->older)
        entries.push_back(head);
    return entries;
}

// Builds the line PushError is expected to format: Line(0, 5, "a") gives "[0] err=5 text=a" and a
// line end.
std::string Line(int depth, int code, const std::string& message)
{
    return "[" + std::to_string(depth) + "] err=" + std::to_string(code) + " text=" + message + "\n";
}

// ---- Error record and chain ----

TEST(ErrorChain, SetErrorPushesOntoTheThreadsChainKeepingTheHead)
{
    OnFreshThread([] {
        EXPECT_EQ(Debug::GetErrorCode(), 0u);
        EXPECT_EQ(Debug::GetErrorChain(), nullptr);

        Debug::SetError("a", 5, 1);
        ErrorChainEntry* head = Debug::GetErrorChain();
        ASSERT_NE(head, nullptr);
        EXPECT_EQ(head->depth, 0);
        EXPECT_STREQ(head->text, "[0] err=5 text=a\n");
        EXPECT_STREQ(head->message, "a");
        EXPECT_EQ(head->code, 5u);
        EXPECT_EQ(head->value, 1u);
        EXPECT_EQ(head->older, nullptr);
        // Pushing leaves the record's code alone; it has its own setter.
        EXPECT_EQ(Debug::GetErrorCode(), 0u);
        Debug::SetErrorCode(5);
        EXPECT_EQ(Debug::GetErrorCode(), 5u);

        Debug::SetError("b", 6, 0);
        EXPECT_EQ(Debug::GetErrorChain(), head);  // the head keeps its address
        EXPECT_EQ(head->depth, 1);
        EXPECT_STREQ(head->text, "[1] err=6 text=b\n[0] err=5 text=a\n");
        ASSERT_NE(head->older, nullptr);
        EXPECT_STREQ(head->older->text, "[0] err=5 text=a\n");
        EXPECT_STREQ(head->older->message, "a");
        EXPECT_EQ(head->older->older, nullptr);
        EXPECT_EQ(Thread::GetErrorRecord()->chain, head);
    });
}

TEST(ErrorChain, KeepsSixteenEntriesAndEveryLine)
{
    ErrorChainEntry* head = nullptr;
    std::string expected;
    // Depths run from 0 to 16, so only the last push goes over the limit: it releases the entry of
    // m0, leaving depths 16 down to 1. The line of m0 stays in the head's text, since 17 short
    // lines are far below MaxErrorText.
    for (int i = 0; i < 17; ++i) {
        std::string message = "m" + std::to_string(i);
        head = Debug::PushError(head, uint32_t(i), message.c_str(), 0);
        expected = Line(i, i, message) + expected;
    }
    std::vector<const ErrorChainEntry*> entries = Entries(head);
    ASSERT_EQ(entries.size(), 16u);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(entries[i]->depth, 16 - i);
    EXPECT_EQ(head->text, expected);
    EXPECT_STREQ(entries[15]->message, "m1");
    Debug::FreeErrorChain(head);
}

TEST(ErrorChain, NullMessageIsPushedAsEmpty)
{
    ErrorChainEntry* head = Debug::PushError(nullptr, 3, nullptr, 9);
    EXPECT_STREQ(head->text, "[0] err=3 text=\n");
    EXPECT_STREQ(head->message, "");
    EXPECT_EQ(head->value, 9u);
    Debug::FreeErrorChain(head);
}

TEST(ErrorChain, TextIsCappedAtALineEndDroppingTheOldestLines)
{
    ErrorChainEntry* head = nullptr;
    std::vector<std::string> lines;  // newest first
    const std::string filler(60, 'x');
    // A line with a three-digit depth takes 78 bytes. The cap leaves 8191 for text, so 105 lines
    // fit, 8190 bytes with depths 299 down to 195, and the loop below breaks on the next one.
    for (int i = 0; i < 300; ++i) {
        head = Debug::PushError(head, 1, filler.c_str(), 0);
        lines.insert(lines.begin(), Line(i, 1, filler));
    }
    std::string expected;
    for (const std::string& line : lines) {
        if (expected.size() + line.size() > Debug::MaxErrorText - 1)
            break;
        expected += line;
    }
    EXPECT_EQ(head->text, expected);
    EXPECT_LT(expected.size(), Debug::MaxErrorText);
    EXPECT_EQ(Entries(head).size(), 16u);
    Debug::FreeErrorChain(head);

    // One line longer than the cap is cut, still ending its line; the
    // message itself is kept whole.
    const std::string huge(10000, 'y');
    // The prefix takes 15 bytes and there is no line end within the first 8191, so the text is cut
    // there and its last byte overwritten: 15 bytes of prefix, 8175 of y and the line end.
    head = Debug::PushError(nullptr, 2, huge.c_str(), 0);
    size_t length = strlen(head->text);
    EXPECT_EQ(length, Debug::MaxErrorText - 1);
    EXPECT_EQ(head->text[length - 1], '\n');
    EXPECT_EQ(std::string(head->text, 16), "[0] err=2 text=y");
    EXPECT_EQ(head->message, huge);
    Debug::FreeErrorChain(head);
}

TEST(ErrorChain, ReplacingAndSearchingTheChain)
{
    OnFreshThread([] {
        Debug::SetError("first", 4, 21);
        // Built on a null head, this chain belongs to the test until SetErrorChain hands it to the
        // thread's record; ClearErrorChain then frees it, so the test must not.
        ErrorChainEntry* own = Debug::PushError(nullptr, 8, "own", 4);
        EXPECT_TRUE(Debug::ChainHasValue(Debug::GetErrorChain(), 21));
        EXPECT_FALSE(Debug::ChainHasValue(own, 21));
        EXPECT_FALSE(Debug::ChainHasValue(nullptr, 0));

        Debug::SetErrorChain(own);  // the old chain is freed
        EXPECT_EQ(Debug::GetErrorChain(), own);
        Debug::SetErrorChain(own);  // the same chain stays
        EXPECT_STREQ(Debug::GetErrorChain()->text, "[0] err=8 text=own\n");
        Debug::ClearErrorChain();
        EXPECT_EQ(Debug::GetErrorChain(), nullptr);
    });
}

TEST(ErrorChain, ThreadShutdownOfTheRecordLeavesAFreshOneForLaterFailures)
{
    OnFreshThread([] {
        Debug::SetError("before", 4, 1);
        Debug::SetErrorCode(4);
        // Destroys this thread's record, chain included, while the thread still runs. The next
        // call that asks for the record creates a zeroed one, which is why the later error starts
        // again at depth 0.
        ThreadLocalStorage::RunDestructors();
        // A failure reported after the thread's values were destroyed (a
        // failing close in a later shutdown) gets a new record.
        EXPECT_EQ(Debug::GetErrorChain(), nullptr);
        EXPECT_EQ(Debug::GetErrorCode(), 0u);
        Debug::SetError("after", 6, 1);
        EXPECT_STREQ(Debug::GetErrorChain()->text, "[0] err=6 text=after\n");
    });
}

// The text is a copy because the chain is freed with the thread's record; -1 tells a count never
// taken from a real 0.
struct ForeignReport {
    std::string text;
    int entries = -1;
};

DWORD WINAPI FailOnRawThread(void* argument)
{
    auto* report = static_cast<ForeignReport*>(argument);
    Debug::SetError("HTTP request failed", 4, 1);
    Debug::SetError("again", 4, 1);
    report->text = Debug::GetErrorChain()->text;
    report->entries = ThreadLocalStorage::CountForeignEntries();
    return 0;
}

TEST(ErrorChain, RawThreadsRecordIsReleasedByItsWatcher)
{
    int records = Thread::CountRecords();
    ForeignReport report;
    HANDLE thread = CreateThread(nullptr, 0, FailOnRawThread, &report, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    EXPECT_EQ(report.text, "[1] err=4 text=again\n[0] err=4 text=HTTP request failed\n");
    EXPECT_EQ(report.entries, 1);  // the record, chain and all
    // The watcher ends once it has destroyed the record.
    for (int i = 0; i < 30000 && Thread::CountRecords() != records; ++i)
        Sleep(1);
    // The loop above also ends after 30000 sleeps, so a record that is never released fails here
    // and does not hang the run.
    EXPECT_EQ(Thread::CountRecords(), records);
    EXPECT_EQ(ThreadLocalStorage::CountForeignEntries(), 0);
}

TEST(ReadRetryFlag, IsPerThreadAndStartsClear)
{
    uint8_t* mine = Thread::GetReadRetryFlag();
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(Thread::GetReadRetryFlag(), mine);
    *mine = 1;
    // This thread's byte is set first, so a shared byte would read 1 over there. Both bytes exist
    // at once, as this thread waits, so different addresses do mean different bytes.
    OnFreshThread([mine] {
        uint8_t* theirs = Thread::GetReadRetryFlag();
        EXPECT_NE(theirs, mine);
        EXPECT_EQ(*theirs, 0);
    });
    *mine = 0;
}

// ---- Output and the fatal path ----

std::string g_formatted;
void Keep(const char* text) { g_formatted = text; }

TEST(FormatToCallback, FormatsIntoFourKilobytes)
{
    Debug::FormatToCallback(Keep, "%s=%d", "count", 5);
    EXPECT_EQ(g_formatted, "count=5");
    Debug::FormatToCallback(Keep, nullptr);
    EXPECT_EQ(g_formatted, "");
    // Of the 4096 bytes one goes to the terminator, so 4095 of the 5000 characters arrive.
    std::string wide(5000, 'w');
    Debug::FormatToCallback(Keep, "%s", wide.c_str());
    EXPECT_EQ(g_formatted, wide.substr(0, 4095));
}

TEST(Debug, BreakWithoutADebuggerReturns)
{
    // Returning at all is the check. Under an attached debugger the run stops here instead.
    Debug::Break();
    SUCCEED();
}

// In a process with no matching role the constructor does nothing. Each role must end the process
// itself, or the child would go on into main.
struct Children {
    Children()
    {
        if (TestSupport::IsChild("fatal"))
            Debug::FatalError("Fatal: the disk is gone");
        if (TestSupport::IsChild("stderr")) {
            Debug::WriteStderr(nullptr);
            Debug::WriteStderr("one ");
            Debug::WriteStderr("two");
            exit(0);
        }
        if (TestSupport::IsChild("buffered-exit") || TestSupport::IsChild("buffered-fatal")
            || TestSupport::IsChild("buffered-late")) {
            // Runs after the buffer's own exit handler, as a module shutdown does.
            if (TestSupport::IsChild("buffered-late"))
                atexit([] { Debug::WriteStderr("late\n"); });
            // Registers its flush with atexit at the first call. Handlers run in reverse order, so
            // the one registered above for buffered-late runs after that flush and finds buffering
            // switched off.
            Debug::BufferStderr();
            for (const std::string& piece : BufferedPieces())
                Debug::WriteStderr(piece.c_str());
            // abort runs no exit handlers, so the buffered pieces reach the parent only because
            // FatalError flushes them itself.
            if (TestSupport::IsChild("buffered-fatal"))
                Debug::FatalError("Fatal: the disk is gone");
            exit(0);
        }
    }
    // Lines around the buffer's size and one larger than it, so that they
    // meet a full buffer, an empty one and the way past it.
    static std::vector<std::string> BufferedPieces()
    {
        std::vector<std::string> pieces;
        // These lines come to 90390 bytes, more than the 65536 of the buffer, so it fills and is
        // written once on the way. The long piece of 70001 bytes then flushes the rest and goes
        // straight to the handle, and the last one lands in an empty buffer.
        for (int i = 0; i < 3000; ++i)
            pieces.push_back("line " + std::to_string(i) + " " + std::string(size_t(i % 40), 'x') + "\n");
        pieces.push_back(std::string(70000, 'L') + "\n");
        pieces.push_back("last\n");
        return pieces;
    }
} g_children;

TEST(Debug, FatalErrorWritesItsMessageAndAborts)
{
    TestSupport::ChildOutcome outcome = TestSupport::RunChild("fatal");
    ASSERT_TRUE(outcome.started);
    // The Microsoft C runtime ends the process with code 3 on abort.
    EXPECT_EQ(outcome.exitCode, 3u);
    EXPECT_EQ(outcome.errorText, "Fatal: the disk is gone");
}

TEST(Debug, WriteStderrAddsNoLineEnd)
{
    TestSupport::ChildOutcome outcome = TestSupport::RunChild("stderr");
    ASSERT_TRUE(outcome.started);
    EXPECT_EQ(outcome.exitCode, 0u);
    EXPECT_EQ(outcome.errorText, "one two");
}

TEST(Debug, BufferedStderrKeepsEveryLineInOrderAtExitAfterItAndBeforeAFatalMessage)
{
    std::string expected;
    for (const std::string& piece : Children::BufferedPieces())
        expected += piece;
    const struct {
        const char* child;
        uint32_t exitCode;
        std::string text;
    } cases[] = {
        {"buffered-exit", 0, expected},
        {"buffered-fatal", 3, expected + "Fatal: the disk is gone"},
        {"buffered-late", 0, expected + "late\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.child);
        TestSupport::ChildOutcome outcome = TestSupport::RunChild(c.child);
        ASSERT_TRUE(outcome.started);
        EXPECT_EQ(outcome.exitCode, c.exitCode);
        EXPECT_EQ(outcome.errorText.size(), c.text.size());
        // A plain comparison keeps a mismatch from printing both texts, each over 160000 bytes
        // long.
        EXPECT_TRUE(outcome.errorText == c.text);
    }
}

// ---- Crash support ----

TEST(Crash, ClassifiesExceptionCodes)
{
    // Neighbouring codes fall into different kinds: 0xC0000093 is floating point, 0xC0000094
    // integer divide and 0xC0000095 other, so the kind cannot be told from a range of codes.
    const struct {
        uint32_t code;
        int kind;
    } cases[] = {
        {0xC0000005, Debug::CrashKind::MemoryAccess},       {0xC0000006, Debug::CrashKind::MemoryAccess},
        {0x80000002, Debug::CrashKind::MemoryAccess},       {0xC000001D, Debug::CrashKind::IllegalInstruction},
        {0xC0000096, Debug::CrashKind::IllegalInstruction}, {0xC0000094, Debug::CrashKind::IntegerDivide},
        {0xC000008C, Debug::CrashKind::Other},              {0xC000008D, Debug::CrashKind::FloatingPoint},
        {0xC0000090, Debug::CrashKind::FloatingPoint},      {0xC0000093, Debug::CrashKind::FloatingPoint},
        {0xC0000095, Debug::CrashKind::Other},              {0x80000003, Debug::CrashKind::Other},
        {0, Debug::CrashKind::Other},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Debug::ClassifyException(c.code), c.kind) << std::hex << c.code;
}

struct CrashSeen {
    int kind = 0;
    uint32_t code = 0;
    void* address = nullptr;
    Debug::CrashRegisters registers{};
};
CrashSeen g_crash;

void NoteCrash(int kind, uint32_t code, void* address, Debug::CrashRegisters* registers)
{
    g_crash.kind = kind;
    g_crash.code = code;
    g_crash.address = address;
    g_crash.registers = *registers;
}

TEST(Crash, FilterHandsTheRegistersToTheCallback)
{
    EXCEPTION_RECORD record{};
    record.ExceptionCode = 0xC0000094;
    record.ExceptionAddress = reinterpret_cast<void*>(0x401234);
    CONTEXT context{};
    // Eight different values, so that a register copied from the wrong place can show.
    context.Eax = 1, context.Ebx = 2, context.Ecx = 3, context.Edx = 4, context.Esi = 5;
    context.Edi = 6, context.Ebp = 7, context.Esp = 8, context.Eip = 0x401234, context.EFlags = 0x246;
    // One mark at the start of the save area and one on the last register byte, so a copy that
    // stops short of either fails the memcmp below.
    context.FloatSave.ControlWord = 0x27F;
    context.FloatSave.RegisterArea[79] = 0xAB;
    EXCEPTION_POINTERS pointers{&record, &context};

    EXPECT_EQ(Debug::ExceptionFilter(&pointers), EXCEPTION_EXECUTE_HANDLER);  // no callback yet
    Debug::SetCrashCallback(NoteCrash);
    EXPECT_EQ(Debug::ExceptionFilter(&pointers), EXCEPTION_EXECUTE_HANDLER);
    Debug::SetCrashCallback(nullptr);

    EXPECT_EQ(g_crash.kind, Debug::CrashKind::IntegerDivide);
    EXPECT_EQ(g_crash.code, 0xC0000094u);
    EXPECT_EQ(g_crash.address, record.ExceptionAddress);
    const Debug::CrashRegisters& r = g_crash.registers;
    EXPECT_EQ(r.pointers, &pointers);
    // The values 1 to 8 add up to 36, which covers all eight at once. A swap of two would leave
    // the sum alone, so ebx and esp are also checked by themselves.
    EXPECT_EQ(r.eax + r.ebx + r.ecx + r.edx + r.esi + r.edi + r.ebp + r.esp, 36u);
    EXPECT_EQ(r.ebx, 2u);
    EXPECT_EQ(r.esp, 8u);
    EXPECT_EQ(r.eip, 0x401234u);
    EXPECT_EQ(r.eflags, 0x246u);
    EXPECT_EQ(memcmp(r.floatSave, &context.FloatSave, sizeof r.floatSave), 0);
}

// The user streams of a minidump file, by type. (Wine adds a stream of its
// own, 0xFFF0.)
std::vector<std::pair<uint32_t, std::string>> UserStreams(const std::string& dump)
{
    std::vector<std::pair<uint32_t, std::string>> streams;
    // Gives 0 when the four bytes do not fit, so a dump too short for its header counts no
    // streams.
    auto word = [&](size_t at) {
        uint32_t value = 0;
        if (at + 4 <= dump.size())
            memcpy(&value, dump.data() + at, 4);
        return value;
    };
    // The minidump header holds the number of streams at offset 8 and the file offset of their
    // directory at 12. A directory entry is 12 bytes: type, size and offset of the data.
    uint32_t count = word(8), directory = word(12);
    for (uint32_t i = 0; i < count; ++i) {
        size_t at = directory + 12 * size_t(i);
        uint32_t type = word(at), size = word(at + 4), rva = word(at + 8);
        if (type >= 4096 && type < 4096 + 16 && rva + size_t(size) <= dump.size())
            streams.emplace_back(type, dump.substr(rva, size));
    }
    std::sort(streams.begin(), streams.end());
    return streams;
}

TEST(Crash, MiniDumpCarriesTheUserTexts)
{
    char folder[MAX_PATH];
    ASSERT_GT(GetTempPathA(MAX_PATH, folder), 0u);
    std::string path = std::string(folder) + "vardmoor-debug-test.dmp";
    // The null takes no stream number: the second note becomes 4097, not 4098, though the count
    // passed is 3.
    const char* texts[] = {"first note", nullptr, "second note"};
    Debug::MiniDumpRequest request{path.c_str(), nullptr, GetCurrentThreadId(), false, 3, texts};

    ThreadRecord* record = nullptr;
    ASSERT_TRUE(Thread::Create(Debug::WriteMiniDump, &request, &record, "dump", 0, 0));
    // The request lives on this stack and its result is written by the other thread, so neither
    // may be touched before this wait ends.
    Thread::Wait(record);
    Thread::Release(record);
    ASSERT_TRUE(request.result);

    std::string dump;
    if (FILE* file = fopen(path.c_str(), "rb")) {
        char buffer[65536];
        size_t got;
        while ((got = fread(buffer, 1, sizeof buffer, file)) > 0)
            dump.append(buffer, got);
        fclose(file);
    }
    // Removed before the checks below, so a failing one leaves no file behind.
    remove(path.c_str());
    ASSERT_GE(dump.size(), 32u);
    EXPECT_EQ(dump.substr(0, 4), "MDMP");
    auto streams = UserStreams(dump);
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0].first, 4096u);
    EXPECT_EQ(streams[0].second, std::string("first note", 11));  // with its terminator
    EXPECT_EQ(streams[1].first, 4097u);
    EXPECT_EQ(streams[1].second, std::string("second note", 12));
}

}  // namespace
