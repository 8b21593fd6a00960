#!/usr/bin/env bash
# tools/path-calls on an object of its own, then on the build:
#
#   PathCallsTest.sh TOP BUILD WORK CXX
#
# The small tree's source plants calls by path in many spellings (through a
# macro, a pointer, a qualified name, a name looked up at run time and one
# held in a table, the C runtime's, std::filesystem's, a file stream), calls
# that rename by a handle, save a hive, redirect a drive, set the current
# folder, or open through a linked library, and a caller of a function the
# list passes on to its callers; CXX compiles it as the build compiles the
# program. The check must name each of them, and an entry that no use
# matches, and pass over what the list allows, the checked calls, the file
# layer's own calls of its entry points and the tests; an object built
# without a section for each function is refused. Then the build itself
# must pass: every use by path in the program's objects is listed with its
# reason.
set -uo pipefail
top=$1 build=$2 work=$3 cxx=$4
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

rm -rf "$work"; mkdir -p "$work/top/Installer/Source" "$work/top/core/Source/System/File" "$work/top/tools"
cat >"$work/top/Installer/Source/Planted.cpp" <<'EOF'
#include <direct.h>
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

extern "C" void* gzopen_w(const wchar_t* path, const char* mode);
extern "C" void* BZ2_bzopen(const char* path, const char* mode);

namespace Vardmoor {
struct FileHandle;
namespace File {
bool Delete(const char* path);
bool SetWorkingDirectory(const char* path);
bool OpenWithoutLinks(const char* base, const char* path, unsigned flags, FileHandle** file);
}  // namespace File
}  // namespace Vardmoor

#define GONE(path) ::DeleteFileW(path)

void Spelled(const wchar_t* wide, const char* path)
{
    GONE(wide);
    ::CreateFileW(wide, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    auto move = &MoveFileExW;
    move(wide, wide, 0);
    Vardmoor::File::Delete(path);
    _wrename(wide, wide);
    _wremove(wide);
    if (std::FILE* file = std::fopen(path, "w"))
        std::fclose(file);
    std::filesystem::remove_all(path);
    std::ofstream stream(path);
    using Remove = BOOL(WINAPI*)(LPCWSTR);
    reinterpret_cast<Remove>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"),
                                                                    "DeleteFileW")))(wide);
}

void Redirected(const wchar_t* wide, const char* path, HANDLE file, HKEY key, FILE_RENAME_INFO* rename)
{
    SetFileInformationByHandle(file, FileRenameInfo, rename, sizeof *rename);
    RegSaveKeyW(key, wide, nullptr);
    DefineDosDeviceW(0, L"Q:", wide);
    _wchdir(wide);
    Vardmoor::File::SetWorkingDirectory(path);
    gzopen_w(wide, "wb");
    BZ2_bzopen(path, "wb");
}

namespace {
struct Named {
    const char* name;
};
constexpr Named Looked[] = {{"NtSetInformationFile"}, {"GetFileAttributesW"}};
}  // namespace

void* LooksUp(int i) { return reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), Looked[i].name)); }

namespace {
__attribute__((noinline)) bool Wrapped(const char* path) { return Vardmoor::File::Delete(path); }
}  // namespace

bool Caller(const char* path) { return Wrapped(path); }
bool Allowed(const char* path) { return std::remove(path) == 0; }
bool Checked(const char* path) { return Vardmoor::File::OpenWithoutLinks(path, path, 0, nullptr); }
EOF
cat >"$work/top/core/Source/System/File/Own.cpp" <<'EOF'
#include <windows.h>
namespace Vardmoor::File {
bool Delete(const char* path);
bool Remove(const char* path) { return Delete(path); }
bool Make(const wchar_t* path) { return CreateDirectoryW(path, nullptr); }
}  // namespace Vardmoor::File
EOF
printf '#include <cstdio>\nvoid T() { std::remove("x"); }\n' >"$work/top/Installer/Source/PlantedTest.cpp"
cat >"$work/top/tools/path-calls.list" <<'EOF'
# a comment
Installer/Source/Planted.cpp | (anonymous namespace)::Wrapped(char const*) | File::Delete(char const*) | callers: a planted function that deletes what its callers name
Installer/Source/Planted.cpp | Allowed(char const*) | remove | a planted use
Installer/Source/Planted.cpp | Gone() | CreateFileW | an entry whose use is gone
EOF
for source in Installer/Source/Planted.cpp core/Source/System/File/Own.cpp Installer/Source/PlantedTest.cpp; do
  library=${source%%/*}
  object=$work/build/$library/CMakeFiles/planted.dir/${source#*/}.obj
  mkdir -p "$(dirname "$object")"
  "$cxx" -std=c++20 -O2 -ffunction-sections -c "$work/top/$source" -o "$object" || fail "$source does not compile"
done
code=0
out=$(python3 "$top/tools/path-calls" "$work/top" "$work/build" 2>&1) || code=$?
printf '%s\n' "$out" | grep -v '^    ' | sed 's/^/   /'
[ "$code" = 1 ] || fail "the planted calls: exit code $code, not 1"
for call in DeleteFileW CreateFileW MoveFileExW 'File::Delete(char const\*)' _wrename _wremove fopen \
            'std::filesystem::remove_all(std::filesystem::__cxx11::path const&)' \
            'std::basic_filebuf<char, std::char_traits<char> >::open(char const\*, std::_Ios_Openmode)' \
            GetProcAddress; do
  printf '%s\n' "$out" | grep -qx "Installer/Source/Planted.cpp: Spelled(wchar_t const\*, char const\*) calls $call, .*" ||
    fail "the planted $call not named"
done
for call in SetFileInformationByHandle RegSaveKeyW DefineDosDeviceW _wchdir 'File::SetWorkingDirectory(char const\*)' \
            gzopen_w BZ2_bzopen; do
  printf '%s\n' "$out" |
    grep -qx "Installer/Source/Planted.cpp: Redirected(wchar_t const\*, char const\*, void\*, HKEY__\*, _FILE_RENAME_INFO\*) calls $call, .*" ||
    fail "the planted $call not named"
done
printf '%s\n' "$out" | grep -q '^Installer/Source/Planted.cpp: (anonymous namespace)::Looked calls NtSetInformationFile, ' ||
  fail "a call's name held as text for GetProcAddress not named"
printf '%s\n' "$out" | grep -q '^Installer/Source/Planted.cpp: Caller(char const\*) calls (anonymous namespace)::Wrapped(char const\*), ' ||
  fail "the caller of a function passed on to its callers not named"
printf '%s\n' "$out" | grep -q '^core/Source/System/File/Own.cpp: File::Make(wchar_t const\*) calls CreateDirectoryW, ' ||
  fail "the file layer's own call of the system not named"
printf '%s\n' "$out" | grep -q 'path-calls.list:4: Installer/Source/Planted.cpp: Gone() no longer calls CreateFileW' ||
  fail "the stale entry not named"
[ "$(printf '%s\n' "$out" | grep -c ' calls .*, which goes by path')" = 21 ] || fail "not exactly the 21 planted uses named"
printf '%s\n' "$out" | grep -q 'Allowed\|Checked\|Wrapped(char const\*) calls\|File::Remove\|PlantedTest' &&
  fail "an allowed use, a checked call, the file layer's entry point or a test named"

# Without a section for each function a call within the object would not
# show: such an object is refused.
mkdir -p "$work/plain/Installer/CMakeFiles/planted.dir/Source"
"$cxx" -std=c++20 -O2 -c "$work/top/Installer/Source/Planted.cpp" \
  -o "$work/plain/Installer/CMakeFiles/planted.dir/Source/Planted.cpp.obj" || fail "Planted.cpp does not compile"
plain=$(python3 "$top/tools/path-calls" "$work/top" "$work/plain" 2>&1)
printf '%s\n' "$plain" | grep -q 'build it with -ffunction-sections' ||
  fail "an object without a section for each function not refused"

echo "== the build"
python3 "$top/tools/path-calls" "$top" "$build" | sed 's/^/   /'
[ "${PIPESTATUS[0]}" = 0 ] || fail "the program's objects use calls by path the list does not allow"

[ "$failures" = 0 ] && echo "path calls: passed" || echo "path calls: $failures failure(s)"
exit $((failures > 0))
