// Whole-file loads, kind tests, tree removal and directory listing.
#include <gtest/gtest.h>

#include <iostream>

#include <set>
#include <string>
#include <vector>

#include "System/Debug/Debug.h"
#include "System/File/File.h"
#include "System/File/FileLocal.h"
#include "System/Memory/Memory.h"
#include "TestSupport/TestSupport.h"

using namespace Vardmoor;
using TestSupport::Quoted;
using TestSupport::RunLinux;
using TestSupport::TrimLineEnds;

namespace {

// What a Linux folder's inotify watch sees until Stop: one "name EVENT"
// line an event (the standard library's Python reaches the calls through
// ctypes). Run from a shell of its own, as another user's program could
// watch.
class FolderWatch {
public:
    FolderWatch(const std::string& folder, const std::string& out) : out_(out)
    {
        static const char Script[] =
            "import ctypes, os, select, struct, sys\n"
            "folder, out = sys.argv[1], sys.argv[2]\n"
            "libc = ctypes.CDLL(None, use_errno=True)\n"
            "fd = libc.inotify_init1(os.O_NONBLOCK)\n"
            "libc.inotify_add_watch(fd, folder.encode(), 0xfff)\n"
            "names = [(1, 'ACCESS'), (2, 'MODIFY'), (8, 'CLOSE_WRITE'), (0x10, 'CLOSE_NOWRITE'), (0x20, 'OPEN'),\n"
            "         (0x40, 'MOVED_FROM'), (0x80, 'MOVED_TO'), (0x100, 'CREATE'), (0x200, 'DELETE')]\n"
            "lines = []\n"
            "def drain():\n"
            "    while True:\n"
            "        try:\n"
            "            data = os.read(fd, 65536)\n"
            "        except BlockingIOError:\n"
            "            return\n"
            "        i = 0\n"
            "        while i < len(data):\n"
            "            wd, mask, cookie, length = struct.unpack_from('iIII', data, i)\n"
            "            name = data[i + 16:i + 16 + length].rstrip(b'\\0').decode()\n"
            "            i += 16 + length\n"
            "            lines.extend(name + ' ' + text for bit, text in names if mask & bit)\n"
            "open(out + '.ready', 'w').close()\n"
            "while not os.path.exists(out + '.stop'):\n"
            "    select.select([fd], [], [], 0.05)\n"
            "    drain()\n"
            "drain()\n"
            "with open(out + '.tmp', 'w') as f:\n"
            "    f.write(''.join(line + '\\n' for line in lines))\n"
            "os.rename(out + '.tmp', out)\n";
        EXPECT_TRUE(TestSupport::WriteBytes(out_ + ".py", Script));
        RunLinux("rm -f " + Quoted(out_) + " " + Quoted(out_ + ".ready") + " " + Quoted(out_ + ".stop") +
                 "; python3 " + Quoted(out_ + ".py") + " " + Quoted(folder) + " " + Quoted(out_) +
                 " >/dev/null 2>&1 </dev/null &");
        EXPECT_TRUE(TestSupport::WaitUntil([&] { return TestSupport::Exists(out_ + ".ready"); }));
    }
    std::string Stop()
    {
        TestSupport::WriteBytes(out_ + ".stop", "");
        EXPECT_TRUE(TestSupport::WaitUntil([&] { return TestSupport::Exists(out_); }));
        return TestSupport::ReadBytes(out_);
    }

private:
    std::string out_;
};

// The events a watch saw that touch a file's data: anything but its open
// for attributes and that close.
std::string DataEvents(const std::string& events)
{
    std::string kept;
    for (size_t start = 0; start < events.size();) {
        size_t end = events.find('\n', start);
        std::string line = events.substr(start, end - start);
        start = end == std::string::npos ? events.size() : end + 1;
        if (line.size() < 5 || (line.compare(line.size() - 5, 5, " OPEN") != 0 &&
                                line.find(" CLOSE_NOWRITE") == std::string::npos))
            kept += line + "\n";
    }
    return kept;
}

struct Helpers : testing::Test {
    TestSupport::ScratchFolder folder{"helpers"};
    std::string P(const std::string& name) const { return folder / name; }
    bool StartTrading() { return TestSupport::StartTrading(folder.Path(), "base/d", "alt/d"); }
    bool StopTrading() { return TestSupport::StopTrading(folder.Path()); }
};

TEST_F(Helpers, LoadFile)
{
    char* block = reinterpret_cast<char*>(0x1);
    uint32_t size = 77;
    ASSERT_TRUE(File::LoadFile(TestSupport::DataPath("five.txt").c_str(), &block, &size));
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(std::string(block, 6), std::string("hello\0", 6));
    EXPECT_GE(Memory::GetSize(block), 6u);
    Memory::SimpleFree(block);

    // Empty and missing files give no block.
    size = 77;
    EXPECT_FALSE(File::LoadFile(TestSupport::DataPath("empty.txt").c_str(), &block, &size));
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(size, 77u);
    EXPECT_FALSE(File::LoadFile(P("missing").c_str(), &block));
    EXPECT_EQ(Debug::GetErrorCode(), ErrorCode::OpenCreateClose);
}

TEST_F(Helpers, ReadAllRefusesShortReadsAndHugeSizes)
{
    TestSupport::WriteBytes(P("f"), "0123456789");
    FileHandle* file = nullptr;
    ASSERT_TRUE(File::Open(P("f").c_str(), 0x1005, &file));
    char* block = nullptr;
    {
        // The file shrank after its size was taken.
        TestSupport::FileHook hook([](FileLayer* layer, FileRequest* request, bool* result) {
            if (request->operation != FileOp::ReadAt)
                return false;
            request->count = 4;
            *result = FileStack::PassDown(layer, request);
            return true;
        });
        EXPECT_FALSE(File::ReadAll(file, &block));
        EXPECT_EQ(block, nullptr);
    }
    {
        // 2 GiB cannot be held by a 32-bit process: refused before allocating.
        TestSupport::FileHook hook([](FileLayer* layer, FileRequest* request, bool* result) {
            if (request->operation != FileOp::GetFileInfo)
                return false;
            *result = FileStack::PassDown(layer, request);
            request->info->size = int64_t(1) << 31;
            return true;
        });
        EXPECT_FALSE(File::ReadAll(file, &block));
        EXPECT_TRUE(hook.Of(FileOp::ReadAt).empty());
    }
    File::GetOpenFileInfo(file, nullptr);  // the real size again in the cache
    file->infoValid = 0;
    uint32_t size = 0;
    ASSERT_TRUE(File::ReadAll(file, &block, &size));
    EXPECT_EQ(std::string(block), "0123456789");
    Memory::SimpleFree(block);
    File::Close(file);
}

TEST_F(Helpers, KindTests)
{
    TestSupport::WriteBytes(P("f"), "x");
    EXPECT_TRUE(File::IsRegularFile(P("f").c_str()));
    EXPECT_FALSE(File::IsDirectory(P("f").c_str()));
    EXPECT_TRUE(File::IsDirectory(folder.Path().c_str()));
    EXPECT_FALSE(File::IsRegularFile(folder.Path().c_str()));
    for (const char* path : {static_cast<const char*>(nullptr), "Q:\\no\\such\\thing"}) {
        EXPECT_FALSE(File::IsRegularFile(path));
        EXPECT_FALSE(File::IsDirectory(path));
    }
}

void MakeTree(const std::string& root)
{
    ASSERT_TRUE(File::MakeDirectory((root + "\\a\\b").c_str(), true));
    TestSupport::WriteBytes(root + "\\top.txt", "1");
    TestSupport::WriteBytes(root + "\\a\\mid.txt", "2");
    TestSupport::WriteBytes(root + "\\a\\b\\low.txt", "3");
}

TEST_F(Helpers, DeleteTreeRemovesEverything)
{
    std::string root = P("tree");
    MakeTree(root);
    EXPECT_TRUE(File::DeleteTree(root.c_str(), false));
    EXPECT_EQ(TrimLineEnds(RunLinux("test -e " + Quoted(root) + " || echo gone")), "gone");
    // Not a directory: fails at once, removes nothing.
    TestSupport::WriteBytes(P("plain"), "p");
    EXPECT_FALSE(File::DeleteTree(P("plain").c_str(), true));
    EXPECT_EQ(RunLinux("cat " + Quoted(P("plain"))), "p");
    EXPECT_FALSE(File::DeleteTree(P("none").c_str(), true));
}

TEST_F(Helpers, DeleteTreeFormsPathsInTheTreeStyle)
{
    struct Case {
        std::string given;
        std::string root;  // the path the tree is enumerated and removed at
    };
    std::string base = folder.Path();
    std::string forward = base;
    for (char& c : forward)
        if (c == '\\')
            c = '/';
    const Case cases[] = {
        {base + "s1", base + "s1\\"},
        {base + "s2/", base + "s2\\"},  // the other kind at the end is replaced
        {forward + "s3", forward + "s3/"},
    };
    for (const Case& c : cases) {
        MakeTree(c.given.substr(0, c.given.size() - (c.given.back() == '/' ? 1 : 0)));
        TestSupport::FileHook hook;
        EXPECT_TRUE(File::DeleteTree(c.given.c_str(), false)) << c.given;
        auto enumerated = hook.Of(FileOp::Enumerate);
        ASSERT_EQ(enumerated.size(), 3u);
        EXPECT_EQ(enumerated[0].path, c.root);
        auto removed = hook.Of(FileOp::DeleteDirectory);
        ASSERT_EQ(removed.size(), 3u);
        EXPECT_EQ(removed.back().path, c.root);
        // Inner directories always end with '/'.
        for (size_t i = 1; i < 3; ++i)
            EXPECT_EQ(enumerated[i].path.back(), '/') << enumerated[i].path;
        EXPECT_EQ(removed[0].path, c.root + "a/b/");
        EXPECT_EQ(hook.Of(FileOp::Delete).size(), 3u);
    }
}

TEST_F(Helpers, DeleteTreeLeavesReadOnlyFilesUnlessCleared)
{
    std::string root = P("ro");
    MakeTree(root);
    std::string locked = root + "\\a\\b\\low.txt";
    ASSERT_EQ(RunLinux("chmod a-w " + Quoted(locked)), "");
    ASSERT_TRUE(File::IsReadOnly(locked.c_str()));
    EXPECT_FALSE(File::DeleteTree(root.c_str(), false));
    // As much as possible went; the read-only file and its folders stayed.
    EXPECT_EQ(RunLinux("cat " + Quoted(locked)), "3");
    EXPECT_EQ(File::GetFileKind((root + "\\top.txt").c_str()), FileKind::Missing);
    EXPECT_EQ(File::GetFileKind((root + "\\a\\mid.txt").c_str()), FileKind::Missing);
    EXPECT_TRUE(File::DeleteTree(root.c_str(), true));
    EXPECT_EQ(File::GetFileKind(root.c_str()), FileKind::Missing);
}

TEST_F(Helpers, DeleteTreeRemovesLinksWithoutEnteringThem)
{
    std::string root = P("tree");
    MakeTree(root);
    // Wine cannot make a junction here. The folder "junction" stands for
    // one: the layer reports it as a reparse point, and answers its removal
    // as Windows would, by dropping the link alone; what it pointed at lives
    // on (moved aside, at "target").
    std::string junction = root + "\\junction";
    ASSERT_TRUE(File::MakeDirectory(junction.c_str(), false));
    TestSupport::WriteBytes(junction + "\\precious.txt", "keep");
    const std::string& link = junction;
    bool linkRemoved = false;
    struct Wrapped {
        FileEnumerateCallback callback;
        void* user;
    };
    static Wrapped* wrapped = nullptr;
    TestSupport::FileHook hook([&](FileLayer* layer, FileRequest* request, bool* result) {
        if (request->operation == FileOp::DeleteDirectory && link == request->path) {
            linkRemoved = true;
            *result = File::Move(junction.c_str(), P("target").c_str());
            return true;
        }
        if (request->operation != FileOp::Enumerate)
            return false;
        Wrapped mine = {request->callback, request->userArgument};
        Wrapped* outer = wrapped;
        wrapped = &mine;
        request->callback = [](FileEntry* entry) {
            if (std::string(entry->name) == "junction")
                entry->isLink = 1;
            entry->userArgument = wrapped->user;
            return wrapped->callback(entry);
        };
        *result = FileStack::PassDown(layer, request);
        wrapped = outer;
        return true;
    });
    EXPECT_TRUE(File::DeleteTree(root.c_str(), false));
    EXPECT_TRUE(linkRemoved);
    for (const TestSupport::SeenRequest& seen : hook.Of(FileOp::Enumerate))
        EXPECT_EQ(seen.path.find("junction"), std::string::npos) << seen.path;
    for (const TestSupport::SeenRequest& seen : hook.Of(FileOp::Delete))
        EXPECT_EQ(seen.path.find("precious"), std::string::npos) << seen.path;
    EXPECT_EQ(RunLinux("cat " + Quoted(P("target\\precious.txt"))), "keep");
    EXPECT_EQ(File::GetFileKind(root.c_str()), FileKind::Missing);
}

// A tree below a base, deleted item by item as itself: what stays, and
// why, for links planted in it or on the way and for a folder swapped for a
// link at any one of its deletions. An outside folder holds the same names,
// and none of its files may go.
TEST_F(Helpers, ATreeBelowABaseGoesItemByItemAndStopsAtALink)
{
    TestSupport::ScratchFolder outside("helpers-tree-outside");
    const std::string base = P("base"), tree = P("base\\t");
    const std::string away = Quoted(outside.Path());
    const std::string make = "cd " + Quoted(folder.Path()) + " && rm -rf base swapped && mkdir -p base/t/d/e && " +
                             "echo 1 >base/t/a.txt && echo 2 >base/t/d/b.txt && echo 3 >base/t/d/e/c.txt && " +
                             "echo 4 >base/t/f.txt && cd " + away + " && rm -rf ./* && mkdir -p e d/e && " +
                             "for f in a.txt b.txt e/c.txt d/b.txt d/e/c.txt f.txt; do echo v >$f; done && echo ok";
    const std::string intact = "cd " + away + " && find . -type f | sort | xargs cat | tr -d '\\n'";
    const std::string left = "cd " + Quoted(folder.Path()) + " && find base -mindepth 1 | sort | tr '\\n' ' '";
    struct Case {
        const char* name;
        std::string plant;  // run in the scratch folder after the tree is made
        std::string path;
        const char* keep;
        ItemOutcome outcome;
        std::string stayed;  // below the scratch folder
        std::string left;
    };
    const Case cases[] = {
        {"a plain tree", "", tree, nullptr, ItemOutcome::done, "", ""},
        {"nothing there", "", P("base\\none"), nullptr, ItemOutcome::missing, "",
         "base/t base/t/a.txt base/t/d base/t/d/b.txt base/t/d/e base/t/d/e/c.txt base/t/f.txt "},
        {"a name kept in the top folder", "", tree, "f.txt", ItemOutcome::done, "", "base/t base/t/f.txt "},
        // Wine opens what a link points at: such a link stays, and what it
        // points at is never entered.
        {"a link to a folder in it", "ln -s " + away + " base/t/d/link", tree, nullptr, ItemOutcome::other,
         "base\\t\\d\\link", "base/t base/t/d base/t/d/link "},
        {"a link to a file in it", "ln -s " + away + "/a.txt base/t/link", tree, nullptr, ItemOutcome::other,
         "base\\t\\link", "base/t base/t/link "},
        {"the tree itself a link", "mv base/t swapped && ln -s " + away + " base/t", tree, nullptr,
         ItemOutcome::other, "base\\t", ""},
        {"a link on the way to it", "mv base/t swapped && ln -s " + away + " base/t", tree + "\\d", nullptr,
         ItemOutcome::elsewhere, "base\\t\\d", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(RunLinux(make), "ok\n");
        if (!c.plant.empty())
            RunLinux("cd " + Quoted(folder.Path()) + " && " + c.plant);
        std::string stayed = "unchanged";
        EXPECT_EQ(File::DeleteTreeBelow(base.c_str(), nullptr, c.path.c_str(), c.keep, &stayed), c.outcome);
        EXPECT_EQ(stayed, c.stayed.empty() ? "" : P(c.stayed));
        EXPECT_EQ(RunLinux(intact), "vvvvvv");
        // A link planted for the tree goes, to show what the deletion left.
        RunLinux("cd " + Quoted(folder.Path()) + " && if [ -L base/t ]; then rm base/t; fi");
        EXPECT_EQ(RunLinux(left), c.left);
    }

    // The folder d swapped for a link to the outside folder at each of the
    // tree's deletions in turn: the deletion ends at the link or leaves it,
    // and nothing outside goes.
    ASSERT_EQ(RunLinux(make), "ok\n");
    size_t deletions = 0;
    {
        TestSupport::FileHook count([&](FileLayer*, FileRequest* request, bool*) {
            deletions += request->operation == FileOp::Delete && request->below;
            return false;
        });
        ASSERT_EQ(File::DeleteTreeBelow(base.c_str(), nullptr, tree.c_str()), ItemOutcome::done);
    }
    ASSERT_EQ(deletions, 7u);
    for (size_t at = 1; at <= deletions; ++at) {
        SCOPED_TRACE(at);
        ASSERT_EQ(RunLinux(make), "ok\n");
        size_t seen = 0;
        bool swapped = false;
        TestSupport::FileHook swap([&](FileLayer*, FileRequest* request, bool*) {
            if (request->operation == FileOp::Delete && request->below && ++seen == at)
                swapped = RunLinux("cd " + Quoted(folder.Path()) + " && if [ -d base/t/d ]; then mv base/t/d swapped " +
                                   "&& ln -s " + away + " base/t/d && echo swapped; fi") == "swapped\n";
            return false;
        });
        std::string stayed;
        ItemOutcome outcome = File::DeleteTreeBelow(base.c_str(), nullptr, tree.c_str(), nullptr, &stayed);
        EXPECT_EQ(RunLinux(intact), "vvvvvv");
        if (swapped) {
            EXPECT_TRUE(outcome == ItemOutcome::elsewhere || outcome == ItemOutcome::other) << int(outcome);
            EXPECT_EQ(stayed.rfind(P("base\\t\\d"), 0), 0u) << stayed;
            if (outcome == ItemOutcome::elsewhere) {
                EXPECT_EQ(seen, at) << "a deletion asked for after the link was met";
            }
        } else {
            EXPECT_EQ(outcome, ItemOutcome::done) << "d was gone before that deletion";
        }
        RunLinux("cd " + Quoted(folder.Path()) + " && rm -f base/t/d");
    }
}

struct Listed {
    std::string text;
    std::string stopAt;
};

bool ListCallback(FileEntry* entry)
{
    auto* listed = static_cast<Listed*>(entry->userArgument);
    listed->text += std::string(entry->name) + (entry->isDirectory ? "/" : "") + ";";
    return listed->stopAt != entry->name;
}

TEST_F(Helpers, ListDirectoryReportsFilesFirst)
{
    std::string dir = P("list");
    ASSERT_TRUE(File::MakeDirectory((dir + "\\d").c_str(), true));
    TestSupport::WriteBytes(dir + "\\a", "a");
    TestSupport::WriteBytes(dir + "\\b", "b");
    // The order the system itself gives the files.
    std::string order;
    File::Enumerate(dir.c_str(), &order, [](FileEntry* e) {
        if (!e->isDirectory)
            *static_cast<std::string*>(e->userArgument) += std::string(e->name) + ";";
        return true;
    }, false);

    Listed all;
    EXPECT_TRUE(File::ListDirectory(dir.c_str(), &all, ListCallback, false));
    EXPECT_EQ(all.text, order + "d/;");

    // Stopped at the first file: no directory is reported.
    Listed stopped;
    stopped.stopAt = order.substr(0, 1);
    EXPECT_FALSE(File::ListDirectory(dir.c_str(), &stopped, ListCallback, false));
    EXPECT_EQ(stopped.text, stopped.stopAt + ";");

    // The callback may remove a directory it is given.
    auto remove = [](FileEntry* entry) {
        if (!entry->isDirectory)
            return true;
        std::string path = std::string(entry->directory) + "\\" + entry->name;
        return File::DeleteDirectory(path.c_str());
    };
    EXPECT_TRUE(File::ListDirectory(dir.c_str(), nullptr, remove, false));
    EXPECT_EQ(File::GetFileKind((dir + "\\d").c_str()), FileKind::Missing);
    EXPECT_FALSE(File::ListDirectory(P("missing").c_str(), &all, ListCallback, false));
}

// Links made on the Linux side: Wine shows a folder link as a reparse
// point and a file link as a plain file.
TEST_F(Helpers, LinksUnderABaseAreRefusedAndLinksAboveItAllowed)
{
    TestSupport::ScratchFolder outside("helpers-outside");
    ASSERT_EQ(RunLinux("cd " + Quoted(folder.Path()) + " && mkdir -p base/real real && echo x >base/real/f.txt && "
                       "echo v >" + Quoted(outside / "victim.txt") + " && ln -s " + Quoted(outside.Path()) +
                       " base/folderlink && ln -s " + Quoted(outside / "victim.txt") + " base/filelink.txt && ln -s " +
                       Quoted(outside / "none.txt") + " base/dangling.txt && ln -s base up && ln " +
                       Quoted(outside / "victim.txt") + " base/hard.txt && echo ok"),
              "ok\n");
    std::string base = P("base");
    struct Case {
        const char* base;
        const char* path;
        bool reached;
    } cases[] = {
        {"base", "base\\real\\f.txt", true},
        {"base", "base\\real\\new.txt", true},         // not there yet
        {"base", "base\\folderlink\\victim.txt", false},
        {"base", "base\\folderlink\\new.txt", false},
        {"base", "base\\filelink.txt", false},           // told by the open file
        {"base", "base\\hard.txt", false},               // its other name lies outside
        {"base", "real\\f.txt", false},                  // outside the base
        {"base", "base", false},
        {"up", "up\\real\\f.txt", true},               // a link above the base
    };
    for (const Case& c : cases) {
        std::string path = P(c.path);
        FileHandle* file = nullptr;
        bool opened = File::Open(path.c_str(), FileOpen::Read | FileOpen::MustExist, &file);
        EXPECT_EQ(File::IsFileReachedWithoutLinks(P(c.base).c_str(), path.c_str(),
                                                  opened ? file->handle : INVALID_HANDLE_VALUE),
                  c.reached)
            << c.path;
        if (opened)
            File::Close(file);
    }

    // The item as itself, below the base: what a move or a deletion may act
    // on. A second name renames and deletes as that name alone.
    std::string resolved;
    ASSERT_TRUE(File::GetResolvedPath(base.c_str(), &resolved));
    const struct {
        const char* path;
        ItemOutcome outcome;
    } items[] = {
        {"base\\real\\f.txt", ItemOutcome::done},         {"base\\real", ItemOutcome::done},
        {"base\\hard.txt", ItemOutcome::done},            {"base\\filelink.txt", ItemOutcome::other},
        {"base\\folderlink", ItemOutcome::other},         {"base\\folderlink\\victim.txt", ItemOutcome::elsewhere},
        {"base\\real\\none.txt", ItemOutcome::missing},   {"base", ItemOutcome::elsewhere},
        {"real\\f.txt", ItemOutcome::elsewhere},
    };
    for (const auto& item : items) {
        const std::string path = P(item.path);
        for (const char* known : {resolved.c_str(), static_cast<const char*>(nullptr)})
            EXPECT_EQ(File::GetItemBelow({base.c_str(), known, path.c_str()}, nullptr, nullptr), item.outcome)
                << item.path;
    }
    // Opening for writing: through no link, and creating only new names.
    struct Open {
        const char* path;
        uint32_t flags;
        bool opens;
    } opens[] = {
        {"base\\real\\f.txt", FileOpen::Read | FileOpen::Write | FileOpen::Append, true},
        {"base\\real\\made.txt", FileOpen::Read | FileOpen::Write | FileOpen::Append, true},
        {"base\\real\\gone.txt", FileOpen::Read | FileOpen::MustExist, false},
        {"base\\folderlink\\made.txt", FileOpen::Read | FileOpen::Write, false},
        {"base\\folderlink\\victim.txt", FileOpen::Read | FileOpen::Write | FileOpen::Truncate, false},
        {"base\\filelink.txt", FileOpen::Read | FileOpen::Write | FileOpen::Truncate, false},
        {"base\\dangling.txt", FileOpen::Read | FileOpen::Write, false},
        {"base\\hard.txt", FileOpen::Read | FileOpen::Write | FileOpen::Truncate, false},
    };
    for (const Open& o : opens) {
        FileHandle* file = nullptr;
        EXPECT_EQ(File::OpenWithoutLinks(base.c_str(), P(o.path).c_str(), o.flags, &file), o.opens) << o.path;
        if (file)
            File::Close(file);
    }
    EXPECT_EQ(RunLinux("cd " + Quoted(outside.Path()) + " && ls && cat victim.txt"), "victim.txt\nv\n");
    EXPECT_EQ(TrimLineEnds(TestSupport::ReadBytes(P("base\\real\\f.txt"))), "x");
}

// The checked opens reach nothing outside the base before they refuse: a
// folder link on the way is met by the walk of the folders before anything
// is opened, and a file that is a link (Wine opens what it points at) is
// opened for its attributes alone, which its final path refuses. An outside
// folder's watch tells what reached it.
TEST_F(Helpers, TheCheckedOpensReachNoDataOutsideBeforeTheyRefuse)
{
    TestSupport::ScratchFolder outside("helpers-outside");
    ASSERT_EQ(RunLinux("cd " + Quoted(folder.Path()) + " && mkdir -p base && echo v >" + Quoted(outside / "victim.txt") +
                       " && ln -s " + Quoted(outside / "victim.txt") + " base/filelink.txt && ln -s " +
                       Quoted(outside.Path()) + " base/folderlink && echo ok"),
              "ok\n");
    const std::string base = P("base"), watched = P("watch");
    enum class Call { open, read, create };
    const struct Case {
        const char* path;
        Call call;
        uint32_t flags;
        bool seen;  // opened outside for its attributes: a file link at the item
    } cases[] = {
        {"base\\filelink.txt", Call::open, FileOpen::Read | FileOpen::Write | FileOpen::MustExist, true},
        {"base\\filelink.txt", Call::open, FileOpen::Write | FileOpen::Truncate, true},
        {"base\\filelink.txt", Call::read, 0, true},
        {"base\\filelink.txt", Call::create, FileOpen::Write, true},
        {"base\\folderlink\\victim.txt", Call::open, FileOpen::Read | FileOpen::Write | FileOpen::MustExist, false},
        {"base\\folderlink\\victim.txt", Call::read, 0, false},
        {"base\\folderlink\\victim.txt", Call::create, FileOpen::Write, false},
        {"base\\folderlink\\new.txt", Call::open, FileOpen::Write | FileOpen::CreateNew, false},
    };
    {
        // The watch sees a write where there is one.
        FolderWatch watch(outside.Path(), watched);
        FileHandle* file = nullptr;
        ASSERT_TRUE(File::Open((outside / "victim.txt").c_str(), FileOpen::Write | FileOpen::MustExist, &file));
        File::Close(file);
        EXPECT_EQ(watch.Stop(), "victim.txt OPEN\nvictim.txt CLOSE_WRITE\n");
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        FolderWatch watch(outside.Path(), watched);
        const std::string path = P(c.path);
        FileHandle* file = nullptr;
        bool opened = c.call == Call::read     ? File::OpenToReadWithoutLinks(base.c_str(), path.c_str(), &file)
                      : c.call == Call::create ? File::CreateWithoutLinks(base.c_str(), path.c_str(), c.flags, &file)
                                               : File::OpenWithoutLinks(base.c_str(), path.c_str(), c.flags, &file);
        EXPECT_FALSE(opened);
        const std::string events = watch.Stop();
        EXPECT_EQ(DataEvents(events), "");
        EXPECT_EQ(events.empty(), !c.seen) << events;
    }
    EXPECT_EQ(RunLinux("cd " + Quoted(outside.Path()) + " && ls && cat victim.txt"), "victim.txt\nv\n");
}

// A folder on the way or the file itself traded for a link while a checked
// open runs, through the file stack's test layer, as another program could:
// after the walk of the folders (when the open request comes), and between
// the check of an existing file and the open of its data (when the reopen
// request comes). The checked open refuses each, writes nothing outside,
// and a file its create made where a link led is deleted again.
TEST_F(Helpers, ACheckedOpenRefusesALinkTradedInWhileItRuns)
{
    TestSupport::ScratchFolder outside("helpers-outside");
    const std::string base = P("base"), d = P("base\\d");
    enum class Call { open, read, create, make };
    const struct Case {
        const char* name;
        uint32_t at;        // the request the link is traded in at
        const char* trade;  // the shell line, in the scratch folder
        Call call;
    } cases[] = {
        {"a new file, its folder traded after the walk", FileOp::Open,
         "mv base/d real && ln -s \"$outside\" base/d", Call::make},
        {"a working file, its folder traded after the walk", FileOp::Open,
         "mv base/d real && ln -s \"$outside\" base/d", Call::create},
        {"an existing file, its folder traded after the walk", FileOp::Open,
         "mv base/d real && ln -s \"$outside\" base/d", Call::open},
        {"an existing file traded for a link after its check", FileOp::Reopen,
         "rm base/d/f.txt && ln -s \"$outside/f.txt\" base/d/f.txt", Call::open},
        {"an existing file traded for a second name after its check", FileOp::Reopen,
         "ln -f \"$outside/f.txt\" base/d/f.txt", Call::open},
        {"a file read, traded for a link after its check", FileOp::Reopen,
         "rm base/d/f.txt && ln -s \"$outside/f.txt\" base/d/f.txt", Call::read},
    };
    const std::string root = "cd " + Quoted(folder.Path()) + " && outside=" + Quoted(outside.Path()) + " && ";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(RunLinux(root + "rm -rf base real \"$outside\"/* && mkdir -p base/d && echo ours >base/d/f.txt && "
                                  "echo v >\"$outside/f.txt\" && echo ok"),
                  "ok\n");
        const std::string path = c.call == Call::make ? d + "\\new.txt" : d + "\\f.txt";
        int traded = 0;
        TestSupport::FileHook trade([&](FileLayer*, FileRequest* request, bool*) {
            if (request->operation == c.at && request->below && !traded++)
                RunLinux(root + c.trade);
            return false;
        });
        FileHandle* file = nullptr;
        bool opened = c.call == Call::read ? File::OpenToReadWithoutLinks(base.c_str(), path.c_str(), &file)
                      : c.call == Call::create
                          ? File::CreateWithoutLinks(base.c_str(), path.c_str(), FileOpen::Write, &file)
                          : File::OpenWithoutLinks(base.c_str(), path.c_str(),
                                                   c.call == Call::make ? FileOpen::Write | FileOpen::CreateNew
                                                                        : FileOpen::Read | FileOpen::Write |
                                                                              FileOpen::MustExist,
                                                   &file);
        trade.handler = nullptr;
        EXPECT_EQ(traded, 1);
        EXPECT_FALSE(opened);
        if (file)
            File::Close(file);
        EXPECT_EQ(RunLinux(root + "cd \"$outside\" && ls && cat f.txt"), "f.txt\nv\n");
    }
}

// A working file is made anew: what a stranger left at its name goes first,
// a link as the link alone (a hard link's name, never its file), and no
// link on the way or swapped in after the checks is written through. Each
// round makes one of the calls that Windows XP lacks read as missing, so
// that its fallback serves the same checks.
TEST_F(Helpers, WorkingFilesAreMadeAnewWithEachOptionalCallMissing)
{
    using Call = FileLocal::OptionalCall;
    TestSupport::ScratchFolder outside("helpers-outside");
    const std::string victim = outside / "victim.txt";
    const std::string base = P("base");
    struct Round {
        const char* name;
        std::vector<Call> missing;
    } rounds[] = {
        {"every call there", {}},
        {"no final paths", {Call::GetFinalPathNameByHandleW}},
        {"no handle information", {Call::GetFileInformationByHandleEx}},
        {"no SetFileInformationByHandle", {Call::SetFileInformationByHandle}},
        {"no deletion through a handle", {Call::SetFileInformationByHandle, Call::NtSetInformationFile}},
    };
    struct Case {
        const char* path;
        bool made;
        bool fileLink = false;  // told by the final path alone: no system before Vista makes one
    } cases[] = {
        {"base\\new.txt", true},
        {"base\\stranger.txt", true},   // replaced by a new, empty file
        {"base\\hard.txt", true},       // its name goes; the file outside keeps its other name
        {"base\\filelink.txt", false, true},
        {"base\\folderlink\\new.txt", false},
        {"base\\dir", false},           // a folder is not removed for a file
    };
    for (const Round& round : rounds) {
        SCOPED_TRACE(round.name);
        for (Call call : round.missing)
            FileLocal::ForgoOptionalCall(call, true);
        bool finalPaths = FileLocal::FindOptionalCall(Call::GetFinalPathNameByHandleW) != nullptr;
        ASSERT_EQ(RunLinux("cd " + Quoted(folder.Path()) + " && rm -rf base && mkdir -p base/dir && echo s >base/stranger.txt && "
                           "echo v >" + Quoted(victim) + " && ln " + Quoted(victim) + " base/hard.txt && ln -s " +
                           Quoted(victim) + " base/filelink.txt && ln -s " + Quoted(outside.Path()) +
                           " base/folderlink && echo ok"),
                  "ok\n");
        for (const Case& c : cases) {
            if (c.fileLink && !finalPaths)
                continue;
            SCOPED_TRACE(c.path);
            std::string path = P(c.path);
            FileHandle* file = nullptr;
            EXPECT_EQ(File::CreateWithoutLinks(base.c_str(), path.c_str(), FileOpen::Write, &file), c.made);
            if (file) {
                EXPECT_TRUE(File::WriteByValue(file, "ours", 4));
                File::Close(file);
                EXPECT_EQ(TestSupport::ReadBytes(path), "ours");
            }
        }
        // The item as itself, in every round: a file of its own, a folder
        // and a second name are; a link on the way or at the item is not.
        for (const char* path : {"base\\stranger.txt", "base\\dir", "base\\hard.txt"})
            EXPECT_EQ(File::GetItemBelow({base.c_str(), nullptr, P(path).c_str()}, nullptr, nullptr), ItemOutcome::done)
                << path;
        EXPECT_EQ(File::GetItemBelow({base.c_str(), nullptr, P("base\\folderlink\\victim.txt").c_str()}, nullptr,
                                     nullptr),
                  ItemOutcome::elsewhere);
        if (finalPaths) {
            EXPECT_EQ(File::GetItemBelow({base.c_str(), nullptr, P("base\\filelink.txt").c_str()}, nullptr, nullptr),
                      ItemOutcome::other);
        }
        // An existing file with a second name is never opened for writing.
        ASSERT_EQ(RunLinux("ln -f " + Quoted(victim) + " " + Quoted(P("base\\hard.txt")) + " && echo ok"), "ok\n");
        FileHandle* file = nullptr;
        EXPECT_FALSE(File::OpenWithoutLinks(base.c_str(), P("base\\hard.txt").c_str(), FileOpen::Write | FileOpen::MustExist, &file));
        // Swapped in after the checks: a hard link planted as the file is
        // created makes the create fail; one planted as an existing file is
        // opened is told by the open file.
        const std::string swapped = P("base\\swapped.txt");
        for (uint32_t flags : {FileOpen::Write, FileOpen::Write | FileOpen::MustExist}) {
            ASSERT_EQ(RunLinux("rm -f " + Quoted(swapped) + " && echo ok"), "ok\n");
            if (flags & FileOpen::MustExist) {
                ASSERT_TRUE(TestSupport::WriteBytes(swapped, "ours"));
            }
            TestSupport::FileHook plant([&](FileLayer*, FileRequest* request, bool*) {
                if (request->operation == FileOp::Open && request->path && request->path == swapped)
                    RunLinux("ln -f " + Quoted(victim) + " " + Quoted(swapped));
                return false;
            });
            bool opened = (flags & FileOpen::MustExist)
                              ? File::OpenWithoutLinks(base.c_str(), swapped.c_str(), flags, &file)
                              : File::CreateWithoutLinks(base.c_str(), swapped.c_str(), flags, &file);
            EXPECT_FALSE(opened) << flags;
        }
        EXPECT_EQ(RunLinux("cat " + Quoted(victim) + " && ls " + Quoted(outside.Path()) + " && rm " + Quoted(swapped)),
                  "v\nvictim.txt\n");
        // Deleting: a hard link's name goes, the file stays; a file link
        // stays, as Wine would delete what it points at.
        ASSERT_EQ(RunLinux("ln -f " + Quoted(victim) + " " + Quoted(P("base\\hard.txt")) + " && echo ok"), "ok\n");
        EXPECT_TRUE(File::DeleteWithoutLinks(base.c_str(), P("base\\hard.txt").c_str()));
        EXPECT_FALSE(TestSupport::Exists(P("base\\hard.txt")));
        if (finalPaths) {
            EXPECT_FALSE(File::DeleteWithoutLinks(base.c_str(), P("base\\filelink.txt").c_str()));
        }
        EXPECT_FALSE(File::DeleteWithoutLinks(base.c_str(), P("base\\folderlink\\victim.txt").c_str()));
        EXPECT_FALSE(File::DeleteWithoutLinks(base.c_str(), P("base\\gone.txt").c_str()));
        EXPECT_EQ(RunLinux("cat " + Quoted(victim) + " && stat -c %h " + Quoted(victim)), "v\n1\n");
        for (Call call : round.missing)
            FileLocal::ForgoOptionalCall(call, false);
    }
}

// Items below a folder others may change are moved and deleted as
// themselves: known by an identity that a rename keeps, checked in the
// bottom layer after every layer above has had the request, so a folder on
// the way swapped for a link by then (here by a layer above, as another
// program could at that moment) is seen and nothing outside is touched.
TEST_F(Helpers, ItemsBelowAreMovedAndDeletedAsThemselves)
{
    using Call = FileLocal::OptionalCall;
    TestSupport::ScratchFolder outside("helpers-outside");
    const std::string base = P("base");
    struct Round {
        const char* name;
        std::vector<Call> missing;
    } rounds[] = {
        {"every call there", {}},
        {"no final paths", {Call::GetFinalPathNameByHandleW}},
        {"no renames or deletions through a handle", {Call::SetFileInformationByHandle, Call::NtSetInformationFile}},
    };
    for (const Round& round : rounds) {
        SCOPED_TRACE(round.name);
        for (Call call : round.missing)
            FileLocal::ForgoOptionalCall(call, true);
        ASSERT_EQ(RunLinux("cd " + Quoted(folder.Path()) + " && rm -rf base && mkdir -p base/d/sub base/empty && "
                           "echo a >base/d/a.txt && echo b >base/d/b.txt && echo ok && cd " +
                           Quoted(outside.Path()) + " && rm -rf * && mkdir sub && echo v >a.txt && echo v >b.txt"),
                  "ok\n");
        // Before Vista no final path can be read: the parts are walked.
        std::string resolved;
        const char* known = File::GetResolvedPath(base.c_str(), &resolved) ? resolved.c_str() : nullptr;
        EXPECT_EQ(known != nullptr, FileLocal::FindOptionalCall(Call::GetFinalPathNameByHandleW) != nullptr);
        const std::string a = P("base\\d\\a.txt"), b = P("base\\d\\b.txt");
        ItemIdentity found, moved, folderItem;
        FileInfo info{};
        ASSERT_EQ(File::GetItemBelow({base.c_str(), known, a.c_str()}, &info, &found), ItemOutcome::done);
        EXPECT_EQ(info.kind, FileKind::Regular);
        EXPECT_FALSE(found.folder);
        ItemIdentity parsed;
        ASSERT_TRUE(File::ParseItemIdentity(File::FormatItemIdentity(found), &parsed));
        EXPECT_EQ(parsed, found);
        ASSERT_EQ(File::GetItemBelow({base.c_str(), known, P("base\\d").c_str()}, &info, &folderItem),
                  ItemOutcome::done);
        EXPECT_TRUE(folderItem.folder);
        EXPECT_EQ(info.kind, FileKind::Directory);

        // Renamed in its folder, it is still itself; another item is not.
        const std::string renamed = P("base\\d\\a.txt.Trash");
        EXPECT_EQ(File::MoveBelow({base.c_str(), known, a.c_str(), &found}, renamed.c_str()),
                  ItemOutcome::done);
        ASSERT_EQ(File::GetItemBelow({base.c_str(), known, renamed.c_str()}, nullptr, &moved),
                  ItemOutcome::done);
        EXPECT_EQ(moved, found);
        EXPECT_EQ(File::MoveBelow({base.c_str(), known, b.c_str(), &found}, a.c_str()), ItemOutcome::other);
        EXPECT_EQ(File::DeleteBelow({base.c_str(), known, b.c_str(), &found}), ItemOutcome::other);
        // Never over what is there, never out of its folder, never a
        // folder where a file is asked for.
        EXPECT_EQ(File::MoveBelow({base.c_str(), known, renamed.c_str()}, b.c_str()), ItemOutcome::failed);
        EXPECT_EQ(File::MoveBelow({base.c_str(), known, renamed.c_str()}, P("base\\a.txt").c_str()),
                  ItemOutcome::elsewhere);
        EXPECT_EQ(File::DeleteBelow({base.c_str(), known, P("base\\d").c_str(), nullptr, FileKind::Regular}),
                  ItemOutcome::other);
        // A folder goes only once empty.
        EXPECT_EQ(File::DeleteBelow({base.c_str(), known, P("base\\d").c_str(), &folderItem}), ItemOutcome::failed);
        EXPECT_EQ(File::DeleteBelow({base.c_str(), known, P("base\\empty").c_str()}), ItemOutcome::done);
        EXPECT_EQ(File::DeleteBelow({base.c_str(), known, P("base\\empty").c_str()}), ItemOutcome::missing);

        // The folder traded for a link to an outside one with the same
        // names, as another program could at any moment: before the item is
        // checked, or once it is held, before it is renamed or deleted.
        // Under Wine a held item pins nothing above it and a rename resolves
        // its path again: the folder is checked as itself just before the
        // rename (where final paths can be read), and otherwise what the link
        // leads to is renamed, found not to be the item at its new name, and
        // moved back.
        const std::string x = P("base\\d\\x.txt");
        enum class Step { move, replace, erase };
        const struct Swap {
            const char* name;
            uint32_t at;  // the request the folder is traded at
            Step step;
            const char* from;
            const char* to;
            ItemOutcome outcome;
        } swaps[] = {
            {"moved, traded before the check", FileOp::Open, Step::move, "b.txt", "c.txt", ItemOutcome::elsewhere},
            {"moved, traded after the check", FileOp::Move, Step::move, "b.txt", "c.txt", ItemOutcome::elsewhere},
            // Nothing of its name lies outside: the rename finds nothing, where
            // the folder's own check does not find the link first.
            {"replacing, traded after the check", FileOp::Move, Step::replace, "x.txt", "a.txt", ItemOutcome::failed},
            {"deleted, traded before the check", FileOp::Delete, Step::erase, "b.txt", "", ItemOutcome::elsewhere},
            // Not found where the link leads is not missing: it is still
            // in the folder itself.
            {"deleted, nothing of its name outside", FileOp::Delete, Step::erase, "x.txt", "", ItemOutcome::elsewhere},
            {"moved, nothing of its name outside", FileOp::Open, Step::move, "x.txt", "y.txt", ItemOutcome::elsewhere},
        };
        for (const Swap& swap : swaps) {
            SCOPED_TRACE(swap.name);
            ASSERT_TRUE(TestSupport::WriteBytes(x, "x"));
            const std::string from = P(std::string("base\\d\\") + swap.from), to = P(std::string("base\\d\\") + swap.to);
            int traded = 0;
            TestSupport::FileHook trade([&](FileLayer*, FileRequest* request, bool*) {
                if (request->below && request->operation == swap.at && !traded++)
                    RunLinux("cd " + Quoted(folder.Path()) + " && rm -rf swapped && mv base/d swapped && ln -s " +
                             Quoted(outside.Path()) + " base/d");
                return false;
            });
            const ItemBelow item{base.c_str(), known, from.c_str()};
            ItemOutcome outcome = swap.step == Step::erase  ? File::DeleteBelow(item)
                                  : swap.step == Step::move ? File::MoveBelow(item, to.c_str())
                                                            : File::ReplaceBelow(item, to.c_str());
            trade.handler = nullptr;
            EXPECT_EQ(traded, 1);
            if (swap.outcome != ItemOutcome::failed || outcome != ItemOutcome::elsewhere) {
                EXPECT_EQ(outcome, swap.outcome);
            }
            EXPECT_EQ(RunLinux("cd " + Quoted(outside.Path()) + " && ls && cat a.txt b.txt"), "a.txt\nb.txt\nsub\nv\nv\n");
            ASSERT_EQ(RunLinux("cd " + Quoted(folder.Path()) + " && rm base/d && mv swapped base/d && ls base/d && cat " +
                               "base/d/" + swap.from),
                      std::string("a.txt.Trash\nb.txt\nsub\nx.txt\n") + (swap.from == std::string("x.txt") ? "x" : "b\n"));
        }
        EXPECT_EQ(RunLinux("cd " + Quoted(outside.Path()) + " && ls && cat a.txt b.txt"), "a.txt\nb.txt\nsub\nv\nv\n");
        for (Call call : round.missing)
            FileLocal::ForgoOptionalCall(call, false);
    }
}

// The folder a rename runs in traded with a link to an outside folder over
// and over (an atomic exchange, from Linux) while items in it are renamed
// back and forth: under Wine each request resolves the path again, so some
// renames go where the link leads as they run. Whatever each one does,
// every rename ends with the outside folder as it was (what a rename moved
// there put back), and the item, itself, at one of its two names.
TEST_F(Helpers, RenamesInAFolderTradedForALinkAsTheyRunPutBackWhatTheyMoved)
{
    TestSupport::ScratchFolder outside("helpers-traded");
    const std::string base = P("base"), root = "cd " + Quoted(folder.Path()) + " && ";
    ASSERT_EQ(RunLinux(root + "rm -rf base alt && mkdir -p base/d alt && echo ours >base/d/b.txt && "
                              "ln -s " +
                       Quoted(outside.Path()) + " alt/d && cd " + Quoted(outside.Path()) +
                       " && echo v >b.txt && echo w >c.txt.old && echo ok"),
              "ok\n");
    ASSERT_TRUE(StartTrading());
    std::string resolved;
    ASSERT_TRUE(File::GetResolvedPath(base.c_str(), &resolved));
    ItemIdentity ours;
    std::string at = P("base\\d\\b.txt"), other = P("base\\d\\c.txt");
    int done = 0, astray = 0, tries = 0;
    std::string lefts;
    // Until enough renames are made, each the other way round, or one could
    // not put back what it moved.
    while (done < 40 && tries < 40000 && lefts.empty()) {
        ++tries;
        if (!ours.value) {
            if (File::GetItemBelow({base.c_str(), resolved.c_str(), at.c_str()}, nullptr, &ours) != ItemOutcome::done)
                ours = ItemIdentity();
            continue;
        }
        std::string left;
        ItemOutcome outcome = File::MoveBelow({base.c_str(), resolved.c_str(), at.c_str(), &ours}, other.c_str(), &left);
        if (outcome == ItemOutcome::done) {
            std::swap(at, other);
            ++done;
        }
        astray += !left.empty();
        if (!left.empty())
            lefts += left + "\n";
    }
    ASSERT_TRUE(StopTrading());
    // Put back, or named: never an outside item renamed unseen.
    const std::string after = RunLinux("cd " + Quoted(outside.Path()) + " && ls && cat *");
    const std::string mine = RunLinux(root + "ls base/d && cat base/d/*");
    if (lefts.empty()) {
        EXPECT_EQ(done, 40);
        EXPECT_EQ(after, "b.txt\nc.txt.old\nv\nw\n");
        EXPECT_EQ(mine, at.substr(at.rfind('\\') + 1) + "\nours\n") << tries;
    }
    std::cout << tries << " tries, " << done << " renames, what could not be put back: " << lefts << after << mine;
}

// The folder items are made, deleted and looked up in traded with a link
// to an outside folder that holds items of the same names, over and over,
// as they run: under Wine an open that makes a file and a deletion through
// a handle go by the item's path, resolved again as they run (the deletion
// as the handle closes), and a lookup that misses opens the folders by
// their paths. What each step says holds: a file made lies in the folder
// itself, "done" is said only for an item gone from it, "missing" never for
// one that is there, and the outside folder stays as it was.
// A new folder below a base is made in the folder itself: once, and never
// where a link on the way leads.
TEST_F(Helpers, AFolderBelowIsMadeInTheFolderItselfOnly)
{
    TestSupport::ScratchFolder outside("helpers-made");
    const std::string base = P("base"), root = "cd " + Quoted(folder.Path()) + " && ";
    ASSERT_EQ(RunLinux(root + "rm -rf base && mkdir -p base/d && ln -s " + Quoted(outside.Path()) +
                       " base/l && echo ok"),
              "ok\n");
    std::string resolved;
    ASSERT_TRUE(File::GetResolvedPath(base.c_str(), &resolved));
    auto make = [&](const std::string& name, ItemIdentity* identity = nullptr) {
        const std::string path = P(name);
        return File::MakeFolderBelow({base.c_str(), resolved.c_str(), path.c_str(), nullptr, FileKind::Directory},
                                     identity);
    };
    ItemIdentity identity;
    EXPECT_EQ(make("base\\d\\new", &identity), ItemOutcome::done);
    EXPECT_TRUE(identity.value && identity.folder);
    EXPECT_EQ(RunLinux(root + "test -d base/d/new && echo made"), "made\n");
    EXPECT_EQ(make("base\\d\\new"), ItemOutcome::failed);
    EXPECT_EQ(make("base\\l\\new"), ItemOutcome::elsewhere);
    EXPECT_EQ(make("base\\l"), ItemOutcome::failed);
    EXPECT_EQ(RunLinux("ls -A " + Quoted(outside.Path()) + " | wc -l"), "0\n");
}

TEST_F(Helpers, CreationsDeletionsAndLookupsInAFolderTradedForALinkSayWhatTheyDid)
{
    TestSupport::ScratchFolder outside("helpers-traded");
    const std::string base = P("base"), root = "cd " + Quoted(folder.Path()) + " && ";
    constexpr int Items = 40;
    ASSERT_EQ(RunLinux(root + "rm -rf base alt && mkdir -p base/d alt && echo ours >base/d/kept.txt && "
                              "ln -s " + Quoted(outside.Path()) + " alt/d && cd " + Quoted(outside.Path()) +
                       " && for i in $(seq 1 " + std::to_string(Items) + "); do echo theirs >$i.temp; done && echo ok"),
              "ok\n");
    const std::string snapshot = "cd " + Quoted(outside.Path()) + " && stat -c %y . && ls | sort && cat *";
    const std::string theirs = RunLinux(snapshot);
    std::string resolved;
    ASSERT_TRUE(File::GetResolvedPath(base.c_str(), &resolved));
    ASSERT_TRUE(StartTrading());
    // Each made anew until it is: made in the folder itself, or not at all.
    std::vector<ItemIdentity> items(Items + 1);
    int made = 0;
    for (int i = 1; i <= Items; ++i) {
        const std::string path = P("base\\d\\" + std::to_string(i) + ".temp");
        for (int tries = 0; tries < 50 && !items[i].value; ++tries) {
            FileHandle* file = nullptr;
            if (!File::OpenWithoutLinks(base.c_str(), path.c_str(), FileOpen::Write | FileOpen::CreateNew, &file))
                continue;
            EXPECT_TRUE(File::GetOpenItemIdentity(file, &items[i]));
            File::Close(file);
            ++made;
        }
    }
    // Folders so too: made in the folder itself, or not at all.
    int folders = 0;
    for (int i = 1; i <= Items; ++i) {
        const std::string path = P("base\\d\\f" + std::to_string(i));
        const ItemBelow folder{base.c_str(), resolved.c_str(), path.c_str(), nullptr, FileKind::Directory};
        for (int tries = 0; tries < 50; ++tries) {
            ItemIdentity identity;
            const ItemOutcome outcome = File::MakeFolderBelow(folder, &identity);
            if (outcome == ItemOutcome::done) {
                EXPECT_TRUE(identity.value && identity.folder);
                ++folders;
                break;
            }
            EXPECT_NE(outcome, ItemOutcome::missing);
        }
    }
    const std::string kept = P("base\\d\\kept.txt");
    std::set<int> deleted;
    int missing = 0, keptMissing = 0;
    for (int i = 1; i <= Items; ++i) {
        const std::string path = P("base\\d\\" + std::to_string(i) + ".temp");
        for (int tries = 0; tries < 50 && items[i].value; ++tries) {
            ItemOutcome outcome = File::DeleteBelow({base.c_str(), resolved.c_str(), path.c_str(), &items[i]});
            keptMissing += File::GetItemBelow({base.c_str(), resolved.c_str(), kept.c_str()}, nullptr, nullptr) ==
                           ItemOutcome::missing;
            if (outcome == ItemOutcome::done)
                deleted.insert(i);
            missing += outcome == ItemOutcome::missing;
            if (outcome == ItemOutcome::done || outcome == ItemOutcome::missing)
                break;
        }
    }
    ASSERT_TRUE(StopTrading());
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(keptMissing, 0);
    std::string expected = "kept.txt\n";
    for (int i = 1; i <= Items; ++i)
        if (items[i].value && !deleted.count(i))
            expected += std::to_string(i) + ".temp\n";
    EXPECT_EQ(RunLinux(root + "ls base/d | grep -v '^f[0-9]*$' | sort -n"), expected);
    EXPECT_EQ(RunLinux(root + "find base/d -mindepth 1 -maxdepth 1 -type d -name 'f*' | wc -l"),
              std::to_string(folders) + "\n");
    EXPECT_EQ(RunLinux(snapshot), theirs);
    std::cout << made << " of " << Items << " made, " << folders << " folders made, " << deleted.size()
              << " deleted\n";
}

}  // namespace
