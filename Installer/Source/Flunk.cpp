// flunk: refuses the install with its text.
#include "Message.h"

namespace Vardmoor {

class Flunk : public Message {
public:
    static void Create(InstallResult* result, FileOperation** operation, const char** attributes)
    {
        CreateMessage<Flunk>(result, operation, attributes);
    }
    InstallResult SetMessage(const char* text) override { return Store(InstallResult::ERROR, text); }
};
VARDMOOR_REGISTER_OPERATION(Flunk);

}  // namespace Vardmoor
