/*
 * Runs the real kiv program with the tls subcommand and compares its output with values computed
 * separately through OpenSSL. The fixture gives each test a fresh data directory, and Kiv starts
 * the program with a controlled environment. Read then opens the resulting certificate and derives
 * the fingerprint and expiry day that the output must show. One test covers the refusals, the
 * other a regeneration followed by descriptions.
 */
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <sstream>

#include "cmd/kiv/kiv_process_test_util.h"
#include "internal/base/base64.h"

namespace kiv::cli {
namespace {

namespace fs = std::filesystem;
using testing::Result;

// Both fields stay empty when Read cannot open or parse the file.
struct Described {
  std::string fingerprint;
  std::string notAfter;  // dd/mm/yyyy in UTC
};

// The fingerprint and end of validity computed here with OpenSSL, independently
// of the program.
Described Read(const std::string& path) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "r"), std::fclose);
  if (!f) return {};
  std::unique_ptr<X509, void (*)(X509*)> cert(PEM_read_X509(f.get(), nullptr, nullptr, nullptr),
                                              X509_free);
  if (!cert) return {};
  // A null pointer makes i2d_X509 allocate the buffer itself, which is why OPENSSL_free follows.
  // The fingerprint is the hash of this DER form, not of the PEM text in the file.
  unsigned char* der = nullptr;
  int n = i2d_X509(cert.get(), &der);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<size_t>(n), digest);
  OPENSSL_free(der);
  Described d;
  // Builds upper-case pairs joined by colons: bytes 0x0A and 0xFF give "0A:FF". The 32 bytes make
  // 64 digits and 31 colons, the 95 characters expected later.
  for (unsigned char b : digest) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%02X", b);
    if (!d.fingerprint.empty()) d.fingerprint += ":";
    d.fingerprint += hex;
  }
  // ASN1_TIME_to_tm yields UTC. The program prints a local day, so the two agree because Kiv sets
  // TZ to UTC.
  std::tm tm{};
  ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &tm);
  char day[16];
  std::strftime(day, sizeof day, "%d/%m/%Y", &tm);
  d.notAfter = day;
  return d;
}

class TlsCmdTest : public ::testing::Test {
 protected:
  TlsCmdTest() {
    char tmpl[] = "/tmp/kiv-tls-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  ~TlsCmdTest() override { fs::remove_all(dir_); }

  Result Kiv(std::vector<std::string> args, std::map<std::string, std::string> extra = {}) {
    // The tls commands load the configuration without opening the store, so the database URL need
    // not lead to a server. Entries in extra replace a default of the same name, which is how a
    // case supplies a bad master key.
    std::map<std::string, std::string> env = {
        {"PATH", "/usr/bin:/bin"},
        {"TZ", "UTC"},
        {"KIV_DATABASE_URL", "postgres://127.0.0.1:1/inutile"},
        {"KIV_MASTER_KEY", Base64Encode(std::string(32, 'm'))},
        {"KIV_DATA_DIR", dir_},
    };
    for (auto& [k, v] : extra) env.insert_or_assign(k, v);
    args.insert(args.begin(), testing::KivPath());
    return testing::Run(args, "", env);
  }

  std::string dir_;
};

TEST_F(TlsCmdTest, Refusals) {
  const std::string cert = dir_ + "/tls/kiv.crt";
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string err;
  };
  // The first two cases show that describing does not create a certificate, even with self-signing
  // enabled. The last shows that the configuration is checked before the action is carried out.
  const Case cases[] = {
      {{"tls"}, {}, "erreur : aucun certificat dans " + cert +
                        " (il est créé au premier démarrage du service)\n"},
      {{"tls", "info"}, {{"KIV_TLS_SELF_SIGNED", "true"}},
       "erreur : aucun certificat dans " + cert +
           " (il est créé au premier démarrage du service)\n"},
      {{"tls", "regen"}, {}, "erreur : KIV_TLS_SELF_SIGNED n'est pas activé : rien à régénérer\n"},
      {{"tls", "foo"}, {}, "erreur : sous-commande inconnue : foo (info ou regen)\n"},
      {{"tls"}, {{"KIV_MASTER_KEY", "court"}},
       "erreur : KIV_MASTER_KEY doit contenir 32 octets encodés en base64 (générer avec : kiv "
       "keygen)\n"},
  };
  for (const auto& c : cases) {
    Result r = Kiv(c.args, c.env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // None of the refused commands may have written a certificate on its way to the error.
  EXPECT_FALSE(fs::exists(cert));
}

TEST_F(TlsCmdTest, RegenThenInfo) {
  const std::string cert = dir_ + "/tls/kiv.crt";
  // The extra word shows that arguments after the action are ignored.
  Result r = Kiv({"tls", "regen", "ignoré"}, {{"KIV_TLS_SELF_SIGNED", "true"}});
  ASSERT_EQ(r.status, 0) << r.err;
  Described first = Read(cert);
  ASSERT_EQ(first.fingerprint.size(), 95u);

  std::istringstream lines(r.out);
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, "Certificat régénéré. Redémarrer le service : sudo systemctl restart kiv");
  std::getline(lines, line);
  EXPECT_EQ(line, "Certificat : " + cert);
  std::getline(lines, line);
  EXPECT_EQ(line, "Empreinte SHA-256 : " + first.fingerprint);
  std::getline(lines, line);
  // The start and the loopback addresses of the list are pinned, while the names in between are
  // left open.
  EXPECT_TRUE(line.starts_with("Valable pour : localhost, ")) << line;
  EXPECT_NE(line.find(", 127.0.0.1, ::1"), std::string::npos) << line;
  std::getline(lines, line);
  EXPECT_EQ(line, "Expire le : " + first.notAfter);
  // The regen message and the four lines of the description must be the whole output.
  EXPECT_FALSE(std::getline(lines, line));

  // info repeats the description alone; a second regen makes a new certificate.
  Result info = Kiv({"tls", "info"}, {{"KIV_TLS_SELF_SIGNED", "true"}});
  ASSERT_EQ(info.status, 0) << info.err;
  // Dropping the first line of the regen output, its message, leaves the description that info
  // must repeat exactly.
  EXPECT_EQ(info.out, r.out.substr(r.out.find('\n') + 1));
  ASSERT_EQ(Kiv({"tls", "regen"}, {{"KIV_TLS_SELF_SIGNED", "true"}}).status, 0);
  EXPECT_NE(Read(cert).fingerprint, first.fingerprint);

  // A certificate of its own is described from its path.
  const std::string own = dir_ + "/own.crt";
  fs::copy_file(cert, own);
  fs::copy_file(dir_ + "/tls/kiv.key", dir_ + "/own.key");
  // Self-signing is not enabled here, so the description must come from the configured path and
  // not from the data directory, which still holds a certificate.
  Result mine = Kiv({"tls"}, {{"KIV_TLS_CERT", own}, {"KIV_TLS_KEY", dir_ + "/own.key"}});
  ASSERT_EQ(mine.status, 0) << mine.err;
  EXPECT_TRUE(mine.out.starts_with("Certificat : " + own + "\nEmpreinte SHA-256 : " +
                                   Read(own).fingerprint + "\n"))
      << mine.out;
}

}  // namespace
}  // namespace kiv::cli
