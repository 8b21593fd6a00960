// Manifests: line and field splitting, keywords, chains, the source and
// transport lookups, and what a hostile manifest may not do.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <sstream>

#include "System/File/Streaming/StreamingTestSupport.h"
#include "System/Time/Time.h"

using namespace Vardmoor;
using namespace Vardmoor::StreamTest;

namespace {

// The form in which the manifest's table keys a path, as NormalizePath writes it. The tests use it
// both for lookups and, given a folder, as the prefix its entries' keys share.
std::string Key(const std::string& path)
{
    char key[StreamingLimits::PathSize];
    Streaming::NormalizePath(path.c_str(), key);
    return key;
}

// Null when the table has no such key, which is how the tests see that a line was skipped. Keys
// hold the absolute path, so equal file names in differently named test folders do not collide in
// the shared table.
const FileManifestEntry* Entry(const std::string& path) { return FileManifest::FindEntry(Key(path).c_str()); }

TEST(Manifest, KeysMatchByPrefixWithoutCase)
{
    ListedFolder folder("keys");
    FileManifest* manifest = FileManifest::Get();
    // The manifest is one object for the whole process and keeps servers from earlier tests, so
    // the check below is on growth, not on an absolute count.
    size_t servers = manifest->servers.size();
    // Both "sources=" and "source=" add a server, which makes the two counted below;
    // "sourcemanifestX=" with nothing after it adds none and does not fail the load.
    ASSERT_TRUE(folder.Load("VERSION=7\r\nbgpreloadsleep=x=250\nsourcemanifestX=\nsources=http://one/\n\n\nsource=http://two/\n"));
    EXPECT_EQ(manifest->version, 7);
    // a=b=c: the key before the first '=', the value after the last.
    EXPECT_EQ(manifest->backgroundSleep, 250);
    ASSERT_EQ(manifest->servers.size(), servers + 2);
    // The 250 loaded above would otherwise stay in the shared manifest for the tests that follow.
    manifest->backgroundSleep = 100;
}

TEST(Manifest, EntryFieldsNeedTheirSeparators)
{
    ListedFolder folder("fields");
    // Fields are name, size, tag and flags. The flags may end with the line (a.bin reads 2), but
    // the tag may not (b.bin loses it). A fifth field, as in d.bin, changes nothing.
    ASSERT_TRUE(folder.Load("a.bin;1000;tag;2\nb.bin;1000;tag\nc.bin;;;1000;;;t;;;5\nd.bin;77;tag;9;extra;\n"));
    struct Case {
        const char* name;
        int64_t size;
        const char* tag;
        uint32_t flags;
    } cases[] = {
        {"a.bin", 1000, "tag", 2},
        {"b.bin", 1000, "", 0},  // the tag has no separator after it
        {"c.bin", 1000, "t", 5}, // runs of ';' are one separator
        {"d.bin", 77, "tag", 9},
    };
    for (const Case& c : cases) {
        const FileManifestEntry* entry = Entry(folder / c.name);
        ASSERT_NE(entry, nullptr) << c.name;
        EXPECT_EQ(entry->name, c.name);
        EXPECT_EQ(entry->size, c.size) << c.name;
        EXPECT_EQ(entry->tag, c.tag) << c.name;
        EXPECT_EQ(entry->flags, c.flags) << c.name;
        EXPECT_EQ(std::string(entry->absolutePath), folder / c.name);
    }
    // A later entry for the same key replaces the first.
    ASSERT_TRUE(folder.Load("A.BIN;5;new;1\n"));
    // "A.BIN" and "a.bin" normalize to one key, so the lookup that gave 1000 before now gives 5.
    EXPECT_EQ(Entry(folder / "a.bin")->size, 5);
    EXPECT_EQ(Entry(folder / "a.bin")->tag, "new");
}

TEST(Manifest, SizeZeroEntriesAreFoldersAndExist)
{
    ListedFolder folder("zero");
    // The load alone has to make the folder: nothing opens or fetches the entry before the check.
    // The manifest writes '/', the check looks for the same folder with '\'.
    ASSERT_TRUE(folder.Load("sub/deeper;0;;\n"));
    EXPECT_TRUE(TestSupport::IsFolder(folder / "sub\\deeper"));
}

TEST(Manifest, KeysAreAbsoluteLowerCaseWithBackslashes)
{
    ListedFolder folder("KeyCase");
    std::string upper = folder.Path() + "Sub/FILE.Bin";
    std::string key = Key(upper);
    EXPECT_EQ(key.find('/'), std::string::npos);
    // Two spellings that differ in case and in separator must give one key, or an entry would be
    // missed when a caller spells its path differently.
    EXPECT_EQ(key, Key(folder.Path() + "sub\\file.bin"));
    for (char c : key)
        EXPECT_FALSE(c >= 'A' && c <= 'Z') << key;
}

TEST(Manifest, ChainedManifestReplacesTheRest)
{
    ListedFolder folder("chain");
    ASSERT_TRUE(TestSupport::WriteBytes(folder / "next.txt", "chained.bin;3;;\n"));
    // one.bin and two.bin stand before the "manifest=" line and keep their entries. three.bin
    // stands after it and is not reached, as reading goes on in next.txt instead.
    ASSERT_TRUE(folder.Load("one.bin;1;;\ntwo.bin;2;;\nmanifest=next.txt\nthree.bin;3;;\n"));
    EXPECT_NE(Entry(folder / "one.bin"), nullptr);
    EXPECT_NE(Entry(folder / "two.bin"), nullptr);
    EXPECT_NE(Entry(folder / "chained.bin"), nullptr);
    EXPECT_EQ(Entry(folder / "three.bin"), nullptr);
}

TEST(Manifest, ChainsThatRepeatOrGoDeepFail)
{
    ListedFolder folder("loops");
    ASSERT_TRUE(TestSupport::WriteBytes(folder / "self.txt", "x.bin;1;;\nmanifest=self.txt\n"));
    // m0.txt names m1.txt and so on up to m9.txt, which names m10.txt, the one with an entry. From
    // m0 that is eleven manifests in a row, from m3 (3 to 10) it is eight.
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(TestSupport::WriteBytes(folder / ("m" + std::to_string(i) + ".txt"),
                                            "manifest=m" + std::to_string(i + 1) + ".txt\n"));
    ASSERT_TRUE(TestSupport::WriteBytes(folder / "m10.txt", "deep.bin;1;;\n"));
    char saved[File::PathBufferSize];
    ASSERT_TRUE(File::GetWorkingDirectory(saved));
    // The manifests below are passed and chained by bare name, so they are found only while the
    // working directory is the test folder.
    ASSERT_TRUE(File::SetWorkingDirectory(folder.Path().c_str()));
    Debug::ClearErrorChain();
    EXPECT_FALSE(FileManifest::Initialize("self.txt"));
    EXPECT_TRUE(HasMessage("FileManifest - Manifest chain repeats a manifest"));
    // Cleared between the two loads, so that the message looked for next can come only from the
    // second one.
    Debug::ClearErrorChain();
    EXPECT_FALSE(FileManifest::Initialize("m0.txt"));
    EXPECT_TRUE(HasMessage("FileManifest - Manifest chain too deep"));
    // Eight in a row still load.
    EXPECT_TRUE(FileManifest::Initialize("m3.txt"));
    File::SetWorkingDirectory(saved);
    // The key was made absolute at load time, so the entry is still found after the working
    // directory has changed back.
    EXPECT_NE(Entry(folder / "deep.bin"), nullptr);
}

TEST(Manifest, NamedManifestsAreReadOnceAndCounted)
{
    ListedFolder folder("named");
    ASSERT_TRUE(TestSupport::WriteBytes(TestSupport::DataPath("www\\named-s.txt"), "version=1\n"));
    ASSERT_TRUE(TestSupport::WriteBytes(TestSupport::DataPath("www\\named-t.txt"), "version=1\n"));
    std::string text;
    // A thousand lines, but just two different addresses: the server must see two requests, and
    // the repeats must not use up the limit on manifests tested below.
    for (int i = 0; i < 500; ++i)
        text += "sourcemanifest=" + Base("lighttpd") + "/named-s.txt\ntransportmanifest=" + Base("lighttpd") +
                "/named-t.txt\n";
    // Opened right before the load, so that its new lines are that load's requests.
    ServerLog log("access.log");
    ASSERT_TRUE(folder.Load(text));
    EXPECT_EQ(log.NewLines().size(), 2u);
    // One load reads a bounded number of them.
    text.clear();
    // Forty different names, unlike the repeats above, so here it is the number of manifests read
    // that passes the limit.
    for (int i = 0; i < 40; ++i) {
        std::string name = "s" + std::to_string(i) + ".txt";
        ASSERT_TRUE(TestSupport::WriteBytes(folder / name, "version=1\n"));
        text += "sourcemanifest=" + name + "\n";
    }
    Debug::ClearErrorChain();
    EXPECT_FALSE(folder.Load(text));
    EXPECT_TRUE(HasMessage("FileManifest - Too many manifests"));
    // The next load starts its own count.
    EXPECT_TRUE(folder.Load("sourcemanifest=s1.txt\n"));
}

TEST(Manifest, SourceUrlsAndServers)
{
    ListedFolder folder("sources");
    ASSERT_TRUE(TestSupport::WriteBytes(folder / "s.txt", "version=3\nsource=http://mirror/\nData/a.zvk;http://cdn/base/\n"));
    ASSERT_TRUE(folder.Load("sourcemanifest=s.txt\nData/a.zvk;10;;\nb.zvk;10;;\n"));
    EXPECT_EQ(Streaming::ResolveSourceUrl(Key(folder / "Data\\a.zvk").c_str()), "http://cdn/base/Data/a.zvk");
    // Without an entry of its own: a server, then the name as written.
    std::string url = Streaming::ResolveSourceUrl(Key(folder / "b.zvk").c_str());
    // Other tests add servers to the same list, so which one is picked is not fixed; only the
    // scheme and the name at the end are checked.
    EXPECT_EQ(url.substr(url.size() - 5), "b.zvk");
    EXPECT_EQ(url.rfind("http://", 0), 0u);
}

TEST(Manifest, TransportRecordsByTheLastTwoOrThreeComponents)
{
    ListedFolder folder("records");
    ASSERT_TRUE(TestSupport::WriteBytes(folder / "t.txt", "Data/x.zvk;16384;0;\nbase/Data/y.zvk;100;1000;9;\nsolo;5;0;\n"));
    ASSERT_TRUE(Transport::Initialize((folder / "t.txt").c_str()));
    // A record matches by its full name. ".../other/Data/y.zvk" fails because the record has three
    // components and "other" is not "base"; "a/solo" fails because a one-component record matches
    // only a URL that is nothing more.
    struct Case {
        const char* url;
        const char* name;  // null: no record
    } cases[] = {
        {"http://h/base/Data/x.zvk", "Data/x.zvk"},
        {"http://h/base/Data/y.zvk", "base/Data/y.zvk"},
        {"http://h/other/Data/y.zvk", nullptr},
        {"solo", "solo"},
        {"a/solo", nullptr},
        {"http://h/data/x.zvk", nullptr},  // names are compared with their case
    };
    for (const Case& c : cases) {
        const TransportRecord* record = Transport::FindRecord(c.url);
        if (!c.name) {
            EXPECT_EQ(record, nullptr) << c.url;
            continue;
        }
        ASSERT_NE(record, nullptr) << c.url;
        EXPECT_EQ(record->name, c.name);
    }
    // Of "100;1000", the first number is the block size and the second the split size.
    EXPECT_EQ(Transport::FindRecord("http://h/base/Data/y.zvk")->blockSize, 100u);
    EXPECT_EQ(Transport::FindRecord("http://h/base/Data/y.zvk")->splitSize, 1000u);
}

TEST(Manifest, HttpManifestsLoadAndFailWithTheirStatus)
{
    ListedFolder folder("remote");
    std::string body = "remote.bin;12;;\n";
    ASSERT_TRUE(TestSupport::WriteBytes(TestSupport::DataPath("www\\m1.txt"), body));
    char saved[File::PathBufferSize];
    ASSERT_TRUE(File::GetWorkingDirectory(saved));
    // Entries of a manifest read over HTTP are placed under the working directory, which is why
    // remote.bin is looked up in this folder at the end.
    ASSERT_TRUE(File::SetWorkingDirectory(folder.Path().c_str()));
    EXPECT_TRUE(FileManifest::Initialize((Base("lighttpd") + "/m1.txt").c_str()));
    Debug::ClearErrorChain();
    std::string missing = Base("lighttpd") + "/none.txt";
    EXPECT_FALSE(FileManifest::Initialize(missing.c_str()));
    // Copied now, since the next failing load reports errors of its own. They are checked after
    // the working directory is restored, because a failed ASSERT leaves the test at once.
    std::vector<std::string> messages = ErrorMessages();
    uint32_t status = Debug::GetErrorChain()->code;
    // A body past the cap ends the load at the first answer.
    ServerLog log("access.log");
    EXPECT_FALSE(FileManifest::Initialize((Base("lighttpd") + "/huge.txt").c_str()));
    // A second line would mean that the download was tried again.
    EXPECT_EQ(log.NewLines().size(), 1u);
    File::SetWorkingDirectory(saved);
    EXPECT_NE(Entry(folder / "remote.bin"), nullptr);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages[0], "FileManifest::ReadIndirectFile - DownloadURL failed - " + missing);
    EXPECT_EQ(status, uint32_t(URL::DownloadNotFound));
}

// ---- Outside input ---------------------------------------------------------------------

// Everything under the folder's parent, as find lists it.
std::string TreeOf(const std::string& folder) { return TestSupport::RunLinux("cd " + TestSupport::Quoted(folder) + "/.. && find . | sort"); }

TEST(Manifest, HostileEntryPathsAreSkipped)
{
    ListedFolder folder("hostile");
    // Taken before any load, as a size-0 entry makes a folder while loading: a path that got past
    // the checks with size 0 would show up as a difference.
    std::string before = TreeOf(folder.Path());
    const char* lines[] = {
        "..\\..\\x;5;t;0", "../y;0;;", "C:\\x;0;;", "C:x;0;;", "a:b;5;;", "CON;5;;", "sub/nul.txt;5;;",
        "Com1.dat;5;;",   "lpt9;0;;", "\\\\server\\share\\z;0;;", "\\rooted;0;;", "/rooted;0;;", ";5;;",
        "a/../../w;0;;",
    };
    // One load per line, so each line must report its own error. The load itself still succeeds: a
    // bad entry is skipped and does not fail the manifest.
    for (const char* line : lines) {
        Debug::ClearErrorChain();
        ASSERT_TRUE(folder.Load(std::string(line) + "\n")) << line;
        EXPECT_FALSE(ErrorMessages().empty()) << line;
    }
    std::string longName(300, 'n');
    ASSERT_TRUE(folder.Load(longName + ";0;;\n"));
    // 1099511627776 is 2^40. A size too large or below zero drops the entry but not the load.
    ASSERT_TRUE(folder.Load("huge.bin;1099511627776;;\nneg.bin;-5;;\n"));
    EXPECT_EQ(Entry(folder / "huge.bin"), nullptr);
    EXPECT_EQ(Entry(folder / "neg.bin"), nullptr);
    // Compared before the valid lines are loaded, since "sub/dir" adds a folder of its own.
    EXPECT_EQ(TreeOf(folder.Path()), before);
    // The tree covers just the folder's parent, so places at the drive's root have to be checked
    // by name.
    for (const char* made : {"C:\\x", "C:\\rooted"})
        EXPECT_FALSE(TestSupport::Exists(made)) << made;
    EXPECT_FALSE(TestSupport::Exists(folder.Path() + "..\\..\\y"));
    // The checks do not refuse what is fine.
    ASSERT_TRUE(folder.Load("consul.bin;5;;\nsub/ok.bin;5;;\nsub/dir;0;;\n"));
    // "consul" merely begins like the device name "con". Device names must match as a whole,
    // though case and extension do not hide them, as "Com1.dat" above shows.
    EXPECT_NE(Entry(folder / "consul.bin"), nullptr);
    EXPECT_NE(Entry(folder / "sub\\ok.bin"), nullptr);
    EXPECT_TRUE(TestSupport::IsFolder(folder / "sub\\dir"));
}

TEST(Manifest, TooManyEntriesFailTheLoad)
{
    ListedFolder folder("many");
    std::string text;
    for (int i = 0; i < 300000; ++i)
        text += "f" + std::to_string(i) + ";1;;\n";
    Debug::ClearErrorChain();
    EXPECT_FALSE(folder.Load(text));
    EXPECT_TRUE(HasMessage("Manifests - Too many entries"));
    // Leave the table as small as it was for the other tests.
    FileManifest* manifest = FileManifest::Get();
    std::string prefix = Key(folder.Path());
    // Keys that begin with this folder's prefix are this test's. erase returns the next iterator,
    // as the erased one may not be advanced.
    for (auto it = manifest->entries.begin(); it != manifest->entries.end();)
        it = it->first.rfind(prefix, 0) == 0 ? manifest->entries.erase(it) : std::next(it);
}

TEST(Manifest, MutatedManifestsStayInsideTheLoadFolder)
{
    ListedFolder folder("mutated");
    std::string before = TreeOf(folder.Path());
    // Entries left by earlier tests lie in other folders, so only keys that appear after this
    // point are judged.
    std::set<std::string> known;
    for (const auto& [key, entry] : FileManifest::Get()->entries)
        known.insert(key);
    const char* pieces[] = {"=", ";", "\r", "\n", "..", "\\", "/", "C:", "a", "sub", "0", "5", "-1",
                            "99999999999999", "manifest", "source", "version", "con", ".part", "é", " "};
    // A fixed seed gives the same 600 texts on every run, so a failure can be repeated.
    std::mt19937 random(20261219);
    for (int run = 0; run < 600; ++run) {
        std::string text;
        int count = int(random() % 40);
        for (int i = 0; i < count; ++i)
            text += pieces[random() % (sizeof pieces / sizeof pieces[0])];
        // Chains only to files that do not exist: every line is this text's.
        uint64_t started = Time::GetTickMilliseconds();
        // The result is not checked, as a random text may be refused or accepted; what counts is
        // the time taken and what the load leaves behind.
        folder.Load(text);
        EXPECT_LT(Time::GetTickMilliseconds() - started, 10000u) << text;
    }
    std::string prefix = Key(folder.Path());
    for (const auto& [key, entry] : FileManifest::Get()->entries)
        if (!known.count(key)) {
            EXPECT_EQ(key.rfind(prefix, 0), 0u) << key;
        }
    // Only folders of size-0 entries may appear, and only inside the folder.
    std::string after = TreeOf(folder.Path());
    std::istringstream lines(after);
    // getline drops the newline. It is put back for the search, so that a new "./a" is not taken
    // for the start of an old "./ab".
    for (std::string line; std::getline(lines, line);)
        if (before.find(line + "\n") == std::string::npos) {
            EXPECT_EQ(line.rfind("./mutated", 0), 0u) << line;
        }
}

}  // namespace
