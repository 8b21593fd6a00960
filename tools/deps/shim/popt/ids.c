/* Windows has no POSIX user or group ids; popt asks only to compare them. */
int getuid(void) { return 0; }
int geteuid(void) { return 0; }
int getgid(void) { return 0; }
int getegid(void) { return 0; }
