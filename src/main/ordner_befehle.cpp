/*
 * Reads the page's arguments for the folder and partner commands, calls the matching service
 * operation and turns its outcome into an answer. Each body returns at the first argument that
 * cannot be read, before the service is called. Sharing a folder and accepting an invitation go
 * through the pool, so they check two results: that of the pool call and that of the service.
 */
#include "main/ordner_befehle.h"

#include <utility>
#include <variant>

#include "dienst/ordnerbefehle.h"
#include "dienst/zustandszugriffe.h"
#include "plattform/laufzeit/pool.h"
#include "proto/json.h"

namespace fennik::app {

using dienst::OrdnerAntwort;
using dienst::OrdnerFehler;

namespace {

// Makes the service's refusal the error key that the page receives.
Antwort abgelehnt(OrdnerFehler f) { return Antwort::fehler(std::string(dienst::ordnerfehler_anzeigen(f))); }

}  // namespace

asio::awaitable<Antwort> ordner_teilen(std::shared_ptr<dienst::Dienst> dienst, std::string argumente) {
  const Argumente args("ordner_teilen", argumente);
  auto pfad = args.text("pfad");
  if (!pfad) co_return Antwort::fehler(pfad.fehler().text());
  auto partner = args.texte("partner");
  if (!partner) co_return Antwort::fehler(partner.fehler().text());
  // The checks, the folder's state files and the watcher's walk block: on the pool.
  auto blockierend = plattform::laufzeit::auf_pool([&] { return dienst::ordner_teilen(dienst, *pfad, *partner); });
  // The job refers to variables in this coroutine's frame, so it has to be awaited before the body
  // returns.
  auto antwort = co_await std::move(blockierend);
  // The outer result covers the pool call; the variant inside holds either the service's refusal
  // or the new folder's id.
  if (!antwort) co_return Antwort::fehler(antwort.fehler().text());
  if (const auto* f = std::get_if<OrdnerFehler>(&*antwort)) co_return abgelehnt(*f);
  // The id is plain text and has to become a JSON string before it can be an answer's value.
  co_return Antwort::wert(proto::json::text_json(std::get<std::string>(*antwort)));
}

asio::awaitable<Antwort> einladung_annehmen(std::shared_ptr<dienst::Dienst> dienst, std::string argumente) {
  const Argumente args("einladung_annehmen", argumente);
  auto ordner = args.text("ordner");
  if (!ordner) co_return Antwort::fehler(ordner.fehler().text());
  auto pfad = args.text("pfad");
  if (!pfad) co_return Antwort::fehler(pfad.fehler().text());
  auto blockierend =
      plattform::laufzeit::auf_pool([&] { return dienst::einladung_annehmen(dienst, *ordner, *pfad); });
  // As in ordner_teilen, the job borrows the arguments from this frame until it has been awaited.
  auto antwort = co_await std::move(blockierend);
  if (!antwort) co_return Antwort::fehler(antwort.fehler().text());
  // Whatever else the variant holds counts as success and is answered with null.
  if (const auto* f = std::get_if<OrdnerFehler>(&*antwort)) co_return abgelehnt(*f);
  co_return Antwort::nichts();
}

asio::awaitable<Antwort> partner_entfernen(std::shared_ptr<dienst::Dienst> dienst, std::string argumente) {
  const Argumente args("partner_entfernen", argumente);
  auto id = args.text("id");
  if (!id) co_return Antwort::fehler(id.fehler().text());
  // Runs directly, without the pool, and no outcome is looked at: the page gets null whatever the
  // id was.
  dienst::partner_entfernen(dienst, *id);
  co_return Antwort::nichts();
}

asio::awaitable<Antwort> einladung_ablehnen(std::shared_ptr<dienst::Dienst> dienst, std::string argumente) {
  const Argumente args("einladung_ablehnen", argumente);
  auto ordner = args.text("ordner");
  if (!ordner) co_return Antwort::fehler(ordner.fehler().text());
  dienst::einladung_ablehnen(dienst, *ordner);
  co_return Antwort::nichts();
}

asio::awaitable<Antwort> ordner_entfernen(std::shared_ptr<dienst::Dienst> dienst, std::string argumente) {
  const Argumente args("ordner_entfernen", argumente);
  auto ordner = args.text("ordner");
  if (!ordner) co_return Antwort::fehler(ordner.fehler().text());
  // Awaited, so the page hears null after the removal has finished, not when it begins.
  co_await dienst::ordner_entfernen(dienst, std::move(*ordner));
  co_return Antwort::nichts();
}

// No coroutine: it runs to its end in the caller and takes arguments that the caller has already
// wrapped.
Antwort ordner_einladen(dienst::Dienst& dienst, const Argumente& a) {
  auto ordner = a.text("ordner");
  if (!ordner) return Antwort::fehler(ordner.fehler().text());
  auto partner = a.text("partner");
  if (!partner) return Antwort::fehler(partner.fehler().text());
  const auto r = dienst::ordner_einladen(dienst, *ordner, *partner);
  if (const auto* f = std::get_if<OrdnerFehler>(&r)) return abgelehnt(*f);
  return Antwort::nichts();
}

}  // namespace fennik::app
