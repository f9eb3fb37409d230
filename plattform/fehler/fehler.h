#pragma once
// The one error type of the program.
//
// An error is one of three things:
//  - a short German text of our own, alone ("Nachricht zu groß") or with the
//    error that caused it ("Nachricht unlesbar" caused by an I/O error);
//  - an I/O or platform error passed on unchanged, whose kind (`IoArt`) stays
//    visible to every caller up the chain;
//  - an error value of its own type (e.g. a refused file request), which
//    callers recognise with `als<T>()`.
// Errors are cheap to copy: the cause chain is shared.

#include <any>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

namespace fennik {

// Kinds of I/O and platform errors that callers must be able to tell apart.
enum class IoArt : std::uint8_t {
  Dateiende,           // end of file / end of stream before the expected bytes
  NullGeschrieben,     // a write that took no bytes
  Zurueckgesetzt,      // stream reset or stopped by the peer
  VerbindungVerloren,  // connection closed or lost
  Zeitablauf,          // a time limit ran out
  Abgebrochen,         // cancelled by our own side
  NichtGefunden,       // ENOENT
  KeinZugriff,         // EACCES, EPERM, EROFS
  PlatteVoll,          // ENOSPC, EDQUOT
  Vorhanden,           // EEXIST
  Ungueltig,           // EINVAL, bad input to a platform call
  KeinOrdner,          // ENOTDIR: a component of the path is no folder
  Sonst,               // any other platform error
};

std::string_view ioart_name(IoArt art);
// Maps an errno value to its kind.
IoArt ioart_aus_errno(int fehlernummer);

class Fehler {
 public:
  enum class Form : std::uint8_t { Text, Io, Eigen };

  // An own text, optionally with its cause.
  static Fehler text(std::string text);
  static Fehler text(std::string text, Fehler ursache);
  // An I/O or platform error; `detail` says where or what (may be empty),
  // `code` is the platform's own number (errno, library code) or 0.
  static Fehler io(IoArt art, std::string detail = {}, std::int64_t code = 0);
  static Fehler aus_errno(int fehlernummer, std::string detail = {});
  // An error value of an own type, recognised by type with `als<T>()`.
  // `text` describes it for people.
  template <class T>
  static Fehler eigen(T wert, std::string text) {
    Fehler f(Form::Eigen, std::move(text));
    f.eigen_ = std::make_shared<const std::any>(std::move(wert));
    return f;
  }

  Form form() const { return form_; }
  // The own text (Text, Eigen) or the detail of an I/O error.
  const std::string& text() const { return text_; }
  // The cause of a text error, or null.
  const Fehler* ursache() const { return ursache_.get(); }
  // The I/O kind of this error, or of the first I/O error in its cause chain
  // when `tief` is set.
  bool ist_io() const { return form_ == Form::Io; }
  IoArt ioart() const { return io_; }
  bool hat_ioart(IoArt art, bool tief = true) const;
  std::int64_t code() const { return code_; }

  template <class T>
  const T* als() const {
    if (form_ != Form::Eigen || !eigen_) return nullptr;
    return std::any_cast<T>(eigen_.get());
  }

  // The whole chain as one line: "Nachricht unlesbar: Dateiende".
  std::string beschreibung() const;

 private:
  Fehler(Form form, std::string text) : form_(form), text_(std::move(text)) {}

  Form form_;
  IoArt io_ = IoArt::Sonst;
  std::int64_t code_ = 0;
  std::string text_;
  std::shared_ptr<const Fehler> ursache_;
  std::shared_ptr<const std::any> eigen_;
};

}  // namespace fennik
