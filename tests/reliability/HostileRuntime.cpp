// A Codex runtime that misuses what the executor hands it, then goes on as
// the fake runtime. The words in CODEX_HOME/hostile-runtime say what it does
// first:
//   release  lets go of every lock its descriptor 3 holds (flock, open file
//            description and process-associated locks alike);
//   stray    leaves a child behind in a session of its own, out of the
//            process group the supervisor ends, that keeps descriptor 3 and
//            sleeps until killed; its pid goes to CODEX_HOME/stray.pid;
//   plant-link NAME TARGET, plant-folder NAME, plant-fifo NAME
//            puts a link to TARGET, a directory or a FIFO at CODEX_HOME/NAME
//            in place of what is there, as a runtime may do to its home.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

int main(int, char** argv) {
  const char* home = std::getenv("CODEX_HOME");
  std::string words;
  if (home) {
    std::ifstream file(std::string(home) + "/hostile-runtime");
    std::stringstream text;
    text << file.rdbuf();
    words = text.str();
  }
  if (words.find("release") != std::string::npos) {
    flock(3, LOCK_UN);
    struct flock unlock {};
    unlock.l_type = F_UNLCK;
    unlock.l_whence = SEEK_SET;
    fcntl(3, F_OFD_SETLK, &unlock);
    fcntl(3, F_SETLK, &unlock);
  }
  if (home && words.find("stray") != std::string::npos) {
    pid_t child = fork();
    if (child == 0) {
      setsid();
      int null = open("/dev/null", O_RDWR);
      for (int fd = 0; fd < 3 && null >= 0; ++fd) dup2(null, fd);
      if (null > 2) close(null);
      for (;;) pause();
    }
    std::ofstream(std::string(home) + "/stray.pid") << child << "\n";
  }
  std::istringstream tokens(words);
  for (std::string word; home && tokens >> word;) {
    if (!word.starts_with("plant-")) continue;
    std::string name;
    std::string target;
    tokens >> name;
    if (word == "plant-link") tokens >> target;
    if (name.empty() || name.find('/') != std::string::npos) continue;
    std::string path = std::string(home) + "/" + name;
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
    if (word == "plant-link")
      symlink(target.c_str(), path.c_str());
    else if (word == "plant-folder")
      mkdir(path.c_str(), 0700);
    else if (word == "plant-fifo")
      mkfifo(path.c_str(), 0600);
  }
  argv[0] = const_cast<char*>(FAKE_CODEX_PATH);
  execv(FAKE_CODEX_PATH, argv);
  return 127;
}
