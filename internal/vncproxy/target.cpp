// The client side of the RFB opening, towards a VNC server or the bridge.
#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include "internal/vncproxy/handshake.h"
#include "internal/vncproxy/wire.h"

namespace kiv::vncproxy {

namespace {

constexpr uint8_t kNone = 1;
constexpr uint8_t kVncAuth = 2;
constexpr uint32_t kReasonLimit = 4096;

// "RFB xxx.yyy\n" as (major, minor).
std::optional<std::pair<int, int>> ParseVersion(std::string_view v) {
  // Reads three digits, so "008" gives 8, or -1 on any other character. It is called only after
  // the length check below, which keeps substr in range.
  auto number = [&](size_t at) {
    int n = 0;
    for (char c : v.substr(at, 3)) {
      if (c < '0' || c > '9') return -1;
      n = n * 10 + (c - '0');
    }
    return n;
  };
  if (v.size() != 12 || !v.starts_with("RFB ") || v[7] != '.' || v[11] != '\n') {
    return std::nullopt;
  }
  int major = number(4), minor = number(8);
  if (major < 0 || minor < 0) return std::nullopt;
  return std::pair{major, minor};
}

std::string TypeList(std::span<const char> types) {
  std::string out = "[";
  for (char t : types) {
    if (out.size() > 1) out += ' ';
    // Without the cast a type above 127 could print as a negative number.
    out += std::to_string(static_cast<unsigned char>(t));
  }
  return out + "]";
}

// Fails with the reason that follows a refusal.
asio::awaitable<void> Refused(Stream& target) {
  // This always ends in a throw, so callers need no return after awaiting it.
  std::string reason = co_await readReason(target);
  throw kiv::Error("connexion refusée par la cible : " + reason);
}

}  // namespace

asio::awaitable<std::string> readReason(Stream& s) {
  std::string reason = "raison inconnue";
  try {
    char len[4];
    co_await ReadFull(s, len);
    // The length is checked before the string is allocated, so a target can't make this reserve
    // more than 4096 bytes. The default text is replaced only once the whole reason has arrived.
    if (U32(len) <= kReasonLimit) {
      std::string text(U32(len), '\0');
      co_await ReadFull(s, text);
      reason = std::move(text);
    }
  } catch (const kiv::Error&) {
  }
  co_return reason;
}

asio::awaitable<void> handshakeTarget(Stream& target, std::string password) {
  char version[12];
  try {
    co_await ReadFull(target, version);
  } catch (const kiv::Error&) {
    throw kiv::Error("pas de réponse VNC de la cible (est-ce bien un serveur VNC ?)");
  }
  auto parsed = ParseVersion({version, sizeof version});
  if (!parsed || parsed->first != 3) {
    throw kiv::Error("la cible ne parle pas le protocole VNC (RFB 3.x)");
  }
  // Answers with the highest version both sides know: 3.8 for minor 8 and above (3.889 gives 8),
  // 3.7 for exactly 7, and 3.3 for the rest, such as 3.5.
  const int minor = parsed->second >= 8 ? 8 : parsed->second == 7 ? 7 : 3;
  std::string answer = "RFB 003.00" + std::to_string(minor) + "\n";
  co_await target.Write(answer);

  uint8_t type = 0;
  // In 3.3 the server imposes the type in a 4-byte word and expects no answer; from 3.7 on it
  // sends a counted list and waits for the one-byte choice.
  if (minor == 3) {
    char word[4];
    co_await ReadFull(target, word);
    if (U32(word) == 0) co_await Refused(target);
    type = static_cast<uint8_t>(U32(word));
  } else {
    char count = 0;
    co_await ReadFull(target, {&count, 1});
    if (count == 0) co_await Refused(target);
    std::string types(static_cast<unsigned char>(count), '\0');
    co_await ReadFull(target, types);
    auto offered = [&](uint8_t t) { return types.find(static_cast<char>(t)) != std::string::npos; };
    // VNC authentication comes first only when there is a password to use. Without one, None is
    // preferred, and VNC authentication is the last resort, which leads to the missing password
    // error below.
    if (offered(kVncAuth) && !password.empty()) {
      type = kVncAuth;
    } else if (offered(kNone)) {
      type = kNone;
    } else if (offered(kVncAuth)) {
      type = kVncAuth;
    } else {
      throw kiv::Error("méthodes de sécurité de la cible non prises en charge (" +
                       TypeList(types) +
                       ") : activer l'authentification VNC classique (SecurityTypes=VncAuth)");
    }
    const char chosen = static_cast<char>(type);
    co_await target.Write({&chosen, 1});
  }
  if (type != kNone && type != kVncAuth) {
    throw kiv::Error("méthode de sécurité " + std::to_string(type) + " non prise en charge");
  }

  if (type == kVncAuth) {
    if (password.empty()) {
      throw kiv::Error("la cible demande un mot de passe VNC, aucun n'est enregistré");
    }
    std::array<unsigned char, 16> challenge;
    co_await ReadFull(target, {reinterpret_cast<char*>(challenge.data()), challenge.size()});
    auto response = vncAuthResponse(password, challenge);
    co_await target.Write({reinterpret_cast<const char*>(response.data()), response.size()});
  }

  // Before 3.8 no result follows None, so waiting for one there would take the bytes of the next
  // step or hang.
  if (minor == 8 || type == kVncAuth) {
    char result[4];
    co_await ReadFull(target, result);
    if (U32(result) != 0) {
      std::string reason;
      // Only 3.8 sends a reason after a failed result. With an older version, or a reason of
      // length 0, the text stays empty and the wrong password message is used.
      if (minor == 8) reason = co_await readReason(target);
      throw kiv::Error("authentification VNC refusée : " +
                       (reason.empty() ? std::string("mot de passe incorrect") : reason));
    }
  }
}

// With no password, this succeeds only if the target offers or imposes None.
asio::awaitable<void> Handshake(Stream& target) { co_await handshakeTarget(target, ""); }

}  // namespace kiv::vncproxy
