// Per-thread error records and error chains.
#include <cstring>

#include "System/Debug/Debug.h"
#include "System/Memory/Memory.h"
#include "System/String/String.h"
#include "System/Thread/Thread.h"

namespace Vardmoor {

namespace {

TlsSlot g_errorSlot;
TlsSlot g_readRetrySlot;
// Serves every thread when Windows has no TLS index left, so that callers
// never meet a null record.
ThreadErrorRecord g_fallbackRecord;
uint8_t g_fallbackReadRetry;

// The braces zero the code and the chain pointer.
void* NewErrorRecord() { return new ThreadErrorRecord{}; }

// The chain goes with the record: it is the thread's, and nothing else
// would free it.
void DeleteErrorRecord(void* value)
{
    auto* record = static_cast<ThreadErrorRecord*>(value);
    Debug::FreeErrorChain(record->chain);
    ThreadLocalStorage::DeleteValue(record);
}

void* NewReadRetryFlag() { return new uint8_t(0); }

// Copies exactly length bytes and adds the terminator, so text may be a longer string to be cut
// short, as PushError does after CapText. The caller owns the copy.
char* CopyText(const char* text, size_t length)
{
    auto* copy = static_cast<char*>(Memory::SimpleAllocate(uint32_t(length + 1)));
    memcpy(copy, text, length);
    copy[length] = 0;
    return copy;
}

// Keeps the newest lines, which come first, within MaxErrorText bytes.
size_t CapText(const char* text, size_t length)
{
    const size_t limit = Debug::MaxErrorText - 1;
    if (length <= limit)
        return length;
    // Looks back from the cap for the last line end and keeps it: with that at index 8000, the
    // result is 8001.
    for (size_t end = limit; end > 0; --end)
        if (text[end - 1] == '\n')
            return end;
    return limit;  // one line longer than the cap: cut inside it
}

// Frees this entry only; the older link is for the caller to save or follow first.
void FreeEntry(ErrorChainEntry* entry)
{
    Memory::SimpleFree(entry->text);
    Memory::SimpleFree(entry->message);
    Memory::SimpleFree(entry);
}

}  // namespace

namespace Thread {

ThreadErrorRecord* GetErrorRecord()
{
    void* record = ThreadLocalStorage::GetOrCreate(&g_errorSlot, NewErrorRecord, DeleteErrorRecord);
    return record ? static_cast<ThreadErrorRecord*>(record) : &g_fallbackRecord;
}

uint8_t* GetReadRetryFlag()
{
    void* flag = ThreadLocalStorage::GetOrCreate(&g_readRetrySlot, NewReadRetryFlag,
                                                 ThreadLocalStorage::DeleteValue);
    return flag ? static_cast<uint8_t*>(flag) : &g_fallbackReadRetry;
}

}  // namespace Thread

namespace Debug {

uint32_t GetErrorCode() { return Thread::GetErrorRecord()->code; }

void SetErrorCode(uint32_t code) { Thread::GetErrorRecord()->code = code; }

void SetError(const char* message, uint32_t code, uint32_t value)
{
    ThreadErrorRecord* record = Thread::GetErrorRecord();
    // The first push returns a new head that must be stored; later pushes return the one passed
    // in.
    record->chain = PushError(record->chain, code, message, value);
}

ErrorChainEntry* PushError(ErrorChainEntry* head, uint32_t code, const char* message, uint32_t value)
{
    if (!message)
        message = "";
    // Depth grows with each push, also after old entries are released, so it is not the number of
    // entries held.
    int32_t depth = head ? head->depth + 1 : 0;
    const char* older = head && head->text ? head->text : "";
    size_t messageLength = String::Length(message);
    // The 101 extra bytes cover the brackets and labels, two numbers of up to 11 characters and
    // the terminator. 1900 bytes of older text with a 47-byte message need exactly 2048 and stay
    // on the stack; one byte more takes the allocator.
    size_t size = String::Length(older) + messageLength + 101;

    char stackBuffer[2048];
    char* buffer = size <= sizeof stackBuffer ? stackBuffer
                                              : static_cast<char*>(Memory::SimpleAllocate(uint32_t(size)));
    String::Format(buffer, size, "[%d] err=%d text=%s\n%s", depth, int(code), message, older);
    size_t length = CapText(buffer, String::Length(buffer));
    char* text = CopyText(buffer, length);
    // True only when CapText found no line end, so the byte overwritten is inside the newest line.
    if (length && text[length - 1] != '\n' && length == MaxErrorText - 1)
        text[length - 1] = '\n';  // a cut line still ends its line
    if (buffer != stackBuffer)
        Memory::SimpleFree(buffer);

    auto* entry = static_cast<ErrorChainEntry*>(Memory::SimpleAllocate(sizeof(ErrorChainEntry)));
    ErrorChainEntry fresh{nullptr, depth, text, CopyText(message, messageLength), code, value};
    if (!head) {
        *entry = fresh;
        return entry;
    }
    // Whoever holds the head keeps seeing the newest entry.
    *entry = *head;
    // The old head's text and message pointers moved with the copy, so each string still has one
    // owner once the head is overwritten.
    fresh.older = entry;
    *head = fresh;

    // Depth 16 means 17 entries. From then on each push adds one entry and drops one; the walk
    // stops at the last but one, whose link has to be cut.
    if (head->depth >= MaxErrorEntries) {
        ErrorChainEntry* keep = head;
        while (keep->older && keep->older->older)
            keep = keep->older;
        FreeEntry(keep->older);
        keep->older = nullptr;
    }
    return head;
}

void FreeErrorChain(ErrorChainEntry* head)
{
    while (head) {
        ErrorChainEntry* older = head->older;
        FreeEntry(head);
        head = older;
    }
}

ErrorChainEntry* GetErrorChain() { return Thread::GetErrorRecord()->chain; }

void SetErrorChain(ErrorChainEntry* head)
{
    ThreadErrorRecord* record = Thread::GetErrorRecord();
    // Freeing the chain that is being set would leave the record pointing at released memory.
    if (record->chain != head)
        FreeErrorChain(record->chain);
    record->chain = head;
}

void ClearErrorChain() { SetErrorChain(nullptr); }

bool ChainHasValue(const ErrorChainEntry* head, uint32_t value)
{
    for (; head; head = head->older)
        if (head->value == value)
            return true;
    return false;
}

}  // namespace Debug
}  // namespace Vardmoor
