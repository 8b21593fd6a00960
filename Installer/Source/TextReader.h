// A cursor over a text buffer that the symbol-table reader and the list
// readers of the application and the patch-script generator share.
#pragma once
#include <cstdint>
#include <string>

#include "InstallResult.h"

namespace Vardmoor {

class TextReader {
public:
    TextReader() = default;
    // The data is not copied and must outlive the reader. SUCCESS.
    InstallResult Open(const char* data, uint32_t size);
    bool AtEnd() const { return position_ >= size_; }
    // The bytes up to the first blank (space, tab, LF, VT, FF, CR), NUL or the
    // end; then moves past them and past a run of spaces, tabs and NULs (a
    // line end stays for ReadLine).
    std::string ReadToken();
    // The bytes up to the first CR or LF or the end; then moves past them and
    // past one line end (CR LF, CR or LF).
    std::string ReadLine();

private:
    const char* data_ = nullptr;
    uint32_t size_ = 0;
    uint32_t position_ = 0;
};

}  // namespace Vardmoor
