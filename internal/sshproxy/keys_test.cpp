/*
 * Checks host-key parsing, fingerprints, passphrase handling and address formatting, mostly
 * against keys that ssh-keygen makes on the spot in a temporary directory. Host-key lines go
 * through ParseHostKey and Fingerprint, which share one parser but report a refusal differently.
 * Private keys go through CheckPrivateKey, whose exact message tells which step refused them.
 */
#include <gtest/gtest.h>

#include "internal/base/base64.h"
#include "internal/sshproxy/fixture_test.h"
#include "internal/sshproxy/keys.h"
#include "internal/sshproxy/tcp.h"

namespace kiv::sshproxy {
namespace {

using testing::ErrorOf;
using testing::TempDir;

// These texts repeat constants private to keys.cpp, so rewording one there fails the tests until
// it is changed here too.
constexpr const char* kInvalidHostKey =
    "clé d'hôte invalide (format attendu : « ssh-ed25519 AAAA… »)";
constexpr const char* kLocked = "la clé privée est protégée : renseigner sa phrase de passe";
constexpr const char* kUnreadable = "clé privée illisible ou phrase de passe incorrecte";

TEST(HostKeys, ParseAndFingerprintLikeOpenSSH) {
  TempDir dir;
  for (const char* args : {"-t ed25519 -N ''", "-t ecdsa -N ''", "-t rsa -b 2048 -N ''"}) {
    SCOPED_TRACE(args);
    auto key = dir.NewKey("k", args);
    std::string line = testing::TwoFields(key.pub);
    PublicKey parsed = ParseHostKey("  " + line + " a comment\n");
    EXPECT_EQ(parsed.type, line.substr(0, line.find(' ')));
    EXPECT_EQ(parsed.blob, *kiv::Base64Decode(line.substr(line.find(' ') + 1)));
    EXPECT_EQ(Fingerprint(key.pub), testing::KeygenFingerprint(key.file + ".pub"));
    EXPECT_EQ(Fingerprint("\t" + line + "\r\n"), Fingerprint(key.pub));
    // Each round reuses the name "k", and ssh-keygen asks before overwriting an existing file.
    std::filesystem::remove(key.file);
    std::filesystem::remove(key.file + ".pub");
  }
}

TEST(HostKeys, RefusesWhatIsNotOneKeyLine) {
  TempDir dir;
  auto ed = dir.NewKey("ed", "-t ed25519 -N ''");
  std::string blob = testing::TwoFields(ed.pub).substr(std::string("ssh-ed25519 ").size());
  // The 20-character cut decodes to 15 bytes, exactly the 4-byte length and the 11 letters of
  // "ssh-ed25519": the type check passes and libssh has to refuse the rest. The ssh-rsa and
  // rsa-sha2-256 lines fail earlier, as the blob names another type.
  for (std::string text : {std::string(""), std::string("  \n"), std::string("ssh-ed25519"),
                           "ssh-ed25519 " + blob.substr(0, 20), "ssh-ed25519 !!!" + blob,
                           "ssh-rsa " + blob, "rsa-sha2-256 " + blob, blob}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ErrorOf([&] { ParseHostKey(text); }), kInvalidHostKey);
    // Fingerprint catches the parser's error and returns an empty string.
    EXPECT_EQ(Fingerprint(text), "");
  }
}

TEST(HostKeys, AlgorithmsAskedForThePinnedType) {
  EXPECT_EQ(hostKeyAlgorithms({"ssh-rsa", ""}),
            (std::vector<std::string>{"rsa-sha2-512", "rsa-sha2-256"}));
  EXPECT_EQ(hostKeyAlgorithms({"ssh-ed25519", ""}), std::vector<std::string>{"ssh-ed25519"});
  EXPECT_EQ(hostKeyAlgorithms({"ecdsa-sha2-nistp256", ""}),
            std::vector<std::string>{"ecdsa-sha2-nistp256"});
}

TEST(PrivateKeys, EveryEncodingWithAndWithoutPassphrase) {
  TempDir dir;
  struct Case {
    const char* name;
    const char* args;  // to ssh-keygen; "PASS" stands for the passphrase
    bool encrypted;
  };
  // The encodings reach different branches of IsEncrypted: the cipher name inside an OpenSSH body,
  // the label for PKCS#8, the header lines for PKCS#1 and SEC1.
  const Case cases[] = {
      {"openssh", "-t ed25519 -N ''", false},
      {"openssh-enc", "-t ed25519 -N PASS", true},
      {"pkcs1", "-t rsa -b 2048 -m PEM -N ''", false},
      {"pkcs1-enc", "-t rsa -b 2048 -m PEM -N PASS", true},
      {"pkcs8", "-t rsa -b 2048 -m PKCS8 -N ''", false},
      {"pkcs8-enc", "-t rsa -b 2048 -m PKCS8 -N PASS", true},
      {"sec1", "-t ecdsa -m PEM -N ''", false},
      {"sec1-enc", "-t ecdsa -m PEM -N PASS", true},
  };
  const std::string pass = "phrase de passe";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string args = c.args;
    if (auto at = args.find("PASS"); at != std::string::npos) {
      // Quoted because the passphrase contains spaces.
      args.replace(at, 4, "'" + pass + "'");
    }
    auto key = dir.NewKey(c.name, args);
    if (c.encrypted) {
      EXPECT_EQ(ErrorOf([&] { CheckPrivateKey(key.priv, pass); }), "");
      EXPECT_EQ(ErrorOf([&] { CheckPrivateKey(key.priv, ""); }), kLocked);
      // A wrong passphrase gets as far as libssh, whereas a missing one is refused before the
      // import.
      EXPECT_EQ(ErrorOf([&] { CheckPrivateKey(key.priv, "autre phrase"); }), kUnreadable);
    } else {
      EXPECT_EQ(ErrorOf([&] { CheckPrivateKey(key.priv, ""); }), "");
      // A passphrase for a key that has none is a wrong one.
      EXPECT_EQ(ErrorOf([&] { CheckPrivateKey(key.priv, pass); }), kUnreadable);
    }
    // A public key line has no PEM block, so it counts as unencrypted and fails only at the
    // import.
    EXPECT_EQ(ErrorOf([&] { CheckPrivateKey(key.pub, ""); }), kUnreadable);
  }
  EXPECT_EQ(ErrorOf([] { CheckPrivateKey("pas une clé", ""); }), kUnreadable);
  EXPECT_EQ(ErrorOf([] { CheckPrivateKey("", ""); }), kUnreadable);
}

TEST(Addresses, IPv6LiteralsInBrackets) {
  EXPECT_EQ(addr("192.0.2.7", 22), "192.0.2.7:22");
  EXPECT_EQ(addr("srv.example", 2222), "srv.example:2222");
  // Brackets keep the address's own colons apart from the one before the port; a zone such as
  // %eth0 stays inside them.
  EXPECT_EQ(addr("::1", 22), "[::1]:22");
  EXPECT_EQ(addr("fe80::1%eth0", 22), "[fe80::1%eth0]:22");
}

}  // namespace
}  // namespace kiv::sshproxy
