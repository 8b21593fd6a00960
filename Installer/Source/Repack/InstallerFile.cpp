/*
 * Opens, reads, writes and replaces disk files through I/O units, and turns failures into results
 * with text for the user. Opening and creating both go through OpenUnit, which uses the
 * link-checked calls when a base folder is given and a plain open otherwise. An InstallerFile's
 * path and unit are set together on success and cleared together by Close, and the path alone
 * decides whether it counts as open. Whole-file reads fix the size and get the memory before
 * reading. Whole-file replacement writes a working file, closes it and then renames it over the
 * final one. LineWriter gathers text in memory and writes it at an offset it keeps itself.
 */
#include "Repack/InstallerFile.h"

#include <utility>

#include "ConflictManager.h"
#include "InstallerStrings.h"
#include "Packages/IOUnit/IOUnit.h"
#include "System/Debug/Debug.h"
#include "System/File/File.h"
#include "System/Memory/Memory.h"

namespace Vardmoor {

namespace {
// File-stack open flags.
constexpr uint32_t OpenReadWriteExisting = 0x1007;  // read, write, share reading, must exist
constexpr uint32_t OpenReadExisting = 0x1005;       // read, share reading, must exist
constexpr uint32_t CreateReadWrite = 0x407;         // read, write, share reading, create, truncate

// With a base, through the checked path; reading only, a file with a second
// name is opened too.
IOUnit* OpenUnit(const std::string& path, uint32_t flags, const std::string& base, bool readOnly = false)
{
    if (base.empty())
        return IOFileUnit::Create(nullptr, path.c_str(), flags);
    FileHandle* file = nullptr;
    // Create-new is left out because CreateWithoutLinks removes what lies at the path, whereas
    // create-new has to fail on it. CreateReadWrite alone gives true; with 0x800 added it gives
    // false and goes to OpenWithoutLinks.
    bool anew = (flags & (FileOpen::Create | FileOpen::Truncate)) && !(flags & FileOpen::CreateNew);
    bool opened = anew       ? File::CreateWithoutLinks(base.c_str(), path.c_str(), flags, &file)
                  : readOnly ? File::OpenToReadWithoutLinks(base.c_str(), path.c_str(), &file)
                             : File::OpenWithoutLinks(base.c_str(), path.c_str(), flags, &file);
    return opened ? IOFileUnit::CreateForOpenFile(nullptr, file) : nullptr;
}
}  // namespace

InstallerFile::~InstallerFile()
{
    Close();
}

std::string InstallerFile::GetPathText() const
{
    return path_.empty() ? "<unknown>" : path_;
}

// The method name goes into the message, so the text shown tells which call found the file closed.
InstallResult InstallerFile::NotOpen(const char* method) const
{
    return InstallResult::MakeError(
        FormatLocalized("{CouldntOpenFile} {ContactTechSupport} (InstallerFile::%s)", method));
}

InstallResult InstallerFile::Open(const std::string& path, const std::string& base)
{
    return OpenExisting(path, base, true);
}

InstallResult InstallerFile::OpenToRead(const std::string& path, const std::string& base)
{
    return OpenExisting(path, base, false);
}

// Tries read-write first when writable, then reading only. The caller is not told which one
// worked, so on a read-only file the failure first shows when something is written.
InstallResult InstallerFile::OpenExisting(const std::string& path, const std::string& base, bool writable)
{
    std::string backslashed = ToBackslashes(path);
    if (IsOpen())
        return InstallResult::MakeError(
            FormatLocalized("{File%sAlreadyOpenedAs%s} {ContactTechSupport} (InstallerFile::Open)",
                            backslashed.c_str(), path_.c_str()));
    IOUnit* unit = writable ? OpenUnit(backslashed, OpenReadWriteExisting, base) : nullptr;
    // The last argument is true only for OpenToRead. When Open falls back to reading, it still
    // refuses a file with a second name.
    if (!unit)
        unit = OpenUnit(backslashed, OpenReadExisting, base, !writable);
    if (!unit)
        return InstallResult::MakeError(FormatLocalized(
            "{CouldntOpenFile%s} {ContactTechSupport} (InstallerFile::Open)", backslashed.c_str()));
    // Reached only with a unit in hand, so a failed open leaves the object closed.
    unit_ = unit;
    path_ = backslashed;
    return InstallResult();
}

InstallResult InstallerFile::OpenRF(const std::string& path)
{
    if (IsOpen())
        return InstallResult::MakeError(
            FormatLocalized("{File%sAlreadyOpenedAs%s} {ContactTechSupport} (InstallerFile::OpenRF)",
                            path.c_str(), path_.c_str()));
    return InstallResult::MakeError(FormatLocalized(
        "Resource forks are not supported on this platform. {ContactTechSupport} (InstallerFile::OpenRF)"));
}

InstallResult InstallerFile::Create(const std::string& path, uint32_t extraFlags, const std::string& base)
{
    // Nobody creates over an open file; should one, its unit must not leak.
    Close();
    std::string backslashed = ToBackslashes(path);
    unit_ = OpenUnit(backslashed, CreateReadWrite | extraFlags, base);
    if (!unit_)
        return InstallResult::MakeError(FormatLocalized(
            "{CouldntCreateFile%s} {ContactTechSupport} (InstallerFile::Create)", backslashed.c_str()));
    // Set last, because IsOpen goes by the path: after a failed create the object must count as
    // closed.
    path_ = backslashed;
    return InstallResult();
}

InstallResult InstallerFile::Resize(uint32_t size)
{
    if (!IsOpen())
        return NotOpen("Resize");
    if (!unit_->SetSize(size))
        return InstallResult::MakeError(
            FormatLocalized("{Error%dCreating%sWith%dBytes} {ContactTechSupport} (InstallerFile::Resize)",
                            int(Debug::GetErrorCode()), path_.c_str(), int(size)));
    return InstallResult();
}

InstallResult InstallerFile::GetFileSize(uint32_t* size)
{
    if (!IsOpen())
        return NotOpen("GetFileSize");
    uint64_t full = 0;
    if (!unit_->GetSize(&full))
        return InstallResult::MakeError(
            FormatLocalized("{Error%dGettingSizeOf%s} {ContactTechSupport} (InstallerFile::GetFileSize)",
                            int(Debug::GetErrorCode()), path_.c_str()));
    // A size of 0xFFFFFFFF has an upper half of 0 and is returned as it is; one byte more makes
    // the upper half 1 and gives the warning. The number alone cannot tell the two apart, only the
    // result's severity can.
    if (int32_t(full >> 32) > 0) {
        *size = 0xFFFFFFFFu;
        return InstallResult::MakeWarning(FormatLocalized(
            "{File%sIsOver4GB} {ContactTechSupport} (InstallerFile::GetFileSize)", path_.c_str()));
    }
    *size = uint32_t(full);
    return InstallResult();
}

InstallResult InstallerFile::Read(uint32_t offset, uint32_t length, void* buffer)
{
    if (!IsOpen())
        return NotOpen("Read");
    if (!unit_->Read(buffer, offset, length, nullptr))
        return InstallResult::MakeError(
            FormatLocalized("{MediaError%dReading%sonDisk%s} {ContactTechSupport} (InstallerFile::Read)",
                            int(Debug::GetErrorCode()), path_.c_str(), GetPathRoot(path_).c_str()));
    return InstallResult();
}

InstallResult InstallerFile::Overwrite(uint32_t offset, uint32_t length, const void* data)
{
    if (!IsOpen())
        return NotOpen("Overwrite");
    if (!unit_->Write(data, offset, length))
        return InstallResult::MakeError(FormatLocalized(
            "{ErrorWriting%s} {ContactTechSupport} (InstallerFile::Overwrite)", path_.c_str()));
    return InstallResult();
}

InstallResult InstallerFile::SetTypeAndCreator(uint32_t, uint32_t)
{
    return IsOpen() ? InstallResult() : NotOpen("SetTypeAndCreator");
}

InstallResult InstallerFile::SetFinderFlags(uint32_t)
{
    return IsOpen() ? InstallResult() : NotOpen("SetFinderFlags");
}

InstallResult InstallerFile::Close()
{
    InstallResult result;
    // The unit is released while path_ still holds the name, which the error text needs.
    if (IsOpen() && !IOUnit::Release(unit_))
        result.Merge(InstallResult::MakeError(
            FormatLocalized("{Error%dClosing%s} {ContactTechSupport} (InstallerFile::Close)",
                            int(Debug::GetErrorCode()), path_.c_str())));
    // Forgotten even when the release failed, so that a second Close, or the destructor, does not
    // release the unit again.
    unit_ = nullptr;
    path_.clear();
    return result;
}

bool InstallerFile::Take(InstallerFile& other)
{
    if (IsOpen() || !other.IsOpen())
        return false;
    unit_ = other.unit_;
    path_ = std::move(other.path_);
    other.unit_ = nullptr;
    // A moved-from string may still hold text, and IsOpen would then report the other file as open
    // without a unit.
    other.path_.clear();
    return true;
}

// Checks the size before any memory is asked for. With the default bound, a file of exactly
// 268435456 bytes passes and one a byte longer is refused. *tooLarge is only ever set to true, so
// the caller must start it at false.
InstallResult SizeForWholeFile(const InstallResult& sized, uint32_t size, uint32_t maxBytes, const std::string& shown,
                               const char* method, std::vector<uint8_t>& bytes, bool* tooLarge)
{
    bytes.clear();
    if (sized.IsFailure())
        return sized;
    if (size > maxBytes) {
        if (tooLarge)
            *tooLarge = true;
        // A disk file of 4 GiB or more reads 0xFFFFFFFF with its WARNING.
        if (sized.severity == InstallResult::WARNING)
            return InstallResult::MakeError(sized.message);
        return InstallResult::MakeError(
            FormatLocalized("The file \"%s\" is larger than %u bytes. {ContactTechSupport} (%s)",
                            ToBackslashes(shown).c_str(), maxBytes, method));
    }
    if (!Memory::TryResize(bytes, size))
        return InstallResult::MakeError(
            FormatLocalized("There is not enough memory for %u bytes of \"%s\". {ContactTechSupport} (%s)", size,
                            ToBackslashes(shown).c_str(), method));
    // Hands back the size's own result instead of a fresh success, so nothing it carries is lost.
    return sized;
}

InstallResult ReadFileIntoBuffer(const std::string& path, std::vector<uint8_t>& buffer, uint32_t maxBytes)
{
    // Cleared here as well because ReadWholeFile, which also clears it, does not run when the open
    // fails.
    buffer.clear();
    InstallerFile file;
    InstallResult result = file.Open(path);
    if (!result.IsFailure())
        result.Merge(ReadWholeFile(file, path, maxBytes, "ReadFileIntoBuffer", buffer));
    return result;
}

InstallResult ReplaceWithWholeFile(const std::string& base, const std::string& working, const std::string& final,
                                   const std::vector<std::string_view>& pieces, bool journaled)
{
    // Journaled before it is made and again once it is, so that a run ended
    // in between leaves nothing the next one does not take back.
    if (journaled) {
        // A failure here returns before the working file exists, so there is nothing to clean up.
        InstallResult noted = g_conflictManager.NoteWrittenAfterCommit(working, nullptr);
        if (noted.IsFailure())
            return noted;
    }
    InstallerFile file;
    InstallResult result = file.Create(working, 0, base);
    if (result.IsFailure())
        return result;
    // This second note carries the open handle, which exists only after Create. If it fails, the
    // loop below writes nothing and the working file is deleted.
    if (journaled && file.GetIOUnit())
        result = g_conflictManager.NoteWrittenAfterCommit(working, file.GetIOUnit()->GetFile());
    // Pieces follow each other without gaps: sizes 3, 0 and 5 give offsets 0, 3 and 3, the empty
    // one being skipped.
    uint32_t offset = 0;
    for (std::string_view piece : pieces) {
        if (result.IsFailure())
            break;
        if (!piece.empty())
            result.Merge(file.Overwrite(offset, uint32_t(piece.size()), piece.data()));
        offset += uint32_t(piece.size());
    }
    // Renamed through a handle of its own, checked again, as the file it
    // wrote: the name may have been given to another file, or a link, since.
    ItemIdentity written;
    // Taken while the file is still open, since the identity must come from the handle that was
    // written through and not from the name.
    bool known = file.GetIOUnit() && File::GetOpenItemIdentity(file.GetIOUnit()->GetFile(), &written);
    // Windows may set its last-write time as it closes.
    written.seen = false;
    // A failed close counts as a failed write and keeps the old file from being replaced.
    result.Merge(file.Close());
    if (!result.IsFailure() && known &&
        File::ReplaceWithoutLinks(base.c_str(), working.c_str(), final.c_str(), &written))
        return result;
    // Reached when a write, the close, the identity or the replace failed. The final file is not
    // touched here, only the working one goes.
    if (File::GetFileKind(working.c_str()) != FileKind::Missing)
        File::DeleteWithoutLinks(base.c_str(), working.c_str());
    // An earlier error is kept, as it names the real cause. The general text is for a missing
    // identity or a refused replace.
    if (!result.IsFailure())
        result = InstallResult::MakeError(FormatLocalized(
            "{CouldntCreateFile%s} {ContactTechSupport} (ReplaceWithWholeFile)", ToBackslashes(final).c_str()));
    return result;
}

LineWriter::LineWriter()
{
    buffer_.reserve(4096);
}

// Close is not virtual, and the base destructor would close the file without writing the buffered
// text.
LineWriter::~LineWriter()
{
    Close();
}

InstallResult LineWriter::OpenForAppend(const std::string& path)
{
    InstallResult result = Open(path);
    // The size becomes the write offset, so text buffered before the file was opened also lands
    // behind the existing content.
    if (!result.IsFailure())
        result.Merge(GetFileSize(&offset_));
    return result;
}

// 4095 buffered bytes stay in memory; one more sends the whole buffer out. A single long text can
// take the buffer well past 4096 before it is written.
InstallResult LineWriter::Write(const std::string& text)
{
    buffer_.insert(buffer_.end(), text.begin(), text.end());
    if (buffer_.size() > 4095)
        return Flush();
    return InstallResult();
}

InstallResult LineWriter::WriteLine(const std::string& text)
{
    // Joined before buffering, so a flush cannot fall between a line and its line end.
    return Write(text + "\r\n");
}

InstallResult LineWriter::Flush()
{
    if (!IsOpen() || buffer_.empty())
        return InstallResult();
    InstallResult result = Overwrite(offset_, uint32_t(buffer_.size()), buffer_.data());
    // With offset 100 and 50 bytes buffered, the next flush starts at 150. A block that failed is
    // not tried again.
    offset_ += uint32_t(buffer_.size());
    buffer_.clear();
    return result;
}

InstallResult LineWriter::Close()
{
    // Must come before the base Close, which clears the path; Flush would then see no open file
    // and leave the text unwritten.
    InstallResult result = Flush();
    result.Merge(InstallerFile::Close());
    return result;
}

}  // namespace Vardmoor
