// The process's one skin archive: the archive the skinned windows draw their
// images from. It is opened from inside the installer's internal archive,
// else the program file's own appended archive serves; whether either opened
// decides between the skinned and the plain dialogs.
#pragma once
#include <cstdint>

#include "Packages/Zorvak/TFile.h"

namespace Vardmoor {

struct SkinArchive {
    char path[260];  // the path it was opened under (UTF-8)
    char name[260];  // its file name; at most 259 characters
    uint8_t opened;  // 1 once an open succeeded
    ArchiveHandle handle;
};

// The process-wide record, cleared on first use; closed at exit.
SkinArchive* GetSkinArchive();
// Copies the name (at most 259 characters); null stores "QKskin.zvk". A null
// record does nothing.
void SetSkinArchiveName(SkinArchive* record, const char* name);
// Back to the cleared record (the handle is forgotten, not closed).
void ClearSkinArchive(SkinArchive* record);
// The name inside the parent archive's folder (the folder null: the name
// alone), else the program file's own archive. True when open afterwards; a
// record already open answers at once.
bool OpenSkinArchive(SkinArchive* record, ArchiveHandle parent, const char* folder);
// The program file itself as the skin archive (priority 0); the opened flag.
bool OpenSkinArchiveFromProgram(SkinArchive* record);
// Closes the handle when there is one; the flag and the path stay.
void CloseSkinArchive(SkinArchive* record);
// The exit-time close of the process-wide record.
void DestroySkinArchive();

}  // namespace Vardmoor
