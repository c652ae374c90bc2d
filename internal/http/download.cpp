/*
 * Builds the attachment header in the form the filename needs, sets the download headers, then
 * leaves status, validators and body to serveContent.
 */
#include "internal/http/download.h"

namespace kiv::http {

std::string attachmentDisposition(std::string_view filename) {
  bool plain = true;
  // Control bytes also count as not plain, so a line break in a name is percent-encoded and never
  // reaches the header raw.
  for (unsigned char c : filename) plain = plain && c >= 0x20 && c < 0x7f;
  if (plain) {
    std::string out = "attachment; filename=\"";
    for (char c : filename) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + '"';
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "attachment; filename*=UTF-8''";
  for (unsigned char c : filename) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_' || c == '~';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // One byte gives two digits, high half first: "é" is the bytes C3 A9 and becomes %C3%A9.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

void serveDownload(const Request& req, Response& res, std::string_view filename,
                   const Content& content) {
  res.headers.Set("Content-Type", "application/octet-stream");
  res.headers.Set("Content-Disposition", attachmentDisposition(filename));
  res.headers.Set("Content-Security-Policy", "default-src 'none'; sandbox");
  serveContent(req, res, content);
}

}  // namespace kiv::http
