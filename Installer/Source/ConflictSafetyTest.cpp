// What keeps the install on the items it means: keys compared as the file
// system compares names, names it would read as others refused, links below
// a location folder refused when planned and when swapped in before the
// commit, script paths that leave their folder, paths of many parts and
// scripts of many passes.
#include <gtest/gtest.h>

#include <windows.h>

#include <functional>
#include <map>
#include <string>

#include "App/InstallerState.h"
#include "ConflictManager.h"
#include "FileListParser.h"
#include "FileOperation.h"
#include "InstallerStrings.h"
#include "TestSupport/TestSupport.h"

using namespace Vardmoor;
using TestSupport::MakeFolders;
using TestSupport::Quoted;
using TestSupport::RunLinux;
using TestSupport::WriteBytes;

namespace {

bool EndsWith(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

class ConflictSafety : public ::testing::Test {
protected:
    void SetUp() override { g_installerState.Reset(); }
    void TearDown() override { g_installerState.Reset(); }
    std::string P(const std::string& name) const { return folder_ / name; }
    // A link at the path (Windows form) to the folder or file, made on the
    // Linux side.
    static void Link(const std::string& target, const std::string& at)
    {
        ASSERT_TRUE(TestSupport::MakeLinuxLink(target, at)) << at;
    }
    // What lies outside: every name and its bytes.
    std::string Outside() const
    {
        return RunLinux("cd " + Quoted(outside_.Path()) + " && for f in $(find . | sort); do echo \"$f\"; "
                        "[ -f \"$f\" ] && cat \"$f\" && echo; done");
    }

    TestSupport::ScratchFolder folder_{"conflict_safety"};
    TestSupport::ScratchFolder outside_{"conflict_safety_outside"};
    ConflictManager cm;
};

// ---- Keys ----------------------------------------------------------------------------------

TEST_F(ConflictSafety, SpellingsOfOneItemAreOneKey)
{
    struct Case {
        const char* first;
        const char* second;
        bool one;
    } cases[] = {
        {"Data\\CAFÉ.TXT", "data/café.txt", true},
        {"ΑΡΧΕΙΑ\\ΧΑΡΤΗΣ.dat", "αρχεια\\χαρτησ.DAT", true},
        {"ДАННЫЕ\\КАРТА.dat", "данные/карта.dat", true},
        {"Dir\\\\x.txt", "Dir\\x.txt", true},
        {"Dir\\\\\\sub//x", "DIR\\sub\\X", true},
        {"STRASSE.txt", "straße.txt", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.second);
        cm.Reset();
        ASSERT_EQ(cm.AddFile(1, P(c.first), nullptr, ReplaceConflictResolution, false).severity,
                  InstallResult::SUCCESS);
        size_t count = cm.GetObjects().size();
        EXPECT_EQ(cm.AddFile(1, P(c.second), nullptr, ReplaceConflictResolution, false).severity,
                  InstallResult::SUCCESS);
        EXPECT_EQ(cm.GetObjects().size() == count, c.one);
        EXPECT_EQ(cm.FindObject(P(c.first)) == cm.FindObject(P(c.second)), c.one);
    }
}

TEST_F(ConflictSafety, NamesTheFileSystemReadsAsOthersAreRefusedBeforeAnythingIsRegistered)
{
    struct Case {
        const char* name;
        const char* why;  // "alias", "device" or "" for a name taken as it is
    } cases[] = {
        {"x.", "alias"},          {"x ", "alias"},           {"x.txt::$DATA", "alias"}, {"a:b", "alias"},
        {"Data\\.\\x", "alias"},  {"Data\\..\\x", "alias"},  {"Data.\\x", "alias"},     {"...", "alias"},
        {"NUL", "device"},        {"nul.txt", "device"},     {"Com1 .log", "device"},   {"LPT9", "device"},
        {"CON\\x", "device"},     {"aux.tar.gz", "device"},  {"COM¹", "device"},
        {"CONSOLE.txt", ""},      {"COM10", ""},             {"nul-x.txt", ""},         {".profile", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = P(c.name);
        for (bool add : {true, false}) {
            cm.Reset();
            InstallResult r = add ? cm.AddFile(1, path, nullptr, ReplaceConflictResolution, false)
                                  : cm.DeleteFile(1, path);
            if (*c.why) {
                EXPECT_EQ(r.severity, InstallResult::ERROR);
                EXPECT_NE(r.message.find("\"" + path + "\""), std::string::npos) << r.message;
                EXPECT_TRUE(EndsWith(r.message, std::string(add ? "AddFile/" : "DeleteFile/") + c.why + ")"))
                    << r.message;
                EXPECT_TRUE(cm.GetObjects().empty());
            } else {
                EXPECT_LE(r.severity, InstallResult::WARNING) << r.message;
            }
        }
    }
    cm.Reset();
    EXPECT_EQ(cm.AddFolder(1, P("x."), nullptr, ReplaceConflictResolution, false).severity, InstallResult::ERROR);
    EXPECT_EQ(cm.DeleteFolder(1, P("PRN")).severity, InstallResult::ERROR);
    EXPECT_TRUE(cm.GetObjects().empty());
}

// One level of calls per part of a path would overflow the stack of a
// thread (here one of 256 KiB) long before the end of such a path; a request
// refuses it before it registers anything.
TEST_F(ConflictSafety, APathOfManyPartsNeitherOverflowsNorRegisters)
{
    std::string deep = P("");
    for (int i = 0; i < 4000; ++i)
        deep += "d\\";
    deep += "x.txt";
    EXPECT_EQ(cm.AddFile(1, deep, nullptr, ReplaceConflictResolution, false).message, "<PathTooLong>");
    EXPECT_EQ(cm.DeleteFile(1, deep).message, "<PathTooLong>");
    EXPECT_TRUE(cm.GetObjects().empty());
    struct Query {
        ConflictManager* cm;
        const std::string* path;
        ObjectKind kind = ObjectKind::file;
        static DWORD WINAPI Run(void* argument)
        {
            auto* query = static_cast<Query*>(argument);
            query->kind = query->cm->GetObjectKindBefore(1, *query->path);
            return 0;
        }
    } query{&cm, &deep};
    HANDLE thread = CreateThread(nullptr, 256 * 1024, Query::Run, &query, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    ASSERT_NE(thread, nullptr);
    ASSERT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeThread(thread, &code);
    CloseHandle(thread);
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(query.kind, ObjectKind::none);
    EXPECT_GT(cm.GetObjects().size(), 4000u);
    EXPECT_EQ(cm.FindObject(deep)->parent, cm.FindObject(deep.substr(0, deep.size() - 6)));
}

// ---- Links ---------------------------------------------------------------------------------

TEST_F(ConflictSafety, ALinkBelowTheDestinationRefusesEveryRequestThroughIt)
{
    MakeFolders(P("Dest\\Own"));
    WriteBytes(outside_ / "victim.txt", "victim");
    MakeFolders(outside_ / "sub");
    Link(outside_.Path(), P("Dest\\Data"));
    g_installerState.destination = P("Dest\\");
    std::string data = P("Dest\\Data");
    struct Case {
        std::function<InstallResult()> request;
        const char* method;
    } cases[] = {
        {[&] { return cm.AddFile(1, data + "\\victim.txt", nullptr, ReplaceConflictResolution, false); }, "AddFile"},
        {[&] { return cm.AddFile(1, data + "\\new\\x.txt", nullptr, ReplaceConflictResolution, false); }, "AddFile"},
        {[&] { return cm.AddFolder(1, data + "\\sub", nullptr, ReplaceConflictResolution, false); }, "AddFolder"},
        {[&] { return cm.DeleteFile(1, data + "\\victim.txt"); }, "DeleteFile"},
        {[&] { return cm.DeleteFolder(1, data + "\\sub"); }, "DeleteFolder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        cm.Reset();
        InstallResult r = c.request();
        EXPECT_EQ(r.severity, InstallResult::ERROR);
        EXPECT_NE(r.message.find("the link \"" + data + "\""), std::string::npos) << r.message;
        EXPECT_TRUE(EndsWith(r.message, std::string("(ConflictManager::") + c.method + "/link)")) << r.message;
    }
    // The link itself is one item, and what it points at is never read.
    cm.Reset();
    EXPECT_EQ(cm.DeleteFolder(1, data).severity, InstallResult::SUCCESS);
    EXPECT_EQ(cm.FindObject(data + "\\victim.txt"), nullptr);
    EXPECT_EQ(cm.AddFile(1, P("Dest\\Own\\x.txt"), nullptr, ReplaceConflictResolution, false).severity,
              InstallResult::SUCCESS);

    // A link above the location folder is the system's or the user's own
    // choice of where the destination lies: followed.
    MakeFolders(P("Real\\Game"));
    Link(P("Real"), P("Via"));
    g_installerState.destination = P("Via\\Game\\");
    cm.Reset();
    EXPECT_EQ(cm.AddFile(1, P("Via\\Game\\Data\\x.txt"), nullptr, ReplaceConflictResolution, false).severity,
              InstallResult::SUCCESS);
}

// The uninstall, target or source folder named below the destination, and
// traded for a link to another product's folder: a folder of the
// destination, so the link is refused as any link below it, also when the
// folder was noted before the destination was. One outside the destination
// is a location of its own, reached through a link as the destination is.
TEST_F(ConflictSafety, ALocationFolderBelowTheDestinationIsNeverFollowedAsALink)
{
    MakeFolders(P("Dest"));
    WriteBytes(outside_ / "Uninstall.xml", "other's");
    const std::string before = Outside();
    const std::string linked = P("Dest\\Uninstall");
    Link(outside_.Path(), linked);
    const struct {
        const char* name;
        std::string* folder;
    } locations[] = {{"uninstall", &g_installerState.uninstallFolder},
                     {"target", &g_installerState.targetPath},
                     {"source", &g_installerState.sourcePath}};
    for (const auto& location : locations) {
        for (bool destinationFirst : {true, false}) {
            SCOPED_TRACE(testing::Message() << location.name << (destinationFirst ? "" : ", noted first"));
            cm.Reset();
            g_installerState.destination = destinationFirst ? P("Dest\\") : "";
            *location.folder = linked + "\\";
            if (!destinationFirst) {
                EXPECT_FALSE(cm.AddFile(1, P("Dest\\Own.txt"), nullptr, ReplaceConflictResolution, false).IsFailure());
                g_installerState.destination = P("Dest\\");
            }
            InstallResult r = cm.AddFile(1, linked + "\\Uninstall.xml", nullptr, ReplaceConflictResolution, false);
            EXPECT_EQ(r.severity, InstallResult::ERROR);
            EXPECT_NE(r.message.find("the link \"" + linked + "\""), std::string::npos) << r.message;
            location.folder->clear();
        }
    }
    EXPECT_EQ(Outside(), before);

    Link(outside_.Path(), P("Elsewhere"));
    g_installerState.uninstallFolder = P("Elsewhere\\");
    cm.Reset();
    EXPECT_EQ(cm.AddFile(1, P("Elsewhere\\Uninstall.xml"), nullptr, ReplaceConflictResolution, false).severity,
              InstallResult::SUCCESS);
}

// A lookup of an 8.3 name finds the entry of its long name: planned as a
// key of its own, the item would be two, and the commit would meet one. The
// request is refused at once, naming both, for the item and for a folder on
// the way; the long names plan as ever, as does a name with a '~' of its own.
TEST_F(ConflictSafety, AShortNameOfAnotherItemIsRefusedNamingBoth)
{
    MakeFolders(P("Dest\\Data\\Sound Effects"));
    WriteBytes(P("Dest\\Data\\A Long File Name.txt"), "long");
    WriteBytes(P("Dest\\Data\\Sound Effects\\x.wav"), "x");
    WriteBytes(P("Dest\\Data\\own~1.txt"), "own");
    // The short names the system gave them.
    std::map<std::string, std::string> shortOf;
    File::Enumerate(P("Dest\\Data").c_str(), &shortOf, [](FileEntry* entry) {
        (*static_cast<std::map<std::string, std::string>*>(entry->userArgument))[entry->name] =
            entry->shortName ? entry->shortName : "";
        return true;
    }, false);
    const std::string file = shortOf["A Long File Name.txt"], folder = shortOf["Sound Effects"];
    ASSERT_NE(file.find('~'), std::string::npos) << file;
    ASSERT_NE(folder.find('~'), std::string::npos) << folder;
    g_installerState.destination = P("Dest\\");
    const std::string data = P("Dest\\Data\\");
    struct Case {
        std::function<InstallResult()> request;
        const char* method;
        std::string alias, own;  // the names the refusal gives, or none
    } cases[] = {
        {[&] { return cm.AddFile(1, data + file, nullptr, ReplaceConflictResolution, false); }, "AddFile",
         data + file, data + "A Long File Name.txt"},
        {[&] { return cm.DeleteFile(1, data + file); }, "DeleteFile", data + file, data + "A Long File Name.txt"},
        {[&] { return cm.AddFile(1, data + folder + "\\x.wav", nullptr, ReplaceConflictResolution, false); },
         "AddFile", data + folder, data + "Sound Effects"},
        {[&] { return cm.DeleteFolder(1, data + folder); }, "DeleteFolder", data + folder, data + "Sound Effects"},
        {[&] { return cm.AddFile(1, data + "A Long File Name.txt", nullptr, ReplaceConflictResolution, false); },
         "AddFile", "", ""},
        {[&] { return cm.AddFile(1, data + "own~1.txt", nullptr, ReplaceConflictResolution, false); }, "AddFile", "",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + (" " + c.alias));
        cm.Reset();
        InstallResult r = c.request();
        if (c.alias.empty()) {
            EXPECT_FALSE(r.IsFailure()) << r.message;
            continue;
        }
        EXPECT_EQ(r.severity, InstallResult::ERROR);
        EXPECT_NE(r.message.find("\"" + c.alias + "\" is the short name of \"" + c.own + "\""), std::string::npos)
            << r.message;
        EXPECT_TRUE(EndsWith(r.message, std::string("(ConflictManager::") + c.method + "/short name)")) << r.message;
    }
}

// Planned over real folders, then the user swaps a folder of the
// destination for a link to a folder outside, whose files carry the
// product's names: at no step is anything outside touched.
TEST_F(ConflictSafety, ALinkSwappedInAfterPlanningIsNeverFollowed)
{
    enum Plan { replace, remove, fileLink };
    enum When { beforePlaceholders, beforeCommit };
    struct Case {
        Plan plan;
        When when;
        const char* refusedBy;
    } cases[] = {
        {replace, beforePlaceholders, "CreateObjects"},
        {replace, beforeCommit, "ResolveConflicts"},
        {remove, beforeCommit, "RemoveObjects"},
        {fileLink, beforeCommit, "ResolveConflicts"},
    };
    // A link at the item itself is another item than the one planned for.
    auto refusal = [](const Case& c) { return std::string(c.refusedBy) + (c.plan == fileLink ? "/other)" : "/link)"); };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.refusedBy) + " " + std::to_string(c.plan));
        cm.Reset();
        std::string dest = P("Dest" + std::to_string(n++) + "\\");
        MakeFolders(dest + "Data");
        WriteBytes(dest + "Data\\f.txt", "old");
        WriteBytes(outside_ / "f.txt", "victim");
        g_installerState.destination = dest;
        if (c.plan == remove)
            ASSERT_EQ(cm.DeleteFile(1, dest + "Data\\f.txt").severity, InstallResult::SUCCESS);
        else
            ASSERT_EQ(cm.AddFile(1, dest + "Data\\f.txt", nullptr, ReplaceConflictResolution, false).severity,
                      InstallResult::SUCCESS);
        std::string before = Outside();

        auto swap = [&] {
            if (c.plan == fileLink) {
                ASSERT_EQ(RunLinux("rm " + Quoted(dest + "Data\\f.txt") + " && echo ok"), "ok\n");
                Link(outside_ / "f.txt", dest + "Data\\f.txt");
            } else {
                ASSERT_EQ(RunLinux("mv " + Quoted(dest + "Data") + " " + Quoted(dest + "Data.real") + " && echo ok"),
                          "ok\n");
                Link(outside_.Path(), dest + "Data");
            }
        };
        MessageList messages;
        if (c.when == beforePlaceholders)
            swap();
        cm.CreateAllObjects(messages);
        if (c.when == beforeCommit) {
            ASSERT_TRUE(messages.empty()) << messages[0].message;
            swap();
            EXPECT_EQ(cm.ResolveConflicts(messages), c.plan == remove);
        }
        ASSERT_FALSE(messages.empty());
        const InstallResult& refused = messages[0];
        EXPECT_EQ(refused.severity, InstallResult::ERROR);
        EXPECT_TRUE(EndsWith(refused.message, "(ConflictManager::" + refusal(c))) << refused.message;
        cm.UncreateAllObjects(messages);
        EXPECT_EQ(Outside(), before);
        RunLinux("rm -f " + Quoted(dest + "Data"));
    }
}

// ---- Script paths --------------------------------------------------------------------------

TEST(ScriptPaths, APathStaysInItsFolderOrIsRefused)
{
    struct Case {
        const char* folder;
        const char* path;
        const char* full;  // null: refused, with this text in the message
        const char* why;
    } cases[] = {
        {"C:\\Dest\\", "Data\\x.txt", "C:\\Dest\\Data\\x.txt", ""},
        {"C:\\Dest\\", "Data/sub\\\\x.txt", "C:\\Dest\\Data\\sub\\x.txt", ""},
        {"C:\\Dest\\", "Data\\..\\x.txt", "C:\\Dest\\x.txt", ""},
        {"C:\\Dest\\", ".\\Saves\\", "C:\\Dest\\Saves\\", ""},
        {"C:\\Dest\\", "", "C:\\Dest\\", ""},
        {"C:\\Dest", "\\Data", "C:\\Dest\\Data", ""},
        {"C:\\Dest\\", "..\\x.txt", nullptr, "leaves the folder \"C:\\Dest\\\""},
        {"C:\\Dest\\", "\\..", nullptr, "leaves the folder"},
        {"C:\\Dest\\", "Data\\..\\..\\x", nullptr, "leaves the folder"},
        {"C:\\Dest\\", "..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\x", nullptr, "leaves the folder"},
        {"C:\\Dest\\", "../Dest2/x", nullptr, "leaves the folder"},
        {"C:\\Dest", "2\\x", nullptr, "leaves the folder"},  // runs into a sibling's name
        {"C:\\Dest\\", ".. \\x", nullptr, "ends in a dot or a blank"},
        {"C:\\Dest\\", "...\\x", nullptr, "ends in a dot or a blank"},
        {"C:\\Dest\\", "NUL.txt", nullptr, "names a device"},
        {"C:\\Dest\\", "CON", nullptr, "names a device"},
        {"C:\\Dest\\", "Data\\lpt1\\x", nullptr, "names a device"},
        {"", "C:\\Other\\x.txt", "C:\\Other\\x.txt", ""},
        {"", "\\\\server\\share\\x", "\\\\server\\share\\x", ""},
        {"", "Data\\x.txt", nullptr, "not a full path"},
        {"", "C:x.txt", nullptr, "not a full path"},
        {"", "\\x.txt", nullptr, "not a full path"},
        {"", "C:\\Other\\..\\x.txt", nullptr, "not a full path without \"..\" parts"},
        {"", "\\\\.\\PhysicalDrive0", nullptr, "names a device"},
        {"", "\\\\?\\C:\\x", nullptr, "names a device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.folder) + " + " + c.path);
        std::string full = "unchanged";
        InstallResult r = FileOperation::ScriptPath("create_folder", c.folder, c.path, &full);
        if (c.full) {
            EXPECT_EQ(r.severity, InstallResult::SUCCESS) << r.message;
            EXPECT_EQ(full, c.full);
            EXPECT_EQ(JoinScriptPath(c.folder, c.path), c.full);
        } else {
            EXPECT_EQ(r.severity, InstallResult::ERROR);
            EXPECT_EQ(full, "");
            EXPECT_NE(r.message.find("The path \"" + ToBackslashes(c.path) + "\" of <create_folder>"),
                      std::string::npos)
                << r.message;
            EXPECT_NE(r.message.find(c.why), std::string::npos) << r.message;
        }
    }
}

// ---- Passes --------------------------------------------------------------------------------

TEST(ScriptPasses, AScriptOfMorePassesThanTheBoundIsRefusedWhenRead)
{
    TestSupport::ScratchFolder folder("script_passes");
    for (uint32_t passes : {FileListParser::MaxPasses, FileListParser::MaxPasses + 1}) {
        SCOPED_TRACE(passes);
        std::string script = "<install>";
        for (uint32_t i = 1; i < passes; ++i)  // the install element opens the first
            script += "<pass/>";
        script += "</install>";
        ASSERT_TRUE(WriteBytes(folder / "passes.xml", script));
        OperationList list;
        InstallResult r = ParseInstallScriptFile(folder / "passes.xml", list);
        if (passes == FileListParser::MaxPasses) {
            EXPECT_LT(r.severity, InstallResult::ERROR) << r.message;
        } else {
            EXPECT_EQ(r.severity, InstallResult::ERROR);
            EXPECT_NE(r.message.find("The <pass> on line 1 would be pass 1001: a script holds at most 1000 passes."),
                      std::string::npos)
                << r.message;
        }
    }
}

}  // namespace
