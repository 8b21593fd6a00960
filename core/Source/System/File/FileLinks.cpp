// Links under a folder others may change: the one check for everything the
// elevated program writes there.
#include <string>

#include "System/Debug/Debug.h"
#include "System/File/File.h"
#include "System/String/String.h"

namespace Vardmoor {

namespace {

constexpr DWORD WideLimit = 1024;

std::wstring FullPath(const wchar_t* path)
{
    wchar_t full[WideLimit];
    DWORD length = GetFullPathNameW(path, WideLimit, full, nullptr);
    if (length == 0 || length >= WideLimit)
        return L"";
    std::wstring result(full, length);
    // Short names in what exists would not match a final path.
    wchar_t longer[WideLimit];
    length = GetLongPathNameW(result.c_str(), longer, WideLimit);
    if (length > 0 && length < WideLimit)
        result.assign(longer, length);
    while (result.size() > 3 && result.back() == L'\\')
        result.pop_back();
    return result;
}

// The final path without its "\\?\" prefix ("\\?\UNC\" becomes "\\").
std::wstring FinalPath(HANDLE handle)
{
    wchar_t final[WideLimit];
    DWORD length = GetFinalPathNameByHandleW(handle, final, WideLimit, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0 || length >= WideLimit)
        return L"";
    std::wstring result(final, length);
    if (result.compare(0, 8, L"\\\\?\\UNC\\") == 0)
        result = L"\\\\" + result.substr(8);
    else if (result.compare(0, 4, L"\\\\?\\") == 0)
        result = result.substr(4);
    while (result.size() > 3 && result.back() == L'\\')
        result.pop_back();
    return result;
}

bool SameText(const std::wstring& a, const std::wstring& b)
{
    return CompareStringOrdinal(a.c_str(), int(a.size()), b.c_str(), int(b.size()), TRUE) == CSTR_EQUAL;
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

bool ReachedWithoutLinks(const char* base, const char* path, HANDLE opened)
{
    std::wstring root = FullPath(WideString(base));
    std::wstring full = FullPath(WideString(path));
    if (root.empty() || full.empty())
        return false;
    size_t after = root.back() == L'\\' ? root.size() : root.size() + 1;  // a drive's root keeps its '\'
    if (full.size() <= after || !SameText(full.substr(0, root.size()), root) || full[after - 1] != L'\\')
        return false;
    for (size_t at = after;;) {
        size_t end = full.find(L'\\', at);
        DWORD attributes = GetFileAttributesW(full.substr(0, end).c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES)
            break;  // nothing from here down exists yet
        if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
            return false;
        if (end == std::wstring::npos)
            break;
        at = end + 1;
    }
    if (opened == INVALID_HANDLE_VALUE || !opened)
        return true;
    HANDLE folder = CreateFileW(root.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (folder == INVALID_HANDLE_VALUE)
        return false;
    std::wstring finalRoot = FinalPath(folder);
    CloseHandle(folder);
    std::wstring finalItem = FinalPath(opened);
    if (finalRoot.empty() || finalItem.empty())
        return false;
    std::wstring expected = finalRoot + (finalRoot.back() == L'\\' ? L"" : L"\\") + full.substr(after);
    return SameText(finalItem, expected);
}

bool OpenWithoutLinks(const char* base, const char* path, uint32_t flags, FileHandle** file)
{
    if (!ReachedWithoutLinks(base, path)) {
        RefuseLink(path);
        return false;
    }
    constexpr uint32_t Creating = FileOpen::Create | FileOpen::Truncate | FileOpen::CreateNew | FileOpen::MustExist;
    FileHandle* opened = nullptr;
    bool existed = !(flags & FileOpen::CreateNew) && Open(path, (flags & ~Creating) | FileOpen::MustExist, &opened);
    if (!existed) {
        if ((flags & FileOpen::MustExist) || GetFileKind(path) != FileKind::Missing)
            return false;
        if (!Open(path, (flags & ~Creating) | FileOpen::CreateNew, &opened))
            return false;  // there after all: a name that is not a file, or a dangling link
    }
    // Checked before anything is written through it.
    if (!ReachedWithoutLinks(base, path, opened->handle)) {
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

}  // namespace File

}  // namespace Vardmoor
