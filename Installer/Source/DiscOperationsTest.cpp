// disc and install_directx: the disc found on the drives (the test discs
// that tools/test maps), beside the starting program, or asked of the user,
// whose answers a double of the user interface gives.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "App/InstallerEngine.h"
#include "App/InstallerState.h"
#include "App/SupportFiles.h"
#include "Conditions.h"
#include "SymbolTable.h"
#include "System/File/File.h"
#include "TestSupport/InstallerTestSupport.h"
#include "TestSupport/TestSupport.h"
#include "TestSupport/Win32TestSupport.h"
#include "UIRequests.h"

using namespace Vardmoor;
using InstallerTest::MakeOperation;
using InstallerTest::ScopedTable;

namespace {

// The user: what each dialog answers, and what it was asked.
struct FakeUser {
    std::string disc;  // the root of the disc the user inserts; "" gives up
    std::function<void()> insert;  // what inserting it brings, when anything
    int choice = 1;
    InstallResult setup;
    bool restart = false;

    std::vector<std::string> discRequests;
    std::vector<std::string> questions;
    std::vector<std::string> setups;
};
FakeUser* g_user = nullptr;

std::string AskDisc(const std::string& title, const std::string& checkFile, const std::string& name)
{
    g_user->discRequests.push_back(title + "|" + checkFile + "|" + name);
    if (g_user->insert)
        g_user->insert();
    return g_user->disc;
}
InstallResult RunSetup(uint32_t major, uint32_t minor, const std::string& text, bool* restart)
{
    g_user->setups.push_back(std::to_string(major) + "." + std::to_string(minor) + " " + text);
    *restart = g_user->restart;
    return g_user->setup;
}
int Choose(const MessageList& messages, const std::string& title, const std::string& first,
           const std::string& second, int defaultChoice)
{
    std::string asked = title + "|" + first + "|" + second + "|" + std::to_string(defaultChoice);
    for (const InstallResult& m : messages)
        asked += "|" + std::to_string(m.severity) + " " + m.message;
    g_user->questions.push_back(asked);
    return g_user->choice;
}

class DiscOperations : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_installerState.Reset();
        saved_ = GetUIRequests();
        GetUIRequests() = UIRequests{&AskDisc, &RunSetup, &Choose, saved_.postStatusText, saved_.postFileStatusText};
        g_user = &user_;
    }
    void TearDown() override
    {
        GetUIRequests() = saved_;
        g_user = nullptr;
        g_installerState.Reset();
        InstallerEngine::ClearCanceled();
    }
    UIRequests saved_{};
    FakeUser user_;
    ScopedTable text_{InstallerLocalization,
                      {{"ContactTechSupport", "!"},
                       {"InstallCanceled", "Canceled."},
                       {"Folder%sNotFound", "No folder %s."},
                       {"ConflictWarning", "Warning"},
                       {"Install", "Install"},
                       {"Cancel", "Cancel"},
                       {"ErrorInstallingDirectX", "DirectX was not installed."}}};
};

// A file beside the starting program for the length of a test.
struct BesideTheProgram {
    explicit BesideTheProgram(const std::string& name) : path(GetBootstrapPath() + name)
    {
        TestSupport::MakeFolders(path.substr(0, path.rfind('\\')));
        TestSupport::WriteBytes(path, "x");
    }
    ~BesideTheProgram() { File::Delete(path.c_str()); }
    std::string path;
};

// DirectX's setup, as far as the search for it looks: "DirectX\DirectX.cab"
// under a root (a drive's, or the starting program's folder), gone again at
// the end.
struct PlantedSetup {
    explicit PlantedSetup(const std::string& root) : folder(root + "DirectX\\")
    {
        TestSupport::MakeFolders(folder);
        TestSupport::WriteBytes(folder + "DirectX.cab", "");
    }
    ~PlantedSetup()
    {
        File::Delete((folder + "DirectX.cab").c_str());
        File::DeleteDirectory(folder.c_str());
    }
    std::string folder;
};

}  // namespace

TEST_F(DiscOperations, RequestCDNeedsANameAndATitleOrCheckFile)
{
    auto noName = MakeOperation("RequestCD", {"with_file", "Data\\check.txt"});
    EXPECT_EQ(noName->Validate().message, "CD name left unspecified. ! (RequestCD::Validate)");
    auto nameOnly = MakeOperation("RequestCD", {"name", "Disc 1"});
    EXPECT_EQ(nameOnly->Validate().message, "CD title and check file left unspecified. ! (RequestCD::Validate)");
    for (auto attributes : {std::vector<const char*>{"name", "Disc 1", "with_file", "f"},
                            std::vector<const char*>{"name", "Disc 1", "with_title", "T"}})
        EXPECT_EQ(MakeOperation("RequestCD", attributes)->Validate().severity, InstallResult::SUCCESS);
}

TEST_F(DiscOperations, TheDiscInADriveIsTakenWithoutAsking)
{
    if (!Win32Test::HaveTestDiscs())
        GTEST_SKIP() << "no test discs (tools/test maps them)";
    auto disc = MakeOperation("RequestCD", {"with_file", "Data\\check.txt", "with_title", "emberhold_disc1", "name",
                                            "Emberhold Disc 1"});
    for (InstallResult result : {disc->Validate(), disc->ComputeCost(), disc->ConflictCheck(), disc->Preflight()})
        EXPECT_EQ(result.severity, InstallResult::SUCCESS);
    EXPECT_EQ(g_installerState.sourcePath, "");
    EXPECT_EQ(disc->Execute().severity, InstallResult::SUCCESS);
    EXPECT_EQ(g_installerState.sourcePath, "M:\\");
    const DiscInfo& current = g_installerState.GetCurrentDisc();
    EXPECT_EQ(current.title, "emberhold_disc1");
    EXPECT_EQ(current.checkFile, "Data\\check.txt");
    EXPECT_EQ(current.name, "Emberhold Disc 1");
    EXPECT_TRUE(user_.discRequests.empty());
}

TEST_F(DiscOperations, TheCheckFileBesideTheProgramNeedsNoDisc)
{
    std::string name = TestSupport::UniqueName("disc") + ".chk";
    BesideTheProgram beside(name);
    auto disc = MakeOperation("RequestCD", {"with_file", name.c_str(), "name", "Disc 1"});
    EXPECT_EQ(disc->Execute().severity, InstallResult::SUCCESS);
    EXPECT_EQ(g_installerState.sourcePath, GetBootstrapPath());
    EXPECT_EQ(g_installerState.GetCurrentDisc().name, "");
    EXPECT_TRUE(user_.discRequests.empty());
}

TEST_F(DiscOperations, OtherwiseTheUserIsAskedAndMayGiveUp)
{
    auto disc = MakeOperation("RequestCD", {"with_file", "Data\\nowhere.txt", "with_title", "Nowhere", "name",
                                            "Disc 2"});
    user_.disc = "N:\\";
    EXPECT_EQ(disc->Execute().severity, InstallResult::SUCCESS);
    EXPECT_EQ(user_.discRequests, std::vector<std::string>{"Nowhere|Data\\nowhere.txt|Disc 2"});
    EXPECT_EQ(g_installerState.sourcePath, "N:\\");
    EXPECT_EQ(g_installerState.GetCurrentDisc().name, "Disc 2");
    EXPECT_FALSE(InstallerEngine::IsCanceled());

    g_installerState.CloseAll();
    user_.disc = "";
    InstallResult result = disc->Execute();
    EXPECT_EQ(result.severity, InstallResult::CANCEL);
    EXPECT_EQ(result.message, "Canceled.");
    EXPECT_TRUE(InstallerEngine::IsCanceled());
    EXPECT_EQ(g_installerState.sourcePath, "");
}

TEST_F(DiscOperations, DirectXNeedsAMajorVersionAndReadsItInHexadecimal)
{
    auto minorOnly = MakeOperation("InstallDirectX", {"minimum_version", "0,904"});
    EXPECT_EQ(minorOnly->Validate().message, "No minimum version specified. ! (InstallDirectX::Validate)");
    EXPECT_TRUE(user_.setups.empty() && user_.questions.empty());

    auto directx = MakeOperation("InstallDirectX", {"minimum_version", "40009,904", "version_string", "DirectX 9.0c",
                                                    "cd_file", "Data\\check.txt", "cd_name", "Disc 1"});
    user_.setup = InstallResult::MakeMessage("set up");
    InstallResult result;
    {
        PlantedSetup beside(GetBootstrapPath());
        result = directx->Validate();
    }
    EXPECT_EQ(result.severity, InstallResult::MESSAGE);
    EXPECT_EQ(result.message, "set up");
    EXPECT_EQ(user_.setups, std::vector<std::string>{"262153.2308 DirectX 9.0c"});
    // Found beside the program: no disc was looked for or asked.
    EXPECT_TRUE(user_.discRequests.empty());
    EXPECT_EQ(directx->Execute().severity, InstallResult::SUCCESS);
}

TEST_F(DiscOperations, DirectXFromADiscOrAQuestionWhenThereIsNone)
{
    // No folder and no disc named: the question without a disc search.
    auto bare = MakeOperation("InstallDirectX", {"minimum_version", "9,0"});
    user_.choice = 1;
    EXPECT_EQ(bare->Validate().severity, InstallResult::SUCCESS);
    EXPECT_TRUE(user_.discRequests.empty());
    EXPECT_TRUE(user_.setups.empty());
    EXPECT_EQ(user_.questions, std::vector<std::string>{"Warning|Install|Cancel|1|2 No folder DirectX."});
    InstallResult later = bare->Execute();
    EXPECT_EQ(later.severity, InstallResult::MESSAGE);
    EXPECT_EQ(later.message, "DirectX was not installed. No folder DirectX.");

    user_.choice = 2;
    InstallResult cancelled = MakeOperation("InstallDirectX", {"minimum_version", "9,0"})->Validate();
    EXPECT_EQ(cancelled.severity, InstallResult::CANCEL);
    EXPECT_EQ(cancelled.message, "");

    // A "DirectX" folder beside the program without the setup's cabinet is
    // no setup: the question, not a setup that then finds none and fails.
    user_.questions.clear();
    user_.choice = 1;
    {
        BesideTheProgram library("DirectX\\dsetup.dll");
        EXPECT_EQ(MakeOperation("InstallDirectX", {"minimum_version", "9,0"})->Validate().severity,
                  InstallResult::SUCCESS);
    }
    File::DeleteDirectory((GetBootstrapPath() + "DirectX").c_str());
    EXPECT_EQ(user_.questions.size(), 1u);
    EXPECT_TRUE(user_.setups.empty());
}

TEST_F(DiscOperations, DirectXCountsOnlyWhereItsSetupFindsIt)
{
    if (!Win32Test::HaveTestDiscs())
        GTEST_SKIP() << "no test discs (tools/test maps them)";
    // The script's disc asked for, and the one the user inserts in the
    // CD-ROM drive (R:) holds the setup: it runs.
    user_.disc = "R:\\";
    user_.restart = true;
    std::unique_ptr<PlantedSetup> inserted;
    user_.insert = [&] { inserted = std::make_unique<PlantedSetup>("R:\\"); };
    auto fromDisc = MakeOperation("InstallDirectX", {"minimum_version", "9,0", "using_cd_title", "Nowhere", "cd_file",
                                                     "Data\\dx.txt", "cd_name", "Disc 3"});
    EXPECT_EQ(fromDisc->Validate().severity, InstallResult::SUCCESS);
    EXPECT_EQ(user_.discRequests, std::vector<std::string>{"Nowhere|Data\\dx.txt|Disc 3"});
    EXPECT_EQ(user_.setups.size(), 1u);
    EXPECT_TRUE(user_.questions.empty());
    // A setup that asks for a restart says so for the rest of the run.
    EXPECT_TRUE(Conditions.Contains("PromptForRestart"));
    EXPECT_TRUE(Conditions.Contains("RestartRequired"));
    Conditions.SetSystemCondition("PromptForRestart", false);
    Conditions.SetSystemCondition("RestartRequired", false);

    // Already in the drive: not asked for, and the setup's own result
    // (here its failure) is the operation's.
    user_.discRequests.clear();
    user_.insert = nullptr;
    user_.setup = InstallResult::MakeError("setup failed");
    InstallResult failed = fromDisc->Validate();
    EXPECT_EQ(failed.severity, InstallResult::ERROR);
    EXPECT_EQ(failed.message, "setup failed");
    EXPECT_TRUE(user_.discRequests.empty());
    inserted.reset();

    // Wherever else a disc or the setup is found, the setup would find none:
    // the question comes, which the user may answer by going on.
    const struct {
        const char* title;
        const char* checkFile;
        const char* setupOn;  // a root that holds the setup; null for none
        bool asked;
    } cases[] = {
        {"Nowhere", "Data\\dx.txt", nullptr, true},  // the user's disc (N:) holds no setup
        {"Emberhold_CD", "Data\\both.txt", nullptr, false},  // the script's disc in R:, without the setup
        {"Emberhold_Disc1", "Data\\check.txt", nullptr, true},  // on M:, which is no CD-ROM drive
        {"", "", "Q:\\", false},  // on a hard disk only
    };
    user_.disc = "N:\\";
    user_.choice = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.title) + " " + c.checkFile);
        user_.discRequests.clear();
        user_.questions.clear();
        user_.setups.clear();
        std::unique_ptr<PlantedSetup> setup;
        if (c.setupOn)
            setup = std::make_unique<PlantedSetup>(c.setupOn);
        auto directx = MakeOperation("InstallDirectX", {"minimum_version", "9,0", "using_cd_title", c.title,
                                                        "cd_file", c.checkFile, "cd_name", "Disc 1"});
        EXPECT_EQ(directx->Validate().severity, InstallResult::SUCCESS);
        EXPECT_EQ(user_.discRequests.size(), c.asked ? 1u : 0u);
        EXPECT_EQ(user_.questions.size(), 1u);
        EXPECT_TRUE(user_.setups.empty());
        EXPECT_EQ(directx->Execute().message, "DirectX was not installed. No folder DirectX.");
    }
}
