// What the server reaches of the sockets API directly: the options of
// accepted sockets, peer addresses as text, and errno texts.
#ifndef VELNOR_INTERNAL_HTTPSERVER_SOCKETS_H_
#define VELNOR_INTERNAL_HTTPSERVER_SOCKETS_H_

#include <netinet/in.h>

#include <string>
#include <string_view>

namespace httpserver::detail {

// The text of a system error as network errors print it: strerror with its
// first letter in lower case ("address already in use").
std::string ErrnoText(int err);

// "a.b.c.d:port".
std::string FormatAddress(const sockaddr_in& addr);

// Sets what every accepted connection carries: TCP_NODELAY, and keep-alive
// probes after 15 s of silence, every 15 s, giving up after 9. Failures are
// ignored: the connection works without them.
void ConfigureAccepted(int fd);
// Whether `fd` carries all of ConfigureAccepted's settings already, as a
// connection may from its listener.
bool CarriesAcceptedOptions(int fd);

}  // namespace httpserver::detail

#endif  // VELNOR_INTERNAL_HTTPSERVER_SOCKETS_H_
