#include "Win32/DiscSearch.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "TestSupport/TestSupport.h"
#include "TestSupport/Win32TestSupport.h"

using namespace Vardmoor;

// The discs of TestDiscs.sh, which tools/test maps before the run: M:
// "Emberhold_Disc1" with Data\check.txt, N: without a label, with
// windows\win.ini and Data\unlabelled.txt, O: "Emberhold_Title" and nothing
// on it, P: linked to nothing, Q: a hard disk and R: a CD-ROM drive, both
// with Data\both.txt, A: and B: with Data\floppy.txt.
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
        // Past the drive linked to nothing, the first that holds the file.
        {"", "Data\\both.txt", "Q:\\"},
        {"Emberhold_CD", "Data\\both.txt", "R:\\"},
        {"", "Data\\floppy.txt", ""},  // A: and B: are never searched
    };
    const std::string longText(1000, 'x');
    Case odd[] = {
        {longText.c_str(), "Data\\check.txt", ""},
        {"Emberhold_Disc1", longText.c_str(), ""},
        {"Emberhold_Disc1", "Data\\*.txt", ""},
    };
    for (const auto& table : {std::vector<Case>(std::begin(cases), std::end(cases)),
                              std::vector<Case>(std::begin(odd), std::end(odd))}) {
        for (const Case& c : table) {
            SCOPED_TRACE(std::string(c.label).substr(0, 40) + " " + std::string(c.checkFile).substr(0, 40));
            EXPECT_EQ(FindDiscPath(c.label, c.checkFile), c.root);
            char root[260] = "junk";
            EXPECT_EQ(FindDiscOnDrives(c.label, c.checkFile, root), c.root[0] != '\0');
            EXPECT_STREQ(root, c.root);
        }
    }
    // Neither a label nor a check file names no disc: not C:, the first
    // mounted drive, either.
    char root[260] = "junk";
    EXPECT_FALSE(FindDiscOnDrives(nullptr, nullptr, root));
    EXPECT_STREQ(root, "");
    EXPECT_EQ(FindDiscPath("", ""), "");
}

TEST(DiscSearch, ADriveTypeLeavesEveryOtherDriveOut)
{
    REQUIRE_DISCS();
    ASSERT_EQ(GetDriveTypeW(L"Q:\\"), UINT(DRIVE_FIXED));
    ASSERT_EQ(GetDriveTypeW(L"R:\\"), UINT(DRIVE_CDROM));
    struct Case {
        const char* label;
        const char* checkFile;
        unsigned type;
        const char* root;
    } cases[] = {
        {"", "Data\\both.txt", DRIVE_CDROM, "R:\\"},
        {"", "Data\\both.txt", DRIVE_FIXED, "Q:\\"},
        {"", "Data\\check.txt", DRIVE_CDROM, ""},
        {"", "windows\\win.ini", DRIVE_CDROM, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.checkFile) + " " + std::to_string(c.type));
        EXPECT_EQ(FindDiscPath(c.label, c.checkFile, c.type), c.root);
    }
}

TEST(DiscSearch, AFileRemovedFromTheDiscIsNoLongerFound)
{
    REQUIRE_DISCS();
    // Files on a mapped drive come and go at once.
    const std::string check = "M:\\Data\\gone.txt";
    ASSERT_TRUE(TestSupport::WriteBytes(check, "soon gone"));
    EXPECT_EQ(FindDiscPath("Emberhold_Disc1", "Data\\gone.txt"), "M:\\");
    ASSERT_TRUE(DeleteFileA(check.c_str()));
    EXPECT_EQ(FindDiscPath("Emberhold_Disc1", "Data\\gone.txt"), "");
}

TEST(DiscSearch, AnEmptyLabelTakesTheFirstDriveFromC)
{
    REQUIRE_DISCS();
    // N: holds windows\win.ini too, but C: comes first.
    EXPECT_EQ(FindDiscPath("", "windows\\win.ini"), "C:\\");
}
