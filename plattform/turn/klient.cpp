/*
 * Turns the owner's calls, the server's datagrams and the clock into queued bytes and queued
 * events. Requests leave through `anfrage_senden`, which files them in `offen_` under their
 * transaction id. `empfangen` matches an answer to that entry, and `antwort` passes it to `erfolg`
 * or `fehlschlag`; `takt` repeats unanswered requests and gives the exhausted ones to
 * `zeitablauf`. These handlers change `zustand_`, the due times and the permissions, from which
 * `takt` and `naechste_frist` derive what comes next. Nothing here sends by itself: bytes wait in
 * `ausgang_` and events in `ereignisse_` until the owner takes them.
 */
#include "plattform/turn/klient.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include <gnutls/crypto.h>

// g++ 12 takes the inactive members of the event variant for uninitialised
// when the event list grows; a known false alarm.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace fennik::plattform::turn {

namespace {

using namespace std::chrono_literals;

constexpr std::uint8_t UDP = 17;
// Fresh nonces in a row before the server counts as broken.
constexpr int MAX_NONCE_RUNDEN = 3;

// The id is what ties an answer to its entry in `offen_`. A request built anew gets a new id, so
// late answers to the old one find nothing.
Transaktion neue_transaktion() {
  Transaktion t{};
  gnutls_rnd(GNUTLS_RND_NONCE, t.data(), t.size());
  return t;
}

// A v4 address seen through a dual-stack socket is the v4 address itself.
asio::ip::address schlicht(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

// RFC 8489: realm and nonce have fewer than 128 characters and at most 763 bytes.
bool kurzer_text(const std::optional<std::string>& s) {
  if (!s || s->size() > 763) return false;
  std::size_t zeichen = 0;
  // Skips UTF-8 continuation bytes (10xxxxxx), so "ü" (C3 BC) counts once: 100 of them are 200
  // bytes but 100 characters and pass. An empty text passes too; a missing one has already failed.
  for (unsigned char c : *s) zeichen += (c & 0xC0) != 0x80;
  return zeichen < 128;
}

// Loopback belongs to this computer: only a server that runs here may hand
// it out as a relay or relay from it.
bool fremdes_loopback(const asio::ip::address& a, const asio::ip::udp::endpoint& server) {
  return a.is_loopback() && !schlicht(server.address()).is_loopback();
}

// An address no relay can honestly have.
bool relay_unbrauchbar(const asio::ip::udp::endpoint& relay, const asio::ip::udp::endpoint& server) {
  auto a = schlicht(relay.address());
  if (relay.port() == 0 || a.is_unspecified() || a.is_multicast() || fremdes_loopback(a, server)) return true;
  // Both sides are unmapped first, or the server's v4 address seen through a dual-stack socket
  // would not compare equal to the same address given as plain v4.
  if (asio::ip::udp::endpoint(a, relay.port()) == asio::ip::udp::endpoint(schlicht(server.address()), server.port()))
    return true;
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    return b[0] == 0 || (b[0] == 169 && b[1] == 254) || a.to_v4() == asio::ip::address_v4::broadcast();
  }
  return a.to_v6().is_link_local();
}

// No datagram comes honestly from there.
bool peer_unbrauchbar(const asio::ip::udp::endpoint& peer, const asio::ip::udp::endpoint& server) {
  auto a = schlicht(peer.address());
  return peer.port() == 0 || a.is_unspecified() || a.is_multicast() || fremdes_loopback(a, server);
}

// Leaves a minute before the expiry, or half the lifetime if that is shorter: 600 s are refreshed
// after 540 s, 90 s after 45 s.
std::chrono::seconds auffrischen_nach(std::chrono::seconds lebensdauer) {
  return lebensdauer - std::min<std::chrono::seconds>(60s, lebensdauer / 2);
}

// Code 0 stands for an answer without a readable ERROR-CODE. `was` becomes the outer text, the
// server's code and reason the cause inside it.
Fehler serverfehler(const char* was, const Gelesen& g) {
  auto fc = g.fehlercode();
  int code = fc ? fc->first : 0;
  std::string grund = fc ? std::to_string(code) + " " + fc->second : "ohne Fehlercode";
  return Fehler::text(was, Fehler::io(IoArt::Sonst, grund, code));
}

}  // namespace

Klient::Klient(KlientEinstellungen einstellungen) : e_(std::move(einstellungen)) {}

// `takt` also comes through here when a pause is over. In `Zuteilen` and `Zugeteilt` the call does
// nothing, so no second Allocate can run beside the first; `Abgelehnt` is not left this way
// either.
void Klient::starten(Zeit jetzt) {
  if (zustand_ != Zustand::Ruhend && zustand_ != Zustand::Pause) return;
  zustand_ = Zustand::Zuteilen;
  anfrage_senden(Art::Allocate, jetzt);
}

void Klient::beenden(Zeit jetzt) {
  bool hatte = zustand_ == Zustand::Zugeteilt;
  // Cleared before the release is queued below, so that the release is the one request left
  // waiting. Answers to the others now find no entry and are dropped.
  offen_.clear();
  erlaubnisse_.clear();
  relay_.reset();
  refresh_unterwegs_ = false;
  if (zustand_ != Zustand::Abgelehnt) zustand_ = Zustand::Ruhend;
  if (hatte) anfrage_senden(Art::Freigabe, jetzt);
}

void Klient::erlauben(const asio::ip::address& peer, Zeit jetzt) {
  auto [it, neu] = erlaubnisse_.try_emplace(schlicht(peer));
  if (!neu) return;
  it->second.faellig = jetzt;
  if (zustand_ == Zustand::Zugeteilt) erlaubnisse_faellig(jetzt);
}

void Klient::anfrage_senden(Art art, Zeit jetzt, asio::ip::address peer) {
  Nachricht n;
  // Must be set before attributes are added: `anhaengen_adresse` mixes the id into the peer
  // address.
  n.transaktion = neue_transaktion();
  switch (art) {
    case Art::Allocate: {
      n.methode = methode::ALLOCATE;
      const std::uint8_t transport[4] = {UDP, 0, 0, 0};
      n.anhaengen(attribut::REQUESTED_TRANSPORT, transport);
      n.anhaengen_u32(attribut::LIFETIME, static_cast<std::uint32_t>(e_.lebensdauer.count()));
      break;
    }
    case Art::Refresh:
      n.methode = methode::REFRESH;
      n.anhaengen_u32(attribut::LIFETIME, static_cast<std::uint32_t>(e_.lebensdauer.count()));
      break;
    case Art::Freigabe:
    case Art::Loeschen:
      n.methode = methode::REFRESH;
      n.anhaengen_u32(attribut::LIFETIME, 0);
      break;
    case Art::Erlaubnis:
      n.methode = methode::CREATE_PERMISSION;
      // A permission holds for the IP alone, so the port is left at 0.
      n.anhaengen_adresse(attribut::XOR_PEER_ADDRESS, asio::ip::udp::endpoint(peer, 0));
      break;
  }
  Anfrage a;
  a.art = art;
  a.peer = peer;
  // Remembers whether this request carried the key, since `hat_schluessel_` may change before the
  // answer comes. `empfangen` then knows whether to demand integrity, and `antwort` tells the
  // first 401 from a real refusal.
  a.beglaubigt = hat_schluessel_;
  if (hat_schluessel_) {
    n.anhaengen(attribut::USERNAME, e_.zugang.benutzer);
    n.anhaengen(attribut::REALM, realm_);
    n.anhaengen(attribut::NONCE, nonce_);
    a.bytes = kodieren(n, schluessel_, true);
  } else {
    a.bytes = kodieren(n, {}, true);
  }
  a.gesendet = 1;
  a.warten = e_.rto;
  a.naechste = jetzt + e_.rto;
  // A copy goes out and the original stays in `offen_`, so repeats are byte for byte the same,
  // with the same id. The copy has to be made before `a` is moved away.
  ausgang_.push_back(a.bytes);
  offen_.emplace(n.transaktion, std::move(a));
}

std::optional<Klient::Daten> Klient::empfangen(std::span<const std::uint8_t> datagramm, Zeit jetzt) {
  auto g = lesen(datagramm);
  if (!g) return std::nullopt;
  if (g->klasse == Klasse::Hinweis) {
    if (g->methode != methode::DATA || zustand_ != Zustand::Zugeteilt) return std::nullopt;
    if (g->unbekanntes_pflichtattribut()) return std::nullopt;
    auto von = g->adresse(attribut::XOR_PEER_ADDRESS);
    const auto* daten = g->finden(attribut::DATA);
    // The address is the server's word for who sent the data, so it is checked like one from the
    // wire before the owner sees it.
    if (!von || !daten || peer_unbrauchbar(*von, e_.server)) return std::nullopt;
    return Daten{*von, daten->wert};
  }
  if (g->klasse == Klasse::Anfrage) return std::nullopt;
  auto it = offen_.find(g->transaktion);
  if (it == offen_.end()) return std::nullopt;  // late copy of an answered one
  // A success can only be believed with our key on it; one to a request
  // sent before we had the key is nobody's (the server answers those 401).
  if (g->klasse == Klasse::Erfolg && !it->second.beglaubigt) return std::nullopt;
  if (it->second.beglaubigt) {
    // An answer to a request with our key must carry it too; only the
    // refusals that bring a new nonce may come without.
    bool ok = integritaet_pruefen(datagramm, *g, schluessel_);
    auto fc = g->fehlercode();
    // Excuses only a missing MESSAGE-INTEGRITY. One that is present but does not match our key is
    // dropped, even on a 401 or 438, and the request stays open for a proper answer.
    bool darf_ohne = g->klasse == Klasse::Fehler && !g->integritaet_bei && fc &&
                     (fc->first == 400 || fc->first == 401 || fc->first == 438);
    if (!ok && !darf_ohne) return std::nullopt;
  }
  // Taken out before it is handled, because the handlers add to `offen_` and may clear it; `it`
  // would not survive that.
  Anfrage a = std::move(it->second);
  offen_.erase(it);
  if (auto typ = g->unbekanntes_pflichtattribut()) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%04X", *typ);
    fehlschlag(a, Fehler::text("TURN-Antwort mit unbekanntem Pflichtattribut", Fehler::text(hex)), jetzt);
    return std::nullopt;
  }
  antwort(*g, datagramm, std::move(a), jetzt);
  return std::nullopt;
}

void Klient::antwort(const Gelesen& g, std::span<const std::uint8_t>, Anfrage a, Zeit jetzt) {
  if (g.klasse == Klasse::Erfolg) {
    nonce_runden_ = 0;
    erfolg(g, a, jetzt);
    return;
  }
  auto fc = g.fehlercode();
  int code = fc ? fc->first : 0;
  // Stands before the code checks, so that a 401 to the release cannot put a client that has
  // already stopped into `Abgelehnt`. A refused release is not asked again.
  if (a.art == Art::Freigabe) return;

  if (code == 401 && !a.beglaubigt) {
    auto realm = g.text(attribut::REALM);
    auto nonce = g.text(attribut::NONCE);
    if (!realm || !nonce) return fehlschlag(a, serverfehler("TURN-Antwort unvollständig", g), jetzt);
    if (!kurzer_text(realm) || !kurzer_text(nonce))
      return fehlschlag(a, serverfehler("TURN-Realm oder -Nonce zu lang", g), jetzt);
    realm_ = *realm;
    nonce_ = *nonce;
    schluessel_ = langzeitschluessel(e_.zugang.benutzer, realm_, e_.zugang.passwort);
    hat_schluessel_ = true;
    // Repeats the same kind of request for the same peer, now with credentials and a new id. A
    // further 401 then has `beglaubigt` set and falls through to the final refusal below.
    return anfrage_senden(a.art, jetzt, a.peer);
  }
  if (code == 438) {
    auto nonce = g.text(attribut::NONCE);
    auto realm = g.text(attribut::REALM);
    // The counter rises only if the texts pass the checks before it. Three 438 in a row lead to a
    // new request each; the fourth makes it 4 > 3 and fails. Success of any request sets it back
    // to 0.
    if (!nonce || !kurzer_text(nonce) || (realm && !kurzer_text(realm)) || ++nonce_runden_ > MAX_NONCE_RUNDEN)
      return fehlschlag(a, serverfehler("TURN-Server gibt keine gültige Nonce", g), jetzt);
    nonce_ = *nonce;
    // The realm is part of the key, so a new realm needs a new key; a new nonce alone does not.
    if (realm) {
      realm_ = *realm;
      schluessel_ = langzeitschluessel(e_.zugang.benutzer, realm_, e_.zugang.passwort);
    }
    return anfrage_senden(a.art, jetzt, a.peer);
  }
  if (code == 401) {
    // Our key was refused: asking again would be refused again.
    zustand_ = Zustand::Abgelehnt;
    relay_.reset();
    offen_.clear();
    ereignisse_.push_back(Verloren{Fehler::text(
        "TURN-Zugang abgelehnt", Fehler::io(IoArt::KeinZugriff, fc ? "401 " + fc->second : "401", 401))});
    return;
  }
  // `geloescht_` allows this once until an Allocate succeeds. A second 437 therefore ends in a
  // pause instead of an endless change between deleting and allocating.
  if (code == 437 && a.art == Art::Allocate && !geloescht_) {
    // The server still holds an allocation of this socket (ours from before):
    // give it back, then allocate anew.
    geloescht_ = true;
    return anfrage_senden(Art::Loeschen, jetzt);
  }
  // The server no longer knows the allocation, so waiting for `ablauf_` would gain nothing: a new
  // one is requested at once.
  if (code == 437 && a.art == Art::Refresh) return verloren(serverfehler("TURN-Zuteilung verloren", g), jetzt);
  fehlschlag(a, serverfehler(a.art == Art::Erlaubnis ? "TURN-Erlaubnis abgelehnt" : "TURN-Anfrage abgelehnt", g),
             jetzt);
}

void Klient::erfolg(const Gelesen& g, const Anfrage& a, Zeit jetzt) {
  switch (a.art) {
    case Art::Allocate: {
      auto relay = g.adresse(attribut::XOR_RELAYED_ADDRESS);
      auto lebensdauer = g.u32(attribut::LIFETIME);
      // Without a lifetime above zero neither expiry nor refresh could be scheduled.
      // XOR-MAPPED-ADDRESS may be missing; the event then carries an empty endpoint.
      if (!relay || !lebensdauer || *lebensdauer == 0)
        return fehlschlag(a, Fehler::text("TURN-Antwort unvollständig"), jetzt);
      if (relay_unbrauchbar(*relay, e_.server))
        return fehlschlag(a, Fehler::text("TURN-Server gibt unbrauchbare Relay-Adresse", Fehler::text(relay->address().to_string())), jetzt);
      geloescht_ = false;
      zustand_ = Zustand::Zugeteilt;
      relay_ = *relay;
      abgebildet_ = g.adresse(attribut::XOR_MAPPED_ADDRESS);
      std::chrono::seconds l(*lebensdauer);
      ablauf_ = jetzt + l;
      auffrischen_ = jetzt + auffrischen_nach(l);
      refresh_unterwegs_ = false;
      ereignisse_.push_back(Zugeteilt{*relay_, abgebildet_.value_or(asio::ip::udp::endpoint{}), l});
      // A new allocation starts without permissions on the server, so the known peers are all
      // marked due and requested again right away.
      for (auto& [ip, e] : erlaubnisse_) {
        e.faellig = jetzt;
        e.unterwegs = false;
      }
      erlaubnisse_faellig(jetzt);
      return;
    }
    case Art::Refresh: {
      refresh_unterwegs_ = false;
      auto lebensdauer = g.u32(attribut::LIFETIME);
      // The times move only on a usable lifetime; otherwise the old `ablauf_` stays in force.
      if (zustand_ != Zustand::Zugeteilt || !lebensdauer || *lebensdauer == 0) return;
      std::chrono::seconds l(*lebensdauer);
      ablauf_ = jetzt + l;
      auffrischen_ = jetzt + auffrischen_nach(l);
      return;
    }
    case Art::Loeschen:
      if (zustand_ == Zustand::Zuteilen) anfrage_senden(Art::Allocate, jetzt);
      return;
    case Art::Freigabe:
      return;
    case Art::Erlaubnis: {
      auto it = erlaubnisse_.find(a.peer);
      if (it == erlaubnisse_.end()) return;
      it->second.unterwegs = false;
      it->second.faellig = jetzt + e_.erlaubnis_auffrischen;
      return;
    }
  }
}

// Handles requests the server answered but did not grant, or whose answer was unusable. Only a
// failed Allocate costs the client its state; the other kinds leave the allocation as it is.
void Klient::fehlschlag(const Anfrage& a, Fehler grund, Zeit jetzt) {
  switch (a.art) {
    case Art::Allocate:
      return pause(std::move(grund), jetzt);
    case Art::Loeschen:
      // The old allocation could not be given back; try to allocate anyway.
      if (zustand_ == Zustand::Zuteilen) anfrage_senden(Art::Allocate, jetzt);
      return;
    case Art::Refresh:
      // Tried again soon; the expiry ends it if the server keeps refusing.
      refresh_unterwegs_ = false;
      // Waits a quarter of the time left, but at least one RTO: with 60 s left the next try comes
      // after 15 s, with 45 s left after 11.25 s.
      auffrischen_ = jetzt + std::max<std::chrono::milliseconds>(e_.rto, std::chrono::duration_cast<std::chrono::milliseconds>(ablauf_ - jetzt) / 4);
      return;
    case Art::Erlaubnis:
      // Forgotten, so it is not renewed any more; the owner must call `erlauben` again to retry.
      erlaubnisse_.erase(a.peer);
      ereignisse_.push_back(ErlaubnisAbgelehnt{a.peer, std::move(grund)});
      return;
    case Art::Freigabe:
      return;
  }
}

// Unlike a refusal, silence may just be packet loss. Refresh and permission become due now, and
// since `takt` checks due times after calling this, they go out again in the same call.
void Klient::zeitablauf(const Anfrage& a, Zeit jetzt) {
  switch (a.art) {
    case Art::Allocate:
    case Art::Loeschen:
      if (zustand_ == Zustand::Zuteilen)
        pause(Fehler::text("TURN-Server antwortet nicht", Fehler::io(IoArt::Zeitablauf)), jetzt);
      return;
    case Art::Refresh:
      refresh_unterwegs_ = false;
      auffrischen_ = jetzt;
      return;
    case Art::Erlaubnis:
      if (auto it = erlaubnisse_.find(a.peer); it != erlaubnisse_.end()) {
        it->second.unterwegs = false;
        it->second.faellig = jetzt;
      }
      return;
    case Art::Freigabe:
      return;
  }
}

void Klient::verloren(Fehler grund, Zeit jetzt) {
  relay_.reset();
  refresh_unterwegs_ = false;
  // A release still under way belongs to an earlier allocation and goes on. This has to come
  // before the new Allocate, which would otherwise be erased with the rest.
  std::erase_if(offen_, [](const auto& p) { return p.second.art != Art::Freigabe; });
  for (auto& [ip, e] : erlaubnisse_) e.unterwegs = false;
  ereignisse_.push_back(Verloren{std::move(grund)});
  zustand_ = Zustand::Zuteilen;
  anfrage_senden(Art::Allocate, jetzt);
}

// Unlike `verloren`, it does not ask again at once: `takt` starts the next attempt when
// `neuversuch_` is reached. Permissions are kept for that attempt.
void Klient::pause(Fehler grund, Zeit jetzt) {
  relay_.reset();
  zustand_ = Zustand::Pause;
  neuversuch_ = jetzt + e_.neuversuch;
  std::erase_if(offen_, [](const auto& p) { return p.second.art != Art::Freigabe; });
  ereignisse_.push_back(Verloren{std::move(grund)});
}

// `unterwegs` keeps a peer to one open request, which the answer or the timeout ends.
// `anfrage_senden` does not touch `erlaubnisse_`, so the loop may call it.
void Klient::erlaubnisse_faellig(Zeit jetzt) {
  for (auto& [ip, e] : erlaubnisse_) {
    if (e.unterwegs || e.faellig > jetzt) continue;
    e.unterwegs = true;
    anfrage_senden(Art::Erlaubnis, jetzt, ip);
  }
}

void Klient::takt(Zeit jetzt) {
  std::vector<Anfrage> abgelaufen;
  for (auto it = offen_.begin(); it != offen_.end();) {
    Anfrage& a = it->second;
    if (a.naechste > jetzt) {
      ++it;
    } else if (a.gesendet < e_.sendungen) {
      ausgang_.push_back(a.bytes);
      ++a.gesendet;
      a.warten *= 2;
      // With an RTO of 500 ms and 7 sends, the sends fall at 0, 0.5, 1.5, 3.5, 7.5, 15.5 and 31.5
      // s. The last wait is 16 × 500 ms, so the request ends at 39.5 s.
      a.naechste = jetzt + (a.gesendet < e_.sendungen ? a.warten : e_.rto * e_.letzte_wartezeit);
      ++it;
    } else {
      abgelaufen.push_back(std::move(a));
      it = offen_.erase(it);
    }
  }
  // Only after the loop, because `zeitablauf` may erase from `offen_` or add to it, which would
  // upset the running iterator.
  for (const auto& a : abgelaufen) zeitablauf(a, jetzt);

  if (zustand_ == Zustand::Zugeteilt) {
    if (jetzt >= ablauf_) {
      verloren(Fehler::text("TURN-Zuteilung abgelaufen"), jetzt);
    } else {
      if (!refresh_unterwegs_ && jetzt >= auffrischen_) {
        refresh_unterwegs_ = true;
        anfrage_senden(Art::Refresh, jetzt);
      }
      erlaubnisse_faellig(jetzt);
    }
  } else if (zustand_ == Zustand::Pause && jetzt >= neuversuch_) {
    starten(jetzt);
  }
}

std::optional<Zeit> Klient::naechste_frist() const {
  std::optional<Zeit> f;
  auto nehmen = [&f](Zeit t) { f = f ? std::min(*f, t) : t; };
  for (const auto& [t, a] : offen_) nehmen(a.naechste);
  if (zustand_ == Zustand::Zugeteilt) {
    nehmen(ablauf_);
    // While a Refresh or permission request is open, its own due time lies in the past and would
    // wake the owner without pause; the open request's next send counts instead.
    if (!refresh_unterwegs_) nehmen(auffrischen_);
    for (const auto& [ip, e] : erlaubnisse_)
      if (!e.unterwegs) nehmen(e.faellig);
  } else if (zustand_ == Zustand::Pause) {
    nehmen(neuversuch_);
  }
  return f;
}

bool Klient::einpacken(const asio::ip::udp::endpoint& an, std::span<const std::uint8_t> nutzlast,
                       std::vector<std::uint8_t>& ziel) {
  if (zustand_ != Zustand::Zugeteilt) return false;
  // Indications need no unguessable id: a counter spares the random source.
  ++zaehler_;
  Transaktion t{};
  // The counter fills the last eight bytes, highest first: 258 puts 1 and 2 into bytes 10 and 11.
  for (int i = 0; i < 8; ++i) t[4 + i] = static_cast<std::uint8_t>(zaehler_ >> (56 - 8 * i));
  send_hinweis_schreiben(asio::ip::udp::endpoint(schlicht(an.address()), an.port()), nutzlast, t, ziel);
  return true;
}

// Taking leaves the queue empty, so nothing is handed out twice, and the order of queueing is
// kept.
std::vector<std::vector<std::uint8_t>> Klient::ausgang_nehmen() { return std::exchange(ausgang_, {}); }
std::vector<Klient::Ereignis> Klient::ereignisse_nehmen() { return std::exchange(ereignisse_, {}); }

}  // namespace fennik::plattform::turn
