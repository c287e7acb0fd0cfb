// Preloaded into the application to take away its listener: every bind on
// 127.0.0.1 fails as if the address were taken.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>

int bind(int fd, const struct sockaddr* address, socklen_t length) {
    if (address && address->sa_family == AF_INET && length >= sizeof(struct sockaddr_in) &&
        ((const struct sockaddr_in*)address)->sin_addr.s_addr == htonl(INADDR_LOOPBACK)) {
        errno = EADDRINUSE;
        return -1;
    }
    int (*real)(int, const struct sockaddr*, socklen_t) = dlsym(RTLD_NEXT, "bind");
    return real(fd, address, length);
}
