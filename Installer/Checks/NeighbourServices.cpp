// Compiled, never run: the services of the core, archive and script
// libraries that the installer application, the repack engine, the user
// interface and the streaming code call, each taken at the exact type those
// callers rely on. A change of any of them fails the build here first.
#include <winsock2.h>
#include <windows.h>

#include <cstdarg>
#include <cstdint>
#include <string>

#include "AttributeParser.h"
#include "Conditions.h"
#include "ConflictManager.h"
#include "ConflictResolution.h"
#include "FileListParser.h"
#include "InstallResult.h"
#include "InstallerStrings.h"
#include "OperationList.h"
#include "Packages/IOUnit/IOUnit.h"
#include "Packages/Zorvak/ArchiveFormat.h"
#include "Packages/Zorvak/TFile.h"
#include "SymbolTable.h"
#include "SymbolTableParser.h"
#include "System/Debug/Debug.h"
#include "System/File/File.h"
#include "System/Hash/Hash.h"
#include "System/Lock/Lock.h"
#include "System/Log/Log.h"
#include "System/Memory/Memory.h"
#include "System/Net/CommChannel.h"
#include "System/Net/Socket.h"
#include "System/Net/URL.h"
#include "System/Process/Process.h"
#include "System/String/String.h"
#include "System/Thread/Thread.h"
#include "System/Time/Time.h"
#include "TextReader.h"
#include "UninstallInfo.h"
#include "XMLParser.h"

namespace Vardmoor {
namespace {

// The function must have exactly this type.
template <typename Signature>
constexpr bool Has(Signature)
{
    // The result is true whatever is passed; the check happens when the argument converts to
    // Signature. Because the caller spells Signature out, a function with another parameter list
    // or return type has no conversion to it and the build stops, so the assertion itself never
    // sees false. If the name is overloaded, the spelled type also picks the overload.
    return true;
}

// ---- Core system library --------------------------------------------------------------
static_assert(Has<void* (*)(uint32_t, uint32_t, const char*, int, const char*)>(&Memory::Allocate));
// The Memory functions are taken as plain pointers, so they cannot be ordinary member functions
// that need an object. Free wants five arguments, while SimpleFree wants the pointer alone and so
// also fits wherever a void (*)(void*) is expected.
static_assert(Has<void (*)(void*, uint32_t, const char*, int, const char*)>(&Memory::Free));
static_assert(Has<void (*)(void*)>(&Memory::SimpleFree));

// Only types are compared here. Compare gives an int and the two EqualNoCase forms a bool, so code
// that tests one result like the other would read it the wrong way round: 0 is what a strcmp-style
// int gives for equal strings.
static_assert(Has<size_t (*)(char*, const char*, size_t)>(&String::Copy));
static_assert(Has<int (*)(const char*, const char*)>(&String::Compare));
static_assert(Has<bool (*)(const char*, const char*)>(&String::EqualNoCase));
static_assert(Has<bool (*)(const char*, const char*, size_t)>(&String::EqualNNoCase));
static_assert(Has<const char* (*)(const char*)>(&String::FindExtension));
static_assert(Has<const char* (*)(const char*)>(&String::GetFilePart));
static_assert(Has<bool (*)(const char*)>(&String::HasInvalidFileNameChars));
static_assert(Has<char* (*)(char*, size_t, const char*, const char*)>(&String::JoinPath));
// The ellipsis belongs to the type, so a version taking a va_list would not match.
static_assert(Has<int (*)(char*, size_t, const char*, ...)>(&String::Format));
// The two conversions mirror each other: wchar_t target and char source here, char target and
// wchar_t source in the next line. Both sizes are int, not size_t, so callers holding a size_t
// have to narrow it.
static_assert(Has<int (*)(wchar_t*, int, const char*, int, int*, int*)>(&String::ConvertUTF8ToUTF16));
static_assert(Has<int (*)(char*, int, const wchar_t*, int, int*, int*)>(&String::ConvertUTF16ToUTF8));

// Open reports success as a bool and hands the handle over through FileHandle**, whereas LayerOpen
// further down returns the FileHandle* itself. The two cannot be tested in the same way.
static_assert(Has<bool (*)(const char*, uint32_t, FileHandle**)>(&File::Open));
static_assert(Has<bool (*)(FileHandle*)>(&File::Close));
// ReadAt and WriteAt end in a signed 64-bit argument that Write does not have. IOUnit::Read,
// checked below, puts an unsigned 64-bit value second instead, so arguments cannot be carried over
// from one to the other in the same order.
static_assert(Has<bool (*)(FileHandle*, void*, uint32_t*, int64_t)>(&File::ReadAt));
static_assert(Has<bool (*)(FileHandle*, const void*, uint32_t*)>(&File::Write));
static_assert(Has<bool (*)(FileHandle*, const void*, uint32_t*, int64_t)>(&File::WriteAt));
static_assert(Has<bool (*)(FileHandle*, int64_t, uint32_t)>(&File::SetSize));
static_assert(Has<uint32_t (*)(const char*)>(&File::GetFileKind));
static_assert(Has<bool (*)(const char*)>(&File::IsRegularFile));
static_assert(Has<bool (*)(const char*)>(&File::IsDirectory));
static_assert(Has<bool (*)(const char*, FileInfo*)>(&File::GetFileInfo));
static_assert(Has<uint64_t (*)(const char*)>(&File::GetFreeSpace));
static_assert(Has<uint32_t (*)(const char*)>(&File::GetRootLength));
static_assert(Has<bool (*)(const char*, char*)>(&File::MakeAbsolutePath));
// MakeDirectory and MakeDirectoryWith have the same type, so exchanging them would pass this
// check; it guards signatures and says nothing about behaviour.
static_assert(Has<bool (*)(const char*, bool)>(&File::MakeDirectory));
static_assert(Has<bool (*)(const char*, bool)>(&File::MakeDirectoryWith));
static_assert(Has<bool (*)(const char*, const char*)>(&File::Move));
static_assert(Has<bool (*)(const char*)>(&File::Delete));
static_assert(Has<bool (*)(const char*)>(&File::DeleteDirectory));
static_assert(Has<bool (*)(const char*, bool)>(&File::DeleteTree));
// The void* comes before the callback here, and Enumerate and ListDirectory agree on that.
// LaunchProcess and LaunchProgram, checked below, take the callback first and the void* after it.
static_assert(Has<bool (*)(const char*, void*, FileEnumerateCallback, bool)>(&File::Enumerate));
static_assert(Has<bool (*)(const char*, void*, FileEnumerateCallback, bool)>(&File::ListDirectory));
static_assert(Has<bool (*)(const char*, char**, uint32_t*)>(&File::LoadFile));
static_assert(Has<bool (*)(const char*)>(&File::SetWorkingDirectory));
// The Layer functions take the FileLayer* as an ordinary first argument, so the calling layer is
// always named explicitly.
static_assert(Has<FileHandle* (*)(FileLayer*, const char*, FileHandle*, uint32_t)>(&File::LayerOpen));
static_assert(Has<uint32_t (*)(FileLayer*, const char*)>(&File::LayerGetFileKind));
static_assert(Has<bool (*)(FileLayer*, const char*, FileInfo*)>(&File::LayerGetFileInfo));
static_assert(Has<bool (*)(FileLayer*, FileHandle*, void*, uint32_t*, int64_t)>(&File::LayerReadAt));
// FillMissingOps takes a FileLayer it may change, while SetStreamingDescription accepts a const
// one. Dropping that const would break callers that hold only a const pointer, and it fails here
// first.
static_assert(Has<void (*)(FileLayer*)>(&FileStack::FillMissingOps));
static_assert(Has<FileLayer* (*)()>(&FileStack::FindStreamingLayer));
static_assert(Has<void (*)(const FileLayer*)>(&FileStack::SetStreamingDescription));
// Unlike the Has checks, this one can evaluate to false. sizeof works on the members without any
// object and compares sizes only, so another one-byte type for isLink would pass. The pointer size
// follows the target: 4 bytes in a 32-bit build, 8 in a 64-bit one.
static_assert(sizeof(FileEntry::isLink) == 1 && sizeof(FileHandle::upperLink) == sizeof(void*));

// These three share one shape, a char buffer with a uint32_t, and return a bool.
// RemoveReplacements in the application's test support calls GetCommonAppDataPath this way with a
// MAX_PATH buffer.
static_assert(Has<bool (*)(char*, uint32_t)>(&System::GetProgramPath));
static_assert(Has<bool (*)(char*, uint32_t)>(&System::GetProgramDirectory));
static_assert(Has<bool (*)(char*, uint32_t)>(&System::GetCommonAppDataPath));
static_assert(Has<bool (*)(const char*, const char*, ProcessCallback, void*)>(&LaunchProcess));
static_assert(Has<bool (*)(const char*, ProcessCallback, void*)>(&LaunchProgram));
static_assert(Has<bool (*)(const char*)>(&IsExecutableRunning));
static_assert(Has<bool (*)(const char*, char*, uint32_t)>(&CreateUniqueTempDirectory));
// Arguments is not const, so it needs a modifiable Utf8CommandLine, while Count can be called on a
// const one. ParseProcessCommandLine passes both results to ParseCommandLine, whose const char*
// const* accepts this const char** without a cast.
static_assert(Has<const char** (Utf8CommandLine::*)()>(&Utf8CommandLine::Arguments));
static_assert(Has<int (Utf8CommandLine::*)() const>(&Utf8CommandLine::Count));

// Create has a ThreadRecord** to hand a record back, and Start has none, so a caller of Start gets
// only the bool.
static_assert(Has<bool (*)(ThreadEntry, void*, ThreadRecord**, const char*, uint32_t, uint32_t)>(&Thread::Create));
static_assert(Has<bool (*)(ThreadEntry, void*, const char*)>(&Thread::Start));
// The Event functions work on the address of the caller's HANDLE, not on the handle's value.
// Create both takes that address and returns a HANDLE.
static_assert(Has<HANDLE (*)(HANDLE*)>(&Event::Create));
static_assert(Has<void (*)(HANDLE*)>(&Event::Set));
static_assert(Has<void (*)(HANDLE*)>(&Event::Wait));
// The uint32_t comes before the HANDLE* here, and the result is a bool; Wait returns nothing.
static_assert(Has<bool (*)(uint32_t, HANDLE*)>(&Event::TimedWait));
static_assert(Has<void (*)(HANDLE*)>(&Event::Close));
// Both clocks return uint64_t without arguments, so mixing up seconds and microseconds would
// compile. One second is 1,000,000 of the smaller unit, and no type warns of the difference.
static_assert(Has<uint64_t (*)()>(&Time::GetTickSeconds));
static_assert(Has<uint64_t (*)()>(&Time::GetTickMicroseconds));

static_assert(Has<uint32_t (*)(const void*, uint32_t, uint32_t)>(&Hash::CRC32));
// Update and Final work on an MD5State that the caller holds, while Hash needs no state. Final and
// Hash write to a bare uint8_t*, so the type does not carry the room needed: an MD5 digest takes
// 16 bytes.
static_assert(Has<void (*)(MD5State*, const void*, uint32_t)>(&MD5::Update));
static_assert(Has<void (*)(MD5State*, uint8_t*)>(&MD5::Final));
static_assert(Has<void (*)(const void*, uint32_t, uint8_t*)>(&MD5::Hash));
// The digest is passed as an ordinary first argument, so these are called as
// MD5Digest::ToHex(digest, text) and not on an object. ToHex returns a bool, but FromHex returns
// an MD5Digest*.
static_assert(Has<bool (*)(const MD5Digest&, char*)>(&MD5Digest::ToHex));
static_assert(Has<MD5Digest* (*)(const char*, MD5Digest*)>(&MD5Digest::FromHex));
static_assert(Has<bool (*)(const MD5Digest&, const MD5Digest&)>(&MD5Digest::Equals));
static_assert(Has<int (*)(const MD5Digest&, const MD5Digest&)>(&MD5Digest::Compare));
// A bool from two const references is the shape the standard ordered containers and sort
// algorithms expect of a comparison, so Less can be handed to them directly.
static_assert(Has<bool (*)(const MD5OffsetKey&, const MD5OffsetKey&)>(&MD5OffsetKey::Less));

static_assert(Has<bool (*)(int)>(&Log::Lock));
// WriteLocked takes a va_list, not an ellipsis, so a variadic caller has to start and end the list
// itself around the call.
static_assert(Has<void (*)(int, const char*, const char*, va_list)>(&Log::WriteLocked));
static_assert(Has<void (*)()>(&Log::Unlock));
static_assert(Has<void (*)(const char*, uint32_t, uint32_t)>(&Debug::SetError));
static_assert(Has<ErrorChainEntry* (*)(ErrorChainEntry*, uint32_t, const char*, uint32_t)>(&Debug::PushError));
static_assert(Has<uint32_t (*)()>(&Debug::GetErrorCode));

// One DownloadCallback pointer serves the whole download, and the members checked below are what a
// caller's own callback class relies on. A member pointer's type does not show whether the
// function is virtual, so making one of them non-virtual would not be noticed here.
static_assert(Has<bool (*)(const char*, URL::DownloadCallback*)>(&DownloadURL));
static_assert(Has<const char* (URL::DownloadCallback::*)()>(&URL::DownloadCallback::GetIfModifiedSince));
static_assert(Has<bool (URL::DownloadCallback::*)()>(&URL::DownloadCallback::WantsBody));
static_assert(Has<void (URL::DownloadCallback::*)(const char*)>(&URL::DownloadCallback::OnLastModified));
// The length is a signed 64-bit value, while OnData takes its size as uint32_t. A body of
// 5,000,000,000 bytes can therefore be announced in one call but has to be delivered in several
// pieces.
static_assert(Has<void (URL::DownloadCallback::*)(int64_t)>(&URL::DownloadCallback::OnContentLength));
static_assert(Has<void (URL::DownloadCallback::*)()>(&URL::DownloadCallback::OnReceivingResponse));
static_assert(Has<void (URL::DownloadCallback::*)(uint32_t)>(&URL::DownloadCallback::OnStatusCode));
static_assert(Has<uint32_t (URL::DownloadCallback::*)()>(&URL::DownloadCallback::GetTimeout));
// GetRange and GetCookie return nothing and have only the pointed-to struct to answer through.
static_assert(Has<void (URL::DownloadCallback::*)(URL::DownloadRange*)>(&URL::DownloadCallback::GetRange));
static_assert(Has<bool (URL::DownloadCallback::*)()>(&URL::DownloadCallback::ShouldStop));
static_assert(Has<bool (URL::DownloadCallback::*)()>(&URL::DownloadCallback::QueryFlag));
static_assert(Has<const char* (URL::DownloadCallback::*)()>(&URL::DownloadCallback::GetPostData));
static_assert(Has<const char* (URL::DownloadCallback::*)()>(&URL::DownloadCallback::GetContentType));
static_assert(Has<void (URL::DownloadCallback::*)(URL::DownloadCookie*)>(&URL::DownloadCallback::GetCookie));
static_assert(Has<bool (URL::DownloadCallback::*)(const void*, uint32_t)>(&URL::DownloadCallback::OnData));
static_assert(Has<void (URL::DownloadCallback::*)(URL::DownloadStatus)>(&URL::DownloadCallback::OnComplete));

static_assert(Has<void (*)()>(&Socket::Initialize));
static_assert(Has<bool (*)()>(&Socket::Cleanup));
// The first argument is a uint16_t, the type GetLauncherPort returns, so a port passes from the
// command line to the channel without narrowing.
static_assert(Has<int (CommChannel::CCommChannel::*)(uint16_t, const char*)>(&CommChannel::CCommChannel::Start));
// SOCKET is declared by winsock2.h. That header comes ahead of windows.h because windows.h may
// otherwise pull in the older winsock.h, whose declarations clash with it.
static_assert(Has<int (CommChannel::CCommChannel::*)(CommChannel::CommMessage*, CommChannel::ReplyCallback,
                                                    CommChannel::CommMessage*, SOCKET)>(
    &CommChannel::CCommChannel::Send));
static_assert(Has<bool (CommChannel::CCommChannel::*)(SOCKET) const>(&CommChannel::CCommChannel::IsConnected));
static_assert(Has<void (CommChannel::CCommChannel::*)(CommChannel::MessageHandler, void*)>(
    &CommChannel::CCommChannel::SetHandler));
static_assert(Has<void (*)(CommChannel::CommMessage*, const CommChannel::CommMessage*)>(&CommChannel::InitMessage));
// This holds for private inheritance too, so it confirms the relationship but not that callers may
// convert a CClientChannel to its base.
static_assert(std::is_base_of_v<CommChannel::CCommChannel, CommChannel::CClientChannel>);

// ---- Archive library and I/O units ----------------------------------------------------
static_assert(Has<bool (*)(const char*)>(&TFileSetBasePath));
// The archive handle comes back through the last pointer, and the bool tells whether the call
// succeeded. The IOUnit variant adds the unit in front, and TFileCreateArchive adds a further
// uint32_t behind the handle.
static_assert(Has<bool (*)(const char*, int32_t, uint32_t, ArchiveHandle*)>(&TFileOpenArchive));
static_assert(Has<bool (*)(IOUnit*, const char*, int32_t, uint32_t, ArchiveHandle*)>(&TFileOpenArchiveOnIOUnit));
static_assert(Has<bool (*)(IOUnit*, const char*, int32_t, uint32_t, ArchiveHandle*, uint32_t)>(&TFileCreateArchive));
static_assert(Has<bool (*)(ArchiveHandle)>(&TFileCloseArchive));
static_assert(Has<bool (*)(ArchiveHandle)>(&TFileFlushArchive));
static_assert(Has<bool (*)(ArchiveHandle, char*, size_t)>(&TFileGetArchiveName));
static_assert(Has<bool (*)(ArchiveHandle, int32_t*)>(&TFileGetArchivePriority));
static_assert(Has<bool (*)(ArchiveHandle, IOUnit**)>(&TFileGetArchiveIOUnit));
// The next handle is the return value itself, unlike the getters above, which return a bool and
// write through a pointer.
static_assert(Has<ArchiveHandle (*)(ArchiveHandle)>(&TFileGetNextArchive));
static_assert(Has<bool (*)(ArchiveHandle, uint32_t, const CompressionPair*)>(&TFileSetArchiveCompression));
static_assert(Has<bool (*)(ArchiveHandle, uint32_t)>(&TFileSetChecksumFlags));
static_assert(Has<uint32_t (*)()>(&TFileGetLastError));
// Both authentication calls give two results, the bool and the int written through the pointer, so
// a caller has to look at both.
static_assert(Has<bool (*)(ArchiveHandle, int*)>(&TFileAuthenticateArchive));
static_assert(Has<bool (*)(ArchiveHandle, int*)>(&TFileAuthenticateArchiveCrypto));
// The result is an int here and in TFileLocateFile, TFileArchiveEnumeratorNext and
// TFileDeleteFile, not the bool of their neighbours. Turning it into a bool would leave many
// callers compiling while values other than 0 and 1 were lost, so the exact type matters.
static_assert(Has<int (*)(ArchiveHandle, const char*, uint32_t, IOUnit**)>(&TFileOpenFileEx));
static_assert(Has<int (*)(ArchiveHandle, const char*, uint32_t, ArchiveHandle*)>(&TFileLocateFile));
// The name comes before the archive here, the reverse of TFileOpenFileEx and TFileLocateFile. The
// buffer is handed out as uint8_t**, whereas File::LoadFile uses char**.
static_assert(Has<bool (*)(const char*, ArchiveHandle, uint8_t**, uint32_t*)>(&TFileLoadFile));
static_assert(Has<bool (*)(void*)>(&TFileUnloadFile));
static_assert(Has<bool (*)(ArchiveHandle, const char*, uint32_t, Zorvak::Enumerator**)>(&TFileOpenArchiveEnumerator));
static_assert(Has<int (*)(Zorvak::Enumerator*, char*, size_t)>(&TFileArchiveEnumeratorNext));
static_assert(Has<bool (*)(Zorvak::Enumerator*)>(&TFileCloseArchiveEnumerator));
static_assert(Has<bool (*)(ArchiveHandle, const char*, uint32_t, uint32_t, IOUnit**)>(&TFileCreateFile));
static_assert(Has<bool (*)(IOUnit*, const void*, uint32_t)>(&TFileWriteFile));
static_assert(Has<int (*)(ArchiveHandle, const char*, uint32_t)>(&TFileDeleteFile));
static_assert(Has<bool (*)(ArchiveHandle, const char*)>(&TFileCreateDeleteMarker));
static_assert(Has<bool (*)(IOUnit*, ArchiveHandle, const char*, uint32_t)>(&TFileCopyFile));
static_assert(Has<uint32_t (*)(uint32_t, const char*)>(&HashFileName));

static_assert(Has<IOUnit* (*)(IOUnitContainer*, const char*, uint32_t)>(&IOFileUnit::Create));
// The last argument is another IOUnit, as it is for IOVerifyUnit::Create. IOVerifyUnit takes no
// container, so the two calls do not line up argument by argument.
static_assert(Has<IOUnit* (*)(IOUnitContainer*, uint64_t, uint32_t, uint32_t, bool, bool, uint32_t, IOUnit*)>(
    &IOAlignUnit::Create));
static_assert(Has<IOUnit* (*)(uint64_t, uint32_t, IOUnit*)>(&IOVerifyUnit::Create));
// AddRef and Release take the unit as an ordinary argument, while Read, Write, GetSize, SetSize
// and GetFile are called on the unit itself.
static_assert(Has<void (*)(IOUnit*)>(&IOUnit::AddRef));
static_assert(Has<bool (*)(IOUnit*)>(&IOUnit::Release));
static_assert(Has<bool (IOUnit::*)(void*, uint64_t, uint32_t, uint32_t*)>(&IOUnit::Read));
static_assert(Has<bool (IOUnit::*)(const void*, uint64_t, uint32_t)>(&IOUnit::Write));
static_assert(Has<bool (IOUnit::*)(uint64_t*)>(&IOUnit::GetSize));
static_assert(Has<bool (IOUnit::*)(uint64_t)>(&IOUnit::SetSize));
static_assert(Has<FileHandle* (IOUnit::*)()>(&IOUnit::GetFile));

// ---- Install script and file operations -----------------------------------------------
static_assert(Has<InstallResult (*)(const std::string&, OperationList&)>(&ParseInstallScriptFile));
// The two script entry points differ only in the leading ArchiveHandle; both fill an OperationList
// the caller provides and return an InstallResult.
static_assert(Has<InstallResult (*)(ArchiveHandle, const std::string&, OperationList&)>(&ParseInstallScriptInArchive));
static_assert(Has<void (OperationList::*)()>(&OperationList::Clear));
// Validate, ComputeTotals, ConflictCheck, Preflight, Execute and Postflight share one type, so a
// caller can treat them as interchangeable steps. For the same reason, calling them in a wrong
// order would go unnoticed here.
static_assert(Has<bool (OperationList::*)(MessageList&)>(&OperationList::Validate));
static_assert(Has<bool (OperationList::*)(MessageList&)>(&OperationList::ComputeTotals));
static_assert(Has<bool (OperationList::*)(MessageList&)>(&OperationList::ConflictCheck));
static_assert(Has<bool (OperationList::*)(MessageList&)>(&OperationList::Preflight));
static_assert(Has<bool (OperationList::*)(MessageList&)>(&OperationList::Execute));
static_assert(Has<bool (OperationList::*)(MessageList&)>(&OperationList::Postflight));
static_assert(Has<void (ConflictManager::*)()>(&ConflictManager::Reset));
static_assert(Has<void (ConflictManager::*)(MessageList&)>(&ConflictManager::CreateAllObjects));
static_assert(Has<bool (ConflictManager::*)(MessageList&)>(&ConflictManager::ResolveConflicts));
// LogChanges is const and takes no message list, so it can run on a manager that must not change.
static_assert(Has<void (ConflictManager::*)() const>(&ConflictManager::LogChanges));
static_assert(Has<void (ConflictManager::*)(MessageList&)>(&ConflictManager::UncreateAllObjects));
// The result comes back, not through an out argument.
static_assert(Has<InstallResult (ConflictManager::*)(uint32_t, const std::string&, const UninstallInfo*,
                                                     const ConflictResolution&, bool)>(&ConflictManager::AddFileOrWarn));
static_assert(Has<ObjectKind (ConflictManager::*)(uint32_t, const std::string&)>(&ConflictManager::GetObjectKindBefore));
// GetWorkingPath and GetWorkingPathAtPassStart have the same type, so nothing here tells the two
// answers apart. Neither is const, so even asking for a path needs a modifiable manager.
static_assert(Has<std::string (ConflictManager::*)(uint32_t, const std::string&)>(&ConflictManager::GetWorkingPath));
static_assert(Has<std::string (ConflictManager::*)(uint32_t, const std::string&)>(
    &ConflictManager::GetWorkingPathAtPassStart));
static_assert(Has<void (ConditionTable::*)()>(&ConditionTable::ClearUserConditions));
static_assert(Has<void (ConditionTable::*)(const std::string&, bool)>(&ConditionTable::SetUserCondition));
static_assert(Has<void (ConditionTable::*)(const std::string&, bool)>(&ConditionTable::SetSystemCondition));
// Contains is the only const member checked on ConditionTable; the others need a modifiable table.
static_assert(Has<bool (ConditionTable::*)(const std::string&) const>(&ConditionTable::Contains));
static_assert(Has<void (ConditionTable::*)()>(&ConditionTable::DetectSystemConditions));

static_assert(Has<InstallResult (XMLParser::*)(const std::string&)>(&XMLParser::LoadFromFile));
static_assert(Has<InstallResult (XMLParser::*)(ArchiveHandle, const std::string&, bool)>(&XMLParser::LoadSupportFile));
// A constructor has no address, so Has cannot take it. This test is looser: it asks whether the
// construction would compile, which also admits constructors reached through implicit conversions.
static_assert(std::is_constructible_v<SymbolTableParser, SymbolTable&, const std::string&, bool>);
static_assert(Has<std::string (SymbolTable::*)(const std::string&)>(&SymbolTable::Substitute));
static_assert(Has<void (SymbolTable::*)(const std::string&, const std::string&)>(&SymbolTable::SetSymbol));
static_assert(Has<std::string (SymbolTable::*)(const std::string&)>(&SymbolTable::UnmappedSymbolSubstitution));
// The arguments behind the format are variadic, so a std::string has to be passed as its c_str()
// to match a %s.
static_assert(Has<std::string (*)(const char*, ...)>(&FormatLocalized));
static_assert(Has<std::string (*)()>(&GetProductTitle));
static_assert(Has<std::string (*)(uint64_t, bool)>(&FormatByteSize));
static_assert(Has<std::string (*)(const std::string&)>(&EscapeXML));
static_assert(Has<std::string (*)(const char*, char, int)>(&GetDelimitedField));
// EnsureTrailingChar and StripTrailingChar share a type and return a new string; the const
// argument is left as it was, so a caller has to use the result.
static_assert(Has<std::string (*)(const std::string&, char)>(&EnsureTrailingChar));
static_assert(Has<std::string (*)(const std::string&, char)>(&StripTrailingChar));
static_assert(Has<std::string (*)(const std::string&)>(&ToBackslashes));
static_assert(Has<std::string (*)(const std::string&)>(&GetPathRoot));
static_assert(Has<bool (InstallResult::*)() const>(&InstallResult::IsFailure));
static_assert(Has<void (InstallResult::*)(const InstallResult&)>(&InstallResult::Merge));
static_assert(Has<InstallResult (ConflictResolution::*)(const std::string&)>(&ConflictResolution::Parse));
static_assert(Has<InstallResult (UninstallInfo::*)(const std::string&)>(&UninstallInfo::SetUninstallType));
static_assert(Has<InstallResult (UninstallInfo::*)() const>(&UninstallInfo::ValidateForFile));
// Lookup is const and has two outputs: the bool, and the int32_t written through the pointer.
static_assert(Has<bool (KeywordTable::*)(const char*, int32_t*) const>(&KeywordTable::Lookup));
static_assert(Has<std::string (TextReader::*)()>(&TextReader::ReadLine));

}  // namespace
}  // namespace Vardmoor
