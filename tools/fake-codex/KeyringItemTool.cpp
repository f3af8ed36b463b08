// codex-keyring-item: plants, shows and removes a Codex home's sign-in record where the runtime keeps
// it with the keyring store, and makes records, for scripts that set up accounts by hand
// (compare-with-real.sh, scripts/demo). The tests use tests/support instead.
//
//   codex-keyring-item put HOME < RECORD     store RECORD as HOME's keyring item
//   codex-keyring-item get HOME              print HOME's keyring item; exit 1 when there is none
//   codex-keyring-item delete HOME           remove it; exit 1 when there was none
//   codex-keyring-item record [ACCOUNT]      print a record for ACCOUNT, a JSON object such as
//                                            {"email": "a@example.com", "planType": "pro"}
//
// Exit status 2 on a usage error, 3 when the keyring cannot be reached.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "CredentialStore.h"
#include "Credentials.h"

using namespace corvane::fakecodex;

int main(int argc, char** argv) {
  std::string command = argc > 1 ? argv[1] : "";
  try {
    if (command == "record" && argc <= 3) {
      Json account = argc == 3 ? Json::parse(argv[2], nullptr, false) : Json::object();
      if (!account.is_object()) {
        std::fprintf(stderr, "codex-keyring-item: the account must be a JSON object\n");
        return 2;
      }
      std::printf("%s\n", credentials::record(account).c_str());
      return 0;
    }
    if (argc != 3) {
      std::fprintf(stderr, "usage: codex-keyring-item put|get|delete HOME, or record [ACCOUNT]\n");
      return 2;
    }
    std::filesystem::path home = argv[2];
    if (command == "put") {
      std::string record((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
      while (!record.empty() && record.back() == '\n') record.pop_back();
      CredentialStore::writeKeyringItem(home, record);
      return 0;
    }
    if (command == "get") {
      auto record = CredentialStore::readKeyringItem(home);
      if (!record) return 1;
      std::printf("%s\n", record->c_str());
      return 0;
    }
    if (command == "delete") return CredentialStore::deleteKeyringItem(home) ? 0 : 1;
    std::fprintf(stderr, "codex-keyring-item: unknown command '%s'\n", command.c_str());
    return 2;
  } catch (const KeyringFailure& failure) {
    std::fprintf(stderr, "codex-keyring-item: %s\n", failure.what());
    return 3;
  }
}
