// Netlink, the kernel's own messaging for network settings: a socket that
// asks the kernel questions (one request, its answers read to their end)
// or hears its change notifications, and the framing of its messages and
// attributes. Only what the host watcher needs; the protocol families
// (rtnetlink, nfnetlink) are spoken in hoststate.h.
//
// A Socket belongs to one thread at a time; the parsing functions are pure.
#ifndef VELNOR_INTERNAL_NETLINK_NETLINK_H_
#define VELNOR_INTERNAL_NETLINK_NETLINK_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"

namespace netlink {

// One message, its header split off: the type, the header flags and the
// payload (the family header and the attributes), padding dropped.
struct Message {
  uint16_t type = 0;
  uint16_t flags = 0;
  std::string payload;
};

// The messages of one datagram as the kernel sent it, in order. Framing
// that does not add up (a length shorter than the header or past the end)
// ends the list there and sets `*broken` when given.
std::vector<Message> Split(std::string_view datagram, bool* broken = nullptr);

// One attribute (struct nlattr): its type without the nested and
// byte-order bits, and its data without padding.
struct Attribute {
  uint16_t type = 0;
  std::string_view data;
};

// The attributes of `region` (what follows a family header), in order;
// stops at the first that does not fit.
std::vector<Attribute> Attributes(std::string_view region);

// The data of the first attribute of `type` in `region`, if any.
std::optional<std::string_view> Find(std::string_view region, uint16_t type);

// A text attribute's value without its terminating zero byte.
std::string_view Text(std::string_view data);

// A 32-bit attribute in host byte order (rtnetlink) or network byte order
// (addresses, nfnetlink numbers); nullopt when the data is not 4 bytes.
std::optional<uint32_t> U32(std::string_view data);
std::optional<uint32_t> U32Network(std::string_view data);

// An attribute as bytes, padded to the attribute alignment; for requests.
std::string EncodeAttribute(uint16_t type, std::string_view data);

class Socket {
 public:
  // A non-blocking, close-on-exec netlink socket of `protocol`
  // (NETLINK_ROUTE, NETLINK_NETFILTER) bound to the multicast groups of
  // `groups` (group numbers, 1-based, as in the kernel's enums); no groups
  // for a socket that only asks. The system's error on failure.
  static Result<Socket> Open(int protocol,
                             const std::vector<unsigned>& groups = {});

  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  // Asks the kernel to check dump requests strictly and to honour their
  // filters (the link, the routing table), so a dump carries only what was
  // asked for instead of every address or route of the host. False when the
  // kernel does not offer it; requests then get every entry, unfiltered.
  bool StrictDumps();

  // Stays owned by the Socket; an Asio descriptor that waits on it must
  // release it, not close it.
  int fd() const { return fd_; }

  // Sends one request (`type`, NLM_F_REQUEST | `flags`, `payload`) and reads
  // its answers: up to NLMSG_DONE for a dump (NLM_F_DUMP), else the one
  // answer or acknowledgement. An error answer, or a dump the kernel ended
  // with an error, gives its errno; a dump the kernel marks as interrupted
  // by a change gives EAGAIN (ask again); `timeout` passing without a
  // message of this request gives ETIMEDOUT (a long dump that keeps coming
  // is read to its end). Messages of other requests are skipped. Blocks the
  // calling thread while the answers come. After an Ask that ended before
  // its answer did (a dump given up runs on in the kernel and refuses the
  // next one as busy), the next Ask first puts a fresh socket in its place;
  // only for sockets that only ask.
  Result<std::vector<Message>> Ask(uint16_t type, uint16_t flags,
                                   std::string_view payload,
                                   std::chrono::milliseconds timeout);

  // Reads the notifications queued now, without waiting, up to
  // kDrainDatagrams datagrams, and appends their messages to `out`; the rest
  // stays queued for the next call (a wait for readability sees it at once),
  // so a flood of notifications cannot hold the calling thread. Returns
  // false when notifications were lost: the kernel dropped some because the
  // queue overflowed (ENOBUFS), or a datagram was cut short or did not
  // frame; the reader has then missed changes and must look at the state
  // itself.
  static constexpr int kDrainDatagrams = 64;
  bool Drain(std::vector<Message>& out);

 private:
  Socket(int fd, int protocol) : fd_(fd), protocol_(protocol) {}
  int fd_ = -1;
  int protocol_ = 0;
  bool strict_ = false;  // StrictDumps taken
  bool stale_ = false;   // an Ask ended before its answer did
  uint32_t seq_ = 0;
  std::string buf_;  // Drain's, made on first use
};

}  // namespace netlink

#endif  // VELNOR_INTERNAL_NETLINK_NETLINK_H_
