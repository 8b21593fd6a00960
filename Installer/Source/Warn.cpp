// warn: a warning for the message list; the install goes on.
#include "Message.h"

namespace Vardmoor {

class Warn : public Message {
public:
    static void Create(InstallResult* result, FileOperation** operation, const char** attributes)
    {
        CreateMessage<Warn>(result, operation, attributes);
    }
    InstallResult SetMessage(const char* text) override { return Store(InstallResult::WARNING, text); }
};
VARDMOOR_REGISTER_OPERATION(Warn);

}  // namespace Vardmoor
