// FreeRDP reads its settings from the home folder and keeps a certificate
// store there. The server starts the bridge with no HOME, and nothing of one
// session must reach another: each client gets a private folder, removed
// when it is done. Its name, /tmp/kiv-rdp.<process id>.XXXXXX, lets the
// server remove the folder of a bridge that it had to kill.
#pragma once

#include <string>

namespace bridge {

class PrivateHome {
 public:
  // Creates the folder and points HOME at it. Throws a Protocol BridgeError.
  PrivateHome();
  ~PrivateHome() { remove(); }
  PrivateHome(const PrivateHome&) = delete;
  PrivateHome& operator=(const PrivateHome&) = delete;

  // Removes the folder and everything in it; later calls do nothing.
  void remove();

 private:
  std::string path_;
};

}  // namespace bridge
