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

    std::string path_;
    IOUnit* unit_ = nullptr;
};

// The whole file. A file of 4 GiB or more is the ERROR "{File%sIsOver4GB}";
// on any failure the vector is empty.
InstallResult ReadFileIntoBuffer(const std::string& path, std::vector<uint8_t>& buffer);

// A file written whole after the commit (the install log, a shortcut): the
// pieces, in order, go to the working path, made anew below base through
// the checked path (Create with a base), which then replaces the final path
// in one step (File::Replace) while it is still the file made, at its name
// and with no other. A kill or any failure leaves the old file whole and no
// working file (that goes through File::DeleteWithoutLinks). The failure's
// result: Create's or Overwrite's, or ERROR "{CouldntCreateFile%s}" (the
// final path) when the replace fails or the working file changed. With
// journaled, the working file goes into the commit's journal as it is made
// (ConflictManager::NoteWrittenAfterCommit), so that a run ended before the
// replace has it taken away by the next.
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
