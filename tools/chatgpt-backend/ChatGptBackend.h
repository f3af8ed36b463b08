#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace corvane::chatgptbackend {

// A stand-in for the ChatGPT backend and its sign-in service, as the real
// Codex runtime reaches them, on 127.0.0.1 in plain HTTP. Point the runtime at
// it with
//   -c chatgpt_base_url="<baseUrl()>"                          (usage, account check)
//   -c model_providers.<id>.base_url="<baseUrl()>/codex"       (the one-shot run's model)
//   CODEX_APP_SERVER_LOGIN_ISSUER=<issuer()> in its environment (device-code sign-in)
//
// What it answers by default, the shapes the runtime's source reads:
//   GET  /backend-api/wham/usage                   a plus plan at 42 % / 7 %
//   GET  /backend-api/wham/rate-limit-reset-credits no credits
//   GET  /backend-api/wham/accounts/check          the one account
//   GET  /backend-api/codex/models                 no models
//   POST /backend-api/codex/responses              a streamed answer "OK"
//   POST /api/accounts/deviceauth/usercode         user code ABCD-EFGH
//   POST /api/accounts/deviceauth/token            an authorization code at once
//   POST /oauth/token                              tokens for user@example.com
// and 404 to anything else. answer() replaces one path's answer.
//
// Requests are served on threads of the server's own; every method is
// thread-safe. The destructor stops the server and closes every connection.
class ChatGptBackend {
 public:
  struct Answer {
    int status = 200;
    std::string contentType = "application/json";
    std::string body;
  };
  struct Request {
    std::string method;
    std::string path;  // without the query
    std::string authorization;
  };

  // Listens on 127.0.0.1:port (0 picks a free port). Throws
  // boost::system::system_error when the port is taken.
  explicit ChatGptBackend(unsigned short port = 0);
  ~ChatGptBackend();
  ChatGptBackend(const ChatGptBackend&) = delete;
  ChatGptBackend& operator=(const ChatGptBackend&) = delete;

  unsigned short port() const { return port_; }
  std::string origin() const;   // http://127.0.0.1:<port>
  std::string baseUrl() const;  // origin() + "/backend-api"
  std::string issuer() const { return origin(); }

  // Writes an executable shell script at wrapper that runs runtime pointed at
  // this backend: chatgpt_base_url, the base URL of the executor's model
  // provider, and the sign-in issuer, which it reads from issuerFile at each
  // start (so a test can move it). Throws std::runtime_error when it cannot.
  void writeRuntimeWrapper(const std::string& wrapper, const std::string& runtime, const std::string& issuerFile) const;

  // From now on, path (without the query) gets answer.
  void answer(const std::string& path, Answer answer);
  // Every default back, the request log emptied.
  void reset();

  // Requests so far, oldest first.
  std::vector<Request> requests() const;
  // How many requests path received.
  size_t count(const std::string& path) const;

 private:
  struct Connection;
  void acceptLoop();
  void serve(std::shared_ptr<Connection> connection);
  Answer answerFor(const std::string& path) const;

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::thread acceptor_thread_;

  mutable std::mutex mutex_;
  bool stopping_ = false;
  std::map<std::string, Answer> answers_;
  std::vector<Request> requests_;
  std::vector<std::shared_ptr<Connection>> connections_;
  std::vector<std::thread> workers_;
};

}  // namespace corvane::chatgptbackend
