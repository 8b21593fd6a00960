// The archive-file units: the outer unit of every file chain the library
// hands out. Internal to the archive library.
#pragma once
#include <cstdint>

#include "Packages/IOUnit/IOUnit.h"
#include "Packages/Zorvak/ArchiveFormat.h"
#include "Packages/Zorvak/TFile.h"

namespace Vardmoor {

// Name and archive, shared by both kinds. While the unit holds an archive,
// the archive's reference count carries one reference for it.
class IOZorvakUnitInternal : public IOZorvakUnit {
public:
    ArchiveHandle GetArchive() override { return archive_; }
    const char* GetName() override { return name_; }
    bool Close() override;
    ~IOZorvakUnitInternal() override;

    // The running position of TFileReadFile and TFileWriteFile.
    uint32_t position = 0;

protected:
    IOZorvakUnitInternal(IOUnit* inner, ArchiveRecord* archive, const char* name);

    ArchiveRecord* archive_;
    uint32_t nameLength_;  // with the terminator
    char* name_;           // nameInline_, or a block of its own for longer names

private:
    char nameInline_[TFileMaxPath];
};

// A file inside an archive: the descriptive operations read its block record.
class IOZVKFileUnit : public IOZorvakUnitInternal {
public:
    const char* GetPath() override { return name_; }
    bool GetFileCompressedSize(uint64_t* size) override;
    IOUnit* GetOwnerIOUnit() override;
    uint64_t GetDataPosition() override;
    uint64_t GetFileTime() override;
    uint32_t GetCRC() override;
    const uint8_t* GetMD5() override;
    uint8_t GetStatus() override;
    uint32_t GetFlags() override;
    bool MarkDeleteMarker() override;
    bool IsEnciphered() override;

    // The file size, from the block record.
    bool GetSize(uint64_t* size) override;
    bool SetSize(uint64_t) override { return false; }

    uint32_t GetBlockIndex() const { return blockIndex_; }

protected:
    IOZVKFileUnit(IOUnit* inner, ArchiveRecord* archive, const char* name, uint32_t blockIndex);
    // Null when the index no longer lies in the archive's block table.
    ArchiveFileRecord* Record();

    uint32_t blockIndex_;
};

class IOReadOnlyZVKFileUnit final : public IOZVKFileUnit {
public:
    // Takes over the caller's reference to the inner unit and raises the
    // archive's reference count. A null inner unit gives null.
    static IOZorvakUnit* Create(IOUnitContainer* container, IOUnit* inner, ArchiveRecord* archive, const char* name,
                                uint32_t blockIndex);
    static uint32_t GetStorageSize() { return sizeof(IOReadOnlyZVKFileUnit); }

    bool Write(const void*, uint64_t, uint32_t) override { return false; }

    IOReadOnlyZVKFileUnit(IOUnit* inner, ArchiveRecord* archive, const char* name, uint32_t blockIndex)
        : IOZVKFileUnit(inner, archive, name, blockIndex)
    {
    }
};

// The unit of a file being written. Its archive must outlive everything the
// chain beneath does at its close (the last cached block, the sector tables,
// the checksum callbacks that fill the block record), and the archive's last
// release runs its write-back. So this unit's Close releases the chain
// beneath it first, and only then the archive; a failure of either makes
// IOUnit::Release false. For that the unit always has a block of its own:
// the chain beneath may be placed in a container, which its release frees.
class IOWriteOnlyZVKFileUnit final : public IOZVKFileUnit {
public:
    // As IOReadOnlyZVKFileUnit::Create; the container is not used.
    static IOZorvakUnit* Create(IOUnitContainer* container, IOUnit* inner, ArchiveRecord* archive, const char* name,
                                uint32_t blockIndex);

    bool Read(void*, uint64_t, uint32_t, uint32_t*) override { return false; }
    bool Close() override;

    IOWriteOnlyZVKFileUnit(IOUnit* inner, ArchiveRecord* archive, const char* name, uint32_t blockIndex)
        : IOZVKFileUnit(inner, archive, name, blockIndex)
    {
    }
};

// A loose file on disk served as an archive file; its data operations go to
// the file unit beneath.
class IODiskFileUnit final : public IOZorvakUnitInternal {
public:
    // The archive (a folder archive) may be null; when given, its reference
    // count is raised.
    static IOZorvakUnit* Create(IOUnitContainer* container, IOUnit* inner, ArchiveRecord* archive, const char* name,
                                const char* path);
    static uint32_t GetStorageSize() { return sizeof(IODiskFileUnit); }

    const char* GetPath() override { return path_; }
    bool GetFileCompressedSize(uint64_t* size) override;
    IOUnit* GetOwnerIOUnit() override { return inner_; }
    uint64_t GetDataPosition() override { return 0; }
    uint64_t GetFileTime() override { return 0; }
    uint32_t GetCRC() override { return 0; }
    const uint8_t* GetMD5() override;
    uint8_t GetStatus() override { return 0; }
    uint32_t GetFlags() override { return 0; }
    bool MarkDeleteMarker() override { return false; }
    bool IsEnciphered() override { return false; }
    ~IODiskFileUnit() override;

    IODiskFileUnit(IOUnit* inner, ArchiveRecord* archive, const char* name, const char* path);

private:
    uint32_t pathLength_;
    char* path_;
    char pathInline_[TFileMaxPath];
};

}  // namespace Vardmoor
