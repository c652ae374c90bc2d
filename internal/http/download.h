// Answers that hand a file to the browser as a download (transfer folders,
// SFTP): served as an attachment that the browser never renders.
#pragma once

#include <string>
#include <string_view>

#include "internal/http/content.h"
#include "internal/http/http.h"

namespace kiv::http {

// Content-Disposition for an attachment named filename: quoted when plain
// ASCII, in the extended UTF-8 form (RFC 2231) otherwise.
std::string attachmentDisposition(std::string_view filename);

// The download headers, then the content with ranges and conditional requests.
void serveDownload(const Request& req, Response& res, std::string_view filename,
                   const Content& content);

}  // namespace kiv::http
