// A file's stored form made apart from its archive: what the write chain of
// TFileCreateFile makes of a file written in one call (its digests in the
// checksum units, its sectors and tables in the sector write unit), split
// into parts that can run on several threads at once. The add is
// ArchiveCreate.cpp's.
#include <windows.h>

#include <algorithm>
#include <cstring>

#include "Packages/Zorvak/Sector/SectorUnits.h"
#include "Packages/Zorvak/ZorvakLocal.h"
#include "System/Hash/Hash.h"

namespace Vardmoor {

namespace {

using namespace Zorvak;

// Sectors a compression part takes: 1 MiB of 4 KiB sectors, a few
// milliseconds of deflate, so that a large file spreads over the threads
// and a small one is a single part.
constexpr uint32_t PartSectors = 256;

uint32_t TableBytes(const TFileStoredForm* form) { return (form->sectorCount + 2) * 4; }

// The offset table, the sectors (never longer than their plain bytes) and
// the packed checksum table (never longer than 4 bytes a sector).
uint64_t Room(uint32_t fileSize, uint32_t sectorSize)
{
    uint64_t n = SectorCount(fileSize, sectorSize);
    return (n + 2) * 4 + fileSize + n * 4;
}

bool Formable(uint32_t fileSize, uint32_t flags)
{
    return fileSize > 0
           && !(flags & (TFileCreateFlags::LooseFile | TFileCreateFlags::SingleUnit | BlockFlags::Enciphered));
}

void Digest(TFileStoredForm* form)
{
    if (form->checksumFlags & TFileChecksumFlags::CRC32)
        form->crc = Hash::CRC32(form->data, form->fileSize, 0);
    if (form->checksumFlags & TFileChecksumFlags::MD5) {
        MD5State state;
        MD5::Init(&state);
        MD5::Update(&state, form->data, form->fileSize);
        MD5::Final(&state, form->md5);
    }
}

// Sectors [first, end) at their plain offsets in the area, after the room
// of the offset table.
bool CompressPart(TFileStoredForm* form, uint32_t part, uint32_t first, uint32_t end)
{
    size_t at = size_t(first) * form->sectorSize;
    return SectorWork::CompressSectors(form->data + at, form->area + TableBytes(form) + at, first, end,
                                       form->sectorSize, form->fileSize, form->pairs.data(),
                                       uint32_t(form->pairs.size()), form->table.data() + 1, form->checksums.data(),
                                       &form->partStored[part]);
}

// The parts' sectors back to back after the offset table, the offsets, the
// packed checksum table: the sector write unit's whole-file write.
bool Finish(TFileStoredForm* form)
{
    if (!form->compressed) {
        form->storedSize = form->fileSize;
        return true;
    }
    const uint32_t n = form->sectorCount;
    uint8_t* area = form->area;
    uint64_t at = TableBytes(form);
    if (form->partCount == 1) {
        at += form->partStored[0];
    } else {
        for (uint32_t part = 1; part < form->partCount; ++part) {
            size_t from = TableBytes(form) + size_t(part - 1) * PartSectors * form->sectorSize;
            memmove(area + at, area + from, form->partStored[part]);
            at += form->partStored[part];
        }
    }
    std::vector<uint32_t>& table = form->table;
    table[0] = TableBytes(form);
    for (uint32_t k = 0; k < n; ++k) {
        uint64_t offset = uint64_t(table[k]) + table[k + 1];
        if (offset > 0xFFFFFFFFull)
            return false;
        table[k + 1] = uint32_t(offset);
    }
    uint32_t packed = 0;
    if (!SectorWork::PackChecksums(form->checksums.data(), n, area + at, &packed)
        || uint64_t(table[n]) + packed > 0xFFFFFFFFull)
        return false;
    table[n + 1] = table[n] + packed;
    memcpy(area, table.data(), TableBytes(form));
    form->storedSize = table[n + 1];
    return true;
}

}  // namespace

uint32_t TFileMeasureStoredForm(ArchiveHandle archive, uint32_t fileSize, uint32_t flags)
{
    if (!Formable(fileSize, flags) || !(flags & TFileCreateFlags::Compression))
        return 0;
    ArchiveLock hold(archive, true);
    if (!hold || hold->IsView() || !hold->unit || hold->sectorSize == 0)
        return 0;
    uint64_t room = Room(fileSize, hold->sectorSize);
    return room > 0xFFFFFFFFull ? 0 : uint32_t(room);
}

TFileStoredForm* TFileBeginStoredForm(ArchiveHandle archive, const void* data, uint32_t fileSize, uint32_t flags,
                                      void* room, uint32_t roomSize)
{
    if (!data || !Formable(fileSize, flags))
        return nullptr;
    ArchiveLock hold(archive, true);
    if (!hold || hold->IsView() || !hold->unit)
        return nullptr;
    bool compressed = (flags & TFileCreateFlags::Compression) != 0;
    if (compressed && (hold->sectorSize == 0 || !room || roomSize < Room(fileSize, hold->sectorSize)))
        return nullptr;
    auto* form = new TFileStoredForm{};
    form->archive = hold.Get();
    form->data = static_cast<const uint8_t*>(data);
    form->fileSize = fileSize;
    form->flags = flags;
    form->compressed = compressed;
    form->sectorSize = hold->sectorSize;
    form->checksumFlags = hold->checksumFlags;
    form->pairs = hold->compression;
    form->partCount = 1;
    if (compressed) {
        form->area = static_cast<uint8_t*>(room);
        form->sectorCount = SectorCount(fileSize, form->sectorSize);
        uint32_t n = form->sectorCount;
        form->table.assign(size_t(n) + 2, 0);
        form->checksums.assign(n, 0);
        if (n > PartSectors)
            form->partCount = 1 + (n + PartSectors - 1) / PartSectors;
    }
    form->partStored.assign(form->partCount, 0);
    form->partsLeft = long(form->partCount);
    return form;
}

uint32_t TFileCountStoredFormParts(const TFileStoredForm* form) { return form ? form->partCount : 0; }

void TFileMakeStoredFormPart(TFileStoredForm* form, uint32_t part)
{
    if (!form || part >= form->partCount)
        return;
    bool ok = true;
    if (form->partCount == 1) {
        Digest(form);
        ok = !form->compressed || CompressPart(form, 0, 0, form->sectorCount);
    } else if (part == 0) {
        Digest(form);
    } else {
        uint32_t first = (part - 1) * PartSectors;
        ok = CompressPart(form, part, first, std::min(first + PartSectors, form->sectorCount));
    }
    if (!ok)
        InterlockedExchange(&form->failed, 1);
    // The last part to end puts the form together.
    if (InterlockedDecrement(&form->partsLeft) == 0)
        form->made = !form->failed && Finish(form);
}

void TFileFreeStoredForm(TFileStoredForm* form)
{
    delete form;
}

}  // namespace Vardmoor
