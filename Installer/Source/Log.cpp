// log: a line for the install log only.
#include "Message.h"

namespace Vardmoor {
// The core library's Log namespace holds the log files; the element's class
// lives one level down under the name the script reader asks for.
namespace ScriptElements {

class Log : public Message {
public:
    static void Create(InstallResult* result, FileOperation** operation, const char** attributes)
    {
        CreateMessage<Log>(result, operation, attributes);
    }
    InstallResult SetMessage(const char* text) override { return Store(InstallResult::MESSAGE, text); }
};
VARDMOOR_REGISTER_OPERATION(Log);

}  // namespace ScriptElements
}  // namespace Vardmoor
