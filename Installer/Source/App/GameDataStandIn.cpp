// Until the game-data facts exist: no expansion data is ever incomplete.
#include "App/GameData.h"

namespace Vardmoor {

bool IsExpansionLocaleMissing(const std::string&, const char*) { return false; }

}  // namespace Vardmoor
