/*
 * Turns typed events of sending, receiving, pairing and the service into two things: JSON payloads
 * for the page and translated notification texts. The *_nutzlast functions build the payloads by
 * visiting the event's variant, and the text functions fill language templates with names, counts
 * and sizes. Schalenanwendung and FensterMelder pass both on to the shell. Changes of the view
 * take another way: they only raise an atomic flag, and ansicht_melden polls such a flag and sends
 * at most one fresh view per round.
 */
#include "main/ereignisse.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <initializer_list>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "code/endegrund.h"
#include "dienst/ansicht.h"
#include "main/programm.h"
#include "proto/json.h"
#include "schnell/fortschritt.h"

namespace fennik::app {

using proto::json::Schreiber;
using schnell::EmpfangsEreignis;
using schnell::SendeEreignis;

namespace {

// Fills each "{}" of the template with the next value.
std::string fuellen(std::string_view vorlage, std::initializer_list<std::string_view> werte) {
  // Walks the template only, never the inserted values, so a file or device name containing "{}"
  // stays as it is. "{} an {}" with the values "a" and "{}" gives "a an {}". Placeholders beyond
  // the last value remain in the text.
  std::string aus;
  auto w = werte.begin();
  for (std::size_t i = 0; i < vorlage.size(); ++i) {
    if (vorlage.compare(i, 2, "{}") == 0 && w != werte.end()) {
      aus += *w++;
      // Skips the closing brace; the loop's own step skips the opening one.
      ++i;
    } else {
      aus += vorlage[i];
    }
  }
  return aus;
}

// "1 Datei", "4 Dateien" / "1 file", "4 files".
std::string dateien_zaehlen(std::uint64_t n) {
  const bool eins = n == 1;
  return std::to_string(n) + std::string(eins ? sprachtext(texte::DATEI) : sprachtext(texte::DATEIEN));
}

// Opens the event object with its kind.
Schreiber& art_beginnen(Schreiber& w, std::string_view art) { return w.objekt().schluessel("art").text(art); }

}  // namespace

std::string groesse_formatieren(std::uint64_t n) {
  if (n < 1000) return std::to_string(n) + " B";
  double teiler = 1e9;
  const char* einheit = "GB";
  if (n < 1000000) {
    teiler = 1e3;
    einheit = "KB";
  } else if (n < 1000000000) {
    teiler = 1e6;
    einheit = "MB";
  }
  // to_chars: the program's language decides the decimal sign, not LC_NUMERIC.
  char zahl[64];
  // The largest 64-bit number divided by 1e9 needs 13 characters, so the buffer cannot run short
  // and the error code needs no check.
  const auto r = std::to_chars(zahl, zahl + sizeof zahl, static_cast<double>(n) / teiler, std::chars_format::fixed, 1);
  std::string text(zahl, r.ptr);
  if (!ENGLISCH.load(std::memory_order_relaxed))
    for (auto& c : text)
      if (c == '.') c = ',';
  return text + " " + einheit;
}

// Every kind has "art"; what follows depends on the type. Bereit adds nothing, Ende adds its
// reason and a name that may be null, the others add a name. Laeuft and Fertig also carry the
// progress under "f".
std::string sendeereignis_nutzlast(const SendeEreignis& e, std::optional<std::uint64_t> sendung) {
  std::string j;
  Schreiber w(j);
  art_beginnen(w, schnell::sendeereignis_art(e));
  // Left out altogether, not written as null, when the caller has no number.
  if (sendung) w.schluessel("sendung").zahl(*sendung);
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, SendeEreignis::Ende>) {
          w.schluessel("grund").text(code::endegrund_benennen(v.grund));
          w.schluessel("name").text_oder_null(v.name);
        } else if constexpr (!std::is_same_v<T, SendeEreignis::Bereit>) {
          w.schluessel("name").text(v.name);
          if constexpr (std::is_same_v<T, SendeEreignis::Laeuft> || std::is_same_v<T, SendeEreignis::Fertig>)
            schnell::fortschritt_schreiben(w.schluessel("f"), v.f);
          if constexpr (std::is_same_v<T, SendeEreignis::Fertig>) w.schluessel("nicht_lesbar").zahl(v.nicht_lesbar);
        }
      },
      e.wert);
  w.ende();
  return j;
}

// Unlike a send's payload, this one holds no name of the other side; the page has that from the
// answer to empfangen_verbinden.
std::string empfangsereignis_nutzlast(const EmpfangsEreignis& e, std::optional<std::uint64_t> empfang) {
  std::string j;
  Schreiber w(j);
  // Opens the event object with its kind and the receive's number.
  const auto beginnen = [&](std::string_view art) {
    art_beginnen(w, art);
    if (empfang) w.schluessel("empfang").zahl(*empfang);
  };
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, EmpfangsEreignis::Laeuft>) {
          beginnen("laeuft");
          schnell::fortschritt_schreiben(w.schluessel("f"), v.f);
        } else if constexpr (std::is_same_v<T, EmpfangsEreignis::Unterbrochen>) {
          beginnen("unterbrochen");
        } else if constexpr (std::is_same_v<T, EmpfangsEreignis::Fertig>) {
          beginnen("fertig");
          schnell::fortschritt_schreiben(w.schluessel("f"), v.f);
          // Written byte for byte; the shell puts U+FFFD where a path is no UTF-8.
          w.schluessel("ordner").text(v.ordner.string());
          // Separate counts: the total skipped, then the parts due to names and to the sender.
          // empfangstext derives the remainder from the same fields.
          w.schluessel("uebersprungen").zahl(v.uebersprungen);
          w.schluessel("namen").zahl(v.namen);
          w.schluessel("beim_absender").zahl(v.beim_absender);
          w.schluessel("gespeichert").zahl(v.gespeichert);
        } else {
          beginnen("ende");
          w.schluessel("grund").text(code::endegrund_benennen(v.grund));
        }
      },
      e.wert);
  w.ende();
  return j;
}

// The last branch takes whatever is neither Einladung nor Konflikt and reads its name. A new kind
// of Hinweis that has a name would compile and be reported as "entkoppelt", so give it a branch of
// its own.
std::string hinweis_nutzlast(const dienst::Hinweis& h) {
  std::string j;
  Schreiber w(j);
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, dienst::Hinweis::Einladung>) {
          art_beginnen(w, "einladung");
          w.schluessel("von").text(v.von);
          w.schluessel("ordner").text(v.ordner);
        } else if constexpr (std::is_same_v<T, dienst::Hinweis::Konflikt>) {
          art_beginnen(w, "konflikt");
          w.schluessel("ordner").text(v.ordner);
          w.schluessel("pfad").text(v.pfad);
        } else {
          art_beginnen(w, "entkoppelt");
          w.schluessel("name").text(v.name);
        }
      },
      h.art);
  w.ende();
  return j;
}

std::string koppelereignis_nutzlast(const kopplung::KoppelEreignis& e, std::optional<std::uint64_t> versuch) {
  using kopplung::KoppelEreignis;
  // The keys in byte order, as the page has always had them.
  std::string j;
  Schreiber w(j);
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, KoppelEreignis::Ende>) {
          art_beginnen(w, "ende");
          w.schluessel("grund").text(code::endegrund_benennen(v.grund));
        } else {
          // Frage and Fertig have the same shape and differ only in "art".
          art_beginnen(w, std::is_same_v<T, KoppelEreignis::Frage> ? "frage" : "fertig");
          w.schluessel("name").text(v.name);
        }
      },
      e.wert);
  // Comes last because "versuch" sorts after "art", "grund" and "name".
  if (versuch) w.schluessel("versuch").zahl(*versuch);
  w.ende();
  return j;
}

std::optional<std::pair<std::string, std::string>> koppelnachricht(const kopplung::KoppelEreignis& e,
                                                                   std::optional<bool> sichtbar, bool englisch) {
  const auto* frage = e.als<kopplung::KoppelEreignis::Frage>();
  // Only a question is announced, and only when the window is known to be hidden. An empty
  // sichtbar means unknown and gives no notification, just like a visible window.
  if (!frage || !sichtbar || *sichtbar) return std::nullopt;
  return std::pair{std::string(sprachtext(texte::KOPPELN_FRAGE_TITEL, englisch)),
                   fuellen(sprachtext(texte::KOPPELN_FRAGE, englisch), {frage->name})};
}

std::string sendetext(const SendeEreignis::Fertig& f) {
  const std::string groesse = groesse_formatieren(f.f.fertig);
  std::string text;
  // Equal counts choose the template for a complete send, which names one number of files.
  // Otherwise both are named: 3 of 4 files fill in "3" and then "4 Dateien", as only the total
  // carries the noun.
  if (f.f.dateien_fertig == f.f.dateien_gesamt) {
    text = fuellen(sprachtext(texte::GESENDET_ALLE),
                   {f.name, dateien_zaehlen(f.f.dateien_fertig), groesse});
  } else {
    text = fuellen(sprachtext(texte::GESENDET_TEIL),
                   {f.name, std::to_string(f.f.dateien_fertig), dateien_zaehlen(f.f.dateien_gesamt), groesse});
  }
  if (f.nicht_lesbar > 0)
    text += fuellen(sprachtext(texte::NICHT_LESBAR), {dateien_zaehlen(f.nicht_lesbar)});
  return text;
}

std::string empfangstext(std::string_view absender, const EmpfangsEreignis::Fertig& f) {
  const std::string da = dateien_zaehlen(f.f.dateien_fertig);
  // The size comes from gespeichert, not from the progress in f.f.
  const std::string groesse = groesse_formatieren(f.gespeichert);
  // Only exactly 1 takes the singular sentence; 0 goes with the plural.
  const auto vorlage = f.f.dateien_fertig == 1 ? sprachtext(texte::EMPFANGEN_EINE)
                                               : sprachtext(texte::EMPFANGEN_MEHRERE);
  std::string text = fuellen(vorlage, {da, groesse, absender});
  if (f.uebersprungen == 0) return text;
  // What neither names nor the sender explain is put down to this computer: 5 skipped with 2 and 1
  // leave 2. The std::min keeps the unsigned subtraction from wrapping to a huge number when the
  // two parts add up to more than the total.
  const std::uint32_t sonst = f.uebersprungen - std::min(f.uebersprungen, f.namen + f.beim_absender);
  std::string gruende;
  // Appends one reason and skips zero counts, so the list has no empty entries and commas stand
  // only between reasons.
  auto grund = [&](std::uint32_t n, std::string_view vorlage) {
    if (n == 0) return;
    if (!gruende.empty()) gruende += ", ";
    gruende += fuellen(vorlage, {std::to_string(n)});
  };
  grund(f.namen, sprachtext(texte::UEBERSPRUNGEN_NAMEN));
  grund(f.beim_absender, sprachtext(texte::UEBERSPRUNGEN_ABSENDER));
  grund(sonst, sprachtext(texte::UEBERSPRUNGEN_HIER));
  return text + fuellen(sprachtext(texte::UEBERSPRUNGEN),
                        {dateien_zaehlen(f.uebersprungen), gruende});
}

// Each event reaches the page, but only two also raise a notification: someone entered the code,
// and the send is finished.
void Schalenanwendung::senden_melden(std::uint64_t sendung, SendeEreignis e) {
  if (const auto* s = e.als<SendeEreignis::Schaut>()) {
    schale_.benachrichtigen(std::string(sprachtext(texte::CODE_EINGEGEBEN_TITEL)),
                            fuellen(sprachtext(texte::CODE_EINGEGEBEN),
                                    {s->name}));
  } else if (const auto* f = e.als<SendeEreignis::Fertig>()) {
    schale_.benachrichtigen(std::string(sprachtext(texte::GESENDET_TITEL)), sendetext(*f));
  }
  schale_.ereignis_senden("senden", sendeereignis_nutzlast(e, sendung));
}

// Only a finished receive raises a notification. The sender's name is used for that text alone and
// does not enter the payload.
void Schalenanwendung::empfangen_melden(std::uint64_t empfang, const std::string& absender, EmpfangsEreignis e) {
  if (const auto* f = e.als<EmpfangsEreignis::Fertig>()) {
    schale_.benachrichtigen(std::string(sprachtext(texte::EMPFANGEN_TITEL)), empfangstext(absender, *f));
  }
  schale_.ereignis_senden("empfangen", empfangsereignis_nutzlast(e, empfang));
}

void Schalenanwendung::koppeln_melden(std::uint64_t versuch, kopplung::KoppelEreignis e) {
  schale_.ereignis_senden("koppeln", koppelereignis_nutzlast(e, versuch));
  // Visibility is asked afresh for each event, so a window hidden since the last one is taken into
  // account.
  if (auto n = koppelnachricht(e, schale_.fenster_sichtbar()))
    schale_.benachrichtigen(std::move(n->first), std::move(n->second));
}

// Does no building or sending itself, so it is cheap to call often; several changes before the
// flag is next read count as one.
void FensterMelder::aenderung_melden() { ansicht_geaendert_->exchange(true); }

// Handles a notice in three steps: a notification in the program's language, the event "hinweis"
// for the page, and the mark that the view has changed.
void FensterMelder::hinweis_melden(dienst::Hinweis h) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, dienst::Hinweis::Einladung>) {
          schale_.benachrichtigen(
              std::string(sprachtext(texte::EINLADUNG_TITEL)),
              fuellen(sprachtext(texte::EINLADUNG),
                      {v.von, v.ordner}));
        } else if constexpr (std::is_same_v<T, dienst::Hinweis::Konflikt>) {
          schale_.benachrichtigen(
              std::string(sprachtext(texte::KONFLIKT_TITEL)),
              fuellen(sprachtext(texte::KONFLIKT),
                      {v.pfad, v.ordner}));
        } else {
          schale_.benachrichtigen(
              std::string(sprachtext(texte::ENTKOPPELT_TITEL)),
              fuellen(sprachtext(texte::ENTKOPPELT),
                      {v.name}));
        }
      },
      h.art);
  schale_.ereignis_senden("hinweis", hinweis_nutzlast(h));
  ansicht_geaendert_->exchange(true);
}

// One round of the view: returns false without building anything when no change was marked, else
// sends one view and returns true.
bool ansicht_runde(std::atomic<bool>& geaendert, const std::function<std::string()>& bauen,
                   const std::function<void(std::string)>& senden) {
  // Cleared before the build: a change during it brings one more round.
  if (!geaendert.exchange(false)) return false;
  senden(bauen());
  return true;
}

// Runs in an endless loop without an exit of its own; a cancelled wait leaves it as an exception,
// which is how use_awaitable reports errors. It and its lambdas hold p by reference, so p must
// outlive the task.
asio::awaitable<void> ansicht_melden(Programm& p) {
  asio::steady_timer uhr(co_await asio::this_coro::executor);
  const auto bauen = [&p] { return dienst::ansicht_json(dienst::ansicht_bauen(*p.zustand->betrieb)); };
  const auto senden = [&p](std::string json) { p.schale.ereignis_senden("ansicht", std::move(json)); };
  for (;;) {
    // The pause bounds the rate: ten changes within 350 ms lead to one view, and a single change
    // waits about that long at most before its round begins.
    uhr.expires_after(std::chrono::milliseconds(350));
    co_await uhr.async_wait(asio::use_awaitable);
    ansicht_runde(*p.ansicht_geaendert, bauen, senden);
  }
}

}  // namespace fennik::app
