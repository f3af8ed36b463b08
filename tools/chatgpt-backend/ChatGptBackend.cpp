#include "ChatGptBackend.h"

#include <sys/socket.h>
#include <sys/stat.h>

#include <fstream>
#include <stdexcept>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace corvane::chatgptbackend {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// What the backend answers for an account on a plus plan: the shape of
// GET /wham/usage.
constexpr const char* usageBody = R"({"plan_type":"plus","rate_limit":{"allowed":true,"limit_reached":false,)"
                                  R"("primary_window":{"used_percent":42,"limit_window_seconds":18000,)"
                                  R"("reset_after_seconds":3600,"reset_at":1796861446},)"
                                  R"("secondary_window":{"used_percent":7,"limit_window_seconds":604800,)"
                                  R"("reset_after_seconds":86400,"reset_at":1796944246}},)"
                                  R"("credits":{"has_credits":false,"unlimited":false,"balance":"0"},)"
                                  R"("additional_rate_limits":[],"rate_limit_reset_credits":{"available_count":0}})";

// The workspaces of the account, the shape of GET /wham/accounts/check that
// the runtime's workspace routing reads.
constexpr const char* accountsBody = R"({"accounts":[{"id":"acct-123","workspace_backend_origin":)"
                                     R"("https://chatgpt.com","account_routing_override":"NO_CONSTRAINT"}]})";

// A one-shot run's model answer "OK", streamed as the Responses API does.
constexpr const char* responsesBody =
    "event: response.created\n"
    R"(data: {"type":"response.created","response":{"id":"resp-1"}})"
    "\n\n"
    "event: response.output_item.done\n"
    R"(data: {"type":"response.output_item.done","item":{"type":"message","role":"assistant","id":"msg-1",)"
    R"("content":[{"type":"output_text","text":"OK"}]}})"
    "\n\n"
    "event: response.completed\n"
    R"(data: {"type":"response.completed","response":{"id":"resp-1","usage":{"input_tokens":11,)"
    R"("input_tokens_details":null,"output_tokens":1,"output_tokens_details":null,"total_tokens":12}}})"
    "\n\n";

// Builds a fresh table on each call, so reset() restores every default even after answer()
// replaced some. Keys are matched exactly against the path without its query, so
// "/backend-api/wham/usage/" gets the 404.
std::map<std::string, ChatGptBackend::Answer> defaults() {
  return {
      {"/backend-api/wham/usage", {200, "application/json", usageBody}},
      {"/backend-api/wham/rate-limit-reset-credits",
       {200, "application/json", R"({"available_count":0,"credits":[]})"}},
      {"/backend-api/wham/accounts/check", {200, "application/json", accountsBody}},
      {"/backend-api/codex/models", {200, "application/json", R"({"models":[]})"}},
      {"/backend-api/codex/responses", {200, "text/event-stream", responsesBody}},
      {"/api/accounts/deviceauth/usercode",
       {200, "application/json", R"({"device_auth_id":"device-auth-1","user_code":"ABCD-EFGH","interval":"1"})"}},
  };
}

}  // namespace

// Owned through a shared_ptr held both in connections_ and by the worker's lambda, so the socket
// outlives serve() and the destructor can still shut it down.
struct ChatGptBackend::Connection {
  explicit Connection(asio::io_context& io) : socket(io) {}
  tcp::socket socket;
};

ChatGptBackend::ChatGptBackend(unsigned short port) : acceptor_(io_), answers_(defaults()) {
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  acceptor_.open(endpoint.protocol());
  // Lets a fixed port be bound again while earlier connections on it linger in TIME_WAIT.
  acceptor_.set_option(asio::socket_base::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen();
  // Reads the bound port back, so with port 0 port_ holds the port the kernel picked rather than
  // 0.
  port_ = acceptor_.local_endpoint().port();
  // Started last, once acceptor_ listens and port_ is set, because acceptLoop uses acceptor_ at
  // once.
  acceptor_thread_ = std::thread([this] { acceptLoop(); });
}

ChatGptBackend::~ChatGptBackend() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock before the accept is woken. acceptLoop takes the same lock after accept
    // returns, so it sees the flag and returns instead of starting another worker.
    stopping_ = true;
    boost::system::error_code ignored;
    // Wakes the blocked accept (closing the socket alone would not) and
    // every blocked read.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    acceptor_.close(ignored);
    // Makes each worker's blocked http::read fail, so its serve() loop breaks and the thread can
    // be joined.
    for (auto& connection : connections_) connection->socket.shutdown(tcp::socket::shutdown_both, ignored);
  }
  // Joined outside the locked block, because acceptLoop needs mutex_ to read stopping_ before it
  // can return.
  acceptor_thread_.join();
  // The accept loop has ended, so no worker is added any more.
  for (auto& worker : workers_) worker.join();
}

// Reads port_ without the lock because it is only written in the constructor.
std::string ChatGptBackend::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
std::string ChatGptBackend::baseUrl() const { return origin() + "/backend-api"; }

void ChatGptBackend::writeRuntimeWrapper(const std::string& wrapper, const std::string& runtime,
                                         const std::string& issuerFile) const {
  std::ofstream script(wrapper, std::ios::trunc);
  // The script takes the subcommand first so the -c overrides follow it, and the remaining
  // arguments go last. The issuer is read with cat on each run, so changing issuerFile takes
  // effect at the next start.
  script << "#!/bin/sh\n"
         << "subcommand=\"$1\"; shift\n"
         << "exec /usr/bin/env CODEX_APP_SERVER_LOGIN_ISSUER=\"$(cat '" << issuerFile << "')\" '" << runtime
         << "' \"$subcommand\" -c 'chatgpt_base_url=\"" << baseUrl() << "\"'"
         << " -c 'model_providers.corvane-openai.base_url=\"" << baseUrl() << "/codex\"' \"$@\"\n";
  script.close();
  // The stream state is checked after close(), so a failed open or write also throws. Mode 0700
  // makes the script executable by its owner only.
  if (!script || ::chmod(wrapper.c_str(), 0700) != 0)
    throw std::runtime_error("cannot write the runtime wrapper " + wrapper);
}

void ChatGptBackend::answer(const std::string& path, Answer answer) {
  std::lock_guard lock(mutex_);
  // serve() looks the answer up under this lock for each request, so the new answer applies from
  // the next request read on any connection.
  answers_[path] = std::move(answer);
}

void ChatGptBackend::reset() {
  std::lock_guard lock(mutex_);
  answers_ = defaults();
  // Also empties the log, so count() starts again from zero.
  requests_.clear();
}

std::vector<ChatGptBackend::Request> ChatGptBackend::requests() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so the caller can iterate it without holding the lock.
  return requests_;
}

size_t ChatGptBackend::count(const std::string& path) const {
  std::lock_guard lock(mutex_);
  size_t seen = 0;
  // Query strings were cut off in serve(), so requests to "/x?a=1" and "/x" both count for "/x".
  for (const auto& request : requests_) seen += request.path == path;
  return seen;
}

void ChatGptBackend::acceptLoop() {
  for (;;) {
    auto connection = std::make_shared<Connection>(io_);
    boost::system::error_code error;
    acceptor_.accept(connection->socket, error);
    // Taken only after accept returns. On a failed accept while not stopping, the loop tries again
    // with a new Connection and drops the old one.
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    if (error) continue;
    connections_.push_back(connection);
    workers_.emplace_back([this, connection] { serve(connection); });
  }
}

// Called with mutex_ already held by serve(). Any path missing from the table gets a 404 JSON
// body.
ChatGptBackend::Answer ChatGptBackend::answerFor(const std::string& path) const {
  auto found = answers_.find(path);
  if (found == answers_.end()) return {404, "application/json", R"({"detail":"Not Found"})"};
  return found->second;
}

void ChatGptBackend::serve(std::shared_ptr<Connection> connection) {
  // One buffer is kept across requests on the connection, so bytes read past one request stay for
  // the next.
  boost::beast::flat_buffer buffer;
  for (;;) {
    // A fresh parser for each request, since a Beast parser handles a single message.
    http::request_parser<http::string_body> parser;
    // Bodies over 1 MiB make the read fail, which ends the connection without an answer.
    parser.body_limit(1 << 20);
    boost::system::error_code error;
    http::read(connection->socket, buffer, parser, error);
    // This also covers the client closing the connection and the shutdown done by the destructor.
    if (error) break;
    const auto& request = parser.get();
    std::string target(request.target());
    // With no '?' in the target, find returns npos and substr keeps the whole target.
    std::string path = target.substr(0, target.find('?'));
    Answer reply;
    {
      std::lock_guard lock(mutex_);
      // Logging and lookup happen in the same locked section, so the request is recorded together
      // with the answer chosen for it.
      requests_.push_back(
          {std::string(request.method_string()), path, std::string(request[http::field::authorization])});
      reply = answerFor(path);
    }
    // The int status is cast straight to http::status. The reply uses the request's HTTP version.
    http::response<http::string_body> response(static_cast<http::status>(reply.status), request.version());
    response.set(http::field::content_type, reply.contentType);
    response.keep_alive(request.keep_alive());
    response.body() = reply.body;
    // Sets Content-Length from the body.
    response.prepare_payload();
    http::write(connection->socket, response, error);
    // After answering a request that did not ask for keep-alive, the connection is closed.
    if (error || !request.keep_alive()) break;
  }
  boost::system::error_code ignored;
  // Errors are ignored because the destructor may already have shut this socket down.
  connection->socket.shutdown(tcp::socket::shutdown_both, ignored);
}

}  // namespace corvane::chatgptbackend
