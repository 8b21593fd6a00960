// The installer's wrappers over the archive library: an open archive, an
// enumeration of an archive's names, and one archived file opened for reading
// as an I/O unit. Each turns the library's flags and last-error codes into
// results with ready messages (paths and archive names in backslash form).
// Each is closed when built, open after a successful Open, and closed again by
// Close or its destructor; an open wrapper refuses a second Open.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "InstallResult.h"
#include "Packages/Zorvak/TFile.h"

namespace Vardmoor {

class ZVKArchive {
public:
    ZVKArchive() = default;
    ~ZVKArchive();
    ZVKArchive(const ZVKArchive&) = delete;
    ZVKArchive& operator=(const ZVKArchive&) = delete;

    bool IsOpen() const { return handle_ != nullptr; }
    ArchiveHandle GetHandle() const { return handle_; }
    // GetArchiveName of the handle.
    std::string GetName() const;
    // TFileOpenArchive with flags 0. ERROR "{Error%dOpening%s}" (last error, path).
    InstallResult Open(const std::string& path, int32_t priority);
    // The handle is forgotten also when the library reports a failure
    // ("{Error%dClosing%s}"); success when nothing is open.
    InstallResult Close();

private:
    ArchiveHandle handle_ = nullptr;
};

class ZVKEnumerator {
public:
    ZVKEnumerator() = default;
    ~ZVKEnumerator();
    ZVKEnumerator(const ZVKEnumerator&) = delete;
    ZVKEnumerator& operator=(const ZVKEnumerator&) = delete;

    // Names under the pattern folder ("InstallCD\Unpack\"), relative to it;
    // flags as TFileOpenArchiveEnumerator (1 sub-folders, 2 files, 8 delete
    // markers). ERROR "{ErrorReading%s}" (archive name) on failure.
    InstallResult Open(ArchiveHandle archive, const std::string& pattern, uint32_t flags);
    // The next name, and whether it is a delete marker; an empty name at the
    // end (also the end of an archive with unnamed entries). Any other answer
    // of the library is the ERROR "{Error%dReading%s}" with its code.
    InstallResult Enumerate(std::string* name, bool* deleteMarker);
    InstallResult NextName(std::string* name);

private:
    Zorvak::Enumerator* enumerator_ = nullptr;
    ArchiveHandle archive_ = nullptr;
};

class ZVKFile {
public:
    ZVKFile() = default;
    ~ZVKFile();
    ZVKFile(const ZVKFile&) = delete;
    ZVKFile& operator=(const ZVKFile&) = delete;

    // TFileOpenFileEx (archive, name, 0); a null archive searches every open
    // archive, highest priority first. ERROR "{Error%dOpening%sInArchive%s}"
    // (last error, name, archive name: "<any>" for none).
    InstallResult OpenFromArchive(const std::string& name, ArchiveHandle archive);
    InstallResult OpenByName(const std::string& name);
    bool IsOpen() const { return unit_ != nullptr; }
    // The open file's unit; the caller keeps no reference.
    IOUnit* GetIOUnit() const { return unit_; }
    ArchiveHandle GetArchive() const { return archive_; }
    // The CRC-32 the archive stores for the file.
    uint32_t GetStoredCRC() const;
    // A file of 4 GiB or more is the ERROR "{File%sIsOver4GB}" (size unchanged).
    InstallResult GetFileSize(uint32_t* size);
    // Exactly that range, or "{MediaError%dReading%sin%sonDisk%s}".
    InstallResult Read(uint32_t offset, uint32_t length, void* buffer);
    // Always success.
    InstallResult Close();
    // The archived file's name; "<unknown>" when closed.
    std::string GetFileName() const;

private:
    std::string GetArchiveText() const;

    ArchiveHandle archive_ = nullptr;
    IOUnit* unit_ = nullptr;
};

// The bound of a whole archived file unless a caller asks less. What the
// installer unpacks whole (its sounds, log templates, notes and agreement
// pages) is a few MiB; 64 MiB beside an Ogg sound's decoding (at most
// 128 MiB of samples, held twice) keeps one extraction within 320 MiB of the
// run's 2 GiB.
constexpr uint32_t MaxWholeArchivedFileBytes = 64u << 20;

// The whole archived file, at most maxBytes, in one block from the fallible
// allocator (ReadWholeFile, InstallerFile.h); on any failure the vector is
// empty: the open's, size's or read's ERROR, "The file \"<name>\" is larger
// than <maxBytes> bytes. {ContactTechSupport} (ReadZVKFileIntoBuffer)", or
// "There is not enough memory for <size> bytes of \"<name>\".
// {ContactTechSupport} (ReadZVKFileIntoBuffer)".
InstallResult ReadZVKFileIntoBuffer(const std::string& name, ArchiveHandle archive, std::vector<uint8_t>& buffer,
                                    uint32_t maxBytes = MaxWholeArchivedFileBytes);
InstallResult ReadZVKFileIntoBufferByName(const std::string& name, std::vector<uint8_t>& buffer,
                                          uint32_t maxBytes = MaxWholeArchivedFileBytes);

}  // namespace Vardmoor
