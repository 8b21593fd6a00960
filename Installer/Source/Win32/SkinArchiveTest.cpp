/*
 * Checks the skin archive record in three steps: how names are stored, opening inside a parent
 * archive, and the fallback to the program file. The archives are built in scratch folders, with
 * the skin archive's bytes packed as a file of the parent.
 */
#include "Win32/SkinArchive.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "TestSupport/InstallerTestSupport.h"
#include "TestSupport/TestSupport.h"

using namespace Vardmoor;
using TestSupport::ScratchFolder;

TEST(SkinArchive, Names)
{
    SkinArchive record;
    ClearSkinArchive(&record);
    EXPECT_EQ(record.opened, 0);
    EXPECT_EQ(record.handle, nullptr);
    // 300 characters are cut to 259, leaving room for the terminator.
    SetSkinArchiveName(&record, std::string(300, 'n').c_str());
    EXPECT_EQ(std::string(record.name), std::string(259, 'n'));
    SetSkinArchiveName(&record, nullptr);
    EXPECT_STREQ(record.name, "QKskin.zvk");
    SetSkinArchiveName(nullptr, "ignored");
    // Repeated calls must give the same record, not a new one.
    EXPECT_EQ(GetSkinArchive(), GetSkinArchive());
}

TEST(SkinArchive, OpensInsideTheParentArchiveOnce)
{
    ScratchFolder folder("SkinArchive");
    ASSERT_TRUE(InstallerTest::WriteArchive(folder / "skin.zvk", {{"enUS\\main_backgnd.jpg", "image bytes"}}));
    ArchiveHandle parent = InstallerTest::MakeArchive(
        folder / "internal.zvk", {{"InstallCD\\Unpack\\SkinUpdater.zvk", TestSupport::ReadBytes(folder / "skin.zvk")}});
    ASSERT_NE(parent, nullptr);

    SkinArchive record;
    ClearSkinArchive(&record);
    SetSkinArchiveName(&record, "SkinUpdater.zvk");
    ASSERT_TRUE(OpenSkinArchive(&record, parent, "InstallCD\\Unpack\\"));
    EXPECT_EQ(record.opened, 1);
    EXPECT_STREQ(record.path, "InstallCD\\Unpack\\SkinUpdater.zvk");
    int32_t priority = -1;
    EXPECT_TRUE(TFileGetArchivePriority(record.handle, &priority));
    EXPECT_EQ(priority, 0);
    EXPECT_NE(TFileLocateFile(record.handle, "enUS\\main_backgnd.jpg", 0, nullptr), TFileLocateResult::NotFound);

    ArchiveHandle first = record.handle;
    // With no parent, only the early answer for an open record can leave the handle unchanged.
    EXPECT_TRUE(OpenSkinArchive(&record, nullptr, nullptr)) << "open already: true at once";
    EXPECT_EQ(record.handle, first);

    CloseSkinArchive(&record);
    EXPECT_EQ(record.handle, nullptr);
    EXPECT_EQ(record.opened, 1) << "the flag stays";
    // The handle is null by now, so a second close must be harmless.
    CloseSkinArchive(&record);
    TFileCloseArchive(parent);
}

TEST(SkinArchive, WithoutASkinTheProgramsOwnArchiveIsTried)
{
    ScratchFolder folder("NoSkin");
    ArchiveHandle parent = InstallerTest::MakeArchive(folder / "internal.zvk", {{"InstallCD\\Unpack\\x.txt", "x"}});
    ASSERT_NE(parent, nullptr);
    SkinArchive record;
    ClearSkinArchive(&record);
    SetSkinArchiveName(&record, "SkinUpdater.zvk");
    // The test program carries no archive of its own.
    EXPECT_FALSE(OpenSkinArchive(&record, parent, "InstallCD\\Unpack\\"));
    EXPECT_EQ(record.opened, 0);
    EXPECT_EQ(record.handle, nullptr);
    // The fallback overwrites the path that was tried inside the parent, so the record names the
    // last attempt.
    EXPECT_EQ(std::string(record.path), TestSupport::ProgramPath()) << "the program file was tried last";
    TFileCloseArchive(parent);
}
