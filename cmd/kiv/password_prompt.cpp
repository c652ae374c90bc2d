#include "cmd/kiv/password_prompt.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "internal/base/errors.h"
#include "internal/secure/secure.h"

namespace kiv::cli {
namespace {

// Puts the terminal's echo back however the read ends.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    if (tcgetattr(fd_, &saved_) != 0) {
      throw Error(std::string("lecture du terminal : ") + std::strerror(errno));
    }
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ICANON | ISIG;
    if (tcsetattr(fd_, TCSANOW, &quiet) != 0) {
      throw Error(std::string("lecture du terminal : ") + std::strerror(errno));
    }
  }
  ~EchoOff() { tcsetattr(fd_, TCSANOW, &saved_); }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  int fd_;
  termios saved_{};
};

// One line typed without echo; the line feed the user typed is shown on
// standard error since the terminal did not echo it.
std::string promptNoEcho(const char* prompt) {
  std::string line;
  {
    EchoOff quiet(STDIN_FILENO);
    // After echo is off, so that nothing typed at once shows.
    std::cerr << prompt << std::flush;
    for (;;) {
      char c;
      ssize_t n = read(STDIN_FILENO, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw Error(std::string("lecture du mot de passe : ") + std::strerror(errno));
      if (n == 0) {
        if (line.empty()) throw Error("lecture du mot de passe : fin de l'entrée");
        break;
      }
      if (c == '\n') break;
      if (c == '\r') continue;
      if (c == '\b') {
        if (!line.empty()) line.pop_back();
        continue;
      }
      line.push_back(c);
    }
  }
  std::cerr << "\n" << std::flush;
  return line;
}

std::string readPipedLine() {
  std::string line;
  if (!std::getline(std::cin, line)) {
    throw Error("aucun mot de passe reçu sur l'entrée standard");
  }
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  return line;
}

}  // namespace

std::string askPassword() {
  std::string password;
  if (isatty(STDIN_FILENO)) {
    password = promptNoEcho("Mot de passe : ");
    if (promptNoEcho("Confirmation : ") != password) {
      throw Error("les mots de passe ne correspondent pas");
    }
  } else {
    password = readPipedLine();
  }
  secure::CheckPasswordPolicy(password);
  return secure::HashPassword(password);
}

}  // namespace kiv::cli
