// The folders of the replacement installers: made protected, and checked
// before anything in them runs elevated.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include "InstallerStrings.h"
#include "System/File/File.h"
#include "System/String/String.h"
#include "Win32/SystemServices.h"

namespace Vardmoor {

namespace {

// Owner Administrators; SYSTEM and Administrators full control, Users read
// and execute (0x1200A9), on the folder and inherited below; protected.
constexpr const wchar_t* ProtectedFolderDescriptor = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";

// SYSTEM, Administrators and TrustedInstaller.
constexpr const wchar_t* TrustedSids[] = {
    L"S-1-5-18",
    L"S-1-5-32-544",
    L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464",
};

// Unlike ParentRights this includes writing and appending, which on a folder mean adding files and
// subfolders. A parent where users may create folders but not delete or rename others' therefore
// passes as a parent and fails as part of the tree.
constexpr DWORD TreeRights =
    FILE_WRITE_DATA | FILE_APPEND_DATA | DELETE | FILE_DELETE_CHILD | WRITE_DAC | WRITE_OWNER;
// Nothing is held open from the check to the launch: a parent that someone
// else may rename (DELETE) could be swapped for a folder of theirs between
// the two, as one whose items they may delete could.
constexpr DWORD ParentRights = DELETE | FILE_DELETE_CHILD | WRITE_DAC | WRITE_OWNER;

// Used only to word the refusals, so a SID that cannot be converted gives a phrase instead of an
// error.
std::string SidText(PSID sid)
{
    LPWSTR text = nullptr;
    if (!sid || !ConvertSidToStringSidW(sid, &text))
        return "an unreadable SID";
    std::string narrow = WideStringToUTF8(text);
    LocalFree(text);
    return narrow;
}

bool IsTrustedSid(PSID sid)
{
    for (const wchar_t* text : TrustedSids) {
        PSID trusted = nullptr;
        // An entry that cannot be converted is skipped, which can only lead to fewer accounts
        // being trusted.
        if (!ConvertStringSidToSidW(text, &trusted))
            continue;
        bool same = EqualSid(sid, trusted);
        LocalFree(trusted);
        if (same)
            return true;
    }
    return false;
}

// Returns false whatever the reason, so a check can refuse and explain in one statement. The
// caller may pass null when it does not want the reason.
bool Refuse(std::string* why, const std::string& reason)
{
    if (why)
        *why = reason;
    return false;
}

}  // namespace

// The rights are given with the creation, so the folder never exists with inherited ones. A folder
// that is already there makes this fail and keeps its own rights, and missing parents are not
// made.
bool CreateProtectedFolder(const std::string& path)
{
    PSECURITY_DESCRIPTOR descriptor = File::MakeSecurityDescriptor(ProtectedFolderDescriptor);
    if (!descriptor)
        return false;
    SECURITY_ATTRIBUTES attributes = {sizeof attributes, descriptor, FALSE};
    BOOL made = CreateDirectoryW(UTF8StringToWide(path).c_str(), &attributes);
    // Kept across LocalFree, which may change the error, so the caller can still read why the
    // creation failed.
    DWORD error = GetLastError();
    LocalFree(descriptor);
    SetLastError(error);
    return made != FALSE;
}

// Checks the owner and then each access entry against the rights forbidden for the scope; the
// first objection ends it.
bool IsTrustedDescriptor(PSECURITY_DESCRIPTOR descriptor, TrustScope scope, std::string* why)
{
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    if (!descriptor || !GetSecurityDescriptorOwner(descriptor, &owner, &defaulted) || !owner)
        return Refuse(why, "it has no owner");
    // An owner may rewrite the access list whatever it says, so a harmless list proves nothing
    // under a foreign owner.
    if (!IsTrustedSid(owner))
        return Refuse(why, "its owner " + SidText(owner) + " is not trusted");
    BOOL present = FALSE;
    PACL list = nullptr;
    if (!GetSecurityDescriptorDacl(descriptor, &present, &list, &defaulted))
        return Refuse(why, "its access list cannot be read");
    // A missing list grants everything, while an empty one grants nothing and passes the loop
    // below.
    if (!present || !list)
        return Refuse(why, "it has no access list, which lets everyone in");
    // An entry may hold generic rights such as GENERIC_WRITE, which share no bit with the
    // forbidden ones until they are mapped to file rights.
    GENERIC_MAPPING mapping = {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
    const DWORD forbidden = scope == TrustScope::Tree ? TreeRights : ParentRights;
    for (DWORD i = 0; i < list->AceCount; ++i) {
        ACE_HEADER* header = nullptr;
        if (!GetAce(list, i, reinterpret_cast<void**>(&header)))
            return Refuse(why, "an entry of its access list cannot be read");
        // Denials only take rights away. They are not set off against a later grant, so the result
        // errs towards refusing.
        if (header->AceType == ACCESS_DENIED_ACE_TYPE)
            continue;
        // Other types may be laid out differently, so this must come before the cast below.
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE)
            return Refuse(why, FormatText("its access list has an entry of type %u", unsigned(header->AceType)));
        // Such an entry applies to items created below, not to this one.
        if (header->AceFlags & INHERIT_ONLY_ACE)
            continue;
        auto* allowed = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
        PSID sid = &allowed->SidStart;
        if (IsTrustedSid(sid))
            continue;
        DWORD mask = allowed->Mask;
        MapGenericMask(&mask, &mapping);
        // One forbidden bit is enough. The 0x1200a9 that CreateProtectedFolder gives Users
        // contains none, so its folders pass in either scope.
        if (mask & forbidden)
            return Refuse(why, FormatText("it lets %s change it (rights 0x%08x)", SidText(sid).c_str(),
                                          unsigned(mask & forbidden)));
    }
    return true;
}

// Judges this one item only; its parents and contents need calls of their own.
bool IsTrustedPath(const std::string& path, TrustScope scope, std::string* why)
{
    std::wstring wide = UTF8StringToWide(path);
    DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return Refuse(why, "\"" + path + "\" cannot be read");
    // A link could lead somewhere other than the item whose security is checked.
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return Refuse(why, "\"" + path + "\" is a link");
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS)
        return Refuse(why, "the security of \"" + path + "\" cannot be read");
    // Collected separately so that the path can be put in front, and so that why may be null.
    std::string reason;
    bool trusted = IsTrustedDescriptor(descriptor, scope, &reason);
    LocalFree(descriptor);
    return trusted || Refuse(why, "\"" + path + "\": " + reason);
}

// Compares volume and file index instead of names, so two spellings of one path match. If either
// cannot be opened the answer is false, even for equal paths.
bool IsSameFile(const std::string& first, const std::string& second)
{
    BY_HANDLE_FILE_INFORMATION facts[2] = {};
    const std::string* paths[2] = {&first, &second};
    for (int i = 0; i < 2; ++i) {
        // Asks for attributes only and shares everything, so files in use can be opened; the
        // backup flag is needed to open folders.
        HANDLE file = CreateFileW(UTF8StringToWide(*paths[i]).c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (file == INVALID_HANDLE_VALUE)
            return false;
        BOOL read = GetFileInformationByHandle(file, &facts[i]);
        CloseHandle(file);
        if (!read)
            return false;
    }
    return facts[0].dwVolumeSerialNumber == facts[1].dwVolumeSerialNumber &&
           facts[0].nFileIndexHigh == facts[1].nFileIndexHigh && facts[0].nFileIndexLow == facts[1].nFileIndexLow;
}

}  // namespace Vardmoor
