/*
 * Finds and opens the archive that skin images come from, and keeps the result in a record. An
 * open tries the named file inside a parent archive first and falls back to the running program's
 * own file. The opened flag, not the handle, decides whether an open is tried again, so a closed
 * record needs ClearSkinArchive before it can be reopened.
 */
#include "Win32/SkinArchive.h"

#include <windows.h>

#include <cstdlib>
#include <cstring>

#include <string>

#include "InstallerStrings.h"
#include "Packages/IOUnit/IOUnit.h"
#include "System/String/String.h"

namespace Vardmoor {

namespace {
SkinArchive g_skin;
}  // namespace

SkinArchive* GetSkinArchive()
{
    // The static's initialiser runs once, on the first call, and also registers the exit-time
    // close.
    static bool built = [] {
        ClearSkinArchive(&g_skin);
        std::atexit(DestroySkinArchive);
        return true;
    }();
    (void)built;
    return &g_skin;
}

void SetSkinArchiveName(SkinArchive* record, const char* name)
{
    if (!record)
        return;
    String::Copy(record->name, name ? name : "QKskin.zvk", sizeof record->name);
}

void ClearSkinArchive(SkinArchive* record)
{
    std::memset(record, 0, sizeof *record);
}

bool OpenSkinArchive(SkinArchive* record, ArchiveHandle parent, const char* folder)
{
    if (record->opened)
        return true;
    if (parent) {
        bool joined = folder ? String::JoinPath(record->path, sizeof record->path, folder, record->name) != nullptr
                             : (String::Copy(record->path, record->name, sizeof record->path), true);
        IOUnit* unit = nullptr;
        if (joined && TFileOpenFileEx(parent, record->path, 0, &unit) && unit) {
            if (TFileOpenArchiveOnIOUnit(unit, record->path, 0, 0, &record->handle))
                record->opened = 1;
            // The unit is released whether or not an archive opened on it.
            IOUnit::Release(unit);
        }
    }
    if (!record->opened)
        return OpenSkinArchiveFromProgram(record);
    return true;
}

bool OpenSkinArchiveFromProgram(SkinArchive* record)
{
    if (!record->name[0])
        String::Copy(record->name, "QKskin.zvk", sizeof record->name);
    wchar_t wide[260];
    DWORD length = GetModuleFileNameW(nullptr, wide, 260);
    // A return equal to the buffer size means the path was cut.
    if (length == 0 || length >= 260)
        return record->opened != 0;
    std::string path = WideStringToUTF8(std::wstring(wide, length));
    // UTF-8 can need more bytes than the UTF-16 form had units.
    if (path.size() >= sizeof record->path)
        return record->opened != 0;
    String::Copy(record->path, path.c_str(), sizeof record->path);
    if (TFileOpenArchive(record->path, 0, 0, &record->handle))
        record->opened = 1;
    return record->opened != 0;
}

void CloseSkinArchive(SkinArchive* record)
{
    if (record->handle) {
        TFileCloseArchive(record->handle);
        // Makes a second close, such as the one at exit, do nothing.
        record->handle = nullptr;
    }
}

void DestroySkinArchive()
{
    CloseSkinArchive(&g_skin);
}

}  // namespace Vardmoor
