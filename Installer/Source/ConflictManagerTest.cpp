// The conflict manager's model and requests over real folders: the state
// table, working names, key order, the folder policies, the refusals, the
// queries and the folder enumeration.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "ConflictManager.h"
#include "InstallerStrings.h"
#include "System/String/String.h"
#include "TestSupport/TestSupport.h"

using namespace Vardmoor;
using TestSupport::MakeFolders;
using TestSupport::WriteBytes;

namespace {

// An empty message leaves the wording to the manager: a Warn request that meets a folder then
// carries "<Folder...AlreadyExists>", while a policy with a text of its own carries that text
// instead, as the policy test below shows.
const ConflictResolution Overlay(ConflictResolution::overlay_folders, "");
const ConflictResolution Warn(ConflictResolution::warn, "");

// GoogleTest builds a new fixture for each test, so every test starts with its own scratch folder
// on the real disk and a manager that knows no paths. Tests that need several starts call Reset
// themselves. The helpers read the model only through FindObject, which registers nothing, so
// looking at a state cannot bring an item into the plan.
class ConflictModel : public ::testing::Test {
protected:
    std::string P(const std::string& name) const { return folder_ / name; }
    // The destination without its final separator, as the operations join it.
    std::string Root() const { return folder_.Path().substr(0, folder_.Path().size() - 1); }
    // Two different gaps give the same default entry. A path the model does not hold also fails
    // the test, but an object whose states stop before the pass is answered silently. A test that
    // reads a later pass must therefore first make a request or query that carries the object that
    // far, or it checks the default and not the model.
    const PassState& At(const std::string& path, uint32_t pass) const
    {
        const KnownObject* object = cm.FindObject(path);
        EXPECT_NE(object, nullptr) << path;
        // Static because the function returns a reference, which must outlive the call.
        static const PassState none;
        if (!object || object->passes.size() <= pass)
            return none;
        return object->passes[pass];
    }
    int32_t StateAt(const std::string& path, uint32_t pass) const { return At(path, pass).state; }
    std::string NameAt(const std::string& path, uint32_t pass) const { return At(path, pass).name; }

    TestSupport::ScratchFolder folder_{"conflict_model"};
    ConflictManager cm;
};

bool EndsWith(const std::string& text, const std::string& tail)
{
    // The length check comes first because the subtraction is unsigned: a tail longer than the
    // text would give a huge offset. An empty tail matches every text.
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// ---- The state table -------------------------------------------------------------------

// Brings "X" to the state at pass 1, from what lies on disk.
void Prepare(ConflictManager& cm, const std::string& x, int32_t state)
{
    // These are the states that start from a file on disk: 1 is a file to be removed, 3 one
    // replaced by a file, 4 one replaced by a folder and 5 one left as it is. The next line does
    // the same for folders: 6 to be removed, 8 replaced by a file, 9 left alone. States 0, 2 and 7
    // start from nothing.
    bool file = state == 1 || state == 3 || state == 4 || state == 5;
    bool folder = state == 6 || state == 8 || state == 9;
    if (file)
        WriteBytes(x, "old");
    if (folder)
        MakeFolders(x);
    switch (state) {
    case 1: cm.DeleteFile(1, x); break;
    case 2:
    case 3: cm.AddFile(1, x, nullptr, ReplaceConflictResolution, false); break;
    // A folder cannot take the place of a file that stays, so the delete has to come first.
    // Without it the request meets state 5 and is refused with E2, and the path would not reach
    // state 4. State 8 needs its folder deleted first for the same reason.
    case 4: cm.DeleteFile(1, x); cm.AddFolder(1, x, nullptr, Overlay, false); break;
    case 6: cm.DeleteFolder(1, x); break;
    case 7: cm.AddFolder(1, x, nullptr, Overlay, false); break;
    case 8: cm.DeleteFolder(1, x); cm.AddFile(1, x, nullptr, ReplaceConflictResolution, false); break;
    // States 0, 5 and 9 are what the disk alone gives, so a query is enough: it registers the path
    // and carries it to pass 1 without planning a change.
    default: cm.GetObjectKindAfter(1, x); break;
    }
}

// Each of the 50 cells runs one request against one state, in a parent folder of its own and after
// a Reset, so neither the disk nor the model carries anything from one cell to the next. Besides
// the new state, a cell checks the severity, the end of the message and what happened to the
// working name.
TEST_F(ConflictModel, EveryRequestMovesEveryStateAsTheTableSays)
{
    // The order is the column order of the table, as the value is used as its index. The last
    // request is aimed at the parent: it deletes the folder that holds X and so shows what becomes
    // of X as part of a folder's contents.
    enum Request { addFile, createFolder, deleteFile, deleteFolder, contents };
    struct Cell {
        int32_t after;      // the state afterwards
        // Severity is worked out from this pointer, not from the text it points to, so a cell must
        // use the constants below and not a literal of the same wording.
        const char* ends;   // the end of the result's text; "" for SUCCESS
    };
    // A refusal leaves the state as it was, so each cell with an E text repeats its row number.
    // For example row 9, a folder that stays, answers a file request with {9, E1}, but once it is
    // marked for removal, row 6, the same request gives {8, ""}.
    const char* E1 = "(ConflictManager::AddFile)";
    const char* E2 = "(ConflictManager::CreateFoldersForPath)";
    const char* E3 = "(ConflictManager::CreateFoldersForPath/overlapping)";
    const char* E4 = "(ConflictManager::DeleteFile)";
    const char* E5 = "(ConflictManager::DeleteFile/folder)";
    const char* E6 = "(ConflictManager::DeleteFolder/file)";
    const char* E7 = "(ConflictManager::DeleteFolder)";
    const char* E8 = "is being created and deleted in the same pass. <ContactTechSupport> "
                     "(ConflictManager::ResolveConflictsAgainstFolderContents)";
    const char* W1 = "(ConflictManager::DeleteFile/missing)";
    const char* W2 = "(ConflictManager::DeleteFolder/missing)";
    // Rows: states 0 to 9; columns: the five requests.
    const Cell table[10][5] = {
        {{2, ""}, {7, ""}, {0, W1}, {0, W2}, {0, ""}},
        {{3, ""}, {4, ""}, {1, ""}, {1, E6}, {1, ""}},
        {{2, ""}, {2, E3}, {2, E4}, {2, E6}, {2, E8}},
        {{3, ""}, {3, E3}, {3, E4}, {3, E6}, {3, E8}},
        {{4, E1}, {4, ""}, {4, E5}, {4, E7}, {4, E8}},
        {{3, ""}, {5, E2}, {1, ""}, {5, E6}, {1, ""}},
        {{8, ""}, {9, ""}, {6, W1}, {6, ""}, {6, ""}},
        {{7, E1}, {7, ""}, {7, E5}, {7, E7}, {7, E8}},
        {{8, ""}, {8, E3}, {8, E4}, {8, E6}, {8, E8}},
        {{9, E1}, {9, ""}, {9, E5}, {6, ""}, {6, ""}},
    };
    for (int32_t state = 0; state < 10; ++state) {
        for (int request = addFile; request <= contents; ++request) {
            SCOPED_TRACE(std::string(GetObjectStateName(state)) + " request " + std::to_string(request));
            // The name is made of the row and the column, so state 3 with request 1 works in
            // "c3_1". What Prepare wrote for another cell cannot be met here.
            std::string parent = P("c" + std::to_string(state) + "_" + std::to_string(request));
            std::string x = parent + "\\X";
            MakeFolders(parent);
            cm.Reset();
            Prepare(cm, x, state);
            // A wrong start would make the rest of the cell meaningless, so this stops the test
            // instead of going on.
            ASSERT_EQ(StateAt(x, 1), state);
            std::string oldName = NameAt(x, 1);
            InstallResult r;
            switch (request) {
            case addFile: r = cm.AddFile(1, x, nullptr, ReplaceConflictResolution, false); break;
            case createFolder: r = cm.AddFolder(1, x, nullptr, Overlay, false); break;
            case deleteFile: r = cm.DeleteFile(1, x); break;
            case deleteFolder: r = cm.DeleteFolder(1, x); break;
            // X itself is not named here. The manager has to find it through the folder's
            // contents, and an item that this pass creates stops the deletion with E8.
            case contents: r = cm.DeleteFolder(1, parent); break;
            }
            const Cell& cell = table[state][request];
            EXPECT_EQ(StateAt(x, 1), cell.after);
            if (*cell.ends == 0) {
                EXPECT_EQ(r.severity, InstallResult::SUCCESS) << r.message;
            } else {
                // Only the two "missing" texts are warnings: deleting what is not there does not
                // fail the plan. They are compared as pointers, which works because the table
                // holds the very constants.
                EXPECT_EQ(r.severity, cell.ends == W1 || cell.ends == W2 ? InstallResult::WARNING
                                                                         : InstallResult::ERROR);
                // E9 differs from E8 only in its first word.
                if (cell.ends == E8) {
                    // States 4 and 7 leave a folder at X; the other rows that end in E8, which are
                    // 2, 3 and 8, leave a file there. The first word follows what is being
                    // created, not what lies on disk.
                    EXPECT_EQ(r.message.rfind(state == 4 || state == 7 ? "Folder \"" : "File \"", 0), 0u)
                        << r.message;
                }
                EXPECT_TRUE(EndsWith(r.message, cell.ends)) << r.message;
            }
            // The working name is handed out exactly where a new item comes.
            bool named = (request == addFile && *cell.ends == 0) ||
                         (request == createFolder && (state == 0 || state == 1));
            // A folder request hands out a name only from states 0 and 1. From state 6 it merely
            // takes back the removal, giving 9, so the folder stays where it is under its old
            // name. An add-file request that is refused has its name checked by neither branch.
            if (named) {
                EXPECT_TRUE(EndsWith(NameAt(x, 1), ".temp")) << NameAt(x, 1);
            } else if (request != addFile) {
                EXPECT_EQ(NameAt(x, 1), oldName);
            }
        }
    }
}

TEST_F(ConflictModel, ConflictTextsNameThePathAndItsLastComponent)
{
    MakeFolders(P("Data"));
    WriteBytes(P("file"), "x");
    // The request uses a slash and the expected text a backslash: messages carry the path in its
    // normalized form, whichever way the request was spelled.
    InstallResult e1 = cm.AddFile(1, Root() + "/Data", nullptr, ReplaceConflictResolution, false);
    EXPECT_EQ(e1.message, "<CouldntCreateFile" + P("Data") + "> <FolderDataAlreadyExists> (ConflictManager::AddFile)");
    // The message names "file", the part of the path that stands in the way, and not "below",
    // which was asked for. Folders are planned from the top down to the last component, and the
    // first one that is a file ends the request.
    InstallResult e2 = cm.AddFolder(1, P("file\\below"), nullptr, Overlay, false);
    EXPECT_EQ(e2.message,
              "<CouldntCreateFolder" + P("file") + "> <FilefileAlreadyExists> (ConflictManager::CreateFoldersForPath)");
    InstallResult e6 = cm.DeleteFolder(1, Root() + "/file");
    EXPECT_EQ(e6.message, "<ErrorDeletingFolder" + P("file") + "> <FilefileAlreadyExists> "
                                                               "(ConflictManager::DeleteFolder/file)");
}

// ---- The model --------------------------------------------------------------------------

TEST_F(ConflictModel, AFileInMissingFoldersCreatesEveryFolderOfItsPath)
{
    MakeFolders(P("Game"));
    // The model keeps the address it is given, which is why the tests compare pointers. A record
    // must therefore outlive every use of the entries that point to it.
    const UninstallInfo record(UninstallInfo::defer, "");
    std::string file = P("Game\\New\\Deep\\a.txt");
    ASSERT_EQ(cm.AddFile(1, file, &record, ReplaceConflictResolution, false).severity, InstallResult::SUCCESS);

    EXPECT_EQ(StateAt(file, 0), nothingIsHere);
    EXPECT_EQ(StateAt(file, 1), fileWillBeCreated);
    EXPECT_EQ(NameAt(file, 1), "a.txt.temp");
    EXPECT_EQ(At(file, 1).uninstall, &record);
    for (const char* missing : {"Game\\New", "Game\\New\\Deep"}) {
        SCOPED_TRACE(missing);
        EXPECT_EQ(StateAt(P(missing), 1), folderWillBeCreated);
        // For "Game\New" the file part is "New", so the expected working name is "New.temp". Each
        // missing folder gets a temporary name of its own, not just the topmost one.
        EXPECT_EQ(NameAt(P(missing), 1), std::string(String::GetFilePart(missing)) + ".temp");
        EXPECT_EQ(At(P(missing), 1).uninstall, &record);
    }
    // Every existing folder up to the root, the root included.
    std::string up = P("Game");
    // The climb follows the parent pointers, not the text of the path, so it also proves that the
    // objects are linked without a gap. It ends at the object without a parent, whose key is the
    // drive, the first two characters of the destination.
    for (;;) {
        SCOPED_TRACE(up);
        ASSERT_NE(cm.FindObject(up), nullptr);
        EXPECT_EQ(StateAt(up, 1), folderIsHere);
        if (cm.FindObject(up)->parent == nullptr)
            break;
        up = *cm.FindObject(up)->parent->key;
    }
    EXPECT_EQ(up, Root().substr(0, 2));
    // A working path is joined from the working name of each level. Game exists and keeps its own
    // name, while New, Deep and the file each bring their ".temp".
    EXPECT_EQ(cm.GetWorkingPath(1, file), P("Game\\New.temp\\Deep.temp\\a.txt.temp"));
    EXPECT_EQ(cm.GetLastPass(), 1u);
}

TEST_F(ConflictModel, PlanningAsksTheDiskNothingBelowWhatWasNoFolder)
{
    MakeFolders(P("Old"));
    WriteBytes(P("Old\\x.txt.temp"), "someone else's");
    WriteBytes(P("file"), "a file");
    std::vector<std::string> asked;
    {
        // Returning false lets every request go on to the disk, so the hook only listens. It notes
        // the two lookup operations and skips requests without a path.
        TestSupport::FileHook hook([&](FileLayer*, FileRequest* request, bool*) {
            if ((request->operation == FileOp::GetFileInfo || request->operation == FileOp::GetFileKind) &&
                request->path)
                asked.push_back(request->path);
            return false;
        });
        cm.AddFile(1, P("New\\Deep\\a.txt"), nullptr, ReplaceConflictResolution, false);
        cm.AddFile(1, P("Old\\x.txt"), nullptr, ReplaceConflictResolution, false);
        // "file" is a file, so nothing can lie below it. The answer follows from the parent's
        // state, and the loop below checks that no lookup was made for it.
        EXPECT_EQ(cm.GetObjectKindBefore(1, P("file\\below")), ObjectKind::none);
    }
    for (const std::string& path : asked)
        EXPECT_TRUE(path.rfind(P("New\\"), 0) != 0 && path.rfind(P("file\\"), 0) != 0) << path;
    // This keeps the loop above from passing on an empty list: New itself had to be asked about
    // before anything below it could be taken as missing.
    EXPECT_NE(std::find(asked.begin(), asked.end(), P("New")), asked.end());
    EXPECT_EQ(cm.GetWorkingPath(1, P("New\\Deep\\a.txt")), P("New.temp\\Deep.temp\\a.txt.temp"));
    // In a folder that is there the disk still tells.
    EXPECT_EQ(StateAt(P("Old\\x.txt"), 0), nothingIsHere);
    EXPECT_NE(NameAt(P("Old\\x.txt"), 1), "x.txt.temp");

    // Once placeholders are made the disk changes: it is asked again.
    MessageList messages;
    // CreateAllObjects makes the placeholders at the working names and ResolveConflicts moves them
    // to the final ones. Only after both is there a folder at New\Deep for the next line to write
    // into.
    cm.CreateAllObjects(messages);
    ASSERT_TRUE(cm.ResolveConflicts(messages));
    WriteBytes(P("New\\Deep\\b.txt"), "put there since");
    EXPECT_EQ(cm.GetObjectKindBefore(1, P("New\\Deep\\b.txt")), ObjectKind::file);
}

bool IsLookup(const TestSupport::SeenRequest& seen)
{
    return seen.operation == FileOp::GetFileInfo || seen.operation == FileOp::GetFileKind;
}

// While planning, a folder that is there is listed once, and a name it does
// not hold is not asked for: under Wine each lookup of a missing name reads
// the whole folder. What the listing holds is still asked for, and a name
// a lookup would read as another (an 8.3 alternate name, a trailing dot).
TEST_F(ConflictModel, PlanningListsAFolderOnceAndAsksOnlyForWhatItHolds)
{
    MakeFolders(P("Old"));
    WriteBytes(P("Old\\Present.txt"), "there");
    WriteBytes(P("Old\\A Long File Name.dat"), "there");
    // Recovery removes what an ended run left at a working name, never a link
    // that someone else put there.
    ASSERT_EQ(TestSupport::RunLinux("ln -s Present.txt " + TestSupport::Quoted(P("Old\\x.txt.temp")) + " && echo ok"),
              "ok\n");
    // The short name is asked of the system, since its form depends on the volume. If the system
    // has none it gives back the long name, and the check below stops the test, because that case
    // would then prove nothing.
    char alternate[MAX_PATH] = {};
    ASSERT_NE(GetShortPathNameA(P("Old\\A Long File Name.dat").c_str(), alternate, MAX_PATH), 0u);
    const std::string shortName = String::GetFilePart(alternate);
    ASSERT_FALSE(String::EqualNoCase(shortName.c_str(), "A Long File Name.dat")) << shortName;

    ASSERT_FALSE(cm.BeginRecovery(Root()).IsFailure());
    // Installed only after recovery has begun, so the count of listings below covers the requests
    // and queries of this test and not what BeginRecovery read itself.
    TestSupport::FileHook hook;
    struct Case {
        std::string name;
        bool query;  // a query, else a request to add the file
        ObjectKind before;
        bool asked;  // the disk is asked for the name
    } cases[] = {
        {"new.txt", false, ObjectKind::none, false},
        {"PRESENT.TXT", false, ObjectKind::file, true},
        {shortName, false, ObjectKind::file, true},
        {"x.txt", false, ObjectKind::none, false},
        {"Present.txt.", true, ObjectKind::file, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = P("Old\\" + c.name);
        if (!c.query) {
            EXPECT_FALSE(cm.AddFile(1, path, nullptr, ReplaceConflictResolution, false).IsFailure());
        }
        EXPECT_EQ(cm.GetObjectKindBefore(1, path), c.before);
        // The hook's list grows over all cases. The search can still run from its start because
        // the comparison is exact, case included, and each case spells its path differently:
        // "PRESENT.TXT" and "Present.txt." do not match each other.
        bool asked = false;
        for (const TestSupport::SeenRequest& seen : hook.seen)
            asked |= IsLookup(seen) && seen.path == path;
        EXPECT_EQ(asked, c.asked);
    }
    cm.EndRecovery();
    // The working names: free where the listing lacks them, never asked for;
    // one that a file the manager does not know holds, another.
    EXPECT_EQ(NameAt(P("Old\\new.txt"), 1), "new.txt.temp");
    EXPECT_TRUE(std::regex_match(NameAt(P("Old\\x.txt"), 1), std::regex("x\\.txt\\.[0-9a-f]{8}\\.temp")))
        << NameAt(P("Old\\x.txt"), 1);
    int listings = 0;
    for (const TestSupport::SeenRequest& seen : hook.seen) {
        EXPECT_FALSE(IsLookup(seen) && seen.path == P("Old\\new.txt.temp"));
        // The comparison counts as 0 or 1, so this adds up the listings of Old itself. One listing
        // has to serve all five cases.
        listings += seen.operation == FileOp::Enumerate && seen.path == P("Old");
    }
    EXPECT_EQ(listings, 1);
    EXPECT_EQ(StateAt(P("Old\\Present.txt"), 1), fileWillBeReplacedByFile);
}

// Recovery never reads below a link in the destination, so nothing there is
// taken as missing for want of a listing: each name is asked for.
TEST_F(ConflictModel, BelowALinkEveryNameIsAskedFor)
{
    // The target lies outside the destination, in a second scratch folder, so a listing made
    // through the link would be a read outside the installation.
    TestSupport::ScratchFolder outside("conflict_outside");
    WriteBytes(outside / "there.txt", "there");
    const std::string link = P("Linked");
    ASSERT_EQ(TestSupport::RunLinux("ln -s " + TestSupport::Quoted(outside.Path()) + " " +
                                    TestSupport::Quoted(link) + " && echo ok"),
              "ok\n");
    ASSERT_FALSE(cm.BeginRecovery(Root()).IsFailure());
    TestSupport::FileHook hook;
    EXPECT_EQ(cm.GetObjectKindBefore(1, link + "\\there.txt"), ObjectKind::file);
    EXPECT_EQ(cm.GetObjectKindBefore(1, link + "\\missing.txt"), ObjectKind::none);
    cm.EndRecovery();
    bool askedMissing = false;
    for (const TestSupport::SeenRequest& seen : hook.seen) {
        // A search that may only match at position 0 is a test for a prefix, so this covers the
        // link and all paths below it.
        EXPECT_FALSE(seen.operation == FileOp::Enumerate && seen.path.rfind(link, 0) == 0) << seen.path;
        askedMissing |= IsLookup(seen) && seen.path == link + "\\missing.txt";
    }
    EXPECT_TRUE(askedMissing);
}

// A recursive record covers a folder with all it holds. Were it passed on to A, as an ordinary
// record is to the folders made for a file, it would also cover things beside B that the request
// did not name. A gets the default record instead.
TEST_F(ConflictModel, ARecursiveRecordStaysWithTheFolderNamed)
{
    const UninstallInfo recursive(UninstallInfo::recursive, "");
    ASSERT_EQ(cm.AddFolder(1, P("A\\B"), &recursive, Overlay, false).severity, InstallResult::SUCCESS);
    EXPECT_EQ(At(P("A\\B"), 1).uninstall, &recursive);
    EXPECT_EQ(At(P("A"), 1).uninstall, &DefaultUninstallInfo);
    EXPECT_EQ(StateAt(P("A"), 1), folderWillBeCreated);
}

TEST_F(ConflictModel, WorkingNamesAvoidTheDiskAndEarlierPasses)
{
    // The form of the fallback name: the item's own name, eight lowercase hexadecimal digits and
    // ".temp". The digits are drawn at random, so tests can check the form but not the value.
    const std::regex random("a\\.txt\\.[0-9a-f]{8}\\.temp");
    WriteBytes(P("a.txt.temp"), "someone else's");
    cm.AddFile(1, P("a.txt"), nullptr, ReplaceConflictResolution, false);
    EXPECT_TRUE(std::regex_match(NameAt(P("a.txt"), 1), random)) << NameAt(P("a.txt"), 1);

    // Asked again in the same pass: the same state and the same name.
    std::string first = NameAt(P("a.txt"), 1);
    cm.AddFile(1, P("a.txt"), nullptr, ReplaceConflictResolution, false);
    EXPECT_EQ(StateAt(P("a.txt"), 1), fileWillBeCreated);
    EXPECT_EQ(NameAt(P("a.txt"), 1), first);

    // Again in the next pass: the first output is replaced, at a name of its own.
    cm.AddFile(2, P("a.txt"), nullptr, ReplaceConflictResolution, false);
    // The pass 2 output needs another name because the output of pass 1 still lies at its own
    // working name until the conflicts are resolved. With the same name for both, the second would
    // overwrite the first.
    EXPECT_EQ(StateAt(P("a.txt"), 2), fileWillBeReplacedByFile);
    EXPECT_TRUE(std::regex_match(NameAt(P("a.txt"), 2), random));
    EXPECT_NE(NameAt(P("a.txt"), 2), first);

    // Without a clash the plain name, also in the second pass of another file.
    cm.AddFile(2, P("b.txt"), nullptr, ReplaceConflictResolution, false);
    EXPECT_EQ(NameAt(P("b.txt"), 2), "b.txt.temp");
}

TEST_F(ConflictModel, NoWorkingNameEqualsASiblingsName)
{
    // X.temp is installed too: X must not be built there.
    cm.AddFile(1, P("X.temp"), nullptr, ReplaceConflictResolution, false);
    // The plain choice for X would be "X.temp", which is the final name of its sibling. X
    // therefore draws a random name, although nothing of either name is on disk yet.
    cm.AddFile(1, P("X"), nullptr, ReplaceConflictResolution, false);
    EXPECT_EQ(NameAt(P("X.temp"), 1), "X.temp.temp");
    EXPECT_NE(NameAt(P("X"), 1), "X.temp");

    // Registered after X got "Y.temp", and after X's name reached pass 2:
    // X draws a new name in every entry that carried it.
    cm.AddFile(1, P("Y"), nullptr, ReplaceConflictResolution, false);
    ASSERT_EQ(NameAt(P("Y"), 1), "Y.temp");
    // A query is enough to carry Y into pass 2, so that two entries now hold "Y.temp". The next
    // request claims that name in another case, and both entries must change together, or pass 2
    // would look for Y's file where pass 1 did not put it.
    cm.GetWorkingPath(2, P("Y"));
    cm.AddFile(2, P("y.TEMP"), nullptr, ReplaceConflictResolution, false);
    // Compared in lower case because Windows file names ignore case: "y.TEMP" and "Y.temp" would
    // be the same file.
    EXPECT_NE(MakeLowerCase(NameAt(P("Y"), 1)), "y.temp");
    EXPECT_EQ(NameAt(P("Y"), 2), NameAt(P("Y"), 1));
    EXPECT_EQ(NameAt(P("y.TEMP"), 2), "y.TEMP.temp");
    // Nor is a working name handed to a sibling reused by another.
    cm.AddFile(2, P("Y.temp.temp"), nullptr, ReplaceConflictResolution, false);
    EXPECT_NE(NameAt(P("y.TEMP"), 2), "Y.temp.temp");
    EXPECT_NE(MakeLowerCase(NameAt(P("Y.temp.temp"), 2)), MakeLowerCase(NameAt(P("y.TEMP"), 2)));

    // A second spelling of an item's own name renames nothing on disk.
    WriteBytes(P("Z"), "old");
    cm.GetObjectKindAfter(1, P("Z"));
    // The doubled separator is folded away, so this reaches the object of Z registered just
    // before. Were it taken for a new sibling, it would clash with the name of an existing file,
    // and Z would get a working name that nothing on disk carries.
    cm.GetObjectKindAfter(1, Root() + "\\\\Z");
    EXPECT_EQ(NameAt(P("Z"), 0), "Z");
    EXPECT_EQ(cm.GetWorkingPath(1, P("Z")), P("Z"));
}

TEST_F(ConflictModel, LaterPassesCarryWhatAPassLeaves)
{
    const UninstallInfo record(UninstallInfo::defer, "");
    WriteBytes(P("old.txt"), "old");
    cm.AddFile(1, P("new.txt"), &record, ReplaceConflictResolution, false);
    cm.DeleteFile(1, P("old.txt"));
    // Pass 1 leaves new.txt as a plain existing file for the passes after it, but still at
    // "new.txt.temp", where the output lies until it is resolved. The uninstall record travels
    // with it.
    for (uint32_t pass : {2u, 3u}) {
        EXPECT_EQ(cm.GetObjectKindBefore(pass, P("new.txt")), ObjectKind::file);
        EXPECT_EQ(StateAt(P("new.txt"), pass), fileIsHere);
        EXPECT_EQ(NameAt(P("new.txt"), pass), "new.txt.temp");
        EXPECT_EQ(At(P("new.txt"), pass).uninstall, &record);
    }
    // The delete reached only pass 1. This call extends old.txt to pass 2, so that the checks
    // below read a carried entry and not the default that At returns for a missing one.
    cm.GetWorkingPath(2, P("old.txt"));
    EXPECT_EQ(StateAt(P("old.txt"), 2), nothingIsHere);
    EXPECT_EQ(At(P("old.txt"), 2).uninstall, &DefaultUninstallInfo);
    // No request went beyond pass 1: the query for pass 3 alone has raised the last pass.
    EXPECT_EQ(cm.GetLastPass(), 3u);
    cm.Reset();
    EXPECT_EQ(cm.GetLastPass(), 0u);
    EXPECT_TRUE(cm.GetObjects().empty());
}

TEST_F(ConflictModel, KeysFoldLettersAndSlashesAndSortAsTheCLibrary)
{
    // Keys keep the spelling they were first given and are compared with letters and slashes
    // folded. The second request therefore meets the same objects and the count stays.
    cm.AddFile(1, P("Dir\\File.txt"), nullptr, ReplaceConflictResolution, false);
    size_t count = cm.GetObjects().size();
    cm.AddFile(1, Root() + "/dir/FILE.TXT", nullptr, ReplaceConflictResolution, false);
    EXPECT_EQ(cm.GetObjects().size(), count);
    EXPECT_EQ(StateAt(P("DIR\\file.txt"), 1), fileWillBeCreated);

    // '_' and '\' sort below the letters; a folder comes before everything
    // below it, which is one run: "K b" and "K.txt" lie outside it.
    cm.Reset();
    MakeFolders(P("K\\x"));
    for (const char* name : {"K b", "K.txt", "K_", "Ka"})
        WriteBytes(P(name), name);
    WriteBytes(P("K\\x\\y"), "y");
    // Asked in an order unlike the sorted one, so the order checked below comes from the
    // comparison and not from registration.
    for (const char* name : {"Ka", "K_", "K\\x\\y", "K.txt", "K b"})
        cm.GetObjectKindBefore(1, P(name));
    std::vector<std::string> order;
    for (const auto& [key, object] : cm.GetObjects())
        if (key.size() > Root().size())
            order.push_back(key.substr(Root().size() + 1));
    // After "K" come a space, a dot, a backslash and an underscore, in the order of their codes,
    // and then the letter. "K b" and "K.txt" thus stand between K and its contents, so a deletion
    // that simply read on from K would either stop too early or take them along.
    EXPECT_EQ(order, (std::vector<std::string>{"K", "K b", "K.txt", "K\\x", "K\\x\\y", "K_", "Ka"}));
    ASSERT_EQ(cm.DeleteFolder(1, P("K")).severity, InstallResult::SUCCESS);
    for (const char* name : {"K b", "K.txt", "K_", "Ka"})
        EXPECT_EQ(StateAt(P(name), 1), fileIsHere) << name;
    EXPECT_EQ(StateAt(P("K\\x\\y"), 1), fileWillBeRemoved);
    EXPECT_EQ(StateAt(P("K\\x"), 1), folderWillBeRemoved);
}

// ---- Refusals -----------------------------------------------------------------------------

TEST_F(ConflictModel, RefusedRequestsRegisterNothing)
{
    const std::string pass0 = "File operations must be wrapped inside a <pass> block. (ConflictManager::";
    const std::string relative = "<ContactTechSupport> (IsAbsolutePath/path is not absolute)";
    // Each request is kept as a function so that it runs inside the loop, under its own trace, and
    // not while the table is built.
    struct Case {
        const char* name;
        std::function<InstallResult()> request;
        std::string ends;
    };
    std::string abs = P("a"), rel = "Data\\a";
    const Case cases[] = {
        {"add file at 0", [&] { return cm.AddFile(0, abs, nullptr, Warn, false); }, pass0 + "AddFile)"},
        {"add folder at 0", [&] { return cm.AddFolder(0, abs, nullptr, Warn, false); }, pass0 + "AddFolder)"},
        {"delete file at 0", [&] { return cm.DeleteFile(0, abs); }, pass0 + "DeleteFile)"},
        {"delete folder at 0", [&] { return cm.DeleteFolder(0, abs); }, pass0 + "DeleteFolder)"},
        {"relative file", [&] { return cm.AddFile(1, rel, nullptr, Warn, false); }, relative},
        {"relative folder", [&] { return cm.AddFolder(1, rel, nullptr, Warn, false); }, relative},
        {"relative delete", [&] { return cm.DeleteFile(1, rel); }, relative},
        {"relative folder delete", [&] { return cm.DeleteFolder(1, "Data/"); }, relative},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InstallResult r = c.request();
        EXPECT_EQ(r.severity, InstallResult::ERROR);
        EXPECT_TRUE(EndsWith(r.message, c.ends)) << r.message;
        // There is no Reset between the cases, so an object left behind by one refusal would also
        // fail all the cases after it.
        EXPECT_TRUE(cm.GetObjects().empty());
    }
}

TEST_F(ConflictModel, PathsOf260CharactersAreTooLong)
{
    // The file's length is taken before its working name, a folder's after.
    std::string base = P("");
    // Windows counts the terminating zero in its 260, so 259 characters is the longest path. This
    // file passes although its working path, five characters longer, has 264.
    std::string file = base + std::string(259 - base.size(), 'f');
    EXPECT_EQ(cm.AddFile(1, file, nullptr, Warn, false).severity, InstallResult::SUCCESS);
    std::string longer = base + std::string(260 - base.size(), 'g');
    EXPECT_EQ(cm.AddFile(1, longer, nullptr, Warn, false).message, "<PathTooLong>");
    std::string folder = base + std::string(254 - base.size(), 'd');  // + ".temp" = 259
    EXPECT_EQ(cm.AddFolder(1, folder, nullptr, Warn, false).severity, InstallResult::SUCCESS);
    // With ".temp" this makes 255 + 5 = 260 characters, one too many, though the folder's final
    // path alone would fit.
    std::string longFolder = base + std::string(255 - base.size(), 'e');
    EXPECT_EQ(cm.AddFolder(1, longFolder, nullptr, Warn, false).message, "<PathTooLong>");
}

TEST_F(ConflictModel, ReadOnlyItemsAreNeitherDeletedNorReplacedWithoutNotice)
{
    WriteBytes(P("ro.txt"), "ro");
    MakeFolders(P("rodir"));
    ASSERT_TRUE(SetFileAttributesW(TestSupport::Wide(P("ro.txt")).c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(cm.DeleteFile(1, P("ro.txt")).message, "<File" + P("ro.txt") + "IsReadOnly> (ConflictManager::DeleteFile)");
    {
        // Wine keeps no read-only flag on folders: the test layer answers.
        TestSupport::FileHook hook([&](FileLayer* layer, FileRequest* request, bool* result) {
            // The path is compared as text, since one side is a std::string. Requests for other
            // paths or of other kinds go on to the disk untouched.
            if (request->operation != FileOp::GetFileInfo || !request->path || P("rodir") != request->path)
                return false;
            *result = FileStack::PassDown(layer, request);
            // The request has to be passed down first: the layers below fill in the attributes,
            // and a flag set before that would be overwritten. Returning true then marks the
            // request as answered.
            request->info->attributes |= FileAttribute::ReadOnly;
            return true;
        });
        EXPECT_EQ(cm.DeleteFolder(1, P("rodir")).message,
                  "<File" + P("rodir") + "IsReadOnly> (ConflictManager::DeleteFolder)");
    }
    EXPECT_EQ(StateAt(P("ro.txt"), 1), fileIsHere);

    // The file policy refuses; optional makes that a warning, and the
    // replacement stays planned.
    InstallResult strict = cm.AddFileOrWarn(1, P("ro.txt"), nullptr, ReplaceConflictResolution, false);
    EXPECT_EQ(strict.severity, InstallResult::ERROR);
    // The strict request failed but may have left its plan in the model. Starting over makes sure
    // the state checked below comes from the optional request.
    cm.Reset();
    InstallResult optional = cm.AddFileOrWarn(1, P("ro.txt"), nullptr, ReplaceConflictResolution, true);
    EXPECT_EQ(optional.severity, InstallResult::WARNING);
    EXPECT_EQ(optional.message, "<File" + P("ro.txt") + "IsReadOnly>");
    EXPECT_EQ(StateAt(P("ro.txt"), 1), fileWillBeReplacedByFile);
    EXPECT_TRUE(cm.FindObject(P("ro.txt"))->readOnly);
    EXPECT_TRUE(cm.FindObject(P("ro.txt"))->optional);
}

// ---- Folder policies ----------------------------------------------------------------------

TEST_F(ConflictModel, FolderPoliciesMeetAnExistingFolder)
{
    struct Case {
        // The rows vary the policy against the same folder X. The last two show that replacing
        // warns in both cases, but speaks of contents to be erased only when there are some.
        ConflictResolution policy;
        bool withContents;
        int32_t severity;
        std::string message;
        int32_t itemAfter;
    };
    const Case cases[] = {
        {Overlay, true, InstallResult::SUCCESS, "", fileIsHere},
        {Warn, true, InstallResult::WARNING, "", fileIsHere},
        {ConflictResolution(ConflictResolution::warn, "Script text"), true, InstallResult::WARNING, "Script text",
         fileIsHere},
        {ConflictResolution(ConflictResolution::already_installed, ""), true, InstallResult::ERROR,
         "<Vardmoor UpdaterAlreadyInstalled>", fileIsHere},
        {ReplaceConflictResolution, true, InstallResult::WARNING, " <FolderContentsWillBeErased>",
         fileWillBeRemoved},
        {ReplaceConflictResolution, false, InstallResult::WARNING, "", nothingIsHere},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.policy.kind) + (c.withContents ? " full" : " empty"));
        TestSupport::ScratchFolder dest("policy");
        std::string x = dest.Path() + "X";
        MakeFolders(x);
        if (c.withContents)
            WriteBytes(x + "\\item", "item");
        cm.Reset();
        // Registers the item whatever the policy does. Overlay has no need to look into the
        // folder, and in the empty case no listing would find the item, so StateAt would otherwise
        // fail for want of an object.
        cm.GetObjectKindBefore(1, x + "\\item");
        InstallResult r = cm.AddFolder(1, x, nullptr, c.policy, false);
        EXPECT_EQ(r.severity, c.severity);
        std::string expected = c.message;
        // The default text stands in front of the row's own: replacing a full folder gives
        // "<Folder...\XAlreadyExists> <FolderContentsWillBeErased>". A policy with its own message
        // and the already_installed error are compared as written in the row.
        if (c.policy.message.empty() && (c.severity == InstallResult::WARNING))
            expected = "<Folder" + x + "AlreadyExists>" + c.message;
        EXPECT_EQ(r.message, expected);
        EXPECT_EQ(StateAt(x + "\\item", 1), c.itemAfter);
        // Replacing a folder clears what it holds but leaves the folder itself in place, so X has
        // the same state after every policy.
        EXPECT_EQ(StateAt(x, 1), folderIsHere);
    }
}

TEST_F(ConflictModel, WarnComesOnlyForAFolderThereAtThePassStart)
{
    // Made earlier in this pass: no warning; made in pass 1, met in pass 2: one.
    EXPECT_EQ(cm.AddFolder(1, P("N"), nullptr, Overlay, false).severity, InstallResult::SUCCESS);
    EXPECT_EQ(cm.AddFolder(1, P("N"), nullptr, Warn, false).severity, InstallResult::SUCCESS);
    // For pass 2 the folder counts as there from the start, since pass 1 made it, even though
    // nothing has been put on disk yet.
    EXPECT_EQ(cm.AddFolder(2, P("N"), nullptr, Warn, false).severity, InstallResult::WARNING);
}

// Replacing means removing all contents, and one of them was planned in this same pass. Carrying
// it out would drop a file the installer had just asked for, so the request fails and names that
// file.
TEST_F(ConflictModel, ReplacingAFolderThatGotFilesThisPassFails)
{
    MakeFolders(P("R"));
    cm.AddFile(1, P("R\\new.txt"), nullptr, ReplaceConflictResolution, false);
    InstallResult r = cm.AddFolder(1, P("R"), nullptr, ReplaceConflictResolution, false);
    EXPECT_EQ(r.severity, InstallResult::ERROR);
    EXPECT_EQ(r.message.rfind("File \"" + P("R\\new.txt") + "\" is being created", 0), 0u) << r.message;
}

TEST_F(ConflictModel, AFolderMarkedForRemovalThatGetsAFileStays)
{
    MakeFolders(P("F"));
    WriteBytes(P("F\\old.txt"), "old");
    ASSERT_EQ(cm.DeleteFolder(1, P("F")).severity, InstallResult::SUCCESS);
    ASSERT_EQ(cm.AddFile(1, P("F\\new.txt"), nullptr, ReplaceConflictResolution, false).severity,
              InstallResult::SUCCESS);
    // The new file needs its folder, so the removal of F is taken back. The removal of old.txt,
    // which the same request had planned, remains.
    EXPECT_EQ(StateAt(P("F"), 1), folderIsHere);
    EXPECT_EQ(StateAt(P("F\\old.txt"), 1), fileWillBeRemoved);
    bool empty = true;
    EXPECT_EQ(cm.IsFolderEmptyAfterPass(1, P("F"), &empty).severity, InstallResult::SUCCESS);
    EXPECT_FALSE(empty);
}

TEST_F(ConflictModel, FolderTreesAreReadFifteenLevelsDeep)
{
    std::string deep = P("T");
    // T and the folders 1 to 14 below it make fifteen levels, the deepest tree that is read. The
    // second half adds a sixteenth, and the error names that folder and not T.
    for (int level = 1; level <= 14; ++level)
        deep += "\\" + std::to_string(level);
    MakeFolders(deep);
    EXPECT_EQ(cm.DeleteFolder(1, P("T")).severity, InstallResult::SUCCESS);
    cm.Reset();
    MakeFolders(deep + "\\15");
    InstallResult r = cm.DeleteFolder(1, P("T"));
    EXPECT_EQ(r.severity, InstallResult::ERROR);
    EXPECT_EQ(r.message, "<ErrorDeletingFolder" + deep + "\\15> <ContactTechSupport> "
                                                         "(ConflictManager::FindObjectsRecursive/too deep)");
}

TEST_F(ConflictModel, AnEntryTheModelHoldsAsAnotherKindIsAPhantom)
{
    MakeFolders(P("Ph"));
    // The query fixes "nothing here" in the model before the file is written. When the listing of
    // Ph then shows a file there, the plan no longer fits the disk, and the deletion is refused
    // instead of going on with either view.
    cm.GetObjectKindBefore(1, P("Ph\\late"));  // nothing there yet
    WriteBytes(P("Ph\\late"), "appeared");
    InstallResult r = cm.DeleteFolder(1, P("Ph"));
    EXPECT_EQ(r.message,
              "<ErrorDeletingFile" + P("Ph\\late") + "> <ContactTechSupport> "
                                                     "(ConflictManager::FindObjectsRecursive/phantom file)");
    // Otherwise the entry for "late" would still be in the model and would end the deletion before
    // "sub" was reached.
    cm.Reset();
    cm.GetObjectKindBefore(1, P("Ph\\sub"));
    MakeFolders(P("Ph\\sub"));
    EXPECT_TRUE(EndsWith(cm.DeleteFolder(1, P("Ph")).message, "(ConflictManager::FindObjectsRecursive/phantom folder)"));
}

// ---- Queries ------------------------------------------------------------------------------

TEST_F(ConflictModel, QueriesRegisterWhatTheyAreAskedAbout)
{
    WriteBytes(P("there.txt"), "x");
    EXPECT_EQ(cm.GetObjectKindBefore(2, P("there.txt")), ObjectKind::file);
    EXPECT_EQ(cm.GetObjectKindAfter(2, P("there.txt")), ObjectKind::file);
    EXPECT_EQ(cm.GetObjectKindAfter(1, P("missing")), ObjectKind::none);
    // Pass 0 gives the path back exactly as written, even with mixed and doubled slashes. From the
    // first pass on it is normalized, as the next line shows.
    EXPECT_EQ(cm.GetWorkingPathAtPassStart(0, "c:/Some/Where//"), "c:/Some/Where//");
    EXPECT_EQ(cm.GetWorkingPathAtPassStart(2, Root() + "/there.txt"), P("there.txt"));

    cm.AddFile(2, P("later.txt"), nullptr, ReplaceConflictResolution, false);
    EXPECT_TRUE(cm.IsChangedInLaterPass(1, P("later.txt")));
    EXPECT_FALSE(cm.IsChangedInLaterPass(2, P("later.txt")));
    // Pass 5 lies beyond all that is planned, so no later pass can hold a change.
    EXPECT_FALSE(cm.IsChangedInLaterPass(5, P("later.txt")));
    EXPECT_EQ(cm.GetWorkingPath(2, P("later.txt")), P("later.txt.temp"));
    // Pass 2's own output is at "later.txt.temp", but what the pass finds at its start is still
    // the item under its plain name. Callers must choose between the two by whether they want the
    // new file or the old.
    EXPECT_EQ(cm.GetWorkingPathAtPassStart(2, P("later.txt")), P("later.txt"));
    EXPECT_FALSE(cm.FileWasCreatedInPass(2, P("later.txt")));  // no placeholder yet
}

// Every object holds a pass state for each pass up to its last: what the
// model holds is bounded as passes times items, not as passes alone.
TEST_F(ConflictModel, ThePassStatesOfAllItemsAreBounded)
{
    // A file asked for in pass 999 holds the states 0 to 999, which is 1000 of them. A thousand
    // objects would reach the limit of 1000000 exactly, and the folders of the path take their
    // share too, so fewer than 1000 files fit.
    const uint32_t pass = 999;
    auto add = [&](size_t i) { return cm.AddFile(pass, P(FormatText("f%u", unsigned(i))), nullptr, Overlay, false); };
    size_t added = 0;
    InstallResult refused;
    // When the loop ends, "added" is both the number of files accepted and the index of the one
    // refused, which the checks below use to name it.
    while ((refused = add(added)).severity == InstallResult::SUCCESS)
        ++added;
    // About a thousand files of a thousand states each.
    EXPECT_GT(added, 950u);
    EXPECT_LT(added, 1000u);
    EXPECT_EQ(refused.severity, InstallResult::ERROR);
    EXPECT_NE(refused.message.find("The installer file list plans more than 1000000 item passes"), std::string::npos)
        << refused.message;
    EXPECT_NE(refused.message.find(FormatText("pass 999 at \"%s\"", P(FormatText("f%u", unsigned(added))).c_str())),
              std::string::npos)
        << refused.message;
    EXPECT_TRUE(EndsWith(refused.message, "(ConflictManager::AddFile/passes)")) << refused.message;
    // The limit is checked before the object is made, so a refused file leaves nothing in the
    // model.
    EXPECT_EQ(cm.FindObject(P(FormatText("f%u", unsigned(added)))), nullptr);
    EXPECT_TRUE(EndsWith(cm.DeleteFolder(1, P("any")).message, "(ConflictManager::DeleteFolder/passes)"));

    // A folder request under the bound meets the bound below the folder.
    cm.Reset();
    // One file fewer than fitted before leaves room for a single object of 1000 states. The folder
    // Old takes it, and the first file found inside is then refused, which is why the message
    // comes from the recursive search and not from DeleteFolder.
    for (size_t i = 0; i + 1 < added; ++i)
        ASSERT_EQ(add(i).severity, InstallResult::SUCCESS) << i;
    MakeFolders(P("Old"));
    for (const char* name : {"a", "b", "c"})
        WriteBytes(P(std::string("Old\\") + name), name);
    InstallResult below = cm.DeleteFolder(pass, P("Old"));
    EXPECT_TRUE(EndsWith(below.message, "(ConflictManager::FindObjectsRecursive/passes)")) << below.message;
    // The next run starts with none.
    cm.Reset();
    EXPECT_EQ(cm.DeleteFolder(pass, P("Old")).severity, InstallResult::SUCCESS);
}

TEST_F(ConflictModel, AFolderIsEmptyAfterAPassThatRemovesAllItHolds)
{
    MakeFolders(P("E\\sub"));
    WriteBytes(P("E\\a"), "a");
    WriteBytes(P("E\\sub\\b"), "b");
    bool empty = true;
    EXPECT_EQ(cm.IsFolderEmptyAfterPass(1, P("E"), &empty).severity, InstallResult::SUCCESS);
    EXPECT_FALSE(empty);
    cm.DeleteFile(1, P("E\\a"));
    cm.DeleteFile(1, P("E\\sub\\b"));
    cm.IsFolderEmptyAfterPass(1, P("E"), &empty);
    EXPECT_FALSE(empty);  // the folder sub stays
    cm.DeleteFolder(1, P("E\\sub"));
    // Both the slash and the separator at the end are folded away, so this is the same folder as
    // in the calls before.
    cm.IsFolderEmptyAfterPass(1, Root() + "/E/", &empty);
    EXPECT_TRUE(empty);
    EXPECT_EQ(cm.IsFolderEmptyAfterPass(1, "E", &empty).severity, InstallResult::ERROR);
    // A refused query leaves the caller's variable as it was: it still holds the true from the
    // call before. Callers must look at the severity before they use the value.
    EXPECT_TRUE(empty);
}

// ---- Links ----------------------------------------------------------------------------------

TEST_F(ConflictModel, ALinkIsOneItemAndIsNeverRead)
{
    TestSupport::ScratchFolder outside("conflict_outside");
    WriteBytes(outside / "precious.txt", "keep");
    MakeFolders(P("Tree\\inner"));
    WriteBytes(P("Tree\\inner\\own.txt"), "own");
    std::string link = P("Tree\\inner\\link");
    ASSERT_EQ(TestSupport::RunLinux("ln -s " + TestSupport::Quoted(outside.Path()) + " " +
                                    TestSupport::Quoted(link) + " && echo ok"),
              "ok\n");
    FileInfo info{};
    ASSERT_TRUE(File::GetFileInfo(link.c_str(), &info));
    // Makes sure the link is seen as a reparse point. If it looked like an ordinary folder, the
    // rest of the test would check nothing about links.
    ASSERT_TRUE(info.attributes & FileAttribute::ReparsePoint);

    TestSupport::FileHook hook;
    ASSERT_EQ(cm.DeleteFolder(1, P("Tree")).severity, InstallResult::SUCCESS);
    EXPECT_EQ(StateAt(link, 1), folderWillBeRemoved);
    EXPECT_EQ(cm.FindObject(link + "\\precious.txt"), nullptr);
    // The link given itself: nothing below it is read.
    bool empty = false;
    // The target holds precious.txt, yet the link counts as empty, because only what belongs to
    // the link itself is considered.
    EXPECT_EQ(cm.IsFolderEmptyAfterPass(1, link, &empty).severity, InstallResult::SUCCESS);
    EXPECT_TRUE(empty);
    cm.Reset();
    EXPECT_EQ(cm.AddFolder(1, P("Tree"), nullptr, ReplaceConflictResolution, false).severity,
              InstallResult::WARNING);
    EXPECT_EQ(StateAt(link, 1), folderWillBeRemoved);
    EXPECT_EQ(StateAt(P("Tree\\inner\\own.txt"), 1), fileWillBeRemoved);
    // Paths that begin with the link and a separator and go on after it lie in the target. The
    // link itself may be looked up, but no request may reach through it.
    for (const TestSupport::SeenRequest& seen : hook.seen)
        EXPECT_FALSE(seen.path.size() > link.size() + 1 && seen.path.rfind(link + "\\", 0) == 0) << seen.path;
}

}  // namespace

TEST_F(ConflictModel, AWithdrawnFileLeavesThePathAsThePassFoundIt)
{
    struct Case {
        // The number also goes into the item's name, together with the flag: the four cases use
        // W20, W30, W31 and W81, so the files of one case do not meet those of the next, though
        // all share one scratch folder.
        int32_t state;
        bool removedFirst;  // the pass deleted the item before the file was added
        int32_t back;       // the pass's state afterwards
    } cases[] = {{fileWillBeCreated, false, nothingIsHere},
                 {fileWillBeReplacedByFile, false, fileIsHere},
                 {fileWillBeReplacedByFile, true, fileWillBeRemoved},
                 {folderWillBeReplacedByFile, true, folderWillBeRemoved}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.state) + (c.removedFirst ? " after a delete" : ""));
        cm.Reset();
        std::string x = P(FormatText("W%d%d", c.state, int(c.removedFirst)));
        if (c.state == folderWillBeReplacedByFile) {
            MakeFolders(x);
            WriteBytes(x + "\\in.txt", "inside");
        }
        // Prepare reaches state 3 straight from the file on disk, without a delete. The case that
        // was removed first has to be built by hand. For state 8 Prepare deletes the folder
        // itself.
        if (c.removedFirst && c.state == fileWillBeReplacedByFile) {
            WriteBytes(x, "old");
            cm.DeleteFile(1, x);
            cm.AddFile(1, x, nullptr, ReplaceConflictResolution, false);
        } else {
            Prepare(cm, x, c.state);
        }
        ASSERT_EQ(StateAt(x, 1), c.state);
        cm.GetObjectKindAfter(3, x);  // passes 2 and 3 only carry it
        MessageList messages;
        cm.CreateAllObjects(messages);
        std::string working = cm.GetWorkingPath(1, x);
        // Stands for an output that was broken off: the placeholder now has contents, and
        // withdrawing must delete it all the same.
        ASSERT_TRUE(WriteBytes(working, "half an output"));
        InstallResult warning;
        EXPECT_TRUE(cm.WithdrawFile(1, x, &warning));
        EXPECT_EQ(warning.severity, InstallResult::SUCCESS);
        EXPECT_FALSE(TestSupport::Exists(working));
        for (uint32_t pass = 1; pass <= 3; ++pass) {
            // Later passes hold what pass 1 leaves, not what it does. A file that pass 1 will
            // remove is fileWillBeRemoved there and nothingIsHere in passes 2 and 3, while a file
            // that stays is fileIsHere in all three.
            int32_t after = KindAfterState(c.back) == ObjectKind::none ? nothingIsHere : c.back;
            EXPECT_EQ(StateAt(x, pass), pass == 1 ? c.back : after) << pass;
            EXPECT_EQ(NameAt(x, pass), NameAt(x, 0)) << pass;
            EXPECT_FALSE(At(x, pass).created);
        }
        // With the name restored to the one from pass 0, the working path is the item's own path
        // again, and a later pass would not look for the deleted temporary file.
        EXPECT_EQ(cm.GetWorkingPath(1, x), x);
        ASSERT_TRUE(cm.ResolveConflicts(messages));
        EXPECT_TRUE(messages.empty());
        ChangeMap added, replaced, addedFolders, replacedFolders;
        ChangeSet removed, removedFolders;
        cm.GetChanges(added, replaced, removed, addedFolders, replacedFolders, removedFolders);
        EXPECT_TRUE(added.empty() && replaced.empty());
        // The comparison gives 0 or 1, the number of times x may stand in the set. Only a deletion
        // planned before the file was added is reported as a change.
        EXPECT_EQ(removed.count(x), size_t(c.back == fileWillBeRemoved));
        EXPECT_EQ(removedFolders.count(x), size_t(c.back == folderWillBeRemoved));
        // The delete the pass had planned still happens.
        EXPECT_EQ(TestSupport::Exists(x), c.back == fileIsHere) << TestSupport::Exists(x);
        if (c.back == fileIsHere) {
            EXPECT_EQ(TestSupport::ReadBytes(x), "old");
        }
        // Committed: nothing more is withdrawn.
        EXPECT_FALSE(cm.WithdrawFile(1, x));
    }
}

TEST_F(ConflictModel, WithdrawingRefusesALaterPassesRequestAndWarnsOfAFileItCannotDelete)
{
    std::string x = P("Twice"), y = P("Stuck"), z = P("Kept");
    ASSERT_TRUE(WriteBytes(z, "kept"));
    cm.AddFile(1, x, nullptr, ReplaceConflictResolution, false);
    cm.AddFile(2, x, nullptr, ReplaceConflictResolution, false);
    cm.AddFile(1, y, nullptr, ReplaceConflictResolution, false);
    MessageList messages;
    cm.CreateAllObjects(messages);
    std::string before = cm.GetWorkingPath(1, x);
    // Pass 2 builds on the output of pass 1, so taking that away would leave its plan without a
    // base. The refusal has to come before anything is touched: state, placeholder and name are
    // all checked to be unchanged.
    EXPECT_FALSE(cm.WithdrawFile(1, x));
    EXPECT_EQ(StateAt(x, 1), fileWillBeCreated);
    EXPECT_TRUE(At(x, 1).created);
    EXPECT_EQ(cm.GetWorkingPath(1, x), before);
    // A pass that makes no file there has nothing to give back.
    EXPECT_TRUE(cm.WithdrawFile(1, z));
    EXPECT_EQ(StateAt(z, 1), fileIsHere);

    std::string stuck = cm.GetWorkingPath(1, y);
    // Only the deletion of the one working file is made to fail: the result is set to false and
    // the request is kept from the disk.
    TestSupport::FileHook hook([&](FileLayer*, FileRequest* request, bool* result) {
        if (request->operation != FileOp::Delete || !String::EqualNoCase(request->path, stuck.c_str()))
            return false;
        *result = false;
        return true;
    });
    InstallResult warning;
    // A file that cannot be deleted does not stop the withdrawal. The plan is reset as usual, the
    // file stays on disk, and the warning with its path is the only notice the caller gets of it.
    EXPECT_TRUE(cm.WithdrawFile(1, y, &warning));
    EXPECT_EQ(warning.severity, InstallResult::WARNING);
    EXPECT_TRUE(EndsWith(warning.message, "(ConflictManager::WithdrawFile)")) << warning.message;
    EXPECT_NE(warning.message.find(ToBackslashes(stuck)), std::string::npos) << warning.message;
    EXPECT_EQ(StateAt(y, 1), nothingIsHere);
    EXPECT_FALSE(At(y, 1).created);
    EXPECT_TRUE(TestSupport::Exists(stuck));
}

TEST_F(ConflictModel, TheFoldersMadeForAWithdrawnFileAloneGoWithIt)
{
    std::string x = P("New\\Deep\\x.txt"), y = P("New\\y.txt");
    cm.AddFile(1, x, nullptr, ReplaceConflictResolution, false);
    cm.AddFile(1, y, nullptr, ReplaceConflictResolution, false);
    MessageList messages;
    cm.CreateAllObjects(messages);
    // Both working paths must be read before the withdrawal. Afterwards the folders have their own
    // names back, and the paths of the temporary folders could no longer be asked for.
    std::string deep = cm.GetWorkingPath(1, P("New\\Deep")), fresh = cm.GetWorkingPath(1, P("New"));
    ASSERT_TRUE(TestSupport::IsFolder(deep));
    EXPECT_TRUE(cm.WithdrawFile(1, x));
    // Deep held x alone; New still holds y.
    EXPECT_EQ(StateAt(P("New\\Deep"), 1), nothingIsHere);
    EXPECT_FALSE(TestSupport::Exists(deep));
    EXPECT_EQ(StateAt(P("New"), 1), folderWillBeCreated);
    EXPECT_TRUE(TestSupport::IsFolder(fresh));
    // With y gone New holds nothing, so it goes as well. Emptiness is judged anew at each
    // withdrawal, from the folder of the file upwards.
    EXPECT_TRUE(cm.WithdrawFile(1, y));
    EXPECT_EQ(StateAt(P("New"), 1), nothingIsHere);
    EXPECT_FALSE(TestSupport::Exists(fresh));
    ASSERT_TRUE(cm.ResolveConflicts(messages));
    EXPECT_FALSE(TestSupport::Exists(P("New")));
}

TEST_F(ConflictModel, AFolderAskedForItselfStaysWhenTheFileInItIsWithdrawn)
{
    std::string x = P("Asked\\Deep\\x.txt");
    // Asked and Deep have the same state, folderWillBeCreated, but only Asked was requested by
    // itself. The model has to remember that difference, since the state alone could not tell
    // which of two empty folders must stay.
    cm.AddFolder(1, P("Asked"), nullptr, ReplaceConflictResolution, false);
    cm.AddFile(1, x, nullptr, ReplaceConflictResolution, false);
    MessageList messages;
    cm.CreateAllObjects(messages);
    EXPECT_TRUE(cm.WithdrawFile(1, x));
    EXPECT_EQ(StateAt(P("Asked\\Deep"), 1), nothingIsHere);
    EXPECT_EQ(StateAt(P("Asked"), 1), folderWillBeCreated);
    ASSERT_TRUE(cm.ResolveConflicts(messages));
    EXPECT_TRUE(TestSupport::IsFolder(P("Asked")));
    EXPECT_FALSE(TestSupport::Exists(P("Asked\\Deep")));
}
