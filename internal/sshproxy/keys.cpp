#include "internal/sshproxy/keys.h"

#include <cstdint>

#include "internal/base/base64.h"

namespace kiv::sshproxy {

namespace {

constexpr std::string_view kBlanks = " \t\r\n";
constexpr const char* kInvalidHostKey =
    "clé d'hôte invalide (format attendu : « ssh-ed25519 AAAA… »)";
constexpr const char* kLockedKey = "la clé privée est protégée : renseigner sa phrase de passe";
constexpr const char* kUnreadableKey = "clé privée illisible ou phrase de passe incorrecte";

std::string_view Trim(std::string_view s) {
  auto first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

// The next field of s (blank-separated), removed from s.
std::string_view Field(std::string_view& s) {
  s = Trim(s);
  auto end = s.find_first_of(kBlanks);
  auto field = s.substr(0, end);
  s = end == std::string_view::npos ? std::string_view{} : s.substr(end);
  return field;
}

// Reads one SSH "string" (32-bit big-endian length, then bytes) off data.
bool ReadString(std::string_view& data, std::string_view& out) {
  if (data.size() < 4) return false;
  uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n = n << 8 | static_cast<unsigned char>(data[i]);
  if (data.size() - 4 < n) return false;
  out = data.substr(4, n);
  data.remove_prefix(4 + n);
  return true;
}

// The body of the first PEM block of text, decoded, and its label.
bool PemBlock(std::string_view text, std::string_view& label, std::string& body,
              std::string_view& headers) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  auto begin = text.find(kBegin);
  if (begin == std::string_view::npos) return false;
  auto label_end = text.find("-----", begin + kBegin.size());
  if (label_end == std::string_view::npos) return false;
  label = text.substr(begin + kBegin.size(), label_end - begin - kBegin.size());
  auto content = label_end + 5;
  auto end = text.find("-----END ", content);
  if (end == std::string_view::npos) return false;
  std::string_view block = text.substr(content, end - content);
  // RFC 1421 headers ("Proc-Type: ...") end with an empty line.
  headers = {};
  if (auto colon = block.find(':'); colon != std::string_view::npos) {
    auto blank = block.find("\n\n", colon);
    if (blank == std::string_view::npos) blank = block.find("\r\n\r\n", colon);
    if (blank != std::string_view::npos) {
      headers = block.substr(0, blank);
      block.remove_prefix(blank);
    }
  }
  std::string b64;
  for (char c : block) {
    if (kBlanks.find(c) == std::string_view::npos) b64 += c;
  }
  auto decoded = kiv::Base64Decode(b64);
  if (!decoded) return false;
  body = std::move(*decoded);
  return true;
}

// Whether the private key is protected by a passphrase, in any of the
// encodings that libssh reads.
bool IsEncrypted(std::string_view text) {
  std::string_view label, headers;
  std::string body;
  if (!PemBlock(text, label, body, headers)) return false;
  if (label == "ENCRYPTED PRIVATE KEY") return true;
  if (label == "OPENSSH PRIVATE KEY") {
    constexpr std::string_view kMagic{"openssh-key-v1\0", 15};
    std::string_view data = body, cipher;
    if (data.substr(0, kMagic.size()) != kMagic) return false;
    data.remove_prefix(kMagic.size());
    return ReadString(data, cipher) && cipher != "none";
  }
  return headers.find("ENCRYPTED") != std::string_view::npos;
}

// libssh asks for a passphrase through this callback when it needs one and
// none was given; refusing keeps OpenSSL from prompting on a terminal.
int RefusePassphrase(const char*, char*, size_t, int, int, void* asked) {
  *static_cast<bool*>(asked) = true;
  return -1;
}

struct CharFree {
  void operator()(char* s) const { ssh_string_free_char(s); }
};

}  // namespace

HostKey parseHostKey(std::string_view text) {
  std::string_view rest = text;
  std::string type(Field(rest));
  std::string b64(Field(rest));
  auto blob = kiv::Base64Decode(b64);
  std::string_view data, inner;
  if (blob) data = *blob;
  // The blob names its own type, which must be the line's.
  if (type.empty() || !blob || !ReadString(data, inner) || inner != type) {
    throw kiv::Error(kInvalidHostKey);
  }
  ssh_key key = nullptr;
  if (ssh_pki_import_pubkey_base64(b64.c_str(), ssh_key_type_from_name(type.c_str()), &key) !=
      SSH_OK) {
    throw kiv::Error(kInvalidHostKey);
  }
  return HostKey{PublicKey{std::move(type), std::move(*blob)}, KeyPtr(key)};
}

PublicKey ParseHostKey(std::string_view text) { return parseHostKey(text).stored; }

std::string Fingerprint(std::string_view text) {
  try {
    return fingerprintOf(parseHostKey(text).key.get());
  } catch (const kiv::Error&) {
    return {};
  }
}

KeyPtr parseSigner(std::string_view private_key, std::string_view passphrase) {
  std::string text(private_key);
  std::string pass(passphrase);
  bool encrypted = IsEncrypted(text);
  if (encrypted && pass.empty()) throw kiv::Error(kLockedKey);
  // A passphrase given for a key that has none is a wrong passphrase.
  if (!encrypted && !pass.empty()) throw kiv::Error(kUnreadableKey);
  if (text.find('\0') != std::string::npos || pass.find('\0') != std::string::npos) {
    throw kiv::Error(kUnreadableKey);
  }
  bool asked = false;
  ssh_key key = nullptr;
  int rc = ssh_pki_import_privkey_base64(text.c_str(), pass.empty() ? nullptr : pass.c_str(),
                                         RefusePassphrase, &asked, &key);
  if (rc != SSH_OK) throw kiv::Error(asked ? kLockedKey : kUnreadableKey);
  return KeyPtr(key);
}

void CheckPrivateKey(std::string_view private_key, std::string_view passphrase) {
  parseSigner(private_key, passphrase);
}

std::vector<std::string> hostKeyAlgorithms(const PublicKey& stored) {
  // Never SHA-1 signatures for an RSA key.
  if (stored.type == "ssh-rsa") return {"rsa-sha2-512", "rsa-sha2-256"};
  return {stored.type};
}

std::string authorizedKey(ssh_key key) {
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK) return {};
  std::unique_ptr<char, CharFree> owned(b64);
  return std::string(ssh_key_type_to_char(ssh_key_type(key))) + " " + b64;
}

std::string fingerprintOf(ssh_key key) {
  unsigned char* hash = nullptr;
  size_t len = 0;
  if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &len) != 0) return {};
  std::unique_ptr<char, CharFree> text(
      ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, len));
  ssh_clean_pubkey_hash(&hash);
  return text ? std::string(text.get()) : std::string();
}

}  // namespace kiv::sshproxy
