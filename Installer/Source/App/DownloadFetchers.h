// Texts fetched from the servers that product symbols name.
#pragma once
#include <cstdint>
#include <string>

namespace Vardmoor {

// The whole body of one GET of the URL as text, within the time; a request
// still running when the time is up is abandoned. False with no text when
// nothing came. Stand-in in App/DownloadFetchersStandIn.cpp: nothing comes.
bool FetchURLText(const std::string& url, uint32_t milliseconds, std::string* text);

}  // namespace Vardmoor
