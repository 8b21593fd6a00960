// install-floor: what any installer must do for a payload under the same
// Wine, the floor bench/install.sh sets the install against. From an
// uncompressed tar read front to back through one handle: every folder is
// made at its name; every file is created under a temporary name beside its
// own, written in pieces of 512 KiB (the installer's copy unit), closed and
// moved to its name. Plain Win32 calls, no file stack, no checks beyond the
// calls' own results.
//
//   install-floor <tar> <destination folder>
//
// Prints "files N folders M bytes B"; exit code 0 when every entry was made,
// 1 at the first failure (named), 2 on bad arguments.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr DWORD Piece = 512 * 1024;

std::wstring Wide(const std::string& text)
{
    int length = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    std::wstring wide(size_t(length > 0 ? length : 1), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, wide.data(), length);
    wide.resize(wcslen(wide.c_str()));
    return wide;
}

struct Reader {
    HANDLE handle;
    bool Read(void* buffer, DWORD length)
    {
        DWORD done = 0;
        return ReadFile(handle, buffer, length, &done, nullptr) && done == length;
    }
    bool Skip(LONGLONG length)
    {
        LARGE_INTEGER by;
        by.QuadPart = length;
        return SetFilePointerEx(handle, by, nullptr, FILE_CURRENT) != 0;
    }
};

uint64_t Octal(const char* field, size_t size)
{
    uint64_t value = 0;
    for (size_t i = 0; i < size && field[i] >= '0' && field[i] <= '7'; ++i)
        value = value * 8 + uint64_t(field[i] - '0');
    return value;
}

bool Fail(const char* what, const std::string& name)
{
    std::printf("failed: %s %s (error %lu)\n", what, name.c_str(), GetLastError());
    return false;
}

bool WriteFileAt(Reader& tar, const std::wstring& path, uint64_t size, std::vector<char>& buffer,
                 const std::string& name)
{
    std::wstring temporary = path + L".temp";
    HANDLE out = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE)
        return Fail("create", name);
    for (uint64_t left = size; left > 0;) {
        DWORD piece = DWORD(left < Piece ? left : Piece), done = 0;
        if (!tar.Read(buffer.data(), piece) || !WriteFile(out, buffer.data(), piece, &done, nullptr) || done != piece) {
            CloseHandle(out);
            return Fail("write", name);
        }
        left -= piece;
    }
    if (!CloseHandle(out))
        return Fail("close", name);
    if (!MoveFileW(temporary.c_str(), path.c_str()))
        return Fail("move", name);
    // The tar's records are whole blocks of 512.
    return size % 512 == 0 || tar.Skip(LONGLONG(512 - size % 512));
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::printf("usage: install-floor <tar> <destination folder>\n");
        return 2;
    }
    Reader tar{CreateFileW(Wide(argv[1]).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_FLAG_SEQUENTIAL_SCAN, nullptr)};
    if (tar.handle == INVALID_HANDLE_VALUE)
        return Fail("open", argv[1]), 1;
    std::string destination = argv[2];
    std::vector<char> buffer(Piece);
    unsigned files = 0, folders = 0;
    uint64_t bytes = 0;
    std::string longName;
    for (;;) {
        char header[512];
        if (!tar.Read(header, sizeof header))
            return Fail("read", "header"), 1;
        if (header[0] == '\0')
            break;  // the end blocks
        uint64_t size = Octal(header + 124, 12);
        char type = header[156];
        std::string name;
        if (!longName.empty()) {
            name.swap(longName);
        } else {
            std::string prefix(header + 345, strnlen(header + 345, 155));
            name.assign(header, strnlen(header, 100));
            if (!prefix.empty())
                name = prefix + "/" + name;
        }
        if (type == 'L') {  // GNU: the next entry's long name
            longName.resize(size_t(size));
            if (!tar.Read(longName.data(), DWORD(size)) || !tar.Skip(LONGLONG((512 - size % 512) % 512)))
                return Fail("read", "long name"), 1;
            longName.resize(strnlen(longName.c_str(), longName.size()));
            continue;
        }
        while (!name.empty() && name.back() == '/')
            name.pop_back();
        std::string local = name;
        for (char& c : local)
            if (c == '/')
                c = '\\';
        std::wstring path = Wide(destination + "\\" + local);
        if (type == '5') {
            if (!CreateDirectoryW(path.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
                return Fail("folder", name), 1;
            ++folders;
        } else if (type == '0' || type == '\0') {
            if (!WriteFileAt(tar, path, size, buffer, name))
                return 1;
            ++files;
            bytes += size;
        } else if (!tar.Skip(LONGLONG((size + 511) / 512 * 512))) {
            return Fail("skip", name), 1;
        }
    }
    CloseHandle(tar.handle);
    std::printf("files %u folders %u bytes %llu\n", files, folders, static_cast<unsigned long long>(bytes));
    return 0;
}
