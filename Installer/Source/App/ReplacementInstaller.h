// Handing over to newer builds of the installer, and fetching the next one.
//
// Each product type (the product symbol "ProductType", a plain folder name)
// files its replacements under the all-users data folder:
//   <all-users data>\Vardmoor\InstallerReplacements\<type>\<version>\Installer.exe
// "Vardmoor", "InstallerReplacements" and "<type>" are made protected (owner
// Administrators; SYSTEM and Administrators full control, Users read and
// execute); an existing one must pass the check of the tree.
//
// At start-up (user-interface thread): the newest filed replacement that is
// not older than this program, not this program itself, and whose folders
// and executable only SYSTEM, Administrators and TrustedInstaller could
// have written (below the all-users data folder and its parents, which
// nobody else may change either), is launched with this program's
// arguments, and start-up ends. Otherwise one detached thread fetches the
// address of the current replacement from the product symbol
// "ReplacementInstallerURL" (a format of exactly a text, an int and a text:
// the type, this program's fourth version part, "Win"), downloads its
// archive into a fresh staging folder beside the filed ones (at most
// 512 MiB and 30 minutes), checks its strong signature, runs its
// "prepatch.lst" (never its "execute " lines), and renames the folder to
// the unpacked executable's version. A staging folder that files nothing
// is removed, and the next download removes those a killed process left.
//
// Nothing downloaded is extracted or run unless its archive carries the
// strong signature of the built-in key; the weak signature admits nothing.
// The thread shares nothing with the run: what it needs of the product
// table is copied on the user-interface thread before it starts.
#pragma once
#include <cstdint>
#include <string>

#include "App/Version.h"
#include "Packages/Zorvak/TFile.h"
#include "Win32/SystemServices.h"

namespace Vardmoor {

// "<all-users data>\Vardmoor\InstallerReplacements\<type>" in backslash
// form; "" when the all-users data folder is unavailable or the type is not
// a plain folder name (empty, a separator, ':', a wildcard, a control
// character, or ending in a dot or a blank).
std::string GetReplacementsFolder(const std::string& productType);
// "Installer.exe".
std::string GetReplacementInstallerFileName();
// The executable of the newest filed version (sub-folders named by
// Version::FromString, the first found of equal ones); "" when there is
// none, the listing fails, or the newest lacks its executable (an older one
// is not tried).
std::string FindNewestReplacementInstaller(const std::string& productType);
// The running program's file version; unset when unreadable.
Version GetOwnFileVersion();
// Start-up's hand-over: true when a replacement was launched (this program
// then ends). Each refusal of a candidate adds its reason to the install
// log, which "Launching replacement installer version '%s' at '%s'." and
// "Failed to launch replacement installer." also go to.
bool LaunchNewerReplacementInstaller();
// The arguments for the replacement, '\n'-separated (the form LaunchProcess
// takes): this process's, or those given (argument 0 being the program),
// without the program and with every '"' removed, in their order; when none
// begins with "--path=" (any case), "--path=" and this program's full path
// follow, so the replacement opens this program's archive.
std::string BuildReplacementCommandLine();
std::string BuildReplacementCommandLine(int count, const char* const* arguments);
// Copies what the download needs of the product table (the type, the URL
// format, this program's version), then starts the download thread; once
// per process, and only when the type and the URL format are there.
void StartReplacementDownload();
// The copy alone; false when there is nothing to download.
bool PrepareReplacementDownload();
// The fetched address of the replacement archive, "" when there is none:
// fetched on the first call (one attempt per process, failed or not) from
// the copied URL format.
std::string FetchReplacementInstallerURL();
// The thread's body: 1 when a replacement was filed, else 0.
uint32_t DownloadReplacementInstaller(void* unused);

// What PrepatchRunner skips.
namespace PrepatchFlags {
constexpr int SkipExtract = 1;
constexpr int SkipDelete = 2;
constexpr int SkipExecute = 4;
}  // namespace PrepatchFlags

namespace PrepatchStatus {
constexpr int Running = 0;
constexpr int Done = 1;              // status text empty
constexpr int NotOpened = 3;         // the archive path
constexpr int NotAuthenticated = 4;  // the archive path
constexpr int NoList = 5;            // the archive path
constexpr int ExecuteFailed = 7;     // the program path, the refused name, or "" for an empty name
constexpr int ExtractFailed = 8;     // the archive or destination path, the refused name, or ""
constexpr int DeleteFailed = 9;      // the file path, the refused name, or ""
}  // namespace PrepatchStatus

// Runs the "prepatch.lst" of an archive whose strong signature verifies
// with the built-in key and no text. One handle serves the check, the list
// and every extract (the file opened for reading, shared for reading only),
// so its bytes cannot change meanwhile.
//
// The list: lines ended by "\r\n" (text after the last one is not run; a
// NUL ends the walk); a line beginning "extract ", "execute " or "delete "
// (case-sensitive, the space included) runs that command on the rest, a
// name relative to the archive's folder ('/' or '\'); other lines are
// ignored. A name that is empty, rooted, holds ':' or a part of dots and
// blanks alone, or joins the folder to 260 characters or more fails its line;
// so does an extract that cannot make its folder, open or write its file
// whole. The first failure stops the walk.
class PrepatchRunner {
public:
    PrepatchRunner(const std::string& archivePath, int flags);
    int GetStatus() const { return status_; }
    const std::string& GetStatusText() const { return statusText_; }

    bool Extract(const std::string& name);
    // LaunchProcess of the program without arguments.
    bool Execute(const std::string& name);
    // True when nothing is there or it was deleted.
    bool Delete(const std::string& name);

private:
    void Run();
    bool Fail(int status, const std::string& text);
    // The folder joined with the name, or "" (and the status set) when the
    // name fails the check.
    std::string Destination(const std::string& name, int failure);

    int status_ = PrepatchStatus::Running;
    std::string archivePath_;
    std::string folder_;
    std::string statusText_;
    int flags_;
    ArchiveHandle archive_ = nullptr;
};

// ---- Test seams ----------------------------------------------------------------
// The check of each folder and executable found existing, on filing and
// before a launch (null: IsTrustedPath, which under Wine refuses everything,
// as Wine keeps no security descriptors).
void SetReplacementPathCheck(bool (*check)(const std::string& path, TrustScope scope, std::string* why));
// The download's bounds (0: 512 MiB and 30 minutes).
void SetReplacementDownloadLimits(uint64_t maxBytes, uint32_t deadlineMilliseconds);
// Forgets this process's download and its fetched URL, so that another can
// be prepared.
void ForgetReplacementDownload();

}  // namespace Vardmoor
