// pad_install_size: a fixed amount added to the disk space the install is
// counted to need.
#include "FileOperation.h"

namespace Vardmoor {

class PadInstallSize : public FileOperation {
public:
    static constexpr uint32_t MaxMegabytes = 4000;  // 4000 MiB still fits the 32-bit byte count

    static void Create(InstallResult* result, FileOperation** operation, const char** attributes)
    {
        static const AttributeParser<PadInstallSize> table{{"megabytes", IntAttribute(&PadInstallSize::megabytes)}};
        CreateOperation(result, operation, attributes, table);
    }
    // Not given (-1) and negative amounts read as too large.
    InstallResult Validate() override
    {
        if (uint32_t(megabytes) <= MaxMegabytes)
            return InstallResult();
        return InstallResult::MakeError(FormatLocalized(
            "Amount of padding is unspecified or too large. {ContactTechSupport} (PadInstallSize::Validate)"));
    }
    InstallResult ComputeCost() override
    {
        weight = 0;
        bytes = uint32_t(megabytes) * 1048576u;
        return InstallResult();
    }
    InstallResult Execute() override { return InstallResult(); }

    int32_t megabytes = -1;
};
VARDMOOR_REGISTER_OPERATION(PadInstallSize);

}  // namespace Vardmoor
