#include "Win32/DiscSearch.h"

#include <gtest/gtest.h>

#include <string>

#include "TestSupport/TestSupport.h"
#include "TestSupport/Win32TestSupport.h"

using namespace Vardmoor;

// The discs of TestDiscs.sh, which tools/test maps before the run: M:
// "Emberhold_Disc1" with Data\check.txt, N: without a label, with
// windows\win.ini and Data\unlabelled.txt, O: "Emberhold_Title" and nothing
// on it.
#define REQUIRE_DISCS()                                  \
    if (!Win32Test::HaveTestDiscs())                     \
    GTEST_SKIP() << "no test discs (tools/test maps them)"

TEST(DiscSearch, FindsTheDriveByItsLabelAndCheckFile)
{
    REQUIRE_DISCS();
    struct Case {
        const char* label;
        const char* checkFile;
        const char* root;
    } cases[] = {
        {"Emberhold_Disc1", "Data\\check.txt", "M:\\"},
        {"EMBERHOLD_DISC1", "Data\\check.txt", "M:\\"},  // labels compare without case
        {"Emberhold_Disc1", "Data/check.txt", "M:\\"},
        {"", "Data\\check.txt", "M:\\"},  // any label: the first drive that holds the file
        {"", "Data\\unlabelled.txt", "N:\\"},
        {"Emberhold_Disc2", "Data\\check.txt", ""},
        {"Emberhold_Disc1", "Data\\missing.txt", ""},
        {"Emberhold_Disc1", "Data", ""},  // a folder is no check file
        // A disc named by its title alone: the volume of that label is the
        // disc, since the root opens as no file.
        {"emberhold_title", "", "O:\\"},
        {"Other", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.label) + " " + c.checkFile);
        EXPECT_EQ(FindDiscPath(c.label, c.checkFile), c.root);
        char root[260] = "junk";
        EXPECT_EQ(FindDiscOnDrives(c.label, c.checkFile, root), c.root[0] != '\0');
        EXPECT_STREQ(root, c.root);
    }
}

TEST(DiscSearch, AnEmptyLabelTakesTheFirstDriveFromC)
{
    REQUIRE_DISCS();
    // N: holds windows\win.ini too, but C: comes first.
    EXPECT_EQ(FindDiscPath("", "windows\\win.ini"), "C:\\");
}
