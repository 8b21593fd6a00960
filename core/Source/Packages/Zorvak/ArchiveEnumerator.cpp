// Enumerating what an archive holds (by its name list) or what a folder
// archive holds (by the folder on disk), file by file and folder by folder.
#include <algorithm>
#include <cstring>
#include <deque>
#include <set>
#include <string>

#include "Packages/Zorvak/ZorvakLocal.h"
#include "System/File/File.h"
#include "System/String/String.h"

namespace Vardmoor {
namespace Zorvak {

namespace {

constexpr size_t MaxFolderText = 1024;  // with the terminator

// Copies text from character n on, '/' turned into '\'; false (nothing
// copied) when it does not fit the buffer with its terminator.
bool CopyRelative(const std::string& text, size_t n, char* buffer, size_t size)
{
    size_t length = text.size() - n;
    if (length >= size)
        return false;
    for (size_t i = 0; i < length; ++i)
        buffer[i] = text[n + i] == '/' ? '\\' : text[n + i];
    buffer[length] = 0;
    return true;
}

}  // namespace

// Holds one reference on its archive for as long as it lives.
class Enumerator {
public:
    Enumerator(ArchiveRecord* record, uint32_t flags, std::string folder)
        : record_(record), flags_(flags), folder_(std::move(folder))
    {
        AddArchiveReference(record_);
    }
    virtual ~Enumerator() { ReleaseArchive(record_); }
    Enumerator(const Enumerator&) = delete;
    Enumerator& operator=(const Enumerator&) = delete;

    virtual bool First() = 0;
    // A TFileEnumerateResult; the name, relative to the folder, in the buffer.
    virtual int Next(char* buffer, size_t size) = 0;

protected:
    ArchiveRecord* record_;
    uint32_t flags_;
    std::string folder_;  // '\' separators, ending in '\' unless it is the root ""
};

namespace {

// Walks the archive's name set in its byte order. Every name is reported
// through its folders first: the shallowest folder below the enumeration
// folder that has not been given yet, then on later calls the deeper ones,
// then the file itself.
class ZVKEnumerator final : public Enumerator {
public:
    using Enumerator::Enumerator;

    ~ZVKEnumerator() override
    {
        if (!loaded_)
            return;
        LockHolder hold(record_->lock);
        UnloadNameList(record_);
    }

    bool First() override
    {
        LockHolder hold(record_->lock);
        complete_ = LoadNameList(record_);
        loaded_ = true;
        current_ = record_->names.begin();
        reported_.insert(folder_.empty() ? folder_ : folder_.substr(0, folder_.size() - 1));
        return true;
    }

    int Next(char* buffer, size_t size) override
    {
        const size_t n = folder_.size();
        for (; current_ != record_->names.end(); ++current_) {
            const std::string& name = current_->first;
            if (!current_->second || name.size() < n || memcmp(name.data(), folder_.data(), n) != 0)
                continue;
            if (flags_ & TFileEnumerateFlags::Folders) {
                size_t end = NewFolderEnd(name, n);
                if (end != std::string::npos) {
                    std::string folder = name.substr(0, end);
                    // Without recursion only direct sub-folders are given;
                    // the name's deeper folders and the name itself are then
                    // not reported either (so they cannot end the walk).
                    if (!(flags_ & TFileEnumerateFlags::Recursive) && folder.find('\\', n) != std::string::npos)
                        continue;
                    if (!CopyRelative(folder, n, buffer, size))
                        return Finish();
                    return TFileEnumerateResult::Folder;  // the name stays current
                }
            }
            if (!(flags_ & (TFileEnumerateFlags::Files | TFileEnumerateFlags::DeleteMarkers)))
                continue;
            if (!(flags_ & TFileEnumerateFlags::Recursive) && name.find('\\', n) != std::string::npos)
                continue;
            ArchiveRecord* holder = nullptr;
            int located = LocateFile(record_, name.c_str(), 0, nullptr, &holder, nullptr, nullptr, nullptr);
            ReleaseArchiveIfAny(holder);
            int result;
            if (located == TFileLocateResult::DeleteMarker) {
                if (!(flags_ & TFileEnumerateFlags::DeleteMarkers))
                    continue;
                result = TFileEnumerateResult::DeleteMarker;
            } else {
                // Files are reported only when asked for, also when delete
                // markers are.
                if (!(flags_ & TFileEnumerateFlags::Files))
                    continue;
                result = TFileEnumerateResult::File;
            }
            if (!CopyRelative(name, n, buffer, size))
                return Finish();
            ++current_;
            return result;
        }
        return complete_ ? TFileEnumerateResult::End : TFileEnumerateResult::EndIncomplete;
    }

private:
    // The end of the shallowest folder of the name, below the enumeration
    // folder, that has not been reported: the walk goes up from the deepest
    // and stops at the first one already reported. It is then reported.
    // npos when there is none.
    size_t NewFolderEnd(const std::string& name, size_t n)
    {
        size_t candidate = std::string::npos;
        for (size_t k = name.rfind('\\'); k != std::string::npos && k > n; k = k ? name.rfind('\\', k - 1) : std::string::npos) {
            if (reported_.count(name.substr(0, k)))
                break;
            candidate = k;
        }
        if (candidate != std::string::npos)
            reported_.insert(name.substr(0, candidate));
        return candidate;
    }

    int Finish()
    {
        current_ = record_->names.end();
        return TFileEnumerateResult::NameTooLong;
    }

    bool complete_ = false;
    bool loaded_ = false;
    std::map<std::string, bool>::const_iterator current_;
    std::set<std::string> reported_;
};

// Lists the folder on disk; sub-folders are listed when they are reached.
class OnDiskEnumerator final : public Enumerator {
public:
    using Enumerator::Enumerator;

    bool First() override
    {
        if (File::GetFileKind(folder_.c_str()) != FileKind::Directory)
            return false;
        return List(folder_.substr(0, folder_.size() - 1));
    }

    int Next(char* buffer, size_t size) override
    {
        const size_t n = folder_.size();
        for (;;) {
            while (files_.empty()) {
                if (folders_.empty())
                    return TFileEnumerateResult::End;
                std::string folder = std::move(folders_.front());
                folders_.pop_front();
                if (flags_ & TFileEnumerateFlags::Recursive) {
                    size_t before = folders_.size();
                    List(folder);
                    if (folders_.size() != before)
                        std::sort(folders_.begin(), folders_.end());
                }
                if (flags_ & TFileEnumerateFlags::Folders) {
                    if (!CopyRelative(folder, n, buffer, size))
                        return Finish();
                    return TFileEnumerateResult::Folder;
                }
            }
            std::string file = std::move(files_.front());
            files_.pop_front();
            if (flags_ & TFileEnumerateFlags::Files) {
                if (!CopyRelative(file, n, buffer, size))
                    return Finish();
                return TFileEnumerateResult::File;
            }
        }
    }

private:
    bool List(const std::string& directory)
    {
        listing_ = &directory;
        return File::Enumerate(directory.c_str(), this, Add, false);
    }

    static bool Add(FileEntry* entry)
    {
        auto* self = static_cast<OnDiskEnumerator*>(entry->userArgument);
        std::string path = *self->listing_ + '\\' + entry->name;
        (entry->isDirectory ? self->folders_ : self->files_).push_back(std::move(path));
        return true;
    }

    int Finish()
    {
        files_.clear();
        folders_.clear();
        return TFileEnumerateResult::NameTooLong;
    }

    const std::string* listing_ = nullptr;
    std::deque<std::string> folders_;  // full paths, without a final '\'
    std::deque<std::string> files_;
};

}  // namespace
}  // namespace Zorvak

bool TFileOpenArchiveEnumerator(ArchiveHandle archive, const char* folder, uint32_t flags,
                                Zorvak::Enumerator** enumerator)
{
    Zorvak::Enumerator* ignored;
    if (!enumerator)
        enumerator = &ignored;
    *enumerator = nullptr;
    ArchiveLock hold(archive, false);
    if (!hold)
        return false;
    // A folder archive shows only what lies under its folder.
    if (!hold->unit && folder && LeavesFolder(folder)) {
        TFileSetLastError(TFILE_ERROR_FILE_NOT_FOUND);
        return false;
    }
    char joined[Zorvak::MaxFolderText];
    if (!String::JoinPath(joined, sizeof joined, hold->GetPrefix(), folder)) {
        TFileSetLastError(TFILE_ERROR_BAD_PATHNAME);
        return false;
    }
    if (hold->IsView())
        return TFileOpenArchiveEnumerator(hold->parent, joined, flags, enumerator);
    if (!(flags & (TFileEnumerateFlags::Files | TFileEnumerateFlags::Folders))) {
        ReportArchiveError(TFILE_ERROR_INVALID_PARAMETER, "TFileOpenArchiveEnumerator- TFILE_ERROR_INVALID_PARAMETER");
        return false;
    }
    // The root stays "", so that every name matches its first 0 bytes.
    std::string text(joined);
    std::replace(text.begin(), text.end(), '/', '\\');
    if (!text.empty() && text.back() != '\\')
        text.push_back('\\');
    if (text.size() >= Zorvak::MaxFolderText) {
        TFileSetLastError(TFILE_ERROR_BAD_PATHNAME);
        return false;
    }
    Zorvak::Enumerator* created;
    if (hold->unit)
        created = new Zorvak::ZVKEnumerator(hold.Get(), flags, std::move(text));
    else
        created = new Zorvak::OnDiskEnumerator(hold.Get(), flags, std::move(text));
    if (!created->First()) {
        delete created;
        return false;
    }
    *enumerator = created;
    return true;
}

int TFileArchiveEnumeratorNext(Zorvak::Enumerator* enumerator, char* buffer, size_t size)
{
    if (!enumerator)
        return TFileEnumerateResult::End;
    if (!buffer)
        size = 0;
    return enumerator->Next(buffer, size);
}

bool TFileCloseArchiveEnumerator(Zorvak::Enumerator* enumerator)
{
    delete enumerator;
    return true;
}

}  // namespace Vardmoor
