// The generator's tests: its caches are process-wide, so every case runs
// start-up in a child of the test program, on a game written for it, and
// reads back what the child generated.
#pragma once
#include <string>
#include <vector>

#include "TestSupport/InstallerTestSupport.h"

namespace Vardmoor {
namespace PatchGenTest {

struct Generated {
    unsigned long exitCode = 0;
    std::string shown;   // what start-up showed (the message log), without its frame lines
    std::string facts;   // what the child printed: "outcome:", "destination:", "uninstall:", "repair:" (the
                         // repair server), "title:" (the install log entry's)
    std::string script;  // the generated script's bytes
    bool Has(const std::string& line) const { return facts.find(line + "\n") != std::string::npos; }
};

// The tables and the patch an internal archive carries: the localization
// table holds the keys given (key, text) beside what start-up needs.
// The product table names the game's registry values under the maker's key
// "Emberhold": InstallPath, and Uninstaller for the uninstall folder; more
// product lines may follow.
InstallerTest::Files PatchArchive(const InstallerTest::Files& patch,
                                  const std::vector<std::pair<std::string, std::string>>& texts = {},
                                  const std::string& productLines = "");
// The patch with each file of the changes put in place of its namesake, or
// added.
InstallerTest::Files PatchWith(InstallerTest::Files patch, const InstallerTest::Files& changes);
// Start-up of the program in a child of this test program (or of a copy of
// it at the path given, which Wine's per-program settings tell apart).
Generated Generate(const std::string& program, const std::vector<std::string>& options = {},
                   const std::string& child = "");
// As Generate, the command file that --externalpatchcmd names (among the
// options) holding these bytes from its second open on, as if another
// program had rewritten it between the generator's two attempts.
Generated GenerateRewritingCommandFile(const std::string& program, const std::vector<std::string>& options,
                                       const std::string& bytes);

}  // namespace PatchGenTest
}  // namespace Vardmoor
