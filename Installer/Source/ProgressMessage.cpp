// progress: a text for the progress window's status line when the install
// reaches it; posted, never waited for.
#include "UIRequests.h"

namespace Vardmoor {

class ProgressMessage : public FileOperation {
public:
    static void Create(InstallResult* result, FileOperation** operation, const char** attributes)
    {
        static const AttributeParser<ProgressMessage> table{{"message", TextAttribute(&ProgressMessage::message)}};
        CreateOperation(result, operation, attributes, table);
    }
    InstallResult Validate() override { return InstallResult(); }
    InstallResult Execute() override
    {
        GetUIRequests().postStatusText(message);
        return InstallResult();
    }

    std::string message;
};
VARDMOOR_REGISTER_OPERATION(ProgressMessage);

}  // namespace Vardmoor
