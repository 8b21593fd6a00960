// The requests of the ConflictCheck phase and the queries of every phase.
//
// State table: what each request does to the state at its own pass.
// "name" hands out a working name, "record" stores the request's uninstall
// record; E and W codes leave the state and are the result.
//
//  state | add file          | folder creation | delete file | delete folder | contents removal
//  0     | 2 name record     | 7 name record   | W1          | W2            | -
//  1     | 3 name record     | 4 name record   | -           | E6            | -
//  2 3 8 | - name            | E3              | E4          | E6            | E8
//  4 7   | E1                | -               | E5          | E7            | E9
//  5     | 3 name record +   | E2              | 1           | E6            | 1 counted
//        |   file policy     |                 |             |               |
//  6     | 8 name record     | 9 record        | W1          | - + contents  | -
//  9     | E1                | -               | E5          | 6 + contents  | 6 counted
#include "ConflictManager.h"

#include "App/InstallerUtilities.h"
#include "InstallerStrings.h"
#include "SymbolTable.h"
#include "System/File/File.h"
#include "System/String/String.h"

namespace Vardmoor {

namespace {
// Compared with >=, so the longest working path that passes is 259 characters, which leaves room
// for the terminating null in a 260 character buffer.
constexpr size_t MaxWorkingPath = 260;
// Counts the starting folder as the first level: it is read with 15 and each level below with one
// less, so a chain of 15 nested folders is read and a 16th arrives at FindObjectsRecursive with 0
// and fails.
constexpr int FolderDepth = 15;

std::string Shown(const std::string& path) { return ToBackslashes(path); }
std::string LastComponent(const std::string& path) { return String::GetFilePart(path.c_str()); }

// Pass 0 holds the state found on the disk, which FindObjectsRecursive compares with what it
// enumerates, so no request may plan anything there.
InstallResult PassZero(const char* method)
{
    return InstallResult::MakeError(
        std::string("File operations must be wrapped inside a <pass> block. (ConflictManager::") + method + ")");
}

InstallResult ReadOnly(const std::string& key, const char* method)
{
    return InstallResult::MakeError(
        FormatLocalized("{File%sIsReadOnly} (ConflictManager::%s)", ToBackslashes(key).c_str(), method));
}

// Only a failure is changed, and only its severity: the message stays as it was, and successes and
// plain warnings pass through untouched.
InstallResult Downgraded(InstallResult result, bool optional)
{
    if (optional && result.IsFailure())
        result.severity = InstallResult::WARNING;
    return result;
}

// Walks up to the root because a required item needs every folder above it. An object therefore
// stays optional only while each request that reached it, or anything below it, was optional.
void ClearOptional(KnownObject* object)
{
    for (; object; object = object->parent)
        object->optional = false;
}

// Strips the trailing separator so that a folder named with and without one lands on the same
// object.
std::string FolderKey(const std::string& path) { return StripTrailingSeparators(MakeConflictKey(path)); }

// One level of a folder, sorted as the enumeration delivers it.
struct Listing {
    std::vector<std::string> files;
    std::vector<std::string> folders;
};

// Called once for each entry; userArgument must be the Listing that was handed to File::Enumerate.
bool ListEntry(FileEntry* entry)
{
    auto* listing = static_cast<Listing*>(entry->userArgument);
    (entry->isDirectory ? listing->folders : listing->files).push_back(entry->name);
    return true;
}
}  // namespace

// Looks for path components that the file system would resolve to some other name, which would
// give one item on the disk two keys. Returns "alias" or "device" for the first such component and
// null when there is none. For example "c:\app\readme." gives "alias" because of the final dot.
const char* ConflictKeyAlias(const std::string& key)
{
    // After the drive's colon, or the server and share of a network path.
    size_t start = key.size() >= 2 && key[1] == ':' ? 2 : 0;
    // In "\\server\share\x" the first search stops at 8, the second at 14, so the check begins
    // behind the share. A path that ends within the server or share name sets start to its full
    // length and has no components to check.
    if (key.compare(0, 2, "\\\\") == 0) {
        start = key.find('\\', 2);
        start = start == std::string::npos ? key.size() : key.find('\\', start + 1);
        start = start == std::string::npos ? key.size() : start;
    }
    while (start < key.size()) {
        size_t end = key.find('\\', start);
        if (end == std::string::npos)
            end = key.size();
        std::string part = key.substr(start, end - start);
        start = end + 1;
        // Doubled separators and the one right after the drive or share give empty parts, which
        // name nothing.
        if (part.empty())
            continue;
        // The colon test catches stream names such as "a.txt:b"; the drive's own colon was skipped
        // by start.
        if (part == "." || part == ".." || part.back() == '.' || part.back() == ' ' ||
            part.find(':') != std::string::npos)
            return "alias";
        if (IsDeviceName(part))
            return "device";
    }
    return nullptr;
}

// A path is absolute when it has a root of nonzero length. The separator is added for the test
// because keys arrive here with their trailing one stripped.
InstallResult IsAbsolutePath(const std::string& path)
{
    if (File::GetRootLength((path + '\\').c_str()) == 0)
        return InstallResult::MakeError(FormatLocalized(
            "{File%sNotFound} {ContactTechSupport} (IsAbsolutePath/path is not absolute)", Shown(path).c_str()));
    return InstallResult();
}

// Passes the common checks, plans the folders above the file, then moves the file's own state for
// this pass and gives it a working name. The folders come first so that a file standing where a
// folder is needed is reported before the file's state is touched. Several requests for one file
// in one pass are allowed.
InstallResult ConflictManager::AddFile(uint32_t pass, const std::string& path, const UninstallInfo* uninstall,
                                       const ConflictResolution& conflict, bool optional)
{
    // The pass entry keeps this pointer, so a record given by the caller must live as long as the
    // plan. Null selects the shared default record.
    const UninstallInfo* record = uninstall ? uninstall : &DefaultUninstallInfo;
    std::string key = MakeConflictKey(path);
    KnownObject* object;
    InstallResult r = BeginRequest(pass, key, "AddFile", &object);
    // The null object, not the severity of r, marks a refused request: BeginRequest sets it only
    // after all its checks have passed.
    if (!object)
        return r;
    r.Merge(CreateFoldersForPath(pass, GetPathFolder(key), record));
    if (r.IsFailure())
        return r;
    object = FindOrCreateObject(pass, key);
    if (!optional)
        ClearOptional(object);
    // Measured before the file's own new name: its folders' working names
    // and the name it had.
    if (BuildWorkingPath(pass, object).size() >= MaxWorkingPath)
        return InstallResult::MakeError(FormatLocalized("{PathTooLong}"));

    PassState& entry = object->passes[pass];
    switch (entry.state) {
    case nothingIsHere:
        entry.state = fileWillBeCreated;
        entry.uninstall = record;
        break;
    // A delete followed by an add in the same pass becomes a replacement. The conflict policy is
    // not asked, because the package itself has already planned to remove the old file.
    case fileWillBeRemoved:
        entry.state = fileWillBeReplacedByFile;
        entry.uninstall = record;
        // Remembers that the removal was asked for on its own, so that WithdrawFile can go back to
        // it instead of bringing the old file back.
        entry.removedFirst = true;
        break;
    case fileIsHere:
        entry.state = fileWillBeReplacedByFile;
        entry.uninstall = record;
        // Only here does a file stand that no request of this pass has dealt with, so only here
        // does the caller's policy decide, with the read-only flag as part of its input.
        r.Merge(conflict.ReplaceFile(key, object->readOnly));
        break;
    case folderWillBeRemoved:
        entry.state = folderWillBeReplacedByFile;
        entry.uninstall = record;
        entry.removedFirst = true;
        break;
    // A repeated request keeps the state and the uninstall record of the first one, and the
    // conflict policy is not asked a second time.
    case fileWillBeCreated:
    case fileWillBeReplacedByFile:
    case folderWillBeReplacedByFile:
        break;
    default:  // E1: a folder is there or being made
        return InstallResult::MakeError(
            FormatLocalized("{CouldntCreateFile%s} ", Shown(path).c_str()) +
            FormatLocalized("{Folder%sAlreadyExists} (ConflictManager::AddFile)", LastComponent(Shown(path)).c_str()));
    }
    MakeWorkingName(pass, object, ".temp");
    return r;
}

// Lets CreateFoldersForPath do the planning for the folder and its ancestors, then applies the
// conflict policy to what the folder already holds.
InstallResult ConflictManager::AddFolder(uint32_t pass, const std::string& path, const UninstallInfo* uninstall,
                                         const ConflictResolution& conflict, bool optional)
{
    const UninstallInfo* record = uninstall ? uninstall : &DefaultUninstallInfo;
    std::string key = FolderKey(path);
    KnownObject* folder;
    InstallResult r = BeginRequest(pass, key, "AddFolder", &folder);
    if (!folder)
        return r;
    // Must be read before CreateFoldersForPath, which turns a folder planned for removal back into
    // one that is here. After a DeleteFolder in the same pass this gives none, so the contents,
    // already planned for removal, raise no second conflict.
    ObjectKind before = GetObjectKindAfter(pass, key);
    r.Merge(CreateFoldersForPath(pass, key, record, &folder));
    if (r.IsFailure())
        return r;
    // Marks the folder as wanted for itself. WithdrawFile removes folders that were made only for
    // a file, and stops at one with this mark.
    folder->passes[pass].requested = true;
    if (!optional)
        ClearOptional(folder);
    if (BuildWorkingPath(pass, folder).size() >= MaxWorkingPath)
        return InstallResult::MakeError(FormatLocalized("{PathTooLong}"));
    if (before == ObjectKind::folder)
        r.Merge(ResolveConflictsAgainstFolderContents(pass, key, conflict, true));
    return r;
}

// An optional file that can't be planned gives a warning in place of an error. What AddFile had
// planned before it failed, such as the folders above the file, is not taken back.
InstallResult ConflictManager::AddFileOrWarn(uint32_t pass, const std::string& path, const UninstallInfo* uninstall,
                                             const ConflictResolution& conflict, bool optional)
{
    return Downgraded(AddFile(pass, path, uninstall, conflict, optional), optional);
}

InstallResult ConflictManager::AddFolderOrWarn(uint32_t pass, const std::string& path,
                                               const UninstallInfo* uninstall, const ConflictResolution& conflict,
                                               bool optional)
{
    return Downgraded(AddFolder(pass, path, uninstall, conflict, optional), optional);
}

// Makes sure that the folder and all its ancestors exist after the pass. The chain is collected
// upwards and planned from the root down, so each parent is settled before its child; the first
// level that can't become a folder ends the walk. The folder must be absolute, since the root
// length is what ends the collecting loop.
InstallResult ConflictManager::CreateFoldersForPath(uint32_t pass, const std::string& folder,
                                                    const UninstallInfo* uninstall, KnownObject** folderObject)
{
    const UninstallInfo* record = uninstall ? uninstall : &DefaultUninstallInfo;
    size_t rootLength = File::GetRootLength(folder.c_str());
    std::vector<std::string> chain;  // from the folder up to its root
    // For "c:\a\b" the chain is "c:\a\b", "c:\a" and the root, so index 0 is the folder that was
    // asked for and the last index is the root.
    for (std::string f = folder;;) {
        f = StripTrailingSeparators(f);
        chain.push_back(f);
        if (f.size() <= rootLength)
            break;
        f = GetPathFolder(f);
    }
    for (size_t i = chain.size(); i-- > 0;) {
        const std::string& f = chain[i];
        KnownObject* object = FindOrCreateObject(pass, f);
        // Set before the state is examined, so the caller gets the object of the named folder
        // without a second lookup.
        if (i == 0 && folderObject)
            *folderObject = object;
        // A recursive record belongs to the folder named, not to the
        // ancestors made for it.
        bool keepsRecord = record->type != UninstallInfo::recursive || i == 0;
        PassState& entry = object->passes[pass];
        switch (entry.state) {
        case nothingIsHere:
        case fileWillBeRemoved:
            // A file that this pass has already planned to remove may give way to a folder, even
            // when it stands in the place of an ancestor.
            entry.state = entry.state == nothingIsHere ? folderWillBeCreated : fileWillBeReplacedByFolder;
            if (keepsRecord)
                entry.uninstall = record;
            MakeWorkingName(pass, object, ".temp");
            break;
        // The planned removal is cancelled and the folder stays where it is, so it needs no
        // working name. Only this object changes: what lies below keeps its own planned removal.
        case folderWillBeRemoved:
            entry.state = folderIsHere;
            if (keepsRecord)
                entry.uninstall = record;
            break;
        // An existing file is never removed implicitly to make room for a folder; the package has
        // to delete it first, in this pass or an earlier one.
        case fileIsHere:  // E2
            return InstallResult::MakeError(
                FormatLocalized("{CouldntCreateFolder%s} ", Shown(f).c_str()) +
                FormatLocalized("{File%sAlreadyExists} (ConflictManager::CreateFoldersForPath)",
                                LastComponent(Shown(f)).c_str()));
        case fileWillBeCreated:
        case fileWillBeReplacedByFile:
        case folderWillBeReplacedByFile:  // E3
            return InstallResult::MakeError(FormatLocalized(
                "{CouldntCreateFolder%s} {ContactTechSupport} (ConflictManager::CreateFoldersForPath/overlapping)",
                Shown(f).c_str()));
        // The three remaining states all leave a folder after the pass, so nothing changes and the
        // record of the request that came first stays.
        default:
            break;
        }
    }
    return InstallResult();
}

// The gate in front of the four add and delete requests. Checks that need only the path run first,
// so a request they refuse registers no object. The link and short name checks need the object and
// its parents, so they run after it is registered. On every refusal *object stays null.
InstallResult ConflictManager::BeginRequest(uint32_t pass, const std::string& key, const char* method,
                                            KnownObject** object)
{
    *object = nullptr;
    if (pass == 0)
        return PassZero(method);
    InstallResult r = IsAbsolutePath(key);
    if (r.IsFailure())
        return r;
    if (const char* alias = ConflictKeyAlias(key))
        return InstallResult::MakeError(FormatLocalized(
            std::string(alias) == "device"
                ? "\"%s\" names a device, not a file. {ContactTechSupport} (ConflictManager::%s/device)"
                : "\"%s\" is a name the file system would read as another. {ContactTechSupport} (ConflictManager::%s/alias)",
            Shown(key).c_str(), method));
    // Before anything is registered: no working path can be shorter.
    if (key.size() >= MaxWorkingPath)
        return InstallResult::MakeError(FormatLocalized("{PathTooLong}"));
    r = PassStatesLeft(pass, key, method);
    if (r.IsFailure())
        return r;
    // The walks below stop at linkBoundary, so the boundaries have to be noted before either of
    // them starts.
    NoteLinkBoundaries();
    KnownObject* found = FindOrCreateObject(pass, key);
    const KnownObject* link = nullptr;
    // Starts at the parent, because a link may itself be the item requested; only items behind one
    // are refused. Each hit overwrites the last, so the message names the outermost link below the
    // boundary.
    for (const KnownObject* level = found->parent; level && !level->linkBoundary; level = level->parent)
        if (level->link)
            link = level;
    if (link && LinkBaseOf(found))
        return InstallResult::MakeError(
            FormatLocalized("\"%s\" lies behind the link \"%s\", which the installer does not follow. "
                            "(ConflictManager::%s/link)",
                            Shown(key).c_str(), Shown(*link->key).c_str(), method));
    // A lookup of an 8.3 name lands on the entry of its long name: planned,
    // the two keys would be two items that the disk holds as one.
    if (LinkBaseOf(found))
        for (KnownObject* level = found; level && !level->linkBoundary; level = level->parent)
            if (!LongNameOf(level).empty())
                return InstallResult::MakeError(FormatLocalized(
                    "\"%s\" is the short name of \"%s\": the installer names an item by its own name only. "
                    "{ContactTechSupport} (ConflictManager::%s/short name)",
                    Shown(*level->key).c_str(), Shown(GetPathFolder(*level->key) + level->longName).c_str(), method));
    *object = found;
    return r;
}

// Limits the total over all objects, not per object. Since a state is held for each pass an object
// is carried through, a long file list with high pass numbers reaches the limit sooner than the
// number of items suggests.
InstallResult ConflictManager::PassStatesLeft(uint32_t pass, const std::string& path, const char* method) const
{
    if (passStates_ < MaxPassStates)
        return InstallResult();
    return InstallResult::MakeError(FormatLocalized(
        "The installer file list plans more than %u item passes (%u items; pass %u at \"%s\"). "
        "{ContactTechSupport} (ConflictManager::%s/passes)",
        unsigned(MaxPassStates), unsigned(objects_.size()), pass, Shown(path).c_str(), method));
}

// Returns the long name of an item that is keyed by its 8.3 name, or an empty string when the name
// is its own. For "progra~1" the parent's listing may hold "Program Files" with that short name,
// and this long name is the result.
const std::string& ConflictManager::LongNameOf(KnownObject* object)
{
    if (object->longNameAsked)
        return object->longName;
    // Set before the early returns, so an empty answer is remembered too and the folder is read at
    // most once for each object.
    object->longNameAsked = true;
    const std::string& name = object->passes[0].name;
    // Every 8.3 name the system makes for a longer one holds a '~'; only a
    // name that is there can be one.
    if (!object->parent || object->passes[0].state == nothingIsHere || name.find('~') == std::string::npos)
        return object->longName;
    FolderListing read;
    const FolderListing* listing = &read;
    if (recovering_ && !placeholdersStarted_)
        listing = &ListingOf(*object->parent->key);
    else
        ListFolder(*object->parent->key, &read);
    // The second comparison leaves out an entry whose real name is the very name asked about,
    // since a '~' may also stand in an ordinary name.
    for (const ListedEntry& entry : listing->entries)
        if (!entry.shortName.empty() && File::NamesEqual(entry.shortName.c_str(), name.c_str()) &&
            !File::NamesEqual(entry.name.c_str(), name.c_str()))
            object->longName = entry.name;
    return object->longName;
}

// Plans a removal only when a file is here. A missing file is just a warning, because the wanted
// result is already there, whereas a folder in its place is an error.
InstallResult ConflictManager::DeleteFile(uint32_t pass, const std::string& path)
{
    KnownObject* object;
    std::string key = MakeConflictKey(path);
    InstallResult r = BeginRequest(pass, key, "DeleteFile", &object);
    if (!object)
        return r;
    if (object->readOnly)
        return ReadOnly(key, "DeleteFile");
    PassState& entry = object->passes[pass];
    switch (entry.state) {
    // A folder planned for removal counts as a missing file: after this pass nothing is left at
    // the path in either case.
    case nothingIsHere:
    case folderWillBeRemoved:  // W1
        return InstallResult::MakeWarning(
            FormatLocalized("{RequiredFile%sMissing} (ConflictManager::DeleteFile/missing)", Shown(path).c_str()));
    case fileIsHere:
        entry.state = fileWillBeRemoved;
        return r;
    case fileWillBeCreated:
    case fileWillBeReplacedByFile:
    case folderWillBeReplacedByFile:  // E4
        return InstallResult::MakeError(FormatLocalized(
            "File \"%s\" is being created and deleted in the same pass. {ContactTechSupport} "
            "(ConflictManager::DeleteFile)",
            Shown(path).c_str()));
    case fileWillBeReplacedByFolder:
    case folderWillBeCreated:
    case folderIsHere:  // E5
        return InstallResult::MakeError(
            FormatLocalized("{RequiredFile%sMissing} (ConflictManager::DeleteFile/folder)", Shown(path).c_str()));
    // Only fileWillBeRemoved comes here, so a second delete in the same pass changes nothing and
    // succeeds.
    default:
        return r;
    }
}

// Marks the folder and then everything below it. Adding a file below a deleted folder brings the
// folder back to state 9; a further DeleteFolder in that pass takes it to 6 and then fails with E8
// on the planned file.
InstallResult ConflictManager::DeleteFolder(uint32_t pass, const std::string& path)
{
    std::string key = FolderKey(path);
    KnownObject* object;
    InstallResult r = BeginRequest(pass, key, "DeleteFolder", &object);
    if (!object)
        return r;
    if (object->readOnly)
        return ReadOnly(key, "DeleteFolder");
    PassState& entry = object->passes[pass];
    switch (entry.state) {
    case nothingIsHere:  // W2
        return InstallResult::MakeWarning(FormatLocalized(
            "{RequiredFolder%sMissing} {ContactTechSupport} (ConflictManager::DeleteFolder/missing)",
            Shown(path).c_str()));
    case fileWillBeReplacedByFolder:
    case folderWillBeCreated:  // E7
        return InstallResult::MakeError(FormatLocalized(
            "Folder \"%s\" is being created and deleted in the same pass. {ContactTechSupport} "
            "(ConflictManager::DeleteFolder)",
            Shown(path).c_str()));
    case folderIsHere:
        entry.state = folderWillBeRemoved;
        // A folder already planned for removal goes through its contents again, since requests
        // made in between may have changed them.
        [[fallthrough]];
    case folderWillBeRemoved:
        // Everything below goes too, without a warning.
        return ResolveConflictsAgainstFolderContents(pass, key, ReplaceConflictResolution, false);
    default:  // E6: a file is there or being made
        return InstallResult::MakeError(
            FormatLocalized("{ErrorDeletingFolder%s}", Shown(path).c_str()) +
            FormatLocalized(" {File%sAlreadyExists} (ConflictManager::DeleteFolder/file)",
                            LastComponent(Shown(path)).c_str()));
    }
}

// Applies the caller's policy to a folder that is already there. Only replace touches the
// contents: it plans the removal of everything below. AddFolder asks for a warning with it,
// DeleteFolder does not.
InstallResult ConflictManager::ResolveConflictsAgainstFolderContents(uint32_t pass, const std::string& folder,
                                                                     const ConflictResolution& conflict, bool warn)
{
    auto alreadyThere = [&] {
        return conflict.message.empty() ? FormatLocalized("{Folder%sAlreadyExists}", Shown(folder).c_str())
                                        : conflict.message;
    };
    switch (conflict.kind) {
    case ConflictResolution::warn:
        // Looks at the state before the pass, so a folder that an earlier request of this same
        // pass created gives no warning. The already_installed case uses the same test.
        if (GetObjectKindBefore(pass, folder) == ObjectKind::folder)
            return InstallResult::MakeWarning(alreadyThere());
        return InstallResult();
    case ConflictResolution::already_installed:
        if (GetObjectKindBefore(pass, folder) != ObjectKind::folder)
            return InstallResult();
        if (!conflict.message.empty())
            return InstallResult::MakeError(conflict.message);
        return InstallResult::MakeError(
            FormatLocalized("{%sAlreadyInstalled}", InstallerProductData.Substitute("{ProductName}").c_str()));
    case ConflictResolution::replace:
        break;
    default:  // overlay_folders: what the folder holds stays
        return InstallResult();
    }

    // The disk is read first so that every item below the folder has an object. The walk after it
    // then covers both these and items that exist only in the plan: a file created in pass 1 is
    // not on the disk yet, but a replace in pass 2 still has to remove it.
    InstallResult r = FindObjectsRecursive(pass, folder, FolderDepth);
    if (r.IsFailure())
        return r;
    int count = 0;
    std::string prefix;
    for (auto it = BelowBegin(folder, &prefix); IsBelow(it, prefix); ++it) {
        KnownObject* object = &it->second;
        InstallResult left = PassStatesLeft(pass, it->first, "ResolveConflictsAgainstFolderContents");
        if (left.IsFailure())
            return left;
        // An item last touched in an earlier pass has no entry for this one yet; this carries its
        // state forward. The reference to the entry is taken afterwards, because growing the
        // vector can move its elements.
        ExtendPassStates(pass, object);
        PassState& entry = object->passes[pass];
        switch (entry.state) {
        case fileIsHere:
            entry.state = fileWillBeRemoved;
            // Counts only what this call newly removes. Items that were already planned for
            // removal do not lead to the message that the contents will be erased.
            ++count;
            break;
        case folderIsHere:
            entry.state = folderWillBeRemoved;
            ++count;
            break;
        case fileWillBeCreated:
        case fileWillBeReplacedByFile:
        case folderWillBeReplacedByFile:  // E8
            return InstallResult::MakeError(FormatLocalized(
                "File \"%s\" is being created and deleted in the same pass. {ContactTechSupport} "
                "(ConflictManager::ResolveConflictsAgainstFolderContents)",
                Shown(it->first).c_str()));
        case fileWillBeReplacedByFolder:
        case folderWillBeCreated:  // E9
            return InstallResult::MakeError(FormatLocalized(
                "Folder \"%s\" is being created and deleted in the same pass. {ContactTechSupport} "
                "(ConflictManager::ResolveConflictsAgainstFolderContents)",
                Shown(it->first).c_str()));
        // Nothing is here, or the item is already planned for removal.
        default:
            break;
        }
    }
    // The warning is given for an empty folder too; only the sentence about erased contents
    // depends on the count.
    if (warn) {
        std::string message = alreadyThere();
        if (count > 0)
            message += FormatLocalized(" {FolderContentsWillBeErased}");
        r.Merge(InstallResult::MakeWarning(message));
    }
    return r;
}

// Registers everything on the disk below the folder, level by level, and changes no planned state.
// It fails if an entry's kind differs from the one recorded for pass 0, because a plan built on an
// outdated picture could remove the wrong thing.
InstallResult ConflictManager::FindObjectsRecursive(uint32_t pass, const std::string& folder, int depth)
{
    if (depth <= 0)
        return InstallResult::MakeError(FormatLocalized(
            "{ErrorDeletingFolder%s} {ContactTechSupport} (ConflictManager::FindObjectsRecursive/too deep)",
            Shown(folder).c_str()));
    InstallResult r = IsAbsolutePath(folder);
    if (r.IsFailure())
        return r;
    // Asked for pass 0, as only the disk matters here: a folder that exists just in the plan has
    // nothing to enumerate, and returns success.
    KnownObject* object = FindOrCreateObject(0, folder);
    // Nothing to read; and a link is one item, whose removal removes the
    // link: what it points at lies outside the destination.
    if (object->passes[0].state != folderIsHere || object->link)
        return r;

    Listing listing;
    if (!File::Enumerate(folder.c_str(), &listing, ListEntry, false))
        return InstallResult::MakeError(FormatLocalized(
            "{ErrorDeletingFolder%s} {ContactTechSupport} (ConflictManager::FindObjectsRecursive/no folder)",
            Shown(folder).c_str()));
    for (const std::string& name : listing.files) {
        std::string child = folder + '\\' + name;
        InstallResult left = PassStatesLeft(pass, child, "FindObjectsRecursive");
        if (left.IsFailure())
            return left;
        if (FindOrCreateObject(pass, child)->passes[0].state != fileIsHere)
            return InstallResult::MakeError(FormatLocalized(
                "{ErrorDeletingFile%s} {ContactTechSupport} (ConflictManager::FindObjectsRecursive/phantom file)",
                Shown(child).c_str()));
    }
    for (const std::string& name : listing.folders) {
        std::string child = folder + '\\' + name;
        InstallResult left = PassStatesLeft(pass, child, "FindObjectsRecursive");
        if (left.IsFailure())
            return left;
        const KnownObject* found = FindOrCreateObject(pass, child);
        if (found->passes[0].state != folderIsHere)
            return InstallResult::MakeError(FormatLocalized(
                "{ErrorDeletingFolder%s} {ContactTechSupport} (ConflictManager::FindObjectsRecursive/phantom folder)",
                Shown(child).c_str()));
        // The link has been registered, so it can be removed as one item, but it is not entered.
        if (found->link)
            continue;
        r.Merge(FindObjectsRecursive(pass, child, depth - 1));
        if (r.IsFailure())
            return r;
    }
    return r;
}

// Reads the folder from the disk and then looks for any item below it that still exists after the
// pass, whether found there or planned. *empty is also true when the call fails, so the result has
// to be checked before it is used.
InstallResult ConflictManager::IsFolderEmptyAfterPass(uint32_t pass, const std::string& path, bool* empty)
{
    *empty = true;
    std::string key = FolderKey(path);
    InstallResult r = IsAbsolutePath(key);
    if (r.IsFailure())
        return r;
    r.Merge(FindObjectsRecursive(pass, key, FolderDepth));
    if (r.IsFailure())
        return r;
    std::string prefix;
    for (auto it = BelowBegin(key, &prefix); IsBelow(it, prefix); ++it) {
        InstallResult left = PassStatesLeft(pass, it->first, "IsFolderEmptyAfterPass");
        if (left.IsFailure())
            return left;
        // Brings an item that had no request in this pass up to it, so that passes[pass] exists
        // and holds the carried state.
        ExtendPassStates(pass, &it->second);
        if (KindAfterState(it->second.passes[pass].state) != ObjectKind::none) {
            *empty = false;
            break;
        }
    }
    return r;
}

std::string ConflictManager::GetWorkingPath(uint32_t pass, const std::string& path)
{
    KnownObject* object = FindOrCreateObject(pass, FolderKey(path));
    // A later pass that only carries the file names the same placeholder.
    CloseKept(object);
    return BuildWorkingPath(pass, object);
}

// The start of a pass is the end of the one before. Pass 0 has none, and without the test the
// unsigned pass - 1 would wrap around.
std::string ConflictManager::GetWorkingPathAtPassStart(uint32_t pass, const std::string& path)
{
    return pass == 0 ? path : GetWorkingPath(pass - 1, path);
}

// Only looks the path up and registers nothing, unlike the queries around it. An unknown path and
// one without a link base both give an empty string.
std::string ConflictManager::GetLinkBase(uint32_t pass, const std::string& path) const
{
    const KnownObject* object = FindObject(path);
    const KnownObject* base = object ? LinkBaseOf(object) : nullptr;
    return base ? BuildWorkingPath(pass, base) : std::string();
}

// One state holds both answers: fileWillBeReplacedByFolder is a file before the pass and a folder
// after it, so this query and the next differ only in how they read the same entry.
ObjectKind ConflictManager::GetObjectKindBefore(uint32_t pass, const std::string& path)
{
    return KindBeforeState(FindOrCreateObject(pass, FolderKey(path))->passes[pass].state);
}

ObjectKind ConflictManager::GetObjectKindAfter(uint32_t pass, const std::string& path)
{
    return KindAfterState(FindOrCreateObject(pass, FolderKey(path))->passes[pass].state);
}

// The three states tested are those that merely carry an item along; any other is a planned
// change. A file created in pass 1 and deleted in pass 3 has the states 0, 2, 5, 1, so asking from
// pass 1 gives true because of the last. Passes beyond the stored entries hold no change.
bool ConflictManager::IsChangedInLaterPass(uint32_t pass, const std::string& path)
{
    const KnownObject* object = FindOrCreateObject(0, FolderKey(path));
    for (size_t i = size_t(pass) + 1; i < object->passes.size(); ++i) {
        int32_t state = object->passes[i].state;
        if (state != nothingIsHere && state != fileIsHere && state != folderIsHere)
            return true;
    }
    return false;
}

// The state alone tells only what is planned, so one of the two flags must be set as well.
bool ConflictManager::FileWasCreatedInPass(uint32_t pass, const std::string& path)
{
    const PassState& entry = FindOrCreateObject(pass, FolderKey(path))->passes[pass];
    return (entry.created || entry.afterCommit) && KindAfterState(entry.state) == ObjectKind::file;
}

// Takes a planned file out of a pass again, with its placeholder and the folders made only for it.
// True also means that there was nothing to withdraw; false means that it was too late or that a
// later pass builds on the file. A placeholder that can't be deleted gives only a warning, and the
// plan is changed all the same.
bool ConflictManager::WithdrawFile(uint32_t pass, const std::string& path, InstallResult* warning)
{
    if (committed_)
        return false;
    KnownObject* object = FindOrCreateObject(pass, FolderKey(path));
    std::vector<PassState>& passes = object->passes;
    int32_t state = passes[pass].state;
    if (state != fileWillBeCreated && state != fileWillBeReplacedByFile && state != folderWillBeReplacedByFile)
        return true;
    // Later entries may only carry the file along. If one of them replaces or removes it, that
    // request relies on the file being there.
    for (size_t later = pass + 1; later < passes.size(); ++later)
        if (passes[later].state != fileIsHere)
            return false;
    auto note = [&](const char* format, const std::string& working) {
        if (warning)
            *warning = InstallResult::MakeWarning(FormatLocalized(format, ToBackslashes(working).c_str()));
    };
    CloseKept(object);
    // Only the placeholder it made, as itself.
    if (passes[pass].created) {
        // The path and the identity come from the entry, so the placeholder has to be deleted
        // before the pass states are truncated.
        std::string working = BuildWorkingPath(pass, object);
        ItemOutcome gone = DeleteStep(AnchorAt(pass, object), working, IdentityOf(*object, pass), true, false);
        if (gone != ItemOutcome::done && gone != ItemOutcome::missing)
            note("{ErrorDeletingFile%s} (ConflictManager::WithdrawFile)", working);
    }
    // The entry and the ones that only carry it follow from the pass before,
    // or from the removal this pass had already planned.
    uint32_t last = uint32_t(passes.size() - 1);
    // Read now, because truncating discards the entry that holds it.
    bool removedFirst = passes[pass].removedFirst;
    TruncatePassStates(object, pass);
    // Extended only as far as this pass at first, so that a restored removal is in place before
    // the later passes are derived from it. With a file on the disk, deleted and added again in
    // pass 1, the states 5, 3, 5 become 5, 1, 0; without the earlier delete they become 5, 5, 5.
    ExtendPassStates(pass, object);
    if (removedFirst) {
        PassState& entry = passes[pass];
        // State 8 arises only from a folder planned for removal, and state 3 with removedFirst
        // only from a file planned for removal, so the old state can be told from the new one.
        entry.state = state == folderWillBeReplacedByFile ? folderWillBeRemoved : fileWillBeRemoved;
        entry.uninstall = &DefaultUninstallInfo;
    }
    ExtendPassStates(last, object);

    // The folders made only for it go too.
    for (KnownObject* folder = object->parent; folder && folder->passes.size() > pass; folder = folder->parent) {
        std::vector<PassState>& entries = folder->passes;
        if (entries[pass].state != folderWillBeCreated || entries[pass].requested)
            break;
        bool needed = false;
        // A later pass that does more than carry the folder along still needs it.
        for (size_t later = pass + 1; later < entries.size(); ++later)
            needed = needed || entries[later].state != folderIsHere;
        std::string prefix;
        // Anything below that exists after this pass or a later one keeps the folder. The
        // withdrawn file no longer counts, since its states were reset above.
        for (auto it = BelowBegin(*folder->key, &prefix); !needed && IsBelow(it, prefix); ++it)
            for (size_t at = pass; !needed && at < it->second.passes.size(); ++at)
                needed = KindAfterState(it->second.passes[at].state) != ObjectKind::none;
        if (needed)
            break;
        if (entries[pass].created) {
            std::string working = BuildWorkingPath(pass, folder);
            ItemOutcome gone = DeleteStep(AnchorAt(pass, folder), working, IdentityOf(*folder, pass), false, false);
            if (gone != ItemOutcome::done && gone != ItemOutcome::missing)
                note("{ErrorDeletingFolder%s} (ConflictManager::WithdrawFile)", working);
        }
        // Restores the number of entries the folder had, now derived from the pass before, in
        // which it did not exist yet.
        last = uint32_t(entries.size() - 1);
        TruncatePassStates(folder, pass);
        ExtendPassStates(last, folder);
    }
    return true;
}

}  // namespace Vardmoor
