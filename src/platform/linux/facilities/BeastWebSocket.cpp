// A WebSocket on Boost.Beast: one connection per call, driven on the calling
// thread by a private io_context.

#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "platform/linux/facilities/Implementations.h"

namespace corvane::platform {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

bool isAddressLiteral(const std::string& host) {
  boost::system::error_code error;
  asio::ip::make_address(host, error);
  return !error;
}

std::chrono::microseconds micro(double seconds) {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::duration<double>(std::max(seconds, 0.0)));
}

// The layer below the WebSocket that marks every text frame from the
// coordinator as binary. Beast fails the whole connection on a text frame
// that is not valid UTF-8; the channel takes text and binary messages
// alike, and a malformed one is to be dropped, not to cost the connection.
// It follows the byte stream: the HTTP answer to the upgrade up to its
// empty line, then frame headers, whose lengths say where the next one
// starts. Writes pass through untouched.
template <class Next>
class TextAsBinary {
 public:
  using executor_type = typename Next::executor_type;

  template <class... Arguments>
  explicit TextAsBinary(Arguments&&... arguments) : next_(std::forward<Arguments>(arguments)...) {}

  Next& next_layer() { return next_; }
  const Next& next_layer() const { return next_; }
  executor_type get_executor() { return next_.get_executor(); }

  template <class Buffers, class Handler>
  auto async_read_some(const Buffers& buffers, Handler&& handler) {
    return asio::async_initiate<Handler, void(beast::error_code, std::size_t)>(
        [this](auto done, const Buffers& target) {
          next_.async_read_some(
              target, [this, target, done = std::move(done)](beast::error_code error, std::size_t count) mutable {
                std::size_t left = count;
                for (auto it = asio::buffer_sequence_begin(target); left > 0 && it != asio::buffer_sequence_end(target);
                     ++it) {
                  asio::mutable_buffer piece = *it;
                  std::size_t size = std::min(piece.size(), left);
                  auto* bytes = static_cast<unsigned char*>(piece.data());
                  for (std::size_t i = 0; i < size; ++i) follow(bytes[i]);
                  left -= size;
                }
                done(error, count);
              });
        },
        handler, buffers);
  }

  template <class Buffers, class Handler>
  auto async_write_some(const Buffers& buffers, Handler&& handler) {
    return next_.async_write_some(buffers, std::forward<Handler>(handler));
  }

 private:
  enum class Part { answer, first, second, length, mask, payload };

  void follow(unsigned char& byte) {
    switch (part_) {
      case Part::answer:
        // The upgrade's answer ends with an empty line.
        ending_ = byte == (ending_ % 2 == 0 ? '\r' : '\n') ? ending_ + 1 : (byte == '\r' ? 1 : 0);
        if (ending_ == 4) part_ = Part::first;
        return;
      case Part::first:
        if ((byte & 0x0F) == 0x1) byte = static_cast<unsigned char>((byte & 0xF0) | 0x2);
        part_ = Part::second;
        return;
      case Part::second:
        masked_ = (byte & 0x80) != 0;
        remaining_ = byte & 0x7F;
        lengthBytes_ = remaining_ == 126 ? 2 : remaining_ == 127 ? 8 : 0;
        if (lengthBytes_ > 0) remaining_ = 0;
        part_ = lengthBytes_ > 0 ? Part::length : masked_ ? Part::mask : Part::payload;
        maskBytes_ = 4;
        break;
      case Part::length:
        remaining_ = (remaining_ << 8) | byte;
        if (--lengthBytes_ > 0) return;
        part_ = masked_ ? Part::mask : Part::payload;
        break;
      case Part::mask:
        if (--maskBytes_ > 0) return;
        part_ = Part::payload;
        break;
      case Part::payload:
        if (--remaining_ > 0) return;
        part_ = Part::first;
        return;
    }
    if (part_ == Part::payload && remaining_ == 0) part_ = Part::first;
  }

  Next next_;
  Part part_ = Part::answer;
  int ending_ = 0;
  bool masked_ = false;
  std::uint64_t remaining_ = 0;
  int lengthBytes_ = 0;
  int maskBytes_ = 0;
};

template <class Next>
void teardown(beast::role_type role, TextAsBinary<Next>& stream, beast::error_code& error) {
  using beast::websocket::teardown;
  teardown(role, stream.next_layer(), error);
}

template <class Next, class Handler>
void async_teardown(beast::role_type role, TextAsBinary<Next>& stream, Handler&& handler) {
  using beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

using PlainSocket = websocket::stream<TextAsBinary<beast::tcp_stream>>;
using SecureSocket = websocket::stream<TextAsBinary<beast::ssl_stream<beast::tcp_stream>>>;

// One connection from opening to closing. Every handler runs inside
// io.run_for on the calling thread, so the state needs no lock; `finished`
// keeps a late pong from reporting a connection once the call has ended.
template <class Stream>
class Connection {
 public:
  Connection(asio::io_context& io, Stream& ws, const WebSocketTarget& address, const Clock& clock,
             const WebSocketTiming& timing, const WebSocketCallbacks& callbacks)
      : io_(io), ws_(ws), address_(address), clock_(clock), timing_(timing), callbacks_(callbacks), resolver_(io) {}

  bool run() {
    double start = clock_.continuousSeconds();
    lastPong_ = start;
    nextPing_ = start;
    open();

    while (callbacks_.whileActive()) {
      double now = clock_.continuousSeconds();
      if (failed_ || ended_ || now - lastPong_ >= timing_.deadAfter) break;
      if (established_ && !pinging_ && now >= nextPing_) {
        nextPing_ = now + timing_.pingInterval;
        pinging_ = true;
        ws_.async_ping({}, [this](beast::error_code error) {
          pinging_ = false;
          if (error && !finished_) failed_ = true;
        });
      }
      double step = std::min(timing_.poll, timing_.deadAfter - (now - lastPong_));
      if (established_) step = std::min(step, std::max(nextPing_ - now, 0.0));
      io_.run_for(micro(std::max(step, 0.001)));
      if (io_.stopped()) io_.restart();
    }

    bool connected = connected_;
    finished_ = true;
    callbacks_.onConnectionChange(false);
    close();
    return connected;
  }

 private:
  void open() {
    resolver_.async_resolve(address_.host, address_.port,
                            [this](beast::error_code error, const tcp::resolver::results_type& results) {
                              if (error) return end();
                              beast::get_lowest_layer(ws_).async_connect(
                                  results, [this](beast::error_code connectError, const tcp::endpoint&) {
                                    if (connectError) return end();
                                    secureThenUpgrade();
                                  });
                            });
  }

  void secureThenUpgrade() {
    if constexpr (std::is_same_v<Stream, SecureSocket>) {
      auto& tls = ws_.next_layer().next_layer();
      if (!isAddressLiteral(address_.host)) SSL_set_tlsext_host_name(tls.native_handle(), address_.host.c_str());
      tls.set_verify_mode(asio::ssl::verify_peer);
      tls.set_verify_callback(asio::ssl::host_name_verification(address_.host));
      tls.async_handshake(asio::ssl::stream_base::client, [this](beast::error_code error) {
        if (error) return end();
        upgrade();
      });
    } else {
      upgrade();
    }
  }

  void upgrade() {
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout timeout{};
    timeout.handshake_timeout = std::chrono::seconds(10);
    timeout.idle_timeout = websocket::stream_base::none();
    timeout.keep_alive_pings = false;
    ws_.set_option(timeout);
    // No limit of Beast's own, which would end the connection: the reads
    // below take a message in bounded chunks and drop one that is too long.
    ws_.read_message_max(0);
    std::string authorization = "Bearer " + address_.bearerToken;
    ws_.set_option(websocket::stream_base::decorator([authorization](websocket::request_type& request) {
      request.set(beast::http::field::authorization, authorization);
      request.set(beast::http::field::user_agent, "corvane-mac");
    }));
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::pong || finished_) return;
      lastPong_ = clock_.continuousSeconds();
      if (!connected_) {
        connected_ = true;
        callbacks_.onConnectionChange(true);
      }
    });
    ws_.async_handshake(address_.authority, address_.path, [this](beast::error_code error) {
      if (error) return end();
      established_ = true;
      read();
    });
  }

  // One chunk at a time: a message is kept only up to the limit, and the
  // rest of a longer one is read and dropped, so a message of any size
  // costs a bounded amount of memory and leaves the connection open.
  void read() {
    ws_.async_read_some(asio::buffer(chunk_), [this](beast::error_code error, size_t count) {
      if (error) return end();
      if (!oversized_ && message_.size() + count <= address_.messageLimit) {
        message_.append(chunk_.data(), count);
      } else {
        oversized_ = true;
        message_.clear();
      }
      if (ws_.is_message_done()) {
        if (!oversized_ && !finished_) callbacks_.onMessage(message_);
        message_.clear();
        oversized_ = false;
      }
      read();
    });
  }

  void end() { ended_ = true; }

  // A close frame with 1001 when the socket is open, given about a second to
  // be answered; then everything still pending is cut off.
  void close() {
    if (established_ && !ended_) {
      // A member, not a local: an unanswered close completes (aborted) only
      // when the socket is cut below, after this block.
      ws_.async_close(websocket::close_code::going_away, [this](beast::error_code) { closeAnswered_ = true; });
      double until = clock_.continuousSeconds() + 1;
      while (!closeAnswered_ && !ended_ && clock_.continuousSeconds() < until) {
        io_.run_for(std::chrono::milliseconds(50));
        if (io_.stopped()) io_.restart();
      }
    }
    beast::error_code ignored;
    resolver_.cancel();
    beast::get_lowest_layer(ws_).socket().close(ignored);
    io_.restart();
    io_.run_for(std::chrono::seconds(1));
  }

  asio::io_context& io_;
  Stream& ws_;
  const WebSocketTarget& address_;
  const Clock& clock_;
  const WebSocketTiming& timing_;
  const WebSocketCallbacks& callbacks_;
  tcp::resolver resolver_;
  std::array<char, 4096> chunk_{};
  std::string message_;
  bool oversized_ = false;

  bool finished_ = false;
  bool connected_ = false;
  bool failed_ = false;
  bool ended_ = false;
  bool established_ = false;
  bool pinging_ = false;
  bool closeAnswered_ = false;
  double lastPong_ = 0;
  double nextPing_ = 0;
};

}  // namespace

bool beastListen(const WebSocketTarget& target, const Clock& clock, const WebSocketTiming& timing,
                 const WebSocketCallbacks& callbacks) {
  bool reported = false;
  // Whatever fails, the caller hears (false) exactly once.
  WebSocketCallbacks guarded = callbacks;
  guarded.onConnectionChange = [&](bool connected) {
    if (!connected) reported = true;
    callbacks.onConnectionChange(connected);
  };
  try {
    asio::io_context io;
    if (target.secure) {
      asio::ssl::context tls(asio::ssl::context::tls_client);
      tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                      asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
      if (target.certificateAuthority)
        tls.load_verify_file(target.certificateAuthority->string());
      else
        tls.set_default_verify_paths();
      SecureSocket ws(io, tls);
      return Connection(io, ws, target, clock, timing, guarded).run();
    }
    PlainSocket ws(io);
    return Connection(io, ws, target, clock, timing, guarded).run();
  } catch (...) {
    if (!reported) {
      try {
        callbacks.onConnectionChange(false);
      } catch (...) {
      }
    }
    return false;
  }
}

}  // namespace corvane::platform
