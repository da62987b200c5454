/*
 * Cuts received netlink bytes into messages and attributes, builds attributes for requests, and
 * runs a non-blocking socket that either asks or listens. Ask numbers each request, sends it, and
 * reads datagrams until the answer with that number ends. It sets stale_ once the request is sent
 * and clears it where the answer ends, so an Ask left early makes the next one open a new socket
 * first. Drain passes queued datagrams through Split, whose broken flag becomes part of its own
 * report that something was missed.
 */
#include "internal/netlink/netlink.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <utility>

namespace netlink {
namespace {

// Big enough for any datagram the kernel sends to a reader that offers it
// (dumps are cut into datagrams of at most 32 KiB).
constexpr size_t kDatagram = 65536;
// Room for notification bursts (a ruleset flush of a large firewall).
constexpr int kReceiveBuffer = 1 << 20;

// Copied rather than read through a cast pointer, since attribute data in a buffer need not be
// aligned for uint32_t. The caller makes sure four bytes are there.
uint32_t Load32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

std::vector<Message> Split(std::string_view datagram, bool* broken) {
  std::vector<Message> out;
  if (broken != nullptr) *broken = false;
  while (datagram.size() >= sizeof(nlmsghdr)) {
    nlmsghdr h;
    std::memcpy(&h, datagram.data(), sizeof h);
    // Checked before any slicing: a length under the 16-byte header would wrap the subtraction
    // below, and a length of 0 would keep the loop on the same bytes.
    if (h.nlmsg_len < sizeof h || h.nlmsg_len > datagram.size()) {
      if (broken != nullptr) *broken = true;
      return out;
    }
    out.push_back({h.nlmsg_type, h.nlmsg_flags,
                   std::string(datagram.substr(NLMSG_HDRLEN,
                                               h.nlmsg_len - NLMSG_HDRLEN))});
    // The last message may come without its padding: 21 bytes left with nlmsg_len 21 align to 24,
    // and remove_prefix past the end is undefined, hence the min.
    datagram.remove_prefix(std::min<size_t>(NLMSG_ALIGN(h.nlmsg_len),
                                            datagram.size()));
  }
  if (!datagram.empty() && broken != nullptr) *broken = true;
  return out;
}

// Each Attribute is a view into region, so the bytes behind it must outlive the list.
std::vector<Attribute> Attributes(std::string_view region) {
  std::vector<Attribute> out;
  while (region.size() >= NLA_HDRLEN) {
    nlattr a;
    std::memcpy(&a, region.data(), sizeof a);
    if (a.nla_len < NLA_HDRLEN || a.nla_len > region.size()) break;
    out.push_back({static_cast<uint16_t>(a.nla_type & NLA_TYPE_MASK),
                   region.substr(NLA_HDRLEN, a.nla_len - NLA_HDRLEN)});
    region.remove_prefix(std::min<size_t>(NLA_ALIGN(a.nla_len), region.size()));
  }
  return out;
}

std::optional<std::string_view> Find(std::string_view region, uint16_t type) {
  for (const auto& a : Attributes(region)) {
    if (a.type == type) return a.data;
  }
  return std::nullopt;
}

std::string_view Text(std::string_view data) {
  auto end = data.find('\0');
  return end == std::string_view::npos ? data : data.substr(0, end);
}

std::optional<uint32_t> U32(std::string_view data) {
  if (data.size() != 4) return std::nullopt;
  return Load32(data.data());
}

std::optional<uint32_t> U32Network(std::string_view data) {
  auto v = U32(data);
  if (!v) return std::nullopt;
  return ntohl(*v);
}

// nla_len counts the 4-byte header and the data but not the padding: 10 bytes of data give nla_len
// 14 and a 16-byte result. The field has 16 bits, so header and data must stay within 65535 bytes.
std::string EncodeAttribute(uint16_t type, std::string_view data) {
  nlattr a{static_cast<uint16_t>(NLA_HDRLEN + data.size()), type};
  std::string out(reinterpret_cast<const char*>(&a), sizeof a);
  out += data;
  out.resize(NLA_ALIGN(out.size()), '\0');
  return out;
}

Result<Socket> Socket::Open(int protocol, const std::vector<unsigned>& groups) {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK,
                    protocol);
  if (fd < 0) return FailLastErrno();
  // From here the Socket owns fd, so the failing returns below close it through the destructor.
  Socket s(fd, protocol);
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    return FailLastErrno();
  }
  for (unsigned g : groups) {
    if (::setsockopt(fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &g, sizeof g) !=
        0) {
      return FailLastErrno();
    }
  }
  if (!groups.empty()) {
    // Root may grow the queue past the system's default; others keep it.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBuffer,
                     sizeof kReceiveBuffer) != 0) {
      (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer,
                         sizeof kReceiveBuffer);
    }
  }
  return s;
}

bool Socket::StrictDumps() {
  int on = 1;
  strict_ = ::setsockopt(fd_, SOL_NETLINK, NETLINK_GET_STRICT_CHK, &on,
                         sizeof on) == 0;
  return strict_;
}

// Leaves fd_ at -1 in the moved-from object so its destructor closes nothing. buf_ stays behind,
// as Drain makes it again when empty.
Socket::Socket(Socket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      protocol_(other.protocol_),
      strict_(other.strict_),
      stale_(other.stale_),
      seq_(other.seq_) {}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    protocol_ = other.protocol_;
    strict_ = other.strict_;
    stale_ = other.stale_;
    seq_ = other.seq_;
  }
  return *this;
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::vector<Message>> Socket::Ask(uint16_t type, uint16_t flags,
                                         std::string_view payload,
                                         std::chrono::milliseconds timeout) {
  // Closing the old socket drops its late answers and its unfinished dump. The strict option and
  // the sequence counter are carried over, so dump filters still apply and numbers go on from
  // where they were.
  if (stale_) {
    auto fresh = Open(protocol_);
    if (!fresh) return Fail(fresh.error());
    if (strict_ && !fresh->StrictDumps()) return FailLastErrno();
    fresh->seq_ = seq_;
    *this = std::move(*fresh);
  }
  const uint32_t seq = ++seq_;
  nlmsghdr h{};
  h.nlmsg_len = static_cast<uint32_t>(NLMSG_HDRLEN + payload.size());
  h.nlmsg_type = type;
  h.nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | flags);
  h.nlmsg_seq = seq;
  std::string request(reinterpret_cast<const char*>(&h), sizeof h);
  request.resize(NLMSG_HDRLEN, '\0');
  request += payload;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd_, request.data(), request.size(), 0,
               reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return FailLastErrno();
  }
  // Cleared where the answer is read to its end; every other way out
  // leaves answers of this request coming.
  stale_ = true;

  // NLM_F_DUMP is two bits, NLM_F_ROOT and NLM_F_MATCH, so both must be set for a dump.
  const bool dump = (flags & NLM_F_DUMP) == NLM_F_DUMP;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<Message> answers;
  bool interrupted = false;
  std::string buf(kDatagram, '\0');
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return FailErrno(ETIMEDOUT);
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return FailLastErrno();
    if (ready == 0) continue;
    // With MSG_TRUNC recv returns the datagram's full length even when buf is smaller, which is
    // how the size check below notices a cut one.
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return FailLastErrno();
    if (static_cast<size_t>(n) > buf.size()) return FailErrno(EMSGSIZE);
    // Walked with the headers: their sequence number tells whose answer
    // each message is.
    std::string_view rest(buf.data(), static_cast<size_t>(n));
    while (rest.size() >= sizeof(nlmsghdr)) {
      nlmsghdr r;
      std::memcpy(&r, rest.data(), sizeof r);
      if (r.nlmsg_len < sizeof r || r.nlmsg_len > rest.size()) break;
      std::string_view body = rest.substr(NLMSG_HDRLEN, r.nlmsg_len - NLMSG_HDRLEN);
      rest.remove_prefix(std::min<size_t>(NLMSG_ALIGN(r.nlmsg_len), rest.size()));
      if (r.nlmsg_seq != seq) continue;
      deadline = std::chrono::steady_clock::now() + timeout;
      if (r.nlmsg_flags & NLM_F_DUMP_INTR) interrupted = true;
      if (r.nlmsg_type == NLMSG_ERROR) {
        // The kernel sends nothing more for this request after NLMSG_ERROR, so the socket can be
        // used again even when an error is returned.
        stale_ = false;
        if (body.size() < sizeof(int)) return FailErrno(EBADMSG);
        int err;
        std::memcpy(&err, body.data(), sizeof err);
        // The kernel sends errno negated: -19 comes out as ENODEV (19), and 0 is an
        // acknowledgement.
        if (err != 0) return FailErrno(-err);
        return answers;  // an acknowledgement ends any request
      }
      if (r.nlmsg_type == NLMSG_DONE) {
        stale_ = false;
        // A dump the kernel could not finish ends with its error here.
        if (body.size() >= sizeof(int)) {
          int err;
          std::memcpy(&err, body.data(), sizeof err);
          if (err < 0) return FailErrno(-err);
        }
        // Looked at only after the dump has been read to its end, so EAGAIN leaves a usable socket
        // and the caller can ask again at once.
        if (interrupted) return FailErrno(EAGAIN);
        return answers;
      }
      answers.push_back({r.nlmsg_type, r.nlmsg_flags, std::string(body)});
      // Outside a dump, a message without NLM_F_MULTI is the whole answer; one with it has more to
      // follow, up to NLMSG_DONE.
      if (!dump && (r.nlmsg_flags & NLM_F_MULTI) == 0) {
        stale_ = false;
        return answers;
      }
    }
  }
}

bool Socket::Drain(std::vector<Message>& out) {
  if (buf_.empty()) buf_.resize(kDatagram);
  bool complete = true;
  // Only received datagrams count towards the limit; EINTR and ENOBUFS go round again without
  // using it up.
  for (int datagrams = 0; datagrams < kDrainDatagrams;) {
    ssize_t n = ::recv(fd_, buf_.data(), buf_.size(), MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == ENOBUFS) {
      complete = false;
      continue;
    }
    if (n <= 0) return complete;
    ++datagrams;
    if (static_cast<size_t>(n) > buf_.size()) {
      complete = false;  // cut short: its messages are lost
      continue;
    }
    bool broken = false;
    for (auto& m : Split(std::string_view(buf_.data(), n), &broken)) {
      out.push_back(std::move(m));
    }
    if (broken) complete = false;
  }
  return complete;
}

}  // namespace netlink
