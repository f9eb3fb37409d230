/*
 * Turns an identity's Ed25519 key pair into a self-signed X.509 certificate inside GnuTLS
 * credentials, and reads such a key back out of the certificate a peer presented. Building imports
 * the raw key, fills and signs the certificate, then gives both to the credentials; a failing step
 * ends it with an error that names the step.
 */
#include "plattform/quic/zertifikat.h"

#include <array>
#include <ctime>
#include <string>

#include <gnutls/x509.h>
#include <sodium.h>

namespace fennik::plattform::quic::intern {

namespace {

Fehler tls_fehler(const char* wo, int code) {
  return Fehler::text(std::string("Zertifikat: ") + wo + ": " + gnutls_strerror(code));
}

// Releases the temporary GnuTLS handles on every way out of machen, early errors included; a
// handle that was not made yet is null and skipped.
struct Aufraeumen {
  gnutls_x509_privkey_t schluessel = nullptr;
  gnutls_x509_crt_t zert = nullptr;
  ~Aufraeumen() {
    if (zert) gnutls_x509_crt_deinit(zert);
    if (schluessel) gnutls_x509_privkey_deinit(schluessel);
  }
};

}  // namespace

Ergebnis<std::shared_ptr<Zertifikat>> Zertifikat::machen(const Identitaet& identitaet) {
  Aufraeumen a;
  int rc = gnutls_x509_privkey_init(&a.schluessel);
  if (rc < 0) return tls_fehler("privkey_init", rc);
  Schluessel oeffentlich = identitaet.oeffentlich();
  Saat saat = identitaet.saat();
  gnutls_datum_t x{oeffentlich.data(), static_cast<unsigned>(oeffentlich.size())};
  gnutls_datum_t k{saat.data(), static_cast<unsigned>(saat.size())};
  rc = gnutls_x509_privkey_import_ecc_raw(a.schluessel, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k);
  // Wiped before the result is looked at, so a failed import does not leave the seed in this
  // buffer either.
  sodium_memzero(saat.data(), saat.size());
  if (rc < 0) return tls_fehler("import", rc);

  if ((rc = gnutls_x509_crt_init(&a.zert)) < 0) return tls_fehler("crt_init", rc);
  std::array<unsigned char, 16> seriennummer;
  randombytes_buf(seriennummer.data(), seriennummer.size());
  // A DER integer is signed by its top bit: a first byte of 0x9c would read as negative, and the
  // mask makes it 0x1c.
  seriennummer[0] &= 0x7f;  // positive
  std::string name = schluessel_hex(identitaet.oeffentlich());
  std::time_t jetzt = std::time(nullptr);
  // The chain stops at the first failing call, so `rc` is that call's code. Signing comes last
  // because the signature covers the fields set before it.
  if ((rc = gnutls_x509_crt_set_version(a.zert, 3)) < 0 ||
      (rc = gnutls_x509_crt_set_serial(a.zert, seriennummer.data(), seriennummer.size())) < 0 ||
      (rc = gnutls_x509_crt_set_activation_time(a.zert, jetzt - 24 * 3600)) < 0 ||
      (rc = gnutls_x509_crt_set_expiration_time(a.zert, GNUTLS_X509_NO_WELL_DEFINED_EXPIRATION)) < 0 ||
      (rc = gnutls_x509_crt_set_dn_by_oid(a.zert, GNUTLS_OID_X520_COMMON_NAME, 0, name.data(),
                                          static_cast<unsigned>(name.size()))) < 0 ||
      (rc = gnutls_x509_crt_set_key(a.zert, a.schluessel)) < 0 ||
      (rc = gnutls_x509_crt_sign2(a.zert, a.zert, a.schluessel, GNUTLS_DIG_UNKNOWN, 0)) < 0)
    return tls_fehler("erstellen", rc);

  // From here the destructor frees the credentials if a later step fails.
  std::shared_ptr<Zertifikat> z(new Zertifikat());
  if ((rc = gnutls_certificate_allocate_credentials(&z->nachweis_)) < 0)
    return tls_fehler("credentials", rc);
  if ((rc = gnutls_certificate_set_x509_key(z->nachweis_, &a.zert, 1, a.schluessel)) < 0)
    return tls_fehler("set_key", rc);
  return z;
}

Zertifikat::~Zertifikat() {
  if (nachweis_) gnutls_certificate_free_credentials(nachweis_);
}

std::optional<Schluessel> partner_schluessel(gnutls_session_t sitzung) {
  unsigned anzahl = 0;
  const gnutls_datum_t* kette = gnutls_certificate_get_peers(sitzung, &anzahl);
  if (!kette || anzahl == 0) return std::nullopt;
  gnutls_x509_crt_t zert = nullptr;
  if (gnutls_x509_crt_init(&zert) < 0) return std::nullopt;
  std::optional<Schluessel> ergebnis;
  gnutls_ecc_curve_t kurve{};
  gnutls_datum_t x{};
  if (gnutls_x509_crt_import(zert, &kette[0], GNUTLS_X509_FMT_DER) >= 0 &&
      gnutls_x509_crt_get_pk_algorithm(zert, nullptr) == GNUTLS_PK_EDDSA_ED25519 &&
      gnutls_x509_crt_get_pk_ecc_raw(zert, &kurve, &x, nullptr) >= 0) {
    // Exactly 32 bytes are copied below, so the length is tested first.
    if (kurve == GNUTLS_ECC_CURVE_ED25519 && x.size == 32) {
      Schluessel s;
      std::copy(x.data, x.data + 32, s.begin());
      ergebnis = s;
    }
  }
  // GnuTLS allocated these bytes; they are freed for a rejected key too.
  if (x.data) gnutls_free(x.data);
  gnutls_x509_crt_deinit(zert);
  return ergebnis;
}

}  // namespace fennik::plattform::quic::intern
