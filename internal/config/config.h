// The server's configuration, read once from KIV_* variables (optionally preset
// from an env file), then shared read-only.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::config {

using Duration = std::chrono::nanoseconds;

struct Config {
  std::string ListenAddr;
  std::string DatabaseURL;
  std::string MasterKey;  // exactly 32 raw bytes
  bool CookieSecure = true;
  Duration SessionTTL = std::chrono::hours(12);
  Duration IdleTimeout = std::chrono::minutes(30);
  std::string Issuer;
  bool TrustProxy = false;
  int64_t MaxFailures = 5;
  Duration LockDuration = std::chrono::minutes(15);
  std::string DataDir;
  std::string TLSCert;
  std::string TLSKey;
  bool TLSSelfSigned = false;
  bool AllowPlainHTTP = false;
  bool RecordSessions = true;
  bool RecordInput = false;
  bool RecordVNC = true;
  int64_t RetentionDays = 90;
  std::string RDPBridge;
  bool Clipboard = true;
  bool FileTransfer = true;
  int64_t TransferMaxMB = 1024;

  std::string RecordingsDir() const { return DataDir + "/recordings"; }
  std::string TransfersDir() const { return DataDir + "/transfers"; }
  bool TLSEnabled() const { return TLSSelfSigned || !TLSCert.empty(); }
};

// Builds the record from the environment; throws kiv::Error with the first fault.
Config Load();

// Merges an env file into the process environment without overriding what is
// already set. A missing optional file is not an error.
void loadEnvFile(const std::string& path, bool explicit_file);

// The variable's value, or def when it is absent or empty.
std::string env(const char* name, std::string_view def);

bool parseBool(const char* name, bool def, std::vector<std::string>& faults);
Duration parseDur(const char* name, Duration def, std::vector<std::string>& faults);

// Go's time.ParseDuration grammar; false when the text is not a duration.
bool ParseDuration(std::string_view text, Duration& out);

// The inverse notation: 15m0s, 1h0m0s, 1.5s, 250ms (seconds always present).
std::string FormatDuration(Duration d);

// The value between double quotes with backslash escapes (the %q of messages).
std::string Quote(std::string_view value);

}  // namespace kiv::config
