// archive: an archive (or a folder read as one) for the operations it
// encloses. Opened in Execute, its signature checked when asked, narrowed to
// a view when asked, and pushed onto its channel's stack; the end tag pops
// it. Every archive element pushes exactly one entry, an empty one when
// nothing may be read from it, so the end tag never pops an enclosing
// archive, and an archive whose signature was asked for and did not verify
// is never read.
#include <cstdio>
#include <vector>

#include "FileOperation.h"
#include "App/InstallerState.h"
#include "App/InstallerUtilities.h"
#include "App/CommandLine.h"
#include "App/SupportFiles.h"
#include "ConflictManager.h"
#include "InstallerStrings.h"
#include "Repack/Repack.h"
#include "System/File/File.h"

namespace Vardmoor {

class OpenArchive : public FileOperation, public ArchiveOrigin {
public:
    enum Origin : int32_t { disc = 0, target = 1, installer = 2, bundle = 3, root = 4 };

    static void Create(InstallResult* result, FileOperation** operation, const char** attributes)
    {
        static const AttributeParser<OpenArchive> table{
            {"origin", &OpenArchive::SetOrigin},
            {"path", TextAttribute(&OpenArchive::path)},
            {"channel", IntAttribute(&OpenArchive::channel)},
            {"signature", &OpenArchive::SetSignature},
            {"view", TextAttribute(&OpenArchive::view)},
            {"optional", BoolAttribute(&OpenArchive::optional)},
            {"input", IntAttribute(&OpenArchive::channel)},
        };
        CreateOperation(result, operation, attributes, table);
    }
    // The keyword as written, never substituted.
    InstallResult SetOrigin(const char* value)
    {
        static const KeywordTable origins{
            {"disc", disc}, {"source", disc}, {"target", target}, {"installer", installer}, {"bundle", bundle}, {"root", root}};
        if (origins.Lookup(value, &origin))
            return InstallResult();
        return InstallResult::MakeError(
            FormatLocalized("Unrecognized origin \"%s\". {ContactTechSupport} (OpenArchive::SetOrigin)", value));
    }
    // "<modulus>/<exponent>/<text>" in hexadecimal byte pairs; without a
    // second field the built-in key.
    InstallResult SetSignature(const char* value)
    {
        signatureRequested = true;
        std::string text = SubstituteAttribute(value);
        std::string exponent = GetDelimitedField(text.c_str(), '/', 1);
        if (!exponent.empty()) {
            keyModulus = HexBytes(GetDelimitedField(text.c_str(), '/', 0));
            keyExponent = HexBytes(exponent);
            signatureText = GetDelimitedField(text.c_str(), '/', 2);
        }
        return InstallResult();
    }

    InstallResult Validate() override
    {
        if (path.empty())
            return InstallResult::MakeError(
                FormatLocalized("Path left unspecified. {ContactTechSupport} (OpenArchive::Validate)"));
        if (channel != 0 && channel != 1)
            return InstallResult::MakeError(
                FormatLocalized("Invalid channel %d. {ContactTechSupport} (OpenArchive::Validate)", channel));
        return InstallResult();
    }

    InstallResult Execute() override
    {
        InstallerState& state = g_installerState;
        std::string base = origin == disc          ? state.sourcePath
                           : origin == target      ? state.targetPath
                           : origin == root        ? std::string()
                                                   : GetBootstrapPath();
        std::string full;
        InstallResult refused = JoinPath(base, path, &full);
        if (refused.IsFailure()) {
            state.PushArchive(channel, nullptr);
            return refused;
        }
        const uint32_t pass = uint32_t(state.pass);
        std::string working = g_conflictManager.GetWorkingPathAtPassStart(pass, full);
        std::string shown = ToBackslashes(working);
        // An archive file below a location folder (the game's own) is read
        // through the checked open from it: a folder on the way traded for a
        // link leads to another's archive, which is never read.
        base_ = g_conflictManager.GetLinkBase(pass, full);
        if (base_.empty() && IsPathInFolder(working, state.destination, true))
            base_ = state.destination;
        if (!base_.empty() && File::GetFileKind(working.c_str()) != FileKind::Regular)
            base_.clear();

        ++state.sequence;
        ArchiveHandle archive = nullptr;
        if (!base_.empty()) {
            InstallResult r = ReopenArchiveFile(working, state.sequence, false, &archive, base_);
            if (r.IsFailure()) {
                state.PushArchive(channel, nullptr);
                if (!File::IsReachedWithoutLinks(base_.c_str(), working.c_str()))
                    return InstallResult::MakeError(FormatLocalized(
                        "\"%s\" is reached through a link, which the installer does not follow. "
                        "(OpenArchive::Execute/link)",
                        shown.c_str()));
                return optional ? InstallResult() : r;
            }
        } else if (!TFileOpenArchive(working.c_str(), state.sequence, 0, &archive)) {
            uint32_t code = TFileGetLastError() & 0xFFFF;
            state.PushArchive(channel, nullptr);
            if (optional)
                return InstallResult();
            if (code == 2)
                return InstallResult::MakeError(
                    FormatLocalized("{File%sNotFound} {ContactTechSupport} (OpenArchive::Execute)", shown.c_str()));
            if (code == 131)
                return InstallResult::MakeError(
                    FormatLocalized("{MediaError%dReading%sonDisk%s} {ContactTechSupport} (OpenArchive::Execute)", 131,
                                    shown.c_str(), GetPathRoot(base).c_str()));
            // Code 0 too: the library failed without saying why.
            return InstallResult::MakeError(FormatLocalized(
                "{Error%dOpening%s} {ContactTechSupport} (OpenArchive::Execute)", int(code), shown.c_str()));
        }

        InstallResult result;
        if (signatureRequested && !IsAuthentic(archive)) {
            std::string text = FormatLocalized("{File%sIsCorrupt} {TryDownloadingAgain}", shown.c_str());
            if (GetCommandLineOption("weaksignaturecheck").empty())
                return Refuse(archive, InstallResult::MakeError(text));
            result = InstallResult::MakeWarning(text);
        }

        if (!view.empty()) {
            ++state.sequence;
            ArchiveHandle narrowed = nullptr;
            if (!TFileOpenArchiveView(archive, view.c_str(), state.sequence, &narrowed)) {
                int code = int(TFileGetLastError() & 0xFFFF);
                return Refuse(archive, InstallResult::MakeError(FormatLocalized(
                                           "{Error%dOpening%s} {ContactTechSupport} (OpenArchive::Execute/TFileOpenArchiveView)",
                                           code, shown.c_str())));
            }
            TFileCloseArchive(archive);  // the view keeps it open
            archive = narrowed;
        }
        opened_ = working;
        state.PushArchive(channel, archive, this);
        return result;
    }

    // What a repack's retry asks: the archive as this element opened it,
    // the view included, and never one whose signature fails a check the
    // first open passed.
    InstallResult Reopen(bool cached, int32_t priority, ArchiveHandle* reopened) const override
    {
        ArchiveHandle archive = nullptr;
        InstallResult r = ReopenArchiveFile(opened_, priority, cached, &archive, base_);
        if (r.IsFailure())
            return r;
        if (signatureRequested && GetCommandLineOption("weaksignaturecheck").empty() && !IsAuthentic(archive)) {
            TFileCloseArchive(archive);
            return InstallResult::MakeError(
                FormatLocalized("{File%sIsCorrupt} {TryDownloadingAgain}", ToBackslashes(opened_).c_str()));
        }
        if (!view.empty()) {
            ArchiveHandle narrowed = nullptr;
            bool ok = TFileOpenArchiveView(archive, view.c_str(), priority, &narrowed);
            int code = int(TFileGetLastError() & 0xFFFF);
            TFileCloseArchive(archive);
            if (!ok)
                return InstallResult::MakeError(FormatLocalized(
                    "{Error%dOpening%s} {ContactTechSupport} (OpenArchive::Reopen/TFileOpenArchiveView)", code,
                    ToBackslashes(opened_).c_str()));
            archive = narrowed;
        }
        *reopened = archive;
        return r;
    }

    std::string path;
    std::string view;
    int32_t origin = disc;
    int32_t channel = 0;
    bool signatureRequested = false;
    bool optional = false;
    std::vector<uint8_t> keyModulus;
    std::vector<uint8_t> keyExponent;
    std::string signatureText;

private:
    std::string opened_;  // the path the last Execute opened
    std::string base_;    // the folder it was opened from without links, or empty

    // Each pair of characters read as one byte ("%2x"), in text order; a
    // pair that is not hexadecimal reads 0, so the key fails the check.
    static std::vector<uint8_t> HexBytes(const std::string& field)
    {
        std::vector<uint8_t> bytes(field.size() / 2);
        for (size_t i = 0; i < bytes.size(); ++i) {
            char pair[3] = {field[2 * i], field[2 * i + 1], '\0'};
            unsigned value = 0;
            std::sscanf(pair, "%2x", &value);
            bytes[i] = uint8_t(value);
        }
        return bytes;
    }

    // The weak check, then the strong one. Only a check that ran and
    // verified accepts an archive: the weak check's code 0 stands for a
    // folder archive, which has nothing to sign, but also for a check whose
    // own steps failed, which proves nothing.
    bool IsAuthentic(ArchiveHandle archive) const
    {
        int code = 0;
        if (TFileAuthenticateArchiveCrypto(archive, &code))
            return true;
        bool real = true;
        TFileIsRealArchive(archive, &real);
        if (code == 0 && !real)
            return true;
        bool ownKey = !keyModulus.empty() || !keyExponent.empty();
        return TFileAuthenticateArchiveEx(archive, &code, ownKey ? keyModulus.data() : nullptr,
                                          uint32_t(keyModulus.size()), ownKey ? keyExponent.data() : nullptr,
                                          uint32_t(keyExponent.size()), ownKey ? signatureText.c_str() : nullptr);
    }

    // Nothing of the archive may be read: it is closed and its place on the
    // stack is an empty entry.
    InstallResult Refuse(ArchiveHandle archive, InstallResult result)
    {
        TFileCloseArchive(archive);
        g_installerState.PushArchive(channel, nullptr);
        return result;
    }
};
VARDMOOR_REGISTER_OPERATION(OpenArchive);

}  // namespace Vardmoor
