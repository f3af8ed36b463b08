#pragma once

#include <optional>
#include <string>

#include "FakeHome.h"

namespace corvane::fakecodex {

// The sign-in record the real runtime keeps (auth.json with the file store, the keyring item's secret
// with the keyring store): {"auth_mode":"chatgpt","OPENAI_API_KEY":null,"tokens":{"id_token":<JWT>,
// "access_token":<JWT>,"refresh_token":…,"account_id":…},"last_refresh":…}. Who is signed in is read
// from the id_token's claims, as the real runtime does, so a record planted by a test means the same
// account to both runtimes. Signatures are never checked (the real runtime does not check them either).
// The built-in account that a sign-in produces unless the scenario names another.
Json defaultAccount();

namespace credentials {

// The account a record names: {"email", "planType", "userId", "chatgptAccountId", "workspaceName"},
// each null when the claims lack it except "planType", which is "unknown" then (the protocol requires
// one). Nothing when the text is not such a record (not JSON, no tokens, an id_token that is not a
// JWT with a JSON payload), which the runtime treats as not signed in.
std::optional<Json> account(const std::string& record);

// Why the real runtime could not read the record at all (not JSON, or tokens whose id_token is not a
// JWT with a JSON payload); nothing when it reads (possibly as no ChatGPT sign-in). The real runtime
// gives its JSON parser's words here; these are ours.
std::optional<std::string> unreadable(const std::string& record);

// A record for the account (members as above; absent ones take defaultAccount()'s values) whose
// id_token carries the claims that account() reads back, serialised as the real runtime writes it.
std::string record(const Json& account);

}  // namespace credentials
}  // namespace corvane::fakecodex
