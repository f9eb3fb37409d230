/*
 * Builds errors as links of a chain and reads that chain from the outermost link inwards. A text
 * error may be given a cause, while an I/O error records a kind and a number instead and so ends
 * its chain. System error numbers come in through aus_errno, which sorts them into kinds that
 * hat_ioart can test later.
 */
#include "plattform/fehler/fehler.h"

#include <cerrno>

namespace fennik {

std::string_view ioart_name(IoArt art) {
  switch (art) {
    case IoArt::Dateiende: return "Dateiende";
    case IoArt::NullGeschrieben: return "nichts geschrieben";
    case IoArt::Zurueckgesetzt: return "vom Gegenüber zurückgesetzt";
    case IoArt::VerbindungVerloren: return "Verbindung verloren";
    case IoArt::Zeitablauf: return "Zeit abgelaufen";
    case IoArt::Abgebrochen: return "abgebrochen";
    case IoArt::NichtGefunden: return "nicht gefunden";
    case IoArt::KeinZugriff: return "kein Zugriff";
    case IoArt::PlatteVoll: return "kein Platz mehr";
    case IoArt::Vorhanden: return "schon vorhanden";
    case IoArt::Ungueltig: return "ungültig";
    case IoArt::KeinOrdner: return "kein Ordner";
    case IoArt::Sonst: return "Systemfehler";
  }
  // Reached only when a number cast to IoArt matches none of its enumerators.
  return "Systemfehler";
}

IoArt ioart_aus_errno(int e) {
  switch (e) {
    case ENOENT: return IoArt::NichtGefunden;
    case ENOTDIR: return IoArt::KeinOrdner;
    case EACCES: case EPERM: case EROFS: return IoArt::KeinZugriff;
    case ENOSPC: case EDQUOT: return IoArt::PlatteVoll;
    // POSIX allows either number for a directory that is not empty, so both give one kind.
    case EEXIST: case ENOTEMPTY: return IoArt::Vorhanden;
    case EINVAL: case ENAMETOOLONG: return IoArt::Ungueltig;
    case ETIMEDOUT: return IoArt::Zeitablauf;
    case ECONNRESET: case EPIPE: return IoArt::Zurueckgesetzt;
    case ECONNABORTED: case ENOTCONN: return IoArt::VerbindungVerloren;
    case ECANCELED: return IoArt::Abgebrochen;
    // 0 lands here too; aus_errno still keeps the number itself in code_.
    default: return IoArt::Sonst;
  }
}

Fehler Fehler::text(std::string text) { return Fehler(Form::Text, std::move(text)); }

Fehler Fehler::text(std::string text, Fehler ursache) {
  Fehler f(Form::Text, std::move(text));
  // Const because copies of the error share this one object.
  f.ursache_ = std::make_shared<const Fehler>(std::move(ursache));
  return f;
}

Fehler Fehler::io(IoArt art, std::string detail, std::int64_t code) {
  Fehler f(Form::Io, std::move(detail));
  f.io_ = art;
  f.code_ = code;
  return f;
}

Fehler Fehler::aus_errno(int fehlernummer, std::string detail) {
  return io(ioart_aus_errno(fehlernummer), std::move(detail), fehlernummer);
}

bool Fehler::hat_ioart(IoArt art, bool tief) const {
  // Without `tief` the loop ends after this error: a text caused by a Zeitablauf error matches
  // Zeitablauf only with `tief` set.
  for (const Fehler* f = this; f; f = tief ? f->ursache() : nullptr) {
    if (f->form_ == Form::Io) return f->io_ == art;
  }
  return false;
}

std::string Fehler::beschreibung() const {
  std::string aus;
  for (const Fehler* f = this; f; f = f->ursache()) {
    if (!aus.empty()) aus += ": ";
    // A text "A" caused by io(Ungueltig, "b") reads "A: ungültig (b)"; with no detail the brackets
    // are left out.
    if (f->form_ == Form::Io) {
      aus += ioart_name(f->io_);
      if (!f->text_.empty()) {
        aus += " (";
        aus += f->text_;
        aus += ")";
      }
    } else {
      aus += f->text_;
    }
  }
  return aus;
}

}  // namespace fennik
