// corvane-chatgpt-backend [--port N] [--fail PATH STATUS]...: the stand-in for
// the ChatGPT backend (ChatGptBackend.h) on 127.0.0.1, for trying the real
// Codex runtime by hand without reaching OpenAI. --fail makes PATH answer
// STATUS with a short text body. Prints what to point the runtime at and
// serves until its standard input closes or it is interrupted.
#include <cstdlib>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "ChatGptBackend.h"

int main(int argc, char** argv) {
  unsigned short port = 0;
  std::vector<std::pair<std::string, int>> failures;
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    if (argument == "--port" && i + 1 < argc) {
      port = static_cast<unsigned short>(std::atoi(argv[++i]));
    } else if (argument == "--fail" && i + 2 < argc) {
      failures.emplace_back(argv[i + 1], std::atoi(argv[i + 2]));
      i += 2;
    } else {
      std::cerr << "usage: corvane-chatgpt-backend [--port N] [--fail PATH STATUS]...\n";
      return 2;
    }
  }
  try {
    corvane::chatgptbackend::ChatGptBackend backend(port);
    for (const auto& [path, status] : failures) backend.answer(path, {status, "text/plain", "upstream says no"});
    std::cout << "chatgpt_base_url=\"" << backend.baseUrl() << "\"\n"
              << "CODEX_APP_SERVER_LOGIN_ISSUER=" << backend.issuer() << "\n"
              << std::flush;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
  } catch (const std::exception& error) {
    std::cerr << "corvane-chatgpt-backend: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
