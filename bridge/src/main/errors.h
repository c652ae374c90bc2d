// The bridge's own error type: a failure of the connection to the target, with
// the kind that the status line reports.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace bridge {

enum class ErrorKind { Network = 0, Cert = 1, Auth = 2, Protocol = 3 };

// The text of a Cert error is the fingerprint of the certificate that the
// target presented; the other kinds carry their French message.
class BridgeError : public std::runtime_error {
 public:
  BridgeError(ErrorKind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
  ErrorKind kind() const { return kind_; }

 private:
  ErrorKind kind_;
};

// The error's own text followed by ", caused by: " and each cause in order.
std::string error_chain_text(std::string_view own, const std::vector<std::string>& causes);

// A failed session opening: Auth with a fixed message when the chain names
// credentials (credssp, logon, ntlm, authent, password, in any case),
// Protocol with "ouverture de session RDP : " and the chain otherwise.
BridgeError classify_session_failure(const std::string& chain);

}  // namespace bridge
