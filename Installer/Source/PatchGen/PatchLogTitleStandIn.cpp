// Until the patch generator knows the versions: the product title alone.
#include "PatchGen/PatchLogTitle.h"

#include "InstallerStrings.h"
#include "SymbolTable.h"

namespace Vardmoor {

std::string FormatPatchLogTitle()
{
    return EscapeXML(GetProductTitle());
}

}  // namespace Vardmoor
