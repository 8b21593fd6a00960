// The model: objects read from the disk when first named, carried from pass
// to pass, their working names and working paths.
#include "ConflictManager.h"

#include <algorithm>
#include <cassert>
#include <cctype>

#include "App/InstallerState.h"
#include "App/InstallerUtilities.h"
#include "InstallerStrings.h"
#include "System/File/File.h"
#include "System/Module/Using.h"
#include "System/String/String.h"

namespace Vardmoor {

namespace {
const char* const GlobalUse = "Vardmoor::Using::GlobalUse";

const char* const StateNames[] = {
    "nothingIsHere",   "fileWillBeRemoved",   "fileWillBeCreated", "fileWillBeReplacedByFile",
    "fileWillBeReplacedByFolder", "fileIsHere", "folderWillBeRemoved", "folderWillBeCreated",
    "folderWillBeReplacedByFile", "folderIsHere",
};

// Names compare as keys do.
std::string Fold(const std::string& name) { return File::FoldName(name.c_str()); }
}  // namespace

bool ConflictKeyLess::operator()(const std::string& a, const std::string& b) const
{
    return File::CompareNames(a.c_str(), b.c_str()) < 0;
}

std::string MakeConflictKey(const std::string& path)
{
    std::string key = NormalizePathSlashes(path);
    // A network path's leading pair stays.
    size_t kept = key.compare(0, 2, "\\\\") == 0 ? 2 : 0;
    std::string collapsed = key.substr(0, kept);
    for (size_t i = kept; i < key.size(); ++i)
        if (key[i] != '\\' || collapsed.size() <= kept || collapsed.back() != '\\')
            collapsed += key[i];
    return collapsed;
}

const char* GetObjectStateName(int32_t state)
{
    return state >= 0 && state <= folderIsHere ? StateNames[state] : "???";
}

ObjectKind KindBeforeState(int32_t state)
{
    switch (state) {
    case fileWillBeRemoved:
    case fileWillBeReplacedByFile:
    case fileWillBeReplacedByFolder:
    case fileIsHere:
        return ObjectKind::file;
    case folderWillBeRemoved:
    case folderWillBeReplacedByFile:
    case folderIsHere:
        return ObjectKind::folder;
    default:
        return ObjectKind::none;
    }
}

ObjectKind KindAfterState(int32_t state)
{
    switch (state) {
    case fileWillBeCreated:
    case fileWillBeReplacedByFile:
    case fileIsHere:
    case folderWillBeReplacedByFile:
        return ObjectKind::file;
    case fileWillBeReplacedByFolder:
    case folderWillBeCreated:
    case folderIsHere:
        return ObjectKind::folder;
    default:
        return ObjectKind::none;
    }
}

size_t KeptPlaceholderLimit(uint32_t freeDescriptors)
{
    if (freeDescriptors == 0)
        return KeptPlaceholderBound;
    return std::min<size_t>(freeDescriptors / 2, KeptPlaceholderBound);
}

size_t KeptPlaceholderLimit() { return KeptPlaceholderLimit(File::GetFreeFileDescriptors()); }

ConflictManager::ConflictManager() { Using::Acquire(GlobalUse); }

ConflictManager::~ConflictManager()
{
    Reset();
    Using::Release(GlobalUse);
}

void ConflictManager::Reset()
{
    journal_.Keep();
    // Closed before the objects they are kept by go.
    kept_.clear();
    lateCloses_.clear();
    keptLimit_ = 0;
    objects_.clear();
    passStates_ = 0;
    linkBoundaries_.clear();
    for (std::string& location : lastLocations_)
        location.clear();
    resolvedBases_.clear();
    placed_.clear();
    oldSeen_.clear();
    removalSteps_.clear();
    unsealedSteps_ = 0;
    recovering_ = false;
    destination_.clear();
    journalFolder_.clear();
    anchors_.clear();
    listings_.clear();
    placeholdersStarted_ = false;
    committed_ = false;
}

bool ConflictManager::IsKnownEmpty(const KnownObject* folder) const
{
    // Nothing is made before the placeholders, and the model reads the disk
    // as it was: below what was no folder then, nothing is.
    return folder && folder->passes[0].state != folderIsHere && !placeholdersStarted_;
}

const KnownObject* ConflictManager::NameHolder(const KnownObject* object, const std::string& name) const
{
    // A sibling's key is the folder part of this one's followed by its name;
    // a root's is the whole name.
    const std::string base = object->parent ? GetPathFolder(*object->key) : std::string();
    auto found = objects_.find(base + name);
    if (found != objects_.end() && &found->second != object)
        return &found->second;
    // Only ASCII folds to these letters and digits, so the name ends in them
    // exactly when its folded form does.
    static const char Suffix[] = ".temp";
    const size_t suffix = sizeof Suffix - 1;
    if (name.size() < suffix || !File::NamesEqual(name.c_str() + name.size() - suffix, Suffix))
        return nullptr;
    std::string stem = name.substr(0, name.size() - suffix);
    for (int form = 0; form < 2; ++form) {
        if (form == 1) {
            if (stem.size() < 10 || stem[stem.size() - 9] != '.' ||
                !std::all_of(stem.end() - 8, stem.end(), [](char c) { return std::isxdigit(uint8_t(c)) != 0; }))
                return nullptr;
            stem.resize(stem.size() - 9);
        }
        auto holder = objects_.find(base + stem);
        if (holder != objects_.end() && &holder->second != object)
            for (const PassState& entry : holder->second.passes)
                if (File::NamesEqual(entry.name.c_str(), name.c_str()))
                    return &holder->second;
    }
    return nullptr;
}

KnownObject* ConflictManager::FindOrCreateObject(uint32_t pass, const std::string& key)
{
    auto found = objects_.find(key);
    if (found == objects_.end()) {
        // The missing ancestors from the nearest known one down, without a
        // call per level: a path of many parts must not run out of stack.
        std::vector<std::string> missing{key};
        KnownObject* parent = nullptr;
        for (;;) {
            const std::string& below = missing.back();
            if (below.size() <= File::GetRootLength(below.c_str()))
                break;
            std::string folder = StripTrailingSeparators(GetPathFolder(below));
            auto known = objects_.find(folder);
            if (known != objects_.end()) {
                parent = &known->second;
                break;
            }
            missing.push_back(folder);
        }
        for (size_t i = missing.size(); i-- > 0;) {
            found = objects_.emplace(missing[i], KnownObject()).first;
            parent = CreateFromDisk(&found->second, found->first, parent);
        }
    }
    ExtendPassStates(pass, &found->second);
    return &found->second;
}

KnownObject* ConflictManager::CreateFromDisk(KnownObject* object, const std::string& key, KnownObject* parent)
{
    object->key = &key;
    object->parent = parent;
    PassState first;
    // Only a root has no folder.
    first.name = parent ? String::GetFilePart(key.c_str()) : key;
    // Each folder planning meets is read once, and answers for the names
    // it does not hold from then on.
    if (recovering_ && parent && parent->passes[0].state == folderIsHere && !IsUnderLink(parent))
        ListingOf(*parent->key);
    // One request tells the kind, the read-only flag and a link; none where
    // the answer is known.
    const char* probe = key.empty() ? "\\" : key.c_str();
    FileInfo info{};
    if (!IsKnownEmpty(parent) && !IsListedAbsent(parent, first.name) && File::GetFileInfo(probe, &info) &&
        (info.kind == FileKind::Regular || info.kind == FileKind::Directory)) {
        first.state = info.kind == FileKind::Regular ? fileIsHere : folderIsHere;
        object->readOnly = (info.attributes & FileAttribute::ReadOnly) != 0;
        object->link = (info.attributes & FileAttribute::ReparsePoint) != 0;
    }
    object->linkBoundary = linkBoundaries_.count(Fold(key)) != 0;
    object->passes.push_back(first);
    ++passStates_;

    // A sibling was handed this name as its working name: two items would
    // meet at one name in the commit. Only planning draws names anew;
    // once placeholders exist a working name is where the output lies.
    if (!placeholdersStarted_) {
        if (const KnownObject* sibling = NameHolder(object, object->passes[0].name))
            RenameClashingSibling(const_cast<KnownObject*>(sibling), object->passes[0].name);
    }
    return object;
}

void ConflictManager::ExtendPassStates(uint32_t pass, KnownObject* object)
{
    std::vector<PassState>& passes = object->passes;
    while (passes.size() <= pass) {
        const PassState& last = passes.back();
        PassState next;
        switch (KindAfterState(last.state)) {
        case ObjectKind::file:
            next.state = fileIsHere;
            next.uninstall = last.uninstall;
            break;
        case ObjectKind::folder:
            next.state = folderIsHere;
            next.uninstall = last.uninstall;
            break;
        default:
            break;
        }
        next.name = last.name;
        passes.push_back(std::move(next));
        ++passStates_;
    }
}

void ConflictManager::TruncatePassStates(KnownObject* object, size_t from)
{
    if (from < object->passes.size()) {
        passStates_ -= object->passes.size() - from;
        object->passes.resize(from);
    }
}

std::string ConflictManager::ChooseWorkingName(const KnownObject* object, const std::vector<size_t>& renamed,
                                               const char* suffix)
{
    const std::string base = GetPathFolder(*object->key);
    const std::string& stem = object->passes[0].name;
    std::string candidate = stem + suffix;
    for (;;) {
        bool free = true;
        for (size_t i = 0; free && i < object->passes.size(); ++i) {
            const PassState& entry = object->passes[i];
            if (entry.state != nothingIsHere && std::find(renamed.begin(), renamed.end(), i) == renamed.end() &&
                File::NamesEqual(entry.name.c_str(), candidate.c_str()))
                free = false;
        }
        if (free) {
            free = !NameHolder(object, candidate);
        }
        if (free && (IsKnownEmpty(object->parent) || IsListedAbsent(object->parent, candidate) ||
                     File::GetFileKind((base + candidate).c_str()) == FileKind::Missing))
            return candidate;
        candidate = FormatText("%s.%08x%s", stem.c_str(), NextRandom(), suffix);
    }
}

void ConflictManager::MakeWorkingName(uint32_t pass, KnownObject* object, const char* suffix)
{
    // Requests come in pass order, so the entry named is the object's last.
    assert(pass + 1 == object->passes.size());
    // Named already in this pass (a second request for the same item): the
    // name stays, so every request of the pass sees one working path.
    if (pass > 0 && object->passes[pass].name != object->passes[pass - 1].name)
        return;
    std::string& name = object->passes[pass].name;
    name = ChooseWorkingName(object, {size_t(pass)}, suffix);
    // Kept for the run: no room beyond the name.
    name.shrink_to_fit();
}

void ConflictManager::RenameClashingSibling(KnownObject* sibling, const std::string& name)
{
    // Only working names handed out: the sibling's own name is what lies on
    // disk, or will.
    const std::string& own = sibling->passes[0].name;
    std::vector<size_t> renamed;
    for (size_t i = 1; i < sibling->passes.size(); ++i)
        if (File::NamesEqual(sibling->passes[i].name.c_str(), name.c_str()) &&
            !File::NamesEqual(own.c_str(), name.c_str()))
            renamed.push_back(i);
    if (renamed.empty())
        return;
    std::string fresh = ChooseWorkingName(sibling, renamed, ".temp");
    for (size_t i : renamed)
        sibling->passes[i].name = fresh;
}

std::string ConflictManager::BuildWorkingPath(uint32_t pass, const KnownObject* object) const
{
    std::vector<const std::string*> names;
    for (const KnownObject* level = object; level; level = level->parent)
        names.push_back(&level->passes[std::min<size_t>(pass, level->passes.size() - 1)].name);
    std::string path;
    for (auto name = names.rbegin(); name != names.rend(); ++name) {
        if (name != names.rbegin())
            path += '\\';
        path += **name;
    }
    return path;
}

std::string ConflictManager::BuildWorkingPathAtPassStart(uint32_t pass, const KnownObject* object) const
{
    return pass == 0 ? *object->key : BuildWorkingPath(pass - 1, object);
}

uint32_t ConflictManager::GetLastPass() const
{
    size_t longest = 1;
    for (const auto& entry : objects_)
        longest = std::max(longest, entry.second.passes.size());
    return uint32_t(longest - 1);
}

const KnownObject* ConflictManager::FindObject(const std::string& path) const
{
    std::string key = MakeConflictKey(path);
    auto found = objects_.find(key);
    if (found == objects_.end())
        found = objects_.find(StripTrailingSeparators(key));
    return found == objects_.end() ? nullptr : &found->second;
}

void ConflictManager::MarkWritten(uint32_t pass, const std::string& path, bool written)
{
    // One of this manager's own objects.
    auto* object = const_cast<KnownObject*>(FindObject(path));
    if (object && pass < object->passes.size())
        object->passes[pass].written = written;
}

bool ConflictManager::IsWritten(uint32_t pass, const std::string& path) const
{
    const KnownObject* object = FindObject(path);
    return object && pass < object->passes.size() && object->passes[pass].written;
}

ObjectMap::iterator ConflictManager::BelowBegin(const std::string& key, std::string* prefix)
{
    *prefix = key + '\\';
    return objects_.lower_bound(*prefix);
}

bool ConflictManager::IsBelow(ObjectMap::const_iterator it, const std::string& prefix) const
{
    return it != objects_.end() && File::StartsWithName(it->first.c_str(), prefix.c_str());
}

void ConflictManager::NoteLinkBoundaries()
{
    const std::string* locations[] = {&g_installerState.destination, &g_installerState.uninstallFolder,
                                      &g_installerState.targetPath, &g_installerState.sourcePath};
    // A location folder whose path lies below the destination's is a folder
    // of the destination: a link at it or on the way to it is a link below
    // the destination, never the start of a location elsewhere.
    const bool moved = *locations[0] != lastLocations_[0];
    for (size_t i = 0; i < std::size(locations); ++i) {
        const std::string& location = *locations[i];
        if (location == lastLocations_[i] && !(i > 0 && moved))
            continue;
        lastLocations_[i] = location;
        if (location.empty())
            continue;
        std::string key = StripTrailingSeparators(MakeConflictKey(location));
        auto found = objects_.find(key);
        if (i > 0 && IsPathInFolder(key, *locations[0], true)) {
            linkBoundaries_.erase(Fold(key));
            if (found != objects_.end())
                found->second.linkBoundary = false;
            continue;
        }
        if (linkBoundaries_.insert(Fold(key)).second && found != objects_.end())
            found->second.linkBoundary = true;
    }
}

const KnownObject* ConflictManager::LinkBaseOf(const KnownObject* object) const
{
    for (const KnownObject* level = object->parent; level; level = level->parent)
        if (level->linkBoundary)
            return level;
    return nullptr;
}

bool ConflictManager::IsLinkFree(const std::string& path, const std::string& basePath, bool resolve,
                                 uint32_t* itemKind)
{
    if (File::HasLinkBelow(basePath.c_str(), path.c_str(), itemKind))
        return false;
    if (!resolve)
        return true;
    std::string& resolved = resolvedBases_[Fold(basePath)];
    return File::IsReachedWithoutLinks(basePath.c_str(), path.c_str(), &resolved);
}

bool ConflictManager::IsLinkFreeAt(uint32_t pass, const KnownObject* object, const std::string& path, bool resolve,
                                   uint32_t* itemKind)
{
    if (itemKind)
        *itemKind = FileKind::NotAsked;
    const KnownObject* base = LinkBaseOf(object);
    return !base || IsLinkFree(path, BuildWorkingPath(pass, base), resolve, itemKind);
}

bool ConflictManager::IsLinkFreeAtPassStart(uint32_t pass, const KnownObject* object, const std::string& path,
                                            bool resolve, uint32_t* itemKind)
{
    if (itemKind)
        *itemKind = FileKind::NotAsked;
    const KnownObject* base = LinkBaseOf(object);
    return !base || IsLinkFree(path, BuildWorkingPathAtPassStart(pass, base), resolve, itemKind);
}

bool ConflictManager::LiesInMadeFolder(uint32_t pass, const KnownObject* object) const
{
    const KnownObject* folder = object->parent;
    if (!folder)
        return false;
    size_t at = std::min<size_t>(pass, folder->passes.size() - 1);
    const std::string& name = folder->passes[at].name;
    if (name == folder->passes[0].name)
        return false;
    for (size_t i = 0; i <= at; ++i)
        if (folder->passes[i].created && folder->passes[i].name == name)
            return true;
    return false;
}

}  // namespace Vardmoor
