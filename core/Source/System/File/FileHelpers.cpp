// Helpers built only on the entry points, so every layer of the stack serves
// them: whole-file loads, kind tests, tree removal and directory listing.
#include "System/File/File.h"

#include <string>
#include <vector>

#include "System/Memory/Memory.h"
#include "System/Module/Using.h"
#include "System/String/String.h"

namespace Vardmoor {

namespace {

ModuleRegistration g_fileUse __attribute__((init_priority(111)))("Vardmoor::File", nullptr, nullptr, 0);

constexpr size_t TreePathSize = 1024;  // 1023 characters

struct TreeState {
    bool success;
    bool clearReadOnly;
};

bool RemoveFile(TreeState* state, const char* path)
{
    if (state->clearReadOnly)
        File::SetNormalAttributes(path);
    return File::Delete(path);
}

// Goes on after a failure, so that as much as possible is removed.
bool TreeCallback(FileEntry* entry)
{
    auto* state = static_cast<TreeState*>(entry->userArgument);
    char path[TreePathSize];
    bool directory = entry->isDirectory && !entry->isLink;
    int length = String::Format(path, sizeof path, directory ? "%s%s/" : "%s%s", entry->directory, entry->name);
    if (length <= 0 || size_t(length) >= sizeof path - 1) {
        // A cut path would name another object.
        state->success = false;
        return true;
    }
    bool ok;
    if (entry->isLink) {
        // A junction or link: removed itself; what it points at lies outside
        // the tree and stays.
        ok = entry->isDirectory ? File::DeleteDirectory(path) : RemoveFile(state, path);
    } else if (directory) {
        File::Enumerate(path, state, TreeCallback, true);
        ok = File::DeleteDirectory(path);
    } else {
        ok = RemoveFile(state, path);
    }
    if (!ok)
        state->success = false;
    return true;
}

// A tree below a folder others may change, removed as it lies: every step
// anchored to base, never to the parent of the item it removes, so a folder
// on the way swapped for a link at any moment is seen when the next step
// comes.
class TreeBelow {
public:
    TreeBelow(const char* base, const char* resolvedBase) : base_(base), resolvedBase_(resolvedBase) {}
    // False when something stays.
    bool Remove(const std::string& path, const char* keep);
    ItemOutcome Outcome(bool whole) const
    {
        if (stopped_)
            return ItemOutcome::elsewhere;
        if (!whole)
            return first_;
        return found_ ? ItemOutcome::done : ItemOutcome::missing;
    }
    std::string stayed;

private:
    ItemBelow At(const std::string& path, const ItemIdentity* expected, uint32_t kind) const
    {
        return ItemBelow{base_, resolvedBase_, path.c_str(), expected, kind, true};
    }
    // The first item that stays says why; a link on the way stops everything.
    bool Stays(const std::string& path, ItemOutcome outcome)
    {
        if (stayed.empty()) {
            stayed = path;
            first_ = outcome;
        }
        stopped_ = stopped_ || outcome == ItemOutcome::elsewhere;
        return false;
    }

    const char* base_;
    const char* resolvedBase_;
    bool found_ = false;
    bool stopped_ = false;
    ItemOutcome first_ = ItemOutcome::done;
};

bool ListName(FileEntry* entry)
{
    static_cast<std::vector<std::string>*>(entry->userArgument)->push_back(entry->name);
    return true;
}

bool TreeBelow::Remove(const std::string& path, const char* keep)
{
    FileInfo info{};
    ItemIdentity identity;
    ItemOutcome found = File::GetItemBelow(At(path, nullptr, FileKind::NotAsked), &info, &identity);
    if (found == ItemOutcome::missing)
        return true;
    if (found != ItemOutcome::done)
        return Stays(path, found);
    found_ = true;
    bool whole = true;
    if (info.kind == FileKind::Directory && !(info.attributes & FileAttribute::ReparsePoint)) {
        // Listing reads only: a name it gives is acted on only as the item
        // found at it below base.
        std::vector<std::string> names;
        File::Enumerate(path.c_str(), &names, ListName, false);
        for (const std::string& name : names) {
            if (keep && File::NamesEqual(keep, name.c_str()))
                continue;
            whole = Remove(path + '\\' + name, nullptr) && whole;
            if (stopped_)
                return false;
        }
        if (keep)
            return whole;
    }
    ItemOutcome deleted = File::DeleteBelow(At(path, &identity, info.kind));
    if (deleted == ItemOutcome::done || deleted == ItemOutcome::missing)
        return whole;
    // A folder that kept an item is not empty: the item says why.
    return Stays(path, deleted);
}

struct DirectoryLister {
    FileEnumerateCallback callback;
    std::vector<char*> directories;  // owned, in search order
    std::vector<uint8_t> links;      // the link flag of each
    FileEntry entry;
};

bool ListerCallback(FileEntry* found)
{
    auto* lister = static_cast<DirectoryLister*>(found->userArgument);
    if (found->isDirectory) {
        lister->directories.push_back(String::DuplicateDefault(found->name));
        lister->links.push_back(found->isLink);
        return true;
    }
    lister->entry.name = found->name;
    lister->entry.isLink = found->isLink;
    return lister->callback(&lister->entry);
}

}  // namespace

namespace File {

bool ReadAll(FileHandle* file, char** block, uint32_t* size)
{
    if (!block)
        return false;
    *block = nullptr;
    FileInfo info;
    if (!GetOpenFileInfo(file, &info))
        return false;
    // A 32-bit process cannot hold 2 GiB in one block, and an empty file is
    // not a loaded one.
    if (info.size <= 0 || info.size >= (int64_t(1) << 31))
        return false;
    uint32_t length = uint32_t(info.size);
    char* data = static_cast<char*>(Memory::SimpleAllocate(length + 1));
    if (!ReadAtExact(file, data, length, 0)) {
        Memory::SimpleFree(data);
        return false;
    }
    data[length] = '\0';
    *block = data;
    if (size)
        *size = length;
    return true;
}

bool LoadFile(const char* path, char** block, uint32_t* size)
{
    if (block)
        *block = nullptr;
    FileHandle* file = nullptr;
    if (!Open(path, FileOpen::Read | FileOpen::ShareRead | FileOpen::MustExist, &file))
        return false;
    bool ok = ReadAll(file, block, size);
    Close(file);
    return ok;
}

bool IsRegularFile(const char* path) { return GetFileKind(path) == FileKind::Regular; }
bool IsDirectory(const char* path) { return GetFileKind(path) == FileKind::Directory; }

bool DeleteTree(const char* path, bool clearReadOnly)
{
    if (GetFileKind(path) != FileKind::Directory)
        return false;
    size_t length = String::Length(path);
    char root[TreePathSize];
    if (length >= sizeof root)
        return false;
    String::Copy(root, path, sizeof root);
    // The tree keeps the separator style of the given path.
    char separator = '\\';
    for (const char* c = root; *c; ++c)
        if (*c == '/' || *c == '\\') {
            separator = *c;
            break;
        }
    char last = length ? root[length - 1] : '\0';
    if (last == '/' || last == '\\') {
        root[length - 1] = separator;
    } else {
        if (length + 1 >= sizeof root)
            return false;
        root[length] = separator;
        root[length + 1] = '\0';
    }
    TreeState state = {true, clearReadOnly};
    if (!Enumerate(root, &state, TreeCallback, true) || !state.success)
        return false;
    return DeleteDirectory(root);
}

ItemOutcome DeleteTreeBelow(const char* base, const char* resolvedBase, const char* path, const char* keep,
                            std::string* stayed)
{
    std::string top = path ? path : "";
    while (top.size() > 1 && (top.back() == '\\' || top.back() == '/'))
        top.pop_back();
    if (!base || top.empty())
        return ItemOutcome::elsewhere;
    TreeBelow tree(base, resolvedBase && *resolvedBase ? resolvedBase : nullptr);
    ItemOutcome outcome = tree.Outcome(tree.Remove(top, keep));
    if (stayed)
        *stayed = tree.stayed;
    return outcome;
}

bool ListDirectory(const char* path, void* userArgument, FileEnumerateCallback callback, bool recursive)
{
    DirectoryLister lister;
    lister.callback = callback;
    lister.entry = FileEntry{path, nullptr, userArgument, 0, 0, nullptr};
    bool ok = callback && Enumerate(path, &lister, ListerCallback, recursive);
    // Reported after the search is closed, so the callback may enter, rename
    // or remove them.
    lister.entry.isDirectory = 1;
    for (size_t i = 0; ok && i < lister.directories.size(); ++i) {
        lister.entry.name = lister.directories[i];
        lister.entry.isLink = lister.links[i];
        ok = callback(&lister.entry);
    }
    for (char* name : lister.directories)
        Memory::Free(name, 0, __FILE__, __LINE__, "");
    return ok;
}

}  // namespace File

}  // namespace Vardmoor
