#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <ctime>
#include <memory>

#include "internal/base/errors.h"
#include "internal/base/files.h"
#include "internal/tlsutil/ssl_error.h"
#include "internal/tlsutil/tlsutil.h"

namespace kiv::tlsutil {
namespace {

template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};
template <typename T, auto Free>
using Owned = std::unique_ptr<T, Deleter<Free>>;

constexpr long kValidityDays = 1095;

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

std::string Folder(const std::string& path) { return path.substr(0, path.rfind('/')); }

bool Skipped(const sockaddr* addr) {
  if (addr->sa_family == AF_INET) {
    uint32_t a = ntohl(reinterpret_cast<const sockaddr_in*>(addr)->sin_addr.s_addr);
    return (a >> 24) == 127 || (a >> 16) == 0xA9FE;  // loopback, 169.254/16
  }
  const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr;
  return IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_LINKLOCAL(&a) ||
         (IN6_IS_ADDR_V4MAPPED(&a) && (a.s6_addr[12] == 127 ||
                                       (a.s6_addr[12] == 169 && a.s6_addr[13] == 254)));
}

void Check(int ok, const char* what) {
  if (ok != 1) throw Error(std::string(what) + " : " + SslError());
}

void AddName(GENERAL_NAMES* names, int type, std::string_view value) {
  GENERAL_NAME* name = GENERAL_NAME_new();
  ASN1_STRING* s = type == GEN_DNS ? ASN1_IA5STRING_new() : ASN1_OCTET_STRING_new();
  if (name == nullptr || s == nullptr ||
      ASN1_STRING_set(s, value.data(), static_cast<int>(value.size())) != 1) {
    GENERAL_NAME_free(name);
    ASN1_STRING_free(s);
    throw Error("nom du certificat : " + SslError());
  }
  GENERAL_NAME_set0_value(name, type, s);
  if (sk_GENERAL_NAME_push(names, name) == 0) {
    GENERAL_NAME_free(name);
    throw Error("nom du certificat : " + SslError());
  }
}

void AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  Owned<X509_EXTENSION, X509_EXTENSION_free> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  if (!ext) throw Error("extension du certificat : " + SslError());
  Check(X509_add_ext(cert, ext.get(), -1), "extension du certificat");
}

// The DER bytes that an i2d_* function writes.
template <typename T>
std::string Der(int (*encode)(T*, unsigned char**), T* object) {
  unsigned char* out = nullptr;
  int len = encode(object, &out);
  if (len <= 0) throw Error("encodage DER : " + SslError());
  std::string der(reinterpret_cast<char*>(out), len);
  OPENSSL_clear_free(out, len);
  return der;
}

Owned<X509, X509_free> Build(EVP_PKEY* key, const std::string& host, const LocalNames& names) {
  Owned<X509, X509_free> cert(X509_new());
  if (!cert) throw Error("certificat : " + SslError());
  Check(X509_set_version(cert.get(), X509_VERSION_3), "version du certificat");

  Owned<BIGNUM, BN_free> serial(BN_new());
  if (!serial) throw Error("numéro de série : " + SslError());
  Check(BN_rand(serial.get(), 128, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY), "numéro de série");
  if (BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    throw Error("numéro de série : " + SslError());
  }

  X509_NAME* subject = X509_get_subject_name(cert.get());
  std::string cn = "Kiv " + host;
  Check(X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>("Kiv (auto-signé)"), -1,
                                   -1, 0),
        "sujet du certificat");
  Check(X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0),
        "sujet du certificat");
  Check(X509_set_issuer_name(cert.get(), subject), "émetteur du certificat");

  time_t now = time(nullptr);
  if (X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, -3600, &now) == nullptr ||
      X509_time_adj_ex(X509_getm_notAfter(cert.get()), kValidityDays, 0, &now) == nullptr) {
    throw Error("validité du certificat : " + SslError());
  }
  Check(X509_set_pubkey(cert.get(), key), "clé du certificat");

  AddExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(cert.get(), NID_key_usage, "critical,digitalSignature");
  AddExtension(cert.get(), NID_ext_key_usage, "serverAuth");

  Owned<GENERAL_NAMES, GENERAL_NAMES_free> alt(sk_GENERAL_NAME_new_null());
  if (!alt) throw Error("noms du certificat : " + SslError());
  for (const auto& dns : names.dns) AddName(alt.get(), GEN_DNS, dns);
  for (const auto& ip : names.ips) {
    unsigned char raw[16];
    if (inet_pton(AF_INET, ip.c_str(), raw) == 1) {
      AddName(alt.get(), GEN_IPADD, std::string_view(reinterpret_cast<char*>(raw), 4));
    } else if (inet_pton(AF_INET6, ip.c_str(), raw) == 1) {
      AddName(alt.get(), GEN_IPADD, std::string_view(reinterpret_cast<char*>(raw), 16));
    }
  }
  Check(X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, alt.get(), 0, X509V3_ADD_DEFAULT),
        "noms du certificat");

  if (X509_sign(cert.get(), key, EVP_sha256()) <= 0) throw Error("signature du certificat : " + SslError());
  return cert;
}

}  // namespace

Files Paths(const std::string& data_dir) {
  return {data_dir + "/tls/kiv.crt", data_dir + "/tls/kiv.key"};
}

Ensured EnsureSelfSigned(const std::string& data_dir) {
  Files files = Paths(data_dir);
  if (Exists(files.cert) && Exists(files.key)) return {files, false};
  Generate(data_dir);
  return {files, true};
}

LocalNames localNames(const std::string& host) {
  LocalNames names{{"localhost"}, {"127.0.0.1", "::1"}};
  if (!host.empty() && host != "localhost") names.dns.push_back(host);
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return names;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    const sockaddr* addr = it->ifa_addr;
    if (addr == nullptr || (addr->sa_family != AF_INET && addr->sa_family != AF_INET6)) continue;
    if (Skipped(addr)) continue;
    char text[INET6_ADDRSTRLEN];
    const void* raw = addr->sa_family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(addr)->sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr);
    if (inet_ntop(addr->sa_family, raw, text, sizeof text) != nullptr) names.ips.push_back(text);
  }
  freeifaddrs(list);
  return names;
}

std::string writePEM(const std::string& path, std::string_view type, std::string_view der,
                     mode_t mode) {
  Owned<BIO, BIO_free> mem(BIO_new(BIO_s_mem()));
  std::string name(type);
  if (!mem || PEM_write_bio(mem.get(), name.c_str(), "",
                            reinterpret_cast<const unsigned char*>(der.data()),
                            static_cast<long>(der.size())) <= 0) {
    throw Error("encodage PEM : " + SslError());
  }
  char* data = nullptr;
  long len = BIO_get_mem_data(mem.get(), &data);

  std::string tmp = path + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw Error("écriture de " + tmp + " : " + SysError(errno));
  int err = fchmod(fd, mode) == 0 ? 0 : errno;
  for (long off = 0; err == 0 && off < len;) {
    ssize_t n = write(fd, data + off, len - off);
    if (n < 0 && errno != EINTR) err = errno;
    if (n > 0) off += n;
  }
  if (err == 0 && fsync(fd) != 0) err = errno;
  if (close(fd) != 0 && err == 0) err = errno;
  OPENSSL_cleanse(data, len);
  if (err != 0) {
    unlink(tmp.c_str());
    throw Error("écriture de " + tmp + " : " + SysError(err));
  }
  return tmp;
}

void Generate(const std::string& data_dir) {
  Files files = Paths(data_dir);
  std::string dir = Folder(files.cert);
  try {
    MakeDirs(dir, 0700);
  } catch (const Error& e) {
    throw Wrap("création de " + dir, e);
  }

  Owned<EVP_PKEY, EVP_PKEY_free> key(EVP_EC_gen("P-256"));
  if (!key) throw Error("génération de la clé : " + SslError());
  char host[256] = "";
  if (gethostname(host, sizeof host) != 0) host[0] = '\0';
  host[sizeof host - 1] = '\0';
  auto cert = Build(key.get(), host, localNames(host));

  std::string key_der = Der<const EVP_PKEY>(i2d_PrivateKey, key.get());
  std::string cert_der = Der<const X509>(i2d_X509, cert.get());

  // Both files are complete before either replaces the old pair.
  std::string key_tmp = writePEM(files.key, "EC PRIVATE KEY", key_der, 0600);
  OPENSSL_cleanse(key_der.data(), key_der.size());
  std::string cert_tmp;
  try {
    cert_tmp = writePEM(files.cert, "CERTIFICATE", cert_der, 0644);
  } catch (const Error&) {
    unlink(key_tmp.c_str());
    throw;
  }
  if (rename(key_tmp.c_str(), files.key.c_str()) != 0) {
    int err = errno;
    unlink(key_tmp.c_str());
    unlink(cert_tmp.c_str());
    throw Error("remplacement de " + files.key + " : " + SysError(err));
  }
  if (rename(cert_tmp.c_str(), files.cert.c_str()) != 0) {
    int err = errno;
    // Without its certificate the new key would face the old one: drop it, so
    // that the next start makes a whole new pair.
    unlink(files.key.c_str());
    unlink(cert_tmp.c_str());
    throw Error("remplacement de " + files.cert + " : " + SysError(err));
  }
}

}  // namespace kiv::tlsutil
