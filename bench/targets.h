// The sshd peers as targets in a bench's database, with the test account's
// password sealed as the server seals it, and signed-in users.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "internal/auth/auth.h"
#include "internal/api/targets.h"
#include "internal/base/harness.h"
#include "internal/secure/secure.h"
#include "internal/store/store.h"

namespace kiv::bench {

// A password login on 127.0.0.1:port, pinned to the host key in dir (an sshd
// peer's folder); returns the target's id.
inline int64_t AddSSHTarget(store::Store& st, const secure::Box& box, const std::string& name,
                            int port, const std::string& dir) {
  store::Target t;
  t.Name = name;
  t.Protocol = "ssh";
  t.Host = "127.0.0.1";
  t.Port = port;
  t.Username = harness::Env("KIV_TEST_SSHD_USER");
  t.AuthMethod = "password";
  t.HostKey = harness::FileText(dir + "/host_ed25519_key.pub");
  std::string password = harness::Env("KIV_TEST_SSHD_PASSWORD");
  return st.SaveTarget(t, [&](int64_t id) {
    return store::Sealed{box.Seal(password, api::targetSecretContext(id)), ""};
  });
}

// An administrator with a web session of the full stage; returns the
// "Cookie" header value that presents it.
inline std::string AddSignedInAdmin(store::Store& st, const std::string& name) {
  int64_t id = st.CreateUser(name, "$argon2id$v=19$m=65536,t=3,p=2$c2FsdHNhbHQ$a2V5", true);
  std::string token = "jeton-" + name;
  st.CreateSession(auth::HashToken(token), id, auth::kStageFull,
                   std::chrono::system_clock::now() + std::chrono::hours(12), "127.0.0.1", "bench");
  return "kiv_session=" + token;
}

}  // namespace kiv::bench
