/*
 * Runs the WebSocket sessions of the wake channel and keeps the shared record of which connections
 * are open. accept wraps an upgraded plain or TLS stream in a WakeSession, which answers the
 * handshake from the saved upgrade request and calls opened only once the handshake succeeds; its
 * read loop calls closed when a read fails. Each session operation that touches the stream is
 * posted to that stream's executor, while the hub's methods copy the open set under the lock and
 * call the sessions outside it. A close code is recorded only when the client closed with a close
 * frame.
 */
#include "WakeSocket.h"

#include <deque>
#include <string>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "Log.h"

namespace corvane::devcoordinator {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

// Templated on the stream type so that plain and TLS connections share one session; each handler
// captures a shared_ptr to the session, which keeps it alive for as long as an operation is
// pending.
template <class Next>
class WakeSession : public WakeConnection, public std::enable_shared_from_this<WakeSession<Next>> {
 public:
  WakeSession(WakeSocket& hub, Next stream, HttpRequest request)
      : hub_(hub), ws_(std::move(stream)), request_(std::move(request)) {}

  void start() {
    // The TCP-level timeout is turned off because the WebSocket stream's suggested server
    // timeouts, set on the next line, take over.
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
      response.set(beast::http::field::server, "corvane-dev-coordinator");
    }));
    // A failed handshake never reaches opened, so the session is not in the hub's set and is freed
    // when its last handler ends.
    ws_.async_accept(request_, [self = this->shared_from_this()](beast::error_code error) {
      if (error) return;
      self->hub_.opened(self);
      self->read();
    });
  }

  void send(std::string message, bool binary) override {
    // Writes are serialised through outbox_: a write is started only when the queue goes from
    // empty to one entry, and the completion handler writes the rest in order.
    asio::post(ws_.get_executor(), [self = this->shared_from_this(), message = std::move(message), binary] {
      self->outbox_.push_back({message, binary});
      if (self->outbox_.size() == 1) self->write();
    });
  }

  void resume() override {
    asio::post(ws_.get_executor(), [self = this->shared_from_this()] {
      // Only a session that has actually stopped reading is restarted; restarting one whose read
      // is still pending would start a second read alongside it.
      if (self->paused_) {
        self->paused_ = false;
        self->read();
      }
    });
  }

  void pause() override {
    asio::post(ws_.get_executor(), [self = this->shared_from_this()] {
      if (self->paused_) return;
      beast::error_code ignored;
      // Cancelling makes the pending read complete with operation_aborted, and the read handler,
      // seeing pings switched off, marks the session paused.
      beast::get_lowest_layer(self->ws_).socket().cancel(ignored);
    });
  }

  void abort() override {
    asio::post(ws_.get_executor(), [self = this->shared_from_this()] {
      beast::error_code ignored;
      // Closing the socket fails the pending read with an error other than a close frame, so
      // closed is reached with no code and no close code is recorded.
      beast::get_lowest_layer(self->ws_).socket().close(ignored);
    });
  }

 private:
  // Pongs are sent while a read is in progress; a session told not to answer
  // pings stops reading, so the client's pings pile up unanswered.
  void read() {
    // Checked before every read, so a session whose read was not pending when pings were switched
    // off still stops at its next read.
    if (!hub_.answerPings()) {
      paused_ = true;
      return;
    }
    ws_.async_read(buffer_, [self = this->shared_from_this()](beast::error_code error, size_t) {
      // An abort while pings are still answered falls through to the error path below and is
      // reported as a close.
      if (error == asio::error::operation_aborted && !self->hub_.answerPings()) {
        self->paused_ = true;  // paused by the test: the connection stays open, silent
        return;
      }
      if (error) {
        std::optional<unsigned> code;
        // Only a close frame from the client carries a reason code; resets and local closes are
        // reported without one.
        if (error == websocket::error::closed) code = self->ws_.reason().code;
        self->hub_.closed(self, code);
        return;
      }
      // Messages from the client are read only to keep pongs flowing; their contents are
      // discarded, so the buffer does not grow.
      self->buffer_.consume(self->buffer_.size());
      self->read();
    });
  }

  void write() {
    // The frame type is set per message, because a text and a binary message can sit in the same
    // queue.
    ws_.text(!outbox_.front().second);
    ws_.async_write(asio::buffer(outbox_.front().first),
                    [self = this->shared_from_this()](beast::error_code error, size_t) {
                      // The message is dropped whether or not the write succeeded.
                      self->outbox_.pop_front();
                      if (error) return;
                      if (!self->outbox_.empty()) self->write();
                    });
  }

  WakeSocket& hub_;
  websocket::stream<Next> ws_;
  HttpRequest request_;
  beast::flat_buffer buffer_;
  std::deque<std::pair<std::string, bool>> outbox_;  // a message and whether it is binary
  bool paused_ = false;
};

}  // namespace

void WakeSocket::accept(beast::tcp_stream stream, HttpRequest request) {
  std::make_shared<WakeSession<beast::tcp_stream>>(*this, std::move(stream), std::move(request))->start();
}

void WakeSocket::accept(beast::ssl_stream<beast::tcp_stream> stream, HttpRequest request) {
  std::make_shared<WakeSession<beast::ssl_stream<beast::tcp_stream>>>(*this, std::move(stream), std::move(request))
      ->start();
}

// send only posts the message, so the count returned is the number of connections it was queued
// on, not the number it reached.
size_t WakeSocket::sendAll(const std::string& message, bool binary) {
  std::set<std::shared_ptr<WakeConnection>> open;
  {
    std::lock_guard lock(mutex_);
    open = open_;
  }
  for (const auto& connection : open) connection->send(message, binary);
  if (!open.empty()) logLine("message sent on " + std::to_string(open.size()) + " connection(s)");
  return open.size();
}

void WakeSocket::setAnswerPings(bool answer) {
  std::set<std::shared_ptr<WakeConnection>> open;
  {
    std::lock_guard lock(mutex_);
    // The flag is stored before any session is told, so a read handler that is woken by the cancel
    // already sees the new value.
    answerPings_ = answer;
    open = open_;
  }
  for (const auto& connection : open) {
    if (answer)
      connection->resume();
    else
      connection->pause();
  }
}

bool WakeSocket::answerPings() const {
  std::lock_guard lock(mutex_);
  return answerPings_;
}

Json WakeSocket::status() const {
  std::lock_guard lock(mutex_);
  return Json{
      {"open", open_.size()}, {"accepted", accepted_}, {"answerPings", answerPings_}, {"closeCodes", closeCodes_}};
}

void WakeSocket::reset() {
  std::set<std::shared_ptr<WakeConnection>> open;
  {
    std::lock_guard lock(mutex_);
    // The set is emptied under the lock and the connections are aborted afterwards, so their
    // closed calls find nothing left to erase.
    open.swap(open_);
    accepted_ = 0;
    answerPings_ = true;
    closeCodes_.clear();
  }
  for (const auto& connection : open) connection->abort();
}

void WakeSocket::opened(const std::shared_ptr<WakeConnection>& connection) {
  std::lock_guard lock(mutex_);
  open_.insert(connection);
  ++accepted_;
  logLine("wake channel opened (" + std::to_string(open_.size()) + " open)");
}

void WakeSocket::closed(const std::shared_ptr<WakeConnection>& connection, std::optional<unsigned> closeCode) {
  std::lock_guard lock(mutex_);
  open_.erase(connection);
  if (closeCode) closeCodes_.push_back(*closeCode);
  logLine("wake channel closed" + (closeCode ? " with " + std::to_string(*closeCode) : std::string()));
}

}  // namespace corvane::devcoordinator
