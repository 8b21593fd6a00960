// disc: the enclosed inputs come from one installation disc. Found in
// Execute on any drive, beside the starting program, or by asking the user;
// it becomes the run state's source folder and its current disc. A disc the
// user does not give cancels the install.
#include "FileOperation.h"
#include "App/InstallerEngine.h"
#include "App/InstallerState.h"
#include "App/SupportFiles.h"
#include "InstallerStrings.h"
#include "System/File/File.h"
#include "UIRequests.h"
#include "Win32/DiscSearch.h"
#include "Win32/SoundEffects.h"

namespace Vardmoor {

class RequestCD : public FileOperation {
public:
    static void Create(InstallResult* result, FileOperation** operation, const char** attributes)
    {
        static const AttributeParser<RequestCD> table{
            {"with_file", TextAttribute(&RequestCD::checkFile)},
            {"with_title", TextAttribute(&RequestCD::discTitle)},
            {"name", TextAttribute(&RequestCD::discName)},
        };
        CreateOperation(result, operation, attributes, table);
    }

    InstallResult Validate() override
    {
        if (discName.empty())
            return InstallResult::MakeError(
                FormatLocalized("CD name left unspecified. {ContactTechSupport} (RequestCD::Validate)"));
        if (checkFile.empty() && discTitle.empty())
            return InstallResult::MakeError(FormatLocalized(
                "CD title and check file left unspecified. {ContactTechSupport} (RequestCD::Validate)"));
        return InstallResult();
    }
    // The source folder is the disc's root ("D:\"), to which the enclosed
    // elements join their paths, or the starting program's folder when the
    // check file lies beside it.
    InstallResult Execute() override
    {
        // The check file lies on the disc, wherever its root is.
        std::string beside;
        InstallResult refused = JoinPath(GetBootstrapPath(), checkFile, &beside);
        if (refused.IsFailure())
            return refused;
        std::string found = FindDiscPath(discTitle, checkFile);
        if (!found.empty())
            return UseDisc(found);
        std::string bootstrap = GetBootstrapPath();
        if (!checkFile.empty() && File::IsRegularFile(beside.c_str())) {
            g_installerState.sourcePath = bootstrap;
            return InstallResult();
        }
        PlaySoundEffect(LocateSupportFile("Audio\\DiscSwap.wav"));
        found = GetUIRequests().requestDisc(discTitle, checkFile, discName);
        if (!found.empty())
            return UseDisc(found);
        InstallerEngine::Cancel();
        return InstallResult::MakeCancel(FormatLocalized("{InstallCanceled}"));
    }

    std::string checkFile;
    std::string discTitle;
    std::string discName;

private:
    InstallResult UseDisc(const std::string& root)
    {
        g_installerState.sourcePath = root;
        g_installerState.SetCurrentDisc(DiscInfo{discTitle, checkFile, discName});
        return InstallResult();
    }
};
VARDMOOR_REGISTER_OPERATION(RequestCD);

}  // namespace Vardmoor
