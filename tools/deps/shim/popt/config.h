/* The configure results popt expects, for a mingw build. */
#define HAVE_STRERROR 1
#define HAVE_STDINT_H 1
#define HAVE_STRING_H 1
#define HAVE_UNISTD_H 1
#define HAVE_FLOAT_H 1
#define PACKAGE "popt"
#define VERSION "1.19"
#define POPT_SYSCONFDIR "."
