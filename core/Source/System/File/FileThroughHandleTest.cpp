// Reading and renaming under a folder others may change, through the handle
// checked: a second name is read, a link never; a rename moves only the file
// itself, of one name, within its folder, and replaces a link or a second
// name at its new name as a name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "System/File/File.h"
#include "System/File/FileLocal.h"
#include "TestSupport/TestSupport.h"

using namespace Vardmoor;
using TestSupport::Quoted;
using TestSupport::RunLinux;

namespace {

using Call = FileLocal::OptionalCall;

// Each round reads one of the calls that Windows XP lacks as missing, so that
// its fallback serves the same checks.
struct Round {
    const char* name;
    std::vector<Call> missing;
};
const Round Rounds[] = {
    {"every call there", {}},
    {"no final paths", {Call::GetFinalPathNameByHandleW}},
};

struct Forgone {
    explicit Forgone(const Round& round) : round(round)
    {
        for (Call call : round.missing)
            FileLocal::ForgoOptionalCall(call, true);
    }
    ~Forgone()
    {
        for (Call call : round.missing)
            FileLocal::ForgoOptionalCall(call, false);
    }
    const Round& round;
};

bool FinalPaths() { return FileLocal::FindOptionalCall(Call::GetFinalPathNameByHandleW) != nullptr; }

class ThroughHandle : public testing::Test {
protected:
    // base/ holds own.txt, hard.txt (a second name of the victim outside),
    // filelink.txt (a link to the victim) and folderlink (a link to the
    // folder outside).
    void Make()
    {
        ASSERT_EQ(RunLinux("cd " + Quoted(folder_.Path()) + " && rm -rf base && mkdir -p base/sub && " +
                           "echo own >base/own.txt && echo victim >" + Quoted(Victim()) + " && ln " + Quoted(Victim()) +
                           " base/hard.txt && ln -s " + Quoted(Victim()) + " base/filelink.txt && ln -s " +
                           Quoted(outside_.Path()) + " base/folderlink && echo ok"),
                  "ok\n");
    }
    std::string P(const std::string& name) const { return folder_ / name; }
    std::string Victim() const { return outside_ / "victim.txt"; }
    // What lies outside: its names, the victim's bytes and its count of names.
    std::string Outside() const
    {
        return RunLinux("cd " + Quoted(outside_.Path()) + " && ls && cat victim.txt && stat -c %h victim.txt");
    }

    TestSupport::ScratchFolder folder_{"through-handle"};
    TestSupport::ScratchFolder outside_{"through-handle-outside"};
};

TEST_F(ThroughHandle, ReadsASecondNameButNeverThroughALink)
{
    const struct {
        const char* path;
        const char* bytes;  // null: refused
        bool fileLink = false;  // told by the final path alone: no system before Vista makes one
    } cases[] = {
        {"base\\own.txt", "own\n"},
        {"base\\hard.txt", "victim\n"},
        {"base\\filelink.txt", nullptr, true},
        {"base\\folderlink\\victim.txt", nullptr},
        {"base\\missing.txt", nullptr},
        {"own.txt", nullptr},  // not below the base
    };
    for (const Round& round : Rounds) {
        SCOPED_TRACE(round.name);
        Forgone forgone(round);
        Make();
        ASSERT_TRUE(TestSupport::WriteBytes(P("own.txt"), "beside"));
        for (const auto& c : cases) {
            if (c.fileLink && !FinalPaths())
                continue;
            SCOPED_TRACE(c.path);
            FileHandle* file = nullptr;
            EXPECT_EQ(File::OpenToReadWithoutLinks(P("base").c_str(), P(c.path).c_str(), &file), c.bytes != nullptr);
            if (!file)
                continue;
            char buffer[16] = {};
            uint32_t count = sizeof buffer;
            EXPECT_TRUE(File::ReadAt(file, buffer, &count, 0));
            EXPECT_EQ(std::string(buffer, count), c.bytes);
            EXPECT_FALSE(File::WriteByValue(file, "x", 1));
            File::Close(file);
        }
        EXPECT_EQ(Outside(), "victim.txt\nvictim\n2\n");
    }
}

TEST_F(ThroughHandle, RenamesOnlyTheFileItselfAndReplacesANameAsAName)
{
    const struct {
        const char* name;
        const char* source;
        const char* destination;
        bool renamed;
        const char* outside;  // what lies outside afterwards
        bool fileLink = false;
    } cases[] = {
        {"to a new name", "base\\own.txt", "base\\new.txt", true, "victim.txt\nvictim\n2\n"},
        {"over a file", "base\\own.txt", "base\\old.txt", true, "victim.txt\nvictim\n2\n"},
        {"over a second name", "base\\own.txt", "base\\hard.txt", true, "victim.txt\nvictim\n1\n"},
        {"over a link", "base\\own.txt", "base\\filelink.txt", true, "victim.txt\nvictim\n2\n", true},
        {"a second name", "base\\hard.txt", "base\\taken.txt", false, "victim.txt\nvictim\n2\n"},
        {"a link", "base\\filelink.txt", "base\\taken.txt", false, "victim.txt\nvictim\n2\n", true},
        {"into another folder", "base\\own.txt", "base\\sub\\own.txt", false, "victim.txt\nvictim\n2\n"},
        {"into a linked folder", "base\\own.txt", "base\\folderlink\\own.txt", false, "victim.txt\nvictim\n2\n"},
        {"out of the base", "base\\own.txt", "own.txt", false, "victim.txt\nvictim\n2\n"},
    };
    for (const Round& round : Rounds) {
        SCOPED_TRACE(round.name);
        Forgone forgone(round);
        for (const auto& c : cases) {
            if (c.fileLink && !FinalPaths())
                continue;
            SCOPED_TRACE(c.name);
            Make();
            RunLinux("rm -f " + Quoted(P("own.txt")));
            ASSERT_TRUE(TestSupport::WriteBytes(P("base\\old.txt"), "old"));
            const std::string before = TestSupport::ReadBytes(P(c.source));
            EXPECT_EQ(File::ReplaceWithoutLinks(P("base").c_str(), P(c.source).c_str(), P(c.destination).c_str()),
                      c.renamed);
            EXPECT_EQ(TestSupport::Exists(P(c.source)), !c.renamed);
            if (c.renamed) {
                EXPECT_EQ(RunLinux("cat " + Quoted(P(c.destination)) + " && stat -c %h%F " + Quoted(P(c.destination))),
                          before + "1regular file\n");
            }
            EXPECT_EQ(Outside(), c.outside);
        }
    }
}

}  // namespace
