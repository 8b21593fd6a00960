// Links under a folder others may change: the program runs elevated in
// folders users may write, so nothing it writes or removes there goes
// through a link. One walk by attributes (a request a part) and one way of
// resolving what the system reaches serve every check.
#include <vector>

#include "System/Debug/Debug.h"
#include "System/File/FileLocal.h"
#include "System/String/String.h"

namespace Vardmoor {

namespace {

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
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? Resolved::missing : Resolved::unknown;
    }
    *resolved = FinalPath(handle);
    CloseHandle(handle);
    return resolved->empty() ? Resolved::unknown : Resolved::found;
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
        if (Resolve(Join(below.top, L""), &start) != Resolved::found)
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

// The open file is the item at below's path itself, with no other name.
// Where the final path cannot be read (before Vista) the walk of the parts
// is asked again now that the file is open.
bool IsItemItself(const Below& below, HANDLE opened)
{
    if (LinkCount(opened) != 1)
        return false;
    return FinalPathNames() ? LandsAtItself(below, opened) : !WalkFindsLink(below);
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

void RefuseLink(const char* path)
{
    char text[String::FormatBufferSize];
    String::Format(text, sizeof text, "A link leads elsewhere - %s", path);
    Debug::SetErrorCode(ErrorCode::OpenCreateClose);
    Debug::SetError(text, ErrorCode::OpenCreateClose, 1);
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
        return IsItemItself(below, opened);
    return !WalkFindsLink(below);
}

bool IsItemItself(const char* base, const char* path, HANDLE opened)
{
    Below below;
    if (!SplitBelow(base, path, &below) || below.rest.empty() || WalkFindsLink(below))
        return false;
    HANDLE handle = opened;
    if (handle == INVALID_HANDLE_VALUE || !handle) {
        handle = CreateFileW(Join(below.top, below.rest).c_str(), FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (handle == INVALID_HANDLE_VALUE)
            return false;
    }
    BY_HANDLE_FILE_INFORMATION info;
    bool itself = GetFileInformationByHandle(handle, &info) && !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
                  ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || info.nNumberOfLinks == 1) &&
                  LandsAtItself(below, handle);
    if (handle != opened)
        CloseHandle(handle);
    return itself;
}

bool OpenWithoutLinks(const char* base, const char* path, uint32_t flags, FileHandle** file)
{
    if (!IsFileReachedWithoutLinks(base, path)) {
        RefuseLink(path);
        return false;
    }
    constexpr uint32_t Creating = FileOpen::Create | FileOpen::Truncate | FileOpen::CreateNew | FileOpen::MustExist;
    FileHandle* opened = nullptr;
    bool existed = !(flags & FileOpen::CreateNew) && Open(path, (flags & ~Creating) | FileOpen::MustExist, &opened);
    if (!existed) {
        // A new name alone is asked for outright: its create fails on
        // whatever lies there, a dangling link included.
        if ((flags & FileOpen::MustExist) ||
            (!(flags & FileOpen::CreateNew) && GetFileKind(path) != FileKind::Missing))
            return false;
        if (!Open(path, (flags & ~Creating) | FileOpen::CreateNew, &opened))
            return false;  // there after all: a name that is not a file, or a dangling link
    }
    // Checked before anything is written through it.
    if (!IsFileReachedWithoutLinks(base, path, opened->handle)) {
        Close(opened);
        RefuseLink(path);
        return false;
    }
    if (existed && (flags & (FileOpen::Create | FileOpen::Truncate)) && !SetSize(opened, 0)) {
        Close(opened);
        return false;
    }
    *file = opened;
    return true;
}

bool DeleteWithoutLinks(const char* base, const char* path)
{
    Below below;
    if (!SplitBelow(base, path, &below) || below.rest.empty()) {
        RefuseLink(path);
        return false;
    }
    // The folders on the way by their attributes; the item itself is opened
    // as what it is, a link as the link, and told by its final path.
    Below folders = below;
    size_t cut = folders.rest.find_last_of(L'\\');
    folders.rest.resize(cut == std::wstring::npos ? 0 : cut);
    if (WalkFindsLink(folders)) {
        RefuseLink(path);
        return false;
    }
    HANDLE handle = CreateFileW(Join(below.top, below.rest).c_str(), DELETE | FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        Debug::SetErrorCode(ErrorCode::OpenCreateClose);
        return false;
    }
    // Windows opens a link itself here, whose final path is its own; Wine
    // opens what it points at, elsewhere, and deleting that would delete the
    // file outside. Before Vista a file link does not exist.
    if (!LandsAtItself(below, handle)) {
        CloseHandle(handle);
        RefuseLink(path);
        return false;
    }
    // Windows 9x deletes only by name, and has no links.
    if (!SetInformation() && !NtSetInformation()) {
        CloseHandle(handle);
        return Delete(path);
    }
    bool marked = DeleteThroughHandle(handle);
    CloseHandle(handle);
    if (!marked)
        Debug::SetErrorCode(ErrorCode::OpenCreateClose);
    return marked;
}

bool CreateWithoutLinks(const char* base, const char* path, uint32_t flags, FileHandle** file)
{
    if (GetFileKind(path) != FileKind::Missing && !DeleteWithoutLinks(base, path))
        return false;
    constexpr uint32_t Creating = FileOpen::Create | FileOpen::Truncate | FileOpen::MustExist;
    return OpenWithoutLinks(base, path, (flags & ~Creating) | FileOpen::CreateNew, file);
}

}  // namespace File

}  // namespace Vardmoor
