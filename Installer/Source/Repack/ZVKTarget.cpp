// Outputs written as the entries of one container archive, which is opened
// at its working name when the Execute phase first needs it and flushed
// after every 64 MB written.
#include <cstdlib>
#include <cstring>

#include "App/InstallerState.h"
#include "App/InstallerUtilities.h"
#include "App/SupportFiles.h"
#include "ConflictManager.h"
#include "InstallerStrings.h"
#include "Packages/Zorvak/ArchiveFormat.h"
#include "Repack/Converter.h"
#include "Repack/RepackBuffer.h"
#include "Repack/RepackTargets.h"
#include "Repack/ZVKFile.h"
#include "System/Debug/Debug.h"
#include "System/File/File.h"
#include "System/Memory/Memory.h"
#include "System/String/String.h"
#include "UIRequests.h"

namespace Vardmoor {

namespace {
constexpr uint32_t FlushEvery = 0x3FFFFFF;  // flushed once more than this was written since the last
// Outputs waiting to go into the archive, at most: enough to keep every
// worker busy while a large one is made, bounded so that what they hold
// stays small beside what one conversion holds.
constexpr size_t PendingOutputs = 16;
// Compared with the sum of the outputs' own lengths, before any compression.
constexpr uint64_t PendingBytes = 32 << 20;
// Rooms are allocated in multiples of this many bytes, 64 KiB.
constexpr uint32_t RoomGrain = 0x10000;

// Entries already compressed are stored as they are.
bool IsStoredExtension(const std::string& name)
{
    // The extension is looked for in the file part alone, so a dot in a folder name does not
    // count. Letter case is ignored: "Intro.BIK" is stored as it is.
    const char* extension = String::FindExtension(String::GetFilePart(name.c_str()));
    for (const char* stored : {"zvk", "avi", "zip", "mp3", "smk", "bik"})
        if (String::EqualNoCase(extension, stored))
            return true;
    return false;
}
}  // namespace

// Reads the container's options; a key not named here is ignored. The target is made with new and
// ends itself in ReleaseTarget, so the caller must not delete it. The value of
// "disable_compression" is read as a decimal number: "1" disables compression, while "0" or a text
// such as "yes", which reads as 0, leaves it on.
ZVKTarget* ZVKTarget::Create(const std::string& containerPath, const ConflictResolution& conflict,
                             const UninstallInfo* uninstall, const std::string& options)
{
    ZVKTarget* target = new ZVKTarget(containerPath, conflict, uninstall);
    ForEachTargetOption(options, [&](const std::string& key, const std::string& value) {
        if (key == "type_and_creator")
            ParseTypeAndCreator(value, &target->fileType_, &target->creator_);
        else if (key == "compression_ratio")
            target->compressionRatio_ = float(std::strtod(value.c_str(), nullptr));
        else if (key == "disable_compression")
            target->compressionDisabled_ = std::strtol(value.c_str(), nullptr, 10) != 0;
    });
    return target;
}

// The task body, run by a pool worker or by the thread that waits for the task. It works on one
// numbered part of a form and does not touch the archive, which only Add changes once the parts
// are done.
void ZVKTarget::Pending::Make(void* argument)
{
    auto* part = static_cast<Part*>(argument);
    TFileMakeStoredFormPart(part->form, part->number);
}

// The name of an entry in messages: container "D:/Setup/base.zvk" and entry "Data/a.txt" give
// "D:\Setup\base.zvk : Data\a.txt".
std::string ZVKTarget::EntryText(const std::string& name) const
{
    return ToBackslashes(containerPath_ + " : " + name);
}

// Used by both ways of making an entry, Open with Write and Put, so an output gets the same flags
// whichever way it takes.
uint32_t ZVKTarget::EntryFlags(const std::string& name)
{
    return IsStoredExtension(name) ? TFileCreateFlags::Replace : TFileCreateFlags::Replace | TFileCreateFlags::Compressed;
}

// It is the container that is registered, not its entries. OpenArchive and ReleaseTarget later ask
// the conflict manager about the same pass and path.
InstallResult ZVKTarget::RegisterContainer()
{
    return g_conflictManager.AddFileOrWarn(uint32_t(g_installerState.pass), containerPath_, uninstall, conflict,
                                           false);
}

// A failure of an output put earlier can surface here, merged into the result, even when the
// archive itself opens well. Open and DoZVKCopy then stop before they begin their own entry.
InstallResult ZVKTarget::GetZVKArchive(ArchiveHandle* archive)
{
    // What is put goes in first: the caller changes the archive itself.
    InstallResult r = Settle();
    r.Merge(OpenArchive(archive));
    return r;
}

// Opens the container on the first call and hands out the same handle afterwards. It does not
// settle pending outputs, which is why Put uses it directly and can go on queueing. A non-null
// archive_ is what the other methods take as open, so each failure path leaves it null.
InstallResult ZVKTarget::OpenArchive(ArchiveHandle* archive)
{
    if (archive_) {
        *archive = archive_;
        return InstallResult();
    }
    // Asked for once: a release after a failure here does not ask again.
    makeWhenReleased_ = false;
    std::string shown = ToBackslashes(containerPath_);
    GetUIRequests().postFileStatusText(FormatLocalized("{Installing%s}", String::GetFilePart(containerPath_.c_str())));
    const uint32_t pass = uint32_t(g_installerState.pass);
    std::string working = g_conflictManager.GetWorkingPath(pass, containerPath_);
    bool nondestructive = !GetCommandLineOption("nondestructive").empty();
    // Through the checked open: a link or a second name swapped in for the
    // placeholder is never written through. Until the pass has an archive
    // there, what its placeholder holds is not one of ours: it is emptied.
    uint32_t flags = nondestructive ? 0x207 : 0x247;
    // ReleaseTarget marks the container as written only after it closed without a failure. Two
    // elements of one pass show the effect: the first finds an unmarked placeholder and empties
    // it, the second finds the mark, keeps the content and adds to it.
    if (g_conflictManager.FileWasCreatedInPass(pass, containerPath_) &&
        !g_conflictManager.IsWritten(pass, containerPath_))
        flags |= FileOpen::Truncate;
    // An empty base means the checked open is not tried at all, and the method ends in the
    // "CouldntOpenFile" error below.
    const std::string base = g_conflictManager.GetLinkBase(pass, containerPath_);
    FileHandle* file = nullptr;
    IOUnit* unit = !base.empty() && File::OpenWithoutLinks(base.c_str(), working.c_str(), flags, &file)
                       ? IOFileUnit::CreateForOpenFile(nullptr, file)
                       : nullptr;
    // Each Create takes the unit made before it, so the archive works on the align unit, which
    // works on the verify unit, which works on the file. With "nondestructive" the archive gets
    // the bare file unit.
    if (unit && !nondestructive) {
        unit = IOVerifyUnit::Create(0, 0x100000, unit);
        unit = IOAlignUnit::Create(nullptr, 0, 0x100000, 4, true, true, 0x10000, unit);
    }
    if (!unit)
        return InstallResult::MakeError(
            FormatLocalized("{CouldntOpenFile%s} {ContactTechSupport} (ZVKTarget::Open/IOUnit)", shown.c_str()));
    // This size is the starting point for CountArchiveSize, so bytes that were in the container
    // before are not counted again. It also decides below between making a new archive and opening
    // the existing one.
    if (!unit->GetSize(&archiveSize_)) {
        InstallResult r = InstallResult::MakeError(
            FormatLocalized("{Error%dGettingSizeOf%s} {ContactTechSupport} (ZVKTarget::Open)",
                            int(Debug::GetErrorCode()), shown.c_str()));
        IOUnit::Release(unit);
        return r;
    }
    bool opened = archiveSize_ == 0 ? TFileCreateArchive(unit, working.c_str(), 2000, 0, &archive_,
                                                         Zorvak::DefaultSectorSize)
                                    : TFileOpenArchiveOnIOUnit(unit, working.c_str(), 2000,
                                                               TFileOpenFlags::ReadWrite, &archive_);
    // Drops this method's own reference whether or not the archive opened. Later users of the unit
    // fetch it from the archive.
    IOUnit::Release(unit);
    if (!opened) {
        archive_ = nullptr;
        return InstallResult::MakeError(
            FormatLocalized("{CouldntOpenFile%s} {ContactTechSupport} (ZVKTarget::Open/TFile)", shown.c_str()));
    }
    // Either condition leaves the archive with CRC-32 checksums and no compression method;
    // otherwise it gets MD5 as well and one compression pair. This has to be set before the first
    // entry goes in.
    if (nondestructive || compressionDisabled_) {
        TFileSetChecksumFlags(archive_, TFileChecksumFlags::CRC32);
        TFileSetArchiveCompression(archive_, 0, nullptr);
    } else {
        CompressionPair deflate{0x02, 2};
        TFileSetChecksumFlags(archive_, TFileChecksumFlags::CRC32 | TFileChecksumFlags::MD5);
        TFileSetArchiveCompression(archive_, 1, &deflate);
    }
    *archive = archive_;
    return InstallResult();
}

// Only notes what the entry will be; the first Write creates it. An output that is closed without
// a Write therefore leaves no entry, or just a marker. The key "delete_marker" counts by being
// present, whatever its value.
InstallResult ZVKTarget::Open(const std::string& name, const std::string&, uint32_t length,
                              const std::string& options)
{
    ArchiveHandle archive = nullptr;
    InstallResult r = GetZVKArchive(&archive);
    if (r.IsFailure())
        return r;
    entryName_ = name;
    declaredSize_ = length;
    creationFlags_ = EntryFlags(name);
    deleteMarker_ = false;
    ForEachTargetOption(options, [&](const std::string& key, const std::string&) {
        if (key == "delete_marker")
            deleteMarker_ = true;
    });
    ++outputsOpened;
    return r;
}

// Creates the entry on the first call, then counts declaredSize_ down to what may still be
// written. With 10 declared, a write of 6 leaves 4 and a following write of 5 is refused before it
// reaches the library.
InstallResult ZVKTarget::Write(const void* bytes, uint32_t length)
{
    if (!entryUnit_) {
        // An output of undeclared length takes the length of its first write as the whole size, so
        // it must come in one piece: after a first write of 100 nothing is left, and one more byte
        // is an overrun.
        if (declaredSize_ == 0xFFFFFFFFu)
            declaredSize_ = length;
        if (entryName_.empty())
            return InstallResult::MakeError(FormatLocalized(
                "{CouldntOpenFile%s} {ContactTechSupport} (ZVKTarget::Write/path)", "<unknown>"));
        if (!TFileCreateFile(archive_, entryName_.c_str(), declaredSize_, creationFlags_, &entryUnit_)) {
            entryUnit_ = nullptr;
            return InstallResult::MakeError(
                FormatLocalized("{Error%dOpening%s} {ContactTechSupport} (ZVKTarget::Write/TFileCreateFile)",
                                int(TFileGetLastError()), EntryText(entryName_).c_str()));
        }
    }
    if (declaredSize_ < length)
        return InstallResult::MakeError(FormatLocalized("{ErrorWriting%s} {ContactTechSupport} (ZVKTarget::Write/overrun)",
                                                        EntryText(entryName_).c_str()));
    declaredSize_ -= length;
    if (!TFileWriteFile(entryUnit_, bytes, length))
        return InstallResult::MakeError(
            FormatLocalized("{ErrorWriting%s} {ContactTechSupport} (ZVKTarget::Write/TFileWriteFile)",
                            EntryText(entryName_).c_str()));
    // Counts only what the library accepted; FlushIfNeeded compares this total with its mark.
    written_ += length;
    return InstallResult();
}

InstallResult ZVKTarget::Close()
{
    // Made only once the output is done: the library deletes no marker, so
    // one made at Open would outlive an aborted output. An output with bytes
    // is the entry itself.
    if (deleteMarker_ && !entryUnit_)
        TFileCreateDeleteMarker(archive_, entryName_.c_str());
    deleteMarker_ = false;
    if (entryUnit_) {
        // The release drops the unit whatever it reports.
        IOUnit* unit = entryUnit_;
        entryUnit_ = nullptr;
        // The failure of the release is reported as the output's failure. The return comes before
        // the name is cleared, so an Abort after it can still delete the entry.
        if (!IOUnit::Release(unit))
            return InstallResult::MakeError(FormatLocalized("{Error%dClosing%s} {ContactTechSupport} (ZVKTarget::Close)",
                                                            int(TFileGetLastError()), EntryText(entryName_).c_str()));
    }
    entryName_.clear();
    return FlushIfNeeded();
}

// Lets go of the entry's unit first and then deletes the entry by name. Clearing deleteMarker_
// keeps the marker from being made. The result of the delete is not looked at, so an output that
// never created an entry is aborted the same way.
InstallResult ZVKTarget::Abort()
{
    deleteMarker_ = false;
    if (entryUnit_) {
        IOUnit::Release(entryUnit_);
        entryUnit_ = nullptr;
    }
    TFileDeleteFile(archive_, entryName_.c_str(), 0);
    entryName_.clear();
    return InstallResult();
}

// Queues the output's stored form to be made by the pool while the caller goes on. The output
// belongs to this method from the call on: it is given back at once if the archive cannot be
// opened, passed to the base class when no form can be made, and otherwise kept until Add. The
// result may also carry the failure of an earlier output that was added during this call.
InstallResult ZVKTarget::Put(const std::string& name, const std::string& sourceName, RepackBuffer* output,
                             const std::string& options)
{
    ArchiveHandle archive = nullptr;
    InstallResult r = OpenArchive(&archive);
    if (r.IsFailure()) {
        GiveRepackBuffer(output);
        return r;
    }
    // An output of no bytes makes no entry, maybe a marker: as it always did.
    ThreadPool::Queue* queue = GetRepackQueue();
    uint32_t flags = EntryFlags(name);
    Room room;
    TFileStoredForm* form = nullptr;
    // Without bytes, a pool queue or memory for the room, form stays null and the output is
    // written directly. Lack of memory thus costs speed and is not an error.
    if (output->length && queue && TakeRoom(TFileMeasureStoredForm(archive_, output->length, flags), &room))
        form = TFileBeginStoredForm(archive_, output->data, output->length, flags, room.data, room.capacity);
    if (!form) {
        GiveRoom(room);
        // The outputs still waiting go in before this one is written directly, so entries keep the
        // order in which they were put.
        r.Merge(Settle());
        r.Merge(RepackTarget::Put(name, sourceName, output, options));
        return r;
    }
    ++outputsOpened;
    auto pending = std::make_unique<Pending>();
    pending->name = name;
    pending->output = output;
    pending->room = room;
    pending->form = form;
    // Sized once, before any task is pushed, because the workers hold pointers to the elements and
    // a later resize could move them. Moving the unique_ptr into pending_ leaves the Pending
    // itself where it is.
    pending->parts.resize(TFileCountStoredFormParts(form));
    for (uint32_t i = 0; i < pending->parts.size(); ++i) {
        Pending::Part& part = pending->parts[i];
        // Must be filled in before the push, since a worker may start on the part at once.
        part = {form, i, {}};
        ThreadPool::Push(queue, &part.task, Pending::Make, &part);
    }
    pendingBytes_ += output->length;
    pending_.push_back(std::move(pending));
    r.Merge(AddPending(false));
    return r;
}

// Waits for every pending output and adds it. Needed before anything else changes the archive.
InstallResult ZVKTarget::Settle()
{
    return AddPending(true);
}

// Adds outputs from the front only, so a finished one waits behind an unfinished older one and the
// archive keeps the order of the puts. With all false it stops at the first unfinished output as
// long as both bounds hold. The 17th waiting output makes the call wait for the oldest, and a
// single output of 40 MiB is waited for within its own Put, as it passes 32 MiB alone.
InstallResult ZVKTarget::AddPending(bool all)
{
    InstallResult r;
    while (!pending_.empty()) {
        Pending& oldest = *pending_.front();
        bool made = true;
        for (const Pending::Part& part : oldest.parts)
            made = made && ThreadPool::IsDone(&part.task);
        // Past the bounds the oldest is waited for, its parts run here when
        // no worker has taken them yet.
        if (!made && !all && pending_.size() <= PendingOutputs && pendingBytes_ <= PendingBytes)
            break;
        // All parts must have ended before Add, which frees the form, the output and the room they
        // work on.
        for (Pending::Part& part : oldest.parts)
            ThreadPool::Wait(GetRepackQueue(), &part.task);
        // A failure is merged and the loop goes on, so the outputs behind it are still added and
        // their memory is given back. The reference is into the front element, so the pop has to
        // come last.
        r.Merge(Add(oldest));
        pending_.pop_front();
    }
    return r;
}

// Adds one finished form to the archive and gives back what the output held, also on failure. The
// messages carry the same texts as those of Write, so an error that names Write may come from
// here.
InstallResult ZVKTarget::Add(Pending& pending)
{
    InstallResult r;
    // Taken now because the buffer is given back before the two counters below need its length.
    uint32_t length = pending.output->length;
    int added = TFileAddStoredForm(archive_, pending.name.c_str(), pending.form);
    if (added == TFileAddResult::NotMade)
        r = InstallResult::MakeError(
            FormatLocalized("{Error%dOpening%s} {ContactTechSupport} (ZVKTarget::Write/TFileCreateFile)",
                            int(TFileGetLastError()), EntryText(pending.name).c_str()));
    else if (added == TFileAddResult::NotWritten)
        r = InstallResult::MakeError(FormatLocalized("{ErrorWriting%s} {ContactTechSupport} (ZVKTarget::Write/TFileWriteFile)",
                                                     EntryText(pending.name).c_str()));
    // The form was begun over the output's data and the room, so it goes first and the memory
    // under it afterwards.
    TFileFreeStoredForm(pending.form);
    pending.form = nullptr;
    GiveRepackBuffer(pending.output);
    pending.output = nullptr;
    GiveRoom(pending.room);
    pending.room = Room();
    // Undoes what Put added, on failure too; otherwise the byte bound would stay partly used up
    // and later puts would wait needlessly.
    pendingBytes_ -= length;
    if (r.IsFailure()) {
        // As an output aborted: nothing of the name stays.
        TFileDeleteFile(archive_, pending.name.c_str(), 0);
        return r;
    }
    written_ += length;
    r.Merge(FlushIfNeeded());
    return r;
}

// Takes the first kept room that is large enough, not the best fitting one, or allocates a new
// one. False means no memory. A size of 0 succeeds with an empty room, whose data is null, and
// GiveRoom ignores such a room.
bool ZVKTarget::TakeRoom(uint32_t size, Room* room)
{
    *room = Room();
    if (size == 0)
        return true;
    for (auto it = rooms_.begin(); it != rooms_.end(); ++it) {
        if (it->capacity >= size) {
            *room = *it;
            rooms_.erase(it);
            return true;
        }
    }
    // With room to spare, so that the next outputs, of other sizes, fit.
    uint64_t capacity = (uint64_t(size) + RoomGrain - 1) / RoomGrain * RoomGrain;
    // A size of 100000 rounds up to two grains, 131072. Above 0xFFFF0000 the rounding would reach
    // 4 GiB and no longer fit 32 bits, so the exact size is used.
    if (capacity > 0xFFFFFFFFull)
        capacity = size;
    room->data = static_cast<uint8_t*>(VM_TRY_ALLOC(uint32_t(capacity), "ZVKTarget room"));
    room->capacity = room->data ? uint32_t(capacity) : 0;
    return room->data != nullptr;
}

void ZVKTarget::GiveRoom(Room room)
{
    if (!room.data)
        return;
    // A larger one than a buffer's own store holds is not kept.
    if (room.capacity > RepackBuffer::InlineSize || rooms_.size() >= PendingOutputs) {
        VM_FREE(room.data);
        return;
    }
    rooms_.push_back(room);
}

// Adds the growth since the last count to the installed bytes and remembers the new size. A
// container that had 1000 bytes at opening and has 1500 now adds 500, and the next count starts
// from 1500.
InstallResult ZVKTarget::CountArchiveSize(IOUnit* unit)
{
    uint64_t size = 0;
    if (!unit->GetSize(&size))
        return InstallResult::MakeError(FormatLocalized("{Error%dGettingSizeOf%s} {ContactTechSupport} (ZVKTarget::FlushIfNeeded)",
                                                        int(Debug::GetErrorCode()),
                                                        ToBackslashes(containerPath_).c_str()));
    g_installerState.installedBytes += size - archiveSize_;
    archiveSize_ = size;
    return InstallResult();
}

// Works on bytes handed to the archive, before compression, and not on its growth. 67108863 bytes
// since the last mark leave it alone; one more causes a flush.
InstallResult ZVKTarget::FlushIfNeeded()
{
    if (written_ - flushMark_ <= FlushEvery)
        return InstallResult();
    // Moved before the flush, so a failed flush is not tried again by the very next output but
    // after another full stretch.
    flushMark_ = written_;
    std::string shown = ToBackslashes(containerPath_);
    if (!TFileFlushArchive(archive_))
        return InstallResult::MakeError(FormatLocalized("{ErrorVerifying%sonDisk%s} {ContactTechSupport}", shown.c_str(),
                                                        GetPathRoot(containerPath_).c_str()));
    IOUnit* unit = nullptr;
    if (!TFileGetArchiveIOUnit(archive_, &unit) || !unit)
        return InstallResult::MakeError(FormatLocalized(
            "Unable to retrieve the IOUnit for \"%s\". {ContactTechSupport} (ZVKTarget::FlushIfNeeded)", shown.c_str()));
    // The unit is used without taking a reference, as the archive stays open here; ReleaseTarget
    // needs one because it closes the archive first.
    return CountArchiveSize(unit);
}

// Copies an opened archived file straight into this archive under the given name. Pending outputs
// are settled first, so the copy follows them.
InstallResult ZVKTarget::DoZVKCopy(ZVKFile& file, const std::string& name)
{
    ArchiveHandle archive = nullptr;
    InstallResult r = GetZVKArchive(&archive);
    if (r.IsFailure())
        return r;
    uint32_t size = 0;
    // Asked before the copy, so a file whose size cannot be given in 32 bits fails while the
    // archive is still unchanged.
    r.Merge(file.GetFileSize(&size));
    if (r.IsFailure())
        return r;
    if (TFileCopyFile(file.GetIOUnit(), archive_, name.c_str(), TFileCreateFlags::Compressed)) {
        written_ += size;
        r.Merge(FlushIfNeeded());
        return r;
    }
    // The code decides whom the message blames: a failed read names the source archive and its
    // disk, a failed write the entry in this container, and other codes are given as a number.
    uint32_t code = TFileGetLastError();
    if (code == TFILE_ERROR_COPY_READ_FAILED) {
        std::string holder = GetArchiveName(file.GetArchive());
        return InstallResult::MakeError(
            FormatLocalized("{MediaError%dReading%sin%sonDisk%s} {ContactTechSupport} (ZVKTarget::DoZVKCopy)",
                            int(code), ToBackslashes(file.GetFileName()).c_str(), ToBackslashes(holder).c_str(),
                            GetPathRoot(holder).c_str()));
    }
    if (code == TFILE_ERROR_COPY_WRITE_FAILED)
        return InstallResult::MakeError(FormatLocalized("{ErrorWriting%s} {ContactTechSupport} (ZVKTarget::DoZVKCopy)",
                                                        EntryText(name).c_str()));
    return InstallResult::MakeError(FormatLocalized("{Error%dWriting%s} {ContactTechSupport} (ZVKTarget::DoZVKCopy)",
                                                    int(code), EntryText(name).c_str()));
}

// Finishes the container and destroys the target, so no pointer to it may be used after the call,
// whatever the result.
InstallResult ZVKTarget::ReleaseTarget()
{
    // Comes before the rooms are freed, because each Add hands its room back to rooms_.
    InstallResult r = Settle();
    for (Room& room : rooms_)
        VM_FREE(room.data);
    rooms_.clear();
    ArchiveHandle made = nullptr;
    // Makes the container even though no output asked for it. OpenArchive clears
    // makeWhenReleased_, so an opening that failed earlier is not repeated here.
    if (!archive_ && makeWhenReleased_)
        r.Merge(GetZVKArchive(&made));
    if (archive_) {
        std::string shown = ToBackslashes(containerPath_);
        // An entry left open would keep the archive from being written back.
        if (entryUnit_)
            IOUnit::Release(entryUnit_);
        entryUnit_ = nullptr;
        IOUnit* unit = nullptr;
        if (!TFileGetArchiveIOUnit(archive_, &unit) || !unit) {
            r = InstallResult::MakeError(FormatLocalized(
                "Unable to retrieve the IOUnit for \"%s\". {ContactTechSupport} (ZVKTarget::ReleaseTarget)",
                shown.c_str()));
            // Closed all the same: the target goes, and nothing else could.
            TFileCloseArchive(archive_);
        } else {
            // Keeps the unit alive past the closing of the archive, so the size can be counted
            // once closing has written its last bytes.
            IOUnit::AddRef(unit);
            if (!TFileFlushArchive(archive_))
                r = InstallResult::MakeError(FormatLocalized("{ErrorVerifying%sonDisk%s} {ContactTechSupport}",
                                                             shown.c_str(), GetPathRoot(containerPath_).c_str()));
            // The close stands first in the condition, so it runs also after an earlier failure;
            // the second half only keeps its error from replacing the earlier one.
            if (!TFileCloseArchive(archive_) && !r.IsFailure())
                r = InstallResult::MakeError(FormatLocalized("{Error%dClosing%s} {ContactTechSupport}",
                                                             int(TFileGetLastError()), shown.c_str()));
            if (!r.IsFailure())
                r.Merge(CountArchiveSize(unit));
            IOUnit::Release(unit);
        }
        archive_ = nullptr;
        const uint32_t pass = uint32_t(g_installerState.pass);
        // Both values must be set. The file is opened by its working path only now that the
        // archive is closed and the unit released.
        if (!r.IsFailure() && fileType_ != 0 && creator_ != 0) {
            InstallerFile file;
            r.Merge(file.Open(g_conflictManager.GetWorkingPath(pass, containerPath_),
                              g_conflictManager.GetLinkBase(pass, containerPath_)));
            if (!r.IsFailure()) {
                r.Merge(file.SetTypeAndCreator(fileType_, creator_));
                r.Merge(file.Close());
            }
        }
        // A later element of the pass adds to this archive.
        if (!r.IsFailure())
            g_conflictManager.MarkWritten(pass, containerPath_, true);
    }
    delete this;
    return r;
}

}  // namespace Vardmoor
