// Links under a folder others may change: the program runs elevated in
// folders users may write, so nothing it writes or removes there goes
// through a link. One walk by attributes (a request a part) and one way of
// resolving what the system reaches serve every check.
#include <winternl.h>

#include <algorithm>
#include <cwctype>
#include <map>
#include <vector>

#include "System/Debug/Debug.h"
#include "System/File/FileLocal.h"
#include "System/Lock/Lock.h"
#include "System/String/String.h"

namespace Vardmoor {

namespace {

// On every open under a folder others may change: a name there that has
// become a pipe's serves the program no more than its identity.
constexpr DWORD NoImpersonation = SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION;

bool IsSeparatorUnit(wchar_t unit) { return unit == L'\\' || unit == L'/'; }

// A "." or ".." part: the text alone does not say where it leads.
bool HasDotPart(const std::wstring& path)
{
    size_t start = 0;
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i < path.size() && !IsSeparatorUnit(path[i]))
            continue;
        size_t length = i - start;
        if ((length == 1 || length == 2) && path.compare(start, length, L"..", 0, length) == 0)
            return true;
        start = i + 1;
    }
    return false;
}

// "C:\..." or "\\server\...".
bool IsAbsolute(const std::wstring& path)
{
    return (path.size() >= 3 && path[1] == L':' && IsSeparatorUnit(path[2])) ||
           (path.size() >= 2 && IsSeparatorUnit(path[0]) && IsSeparatorUnit(path[1]));
}

// The full form of a relative or dotted path, from the text and the working
// folder alone (no request); empty when it cannot be made.
std::wstring FullPath(const std::wstring& path)
{
    std::vector<wchar_t> full(1024);
    DWORD length = GetFullPathNameW(path.c_str(), DWORD(full.size()), full.data(), nullptr);
    if (length >= full.size()) {
        full.resize(length + 1);
        length = GetFullPathNameW(path.c_str(), DWORD(full.size()), full.data(), nullptr);
    }
    if (length == 0 || length >= full.size())
        return std::wstring();
    return std::wstring(full.data(), length);
}

// Where path lies at or below base.
struct Below {
    std::wstring top;   // path's own spelling of base, no separator at its end ("C:" for a drive's root)
    std::wstring rest;  // the parts after base, separators collapsed, none at either end
};

// False when path does not lie at or below base (as names compare). Absolute
// texts without dot parts are taken as they are, which is what every caller
// in a run passes; others are made full first, so that a ".." never climbs
// out of base unseen.
bool SplitBelow(const char* base, const char* path, Below* below)
{
    WideString wideBase(base), widePath(path);
    std::wstring top = wideBase.Get(), text = widePath.Get();
    if (!IsAbsolute(top) || !IsAbsolute(text) || HasDotPart(top) || HasDotPart(text)) {
        top = FullPath(top);
        text = FullPath(text);
        if (top.empty() || text.empty() || HasDotPart(top) || HasDotPart(text))
            return false;
    }
    while (!top.empty() && IsSeparatorUnit(top.back()))
        top.pop_back();
    if (top.empty())
        return false;
    int matched = FileLocal::MatchNameUnits(text.c_str(), top.c_str());
    if (matched < 0 || (size_t(matched) < text.size() && !IsSeparatorUnit(text[size_t(matched)])))
        return false;  // "C:\Dest" is no prefix of "C:\Dest2"
    below->top = text.substr(0, size_t(matched));
    below->rest.clear();
    for (size_t i = size_t(matched); i < text.size(); ++i) {
        if (!IsSeparatorUnit(text[i]))
            below->rest += text[i];
        else if (!below->rest.empty() && below->rest.back() != L'\\')
            below->rest += L'\\';
    }
    if (!below->rest.empty() && below->rest.back() == L'\\')
        below->rest.pop_back();
    return true;
}

std::wstring Join(const std::wstring& top, const std::wstring& rest)
{
    if (rest.empty())
        return top.back() == L':' ? top + L'\\' : top;
    return top + L'\\' + rest;
}

// The first part on the way from top down to rest that is a reparse point
// by the attributes the file stack reports; the first part that does not
// exist ends the walk, as nothing lies below it. itemKind as HasLinkBelow
// gives it.
bool WalkFindsLink(const Below& below, uint32_t* itemKind = nullptr)
{
    uint32_t unused;
    if (!itemKind)
        itemKind = &unused;
    *itemKind = FileKind::NotAsked;
    std::wstring asked = below.top;
    for (size_t start = 0; start < below.rest.size();) {
        size_t end = below.rest.find(L'\\', start);
        if (end == std::wstring::npos)
            end = below.rest.size();
        asked += L'\\';
        asked.append(below.rest, start, end - start);
        start = end + 1;
        FileInfo info{};
        bool item = start >= below.rest.size();
        if (!File::GetFileInfo(FileLocal::Utf8Of(asked).c_str(), &info)) {
            if (item)
                *itemKind = FileKind::Missing;
            return false;
        }
        if (info.attributes & FileAttribute::ReparsePoint)
            return true;
        if (item)
            *itemKind = info.kind;
    }
    return false;
}

using FinalPathCall = DWORD(WINAPI*)(HANDLE, LPWSTR, DWORD, DWORD);

FinalPathCall FinalPathNames()
{
    return reinterpret_cast<FinalPathCall>(
        FileLocal::FindOptionalCall(FileLocal::OptionalCall::GetFinalPathNameByHandleW));
}

// The final path the system gives an open handle, without "\\?\" (and
// "\\?\UNC\" as "\\") or a separator at its end. Empty when it cannot be
// asked, as before Vista, which cannot ask it at all: there every link is a
// reparse point by its attributes (junctions and mount points; hard links
// aside), so the walk of the parts tells what the final path would.
std::wstring FinalPath(HANDLE handle)
{
    FinalPathCall call = FinalPathNames();
    if (!call)
        return std::wstring();
    std::vector<wchar_t> buffer(1024);
    DWORD length = call(handle, buffer.data(), DWORD(buffer.size()), FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length >= buffer.size()) {
        buffer.resize(length + 1);
        length = call(handle, buffer.data(), DWORD(buffer.size()), FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    }
    if (length == 0 || length >= buffer.size())
        return std::wstring();
    std::wstring path(buffer.data(), length);
    if (path.compare(0, 8, L"\\\\?\\UNC\\") == 0)
        path = L"\\" + path.substr(7);
    else if (path.compare(0, 4, L"\\\\?\\") == 0)
        path = path.substr(4);
    while (!path.empty() && IsSeparatorUnit(path.back()))
        path.pop_back();
    return path;
}

enum class Resolved { found, missing, unknown };

// Opening follows a link at the item itself too, so a link anywhere on the
// way shows as a path elsewhere. Attributes alone cannot tell: Wine reports
// a link to a file as a plain file.
Resolved Resolve(const std::wstring& path, std::wstring* resolved)
{
    HANDLE handle = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | NoImpersonation, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? Resolved::missing : Resolved::unknown;
    }
    *resolved = FinalPath(handle);
    CloseHandle(handle);
    return resolved->empty() ? Resolved::unknown : Resolved::found;
}

// A base folder as first resolved in this process: each check under it
// measures what the system reaches against that, so a base is opened and
// closed once, not for every item below it. A base swapped for a link
// since is still measured against the truth found first, and everything
// below it then leads elsewhere.
bool ResolveBase(const std::wstring& top, std::wstring* resolved)
{
    static Lock& lock = []() -> Lock& {
        static Lock made;
        made.Initialize();
        return made;
    }();
    static std::map<std::wstring, std::wstring> known;
    std::wstring key = top;
    for (wchar_t& unit : key)
        unit = wchar_t(towupper(unit));
    {
        LockHolder guard(lock);
        auto found = known.find(key);
        if (found != known.end()) {
            *resolved = found->second;
            return true;
        }
    }
    if (Resolve(Join(top, L""), resolved) != Resolved::found)
        return false;
    LockHolder guard(lock);
    known.emplace(key, *resolved);
    return true;
}

// The item the system reached, resolved, is base's resolved path followed by
// rest. resolvedBase as IsReachedWithoutLinks takes it.
bool LandsBelow(const Below& below, const std::wstring& rest, std::wstring item, std::string* resolvedBase)
{
    std::wstring start;
    if (resolvedBase && !resolvedBase->empty()) {
        WideString known(resolvedBase->c_str());
        start = known.Get();
        while (!start.empty() && IsSeparatorUnit(start.back()))
            start.pop_back();
    } else {
        if (!ResolveBase(below.top, &start))
            return false;
        if (resolvedBase)
            *resolvedBase = FileLocal::Utf8Of(start);
    }
    std::wstring expected = rest.empty() ? start : start + L'\\' + rest;
    return FileLocal::NameUnitsEqual(item.c_str(), expected.c_str());
}

// How many names the open file has; 0 when it cannot be asked. A second
// name (a hard link) may lie anywhere on the volume, and every link check
// passes by the name the file was opened at.
DWORD LinkCount(HANDLE handle)
{
    using InfoCall = BOOL(WINAPI*)(HANDLE, FILE_INFO_BY_HANDLE_CLASS, LPVOID, DWORD);
    // Under Wine a call on the open file; the older call asks the mount
    // manager too (about 0.3 ms).
    if (auto call = reinterpret_cast<InfoCall>(
            FileLocal::FindOptionalCall(FileLocal::OptionalCall::GetFileInformationByHandleEx))) {
        FILE_STANDARD_INFO standard{};
        if (call(handle, FileStandardInfo, &standard, sizeof standard))
            return standard.NumberOfLinks;
    }
    BY_HANDLE_FILE_INFORMATION information{};
    return GetFileInformationByHandle(handle, &information) ? information.nNumberOfLinks : 0;
}

// The open item's final path is below's path: a link anywhere on the way,
// or under Wine at the item, shows there. True before Vista, which cannot
// ask, and where the walk of the parts tells what the final path would.
bool LandsAtItself(const Below& below, HANDLE opened)
{
    if (!FinalPathNames())
        return true;
    std::wstring item = FinalPath(opened);
    return !item.empty() && LandsBelow(below, below.rest, item, nullptr);
}

enum class OpenFileCheck { itself, link, secondName };

// The open file is the item at below's path itself, with no other name.
// Where the final path cannot be read (before Vista) the walk of the parts
// is asked again now that the file is open.
OpenFileCheck CheckOpenFile(const Below& below, HANDLE opened)
{
    if (!(FinalPathNames() ? LandsAtItself(below, opened) : !WalkFindsLink(below)))
        return OpenFileCheck::link;
    return LinkCount(opened) == 1 ? OpenFileCheck::itself : OpenFileCheck::secondName;
}

using SetInfoCall = BOOL(WINAPI*)(HANDLE, FILE_INFO_BY_HANDLE_CLASS, LPVOID, DWORD);
struct IoStatus {
    union {
        LONG status;
        void* pointer;
    };
    ULONG_PTR information;
};
using NtSetCall = LONG(NTAPI*)(HANDLE, IoStatus*, void*, ULONG, int);

SetInfoCall SetInformation()
{
    return reinterpret_cast<SetInfoCall>(
        FileLocal::FindOptionalCall(FileLocal::OptionalCall::SetFileInformationByHandle));
}

NtSetCall NtSetInformation()
{
    return reinterpret_cast<NtSetCall>(FileLocal::FindOptionalCall(FileLocal::OptionalCall::NtSetInformationFile));
}

// Marks the open file for deletion: it goes, by the name it was opened at,
// when the handle closes. Every NT system can; Windows 9x cannot.
bool DeleteThroughHandle(HANDLE handle)
{
    if (SetInfoCall call = SetInformation()) {
        FILE_DISPOSITION_INFO disposition = {TRUE};
        return call(handle, FileDispositionInfo, &disposition, sizeof disposition) != FALSE;
    }
    constexpr int FileDispositionInformation = 13;
    IoStatus status{};
    BOOLEAN deleteFile = TRUE;
    NtSetCall call = NtSetInformation();
    return call && call(handle, &status, &deleteFile, sizeof deleteFile, FileDispositionInformation) >= 0;
}

void RefuseLink(const char* path, OpenFileCheck why = OpenFileCheck::link)
{
    char text[String::FormatBufferSize];
    String::Format(text, sizeof text,
                   why == OpenFileCheck::secondName
                       ? "The file has a second name, which may lie anywhere, and is never written through - %s"
                       : "A link leads elsewhere - %s",
                   path);
    Debug::SetErrorCode(ErrorCode::OpenCreateClose);
    Debug::SetError(text, ErrorCode::OpenCreateClose, 1);
}


// RefuseLink, and what a refused open below says it met.
ItemOutcome RefuseBelow(const char* path, OpenFileCheck why)
{
    RefuseLink(path, why);
    return why == OpenFileCheck::secondName ? ItemOutcome::other : ItemOutcome::elsewhere;
}

// ---- Items below a folder others may change ---------------------------------------

using NtQueryCall = LONG(NTAPI*)(HANDLE, IoStatus*, void*, ULONG, int);

NtQueryCall NtQuery(FileLocal::OptionalCall which)
{
    return reinterpret_cast<NtQueryCall>(FileLocal::FindOptionalCall(which));
}

// The drive ("C:") or share ("\\server\share") a full path lies on.
std::wstring VolumeRoot(const std::wstring& path)
{
    if (path.size() >= 2 && path[1] == L':')
        return path.substr(0, 2);
    size_t server = path.find(L'\\', 2);
    size_t share = server == std::wstring::npos ? server : path.find(L'\\', server + 1);
    return path.substr(0, share);
}

// FAT gives a file the index of its directory entry, which a rename changes:
// there the creation time, which a rename keeps, tells an item. Asked once
// a volume, from a handle on it (asking the volume by its root name makes
// Wine's mount manager complain on standard error).
bool IndexesFollowNames(HANDLE handle, const std::wstring& path)
{
    static Lock& lock = []() -> Lock& {
        static Lock made;
        made.Initialize();
        return made;
    }();
    static std::map<std::wstring, bool> known;
    const std::wstring root = VolumeRoot(path);
    {
        LockHolder guard(lock);
        auto found = known.find(root);
        if (found != known.end())
            return found->second;
    }
    bool follow = false;
    if (NtQueryCall call = NtQuery(FileLocal::OptionalCall::NtQueryVolumeInformationFile)) {
        struct {
            ULONG attributes;
            LONG longestName;
            ULONG nameBytes;
            WCHAR name[32];
        } fileSystem{};
        IoStatus status{};
        constexpr int FileFsAttributeInformation = 5;
        if (call(handle, &status, &fileSystem, sizeof fileSystem, FileFsAttributeInformation) >= 0) {
            std::wstring name(fileSystem.name, std::min<size_t>(fileSystem.nameBytes / 2, 32));
            follow = name.compare(0, 3, L"FAT") == 0 || name == L"exFAT";
        }
    } else {
        follow = true;  // Windows 9x: FAT only
    }
    LockHolder guard(lock);
    known[root] = follow;
    return follow;
}

// What the system tells of an open item. GetFileInformationByHandle would
// tell it in one call, but under Wine it also asks the mount manager (about
// 0.3 ms); Vista's calls answer from the handle alone.
bool DescribeHandle(HANDLE handle, WIN32_FILE_ATTRIBUTE_DATA* data)
{
    using InfoCall = BOOL(WINAPI*)(HANDLE, FILE_INFO_BY_HANDLE_CLASS, LPVOID, DWORD);
    if (auto call = reinterpret_cast<InfoCall>(
            FileLocal::FindOptionalCall(FileLocal::OptionalCall::GetFileInformationByHandleEx))) {
        FILE_BASIC_INFO basic;
        FILE_STANDARD_INFO standard;
        if (call(handle, FileBasicInfo, &basic, sizeof basic) &&
            call(handle, FileStandardInfo, &standard, sizeof standard)) {
            auto time = [](const LARGE_INTEGER& value) {
                return FILETIME{DWORD(value.QuadPart), DWORD(uint64_t(value.QuadPart) >> 32)};
            };
            *data = {basic.FileAttributes,
                     time(basic.CreationTime),
                     time(basic.LastAccessTime),
                     time(basic.LastWriteTime),
                     DWORD(uint64_t(standard.EndOfFile.QuadPart) >> 32),
                     DWORD(standard.EndOfFile.QuadPart)};
            return true;
        }
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle, &info))
        return false;
    *data = {info.dwFileAttributes, info.ftCreationTime, info.ftLastAccessTime,
             info.ftLastWriteTime,  info.nFileSizeHigh,  info.nFileSizeLow};
    return true;
}

// Whether the system keeps a folder's creation time as it was made: Wine
// reports a time that every entry added or removed moves.
bool KeepsFolderBirthTimes()
{
    static const bool keeps = [] {
        HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
        return !ntdll || !GetProcAddress(ntdll, "wine_get_version");
    }();
    return keeps;
}

// The serial number of the volume the path lies on, asked once a volume
// from a handle on it: under Wine each ask is a call to its mount manager.
uint32_t VolumeSerial(HANDLE handle, const std::wstring& path)
{
    static Lock& lock = []() -> Lock& {
        static Lock made;
        made.Initialize();
        return made;
    }();
    static std::map<std::wstring, uint32_t> known;
    const std::wstring root = VolumeRoot(path);
    if (!root.empty()) {
        LockHolder guard(lock);
        auto found = known.find(root);
        if (found != known.end())
            return found->second;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle, &info))
        return 0;
    if (root.empty())
        return info.dwVolumeSerialNumber;
    LockHolder guard(lock);
    known[root] = info.dwVolumeSerialNumber;
    return info.dwVolumeSerialNumber;
}

bool IdentityOf(HANDLE handle, const std::wstring& path, bool folder, ItemIdentity* identity)
{
    *identity = ItemIdentity();
    identity->folder = folder;
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!DescribeHandle(handle, &data))
        return false;
    auto time = [](const FILETIME& at) { return uint64_t(at.dwHighDateTime) << 32 | at.dwLowDateTime; };
    NtQueryCall call = NtQuery(FileLocal::OptionalCall::NtQueryInformationFile);
    if (call && !IndexesFollowNames(handle, path)) {
        LARGE_INTEGER index{};
        IoStatus status{};
        constexpr int FileInternalInformation = 6;
        if (call(handle, &status, &index, sizeof index, FileInternalInformation) < 0)
            return false;
        identity->value = uint64_t(index.QuadPart);
    } else {
        identity->value = time(data.ftCreationTime);
    }
    identity->volume = VolumeSerial(handle, path);
    if (!folder) {
        identity->seen = true;
        identity->size = uint64_t(data.nFileSizeHigh) << 32 | data.nFileSizeLow;
        identity->written = time(data.ftLastWriteTime);
    } else if (KeepsFolderBirthTimes()) {
        identity->seen = true;
        identity->written = time(data.ftCreationTime);
    }
    return identity->value != 0;
}

// The full path as the native calls take it: "\??\C:\..." or "\??\UNC\server\...".
std::wstring NativePath(const std::wstring& path)
{
    if (path.size() >= 2 && IsSeparatorUnit(path[0]) && IsSeparatorUnit(path[1]))
        return L"\\??\\UNC\\" + path.substr(2);
    return L"\\??\\" + path;
}

// The last part of a path below base, and the parts before it.
std::wstring FolderOf(const std::wstring& rest)
{
    size_t cut = rest.find_last_of(L'\\');
    return cut == std::wstring::npos ? std::wstring() : rest.substr(0, cut);
}

std::wstring LeafOf(const std::wstring& rest)
{
    size_t cut = rest.find_last_of(L'\\');
    return cut == std::wstring::npos ? rest : rest.substr(cut + 1);
}

// Renames the open item to the full path to, over an existing one only with
// replace (as a name: a link there is replaced, never followed): by its last
// part relative to the open folder it lies in where one is given, else by
// the full path. Windows 9x, which has no native calls, no links and no
// handle renames, moves by name once the handle lets the item go (*handle is
// closed then).
bool RenameThroughHandle(HANDLE* handle, HANDLE folder, const std::wstring& from, const std::wstring& to, bool replace)
{
    NtSetCall call = NtSetInformation();
    if (!call) {
        if (*handle != INVALID_HANDLE_VALUE)
            CloseHandle(*handle);
        *handle = INVALID_HANDLE_VALUE;
        return (replace ? MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)
                        : MoveFileW(from.c_str(), to.c_str())) != FALSE;
    }
    const std::wstring target = folder ? LeafOf(to) : NativePath(to);
    struct Header {
        BOOLEAN replaceIfExists;
        HANDLE rootDirectory;
        ULONG nameBytes;
    };
    std::vector<uint8_t> block(sizeof(Header) + (target.size() + 1) * sizeof(wchar_t));
    auto* header = reinterpret_cast<Header*>(block.data());
    header->replaceIfExists = replace ? TRUE : FALSE;
    header->rootDirectory = folder;
    header->nameBytes = ULONG(target.size() * sizeof(wchar_t));
    std::copy(target.begin(), target.end(), reinterpret_cast<wchar_t*>(block.data() + sizeof(Header)));
    IoStatus status{};
    constexpr int FileRenameInformation = 10;
    LONG result = call(*handle, &status, block.data(), ULONG(block.size()), FileRenameInformation);
    if (result < 0)
        SetLastError(result == LONG(0xC0000035) ? ERROR_ALREADY_EXISTS : ERROR_ACCESS_DENIED);
    return result >= 0;
}

// A handle closed when it goes.
struct HeldHandle {
    HANDLE handle = INVALID_HANDLE_VALUE;
    HeldHandle() = default;
    explicit HeldHandle(HANDLE opened) : handle(opened) {}
    HeldHandle(const HeldHandle&) = delete;
    HeldHandle& operator=(const HeldHandle&) = delete;
    ~HeldHandle() { Close(); }
    bool Valid() const { return handle != INVALID_HANDLE_VALUE && handle; }
    void Close()
    {
        if (Valid())
            CloseHandle(handle);
        handle = INVALID_HANDLE_VALUE;
    }
    HANDLE Release()
    {
        HANDLE released = handle;
        handle = INVALID_HANDLE_VALUE;
        return released;
    }
};

using NtCreateCall = LONG(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK, PLARGE_INTEGER, ULONG,
                                  ULONG, ULONG, ULONG, PVOID, ULONG);

// Opens name relative to the open folder, or with an empty name the open
// file itself again, never with more than the program's identity on a pipe;
// with FILE_CREATE makes it there as a new name. The system's status;
// *opened is set only on success.
LONG OpenRelative(HANDLE root, const std::wstring& name, ACCESS_MASK access, ULONG share, ULONG options,
                  HANDLE* opened, ULONG disposition = FILE_OPEN, ULONG attributes = 0)
{
    auto call = reinterpret_cast<NtCreateCall>(FileLocal::FindOptionalCall(FileLocal::OptionalCall::NtCreateFile));
    if (!call)
        return LONG(0xC0000002);  // not implemented
    UNICODE_STRING text;
    text.Length = text.MaximumLength = USHORT(name.size() * sizeof(wchar_t));
    text.Buffer = const_cast<PWSTR>(name.c_str());
    SECURITY_QUALITY_OF_SERVICE quality = {sizeof quality, SecurityIdentification, SECURITY_STATIC_TRACKING, FALSE};
    OBJECT_ATTRIBUTES object = {sizeof object, root, &text, OBJ_CASE_INSENSITIVE, nullptr, &quality};
    IO_STATUS_BLOCK status{};
    HANDLE handle = INVALID_HANDLE_VALUE;
    LONG result = call(&handle, access | SYNCHRONIZE, &object, &status, nullptr, attributes, share, disposition,
                       options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    if (result >= 0)
        *opened = handle;
    return result;
}

constexpr DWORD ShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The item with that identity is the one of path's last part in the open
// folder: the lookup goes relative to its handle, which holds that folder
// wherever its path leads now, and so its volume too. The full path names
// the volume, whose serial and kind of indexes are asked once, not for
// every name; the serial is not compared, as under Wine it is asked by a
// path that a trade of a folder on the way may leave naming another.
bool InFolder(HANDLE folder, const std::wstring& path, const ItemIdentity& identity)
{
    HeldHandle found;
    ItemIdentity now;
    return OpenRelative(folder, LeafOf(path), FILE_READ_ATTRIBUTES, ShareAll, FILE_OPEN_REPARSE_POINT,
                        &found.handle) >= 0 &&
           IdentityOf(found.handle, path, identity.folder, &now) && now.value == identity.value &&
           now.folder == identity.folder;
}

// base as the checks below it measure against: resolved where final paths
// can be read (known, when not empty, is that already), else as given.
bool BaseAsChecked(const Below& below, const char* known, std::wstring* resolved)
{
    if (!FinalPathNames()) {
        *resolved = below.top;
        return true;
    }
    if (!known || !*known)
        return ResolveBase(below.top, resolved);
    WideString text(known);
    *resolved = text.Get();
    while (!resolved->empty() && IsSeparatorUnit(resolved->back()))
        resolved->pop_back();
    return !resolved->empty();
}

// The item at below's path, opened as itself (a link as the link, where
// the system can) and checked: reached without a link from base, of the
// kind asked, with no other name where that is asked, and the item
// expected. change: opened to be renamed or deleted, which nobody else may
// do while it is held; rename: never a link, even one that may go alone.
struct FoundItem {
    HeldHandle handle;
    WIN32_FILE_ATTRIBUTE_DATA data{};
    bool folder = false;
    ItemIdentity identity;  // asked for an expected item and where wanted
};

// The file system's index of an open item (FileInternalInformation): 0
// where it cannot be asked.
uint64_t IndexOf(HANDLE handle)
{
    NtQueryCall call = NtQuery(FileLocal::OptionalCall::NtQueryInformationFile);
    LARGE_INTEGER index{};
    IoStatus status{};
    constexpr int FileInternalInformation = 6;
    return call && call(handle, &status, &index, sizeof index, FileInternalInformation) >= 0 ? uint64_t(index.QuadPart)
                                                                                             : 0;
}

enum class Listed { found, missing, unknown };

// The entry of that name in the open folder's listing, read through its
// handle: its attributes and its index (0 where the file system lists
// none). Under Wine the listing tells a link as a reparse point by the
// folder's own entry, where an open follows it.
Listed ListedIn(HANDLE folder, const std::wstring& name, ULONG* attributes, uint64_t* index)
{
    using QueryCall = LONG(NTAPI*)(HANDLE, HANDLE, void*, void*, IoStatus*, void*, ULONG, int, BOOLEAN,
                                   UNICODE_STRING*, BOOLEAN);
    auto call = reinterpret_cast<QueryCall>(FileLocal::FindOptionalCall(FileLocal::OptionalCall::NtQueryDirectoryFile));
    if (!call)
        return Listed::unknown;
    std::vector<uint8_t> buffer(sizeof(FILE_ID_BOTH_DIR_INFORMATION) + (name.size() + MAX_PATH) * sizeof(wchar_t));
    UNICODE_STRING mask;
    mask.Length = mask.MaximumLength = USHORT(name.size() * sizeof(wchar_t));
    mask.Buffer = const_cast<PWSTR>(name.c_str());
    IoStatus status{};
    constexpr int FileIdBothDirectoryInfo = 37;
    LONG result = call(folder, nullptr, nullptr, nullptr, &status, buffer.data(), ULONG(buffer.size()),
                       FileIdBothDirectoryInfo, TRUE, &mask, TRUE);
    constexpr LONG NoSuchFile = LONG(0xC000000F), NoMoreFiles = LONG(0x80000006);
    if (result == NoSuchFile || result == NoMoreFiles)
        return Listed::missing;
    if (result < 0)
        return Listed::unknown;
    const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFORMATION*>(buffer.data());
    *attributes = entry->FileAttributes;
    *index = uint64_t(entry->FileId.QuadPart);
    return Listed::found;
}

// The folder below's item lies in, held open as itself (done), where
// final paths can be read. Under Wine an open by path and the final path it
// reads are two looks, and a trade between them names the folder while the
// handle holds the one the link led to: so the folders are reached from
// base one part at a time, each opened relative to the one before, which
// holds that folder wherever its path leads now, and each found in that
// folder's listing as a folder, not a link, with the index of the one
// opened. Missing where a part is not there (or is a file); elsewhere where
// a part is a link, or is not the folder listed.
ItemOutcome ReachFolder(const Below& below, const char* resolvedBase, HeldHandle* reached)
{
    Below folders = below;
    folders.rest = FolderOf(below.rest);
    std::wstring base;
    if (!BaseAsChecked(below, resolvedBase, &base))
        return ItemOutcome::elsewhere;
    constexpr ACCESS_MASK Listing = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES;
    HeldHandle folder(CreateFileW(Join(base, L"").c_str(), Listing | SYNCHRONIZE, ShareAll, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS | NoImpersonation, nullptr));
    if (!folder.Valid()) {
        DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? ItemOutcome::missing
                                                                             : ItemOutcome::elsewhere;
    }
    if (!FileLocal::NameUnitsEqual(FinalPath(folder.handle).c_str(), base.c_str()))
        return ItemOutcome::elsewhere;
    for (size_t start = 0; start < folders.rest.size();) {
        size_t end = folders.rest.find(L'\\', start);
        if (end == std::wstring::npos)
            end = folders.rest.size();
        const std::wstring part = folders.rest.substr(start, end - start);
        start = end + 1;
        ULONG attributes = 0;
        uint64_t index = 0;
        switch (ListedIn(folder.handle, part, &attributes, &index)) {
        case Listed::missing:
            return ItemOutcome::missing;
        case Listed::unknown:
            return ItemOutcome::elsewhere;
        case Listed::found:
            break;
        }
        if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
            return ItemOutcome::elsewhere;
        if (!(attributes & FILE_ATTRIBUTE_DIRECTORY))
            return ItemOutcome::missing;  // a file on the way: nothing lies below it
        HeldHandle next;
        if (OpenRelative(folder.handle, part, Listing, ShareAll, FILE_DIRECTORY_FILE, &next.handle) < 0 ||
            (index && IndexOf(next.handle) != index))
            return ItemOutcome::elsewhere;
        folder.Close();
        folder.handle = next.Release();
    }
    reached->Close();
    reached->handle = folder.Release();
    return ItemOutcome::done;
}

// Nothing was found at below's path: missing only where nothing is there
// in the folders themselves. A folder on the way that is a link (now, or as
// the open went by) led the open elsewhere, and what is asked for may well
// be in the folder itself: the folder reached as itself (ReachFolder) is
// asked for it relative to its handle.
ItemOutcome MissingOrElsewhere(const Below& below, const char* resolvedBase)
{
    if (!FinalPathNames()) {
        Below folders = below;
        folders.rest = FolderOf(below.rest);
        return WalkFindsLink(folders) ? ItemOutcome::elsewhere : ItemOutcome::missing;
    }
    HeldHandle folder;
    ItemOutcome reached = ReachFolder(below, resolvedBase, &folder);
    if (reached != ItemOutcome::done)
        return reached;
    HeldHandle there;
    constexpr LONG NameNotFound = LONG(0xC0000034), PathNotFound = LONG(0xC000003A);
    LONG status = OpenRelative(folder.handle, LeafOf(below.rest), FILE_READ_ATTRIBUTES, ShareAll,
                               FILE_OPEN_REPARSE_POINT, &there.handle);
    return status == NameNotFound || status == PathNotFound ? ItemOutcome::missing : ItemOutcome::elsewhere;
}

// The item the open by path reached (opened) is the one of its name in
// its folder itself (ReachFolder), by its index: an open that a trade
// took where a link led while its final path named the folder reached an
// item of the same name there. True where final paths cannot be read,
// where the walk of the parts told.
bool InItsFolder(const Below& below, const char* resolvedBase, HANDLE opened)
{
    if (!FinalPathNames())
        return true;
    HeldHandle folder, there;
    const uint64_t index = IndexOf(opened);
    return ReachFolder(below, resolvedBase, &folder) == ItemOutcome::done &&
           OpenRelative(folder.handle, LeafOf(below.rest), FILE_READ_ATTRIBUTES, ShareAll, FILE_OPEN_REPARSE_POINT,
                        &there.handle) >= 0 &&
           index && IndexOf(there.handle) == index;
}

ItemOutcome FindItem(const ItemBelow& item, const Below& below, bool change, bool rename, bool wantIdentity,
                     FoundItem* found)
{
    const std::wstring path = Join(below.top, below.rest);
    // Not sharing deletion: while the step holds the item, nobody else can
    // rename or delete it, nor on Windows a folder above it.
    found->handle.handle = CreateFileW(path.c_str(), (change ? DELETE : 0) | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | (change ? 0 : FILE_SHARE_DELETE), nullptr,
                                       OPEN_EXISTING,
                                       FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS | NoImpersonation,
                                       nullptr);
    if (!found->handle.Valid()) {
        DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            return MissingOrElsewhere(below, item.resolvedBase);
        Debug::SetErrorCode(ErrorCode::OpenCreateClose);
        return ItemOutcome::failed;
    }
    HANDLE handle = found->handle.handle;
    if (!DescribeHandle(handle, &found->data)) {
        Debug::SetErrorCode(ErrorCode::InvalidArgument);
        return ItemOutcome::failed;
    }
    const bool folder = found->folder = (found->data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    const bool link = (found->data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    std::string known = item.resolvedBase ? item.resolvedBase : "";
    // A link at the item itself is an item other than the one asked for;
    // one on the way leads elsewhere.
    auto linkAtItem = [&] {
        Below folders = below;
        folders.rest = FolderOf(below.rest);
        if (!FinalPathNames())
            return !WalkFindsLink(folders);
        std::wstring parent;
        return Resolve(Join(folders.top, folders.rest), &parent) == Resolved::found &&
               LandsBelow(folders, folders.rest, parent, &known);
    };
    // Another item than the one asked for may be one a trade of a folder on
    // the way took the open to, its final path belying it, or the folder
    // traded back by the time its own path was asked: it is another only
    // where it lies in the folder itself.
    auto another = [&] {
        return InItsFolder(below, known.c_str(), handle) ? ItemOutcome::other : ItemOutcome::elsewhere;
    };
    if (link && (!item.linkAlone || rename))
        return linkAtItem() ? another() : ItemOutcome::elsewhere;
    // Anchored to base: the final path shows a folder on the way that is a
    // link now, however it got there. Before Vista the parts tell.
    if (FinalPathNames()) {
        std::wstring reached = FinalPath(handle);
        if (reached.empty() || !LandsBelow(below, below.rest, reached, &known))
            return linkAtItem() ? another() : ItemOutcome::elsewhere;
    } else {
        Below folders = below;
        folders.rest = FolderOf(below.rest);
        if (WalkFindsLink(folders))
            return ItemOutcome::elsewhere;
    }
    if ((item.kind == FileKind::Regular && folder) || (item.kind == FileKind::Directory && !folder) ||
        (item.soleName && LinkCount(handle) != 1))
        return another();
    if (item.expected || wantIdentity) {
        std::wstring base;
        if (!BaseAsChecked(below, known.c_str(), &base) || !IdentityOf(handle, base, folder, &found->identity)) {
            Debug::SetErrorCode(ErrorCode::InvalidArgument);
            return ItemOutcome::failed;
        }
        if (item.expected && !IsItemAsSeen(*item.expected, found->identity))
            return another();
    }
    if (item.inItsFolder && !item.expected && !InItsFolder(below, known.c_str(), handle))
        return ItemOutcome::elsewhere;
    return ItemOutcome::done;
}

ItemOutcome ActBelow(FileRequest* request)
{
    const ItemBelow& item = *request->below;
    Below below;
    if (!item.base || !item.path || !SplitBelow(item.base, item.path, &below) || below.rest.empty())
        return ItemOutcome::elsewhere;
    const bool erase = request->operation == FileOp::Delete, opening = request->operation == FileOp::Open;
    const bool rename = opening && request->flags == FileLocal::OpenToRename;
    if (opening && !rename)
        return ItemOutcome::failed;
    FoundItem found;
    ItemOutcome outcome = FindItem(item, below, erase || rename, rename, request->operation == FileOp::GetFileInfo, &found);
    if (outcome != ItemOutcome::done)
        return outcome;
    request->identity = found.identity;
    if (rename)
        return FileLocal::AdoptHandle(request, found.handle.Release(), request->flags) ? ItemOutcome::done
                                                                                       : ItemOutcome::failed;
    if (request->operation == FileOp::GetFileInfo) {
        FileInfo* filled = request->info ? request->info : &request->infoRecord;
        FileLocal::FillInfo(filled, found.data);
        filled->name = nullptr;
        return ItemOutcome::done;
    }
    if (!erase)
        return ItemOutcome::failed;
    bool gone;
    if (SetInformation() || NtSetInformation()) {
        // Under Wine the item goes by its path as its handle closes, resolved
        // again then: a folder on the way that is a link by then takes the
        // deletion where the link leads, and the item stays. The folder it
        // lies in, held open and checked by the item found in it through
        // that handle, is asked once the handle is closed whether it went.
        HeldHandle folder;
        ItemIdentity identity;
        std::wstring path;
        if (FinalPathNames()) {
            std::wstring base;
            if (!BaseAsChecked(below, item.resolvedBase, &base) ||
                !IdentityOf(found.handle.handle, base, found.folder, &identity)) {
                Debug::SetErrorCode(ErrorCode::InvalidArgument);
                return ItemOutcome::failed;
            }
            path = Join(base, below.rest);
            folder.handle = CreateFileW(Join(base, FolderOf(below.rest)).c_str(), FILE_TRAVERSE | SYNCHRONIZE, ShareAll,
                                        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | NoImpersonation, nullptr);
            if (!folder.Valid() || !InFolder(folder.handle, path, identity)) {
                RefuseLink(item.path);
                return ItemOutcome::elsewhere;
            }
        }
        gone = DeleteThroughHandle(found.handle.handle);
        found.handle.Close();
        if (gone && folder.Valid() && InFolder(folder.handle, path, identity)) {
            char text[String::FormatBufferSize];
            String::Format(text, sizeof text,
                           "A folder on the way became a link as the item was deleted, and it stays - %s", item.path);
            Debug::SetErrorCode(ErrorCode::OpenCreateClose);
            Debug::SetError(text, ErrorCode::OpenCreateClose, 1);
            return ItemOutcome::elsewhere;
        }
    } else {
        // Windows 9x deletes only by name, and has no links; the name
        // is not deleted while this handle holds the item.
        found.handle.Close();
        const std::wstring path = Join(below.top, below.rest);
        gone = (found.folder ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str())) != FALSE;
    }
    if (!gone) {
        Debug::SetErrorCode(ErrorCode::OpenCreateClose);
        return ItemOutcome::failed;
    }
    return ItemOutcome::done;
}

// The identity of the item at path, opened as itself (a link as the link).
bool IdentityAt(const std::wstring& path, bool folder, ItemIdentity* identity)
{
    HeldHandle found(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES | SYNCHRONIZE, ShareAll, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS | NoImpersonation,
                                 nullptr));
    return found.Valid() && IdentityOf(found.handle, path, folder, identity);
}

// The item with that identity lies at to (target's path, base as checked
// at its start), reached without a link from base: looked up anew after a
// rename, relative to the open folder it was renamed in where there is one.
bool ItemLiesAt(const Below& target, const std::wstring& to, HANDLE folder, const ItemIdentity& identity)
{
    if (folder && FinalPathNames())
        return InFolder(folder, to, identity);
    HeldHandle found;
    if (folder) {
        OpenRelative(folder, LeafOf(to), FILE_READ_ATTRIBUTES, ShareAll, FILE_OPEN_REPARSE_POINT, &found.handle);
    } else {
        found.handle = CreateFileW(to.c_str(), FILE_READ_ATTRIBUTES | SYNCHRONIZE, ShareAll, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS | NoImpersonation,
                                   nullptr);
    }
    if (!found.Valid())
        return false;
    if (FinalPathNames()) {
        if (!FileLocal::NameUnitsEqual(FinalPath(found.handle).c_str(), to.c_str()))
            return false;
    } else {
        Below folders = target;
        folders.rest = FolderOf(target.rest);
        if (WalkFindsLink(folders))
            return false;
    }
    ItemIdentity now;
    return IdentityOf(found.handle, to, identity.folder, &now) && now == identity;
}

// How often a rename gone astray is tried back while the folder on the
// way is not itself, a millisecond apart.
constexpr int PutBackTries = 200;

// Puts back what a rename through the handle moved where it did not land on
// the item at its new name in the open folder (the item's own, found in it
// through its handle before the rename): under Wine the rename goes by the paths, resolved again as it
// runs, and a folder on the way that is a link by then takes it where the
// link leads; the handle's final path is then where the rename put what it
// moved. The item itself gone there is renamed back to its old path, again
// while the folder is not itself (the folder's handle names the folder by
// its path as opened, which may be where the link led); another item the
// link led to is renamed back to its own name in its own folder, once, by
// that folder's final path. Each step is checked by identity, the item's
// through the folder's handle. False, with *left the path of what stays
// renamed (to, when the system no longer names it: to's name where the
// link led), when it cannot be put back.
bool PutBack(HANDLE* handle, HANDLE folder, const std::wstring& from, const std::wstring& to,
             const ItemIdentity& identity, std::wstring* left)
{
    const std::wstring leaf = LeafOf(from);
    std::wstring now = FinalPath(*handle);
    if (!InFolder(folder, from, identity)) {
        for (int attempt = 0; attempt < PutBackTries; ++attempt) {
            if (attempt)
                Sleep(1);
            ItemIdentity found;
            now = FinalPath(*handle);
            if (!now.empty() && IdentityAt(now, identity.folder, &found) && found == identity)
                RenameThroughHandle(handle, nullptr, now, from, false);
            if (InFolder(folder, from, identity))
                return true;
        }
        *left = now.empty() ? from : now;
        return false;
    }
    // The item stayed: the rename moved what the link led to.
    ItemIdentity moved, back;
    const size_t cut = now.find_last_of(L'\\');
    if (now.empty() || cut == std::wstring::npos || !IdentityAt(now, identity.folder, &moved) || moved == identity) {
        *left = now.empty() ? to : now;
        return false;
    }
    const std::wstring home = now.substr(0, cut + 1) + leaf;
    if (RenameThroughHandle(handle, nullptr, now, home, false) && IdentityAt(home, identity.folder, &back) &&
        back == moved && !IdentityAt(now, identity.folder, &back))
        return true;
    *left = now;
    return false;
}

// The item held open by the request's file, renamed to its second path in
// the same folder, relative to that folder's handle where the system
// allows it, the folder checked as itself first. Under Wine a held handle
// pins nothing above its item and the rename resolves its paths again, so
// the item is looked for at its new name afterwards; where it is not there
// the rename acted where a link led, and what it moved is put back
// (PutBack). A path it could not put back goes in the request's outText.
ItemOutcome RenameHeld(FileRequest* request)
{
    const ItemBelow& item = *request->below;
    FileHandle* file = request->file;
    Below below, target;
    if (!file || !file->handle || file->handle == INVALID_HANDLE_VALUE) {
        Debug::SetErrorCode(ErrorCode::InvalidArgument);
        return ItemOutcome::failed;
    }
    if (!item.base || !item.path || !SplitBelow(item.base, item.path, &below) || below.rest.empty() ||
        !request->secondPath || !SplitBelow(item.base, request->secondPath, &target) || target.rest.empty() ||
        !FileLocal::NameUnitsEqual(FolderOf(target.rest).c_str(), FolderOf(below.rest).c_str()))
        return ItemOutcome::elsewhere;
    std::wstring base;
    ItemIdentity identity;
    if (!BaseAsChecked(below, item.resolvedBase, &base) ||
        !IdentityOf(file->handle, base, file->info.kind == FileKind::Directory, &identity)) {
        Debug::SetErrorCode(ErrorCode::InvalidArgument);
        return ItemOutcome::failed;
    }
    // In the folder the item was just found in, as resolved.
    const std::wstring from = Join(base, below.rest), to = Join(base, target.rest);
    const std::wstring folderPath = Join(base, FolderOf(target.rest));
    HeldHandle folder;
    if (NtSetInformation()) {
        folder.handle = CreateFileW(folderPath.c_str(), FILE_TRAVERSE | SYNCHRONIZE, ShareAll, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS | NoImpersonation, nullptr);
        // The folder the item lies in, by its final path and by the item
        // found in it through the handle: under Wine its final path is the
        // path the rename goes by, and the folder it named as it opened,
        // which a trade as it opened may belie. A link by now leads the
        // rename elsewhere, and nothing is renamed.
        if (folder.Valid() && FinalPathNames() &&
            (!FileLocal::NameUnitsEqual(FinalPath(folder.handle).c_str(), folderPath.c_str()) ||
             !InFolder(folder.handle, from, identity))) {
            RefuseLink(request->secondPath);
            return ItemOutcome::elsewhere;
        }
    }
    HANDLE within = folder.Valid() ? folder.handle : nullptr;
    // Under Wine a rename that was made can still fail: the item's new path
    // is resolved again after it, and where a link has gone since, nothing
    // is there. The handle then has no path left, which an open handle has
    // otherwise, and what the rename moved is looked for as below.
    if (!RenameThroughHandle(&file->handle, within, from, to, request->overwrite != 0) &&
        !(within && FinalPathNames() && FinalPath(file->handle).empty())) {
        Debug::SetErrorCode(ErrorCode::OpenCreateClose);
        return ItemOutcome::failed;
    }
    if (ItemLiesAt(target, to, within, identity))
        return ItemOutcome::done;
    std::wstring left;
    // Where the folder could not be checked (no final paths), the rename
    // is undone through the same handle as it was made.
    const bool back = within && FinalPathNames() ? PutBack(&file->handle, within, from, to, identity, &left)
                                                 : RenameThroughHandle(&file->handle, within, to, from, false);
    if (!back && left.empty())
        left = to;
    if (!back && request->outText && request->outTextSize > 0) {
        const std::string text = FileLocal::Utf8Of(left);
        const size_t length = std::min(text.size(), size_t(request->outTextSize - 1));
        std::copy(text.begin(), text.begin() + std::ptrdiff_t(length), request->outText);
        request->outText[length] = '\0';
    }
    char text[String::FormatBufferSize];
    String::Format(text, sizeof text,
                   back ? "A folder on the way became a link as the item was renamed; the rename was undone - %s"
                        : "A folder on the way became a link as the item was renamed, and what it moved could not "
                          "be put back - %s",
                   request->secondPath);
    Debug::SetErrorCode(ErrorCode::OpenCreateClose);
    Debug::SetError(text, ErrorCode::OpenCreateClose, 1);
    return ItemOutcome::elsewhere;
}

// A file the open just made where its check refuses it, deleted again: its
// handle holds no right to delete and may keep others from deleting, so it
// is closed, and the file at its path, as itself, is deleted only when it
// is still the one made.
void DeleteMade(const std::wstring& path, HeldHandle* made)
{
    ItemIdentity identity, found;
    const bool known = IdentityOf(made->handle, path, false, &identity);
    made->Close();
    HeldHandle again(CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE, ShareAll, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | NoImpersonation, nullptr));
    if (known && again.Valid() && IdentityOf(again.handle, path, false, &found) && IsItemAsSeen(identity, found))
        DeleteThroughHandle(again.handle);
}

// The file at below's path opened for the request's open flags without
// going through a link. An existing file is opened for its attributes alone
// and checked; its record is returned with FileLocal::CheckedAttributes, for
// a Reopen to reach its data (ReopenChecked): where Wine opens what a link
// at it points at, nothing of that file's data is reachable through the
// handle. A new one is made as a new name, with the access its writer asks
// (a new name has no data to reach), and checked through that same handle,
// one open for it all; where its check refuses it (a folder on the way
// became a link after the walk) it is deleted again (DeleteMade). The right
// to delete stays out of the handle the data is written through, which
// would keep every other open of the file that does not share deleting out.
ItemOutcome MakeFileBelow(FileRequest* request, const Below& below, const FileLocal::OpenArguments& open);

ItemOutcome OpenFileBelow(FileRequest* request, const Below& below)
{
    const ItemBelow& item = *request->below;
    const uint32_t flags = request->flags;
    const std::wstring path = Join(below.top, below.rest);
    if (!(flags & FileOpen::CreateNew)) {
        HeldHandle seen(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES | SYNCHRONIZE, ShareAll, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OPEN_REPARSE_POINT | NoImpersonation, nullptr));
        if (seen.Valid()) {
            WIN32_FILE_ATTRIBUTE_DATA data;
            if (!DescribeHandle(seen.handle, &data)) {
                FileLocal::FailOpen(item.path);
                return ItemOutcome::failed;
            }
            // Windows opens a link at the item as the link itself.
            OpenFileCheck check = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
                                      ? OpenFileCheck::link
                                      : CheckOpenFile(below, seen.handle);
            if (check == OpenFileCheck::secondName && !item.soleName)
                check = OpenFileCheck::itself;
            if (check != OpenFileCheck::itself)
                return RefuseBelow(item.path, check);
            return FileLocal::AdoptHandle(request, seen.Release(), FileLocal::CheckedAttributes)
                       ? ItemOutcome::done
                       : ItemOutcome::failed;
        }
        DWORD error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND || (flags & FileOpen::MustExist)) {
            FileLocal::FailOpen(item.path);
            return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? ItemOutcome::missing
                                                                                 : ItemOutcome::failed;
        }
    }
    // Fails on whatever lies at the name, a dangling link included.
    const FileLocal::OpenArguments open = FileLocal::MapOpenFlags(flags);
    if (FinalPathNames())
        return MakeFileBelow(request, below, open);
    HeldHandle made(CreateFileW(path.c_str(), open.access | FILE_READ_ATTRIBUTES | SYNCHRONIZE, open.share, nullptr,
                                CREATE_NEW, open.flags, nullptr));
    if (!made.Valid()) {
        FileLocal::FailOpen(item.path);
        return ItemOutcome::failed;
    }
    OpenFileCheck check = CheckOpenFile(below, made.handle);
    if (check != OpenFileCheck::itself) {
        DeleteMade(path, &made);
        return RefuseBelow(item.path, check);
    }
    return FileLocal::AdoptHandle(request, made.Release(), flags) ? ItemOutcome::done : ItemOutcome::failed;
}

// A new file at below's path, made relative to its folder reached as
// itself (ReachFolder) and found there afterwards by its identity: under
// Wine an open by path that makes a file resolves the path again as it
// runs, so a folder on the way traded for a link by then had it made where
// the link led, outside, and its deletion by the path, resolved once more,
// could miss it there or leave it in the folder unnamed.
ItemOutcome MakeFileBelow(FileRequest* request, const Below& below, const FileLocal::OpenArguments& open)
{
    const ItemBelow& item = *request->below;
    HeldHandle folder, made;
    const ItemOutcome reached = ReachFolder(below, item.resolvedBase, &folder);
    if (reached == ItemOutcome::elsewhere)
        return RefuseBelow(item.path, OpenFileCheck::link);
    ULONG options = FILE_NON_DIRECTORY_FILE;
    if (open.flags & FILE_FLAG_NO_BUFFERING)
        options |= FILE_NO_INTERMEDIATE_BUFFERING;
    if (open.flags & FILE_FLAG_WRITE_THROUGH)
        options |= FILE_WRITE_THROUGH;
    const ULONG attributes = open.flags & (FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_TEMPORARY);
    const std::wstring leaf = LeafOf(below.rest);
    LONG status = reached == ItemOutcome::done ? OpenRelative(folder.handle, leaf, open.access | FILE_READ_ATTRIBUTES,
                                                              open.share, options, &made.handle, FILE_CREATE, attributes)
                                               : LONG(0xC000003A);
    if (status < 0) {
        constexpr LONG NameCollision = LONG(0xC0000035), PathNotFound = LONG(0xC000003A);
        SetLastError(status == NameCollision  ? ERROR_FILE_EXISTS
                     : status == PathNotFound ? ERROR_PATH_NOT_FOUND
                                              : ERROR_ACCESS_DENIED);
        FileLocal::FailOpen(item.path);
        return ItemOutcome::failed;
    }
    std::wstring base;
    ItemIdentity identity;
    if (!BaseAsChecked(below, item.resolvedBase, &base) || !IdentityOf(made.handle, base, false, &identity) ||
        !InFolder(folder.handle, Join(base, below.rest), identity)) {
        FileLocal::FailOpen(item.path);
        return ItemOutcome::failed;
    }
    return FileLocal::AdoptHandle(request, made.Release(), request->flags) ? ItemOutcome::done : ItemOutcome::failed;
}

// A new folder at the item's path, made as a file is (MakeFileBelow):
// relative to its folder reached as itself, and found there afterwards by
// its identity, so that a folder on the way traded for a link as it is
// made never has it made where the link leads.
ItemOutcome MakeFolderBelow(FileRequest* request)
{
    const ItemBelow& item = *request->below;
    Below below;
    if (!item.base || !item.path || !SplitBelow(item.base, item.path, &below) || below.rest.empty()) {
        RefuseLink(item.path ? item.path : "");
        return ItemOutcome::elsewhere;
    }
    if (!FinalPathNames()) {
        // Windows 9x has no links; nothing can be made relative to a folder.
        return CreateDirectoryW(Join(below.top, below.rest).c_str(), nullptr) ? ItemOutcome::done
                                                                              : ItemOutcome::failed;
    }
    HeldHandle folder, made;
    const ItemOutcome reached = ReachFolder(below, item.resolvedBase, &folder);
    if (reached == ItemOutcome::elsewhere)
        return RefuseBelow(item.path, OpenFileCheck::link);
    if (reached != ItemOutcome::done ||
        OpenRelative(folder.handle, LeafOf(below.rest), FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES,
                     ShareAll, FILE_DIRECTORY_FILE, &made.handle, FILE_CREATE) < 0) {
        FileLocal::FailOpen(item.path);
        return ItemOutcome::failed;
    }
    std::wstring base;
    ItemIdentity identity;
    if (!BaseAsChecked(below, item.resolvedBase, &base) || !IdentityOf(made.handle, base, true, &identity) ||
        !InFolder(folder.handle, Join(base, below.rest), identity)) {
        FileLocal::FailOpen(item.path);
        return ItemOutcome::failed;
    }
    request->identity = identity;
    return ItemOutcome::done;
}

// The data of a file an Open below has checked (its record holds a handle
// to its attributes), for the request's open flags, and only when it is that
// same file: opened again from that handle, where the system can, or by its
// path once that handle is closed. Under Wine either resolves
// the file's path once more, so a file swapped in since the check is
// opened, and refused before anything is read or written through it.
ItemOutcome ReopenChecked(FileRequest* request)
{
    FileHandle* file = request->file;
    const ItemBelow& item = *request->below;
    Below below;
    std::wstring base;
    ItemIdentity checked, reached;
    if (!file || file->openFlags != FileLocal::CheckedAttributes || !file->handle ||
        file->handle == INVALID_HANDLE_VALUE || !item.base || !request->path ||
        !SplitBelow(item.base, request->path, &below) || !BaseAsChecked(below, nullptr, &base) ||
        !IdentityOf(file->handle, base, false, &checked)) {
        Debug::SetErrorCode(ErrorCode::InvalidArgument);
        return ItemOutcome::failed;
    }
    const FileLocal::OpenArguments open = FileLocal::MapOpenFlags(request->flags);
    HeldHandle opened;
    ULONG options = FILE_NON_DIRECTORY_FILE;
    if (open.flags & FILE_FLAG_NO_BUFFERING)
        options |= FILE_NO_INTERMEDIATE_BUFFERING;
    if (open.flags & FILE_FLAG_WRITE_THROUGH)
        options |= FILE_WRITE_THROUGH;
    LONG status =
        OpenRelative(file->handle, L"", open.access | FILE_READ_ATTRIBUTES, open.share, options, &opened.handle);
    if (status == LONG(0xC0000043) || status == LONG(0xC0000022)) {
        SetLastError(status == LONG(0xC0000043) ? ERROR_SHARING_VIOLATION : ERROR_ACCESS_DENIED);
        FileLocal::FailOpen(request->path);
        return ItemOutcome::failed;
    }
    CloseHandle(file->handle);
    file->handle = INVALID_HANDLE_VALUE;
    // A system that cannot open a file again from its handle opens the
    // path again; the identity tells whether it is the same file.
    if (!opened.Valid())
        opened.handle = CreateFileW(Join(below.top, below.rest).c_str(), open.access, open.share, nullptr,
                                    OPEN_EXISTING, open.flags & ~FILE_ATTRIBUTE_TEMPORARY, nullptr);
    if (!opened.Valid()) {
        FileLocal::FailOpen(request->path);
        return ItemOutcome::failed;
    }
    if (!IdentityOf(opened.handle, base, false, &reached) || !(checked == reached))
        return RefuseBelow(request->path, OpenFileCheck::link);
    return FileLocal::AdoptHandle(request, opened.Release(), request->flags) ? ItemOutcome::done
                                                                             : ItemOutcome::failed;
}

ItemOutcome OpenItemBelow(FileRequest* request)
{
    if (request->flags == FileLocal::OpenToRename)
        return ActBelow(request);
    const ItemBelow& item = *request->below;
    Below below;
    if (!item.base || !item.path || !SplitBelow(item.base, item.path, &below) || below.rest.empty()) {
        RefuseLink(item.path ? item.path : "");
        return ItemOutcome::elsewhere;
    }
    return OpenFileBelow(request, below);
}

}  // namespace

namespace File {

bool GetResolvedPath(const char* path, std::string* resolved)
{
    WideString wide(path);
    std::wstring units;
    if (Resolve(wide.Get(), &units) != Resolved::found)
        return false;
    *resolved = FileLocal::Utf8Of(units);
    return true;
}

bool HasLinkBelow(const char* base, const char* path, uint32_t* itemKind)
{
    if (itemKind)
        *itemKind = FileKind::NotAsked;
    Below below;
    return !SplitBelow(base, path, &below) || WalkFindsLink(below, itemKind);
}

bool IsReachedWithoutLinks(const char* base, const char* path, std::string* resolvedBase)
{
    Below below;
    if (!SplitBelow(base, path, &below))
        return false;
    if (!FinalPathNames())
        return !WalkFindsLink(below);
    // Where nothing is, the nearest item that is on the way there tells.
    std::wstring rest = below.rest;
    std::wstring item;
    for (;;) {
        Resolved found = Resolve(Join(below.top, rest), &item);
        if (found == Resolved::found)
            break;
        if (found == Resolved::unknown)
            return false;
        if (rest.empty())
            return true;
        size_t cut = rest.find_last_of(L'\\');
        rest = cut == std::wstring::npos ? std::wstring() : rest.substr(0, cut);
    }
    return LandsBelow(below, rest, item, resolvedBase);
}

bool IsFileReachedWithoutLinks(const char* base, const char* path, HANDLE opened)
{
    Below below;
    if (!SplitBelow(base, path, &below) || below.rest.empty())
        return false;
    // An open file's final path shows a link anywhere on its way, as the
    // walk of the parts cannot under Wine; the walk is what is left where
    // no final path can be read.
    if (opened != INVALID_HANDLE_VALUE && opened)
        return CheckOpenFile(below, opened) == OpenFileCheck::itself;
    return !WalkFindsLink(below);
}

namespace {
// The folders on the way to a file below base, asked by their attributes
// before anything there is opened: no open follows a link that is already
// there. False, with the line, for a link or a path not below base.
bool FoldersWithoutLinks(const char* base, const char* path)
{
    Below below;
    if (!SplitBelow(base, path, &below) || below.rest.empty()) {
        RefuseLink(path);
        return false;
    }
    below.rest = FolderOf(below.rest);
    if (WalkFindsLink(below)) {
        RefuseLink(path);
        return false;
    }
    return true;
}

ItemOutcome OpenChecked(const char* base, const char* path, uint32_t flags, bool soleName, FileHandle** file)
{
    ItemBelow item{base, nullptr, path, nullptr, FileKind::Regular};
    item.soleName = soleName;
    return FileLocal::OpenBelow(item, flags, file);
}

// Emptied where it was found: it stays the item it was.
bool Emptied(FileHandle* file)
{
    if (File::GetCachedFileInfo(file)->size == 0 || File::SetSize(file, 0))
        return true;
    File::Close(file);
    return false;
}

constexpr uint32_t Creating = FileOpen::Create | FileOpen::Truncate | FileOpen::CreateNew | FileOpen::MustExist;
}  // namespace

bool OpenWithoutLinks(const char* base, const char* path, uint32_t flags, FileHandle** file)
{
    FileHandle* opened = nullptr;
    if (!FoldersWithoutLinks(base, path) || OpenChecked(base, path, flags, true, &opened) != ItemOutcome::done)
        return false;
    if ((flags & (FileOpen::Create | FileOpen::Truncate)) && !(flags & FileOpen::CreateNew) && !Emptied(opened))
        return false;
    *file = opened;
    return true;
}

bool DeleteWithoutLinks(const char* base, const char* path)
{
    // Windows opens a link itself, whose final path is its own; Wine opens
    // what it points at, elsewhere, and deleting that would delete the file
    // outside: there such a link stays.
    ItemOutcome outcome = DeleteBelow(ItemBelow{base, nullptr, path, nullptr, FileKind::Regular, true});
    if (outcome == ItemOutcome::done)
        return true;
    if (outcome == ItemOutcome::elsewhere || outcome == ItemOutcome::other)
        RefuseLink(path);
    else
        Debug::SetErrorCode(ErrorCode::OpenCreateClose);
    return false;
}

bool CreateWithoutLinks(const char* base, const char* path, uint32_t flags, FileHandle** file)
{
    if (!FoldersWithoutLinks(base, path))
        return false;
    // A plain file of its own at the name, such as the placeholder a run
    // made for it, is emptied where it is: it stays the item the commit
    // knows. Anything else there goes first.
    FileHandle* opened = nullptr;
    ItemOutcome found = OpenChecked(base, path, (flags & ~Creating) | FileOpen::MustExist, true, &opened);
    if (found == ItemOutcome::done) {
        if (!Emptied(opened))
            return false;
        *file = opened;
        return true;
    }
    if (found != ItemOutcome::missing && !DeleteWithoutLinks(base, path))
        return false;
    if (OpenChecked(base, path, (flags & ~Creating) | FileOpen::CreateNew, true, &opened) != ItemOutcome::done)
        return false;
    *file = opened;
    return true;
}

bool OpenToReadWithoutLinks(const char* base, const char* path, FileHandle** file)
{
    // Its count of names aside: a second name is read, never written.
    return FoldersWithoutLinks(base, path) &&
           OpenChecked(base, path, FileOpen::Read | FileOpen::ShareRead | FileOpen::MustExist, false, file) ==
               ItemOutcome::done;
}

bool ReplaceWithoutLinks(const char* base, const char* source, const char* destination, const ItemIdentity* expected)
{
    ItemBelow item{base, nullptr, source, expected, FileKind::Regular};
    item.soleName = true;
    ItemOutcome outcome = ReplaceBelow(item, destination);
    if (outcome == ItemOutcome::elsewhere || outcome == ItemOutcome::other)
        RefuseLink(source);
    else if (outcome != ItemOutcome::done)
        Debug::SetErrorCode(ErrorCode::OpenCreateClose);
    return outcome == ItemOutcome::done;
}

bool GetOpenItemIdentity(FileHandle* file, ItemIdentity* identity)
{
    if (!file || !file->handle || file->handle == INVALID_HANDLE_VALUE)
        return false;
    // What the file was when opened tells whether it is a folder.
    bool folder = file->info.kind == FileKind::Directory;
    if (!file->infoValid) {
        WIN32_FILE_ATTRIBUTE_DATA data;
        if (!DescribeHandle(file->handle, &data))
            return false;
        folder = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    }
    WideString path(file->path ? file->path : "");
    return IdentityOf(file->handle, path.Get(), folder, identity);
}

std::string FormatItemIdentity(const ItemIdentity& identity)
{
    char text[64];
    String::Format(text, sizeof text, "%c%08x%08x@%08x", identity.folder ? 'D' : 'F', unsigned(identity.value >> 32),
                   unsigned(identity.value), unsigned(identity.volume));
    std::string formatted = text;
    if (identity.seen) {
        String::Format(text, sizeof text, "+%08x%08x+%08x%08x", unsigned(identity.size >> 32), unsigned(identity.size),
                       unsigned(identity.written >> 32), unsigned(identity.written));
        formatted += text;
    }
    return formatted;
}

bool ParseItemIdentity(const std::string& text, ItemIdentity* identity)
{
    // Fixed widths: 16 hex digits, '@', 8; then, seen, '+' and 16 twice.
    auto hex = [&](size_t at, size_t digits, uint64_t* value) {
        *value = 0;
        for (size_t i = at; i < at + digits; ++i) {
            char c = text[i];
            int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (digit < 0)
                return false;
            *value = *value << 4 | uint64_t(digit);
        }
        return true;
    };
    const bool seen = text.size() == 60;
    ItemIdentity parsed;
    uint64_t volume = 0;
    if ((text.size() != 26 && !seen) || (text[0] != 'F' && text[0] != 'D') || text[17] != '@' ||
        !hex(1, 16, &parsed.value) || !hex(18, 8, &volume) || parsed.value == 0 ||
        (seen && (text[26] != '+' || text[43] != '+' || !hex(27, 16, &parsed.size) || !hex(44, 16, &parsed.written))))
        return false;
    parsed.volume = uint32_t(volume);
    parsed.folder = text[0] == 'D';
    parsed.seen = seen;
    *identity = parsed;
    return true;
}

}  // namespace File

bool IsItemAsSeen(const ItemIdentity& expected, const ItemIdentity& found)
{
    return expected == found &&
           (!expected.seen || (found.seen && expected.size == found.size && expected.written == found.written));
}

namespace FileLocal {

bool ServeBelow(FileRequest* request)
{
    switch (request->operation) {
    case FileOp::Open:
        request->outcome = OpenItemBelow(request);
        break;
    case FileOp::Move:
        request->outcome = RenameHeld(request);
        break;
    case FileOp::Reopen:
        request->outcome = ReopenChecked(request);
        break;
    case FileOp::MakeDirectory:
        request->outcome = MakeFolderBelow(request);
        break;
    default:
        request->outcome = ActBelow(request);
        break;
    }
    return request->outcome == ItemOutcome::done;
}

}  // namespace FileLocal

}  // namespace Vardmoor
