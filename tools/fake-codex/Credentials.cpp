/*
 * Builds and reads the JSON sign-in records the store keeps. record merges wanted account fields
 * over defaultAccount and writes a record whose ID and access tokens are unsigned JWTs carrying
 * those fields as claims. account decodes the ID token payload back into the same five-field
 * account shape, and unreadable names why a record cannot be parsed, returning nothing when it
 * can. The base64url helpers, claims and protocolPlan serve both directions.
 */
#include "Credentials.h"

#include <nettle/base64.h>
#include <nettle/sha2.h>

#include <array>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <string_view>

namespace corvane::fakecodex {

// The account record uses for any field its caller does not supply.
Json defaultAccount() {
  return Json{{"email", "user@example.com"},
              {"planType", "plus"},
              {"userId", "user-abc"},
              {"chatgptAccountId", "acct-123"},
              {"workspaceName", nullptr}};
}

namespace credentials {

namespace {

constexpr const char* authClaim = "https://api.openai.com/auth";
constexpr const char* profileClaim = "https://api.openai.com/profile";

// The plans the protocol names; a claim outside them is reported as "unknown".
constexpr std::array protocolPlans = {"free",
                                      "go",
                                      "plus",
                                      "pro",
                                      "prolite",
                                      "promax",
                                      "team",
                                      "self_serve_business_prolite",
                                      "self_serve_business_usage_based",
                                      "business",
                                      "ent26",
                                      "enterprise_cbp_automation",
                                      "enterprise_cbp_usage_based",
                                      "enterprise",
                                      "edu",
                                      "edu_plus",
                                      "edu_pro",
                                      "sci",
                                      "sci_plus"};

std::string base64url(const std::string& bytes) {
  // Sized for the largest encoding, then cut to the length nettle reports.
  std::string out(BASE64_ENCODE_LENGTH(bytes.size()) + BASE64_ENCODE_FINAL_LENGTH, '\0');
  base64_encode_ctx context;
  base64url_encode_init(&context);
  auto* at = reinterpret_cast<char*>(out.data());
  size_t done = base64_encode_update(&context, at, bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()));
  done += base64_encode_final(&context, at + done);
  out.resize(done);
  while (!out.empty() && out.back() == '=') out.pop_back();  // JWTs carry no padding
  return out;
}

// Restores the padding JWTs omit by adding '=' until the length is a multiple of 4, so 10
// characters get 2; nothing is returned when nettle rejects a character or the final state.
std::optional<std::string> unbase64url(std::string text) {
  while (text.size() % 4) text += '=';
  std::string out(BASE64_DECODE_LENGTH(text.size()), '\0');
  base64_decode_ctx context;
  base64url_decode_init(&context);
  size_t length = out.size();
  if (!base64_decode_update(&context, &length, reinterpret_cast<uint8_t*>(out.data()), text.size(), text.data()) ||
      !base64_decode_final(&context))
    return std::nullopt;
  out.resize(length);
  return out;
}

// The payload of a JWT (header.payload.signature, none of them empty), if it is a JSON object.
std::optional<Json> claims(const Json& token) {
  if (!token.is_string()) return std::nullopt;
  const std::string& text = token.get_ref<const std::string&>();
  size_t first = text.find('.');
  size_t second = first == std::string::npos ? first : text.find('.', first + 1);
  // Rejects an empty header, a missing second dot, an empty payload and an empty signature:
  // "a.b.c" passes, while "a..c", ".b.c" and "a.b." do not. The signature is never checked.
  if (first == 0 || second == std::string::npos || second == first + 1 || second + 1 >= text.size())
    return std::nullopt;
  auto payload = unbase64url(text.substr(first + 1, second - first - 1));
  if (!payload) return std::nullopt;
  // Parsing with exceptions off turns malformed JSON into a discarded value instead of a throw.
  Json parsed = Json::parse(*payload, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return parsed;
}

// Null for a non-object, a missing member or a non-string member, so callers can chain fallbacks
// by testing is_null.
Json stringOrNull(const Json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? *it : Json();
}

// Lowercases ASCII before matching, so "Plus" gives "plus", "HC" gives "enterprise", and "gold" or
// a non-string gives "unknown".
std::string protocolPlan(const Json& claim) {
  if (!claim.is_string()) return "unknown";
  std::string plan;
  for (char c : claim.get_ref<const std::string&>())
    plan += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (plan == "hc") return "enterprise";
  if (plan == "education") return "edu";
  for (std::string_view known : protocolPlans)
    if (known == plan) return plan;
  return "unknown";
}

// The header declares no algorithm and the third part is a fixed text, so these tokens pass only
// the shape check in claims.
std::string jwt(const Json& payload) {
  return base64url(R"({"alg":"none","typ":"JWT"})") + "." + base64url(payload.dump()) + "." + base64url("fake-codex");
}

// UTC at whole seconds, as in 2000-01-01T00:00:00Z.
std::string utcNow() {
  std::time_t now = std::time(nullptr);
  std::tm parts{};
  gmtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

}  // namespace

// Nothing when the record is not an object, has no tokens object, or its id_token is not a
// well-formed JWT with an object payload.
std::optional<Json> account(const std::string& record) {
  Json parsed = Json::parse(record, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  auto tokens = parsed.find("tokens");
  if (tokens == parsed.end() || !tokens->is_object()) return std::nullopt;
  auto idToken = tokens->find("id_token");
  if (idToken == tokens->end()) return std::nullopt;
  auto payload = claims(*idToken);
  if (!payload) return std::nullopt;
  Json email = stringOrNull(*payload, "email");
  // The top-level email claim wins; the profile claim's email is used only when that is absent or
  // not a string.
  if (email.is_null()) email = stringOrNull(payload->value(profileClaim, Json()), "email");
  Json auth = payload->value(authClaim, Json());
  Json userId = stringOrNull(auth, "chatgpt_user_id");
  // chatgpt_user_id is preferred over user_id.
  if (userId.is_null()) userId = stringOrNull(auth, "user_id");
  // The account the tokens were issued for, as stored beside them; the claim otherwise.
  Json accountId = stringOrNull(*tokens, "account_id");
  if (accountId.is_null()) accountId = stringOrNull(auth, "chatgpt_account_id");
  return Json{{"email", email},
              {"planType", protocolPlan(auth.is_object() ? auth.value("chatgpt_plan_type", Json()) : Json())},
              {"userId", userId},
              {"chatgptAccountId", accountId},
              {"workspaceName", nullptr}};
}

// A record with no tokens or null tokens counts as readable even though account gives nothing for
// it.
std::optional<std::string> unreadable(const std::string& record) {
  Json parsed = Json::parse(record, nullptr, false);
  if (parsed.is_discarded()) return "expected a JSON value";
  if (!parsed.is_object()) return "invalid type: expected struct AuthDotJson";
  auto tokens = parsed.find("tokens");
  if (tokens == parsed.end() || tokens->is_null()) return std::nullopt;
  if (!tokens->is_object()) return "invalid type: expected struct TokenData";
  auto idToken = tokens->find("id_token");
  if (idToken == tokens->end()) return "missing field `id_token`";
  if (!claims(*idToken)) return "invalid ID token format";
  return std::nullopt;
}

std::string record(const Json& wanted) {
  Json account = defaultAccount();
  // Each member of wanted overwrites the default of the same name, so {"planType":"pro"} keeps the
  // other four defaults; keys outside the five are added too but reach no claim.
  if (wanted.is_object())
    for (auto& [key, value] : wanted.items()) account[key] = value;
  // planType, userId and chatgptAccountId go into the claims that account reads back, so
  // account(record(x)) returns the same values, with planType passed through protocolPlan.
  Json auth{{"chatgpt_plan_type", account["planType"]},
            {"chatgpt_user_id", account["userId"]},
            {"user_id", account["userId"]},
            {"chatgpt_account_id", account["chatgptAccountId"]}};
  Json id{{"email", account["email"]}, {authClaim, auth}, {"iat", 1796083200}, {"exp", 4102444800}};
  // The access token carries the auth claim but no email.
  Json access{{authClaim, auth}, {"iat", 1796083200}, {"exp", 4102444800}};
  // Where the tokens came from, as the real runtime notes it after a sign-in; the owner is an opaque
  // 32-byte value in the real record, here a digest of who signed in.
  const char* issuer = std::getenv("CODEX_APP_SERVER_LOGIN_ISSUER");
  // dump() keeps the JSON quotes, so the defaults hash "\"user-abc\"\"acct-123\""; the 32-byte
  // digest encodes to 43 characters once padding is dropped.
  std::string owner = account["userId"].dump() + account["chatgptAccountId"].dump();
  uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_ctx context;
  sha256_init(&context);
  sha256_update(&context, owner.size(), reinterpret_cast<const uint8_t*>(owner.data()));
  sha256_digest(&context, sizeof digest, digest);
  // Member order and compact form as the real runtime serialises the record.
  return Json{{"auth_mode", "chatgpt"},
              {"OPENAI_API_KEY", nullptr},
              {"tokens",
               {{"id_token", jwt(id)},
                {"access_token", jwt(access)},
                {"refresh_token", "fake-codex-refresh-token"},
                {"oauth_provenance",
                 {{"issuer", issuer && *issuer ? issuer : "https://auth.openai.com"},
                  {"client_id", "app_EMoamEEZ73f0CkXaXp7hrann"}}},
                {"login_owner_id", base64url(std::string(reinterpret_cast<const char*>(digest), sizeof digest))},
                {"account_id", account["chatgptAccountId"]}}},
              {"last_refresh", utcNow()}}
      .dump();
}

}  // namespace credentials
}  // namespace corvane::fakecodex
