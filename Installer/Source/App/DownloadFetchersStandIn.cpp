// Until the download fetchers exist: no server answers.
#include "App/DownloadFetchers.h"

namespace Vardmoor {

bool FetchURLText(const std::string&, uint32_t, std::string* text)
{
    text->clear();
    return false;
}

}  // namespace Vardmoor
