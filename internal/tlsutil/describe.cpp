#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/sha.h>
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

std::string ReadFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    throw Error("aucun certificat dans " + path + " (il est créé au premier démarrage du service)");
  }
  if (fd < 0) throw Error("lecture de " + path + " : " + SysError(errno));
  std::string data;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      close(fd);
      throw Error("lecture de " + path + " : " + SysError(err));
    }
    data.append(buf, n);
  }
  close(fd);
  return data;
}

// The DER bytes of the first PEM block, whatever its type.
std::string FirstBlock(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                BIO_free);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    throw Error("certificat PEM illisible");
  }
  std::string der(reinterpret_cast<char*>(data), len);
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return der;
}

std::chrono::system_clock::time_point TimeOf(const ASN1_TIME* t) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(t, &tm) != 1) throw Error("date du certificat illisible");
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

std::string AddressText(const ASN1_OCTET_STRING* ip) {
  char text[INET6_ADDRSTRLEN] = "";
  int len = ASN1_STRING_length(ip);
  int family = len == 4 ? AF_INET : len == 16 ? AF_INET6 : AF_UNSPEC;
  if (family == AF_UNSPEC ||
      inet_ntop(family, ASN1_STRING_get0_data(ip), text, sizeof text) == nullptr) {
    return "?";
  }
  return text;
}

}  // namespace

std::string Fingerprint(std::string_view der) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(der.data()), der.size(), digest);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : digest) {
    if (!out.empty()) out += ':';
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

Info Describe(const std::string& path) {
  std::string der = FirstBlock(ReadFile(path));
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())),
                                                   X509_free);
  if (!cert) throw Error("certificat invalide : " + SslError());
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    throw Error("certificat invalide : données en trop après le certificat");
  }

  Info info{Fingerprint(der), {}, TimeOf(X509_get0_notAfter(cert.get()))};
  auto* alt = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr));
  std::vector<std::string> ips;
  for (int i = 0; alt != nullptr && i < sk_GENERAL_NAME_num(alt); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(alt, i);
    if (name->type == GEN_DNS) {
      const ASN1_IA5STRING* dns = name->d.dNSName;
      info.Names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                              ASN1_STRING_length(dns));
    } else if (name->type == GEN_IPADD) {
      ips.push_back(AddressText(name->d.iPAddress));
    }
  }
  GENERAL_NAMES_free(alt);
  info.Names.insert(info.Names.end(), ips.begin(), ips.end());
  return info;
}

}  // namespace kiv::tlsutil
