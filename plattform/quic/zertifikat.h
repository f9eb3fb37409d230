#pragma once
// Internal: the self-signed certificate of an endpoint and the key check of
// a peer's certificate. The certificate carries the endpoint's Ed25519 key;
// the TLS handshake proves possession of it, and the key is the peer's id.
// Nothing else about a certificate is checked.

#include <memory>
#include <optional>

#include <gnutls/gnutls.h>

#include "plattform/fehler/ergebnis.h"
#include "plattform/quic/identitaet.h"

namespace fennik::plattform::quic::intern {

class Zertifikat {
 public:
  static Ergebnis<std::shared_ptr<Zertifikat>> machen(const Identitaet& identitaet);
  ~Zertifikat();
  Zertifikat(const Zertifikat&) = delete;
  Zertifikat& operator=(const Zertifikat&) = delete;

  gnutls_certificate_credentials_t nachweis() const { return nachweis_; }

 private:
  Zertifikat() = default;
  gnutls_certificate_credentials_t nachweis_ = nullptr;
};

// The Ed25519 key of the first certificate the peer presented in this
// session, or none (no certificate, another key type, unreadable).
std::optional<Schluessel> partner_schluessel(gnutls_session_t sitzung);

}  // namespace fennik::plattform::quic::intern
