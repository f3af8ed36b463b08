/*
 * Checks a coordinator origin and request paths, then posts JSON bodies over the platform's HTTP
 * facility and turns each answer into a JSON object or a CVError. A call to post passes through
 * isCoordinatorPath, stripLocalDiagnostics, a size check and Transport::send, which maps timeouts,
 * missing answers, refusals and bad bodies to distinct errors. coordinator builds a client from a
 * directory's pairing record and the token its vault holds.
 */
#include "executor/coordinator/CoordinatorClient.h"

#include <algorithm>
#include <array>

#include "executor/state/PairingRecord.h"
#include "executor/state/TokenVault.h"
#include "executor/support/CVError.h"
#include "localization/L10n.h"
#include "platform/Facilities.h"

namespace corvane {

namespace {

// Paths allowed outside the "/v1/executor/" family; they are compared whole, so "/v1/auth/logout/"
// or one with a query fails.
constexpr std::array<std::string_view, 6> otherPaths = {"/v1/mac-pairings/start",   "/v1/mac-pairings/poll",
                                                        "/v1/mac-pairings/confirm", "/v1/auth/email/start",
                                                        "/v1/auth/email/verify",    "/v1/auth/logout"};

// Compared with the host once brackets are stripped, so "[::1]:8080" counts as "::1".
constexpr std::array<std::string_view, 3> loopbackHosts = {"localhost", "127.0.0.1", "::1"};

CVError originError() {
  return CVError::invalid(L10n::text(
      "The coordinator requires an HTTPS origin; HTTP loopback is allowed only in explicit local development mode"));
}

// Checks origin and returns it without leading and trailing "/". Only
// scheme://host[:port] with an optional "/" passes; the host is judged as
// written, so "127.1" or "LOCALHOST" is not a loopback host.
std::string validatedOrigin(const std::string& origin, bool developmentLoopback) {
  // Rejects spaces and control bytes, such as an embedded newline; bytes of 128 and above pass
  // here and are left to acceptsURL.
  for (unsigned char byte : origin)
    if (byte < 33) throw originError();

  std::string_view rest = origin;
  bool https = rest.starts_with("https://");
  bool http = rest.starts_with("http://");
  if (!https && !http) throw originError();
  rest.remove_prefix(https ? 8 : 7);

  size_t end = rest.find('/');
  std::string_view authority = rest.substr(0, end);
  std::string_view path = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (!path.empty() && path != "/") throw originError();
  // "@" would bring in user information and "?" or "#" a query or fragment, so the authority can
  // only be host and port.
  if (authority.empty() || authority.find_first_of("@?#") != std::string_view::npos) throw originError();

  std::string_view host = authority;
  // A bracketed host is cut at "]" and an unbracketed one at its first ":", so "[::1]:8080" and
  // "localhost:8080" give "::1" and "localhost".
  if (host.starts_with('[')) {
    size_t close = host.find(']');
    if (close == std::string_view::npos) throw originError();
    host = host.substr(1, close - 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (host.empty()) throw originError();

  // Let the HTTP library judge the rest of the syntax (port range, host
  // characters), since it is what will connect.
  if (!platform::facilities().acceptsURL(origin)) throw originError();

  // Plain HTTP needs both the development flag and a loopback host; HTTPS needs neither.
  if (http) {
    bool loopback = false;
    for (auto name : loopbackHosts) loopback = loopback || host == name;
    if (!developmentLoopback || !loopback) throw originError();
  }

  // Every trailing "/" goes, so origin_ plus a path that starts with "/" never has "//" at the
  // join.
  std::string trimmed = origin;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  return trimmed;
}

// Local-only diagnostic data that quota reports carry and never send.
void stripLocalDiagnostics(Json& body) {
  // A body that is not an object is left as is; post refuses it right after.
  if (!body.is_object()) return;
  auto data = body.find("data");
  if (data != body.end() && data->is_object()) data->erase("_resetDiagnostic");
  auto report = body.find("recoveryReport");
  if (report != body.end() && report->is_object()) {
    auto inner = report->find("data");
    if (inner != report->end() && inner->is_object()) inner->erase("_resetDiagnostic");
  }
}

bool isSuccess(long status) { return status >= 200 && status <= 299; }

// The "error" member of a refusal's body, when it is a short snake_case code:
// anything else in an error answer is the coordinator's prose, not ours to
// act on.
std::optional<std::string> refusalCode(const std::string& body) {
  constexpr size_t longestCode = 64;
  auto json = parseJSON(body);
  if (!json || !json->is_object()) return std::nullopt;
  auto code = json->find("error");
  if (code == json->end() || !code->is_string()) return std::nullopt;
  const auto& text = code->get_ref<const std::string&>();
  // "rate_limited" passes; "Rate Limited", an empty string or 65 characters give nothing.
  bool plain = !text.empty() && text.size() <= longestCode && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
  return plain ? std::optional<std::string>(text) : std::nullopt;
}

}  // namespace

bool isCoordinatorPath(std::string_view path) {
  for (auto allowed : otherPaths)
    if (path == allowed) return true;
  constexpr std::string_view prefix = "/v1/executor/";
  // The prefix alone fails, and so does any ".", "%" or "?", so "/v1/executor/tasks/a-1" passes
  // while "/v1/executor/../x" fails.
  if (!path.starts_with(prefix) || path.size() == prefix.size()) return false;
  for (char c : path.substr(prefix.size())) {
    bool allowed =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '/' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

// The client's connections, on the platform's HTTP facility, and what its
// answers mean to a caller.
class CoordinatorClient::Transport {
 public:
  Transport(const std::optional<CoordinatorTestingConfiguration>& testing, std::chrono::milliseconds callerWait) {
    platform::HttpSettings settings;
    if (testing) settings.certificateAuthority = testing->certificateAuthorityFile;
    settings.callerWait = callerWait;
    settings.responseLimit = maximumResponseBytes;
    connections_ = platform::facilities().httpConnections(settings);
  }

  Json send(const std::string& url, const std::string& body, const std::optional<std::string>& token) {
    platform::HttpAnswer answer = connections_->post(url, body, token);
    using Outcome = platform::HttpAnswer::Outcome;
    // The order matters: timeout, then no answer, then a non-2xx status, then an oversized body,
    // then JSON. A refusal carries its code only when the answer came in full.
    if (answer.outcome == Outcome::timedOut) throw CVError::timeout();
    // Status 0 means nothing usable came back, whatever the outcome says.
    if (answer.outcome == Outcome::noAnswer || answer.status == 0) throw CVError::network();
    if (!isSuccess(answer.status))
      throw CVError::network(answer.status,
                             answer.outcome == Outcome::answered ? refusalCode(answer.body) : std::nullopt);
    if (answer.outcome == Outcome::tooLarge) throw CVError::invalid(L10n::text("Response too large"));
    auto json = parseJSON(answer.body);
    if (!json) throw CVError::invalid(L10n::text("Invalid JSON"));
    return object(*json);
  }

 private:
  std::unique_ptr<platform::HttpConnections> connections_;
};

CoordinatorClient::CoordinatorClient(const std::string& origin, std::optional<std::string> token,
                                     bool developmentLoopback, std::optional<CoordinatorTestingConfiguration> testing,
                                     const platform::Clock& clock, std::chrono::milliseconds callerWait)
    : origin_(validatedOrigin(origin, developmentLoopback)),
      token_(std::move(token)),
      clock_(&clock),
      testing_(testing) {
  if (token_ && !isDeviceToken(*token_)) throw CVError::invalid(L10n::text("Invalid device token"));
  // The caller's wait is raised to at least 1 ms.
  transport_ = std::make_unique<Transport>(testing, std::max(callerWait, std::chrono::milliseconds(1)));
}

CoordinatorClient::~CoordinatorClient() = default;
CoordinatorClient::CoordinatorClient(CoordinatorClient&&) noexcept = default;
CoordinatorClient& CoordinatorClient::operator=(CoordinatorClient&&) noexcept = default;

// body is taken by value, so stripping diagnostics leaves the caller's copy untouched.
Json CoordinatorClient::post(std::string_view path, Json body) const {
  if (!isCoordinatorPath(path)) throw CVError::invalid(L10n::text("Unsupported coordinator path"));
  stripLocalDiagnostics(body);
  if (!body.is_object()) throw CVError::invalid(L10n::text("Invalid JSON"));
  std::string bytes = compactJSON(body);
  // The limit is measured on the compact form that is actually sent.
  if (bytes.size() > maximumRequestBytes) throw CVError::invalid(L10n::text("Request too large"));
  // The path is a checked absolute path, so appending it is resolving it.
  return transport_->send(origin_ + std::string(path), bytes, token_);
}

CoordinatorClient coordinator(const std::filesystem::path& directory) {
  // A planted link is an attack on the directory, not a missing pairing.
  if (PairingRecord::isSymbolicLink(directory)) throw CVError::storage();
  auto record = PairingRecord::read(directory);
  if (!record) throw CVError::invalid(L10n::text("Pair with the iPhone app first"));

  TokenVault vault = TokenVault::forPairing(directory, *record);
  auto token = vault.get();
  // The message names the store the token was expected in: the device token file or the keyring.
  if (!token)
    throw CVError::invalid(vault.kind() == TokenStoreKind::file
                               ? L10n::text("Pairing credentials are missing from the device token file")
                               : L10n::text("Pairing credentials are missing from the keyring"));

  if (record->url.empty()) throw CVError::invalid(L10n::text("Missing %1$@", "url"));
  // Passes the record's loopback flag, so a record made in development mode may keep an HTTP
  // loopback origin.
  return CoordinatorClient(record->url, token, record->developmentLoopback);
}

}  // namespace corvane
