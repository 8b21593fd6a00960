// Process launching and watching, the process's arguments, the unique
// temporary folder and the pseudo-random generator.
#include "System/Process/Process.h"

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "System/File/File.h"
#include "System/String/String.h"
#include "System/Time/Time.h"

namespace Vardmoor {
namespace {

constexpr DWORD IdleWait = 10000;
constexpr UINT CompletionPeriod = 250;
constexpr int TempAttempts = 3;

// Watched processes and the thread timer that looks at them; both belong to
// the thread that launches and dispatches messages.
std::set<LaunchedProcess*> g_launched;
UINT_PTR g_timer = 0;

// The C runtime generator is seeded once at start-up.
struct SeedRuntimeGenerator {
    SeedRuntimeGenerator() { srand(unsigned(time(nullptr))); }
} g_seedRuntimeGenerator;

void CALLBACK CheckLaunchedProcesses(HWND, UINT, UINT_PTR, DWORD)
{
    std::vector<LaunchedProcess*> ended;
    for (LaunchedProcess* entry : g_launched)
        if (WaitForSingleObject(entry->process, 0) == WAIT_OBJECT_0)
            ended.push_back(entry);
    // Out of the set before the callbacks run: a callback may launch again.
    for (LaunchedProcess* entry : ended)
        g_launched.erase(entry);
    for (LaunchedProcess* entry : ended) {
        entry->callback(entry->userData);
        CloseHandle(entry->process);
        delete entry;
    }
    if (g_launched.empty() && g_timer) {
        KillTimer(nullptr, g_timer);
        g_timer = 0;
    }
}

void Append(std::vector<char>* line, const char* text)
{
    while (*text)
        line->push_back(*text++);
}

// The quoting the Windows parsers undo: backslashes are literal unless a
// quote follows, so a run of them before an escaped quote, or before the
// closing quote, is doubled.
void AppendArgument(std::vector<char>* line, const char* argument, size_t length)
{
    bool quote = length == 0;
    bool plain = true;
    for (size_t i = 0; i < length; ++i) {
        if (argument[i] == ' ' || argument[i] == '\t')
            quote = true;
        if (argument[i] == '"')
            plain = false;
    }
    if (!quote && plain) {
        line->insert(line->end(), argument, argument + length);
        return;
    }
    if (quote)
        line->push_back('"');
    size_t backslashes = 0;
    for (size_t i = 0; i < length; ++i) {
        char c = argument[i];
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            line->insert(line->end(), backslashes * 2 + 1, '\\');
        } else {
            line->insert(line->end(), backslashes, '\\');
        }
        backslashes = 0;
        line->push_back(c);
    }
    line->insert(line->end(), quote ? backslashes * 2 : backslashes, '\\');
    if (quote)
        line->push_back('"');
}

}  // namespace

void BuildCommandLine(const char* path, const char* arguments, std::vector<char>* line)
{
    line->clear();
    line->push_back('"');
    Append(line, path ? path : "");
    line->push_back('"');
    if (arguments) {
        const char* p = arguments;
        if (*p == '\n') {
            line->push_back(' ');
            AppendArgument(line, "", 0);
            while (*p == '\n')
                ++p;
        }
        while (*p) {
            const char* end = p;
            while (*end && *end != '\n')
                ++end;
            line->push_back(' ');
            AppendArgument(line, p, size_t(end - p));
            p = end;
            while (*p == '\n')
                ++p;
        }
    }
    line->push_back(0);
}

bool LaunchProcess(const char* path, const char* arguments, ProcessCallback callback, void* userData)
{
    if (!path)
        return false;
    std::vector<char> line;
    BuildCommandLine(path, arguments, &line);
    WideString widePath(path);
    WideString wideLine(line.data());
    // CreateProcessW may write into its command line.
    std::vector<wchar_t> commandLine(wideLine.Get(), wideLine.Get() + wcslen(wideLine) + 1);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION created = {};
    if (!CreateProcessW(widePath, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &created))
        return false;
    CloseHandle(created.hThread);
    if (!callback) {
        CloseHandle(created.hProcess);
        return true;
    }
    if (WaitForInputIdle(created.hProcess, IdleWait) != 0) {
        CloseHandle(created.hProcess);
        return false;
    }
    g_launched.insert(new LaunchedProcess{created.hProcess, callback, userData});
    if (!g_timer)
        g_timer = SetTimer(nullptr, 0, CompletionPeriod, CheckLaunchedProcesses);
    return true;
}

bool LaunchProgram(const char* path, ProcessCallback callback, void* userData)
{
    return LaunchProcess(path, nullptr, callback, userData);
}

int CountLaunchedProcesses() { return int(g_launched.size()); }

bool CreateUniqueTempDirectory(const char* name, char* buffer, uint32_t size)
{
    if (!buffer || size == 0)
        return false;
    buffer[0] = 0;
    char temp[MAX_PATH];
    if (!System::GetTempPath(temp))
        return false;
    char base[2 * MAX_PATH];
    if (!String::JoinPath(base, sizeof base, temp, "Vardmoor"))
        return false;
    File::MakeDirectory(base, true);
    for (int attempt = 0; attempt < TempAttempts; ++attempt) {
        char leaf[MAX_PATH];
        String::Format(leaf, sizeof leaf, "%s_%08X", name ? name : "Temp", Random::Next());
        char path[3 * MAX_PATH];
        if (!String::JoinPath(path, sizeof path, base, leaf) || String::Length(path) >= size)
            return false;
        // A folder left from an earlier run, or made by someone else, is not
        // ours to fill. Creating is the test: one made between a look and
        // the creation would be taken for ours.
        WideString wide(path);
        if (CreateDirectoryW(wide, nullptr)) {
            String::Copy(buffer, path, size);
            return true;
        }
        if (GetLastError() != ERROR_ALREADY_EXISTS)
            return false;
    }
    return false;
}

namespace {

// The rules of the shell's CommandLineToArgvW, which lives in a library
// (shell32) too costly to load at every start. The program name ends at
// its closing quote or at the first blank, with no escapes; then 2n
// backslashes before a quote give n and the quote opens or closes, 2n + 1
// give n and a literal quote, others stay as they are; inside quotes a
// doubled quote is a literal one and closes.
std::vector<std::wstring> SplitCommandLine(const wchar_t* p)
{
    std::vector<std::wstring> arguments(1);
    std::wstring& program = arguments[0];
    if (*p == L'"') {
        for (++p; *p && *p != L'"'; ++p)
            program += *p;
        if (*p)
            ++p;
    } else {
        for (; *p && *p != L' ' && *p != L'\t'; ++p)
            program += *p;
    }
    for (;;) {
        while (*p == L' ' || *p == L'\t')
            ++p;
        if (!*p)
            return arguments;
        std::wstring argument;
        bool quoted = false;
        while (*p && (quoted || (*p != L' ' && *p != L'\t'))) {
            if (*p == L'\\') {
                size_t count = 0;
                for (; *p == L'\\'; ++p)
                    ++count;
                if (*p != L'"') {
                    argument.append(count, L'\\');
                    continue;
                }
                argument.append(count / 2, L'\\');
                if (count % 2) {
                    argument += L'"';
                    ++p;
                }
                continue;
            }
            if (*p == L'"') {
                ++p;
                if (quoted && *p == L'"') {
                    argument += L'"';
                    ++p;
                    quoted = false;
                } else {
                    quoted = !quoted;
                }
                continue;
            }
            argument += *p++;
        }
        arguments.push_back(std::move(argument));
    }
}

}  // namespace

Utf8CommandLine::Utf8CommandLine() : Utf8CommandLine(GetCommandLineW()) {}

Utf8CommandLine::Utf8CommandLine(const wchar_t* line)
{
    std::vector<std::wstring> wide;
    if (line && *line) {
        wide = SplitCommandLine(line);
    } else {
        // As the shell does: an empty line names the program alone.
        wchar_t path[MAX_PATH + 1] = {};
        GetModuleFileNameW(nullptr, path, MAX_PATH);
        wide.emplace_back(path);
    }
    std::vector<size_t> offsets;
    constexpr int MaxBytes = 1023;
    for (const std::wstring& argument : wide) {
        char text[MaxBytes + 1];
        int written = 0;
        // A full target writes no terminator; what fits is kept.
        int result = String::ConvertUTF16ToUTF8(text, MaxBytes, argument.c_str(), -1, &written);
        if (result == 0 && written > 0)
            --written;  // the count included the terminator
        text[written] = 0;
        offsets.push_back(bytes_.size());
        bytes_.insert(bytes_.end(), text, text + written + 1);
    }
    for (size_t offset : offsets)
        arguments_.push_back(bytes_.data() + offset);
}

namespace Random {
namespace {
std::atomic<uint32_t> g_state{0};
std::atomic<bool> g_seeded{false};
}  // namespace

uint32_t Next()
{
    if (!g_seeded.load(std::memory_order_relaxed)) {
        g_state.store(uint32_t(Time::GetTickMilliseconds()), std::memory_order_relaxed);
        g_seeded.store(true, std::memory_order_relaxed);
    }
    uint32_t x1 = g_state.load(std::memory_order_relaxed) * 1103515245u + 12345u;
    uint32_t x2 = x1 * 1103515245u + 12345u;
    g_state.store(x2, std::memory_order_relaxed);
    return (x1 & 0xFFFF0000u) | (x2 >> 16);
}
}  // namespace Random

}  // namespace Vardmoor
