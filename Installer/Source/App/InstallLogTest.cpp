#include "App/InstallLog.h"

#include <gtest/gtest.h>

#include "App/InstallerState.h"
#include "SymbolTable.h"
#include "TestSupport/InstallerTestSupport.h"

using namespace Vardmoor;
using InstallerTest::ScopedTable;

TEST(InstallLog, LinesAreEscapedAndResultsLabelled)
{
    ScopedTable table(InstallerLocalization, {{"Warning", "Warning"}, {"Error", "Error"}});
    InstallLog log;
    EXPECT_TRUE(log.IsEmpty());
    log.AddLine("a <b> & \"c\" 'd'");
    log.AddResult(InstallResult::MakeWarning("careful %s"));
    log.AddResult(InstallResult::MakeError("failed"));
    log.AddResult(InstallResult::MakeCancel("stopped"));
    log.AddResult(InstallResult::MakeMessage("told"));
    log.AddResult(InstallResult::MakeWarning(""));  // nothing
    log.AddResult(InstallResult());
    EXPECT_EQ(log.GetEntryText(),
              "a &lt;b&gt; &amp; &quot;c&quot; 'd'\r\n"
              "Warning: careful %s\r\n"
              "Error: failed\r\n"
              "stopped\r\n"
              "told\r\n");
    log.Clear();
    EXPECT_TRUE(log.IsEmpty());
}

TEST(InstallLog, PathOnlyWhenTheProductNamesALogFile)
{
    ScopedTable product(InstallerProductData, {});
    g_installerState.destination = "C:\\Games\\Emberhold\\";
    EXPECT_EQ(GetInstallLogPath(), "");
    InstallerProductData.SetPermanentSymbol("LogFileName", "Emberhold Install Log");
    EXPECT_EQ(GetInstallLogPath(), "C:\\Games\\Emberhold\\Emberhold Install Log.html");
    g_installerState.Reset();
}
