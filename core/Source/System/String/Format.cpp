// The bounded formatter: checks the whole format, fetches the arguments by
// position, then renders each conversion with the Windows C runtime.
#include "System/String/String.h"

#include <cstdio>

// The "ll" to "I64" rewrite and the truncation rules below are those of
// msvcrt's _vsnprintf; the UCRT's differs.
#ifdef _UCRT
#error "the formatter renders with msvcrt's _vsnprintf"
#endif

namespace Vardmoor {
namespace String {

namespace {
constexpr int kMaxConversions = 64;
constexpr int kMaxPositions = 64;
static_assert(kMaxPositions == FormatMaxPositions);
constexpr int kMaxConversionText = 64;  // the text must be shorter, '%' included

enum class Kind : uint8_t { None, Int32, Pointer, Int64, Double };

struct Conversion {
    const char* text;   // in the format, from its '%'
    int length;         // through the conversion letter
    int dollar;         // offset of the positional '$', or 0 when there is none
    int position;       // 1-based; 0 for a literal percent
    char letter;        // the conversion letter
};

union Value {
    uint32_t int32;
    const void* pointer;
    uint64_t int64;
    double real;
};

struct Plan {
    Conversion conversions[kMaxConversions];
    int count;
    Kind kinds[kMaxPositions + 1];  // indexed by position
    Value values[kMaxPositions + 1];
    int highest;
};

// Reads the conversion at text[0] == '%'. False for anything the formatter
// cannot pass on safely.
bool ParseConversion(const char* text, Conversion* conversion, Kind* kind)
{
    int number = 0;
    bool haveNumber = false;
    bool wide = false;
    conversion->text = text;
    conversion->dollar = 0;
    conversion->position = -1;  // not positional (yet)
    for (int i = 1;; ++i) {
        // The letter must still leave the text under the limit.
        if (i + 1 >= kMaxConversionText)
            return false;
        char c = text[i];
        if (c >= '0' && c <= '9') {
            // Past the table size it no longer matters by how much.
            if (number <= kMaxPositions)
                number = number * 10 + (c - '0');
            haveNumber = true;
            continue;
        }
        conversion->length = i + 1;
        conversion->letter = c;
        switch (c) {
        case '$':
            // One positional prefix, 1 to 64.
            if (!haveNumber || number < 1 || number > kMaxPositions || conversion->dollar)
                return false;
            conversion->position = number;
            conversion->dollar = i;
            number = 0;
            haveNumber = false;
            continue;
        case ' ': case '#': case '+': case '-': case '.':
            number = 0;
            haveNumber = false;
            continue;
        case 'l':
            // One size modifier; a second would only confuse the runtime.
            if (wide || text[i + 1] != 'l')
                return false;
            ++i;
            wide = true;
            continue;
        case 'I':
            if (wide || text[i + 1] != '6' || text[i + 2] != '4')
                return false;
            i += 2;
            wide = true;
            continue;
        case 'd': case 'i': case 'o': case 'u': case 'x': case 'X':
        case 'c': case 'C': case 'D': case 'O': case 'U':
            *kind = wide ? Kind::Int64 : Kind::Int32;
            return true;
        case 'e': case 'f': case 'g': case 'E': case 'F': case 'G':
            *kind = Kind::Double;
            return !wide;
        case 's': case 'S': case 'p': case 'P':
            *kind = Kind::Pointer;
            return !wide;
        case '%':
            *kind = Kind::None;
            return !wide && !conversion->dollar;
        default:
            // '*', 'h', 'L', 'n', 'a', 'A', the terminator, anything else.
            return false;
        }
    }
}

bool Check(const char* format, Plan* plan)
{
    plan->count = 0;
    plan->highest = 0;
    for (Kind& k : plan->kinds)
        k = Kind::None;
    int previous = 0;
    for (const char* p = format; *p; ++p) {
        if (*p != '%')
            continue;
        if (plan->count == kMaxConversions)
            return false;
        Conversion& conversion = plan->conversions[plan->count];
        Kind kind;
        if (!ParseConversion(p, &conversion, &kind))
            return false;
        if (kind == Kind::None) {
            conversion.position = 0;
        } else {
            if (conversion.position < 0)
                conversion.position = previous + 1;
            if (conversion.position > kMaxPositions)
                return false;
            previous = conversion.position;
            Kind& known = plan->kinds[conversion.position];
            if (known != Kind::None && known != kind)
                return false;
            known = kind;
            if (conversion.position > plan->highest)
                plan->highest = conversion.position;
        }
        ++plan->count;
        p += conversion.length - 1;
    }
    return true;
}

bool Fetch(Plan* plan, va_list arguments)
{
    for (int position = 1; position <= plan->highest; ++position) {
        Value& value = plan->values[position];
        switch (plan->kinds[position]) {
        case Kind::None:
            // A gap: the size of the skipped argument cannot be known.
            return false;
        case Kind::Int32: value.int32 = va_arg(arguments, uint32_t); break;
        case Kind::Pointer: value.pointer = va_arg(arguments, const void*); break;
        case Kind::Int64: value.int64 = va_arg(arguments, uint64_t); break;
        case Kind::Double: value.real = va_arg(arguments, double); break;
        }
    }
    return true;
}

// msvcrt's bounded printing. It returns -1 (or exactly room) and writes no
// terminator when the text does not fit.
int Render(char* out, size_t room, const char* text, ...)
{
    va_list arguments;
    va_start(arguments, text);
    int written = ::_vsnprintf(out, room, text, arguments);
    va_end(arguments);
    return written;
}

// The conversion as the C runtime reads it: the positional prefix dropped
// (the '$' becomes the '%') and "ll" spelled "I64".
void RuntimeText(const Conversion& conversion, char* text)
{
    int n = 0;
    int from = conversion.dollar;  // 0 keeps the '%' itself
    text[n++] = '%';
    for (int i = from + 1; i < conversion.length; ++i) {
        if (conversion.text[i] == 'l' && conversion.text[i + 1] == 'l') {
            text[n++] = 'I';
            text[n++] = '6';
            text[n++] = '4';
            ++i;
            continue;
        }
        text[n++] = conversion.text[i];
    }
    text[n] = 0;
}
}  // namespace

bool GetFormatClasses(const char* format, FormatClass* classes, int* highest)
{
    for (int position = 0; position <= kMaxPositions; ++position)
        classes[position] = FormatClass::None;
    *highest = 0;
    Plan plan;
    if (!format || !Check(format, &plan))
        return false;
    // Fetch refuses a gap below the highest position the same way.
    for (int position = 1; position <= plan.highest; ++position) {
        if (plan.kinds[position] == Kind::None)
            return false;
    }
    for (int i = 0; i < plan.count; ++i) {
        const Conversion& conversion = plan.conversions[i];
        if (!conversion.position)
            continue;
        FormatClass& known = classes[conversion.position];
        switch (plan.kinds[conversion.position]) {
        case Kind::Int32: known = FormatClass::Int32; break;
        case Kind::Int64: known = FormatClass::Int64; break;
        case Kind::Double: known = FormatClass::Double; break;
        default:
            // One position read as narrow and as wide text is two kinds of
            // argument to the caller, though one pointer to the formatter.
            FormatClass letterClass = conversion.letter == 's'   ? FormatClass::Text
                                      : conversion.letter == 'S' ? FormatClass::WideText
                                                                 : FormatClass::Pointer;
            if (known != FormatClass::None && known != letterClass) {
                for (int p = 1; p <= kMaxPositions; ++p)
                    classes[p] = FormatClass::None;
                return false;
            }
            known = letterClass;
            break;
        }
    }
    *highest = plan.highest;
    return true;
}

int FormatCore(size_t size, char* buffer, const char* format, va_list arguments)
{
    if (size == 0 || !buffer)
        return 0;
    buffer[0] = 0;
    if (!format)
        return 0;
    Plan plan;
    if (!Check(format, &plan) || !Fetch(&plan, arguments))
        return 0;

    char* out = buffer;
    char* const limit = buffer + size - 1;
    int next = 0;
    const char* p = format;
    while (*p && out < limit) {
        if (*p != '%') {
            *out++ = *p++;
            continue;
        }
        const Conversion& conversion = plan.conversions[next++];
        char text[kMaxConversionText + 1];  // one "ll" grows by a character
        RuntimeText(conversion, text);
        size_t room = static_cast<size_t>(limit - out);
        const Value& value = plan.values[conversion.position];
        int written;
        switch (conversion.position ? plan.kinds[conversion.position] : Kind::None) {
        case Kind::Int32: written = Render(out, room, text, value.int32); break;
        case Kind::Pointer: written = Render(out, room, text, value.pointer); break;
        case Kind::Int64: written = Render(out, room, text, value.int64); break;
        case Kind::Double: written = Render(out, room, text, value.real); break;
        default: written = Render(out, room, text, 0); break;
        }
        out += (written < 0 || static_cast<size_t>(written) > room) ? room : static_cast<size_t>(written);
        p += conversion.length;
    }
    *out = 0;
    return static_cast<int>(out - buffer);
}

int FormatV(char* buffer, size_t size, const char* format, va_list arguments)
{
    if (!buffer || size == 0)
        return 0;
    if (!format) {
        buffer[0] = 0;
        return 0;
    }
    int written = FormatCore(size, buffer, format, arguments);
    buffer[size - 1] = 0;
    return written;
}

int Format(char* buffer, size_t size, const char* format, ...)
{
    if (!buffer || size == 0)
        return 0;
    if (!format) {
        buffer[0] = 0;
        return 0;
    }
    va_list arguments;
    va_start(arguments, format);
    int written = FormatV(buffer, size, format, arguments);
    va_end(arguments);
    return written;
}

char* FormatBuffer(char* buffer, const char* format, ...)
{
    if (!buffer)
        return nullptr;
    va_list arguments;
    va_start(arguments, format);
    FormatV(buffer, FormatBufferSize, format, arguments);
    va_end(arguments);
    buffer[FormatBufferSize - 1] = 0;
    return buffer;
}

}  // namespace String
}  // namespace Vardmoor
