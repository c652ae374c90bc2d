#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "internal/base/errors.h"
#include "internal/tlsutil/tlsutil.h"

namespace kiv::tlsutil {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::system_clock;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

mode_t Mode(const std::string& path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::unique_ptr<X509, decltype(&X509_free)> LoadCert(const std::string& path) {
  std::unique_ptr<FILE, decltype(&fclose)> f(fopen(path.c_str(), "r"), fclose);
  return {f ? PEM_read_X509(f.get(), nullptr, nullptr, nullptr) : nullptr, X509_free};
}

std::string Field(X509* cert, int nid) {
  char buf[256] = "";
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), nid, buf, sizeof buf);
  return buf;
}

std::string DescribeError(const std::string& path) {
  try {
    Describe(path);
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kiv-tlsutil-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

using SelfSigned = TempDir;

TEST_F(SelfSigned, CreatesThePairOnceWithItsModes) {
  std::string data = dir_ + "/a/b";
  Ensured first = EnsureSelfSigned(data);
  EXPECT_TRUE(first.created);
  EXPECT_EQ(first.files.cert, data + "/tls/kiv.crt");
  EXPECT_EQ(first.files.key, data + "/tls/kiv.key");
  EXPECT_EQ(Mode(data + "/tls"), 0700u);
  EXPECT_EQ(Mode(first.files.cert), 0644u);
  EXPECT_EQ(Mode(first.files.key), 0600u);
  EXPECT_TRUE(Slurp(first.files.key).starts_with("-----BEGIN EC PRIVATE KEY-----\n"));
  EXPECT_TRUE(Slurp(first.files.cert).starts_with("-----BEGIN CERTIFICATE-----\n"));
  EXPECT_FALSE(fs::exists(first.files.key + ".tmp"));
  EXPECT_FALSE(fs::exists(first.files.cert + ".tmp"));

  std::string cert = Slurp(first.files.cert);
  Ensured second = EnsureSelfSigned(data);
  EXPECT_FALSE(second.created);
  EXPECT_EQ(Slurp(second.files.cert), cert);

  // With one file missing a new pair is made.
  fs::remove(first.files.key);
  EXPECT_TRUE(EnsureSelfSigned(data).created);
  EXPECT_NE(Slurp(first.files.cert), cert);
}

TEST_F(SelfSigned, CertificateFields) {
  Ensured made = EnsureSelfSigned(dir_);
  auto cert = LoadCert(made.files.cert);
  ASSERT_TRUE(cert);

  char host[256] = "";
  gethostname(host, sizeof host);
  EXPECT_EQ(Field(cert.get(), NID_commonName), std::string("Kiv ") + host);
  EXPECT_EQ(Field(cert.get(), NID_organizationName), "Kiv (auto-signé)");
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())), 0);

  EVP_PKEY* key = X509_get0_pubkey(cert.get());
  char group[64] = "";
  EVP_PKEY_get_group_name(key, group, sizeof group, nullptr);
  EXPECT_STREQ(group, "prime256v1");
  EXPECT_EQ(X509_verify(cert.get(), key), 1);

  int days = 0, secs = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, nullptr, X509_get0_notBefore(cert.get())), 1);
  EXPECT_NEAR(days * 86400.0 + secs, -3600, 60);
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, nullptr, X509_get0_notAfter(cert.get())), 1);
  EXPECT_NEAR(days * 86400.0 + secs, 1095 * 86400.0, 60);

  EXPECT_EQ(X509_get_extension_flags(cert.get()) & EXFLAG_CA, 0u);
  EXPECT_NE(X509_get_extension_flags(cert.get()) & EXFLAG_BCONS, 0u);
  EXPECT_EQ(X509_get_key_usage(cert.get()), uint32_t(KU_DIGITAL_SIGNATURE));
  EXPECT_EQ(X509_get_extended_key_usage(cert.get()), uint32_t(XKU_SSL_SERVER));

  Info info = Describe(made.files.cert);
  ASSERT_GE(info.Names.size(), 3u);
  EXPECT_EQ(info.Names[0], "localhost");
  auto ip = std::find(info.Names.begin(), info.Names.end(), "127.0.0.1");
  ASSERT_NE(ip, info.Names.end());
  EXPECT_EQ(*(ip + 1), "::1");
  EXPECT_EQ(std::chrono::system_clock::to_time_t(info.NotAfter),
            [&] {
              std::tm tm{};
              ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &tm);
              return timegm(&tm);
            }());
}

TEST_F(SelfSigned, DescribeFingerprintIsTheSha256OfTheDer) {
  Ensured made = EnsureSelfSigned(dir_);
  auto cert = LoadCert(made.files.cert);
  unsigned char md[32];
  unsigned int len = 0;
  ASSERT_EQ(X509_digest(cert.get(), EVP_sha256(), md, &len), 1);
  std::string want;
  char pair[4];
  for (unsigned i = 0; i < len; ++i) {
    snprintf(pair, sizeof pair, i == 0 ? "%02X" : ":%02X", md[i]);
    want += pair;
  }
  Info info = Describe(made.files.cert);
  EXPECT_EQ(info.Fingerprint, want);
  EXPECT_EQ(info.Fingerprint.size(), 95u);
}

TEST_F(SelfSigned, DescribeErrors) {
  std::string missing = dir_ + "/tls/kiv.crt";
  EXPECT_EQ(DescribeError(missing),
            "aucun certificat dans " + missing + " (il est créé au premier démarrage du service)");

  std::ofstream(dir_ + "/junk") << "pas du PEM\n";
  EXPECT_EQ(DescribeError(dir_ + "/junk"), "certificat PEM illisible");

  // Only the first block is read: a key before the certificate fails to parse.
  Ensured made = EnsureSelfSigned(dir_ + "/data");
  std::ofstream(dir_ + "/both") << Slurp(made.files.key) << Slurp(made.files.cert);
  EXPECT_TRUE(DescribeError(dir_ + "/both").starts_with("certificat invalide : "));
}

TEST_F(SelfSigned, FailedRegenerationKeepsTheOldPair) {
  Ensured made = EnsureSelfSigned(dir_);
  std::string cert = Slurp(made.files.cert), key = Slurp(made.files.key);

  // The certificate's temporary file cannot be written.
  fs::create_directory(made.files.cert + ".tmp");
  EXPECT_THROW(Generate(dir_), Error);
  EXPECT_EQ(Slurp(made.files.cert), cert);
  EXPECT_EQ(Slurp(made.files.key), key);
  EXPECT_FALSE(fs::exists(made.files.key + ".tmp"));
  fs::remove(made.files.cert + ".tmp");

  Generate(dir_);
  EXPECT_NE(Slurp(made.files.cert), cert);
  EXPECT_NE(Slurp(made.files.key), key);
}

TEST_F(SelfSigned, FolderThatCannotBeCreated) {
  std::ofstream(dir_ + "/file") << "x";
  try {
    Generate(dir_ + "/file");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("création de " + dir_ + "/file/tls : "))
        << e.what();
  }
}

TEST(LocalNames, HostNameAndAddresses) {
  LocalNames names = localNames("machine");
  EXPECT_EQ(names.dns, (std::vector<std::string>{"localhost", "machine"}));
  ASSERT_GE(names.ips.size(), 2u);
  EXPECT_EQ(names.ips[0], "127.0.0.1");
  EXPECT_EQ(names.ips[1], "::1");
  for (size_t i = 2; i < names.ips.size(); ++i) {
    EXPECT_FALSE(names.ips[i].starts_with("127.")) << names.ips[i];
    EXPECT_FALSE(names.ips[i].starts_with("fe80:")) << names.ips[i];
    EXPECT_NE(names.ips[i], "::1");
  }
  EXPECT_EQ(localNames("localhost").dns, std::vector<std::string>{"localhost"});
  EXPECT_EQ(localNames("").dns, std::vector<std::string>{"localhost"});
}

}  // namespace
}  // namespace kiv::tlsutil
