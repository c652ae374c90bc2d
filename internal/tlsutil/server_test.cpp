#include <openssl/err.h>
#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "internal/base/errors.h"
#include "internal/tlsutil/tlsutil.h"

namespace kiv::tlsutil {
namespace {

using Ctx = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
using Ssl = std::unique_ptr<SSL, decltype(&SSL_free)>;

struct Result {
  bool ok = false;
  std::string version, cipher;
};

// Runs a whole handshake in memory between a server and a client context.
Result Handshake(SSL_CTX* server, SSL_CTX* client) {
  Ssl s(SSL_new(server), SSL_free), c(SSL_new(client), SSL_free);
  BIO *sb = nullptr, *cb = nullptr;
  BIO_new_bio_pair(&sb, 0, &cb, 0);
  SSL_set_bio(s.get(), sb, sb);
  SSL_set_bio(c.get(), cb, cb);
  SSL_set_accept_state(s.get());
  SSL_set_connect_state(c.get());
  auto pending = [](SSL* ssl, int rc) {
    int err = SSL_get_error(ssl, rc);
    return err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE;
  };
  for (int round = 0; round < 20; ++round) {
    int rc = SSL_do_handshake(c.get());
    int rs = SSL_do_handshake(s.get());
    if (rc == 1 && rs == 1) {
      return {true, SSL_get_version(s.get()), SSL_get_cipher_name(s.get())};
    }
    if ((rc != 1 && !pending(c.get(), rc)) || (rs != 1 && !pending(s.get(), rs))) break;
  }
  ERR_clear_error();
  return {};
}

class ServerConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kiv-tlsconf-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    files_ = EnsureSelfSigned(dir_).files;
    Config(server_.get(), files_.cert, files_.key);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  Ctx Client(int min, int max, const char* ciphers) {
    Ctx ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    SSL_CTX_set_min_proto_version(ctx.get(), min);
    SSL_CTX_set_max_proto_version(ctx.get(), max);
    if (ciphers != nullptr) SSL_CTX_set_cipher_list(ctx.get(), ciphers);
    return ctx;
  }

  std::string dir_;
  Files files_;
  Ctx server_{SSL_CTX_new(TLS_server_method()), SSL_CTX_free};
};

TEST_F(ServerConfig, AcceptsTls13AndTls12WithAeadSuites) {
  Result r13 = Handshake(server_.get(), Client(0, 0, nullptr).get());
  EXPECT_TRUE(r13.ok);
  EXPECT_EQ(r13.version, "TLSv1.3");

  Result r12 = Handshake(server_.get(), Client(TLS1_2_VERSION, TLS1_2_VERSION, nullptr).get());
  EXPECT_TRUE(r12.ok);
  EXPECT_EQ(r12.version, "TLSv1.2");
  EXPECT_EQ(r12.cipher, "ECDHE-ECDSA-AES256-GCM-SHA384");

  Result chacha = Handshake(
      server_.get(),
      Client(TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-ECDSA-CHACHA20-POLY1305").get());
  EXPECT_TRUE(chacha.ok);
}

TEST_F(ServerConfig, RefusesOldVersionsAndCbcSuites) {
  EXPECT_FALSE(
      Handshake(server_.get(), Client(TLS1_1_VERSION, TLS1_1_VERSION, "ALL:@SECLEVEL=0").get()).ok);
  EXPECT_FALSE(Handshake(server_.get(),
                         Client(TLS1_2_VERSION, TLS1_2_VERSION,
                                "ECDHE-ECDSA-AES128-SHA256:ECDHE-ECDSA-AES256-SHA384:"
                                "ECDHE-ECDSA-AES256-SHA:AES128-GCM-SHA256")
                             .get())
                   .ok);
}

TEST_F(ServerConfig, MismatchedOrMissingPairFailsToLoad) {
  Files other = EnsureSelfSigned(dir_ + "/other").files;
  for (auto [cert, key] : {std::pair{files_.cert, other.key}, std::pair{dir_ + "/none", files_.key}}) {
    Ctx ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    try {
      Config(ctx.get(), cert, key);
      ADD_FAILURE() << cert << " " << key;
    } catch (const Error& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with("chargement du certificat : ")) << e.what();
    }
  }
}

}  // namespace
}  // namespace kiv::tlsutil
