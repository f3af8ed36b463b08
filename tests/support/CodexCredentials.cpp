/*
 * Builds a fake signed-in auth document for the runtime and stores it where the runtime looks for
 * it: as a Secret Service item reached over D-Bus, or as a private auth.json file. authJson
 * assembles the document, and its two tokens are unsigned JWTs made by jwt and base64Url. Each
 * keyring operation opens its own Bus, a private connection that is closed when it goes out of
 * scope. Planting opens a plain session, finds the default collection and creates the item with
 * replace set. Reading searches by the narrower lookup attributes and fetches the first match's
 * secret, with keyringAccount tying both to one home directory.
 */
#include "support/CodexCredentials.h"

#include <fcntl.h>
#include <unistd.h>

#include <gio/gio.h>

#include <ctime>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "executor/support/Sha256.h"

namespace corvane::test {

namespace fs = std::filesystem;

namespace {

// The Secret Service's well-known bus name, plus the path and interface of its service object;
// every call below is addressed to this name.
constexpr const char* secretsName = "org.freedesktop.secrets";
constexpr const char* servicePath = "/org/freedesktop/secrets";
constexpr const char* serviceInterface = "org.freedesktop.Secret.Service";
// Each bus call gives up after 5000 ms, so a hung service fails the test instead of blocking it.
constexpr int callMilliseconds = 5000;

// Encodes with the URL-safe alphabet and no '=' padding, as JWT parts need. Each whole three-byte
// group gives four characters; a trailing single byte gives two characters and a trailing pair
// gives three. For example, 4 input bytes give 4 + 2 = 6 characters.
std::string base64Url(const std::string& bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]),
         c = static_cast<unsigned char>(bytes[i + 2]);
    out += alphabet[a >> 2];
    out += alphabet[((a & 3) << 4) | (b >> 4)];
    out += alphabet[((b & 15) << 2) | (c >> 6)];
    out += alphabet[c & 63];
  }
  // rest is 1 or 2 here; with 1 the missing second byte counts as zero, so the second character
  // carries only a's low two bits.
  if (size_t rest = bytes.size() - i; rest > 0) {
    auto a = static_cast<unsigned char>(bytes[i]);
    auto b = rest == 2 ? static_cast<unsigned char>(bytes[i + 1]) : 0;
    out += alphabet[a >> 2];
    out += alphabet[((a & 3) << 4) | (b >> 4)];
    if (rest == 2) out += alphabet[(b & 15) << 2];
  }
  return out;
}

// An unsigned JWT (header "none") carrying claims.
std::string jwt(const nlohmann::json& claims) {
  // The third part is the encoding of fixed text rather than a signature, so the token still has
  // the three dot-separated parts a reader splits on.
  return base64Url(R"({"alg":"none","typ":"JWT"})") + "." + base64Url(claims.dump()) + "." + base64Url("unsigned");
}

// gmtime_r is the reentrant form, and the 32-byte buffer holds the 20-character UTC stamp ending
// in Z.
std::string utcStamp(std::time_t when) {
  char text[32];
  std::tm parts{};
  gmtime_r(&when, &parts);
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

// Drops one reference, so a Variant owns the single reference a GLib call handed back.
struct Unref {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
using Variant = std::unique_ptr<GVariant, Unref>;

// A private connection to one bus, closed when it goes.
class Bus {
 public:
  // The flags authenticate as a client and register on the message bus, which is needed before
  // calls can be addressed to a well-known name; on failure fail throws, so the destructor never
  // sees a null connection.
  explicit Bus(const std::string& address) {
    GError* error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!connection_) fail("cannot reach the bus " + address, error);
  }
  ~Bus() {
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // Calls a method of the Secret Service; parameters is consumed.
  Variant call(const char* path, const char* interface, const char* method, GVariant* parameters,
               const char* replyType) {
    GError* error = nullptr;
    // NO_AUTO_START makes the call fail rather than have the bus launch a Secret Service, and
    // passing replyType makes a reply of any other shape an error.
    GVariant* reply = g_dbus_connection_call_sync(connection_, secretsName, path, interface, method, parameters,
                                                  G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                  callMilliseconds, nullptr, &error);
    if (!reply) fail(std::string("Secret Service ") + method + " failed", error);
    return Variant(reply);
  }

  // A session without encryption: the secret travels in the clear, which is
  // what a private test bus allows.
  std::string openSession() {
    // The plain algorithm takes an empty string as input and returns an unused output value, which
    // is released at once.
    Variant reply = call(servicePath, serviceInterface, "OpenSession",
                         g_variant_new("(sv)", "plain", g_variant_new_string("")), "(vo)");
    const gchar* session = nullptr;
    GVariant* output = nullptr;
    // &o borrows the session path from reply, so it is copied into the returned string before
    // reply frees it.
    g_variant_get(reply.get(), "(v&o)", &output, &session);
    g_variant_unref(output);
    return session;
  }

  // The items whose attributes include all of attributes, unlocked ones first.
  std::vector<std::string> search(const std::vector<std::pair<std::string, std::string>>& attributes) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
    for (const auto& [name, value] : attributes) g_variant_builder_add(&builder, "{ss}", name.c_str(), value.c_str());
    Variant reply = call(servicePath, serviceInterface, "SearchItems", g_variant_new("(a{ss})", &builder), "(aoao)");
    std::vector<std::string> items;
    GVariantIter* unlocked = nullptr;
    GVariantIter* locked = nullptr;
    // SearchItems answers two path lists, unlocked and locked. Appending them in that order means
    // a caller taking the front gets an unlocked item when there is one. The iterators are
    // separate allocations and must be freed.
    g_variant_get(reply.get(), "(aoao)", &unlocked, &locked);
    const gchar* path = nullptr;
    while (g_variant_iter_next(unlocked, "&o", &path)) items.emplace_back(path);
    while (g_variant_iter_next(locked, "&o", &path)) items.emplace_back(path);
    g_variant_iter_free(unlocked);
    g_variant_iter_free(locked);
    return items;
  }

 private:
  // Appends the GLib error's text when there is one and frees that error before throwing.
  [[noreturn]] static void fail(const std::string& what, GError* error) {
    std::string message = "codex credentials: " + what;
    if (error) {
      message += ": ";
      message += error->message;
      g_error_free(error);
    }
    throw std::runtime_error(message);
  }

  GDBusConnection* connection_ = nullptr;
};

// The full attribute set written on a planted item; lookupAttributes is a subset of it, so a
// lookup always finds a planted item.
std::vector<std::pair<std::string, std::string>> itemAttributes(const fs::path& codexHome) {
  return {{"application", "rust-keyring"},
          {"service", "Codex Auth"},
          {"target", "default"},
          {"username", CodexCredentials::keyringAccount(codexHome)},
          {"xdg:schema", "org.freedesktop.Secret.Generic"}};
}

// What the runtime searches by: a planted item must match these, and an
// item it wrote is found by them whatever else it carries.
std::vector<std::pair<std::string, std::string>> lookupAttributes(const fs::path& codexHome) {
  return {{"service", "Codex Auth"}, {"username", CodexCredentials::keyringAccount(codexHome)}};
}

}  // namespace

// Both tokens carry the same auth claims, issue time and expiry, 365 days (31,536,000 seconds)
// later. The e-mail claims go into the id token only, and only when email is non-empty.
std::string CodexCredentials::authJson() const {
  std::time_t now = std::time(nullptr);
  std::time_t expiry = now + 365 * 24 * 3600;
  nlohmann::json auth = {{"chatgpt_plan_type", planType},
                         {"chatgpt_user_id", userId},
                         {"user_id", userId},
                         {"chatgpt_account_id", accountId}};
  nlohmann::json identity = {{"iss", "https://auth.openai.com"},
                             {"aud", "app_corvane_tests"},
                             {"sub", userId},
                             {"iat", now},
                             {"exp", expiry},
                             {"https://api.openai.com/auth", auth}};
  if (!email.empty()) {
    identity["email"] = email;
    identity["https://api.openai.com/profile"] = {{"email", email}};
  }
  nlohmann::json access = {{"iss", "https://auth.openai.com"},
                           {"sub", userId},
                           {"iat", now},
                           {"exp", expiry},
                           {"https://api.openai.com/auth", auth}};
  nlohmann::json document = {{"auth_mode", "chatgpt"},
                             {"OPENAI_API_KEY", nullptr},
                             {"tokens",
                              {{"id_token", jwt(identity)},
                               {"access_token", jwt(access)},
                               {"refresh_token", refreshToken},
                               {"account_id", accountId}}},
                             {"last_refresh", utcStamp(now)}};
  return document.dump();
}

// fs::canonical resolves links and needs the path to exist; when it fails, the path is hashed
// exactly as given. For example, a home and a link to it give the same username, while a missing
// '/nonexistent/home' is hashed as that text.
std::string CodexCredentials::keyringAccount(const fs::path& codexHome) {
  std::error_code error;
  fs::path canonical = fs::canonical(codexHome, error);
  if (error) canonical = codexHome;
  return "cli|" + sha256Hex(canonical.string()).substr(0, 16);
}

void CodexCredentials::plantInKeyring(const std::string& busAddress, const fs::path& codexHome) const {
  Bus bus(busAddress);
  std::string session = bus.openSession();
  // ReadAlias answers '/' when no collection has the default alias, so that case is rejected
  // before CreateItem is sent to a nonexistent path.
  Variant alias = bus.call(servicePath, serviceInterface, "ReadAlias", g_variant_new("(s)", "default"), "(o)");
  const gchar* collection = nullptr;
  g_variant_get(alias.get(), "(&o)", &collection);
  if (!collection || std::string(collection) == "/")
    throw std::runtime_error("codex credentials: the keyring has no default collection");

  std::string account = keyringAccount(codexHome);
  std::string label = account + "@Codex Auth:default";
  GVariantBuilder attributes;
  g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
  for (const auto& [name, value] : itemAttributes(codexHome))
    g_variant_builder_add(&attributes, "{ss}", name.c_str(), value.c_str());
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Label", g_variant_new_string(label.c_str()));
  g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Attributes",
                        g_variant_builder_end(&attributes));
  std::string secret = authJson();
  // The value is the auth JSON's bytes and the parameters are an empty byte array, since a plain
  // session needs none. Both are floating and are consumed by the CreateItem tuple.
  GVariant* value = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, secret.data(), secret.size(), 1);
  GVariant* noParameters = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, nullptr, 0, 1);
  // The final TRUE is the replace flag, so an item with the same attributes is overwritten rather
  // than added beside it. The item and prompt paths in the reply are discarded.
  bus.call(collection, "org.freedesktop.Secret.Collection", "CreateItem",
           g_variant_new("(a{sv}(o@ay@ays)b)", &properties, session.c_str(), noParameters, value, "text/plain", TRUE),
           "(oo)");
}

void CodexCredentials::plantInFile(const fs::path& codexHome) const {
  fs::path file = codexHome / "auth.json";
  // O_NOFOLLOW refuses a link standing in for auth.json. Mode 0600 applies only when the file is
  // created; an existing file is truncated but keeps its mode.
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("codex credentials: cannot write " + file.string());
  std::string text = authJson();
  // One write call must take the whole text, so a short write counts as failure; the descriptor is
  // closed before either throw.
  bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  if (!written) throw std::runtime_error("codex credentials: cannot write " + file.string());
}

// The search comes before any session is opened, so a home without an item returns nothing without
// opening one.
std::optional<std::string> CodexCredentials::readKeyring(const std::string& busAddress, const fs::path& codexHome) {
  Bus bus(busAddress);
  std::vector<std::string> items = bus.search(lookupAttributes(codexHome));
  if (items.empty()) return std::nullopt;
  std::string session = bus.openSession();
  Variant reply = bus.call(items.front().c_str(), "org.freedesktop.Secret.Item", "GetSecret",
                           g_variant_new("(o)", session.c_str()), "((oayays))");
  GVariant* secret = nullptr;
  // The secret struct is (session, parameters, value, content type), and child 2 is the value,
  // read as bytes with element size 1. Both Variants are released only after the string has copied
  // the data.
  g_variant_get(reply.get(), "(@(oayays))", &secret);
  Variant owned(secret);
  Variant bytes(g_variant_get_child_value(secret, 2));
  gsize length = 0;
  const void* data = g_variant_get_fixed_array(bytes.get(), &length, 1);
  return std::string(static_cast<const char*>(data), length);
}

}  // namespace corvane::test
