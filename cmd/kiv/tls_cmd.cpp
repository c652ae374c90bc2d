// kiv tls: describes or renews the HTTPS certificate.
#include <ctime>
#include <ostream>
#include <string>
#include <vector>

#include "cmd/kiv/commands.h"
#include "internal/base/errors.h"
#include "internal/config/config.h"
#include "internal/tlsutil/tlsutil.h"

namespace kiv::cli {
namespace {

// The day depends on the time zone of the process, so TZ can move a certificate that expires near
// midnight to the neighbouring date.
std::string localDay(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%d/%m/%Y", &tm);
  return buf;
}

std::string describe(const std::string& path) {
  // The text is complete before it is returned, so a failure to read the certificate leaves no
  // partial description on the output.
  tlsutil::Info info = tlsutil::Describe(path);
  std::string names;
  for (const std::string& name : info.Names) {
    if (!names.empty()) names += ", ";
    names += name;
  }
  return "Certificat : " + path + "\nEmpreinte SHA-256 : " + info.Fingerprint +
         "\nValable pour : " + names + "\nExpire le : " + localDay(info.NotAfter) + "\n";
}

}  // namespace

void tlsCmd(const std::vector<std::string>& args, std::ostream& out) {
  const config::Config cfg = config::Load();
  // A configured certificate takes precedence over the one in the data directory.
  const std::string path = cfg.TLSCert.empty() ? tlsutil::Paths(cfg.DataDir).cert : cfg.TLSCert;
  const std::string action = args.empty() ? "info" : args[0];
  if (action == "regen") {
    if (!cfg.TLSSelfSigned) {
      throw Error("KIV_TLS_SELF_SIGNED n'est pas activé : rien à régénérer");
    }
    // After generating, control continues to the description at the end, so regen also prints the
    // new fingerprint. The running service is not touched, hence the restart hint.
    tlsutil::Generate(cfg.DataDir);
    out << "Certificat régénéré. Redémarrer le service : sudo systemctl restart kiv\n";
  } else if (action != "info") {
    throw Error("sous-commande inconnue : " + action + " (info ou regen)");
  }
  out << describe(path);
}

}  // namespace kiv::cli
