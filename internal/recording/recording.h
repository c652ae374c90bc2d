// Encrypted session recordings: a terminal session as an asciicast v2 cast, a
// desktop session as the RFB stream sent to the browser cut into timed frames.
// The file layout is described in format.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "internal/secure/secure.h"

namespace kiv::recording {

struct Header {
  int Version = 0;  // set by Create
  int Width = 0;
  int Height = 0;
  int64_t Timestamp = 0;  // set by Create
  std::string Title;      // left out when empty
  std::map<std::string, std::string> Env;  // left out when empty
};

struct VNCHeader {
  int64_t Timestamp = 0;  // set by CreateVNC
  std::string Title;      // left out when empty
};

// <dir>/<YYYY>/<MM>/<id>-<YYYYMMDD>T<HHMMSS>.<nanoseconds>Z.kivrec: the folders
// follow local time, the stamp is UTC.
std::string Path(const std::string& recordings_dir, int64_t id,
                 std::chrono::system_clock::time_point t);

struct CloseResult {
  int64_t size = 0;          // the file's size, 0 when it cannot be read
  std::exception_ptr error;  // every failure, joined; null when all went well
};

// One recording being written. A default-made Writer is absent (the session is
// not recorded): every method then does nothing and never fails. Copies share
// the same recording; each method runs under the recording's own lock, so a
// flush never cuts an event or a frame in half.
class Writer {
 public:
  Writer() = default;
  explicit operator bool() const { return state_ != nullptr; }

  void Output(std::string_view bytes);
  void Input(std::string_view bytes);  // kept only when the writer keeps input
  void Resize(int cols, int rows);
  void Marker(std::string_view reason);
  void Frame(std::string_view bytes);

  // Makes everything written so far readable; throws the first failure since
  // the writer was made (failures of the calls above surface here).
  void Flush();
  // Writes the final chunk and closes the file; a second call gives {0, null}.
  CloseResult Close();

  struct State;

 private:
  explicit Writer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  friend Writer Create(const std::string&, int64_t, const secure::Box&, bool, Header);
  friend Writer CreateVNC(const std::string&, int64_t, const secure::Box&, VNCHeader);

  std::shared_ptr<State> state_;
};

// A terminal recording; Version and Timestamp are filled in. Throws when the
// folder or the file cannot be created (never over an existing file) or the
// signature cannot be written.
Writer Create(const std::string& path, int64_t id, const secure::Box& box, bool keep_input,
              Header header);
// A desktop recording; Timestamp is filled in.
Writer CreateVNC(const std::string& path, int64_t id, const secure::Box& box, VNCHeader header);

}  // namespace kiv::recording
