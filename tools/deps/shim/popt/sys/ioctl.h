/* Windows has no ioctl; popt only includes this header. */
