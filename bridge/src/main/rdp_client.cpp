#include "bridge/src/main/rdp_client.h"

#include <freerdp/error.h>
#include <freerdp/event.h>
#include <freerdp/freerdp.h>
#include <freerdp/settings.h>
#include <openssl/err.h>
#include <openssl/tls1.h>

#include <algorithm>
#include <cstdlib>

#include "bridge/src/main/errors.h"
#include "bridge/src/main/freerdp_log.h"
#include "bridge/src/main/watchdog.h"

namespace bridge {

// FreeRDP allocates the context with the size it is told and zeroes it.
struct ClientContext {
  rdpContext base;
  RdpClient* client;
};

struct RdpClient::Callbacks {
  static int certificate(freerdp* instance, const BYTE* data, size_t length, const char*, UINT16,
                         DWORD) {
    RdpClient* self = reinterpret_cast<ClientContext*>(instance->context)->client;
    return self->check_certificate(data, length);
  }
  static void state_change(void* context, ConnectionStateChangeEventArgs* e) {
    static_cast<ClientContext*>(context)->client->on_state(e->state);
  }
};

namespace {

bool apply_settings(rdpSettings* s, const ConnectorConfig& c) {
  bool ok = true;
  auto text = [&](size_t id, const std::string& value) {
    ok = freerdp_settings_set_string(s, id, value.c_str()) && ok;
  };
  auto number = [&](size_t id, uint32_t value) {
    ok = freerdp_settings_set_uint32(s, id, value) && ok;
  };
  auto flag = [&](size_t id, bool value) { ok = freerdp_settings_set_bool(s, id, value) && ok; };

  text(FreeRDP_ServerHostname, c.host);
  number(FreeRDP_ServerPort, c.port);
  text(FreeRDP_Username, c.username);
  text(FreeRDP_Password, c.password);
  if (c.domain) text(FreeRDP_Domain, *c.domain);
  number(FreeRDP_DesktopWidth, c.width);
  number(FreeRDP_DesktopHeight, c.height);
  number(FreeRDP_DesktopScaleFactor, 0);

  // TLS and CredSSP; standard RDP security never shows the certificate.
  flag(FreeRDP_RdpSecurity, false);
  flag(FreeRDP_TlsSecurity, true);
  flag(FreeRDP_NlaSecurity, true);
  flag(FreeRDP_ExtSecurity, false);
  flag(FreeRDP_ExternalCertificateManagement, true);
  flag(FreeRDP_IgnoreCertificate, false);
  flag(FreeRDP_AutoAcceptCertificate, false);
  ok = freerdp_settings_set_uint16(s, FreeRDP_TLSMinVersion, TLS1_2_VERSION) && ok;
  text(FreeRDP_AllowedTlsCiphers,
       "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:"
       "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384:"
       "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305");

  number(FreeRDP_ClientBuild, 0);
  text(FreeRDP_ClientHostname, "KIV");
  number(FreeRDP_KeyboardType, 4);
  number(FreeRDP_KeyboardSubType, 0);
  number(FreeRDP_KeyboardFunctionKey, 12);
  number(FreeRDP_KeyboardLayout, c.keyboard_layout);
  text(FreeRDP_ImeFileName, "");
  text(FreeRDP_ClientProductId, "");
  text(FreeRDP_ClientDir, "C:\\Windows\\System32\\mstscax.dll");
  text(FreeRDP_AlternateShell, "");
  text(FreeRDP_ShellWorkingDirectory, "");
  number(FreeRDP_OsMajorType, 4);  // UNIX
  flag(FreeRDP_AutoLogonEnabled, true);
  flag(FreeRDP_AudioPlayback, false);
  number(FreeRDP_PerformanceFlags, 7);
  flag(FreeRDP_CompressionEnabled, false);

  // FreeRDP turns these on by default and then loads channels of its own.
  flag(FreeRDP_NetworkAutoDetect, false);
  flag(FreeRDP_SupportHeartbeatPdu, false);
  flag(FreeRDP_SupportMultitransport, false);
  flag(FreeRDP_SupportGraphicsPipeline, false);
  flag(FreeRDP_DeviceRedirection, false);

  // The steps' own limits are kept by the watchdog; FreeRDP's must not come first.
  number(FreeRDP_TcpConnectTimeout, 15000);
  number(FreeRDP_TcpAckTimeout, 30000);
  return ok;
}

bool is_auth_error(UINT32 code) {
  switch (code) {
    case FREERDP_ERROR_AUTHENTICATION_FAILED:
    case FREERDP_ERROR_CONNECT_LOGON_FAILURE:
    case FREERDP_ERROR_CONNECT_WRONG_PASSWORD:
    case FREERDP_ERROR_CONNECT_ACCESS_DENIED:
    case FREERDP_ERROR_CONNECT_ACCOUNT_DISABLED:
    case FREERDP_ERROR_CONNECT_ACCOUNT_RESTRICTION:
    case FREERDP_ERROR_CONNECT_ACCOUNT_LOCKED_OUT:
    case FREERDP_ERROR_CONNECT_ACCOUNT_EXPIRED:
    case FREERDP_ERROR_CONNECT_PASSWORD_EXPIRED:
    case FREERDP_ERROR_CONNECT_PASSWORD_CERTAINLY_EXPIRED:
    case FREERDP_ERROR_CONNECT_PASSWORD_MUST_CHANGE:
    case FREERDP_ERROR_CONNECT_LOGON_TYPE_NOT_GRANTED:
    case FREERDP_ERROR_CONNECT_NO_OR_MISSING_CREDENTIALS:
      return true;
    default:
      return false;
  }
}

// Why OpenSSL gave up the handshake: the first error it queued on this
// thread (the later ones come from closing the connection).
std::string tls_reason() {
  unsigned long first = ERR_get_error();
  ERR_clear_error();
  if (first == 0) return "";
  const char* reason = ERR_reason_error_string(first);
  if (reason != nullptr) return reason;
  char buf[256];
  ERR_error_string_n(first, buf, sizeof buf);
  return buf;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

}  // namespace

RdpClient::RdpClient(const ConnectorConfig& config) : config_(config) {
  // The time zone sent to the target is UTC.
  setenv("TZ", "UTC", 1);
  instance_ = freerdp_new();
  if (instance_ == nullptr) throw BridgeError(ErrorKind::Protocol, "client RDP indisponible");
  instance_->ContextSize = sizeof(ClientContext);
  instance_->VerifyX509Certificate = &Callbacks::certificate;
  if (!freerdp_context_new(instance_)) {
    freerdp_free(instance_);
    throw BridgeError(ErrorKind::Protocol, "client RDP indisponible");
  }
  reinterpret_cast<ClientContext*>(instance_->context)->client = this;
  // FreeRDP 2 publishes its connection states without registering the event.
  static wEventType state_event[] = {DEFINE_EVENT_ENTRY(ConnectionStateChange)};
  PubSub_AddEventTypes(instance_->context->pubSub, state_event, 1);
  PubSub_SubscribeConnectionStateChange(instance_->context->pubSub, &Callbacks::state_change);
  if (!apply_settings(instance_->context->settings, config_)) {
    freerdp_context_free(instance_);
    freerdp_free(instance_);
    throw BridgeError(ErrorKind::Protocol, "configuration du client RDP refusée");
  }
}

RdpClient::~RdpClient() {
  disconnect();
  freerdp_context_free(instance_);
  freerdp_free(instance_);
}

void RdpClient::disconnect() {
  if (connected_) freerdp_disconnect(instance_);
  connected_ = false;
}

DesktopSize RdpClient::open_session(const std::string& fingerprint) {
  pin_.emplace(fingerprint);
  connect("pas de réponse RDP de la cible");
  rdpSettings* s = instance_->context->settings;
  return {static_cast<uint16_t>(freerdp_settings_get_uint32(s, FreeRDP_DesktopWidth)),
          static_cast<uint16_t>(freerdp_settings_get_uint32(s, FreeRDP_DesktopHeight))};
}

std::string RdpClient::read_certificate() {
  pin_.emplace(std::nullopt);
  probe_ = true;
  connect("pas de réponse RDP (est-ce bien un serveur RDP ?)");
  if (refusal_ == Refusal::Probed) return presented_;
  // A target that went on without showing a certificate.
  throw BridgeError(ErrorKind::Protocol, "certificat du serveur absent");
}

void RdpClient::connect(const std::string& negotiation_message) {
  take_freerdp_errors();
  ERR_clear_error();
  connecting_ = true;
  BOOL ok;
  {
    Watchdog watchdog(instance_, config_.port, negotiation_message, [this] { home_.remove(); });
    watchdog_ = &watchdog;
    ok = freerdp_connect(instance_);
    watchdog.finish();
    watchdog_ = nullptr;
    if (std::optional<BridgeError> timeout = watchdog.expired()) {
      connecting_ = false;
      throw *timeout;
    }
  }
  connecting_ = false;
  if (ok) {
    connected_ = true;
  } else if (refusal_ != Refusal::Probed) {
    fail();
  }
}

void RdpClient::on_state(int state) {
  if (!connecting_) return;
  if (state == CONNECTION_STATE_INITIAL) {
    // The attempt has failed; its error is cleared before a new attempt.
    if (!attempt_over_) {
      attempt_error_ = freerdp_get_last_error(instance_->context);
      attempt_causes_ = take_freerdp_errors();
    }
    attempt_over_ = true;
  } else if (attempt_over_) {
    // FreeRDP tries again after a broken transport: a second login attempt
    // (a second failure counted by the target) or a connection that outlives
    // its time-out. Connection steps are never retried.
    freerdp_abort_connect(instance_);
  } else {
    furthest_state_ = std::max(furthest_state_, state);
  }
}

int RdpClient::check_certificate(const unsigned char* data, size_t length) {
  if (watchdog_ != nullptr) watchdog_->tls_done();
  tls_done_ = true;

  if (!is_server_name(config_.host)) {
    refusal_ = Refusal::BadHostName;
    return 0;
  }
  std::optional<Der> der;
  if (data != nullptr && length > 0) {
    der = pem_to_der(std::string_view(reinterpret_cast<const char*>(data), length));
  }
  if (!der || der->empty()) {
    refusal_ = Refusal::NoCertificate;
    return 0;
  }
  bool trusted = pin_->check_server_certificate(*der);
  presented_ = certificate_fingerprint(pin_->seen());
  if (!trusted) {
    refusal_ = Refusal::Mismatch;
    return 0;
  }
  if (!subject_public_key(*der)) {
    refusal_ = Refusal::UnreadableKey;
    return 0;
  }
  if (probe_) {
    refusal_ = Refusal::Probed;
    return 0;
  }
  return 2;  // accepted for this connection only
}

void RdpClient::fail() {
  switch (refusal_) {
    case Refusal::BadHostName:
      throw BridgeError(ErrorKind::Protocol, "nom d'hôte invalide");
    case Refusal::NoCertificate:
      throw BridgeError(ErrorKind::Protocol, "certificat du serveur absent");
    case Refusal::UnreadableKey:
      throw BridgeError(ErrorKind::Protocol, "clé publique du certificat illisible");
    case Refusal::Mismatch:
      throw BridgeError(ErrorKind::Cert, presented_);
    case Refusal::Probed:
    case Refusal::None:
      break;
  }
  UINT32 code = attempt_over_ ? attempt_error_ : freerdp_get_last_error(instance_->context);
  std::vector<std::string> causes = attempt_over_ ? attempt_causes_ : take_freerdp_errors();
  std::string own = freerdp_get_last_error_string(code);
  std::string chain = error_chain_text(own, causes);
  if (!tls_done_) {
    switch (code) {
      case FREERDP_ERROR_DNS_ERROR:
      case FREERDP_ERROR_DNS_NAME_NOT_FOUND:
      case FREERDP_ERROR_CONNECT_FAILED:
        throw BridgeError(ErrorKind::Network, "cible injoignable (" + config_.host + ":" +
                                                  std::to_string(config_.port) + ") : " + own);
      case FREERDP_ERROR_TLS_CONNECT_FAILED: {
        std::string reason = tls_reason();
        if (reason.empty()) reason = causes.empty() ? own : join(causes);
        throw BridgeError(ErrorKind::Protocol, "échec TLS : " + reason);
      }
      default:
        throw BridgeError(ErrorKind::Protocol, "négociation RDP : " + chain);
    }
  }
  // Some targets refuse credentials by closing the connection during CredSSP.
  if (is_auth_error(code) || (code == FREERDP_ERROR_CONNECT_TRANSPORT_FAILED &&
                              furthest_state_ == CONNECTION_STATE_NLA)) {
    throw BridgeError(
        ErrorKind::Auth,
        "authentification refusée par la cible (identifiant, mot de passe ou domaine incorrect)");
  }
  throw classify_session_failure(chain);
}

}  // namespace bridge
