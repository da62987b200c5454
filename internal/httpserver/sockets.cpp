#include "internal/httpserver/sockets.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>

namespace httpserver::detail {

std::string ErrnoText(int err) {
  char buf[256];
  std::string text = strerror_r(err, buf, sizeof buf);
  // As the C library's texts are turned into Go's: "No such device" becomes
  // "no such device", while "RPC struct is bad" stays as it is.
  if (text.size() >= 2 && std::isupper(static_cast<unsigned char>(text[0])) &&
      std::islower(static_cast<unsigned char>(text[1]))) {
    text[0] =
        static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

std::string FormatAddress(const sockaddr_in& addr) {
  char host[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &addr.sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(addr.sin_port));
}

namespace {

struct IntOption {
  int level, name, value;
};

constexpr IntOption kAcceptedOptions[] = {
    {IPPROTO_TCP, TCP_NODELAY, 1},   {SOL_SOCKET, SO_KEEPALIVE, 1},
    {IPPROTO_TCP, TCP_KEEPIDLE, 15}, {IPPROTO_TCP, TCP_KEEPINTVL, 15},
    {IPPROTO_TCP, TCP_KEEPCNT, 9},
};

}  // namespace

void ConfigureAccepted(int fd) {
  for (const IntOption& o : kAcceptedOptions) {
    setsockopt(fd, o.level, o.name, &o.value, sizeof o.value);
  }
}

bool CarriesAcceptedOptions(int fd) {
  for (const IntOption& o : kAcceptedOptions) {
    int v = 0;
    socklen_t len = sizeof v;
    if (getsockopt(fd, o.level, o.name, &v, &len) != 0 || len != sizeof v) {
      return false;
    }
    // TCP_NODELAY and SO_KEEPALIVE read back as any non-zero value.
    if (o.value == 1 ? v == 0 : v != o.value) return false;
  }
  return true;
}

}  // namespace httpserver::detail
