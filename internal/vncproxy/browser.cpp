// The server side of the RFB opening, towards the browser's viewer.
#include <string_view>

#include "internal/base/utf8.h"
#include "internal/config/config.h"
#include "internal/vncproxy/vncproxy.h"
#include "internal/vncproxy/wire.h"

namespace kiv::vncproxy {

namespace {

constexpr std::string_view kVersion = "RFB 003.008\n";

// One byte per character; "?" beyond U+00FF (and for invalid UTF-8).
std::string Latin1(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    utf8::Rune r = utf8::Decode(s);
    out += r.valid && r.value <= 0xFF ? static_cast<char>(r.value) : '?';
    s.remove_prefix(r.size);
  }
  return out;
}

}  // namespace

asio::awaitable<void> AcceptClient(Stream& browser) {
  co_await browser.Write(kVersion);
  char version[12];
  co_await ReadFull(browser, version);
  if (std::string_view(version, sizeof version) != kVersion) {
    throw kiv::Error("version RFB du navigateur non prise en charge : " +
                     config::Quote({version, sizeof version}));
  }
  const char types[] = {1, 1};  // one type: None
  co_await browser.Write(types);
  char chosen = 0;
  co_await ReadFull(browser, {&chosen, 1});
  if (chosen != 1) throw kiv::Error("le navigateur a choisi une méthode de sécurité inattendue");
  const char ok[4] = {};
  co_await browser.Write(ok);
}

asio::awaitable<void> RejectClient(Stream& browser, std::string reason) {
  try {
    co_await browser.Write(kVersion);
    char version[12];
    co_await ReadFull(browser, version);
    std::string text = Latin1(reason);
    std::string refusal(5, '\0');  // no security type, then the reason's length
    PutU32(refusal.data() + 1, static_cast<uint32_t>(text.size()));
    co_await browser.Write(refusal + text);
  } catch (const kiv::Error&) {
  }
}

}  // namespace kiv::vncproxy
