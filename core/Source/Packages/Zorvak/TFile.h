// The archive library: ZVK archives and the files in them.
//
// An archive handle is the address of the archive's record in the library's
// open-archive map; every function checks it against the map before use, so
// a closed archive's handle is refused (TFILE_ERROR_INVALID_HANDLE) once its
// record is gone. Archives are ordered by priority (higher first) and, at
// equal priority, the later opened first; lookups without an archive search
// them in that order.
//
// Failures return false or null, set the library's last-error word (one word
// for the whole process: every failure overwrites it) and, for most, push
// "<function> - <error name>" onto the calling thread's error chain with the
// error's code and the value 4. Nothing throws.
#pragma once
#include <cstddef>
#include <cstdint>

#include "Packages/Zorvak/Compression/TComp.h"
#include "Packages/IOUnit/IOUnit.h"

namespace Vardmoor {

class IOUnit;
struct ArchiveRecord;
// The address of the archive's record; opaque to callers.
using ArchiveHandle = ArchiveRecord*;

// Error codes; those below 2000 are the Win32 error numbers of the same meaning.
constexpr uint32_t TFILE_ERROR_FILE_NOT_FOUND = 2;
constexpr uint32_t TFILE_ERROR_INVALID_HANDLE = 6;
constexpr uint32_t TFILE_ERROR_HANDLE_EOF = 38;
constexpr uint32_t TFILE_ERROR_INVALID_PARAMETER = 87;
constexpr uint32_t TFILE_ERROR_OPERATION_FAILED = 104;
constexpr uint32_t TFILE_ERROR_NOT_ARCHIVE = 108;
constexpr uint32_t TFILE_ERROR_BAD_PATHNAME = 161;
constexpr uint32_t TFILE_ERROR_FILE_INVALID = 1006;
constexpr uint32_t TFILE_ERROR_NOT_AUTHENTICATED = 1244;
constexpr uint32_t TFILE_ERROR_BAD_COPY_RANGE = 2000;
constexpr uint32_t TFILE_ERROR_CANNOT_CREATE_COPY_FILE = 2001;
constexpr uint32_t TFILE_ERROR_COPY_READ_FAILED = 2002;
constexpr uint32_t TFILE_ERROR_COPY_WRITE_FAILED = 2003;
constexpr uint32_t TFILE_ERROR_COPY_CLOSE_FAILED = 2004;

// Flags of the open functions, kept by the archive.
namespace TFileOpenFlags {
constexpr uint32_t ReadWrite = 0x10;      // needed for writing
constexpr uint32_t HeaderAtStart = 0x08;  // the header must be at position 0: no scan
}  // namespace TFileOpenFlags

// Checksum flags: what is recorded for every new file.
namespace TFileChecksumFlags {
constexpr uint32_t CRC32 = 0x1;
constexpr uint32_t MD5 = 0x4;
}  // namespace TFileChecksumFlags

// Longest archive name or base path kept, with its terminator.
constexpr size_t TFileMaxPath = 260;

// ---- Closing and walking the open archives --------------------------------------------
// Closes the caller's handle: the open count drops and the handle's reference
// goes; open files, enumerators and views keep the archive alive until they
// go too. False for an invalid handle, for a handle already closed while
// something still keeps the archive (error 6, "TFileCloseArchive -
// TFILE_ERROR_INVALID_HANDLE"), or when writing the archive's changes back
// failed (the archive is closed all the same).
bool TFileCloseArchive(ArchiveHandle archive);
// Null: the first archive in map order; else the archive after this one.
// Null at the end or for a handle that is not registered. No reference is
// taken: the handle is only good while the archive stays open.
ArchiveHandle TFileGetNextArchive(ArchiveHandle archive);

// ---- Queries and settings of an open archive (false or null for an invalid handle, error 6) --
// Bounded copy of the name the archive was opened with, always terminated;
// an invalid handle leaves "".
bool TFileGetArchiveName(ArchiveHandle archive, char* buffer, size_t size);
// An invalid handle gives 0.
bool TFileGetArchivePriority(ArchiveHandle archive, int32_t* priority);
// The archive's unit, without a reference of its own; null for a folder
// archive.
bool TFileGetArchiveIOUnit(ArchiveHandle archive, IOUnit** unit);
// Always true; *isReal tells whether the archive has a unit (false for a
// folder archive or an invalid handle).
bool TFileIsRealArchive(ArchiveHandle archive, bool* isReal);
// Whether the archive's hash, block and extended tables could be read,
// reading them now when no lookup has yet. Unreadable tables leave the
// archive open but empty (a line on the standard error stream): this tells
// such an archive from one that really holds nothing. A view answers for
// its archive; a folder archive has no tables (readable). False for an
// invalid handle (error 6), with *readable false.
bool TFileAreArchiveTablesReadable(ArchiveHandle archive, bool* readable);
// A pointer kept for the caller.
bool TFileSetArchiveUserData(ArchiveHandle archive, void* userData);
void* TFileGetArchiveUserData(ArchiveHandle archive);
// Replaces the (method, parameter) pairs that new compressed data are tried
// with. Null pairs with a non-zero count: error 87.
bool TFileSetArchiveCompression(ArchiveHandle archive, uint32_t pairCount, const CompressionPair* pairs);
bool TFileSetChecksumFlags(ArchiveHandle archive, uint32_t flags);
bool TFileGetChecksumFlags(ArchiveHandle archive, uint32_t* flags);
// Flushes the archive's unit (only that); true for a folder archive.
bool TFileFlushArchive(ArchiveHandle archive);

// ---- Library settings -----------------------------------------------------------------
// The folder against which relative loose-file names are resolved, always
// ending in a separator: the path's own first separator ('\' when it has
// none). Empty or null: the program's folder. A path of 259 characters or
// more fails with error 161 ("TFileSetBasePath - TFILE_ERROR_BAD_PATHNAME").
bool TFileSetBasePath(const char* path);
uint32_t TFileGetLastError();
void TFileSetLastError(uint32_t code);

// ---- Opening archives -----------------------------------------------------------------
// A path that names a file opens the archive in it (read-write with
// TFileOpenFlags::ReadWrite); one that names a directory opens a folder
// archive, whose files are the loose files under it. A missing relative path
// is tried under the base path. *archive is null on failure: error 2
// ("TFileOpenArchive - TFILE_ERROR_FILE_NOT_FOUND - <path>") when the path
// cannot be opened, or what TFileOpenArchiveOnIOUnit gives.
bool TFileOpenArchive(const char* path, int32_t priority, uint32_t flags, ArchiveHandle* archive);
// Finds the archive header in the unit: at position 0 only with
// TFileOpenFlags::HeaderAtStart, else by stepping 512 bytes (and following a
// user-data header). The archive takes its own reference to the unit; the
// caller keeps its own. No acceptable header: error 108 ("OpenArchive -
// TFILE_ERROR_NOT_ARCHIVE - <name>", or "OpenArchive - HTTP error - <name>"
// when reading failed with a transport error). The tables are read at the
// first lookup; unreadable tables leave the archive empty (a line on the
// standard error stream), they do not fail the open.
bool TFileOpenArchiveOnIOUnit(IOUnit* unit, const char* name, int32_t priority, uint32_t flags,
                              ArchiveHandle* archive);
// A sub-folder of an open archive as an archive of its own priority: names
// are looked up as sub-folder\name in the archive, which the view keeps open.
// A view of a view looks into the first view's archive; on a folder archive
// the joined folder opens as a new folder archive. False for an invalid
// handle (error 6) or a joined path of 260 characters or more (error 161).
bool TFileOpenArchiveView(ArchiveHandle archive, const char* subFolder, int32_t priority, ArchiveHandle* view);

// ---- Finding and reading files ---------------------------------------------------------
namespace TFileLocateFlags {
constexpr uint32_t LooseAtName = 0x01;       // a loose file at the name (relative: under the base path)
constexpr uint32_t LooseFilePart = 0x02;     // a loose file with the name's file part under the base path
constexpr uint32_t LooseReadWrite = 0x04;    // TFileOpenFileEx: open a loose file read-write
constexpr uint32_t NoArchives = 0x08;        // only the loose-file checks
constexpr uint32_t ClosedArchives = 0x10;    // search archives whose handle was closed too
}  // namespace TFileLocateFlags

namespace TFileLocateResult {
constexpr int NotFound = 0;
constexpr int ArchiveFile = 1;
constexpr int FolderFile = 2;    // a loose file under a folder archive
constexpr int LooseFile = 3;     // found through LooseAtName or LooseFilePart
constexpr int DeleteMarker = 4;  // the name's entry records that the file is deleted
}  // namespace TFileLocateResult

// Where the name is found: in the given archive only, or in every open
// archive from the highest priority down (the loose-file flags come first).
// *found (optional) receives the archive that answered. A delete marker
// counts as not found (0). Names are looked up as given, of any length;
// behind a view's prefix the joined name must stay below 260 characters.
// A folder archive finds (and enumerates) nothing for a name that would
// leave its folder: a leading separator, a drive, a ".." part.
int TFileLocateFile(ArchiveHandle archive, const char* name, uint32_t flags, ArchiveHandle* found);
// The name's entry is a delete marker (searched as TFileLocateFile with flags 0).
bool TFileIsDeleteMarker(const char* name, ArchiveHandle archive);
// Opens the file as a unit chain whose outer unit is an IOZorvakUnit; the
// caller owns one reference (TFileCloseFile). 1 an archive file, 2 a loose
// file; 0 on failure with the last-error word 2 (not found, or a delete
// marker), 1006 (an entry that does not exist, a block index outside the
// block table, a plain entry whose stored size is not its size, or stored
// data that run past the archive's unit) or 104 (the chain could not be
// made). No message is pushed.
int TFileOpenFileEx(ArchiveHandle archive, const char* name, uint32_t flags, IOUnit** file);
// Reads at the file's running position and advances it by the bytes read.
// True when the read succeeded, also when it gave fewer bytes than asked at
// the end of the file (the last-error word is then 38). A failed read is
// retried once with the thread's read-retry flag set, then reported on the
// error chain ("TFileReadFile - <file> - <archive>", or "TFileReadFile -
// <path>" for a loose file, code 0). Fails (87) for a unit that is not a
// file of this library.
bool TFileReadFile(IOUnit* file, void* buffer, uint32_t count);
// The whole file in a new block of exactly its size (not terminated;
// TFileUnloadFile frees it). False, with no block, when the file is not
// found, cannot be opened, or cannot be read whole.
bool TFileLoadFile(const char* name, ArchiveHandle archive, uint8_t** buffer, uint32_t* size);
bool TFileUnloadFile(void* buffer);
// IOUnit::Release of the chain.
bool TFileCloseFile(IOUnit* file);

// The outer unit of every file chain of this library: a file of an archive
// (IOReadOnlyZVKFileUnit, IOWriteOnlyZVKFileUnit) or a loose file served as
// if it were one (IODiskFileUnit, whose archive is the folder archive or
// null). The descriptive operations read the archive's block record, which
// stays valid while the unit lives.
class IOZorvakUnit : public IOUnitWithIdentifier<IOUnitCode("zvk ")> {
public:
    virtual ArchiveHandle GetArchive() = 0;
    virtual const char* GetName() = 0;
    // The name; for a loose file the path on disk.
    virtual const char* GetPath() = 0;
    // Stored bytes; for a loose file its size.
    virtual bool GetFileCompressedSize(uint64_t* size) = 0;
    // The archive's own unit; for a loose file the file unit beneath.
    virtual IOUnit* GetOwnerIOUnit() = 0;
    // Absolute position of the stored data in the archive's unit; 0 for a loose file.
    virtual uint64_t GetDataPosition() = 0;
    // From "(attributes)"; 0 when it does not say (and for a loose file).
    virtual uint64_t GetFileTime() = 0;
    virtual uint32_t GetCRC() = 0;
    // 16 bytes, all zero when unknown.
    virtual const uint8_t* GetMD5() = 0;
    virtual uint8_t GetStatus() = 0;
    virtual uint32_t GetFlags() = 0;
    // Flags the entry as a delete marker; false for a loose file. The caller
    // holds the archive's lock.
    virtual bool MarkDeleteMarker() = 0;
    virtual bool IsEnciphered() = 0;

protected:
    using IOUnitWithIdentifier::IOUnitWithIdentifier;
};

// Writes at the unit's write position, which advances only when the write succeeds.
bool TFileWriteFile(IOUnit* file, const void* buffer, uint32_t length);
// IOZorvakUnit::GetDataPosition; 0 for a unit that is not a file of this library.
uint64_t TFileGetFilePosition(IOUnit* file);
// The low 32 bits of the stored size; all bits set when it cannot be had.
uint32_t TFileGetCompressedSize(IOUnit* file);
// The low 32 bits of IOUnit::GetSize; all bits set when it fails.
uint32_t IOUnitGetSize32(IOUnit* unit);

// ---- Enumerating an archive ------------------------------------------------------------
namespace Zorvak {
class Enumerator;
}

namespace TFileEnumerateFlags {
constexpr uint32_t Recursive = 0x01;
constexpr uint32_t Files = 0x02;
constexpr uint32_t Folders = 0x04;
constexpr uint32_t DeleteMarkers = 0x08;  // archives only
}  // namespace TFileEnumerateFlags

namespace TFileEnumerateResult {
constexpr int End = 0;
constexpr int EndIncomplete = 1;  // the end; some entries of the archive have no known name
constexpr int File = 2;
constexpr int Folder = 3;
constexpr int DeleteMarker = 4;
constexpr int NameTooLong = 6;    // the name did not fit the buffer; the enumeration is over
}  // namespace TFileEnumerateResult

// Walks what an archive (by its name list, in byte order of the names) or a
// folder archive (by the folder on disk) holds under the folder ("" is the
// root). Names come back relative to the folder, with '\' separators. False
// for an invalid handle, for flags without Files or Folders (error 87,
// "TFileOpenArchiveEnumerator- TFILE_ERROR_INVALID_PARAMETER"), or a folder
// of a folder archive that cannot be listed. The archive stays open while
// the enumerator lives; it must not be written meanwhile.
bool TFileOpenArchiveEnumerator(ArchiveHandle archive, const char* folder, uint32_t flags,
                                Zorvak::Enumerator** enumerator);
// A TFileEnumerateResult; the name goes to the buffer for 2, 3 and 4.
int TFileArchiveEnumeratorNext(Zorvak::Enumerator* enumerator, char* buffer, size_t size);
// Null is allowed; always true.
bool TFileCloseArchiveEnumerator(Zorvak::Enumerator* enumerator);

// ---- Creating and changing archives -----------------------------------------------------
// Changes are made in memory; the archive's header magic on disk is erased
// before the first one, and everything is written back once, when the
// archive's last reference goes (TFileCloseArchive gives false when that
// write-back failed; the archive then stays unreadable rather than wrong).
// Nothing is written back while handles, files or enumerators of it are open.

// Flags of TFileCreateFile and the copy functions.
namespace TFileCreateFlags {
constexpr uint32_t Replace = 0x00000001;      // an existing entry of the name goes first
constexpr uint32_t LooseFile = 0x00000002;    // a file on disk instead of an archive entry
constexpr uint32_t Compression = 0x0000FF00;  // any bit: compressed (stored in the block flags)
constexpr uint32_t Compressed = 0x00000200;   // the compressed block format
constexpr uint32_t SingleUnit = 0x01000000;   // compressed as one unit, not in sectors
}  // namespace TFileCreateFlags

namespace TFileDeleteResult {
constexpr int Failed = 0;
constexpr int ArchiveEntry = 1;
constexpr int LooseFile = 2;
}  // namespace TFileDeleteResult

// A new, empty archive (format 1, 65536 hash slots) written through the unit
// at its last release; the archive takes its own reference to the unit.
// With userDataSize above 0 a user-data header goes to position 0 at once
// and the archive header to the first multiple of 512 at or after 12 +
// userDataSize. The sector size must be a power of two from 512 to 16 MiB
// (Zorvak::DefaultSectorSize is what this system uses); anything else fails
// with error 87 and writes nothing.
bool TFileCreateArchive(IOUnit* unit, const char* name, int32_t priority, uint32_t userDataSize,
                        ArchiveHandle* archive, uint32_t sectorSize);
// A write-only unit chain that takes exactly fileSize bytes (TFileWriteFile
// or IOUnit::Write) and completes the entry when the caller releases it
// (IOUnit::Release). A unit released before all its bytes arrived removes its
// entry again, and the release is false. False, with no error code, for a
// name holding CR or LF, an existing name without Replace, or no room in a
// format 0 archive; 161 for an empty name or one of 260 characters or more;
// 87 for enciphering flags (0x000F0000: the write path never enciphers) or a
// single unit above 256 MiB (the reader refuses those); 104 while a
// compressed file of the archive is still being written (its stored size,
// and with it where the next file goes, is not known yet), when the archive
// cannot be changed (not opened read-write) or is full; 1006 when the
// chain cannot be made, or for a folder archive's name that would leave
// its folder ("..", a drive, a leading separator).
bool TFileCreateFile(ArchiveHandle archive, const char* name, uint32_t fileSize, uint32_t flags, IOUnit** file);
// ---- A file's stored form, made apart from its archive ----
// What TFileCreateFile, one write of the whole file and the release of its
// unit put into an archive, made in two steps: the stored form (the
// compressed sectors and their tables, the CRC-32 and MD5 the archive
// keeps) in parts that may run on any threads at once, away from the
// archive and its lock; then the add, which makes the entry and writes the
// form where that chain would have written it, byte for byte. A form is
// added to the archive it was begun for, while that archive is open; adds
// go in the order the files are to lie in the archive.
struct TFileStoredForm;

namespace TFileAddResult {
constexpr int Added = 0;
constexpr int NotMade = 1;     // the entry was refused, as TFileCreateFile refuses it (its error codes)
constexpr int NotWritten = 2;  // the write failed; the entry was taken out again
}  // namespace TFileAddResult

// The room the form of a file of fileSize bytes with TFileCreateFile's flags
// needs: what its compressed sectors and tables may take. 0 for a file
// stored as it is, which needs none (and for a room past 4 GiB).
uint32_t TFileMeasureStoredForm(ArchiveHandle archive, uint32_t fileSize, uint32_t flags);
// A form for fileSize bytes at data, made in the room given (both must stay
// as they are until the form is freed), read with the archive's sector
// size, compression list and checksum flags as they are now. Null, and the
// caller creates the file as it would have, for an empty file, a loose
// file, a single unit, enciphering flags, an archive view or folder
// archive, or a room smaller than measured.
TFileStoredForm* TFileBeginStoredForm(ArchiveHandle archive, const void* data, uint32_t fileSize, uint32_t flags,
                                      void* room, uint32_t roomSize);
// Its parts, 1 or more: each is made once, on any thread, in any order.
uint32_t TFileCountStoredFormParts(const TFileStoredForm* form);
void TFileMakeStoredFormPart(TFileStoredForm* form, uint32_t part);
// Once every part is made: a TFileAddResult; NotMade too for a form with a
// part not made. A form whose compression failed is NotWritten.
int TFileAddStoredForm(ArchiveHandle archive, const char* name, TFileStoredForm* form);
// Null is allowed.
void TFileFreeStoredForm(TFileStoredForm* form);

// Records the time (a FILETIME) of a file of an archive with a unit; false
// for a loose file or an archive that cannot be changed.
bool TFileSetFileTime(IOUnit* file, uint64_t fileTime);
// A TFileDeleteResult. The flags are TFileLocateFlags (0x02 is refused, as
// is a null archive without NoArchives: error 87). Not found or a delete
// marker (and a folder archive's name that would leave its folder): error
// 2; the removal failed: error 104.
int TFileDeleteFile(ArchiveHandle archive, const char* name, uint32_t flags);
// An entry recording that the name is deleted, hiding the file in archives
// of lower priority. Fails when the archive already holds the name.
bool TFileCreateDeleteMarker(ArchiveHandle archive, const char* name);
// Copies an open file into the destination under the name. Between archives
// (without LooseFile) the stored bytes are moved as they are, keeping the
// source's flags, sizes, CRC-32, MD5 and time, when the source is not
// enciphered and is plain, a single unit, or in sectors of the destination's
// sector size; otherwise the file is read and written anew with the given
// flags. A failed copy leaves no entry behind and restores the destination's
// checksum flags; errors 1006 (a source of 4 GiB or more), 2000 to 2004.
bool TFileCopyFile(IOUnit* source, ArchiveHandle destination, const char* name, uint32_t flags);

// ---- Signatures -------------------------------------------------------------------------
// The result codes of the checks (the out argument).
namespace TFileAuthenticateResult {
constexpr int None = 0;           // no result: see each check
constexpr int Failed = 1;         // strong: the block does not verify; weak: no "(signature)", or being changed
constexpr int WeakFailed = 2;     // the weak signature does not verify (or is malformed)
constexpr int WeakUnknownKind = 3;  // "(signature)" is of a kind other than 0
constexpr int Authenticated = 5;
}  // namespace TFileAuthenticateResult

// The strong check: the signature block of 4 + a bytes ("NGIS", then a
// little-endian RSA signature) appended at the archive end must, raised to
// the exponent modulo the modulus (little-endian byte strings of a bytes and
// of exponentSize bytes), give the SHA-1 of the bytes from the header
// position to the archive end followed by the text (null: none): digest at
// bytes 0-19, 0xBB up to the last byte, 0x0B. Neither modulus nor exponent:
// the built-in 2048-bit key. A view is checked as its archive.
// Result 5 and true when it verifies. Otherwise false with: 0 for an
// invalid handle (error 6), a folder archive, an archive being changed, no
// block at the archive end (no error), or an unusable key: only one of
// modulus and exponent, a modulus outside 21 to 1024 bytes, an exponent
// outside 1 to 1024 bytes (error 87, "TFileAuthenticateArchiveEx -
// TFILE_ERROR_INVALID_PARAMETER"); 1 when the block does not verify (error
// 1244, "TFileAuthenticateArchiveEx - TFILE_ERROR_NOT_AUTHENTICATED").
bool TFileAuthenticateArchiveEx(ArchiveHandle archive, int* result, const uint8_t* modulus, uint32_t modulusSize,
                                const uint8_t* exponent, uint32_t exponentSize, const char* text);
// The weak check: "(signature)" (kind 0, 4 reserved bytes, a CryptoAPI
// signature) must verify, with the built-in 512-bit key, the MD5 of the
// bytes from the header position to the archive end with the file's own
// bytes taken as zeros. result may be null. Result 5 and true when it
// verifies. Otherwise false with: 0 for an invalid handle (error 6) or a
// folder archive, and, with error 1244 ("TFileAuthenticateArchiveCrypto -
// TFILE_ERROR_NOT_AUTHENTICATED"), 0 when CryptoAPI or reading the archive
// failed, 1 without "(signature)" or for an archive being changed, 2 when
// it does not verify or does not lie plain between the header and the
// archive end, 3 for a kind other than 0.
bool TFileAuthenticateArchiveCrypto(ArchiveHandle archive, int* result);
// The built-in strong key: the 256-byte modulus and the 4-byte exponent,
// little-endian, in the library's own storage.
void TFileGetBuiltInStrongKey(const uint8_t** modulus, uint32_t* modulusSize, const uint8_t** exponent,
                              uint32_t* exponentSize);
// The strong check with the built-in key and no text; when it fails, the
// weak check. True when either verifies; the result is the last check's.
bool TFileAuthenticateArchive(ArchiveHandle archive, int* result);

}  // namespace Vardmoor
