#include "dienst/dienst.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <sodium.h>

#include "dienst/datenordner.h"
#include "dienst/schleifen.h"
#include "dienst/arbeiter.h"
#include "dienst/zustandszugriffe.h"
#include "pfad/namen.h"
#include "plattform/laufzeit/aufgabe.h"
#include "plattform/laufzeit/pool.h"
#include "plattform/system/datendateien.h"

namespace fennik::dienst {

std::int64_t jetzt_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

Dienst::Dienst(std::filesystem::path datenordner_, std::string eigene_id_, netz::Endpunkt endpunkt_,
               std::shared_ptr<Melder> melder_, Speicher speicher_, asio::any_io_executor ausfuehrer_, Uhr uhr_)
    : datenordner(std::move(datenordner_)),
      eigene_id(std::move(eigene_id_)),
      endpunkt(std::move(endpunkt_)),
      melder(std::move(melder_)),
      speicher(std::move(speicher_)),
      ausfuehrer(std::move(ausfuehrer_)),
      uhr(uhr_ ? std::move(uhr_) : Uhr(jetzt_ms)),
      schreiber(datenordner) {}

Dienst::~Dienst() {
  for (const auto& [id, a] : arbeiter) zustand_abwarten(*a);
}

std::string geraetename_ermitteln() {
  for (const char* variable : {"COMPUTERNAME", "HOSTNAME"}) {
    const char* wert = std::getenv(variable);
    if (wert && pfad::utf8_gueltig(wert)) return pfad::name_bereinigen(wert);
  }
  // Programs started from a desktop get no HOSTNAME: the system's name then.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) == 0 && name[0] != '\0' && pfad::utf8_gueltig(name))
    return pfad::name_bereinigen(name);
  return "PC";
}

namespace {

constexpr std::string_view SCHLUESSELDATEI = "schluessel";

int hexziffer(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Ergebnis<netz::Geheimschluessel> schluessel_laden(const std::filesystem::path& datenordner) {
  const auto pfad = datenordner / SCHLUESSELDATEI;
  // A key file is 64 characters; anything far larger is no key, and need not
  // be read whole to know it.
  auto inhalt = plattform::system::datei_lesen(pfad, 1u << 20);
  bool vorhanden = true;
  if (!inhalt) {
    // A key that is there but cannot be read must never be replaced silently:
    // that would give the computer a new identity behind the user's back.
    if (!inhalt.fehler().hat_ioart(IoArt::NichtGefunden)) return std::move(inhalt).fehler();
    vorhanden = false;
  }
  if (vorhanden && pfad::utf8_gueltig(*inhalt)) {
    const auto text = pfad::leerraum_abschneiden(*inhalt);
    if (text.size() == 64) {
      plattform::quic::Saat saat{};
      for (std::size_t i = 0; i < 32; ++i) {
        const int hoch = hexziffer(text[2 * i]), tief = hexziffer(text[2 * i + 1]);
        if (hoch < 0 || tief < 0)
          return Fehler::text("Schlüsseldatei unlesbar", Fehler::text("ungültige Ziffer"));
        saat[i] = static_cast<std::uint8_t>(hoch * 16 + tief);
      }
      return netz::Geheimschluessel(saat);
    }
  }
  // Missing or of the wrong form: a new key.  The old file is kept aside.
  if (vorhanden) {
    if (auto r = plattform::system::beiseite_legen(pfad, ".alt"); !r) return std::move(r).fehler();
  }
  plattform::quic::Saat saat;
  randombytes_buf(saat.data(), saat.size());
  // The seed is written like a key: 64 lower-case hex characters.
  std::string text = plattform::quic::schluessel_hex(saat);
  if (auto r = plattform::system::datei_sicher_schreiben(pfad, text, plattform::system::Zugriff::NurEigentuemer); !r)
    return std::move(r).fehler();
  sodium_memzero(text.data(), text.size());
  return netz::Geheimschluessel(saat);
}

asio::awaitable<Ergebnis<std::shared_ptr<Dienst>>> dienst_starten(std::filesystem::path datenordner,
                                                                  std::shared_ptr<Melder> melder,
                                                                  StartOptionen optionen) {
  if (auto r = datenordner_anlegen(datenordner); !r) co_return std::move(r).fehler();
  // Two services on one folder would share the identity and the settings'
  // temporary file.
  auto sperre = plattform::system::Dateisperre::nehmen(datenordner / SPERRDATEI);
  if (!sperre)
    co_return Fehler::text("Der Datenordner " + datenordner.string() + " wird schon von einem anderen Dienst benutzt",
                           std::move(sperre).fehler());

  Speicher speicher = einstellungen_laden(datenordner);
  if (pfad::leerraum_abschneiden(speicher.name).empty()) speicher.name = geraetename_ermitteln();

  auto schluessel = schluessel_laden(datenordner);
  if (!schluessel) co_return std::move(schluessel).fehler();

  const std::vector<std::string_view> protokolle{netz::ALPN_ABGLEICH};
  auto endpunkt = co_await netz::endpunkt_binden(*schluessel, protokolle, std::move(optionen.bindung));
  if (!endpunkt) co_return std::move(endpunkt).fehler();
  const auto eigene_id = plattform::quic::schluessel_hex(endpunkt->id()).substr(0, 16);

  // Tasks get strands of their own over the run time's threads, not over the
  // strand this start happens to run on.
  auto& kontext = asio::query(co_await asio::this_coro::executor, asio::execution::context);
  asio::any_io_executor ausfuehrer = static_cast<asio::io_context&>(kontext).get_executor();
  auto dienst = std::make_shared<Dienst>(std::move(datenordner), eigene_id, std::move(*endpunkt), std::move(melder),
                                         std::move(speicher), ausfuehrer, std::move(optionen.uhr));
  dienst->datensperre = std::move(*sperre);
  dienst->abgleich = std::move(optionen.abgleich);
  einstellungen_speichern(*dienst);
  // The start's save and the folders' walks (state files, watchers) block:
  // they run on the pool while this task waits.
  auto blockierend = plattform::laufzeit::auf_pool([&] {
    einstellungen_abwarten(*dienst);
    for (const auto& einst : einstellungen_lesen(*dienst).ordner) ordner_starten(dienst, einst);
  });
  if (auto r = co_await std::move(blockierend); !r) co_return std::move(r).fehler();

  std::weak_ptr<Dienst> schwach = dienst;
  plattform::laufzeit::aufgabe_starten(asio::make_strand(ausfuehrer),
                                       verbindungen_annehmen(schwach, dienst->endpunkt, dienst->abschaltung),
                                       "verbindungen_annehmen");
  plattform::laufzeit::aufgabe_starten(asio::make_strand(ausfuehrer), partner_pflegen(schwach, dienst->abschaltung),
                                       "partner_pflegen");
  co_return dienst;
}

}  // namespace fennik::dienst
