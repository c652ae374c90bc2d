// One terminal's SFTP access and the registry of them: what the terminal
// registers under the browser's transfer id and the SFTP endpoints use.
#include "internal/api/sftp_session.h"

#include <libssh/libssh.h>

#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace kiv::api {
namespace {

std::string_view StatusName(int code) {
  static constexpr std::string_view kNames[] = {
      "SSH_FX_OK",          "SSH_FX_EOF",           "SSH_FX_NO_SUCH_FILE",    "SSH_FX_PERMISSION_DENIED",
      "SSH_FX_FAILURE",     "SSH_FX_BAD_MESSAGE",   "SSH_FX_NO_CONNECTION",   "SSH_FX_CONNECTION_LOST",
      "SSH_FX_OP_UNSUPPORTED", "SSH_FX_INVALID_HANDLE", "SSH_FX_NO_SUCH_PATH", "SSH_FX_FILE_ALREADY_EXISTS",
      "SSH_FX_WRITE_PROTECT", "SSH_FX_NO_MEDIA"};
  return code >= 0 && code < static_cast<int>(std::size(kNames)) ? kNames[code] : "SSH_FX_UNKNOWN";
}

}  // namespace

void sftpSession::open(ssh_session ssh) {
  sftp_session c = sftp_new(ssh);
  if (c == nullptr) throw Error(ErrSFTPUnavailable);
  if (sftp_init(c) != SSH_OK) {
    sftp_free(c);
    throw Error(ErrSFTPUnavailable);
  }
  client_ = c;
}

bool sftpSession::release(sftp_file file) {
  std::lock_guard lock(mu_);
  if (files_.erase(file) == 0) return false;  // closed with the session
  bool ok = false;
  underConnection([&] { ok = sftp_close(file) == SSH_NO_ERROR; });
  return ok;
}

void sftpSession::underConnection(const std::function<void()>& f) {
  try {
    conn_->With([&](ssh_session) { f(); });
  } catch (const Error&) {
    auto l = conn_->Lock();
    f();
  }
}

void sftpSession::close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  if (client_ == nullptr) return;
  underConnection([&] {
    for (sftp_file f : files_) sftp_close(f);
    files_.clear();
    for (const std::string& path : partial_) sftp_unlink(client_, path.c_str());
    partial_.clear();
    sftp_free(std::exchange(client_, nullptr));
  });
}

Error sftpFailure(sftp_session client, std::string_view action) {
  int code = sftp_get_error(client);
  if (code == SSH_FX_NO_SUCH_FILE || code == SSH_FX_NO_SUCH_PATH) return Error(ErrSFTPNoSuchFile);
  if (code == SSH_FX_PERMISSION_DENIED) return Error(ErrSFTPPermission);
  std::string text = ssh_get_error(client->session);
  if (code != SSH_FX_OK) return Error(text + " (" + std::string(StatusName(code)) + ")");
  return Error(std::string(action) + " : " + text);
}

void throwSFTP(sftp_session client, std::string_view action) { throw sftpFailure(client, action); }

std::string cleanRemotePath(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (std::string_view p : parts) out += "/" + std::string(p);
  return out.empty() ? "/" : out;
}

bool sftpRegistry::add(const std::string& id, std::shared_ptr<sftpSession> session) {
  std::lock_guard lock(mu_);
  return m_.emplace(id, std::move(session)).second;
}

void sftpRegistry::remove(const std::string& id) {
  std::shared_ptr<sftpSession> session;
  {
    std::lock_guard lock(mu_);
    auto it = m_.find(id);
    if (it == m_.end()) return;
    session = std::move(it->second);
    m_.erase(it);
  }
  session->close();
}

std::shared_ptr<sftpSession> sftpRegistry::get(std::string_view id, int64_t user) {
  std::lock_guard lock(mu_);
  auto it = m_.find(id);
  if (it == m_.end() || it->second->userID != user) return nullptr;
  return it->second;
}

}  // namespace kiv::api
