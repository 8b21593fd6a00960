/* mingw has no sys/param.h; the decoder needs only the standard types. */
#include <stddef.h>
