// The installer's one way of opening a disk file: a path and the I/O unit of
// the open file, every operation returning a result whose message is ready
// to show; LineWriter writes text through a 4096-byte buffer with "\r\n"
// line ends. Offsets, lengths and sizes are unsigned 32-bit.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "InstallResult.h"

namespace Vardmoor {

class IOUnit;

class InstallerFile {
public:
    InstallerFile() = default;
    // Close, its result dropped.
    ~InstallerFile();
    InstallerFile(const InstallerFile&) = delete;
    InstallerFile& operator=(const InstallerFile&) = delete;

    // Open exactly while the path is not empty.
    bool IsOpen() const { return !path_.empty(); }
    // The path in backslash form, or "<unknown>" when closed.
    std::string GetPathText() const;
    // The open file's unit (no reference for the caller); null when closed.
    IOUnit* GetIOUnit() const { return unit_; }

    // An existing file, read-write, else read-only (both share reading). ERROR
    // "{File%sAlreadyOpenedAs%s}" (new path, open path) when open already,
    // leaving the open file alone; "{CouldntOpenFile%s}" when neither works.
    // With a base (a folder users may change, at or above the path's), the
    // open goes through File::OpenWithoutLinks: never through a link on the
    // way from base or at the file, nor into a file with a second name.
    InstallResult Open(const std::string& path, const std::string& base = "");
    // An existing file below base (a folder users may change, at or above
    // the path's) opened for reading only, through File::OpenToReadWithoutLinks:
    // never through a link on the way from base or at the file, but a file
    // with a second name is read, as reading writes nothing through it. The
    // errors of Open.
    InstallResult OpenToRead(const std::string& path, const std::string& base);
    // Resource forks do not exist on this platform: always an ERROR.
    InstallResult OpenRF(const std::string& path);
    // Creates the file, or empties an existing one, read-write; the extra open
    // flags are added (0x800 makes it create-new, which wins over the
    // truncation). An open object closes its file first. ERROR
    // "{CouldntCreateFile%s}". With a base, through the checked path: what
    // lies at the path goes first and the file is made as a new name
    // (File::CreateWithoutLinks); with create-new what lies there stays and
    // the create fails.
    InstallResult Create(const std::string& path, uint32_t extraFlags = 0, const std::string& base = "");
    InstallResult Resize(uint32_t size);
    // A file of 4 GiB or more gives 0xFFFFFFFF and the WARNING
    // "{File%sIsOver4GB}".
    InstallResult GetFileSize(uint32_t* size);
    // Exactly that range, or an ERROR "{MediaError%dReading%sonDisk%s}".
    InstallResult Read(uint32_t offset, uint32_t length, void* buffer);
    InstallResult Overwrite(uint32_t offset, uint32_t length, const void* data);
    // Only check that the file is open: nothing is stored on this platform.
    InstallResult SetTypeAndCreator(uint32_t type, uint32_t creator);
    InstallResult SetFinderFlags(uint32_t flags);
    // Closed afterwards in every case; success on a closed object.
    InstallResult Close();
    // Takes over the other's open file, which is left closed. False, taking
    // nothing, when this one is open or the other is not.
    bool Take(InstallerFile& other);

private:
    InstallResult NotOpen(const char* method) const;
    InstallResult OpenExisting(const std::string& path, const std::string& base, bool writable);

    std::string path_;
    IOUnit* unit_ = nullptr;
};

// ---- Whole-file reads -------------------------------------------------------------
// A file's size is outside input, and the program has 2 GiB of address space
// (it is not large-address aware): a whole-file read is bounded by what its
// caller can need, and its block comes from the fallible allocator.

// The bound unless a caller asks less: one block of 256 MiB still leaves
// the run most of its address space.
constexpr uint32_t MaxWholeFileBytes = 256u << 20;

// The whole file, at most maxBytes, in one block from the fallible
// allocator. On any failure the vector is empty: the open's ERROR, the
// ERROR "{File%sIsOver4GB}" for 4 GiB or more, "The file \"<path>\" is
// larger than <maxBytes> bytes. {ContactTechSupport} (ReadFileIntoBuffer)",
// "There is not enough memory for <size> bytes of \"<path>\".
// {ContactTechSupport} (ReadFileIntoBuffer)" when the block cannot be had,
// or the read's ERROR.
InstallResult ReadFileIntoBuffer(const std::string& path, std::vector<uint8_t>& buffer,
                                 uint32_t maxBytes = MaxWholeFileBytes);

// The sizing step of every whole-file read, given what the open file's
// GetFileSize returned: the vector sized to the file through the fallible
// allocator, or the failure (the size's own, the 4 GiB WARNING as an ERROR,
// "The file \"<shown>\" is larger than <maxBytes> bytes. {ContactTechSupport}
// (<method>)", "There is not enough memory for <size> bytes of \"<shown>\".
// {ContactTechSupport} (<method>)"), the vector then empty. *tooLarge
// (optional) is set when the file is past maxBytes.
InstallResult SizeForWholeFile(const InstallResult& sized, uint32_t size, uint32_t maxBytes, const std::string& shown,
                               const char* method, std::vector<uint8_t>& bytes, bool* tooLarge = nullptr);

// An open InstallerFile or ZVKFile read whole through SizeForWholeFile; on
// any failure the vector is empty.
template <class OpenFile>
InstallResult ReadWholeFile(OpenFile& file, const std::string& shown, uint32_t maxBytes, const char* method,
                            std::vector<uint8_t>& bytes, bool* tooLarge = nullptr)
{
    uint32_t size = 0;
    const InstallResult sized = file.GetFileSize(&size);
    InstallResult result = SizeForWholeFile(sized, size, maxBytes, shown, method, bytes, tooLarge);
    if (!result.IsFailure() && size > 0)
        result.Merge(file.Read(0, size, bytes.data()));
    if (result.IsFailure())
        bytes.clear();
    return result;
}

// A file written whole after the commit (the install log, a shortcut): the
// pieces, in order, go to the working path, made anew below base through
// the checked path (Create with a base), which then replaces the final path
// in one step through a handle of its own while it is still the file made,
// at its name and with no other (File::ReplaceWithoutLinks). A kill or any
// failure leaves the old file whole and no working file (that goes through
// File::DeleteWithoutLinks). The failure's result: Create's or Overwrite's,
// or ERROR "{CouldntCreateFile%s}" (the final path) when the replace fails
// or the working file changed. With journaled, the working file goes into
// the commit's journal before and as it is made (ConflictManager::NoteWrittenAfterCommit),
// so that a run ended before the replace has it taken away by the next.
InstallResult ReplaceWithWholeFile(const std::string& base, const std::string& working, const std::string& final,
                                   const std::vector<std::string_view>& pieces, bool journaled = true);

class LineWriter : public InstallerFile {
public:
    LineWriter();
    // Close, its result dropped.
    ~LineWriter();

    // Opens an existing file; writing goes on at its end.
    InstallResult OpenForAppend(const std::string& path);
    // Buffers the bytes; once more than 4095 are buffered and a file is open,
    // writes them all at the write offset. Without a file the text stays in
    // memory.
    InstallResult Write(const std::string& text);
    InstallResult WriteLine(const std::string& text);
    // Writes what is buffered (when a file is open); the offset advances and
    // the buffer empties even when the write fails.
    InstallResult Flush();
    // Flush, then close; the two results merged.
    InstallResult Close();

    const std::vector<uint8_t>& GetBuffer() const { return buffer_; }
    uint32_t GetWriteOffset() const { return offset_; }

private:
    uint32_t offset_ = 0;
    std::vector<uint8_t> buffer_;
};

}  // namespace Vardmoor
