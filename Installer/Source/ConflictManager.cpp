// The model: objects read from the disk when first named, carried from pass
// to pass, their working names and working paths.
#include "ConflictManager.h"

#include <algorithm>
#include <cassert>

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

// Names compare as keys do: ASCII letters folded.
std::string Fold(const std::string& name) { return MakeLowerCase(name); }
}  // namespace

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

ConflictManager::ConflictManager() { Using::Acquire(GlobalUse); }

ConflictManager::~ConflictManager()
{
    Reset();
    Using::Release(GlobalUse);
}

void ConflictManager::Reset()
{
    objects_.clear();
    rootNames_.clear();
    placeholdersStarted_ = false;
    committed_ = false;
}

std::map<std::string, KnownObject*>& ConflictManager::NamesIn(KnownObject* folder)
{
    return folder ? folder->childNames : rootNames_;
}

KnownObject* ConflictManager::FindOrCreateObject(uint32_t pass, const std::string& key)
{
    auto found = objects_.find(key);
    if (found == objects_.end()) {
        found = objects_.emplace(key, KnownObject()).first;
        KnownObject* object = &found->second;
        object->key = &found->first;
        PassState first;
        if (key.size() > File::GetRootLength(key.c_str())) {
            first.name = String::GetFilePart(key.c_str());
            // Map nodes stay where they are while ancestors are inserted.
            object->parent = FindOrCreateObject(0, StripTrailingSeparators(GetPathFolder(key)));
        } else {
            first.name = key;
        }
        const char* probe = key.empty() ? "\\" : key.c_str();
        uint32_t kind = File::GetFileKind(probe);
        if (kind == FileKind::Regular || kind == FileKind::Directory) {
            first.state = kind == FileKind::Regular ? fileIsHere : folderIsHere;
            object->readOnly = File::IsReadOnly(probe);
        }
        object->passes.push_back(first);

        auto& names = NamesIn(object->parent);
        auto clash = names.find(Fold(first.name));
        KnownObject* sibling = clash != names.end() ? clash->second : nullptr;
        names[Fold(first.name)] = object;
        // A sibling was handed this name as its working name: two items would
        // meet at one name in the commit. Only planning draws names anew;
        // once placeholders exist a working name is where the output lies.
        if (sibling && sibling != object && !placeholdersStarted_)
            RenameClashingSibling(sibling, first.name);
    }
    ExtendPassStates(pass, &found->second);
    return &found->second;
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
    }
}

std::string ConflictManager::ChooseWorkingName(const KnownObject* object, const std::vector<size_t>& renamed,
                                               const char* suffix)
{
    const std::string base = GetPathFolder(*object->key);
    const std::string& stem = object->passes[0].name;
    const std::map<std::string, KnownObject*>& names = NamesIn(object->parent);
    std::string candidate = stem + suffix;
    for (;;) {
        bool free = true;
        for (size_t i = 0; free && i < object->passes.size(); ++i) {
            const PassState& entry = object->passes[i];
            if (entry.state != nothingIsHere && std::find(renamed.begin(), renamed.end(), i) == renamed.end() &&
                String::EqualNoCase(entry.name.c_str(), candidate.c_str()))
                free = false;
        }
        if (free) {
            auto holder = names.find(Fold(candidate));
            free = holder == names.end() || holder->second == object;
        }
        if (free && File::GetFileKind((base + candidate).c_str()) == FileKind::Missing)
            return candidate;
        candidate = FormatText("%s.%08x%s", stem.c_str(), NextRandom(), suffix);
    }
}

void ConflictManager::TakeName(KnownObject* object, const std::string& name)
{
    NamesIn(object->parent)[Fold(name)] = object;
}

void ConflictManager::MakeWorkingName(uint32_t pass, KnownObject* object, const char* suffix)
{
    // Requests come in pass order, so the entry named is the object's last.
    assert(pass + 1 == object->passes.size());
    // Named already in this pass (a second request for the same item): the
    // name stays, so every request of the pass sees one working path.
    if (pass > 0 && object->passes[pass].name != object->passes[pass - 1].name)
        return;
    std::string name = ChooseWorkingName(object, {size_t(pass)}, suffix);
    object->passes[pass].name = name;
    TakeName(object, name);
}

void ConflictManager::RenameClashingSibling(KnownObject* sibling, const std::string& name)
{
    std::vector<size_t> renamed;
    for (size_t i = 0; i < sibling->passes.size(); ++i)
        if (String::EqualNoCase(sibling->passes[i].name.c_str(), name.c_str()))
            renamed.push_back(i);
    if (renamed.empty())
        return;
    std::string fresh = ChooseWorkingName(sibling, renamed, ".temp");
    for (size_t i : renamed)
        sibling->passes[i].name = fresh;
    TakeName(sibling, fresh);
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
    std::string key = NormalizePathSlashes(path);
    auto found = objects_.find(key);
    if (found == objects_.end())
        found = objects_.find(StripTrailingSeparators(key));
    return found == objects_.end() ? nullptr : &found->second;
}

ObjectMap::iterator ConflictManager::BelowBegin(const std::string& key, std::string* prefix)
{
    *prefix = key + '\\';
    return objects_.lower_bound(*prefix);
}

bool ConflictManager::IsBelow(ObjectMap::const_iterator it, const std::string& prefix) const
{
    return it != objects_.end() && String::CompareNNoCase(it->first.c_str(), prefix.size(), prefix.c_str()) == 0;
}

}  // namespace Vardmoor
