// A scripted hub for the transport's tests: a listener on the hub address
// whose connections each run a script on a thread of their own, reading
// requests (exact bytes, framed by Beast) and writing raw answer bytes.
#ifndef VELNOR_INTERNAL_HUBTRANSPORT_TEST_HUB_H_
#define VELNOR_INTERNAL_HUBTRANSPORT_TEST_HUB_H_

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace hubtransport::testing {

// One accepted connection, used by its script's thread only.
class HubConn {
 public:
  HubConn(int fd, int index);
  ~HubConn();

  int index() const { return index_; }  // 0 for the first accepted
  uint16_t peer_port() const { return peer_port_; }

  // Reads one whole request. Returns its bytes exactly as received, or
  // nullopt when the connection ended first.
  std::optional<std::string> ReadRequest();
  // The last request read, parsed.
  const boost::beast::http::request<boost::beast::http::string_body>& last()
      const {
    return last_;
  }
  void Send(std::string_view bytes);
  // Reads raw bytes until `n` have come (or the connection ends).
  std::string ReadBytes(size_t n);
  // Blocks until the other side closes; true when it did (EOF or reset).
  bool WaitClosed();
  // Ends the connection in both directions (the client sees EOF); the
  // descriptor stays open until the script returns.
  void Close();

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
  boost::beast::http::request<boost::beast::http::string_body> last_;
  int index_;
  uint16_t peer_port_ = 0;
};

class ScriptedHub {
 public:
  using Script = std::function<void(HubConn&)>;
  // Listens on the hub address, on a port of its own; every accepted
  // connection runs `script`.
  explicit ScriptedHub(Script script);
  // Stops listening, ends every connection still open (so no script waits
  // for a client that is gone) and waits for every script to return.
  ~ScriptedHub();

  uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }
  // Waits for the scripts of all connections accepted so far.
  void Join();

 private:
  void AcceptLoop();

  Script script_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> scripts_;
  std::set<HubConn*> live_;  // connections whose script is running
};

// A port on the hub address where nothing listens.
uint16_t ClosedPort();

}  // namespace hubtransport::testing

#endif  // VELNOR_INTERNAL_HUBTRANSPORT_TEST_HUB_H_
