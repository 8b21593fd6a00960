/*
 * Wraps the archive library's handles, enumerators and file units in objects that hold one open
 * thing at a time and release it when destroyed. Library failures become InstallResult errors
 * whose localized text names the file or archive involved. A file is opened from an archive handle
 * or by name alone, then measured and read through its unit. The two functions at the end run that
 * whole path, from open to close, to fill a byte vector.
 */
#include "Repack/ZVKFile.h"

#include "App/InstallerUtilities.h"
#include "InstallerStrings.h"
#include "Repack/InstallerFile.h"
#include "System/Debug/Debug.h"

namespace Vardmoor {

namespace {
// The name in messages: backslashes, as everywhere in the installer.
std::string NameOf(ArchiveHandle archive)
{
    return ToBackslashes(GetArchiveName(archive));
}
}  // namespace

// ---- ZVKArchive ----------------------------------------------------------------------------

ZVKArchive::~ZVKArchive()
{
    // The result is dropped here, so a caller that needs to know of a failed close must call Close
    // itself.
    Close();
}

std::string ZVKArchive::GetName() const
{
    return GetArchiveName(handle_);
}

InstallResult ZVKArchive::Open(const std::string& path, int32_t priority)
{
    std::string backslashed = ToBackslashes(path);
    // A second Open is refused rather than replacing the handle, which would otherwise be lost
    // without being closed.
    if (handle_)
        return InstallResult::MakeError(
            FormatLocalized("{File%sAlreadyOpenedAs%s} {ContactTechSupport} (ZVKArchive::Open)",
                            backslashed.c_str(), NameOf(handle_).c_str()));
    if (!TFileOpenArchive(path.c_str(), priority, 0, &handle_)) {
        // The failed call was given the address of handle_, so it is cleared to keep Close from
        // acting on whatever was left there.
        handle_ = nullptr;
        return InstallResult::MakeError(FormatLocalized("{Error%dOpening%s} {ContactTechSupport} (ZVKArchive::Open)",
                                                        int(TFileGetLastError()), backslashed.c_str()));
    }
    return InstallResult();
}

InstallResult ZVKArchive::Close()
{
    // Closing with nothing open succeeds, which lets the destructor run after an explicit Close.
    if (!handle_)
        return InstallResult();
    // The name is fetched while the handle is still open, because the error text below needs it
    // after the close.
    std::string name = NameOf(handle_);
    ArchiveHandle handle = handle_;
    // Cleared before the close is tried, so a failed close is not repeated by the destructor, and
    // the object can be opened again.
    handle_ = nullptr;
    if (TFileCloseArchive(handle))
        return InstallResult();
    return InstallResult::MakeError(
        FormatLocalized("{Error%dClosing%s} {ContactTechSupport} (ZVKArchive::Close/TFileCloseArchive)",
                        int(TFileGetLastError()), name.c_str()));
}

// ---- ZVKEnumerator -------------------------------------------------------------------------

ZVKEnumerator::~ZVKEnumerator()
{
    if (enumerator_)
        TFileCloseArchiveEnumerator(enumerator_);
}

InstallResult ZVKEnumerator::Open(ArchiveHandle archive, const std::string& pattern, uint32_t flags)
{
    if (enumerator_)
        return InstallResult::MakeError(
            FormatLocalized("{File%sAlreadyOpenedAs%s} {ContactTechSupport} (ZVKEnumerator::Open)",
                            NameOf(archive).c_str(), NameOf(archive_).c_str()));
    if (!TFileOpenArchiveEnumerator(archive, pattern.c_str(), flags, &enumerator_)) {
        enumerator_ = nullptr;
        return InstallResult::MakeError(FormatLocalized("{ErrorReading%s} {ContactTechSupport} (ZVKEnumerator::Open)",
                                                        NameOf(archive).c_str()));
    }
    // Kept for the error texts only; the enumerator does not close the archive. It is set only on
    // success, together with a live enumerator_.
    archive_ = archive;
    return InstallResult();
}

InstallResult ZVKEnumerator::Enumerate(std::string* name, bool* deleteMarker)
{
    char buffer[TFileMaxPath] = "";
    // Without an open enumerator this acts as if the end were reached, so the caller gets success
    // and an empty name.
    int result = enumerator_ ? TFileArchiveEnumeratorNext(enumerator_, buffer, sizeof buffer)
                             : TFileEnumerateResult::End;
    switch (result) {
    case TFileEnumerateResult::End:
    case TFileEnumerateResult::EndIncomplete:
        // The empty name is the sign to stop, as the result is a success here too. *deleteMarker
        // keeps its old value.
        name->clear();
        return InstallResult();
    case TFileEnumerateResult::File:
    case TFileEnumerateResult::DeleteMarker:
        *name = buffer;
        if (deleteMarker)
            *deleteMarker = result == TFileEnumerateResult::DeleteMarker;
        return InstallResult();
    default:
        // The number in the text is the enumerator's own result, not the library's last error. The
        // caller's name is left unchanged.
        return InstallResult::MakeError(FormatLocalized(
            "{Error%dReading%s} {ContactTechSupport} (ZVKEnumerator::Enumerate)", result, NameOf(archive_).c_str()));
    }
}

InstallResult ZVKEnumerator::NextName(std::string* name)
{
    // Delete markers are returned like files, and passing null means the caller is not told which
    // is which.
    return Enumerate(name, nullptr);
}

// ---- ZVKFile -------------------------------------------------------------------------------

ZVKFile::~ZVKFile()
{
    Close();
}

InstallResult ZVKFile::OpenFromArchive(const std::string& name, ArchiveHandle archive)
{
    if (unit_)
        return InstallResult::MakeError(
            FormatLocalized("{File%sAlreadyOpenedAs%s} {ContactTechSupport} (ZVKFile::OpenFromArchive)",
                            ToBackslashes(name).c_str(), ToBackslashes(GetFileName()).c_str()));
    // Opened into a local, so unit_ and archive_ change together and only on success. A call that
    // succeeds but yields no unit is treated as a failure.
    IOUnit* unit = nullptr;
    if (!TFileOpenFileEx(archive, name.c_str(), 0, &unit) || !unit)
        return InstallResult::MakeError(
            FormatLocalized("{Error%dOpening%sInArchive%s} {ContactTechSupport} (ZVKFile::OpenFromArchive)",
                            int(TFileGetLastError()), ToBackslashes(name).c_str(), NameOf(archive).c_str()));
    unit_ = unit;
    archive_ = archive;
    return InstallResult();
}

InstallResult ZVKFile::OpenByName(const std::string& name)
{
    // archive_ stays null for a file opened this way, so GetArchiveText gives "<unknown>" in later
    // error texts.
    return OpenFromArchive(name, nullptr);
}

namespace {
IOZorvakUnit* AsArchiveFile(IOUnit* unit)
{
    // The identifier check is what makes the static_cast valid; a null unit or one of another kind
    // gives null, and callers must handle that.
    return unit && unit->GetIdentifier() == IOZorvakUnit::Identifier ? static_cast<IOZorvakUnit*>(unit) : nullptr;
}
}  // namespace

uint32_t ZVKFile::GetStoredCRC() const
{
    IOZorvakUnit* file = AsArchiveFile(unit_);
    // 0 also stands for no open file or a unit that is not an archive file.
    return file ? file->GetCRC() : 0;
}

std::string ZVKFile::GetFileName() const
{
    IOZorvakUnit* file = AsArchiveFile(unit_);
    // Never fails, because the error paths call it even when nothing is open.
    return file && file->GetPath() ? file->GetPath() : "<unknown>";
}

std::string ZVKFile::GetArchiveText() const
{
    return archive_ ? NameOf(archive_) : "<unknown>";
}

InstallResult ZVKFile::GetFileSize(uint32_t* size)
{
    uint64_t full = 0;
    // A file that is not open is reported with the same error as a failed size query, and *size is
    // not touched.
    if (!unit_ || !unit_->GetSize(&full))
        return InstallResult::MakeError(FormatLocalized("{Error%dGettingSizeOf%s} (ZVKFile::GetFileSize)",
                                                        int(TFileGetLastError()),
                                                        ToBackslashes(GetFileName()).c_str()));
    // The caller gets 32 bits, so the high half is tested: 4294967295 has a high half of 0 and
    // passes, while 4294967296 has 1 and is refused.
    if (int32_t(full >> 32) > 0)
        return InstallResult::MakeError(
            FormatLocalized("{File%sIsOver4GB} (ZVKFile::GetFileSize)", ToBackslashes(GetFileName()).c_str()));
    *size = uint32_t(full);
    return InstallResult();
}

InstallResult ZVKFile::Read(uint32_t offset, uint32_t length, void* buffer)
{
    // The unit gets no place to report a byte count, so its return value alone decides between
    // success and the media error. Reading with no open file ends in that error too.
    if (unit_ && unit_->Read(buffer, offset, length, nullptr))
        return InstallResult();
    std::string archive = GetArchiveText();
    return InstallResult::MakeError(
        FormatLocalized("{MediaError%dReading%sin%sonDisk%s} {ContactTechSupport} (ZVKFile::Read)",
                        int(Debug::GetErrorCode()), ToBackslashes(GetFileName()).c_str(), archive.c_str(),
                        GetPathRoot(archive).c_str()));
}

InstallResult ZVKFile::Close()
{
    // The unit is released and both pointers are cleared, so a second Close, or the destructor
    // after it, does nothing more. The archive handle is only forgotten, since its owner closes
    // it.
    if (unit_)
        IOUnit::Release(unit_);
    unit_ = nullptr;
    archive_ = nullptr;
    return InstallResult();
}

InstallResult ReadZVKFileIntoBuffer(const std::string& name, ArchiveHandle archive, std::vector<uint8_t>& buffer,
                                    uint32_t maxBytes)
{
    // Emptied first, so a failed open does not leave the caller with bytes from an earlier read.
    buffer.clear();
    ZVKFile file;
    InstallResult result = file.OpenFromArchive(name, archive);
    // The read is tried only after a successful open, and its outcome is merged into the result
    // that is returned.
    if (!result.IsFailure())
        result.Merge(ReadWholeFile(file, name, maxBytes, "ReadZVKFileIntoBuffer", buffer));
    file.Close();
    return result;
}

InstallResult ReadZVKFileIntoBufferByName(const std::string& name, std::vector<uint8_t>& buffer, uint32_t maxBytes)
{
    return ReadZVKFileIntoBuffer(name, nullptr, buffer, maxBytes);
}

}  // namespace Vardmoor
