/*
 * Cuts a borrowed buffer into tokens and lines by moving one shared position forward, so ReadToken
 * and ReadLine can be mixed on the same text.
 */
#include "TextReader.h"

namespace Vardmoor {

namespace {
// The C isspace set, spelled out: msvcrt's isspace of a byte above 0x7F
// (a signed char) is undefined.
bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
}  // namespace

InstallResult TextReader::Open(const char* data, uint32_t size)
{
    data_ = data;
    size_ = size;
    position_ = 0;
    return InstallResult();
}

std::string TextReader::ReadToken()
{
    uint32_t start = position_;
    while (position_ < size_ && data_[position_] != 0 && !IsBlank(data_[position_]))
        ++position_;
    std::string token(data_ + start, position_ - start);
    // At a CR or LF neither loop moves: the token is empty and the position stays until ReadLine
    // is called.
    while (position_ < size_ && (data_[position_] == ' ' || data_[position_] == '\t' || data_[position_] == 0))
        ++position_;
    return token;
}

std::string TextReader::ReadLine()
{
    uint32_t start = position_;
    while (position_ < size_ && data_[position_] != '\r' && data_[position_] != '\n')
        ++position_;
    std::string line(data_ + start, position_ - start);
    // The increment steps over the CR or LF itself; in "a\r\nb" the position goes from 1 to 2,
    // then to 3 past the LF.
    if (position_ < size_ && data_[position_++] == '\r' && position_ < size_ && data_[position_] == '\n')
        ++position_;
    return line;
}

}  // namespace Vardmoor
