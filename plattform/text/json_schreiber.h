#pragma once
// The one JSON writer of the program, byte for byte ours: only the quotation
// mark, the backslash and characters below 32 are escaped (\b \t \n \f \r,
// else \u00xx in lower-case hex); everything else, "/" and bytes from 127 up
// included, goes out as is.  Integers in full, other numbers as "%.17g"
// would write them in the C locale (so they read back to the same double).
// It sits in the lowest layer so that the shell's envelopes and every format
// above (wire messages, settings, state files, what the page gets) share it.

#include <concepts>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

namespace fennik::plattform::json {

// Appends `s` as a JSON string (with its quotation marks) to `aus`.
void text_schreiben(std::string& aus, std::string_view s);
// `s` as a JSON string on its own (an answer that is one text).
inline std::string text_json(std::string_view s) {
  std::string aus;
  text_schreiben(aus, s);
  return aus;
}

// Appends the decimal form of an integer.
void zahl_schreiben(std::string& aus, std::uint64_t n);
void zahl_schreiben(std::string& aus, std::int64_t n);
// A finite double as "%.17g" in the C locale; anything else throws
// std::domain_error (JSON has no form for it).
void zahl_schreiben(std::string& aus, double z);
// Every other integer type (uint32_t, int, long long, ...), without ambiguity.
template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, std::uint64_t> && !std::same_as<T, std::int64_t>)
void zahl_schreiben(std::string& aus, T n) {
  if constexpr (std::is_signed_v<T>)
    zahl_schreiben(aus, static_cast<std::int64_t>(n));
  else
    zahl_schreiben(aus, static_cast<std::uint64_t>(n));
}

// Writes one JSON value, containers and all, into `aus` with the forms of
// text_schreiben and zahl_schreiben; the one writer of every format whose
// bytes are fixed (wire messages, settings, state files, what the page gets).
// Compact by default.  Eingerueckt lays it out for files people may open:
// each member and element on a line of its own, two spaces an indent level,
// ": " after a key, an empty container as [] or {}.  The caller keeps the
// nesting right; more than 64 open containers are refused.
class Schreiber {
 public:
  enum class Form : std::uint8_t { Kompakt, Eingerueckt };

  explicit Schreiber(std::string& aus, Form form = Form::Kompakt)
      : aus_(aus), eingerueckt_(form == Form::Eingerueckt) {}

  Schreiber& objekt() { return oeffnen('{', true); }
  Schreiber& liste() { return oeffnen('[', false); }
  // Closes the innermost open container.
  Schreiber& ende() {
    --tiefe_;
    const auto bit = std::uint64_t{1} << tiefe_;
    if (eingerueckt_ && (belegt_ & bit)) zeile();
    aus_ += (objekte_ & bit) ? '}' : ']';
    return *this;
  }
  // The key of the next member; its value follows.
  Schreiber& schluessel(std::string_view name) {
    trennen();
    text_schreiben(aus_, name);
    return nach_schluessel();
  }
  // A key written in the source, on the hot paths: separator, key and colon
  // in one append when the key needs no escaping.
  template <std::size_t N>
  Schreiber& schluessel(const char (&name)[N]) {
    if (eingerueckt_ || !schlicht(name, N - 1)) return schluessel(std::string_view(name, N - 1));
    char puffer[N + 3];
    std::size_t n = 0;
    const auto bit = std::uint64_t{1} << (tiefe_ - 1);
    if (belegt_ & bit)
      puffer[n++] = ',';
    else
      belegt_ |= bit;
    puffer[n++] = '"';
    std::memcpy(puffer + n, name, N - 1);
    n += N - 1;
    puffer[n++] = '"';
    puffer[n++] = ':';
    aus_.append(puffer, n);
    nach_schluessel_ = true;
    return *this;
  }

  Schreiber& text(std::string_view s) {
    vor_wert();
    text_schreiben(aus_, s);
    return *this;
  }
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Schreiber& zahl(T n) {
    vor_wert();
    zahl_schreiben(aus_, n);
    return *this;
  }
  Schreiber& zahl(double z) {
    vor_wert();
    zahl_schreiben(aus_, z);
    return *this;
  }
  // A value that is JSON text already, put in as it is.
  Schreiber& roh(std::string_view json) {
    vor_wert();
    aus_ += json;
    return *this;
  }
  Schreiber& wahr(bool b) {
    vor_wert();
    aus_ += b ? "true" : "false";
    return *this;
  }
  Schreiber& null() {
    vor_wert();
    aus_ += "null";
    return *this;
  }
  Schreiber& text_oder_null(const std::optional<std::string>& s) { return s ? text(*s) : null(); }
  template <std::integral T>
  Schreiber& zahl_oder_null(const std::optional<T>& n) {
    return n ? zahl(*n) : null();
  }

  // A list of the elements of `bereich`, each written by `element(*this, e)`.
  template <class Bereich, class F>
  Schreiber& liste(const Bereich& bereich, F element) {
    liste();
    for (const auto& e : bereich) element(*this, e);
    return ende();
  }
  // A list of texts.
  template <class Bereich>
  Schreiber& texte(const Bereich& bereich) {
    return liste(bereich, [](Schreiber& s, std::string_view t) { s.text(t); });
  }

  std::string& aus() { return aus_; }

 private:
  Schreiber& oeffnen(char zeichen, bool objekt) {
    vor_wert();
    if (tiefe_ == 64) throw std::length_error("JSON: zu tief verschachtelt");
    const auto bit = std::uint64_t{1} << tiefe_;
    belegt_ &= ~bit;
    objekte_ = objekt ? objekte_ | bit : objekte_ & ~bit;
    ++tiefe_;
    aus_ += zeichen;
    return *this;
  }
  static bool schlicht(const char* s, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c < 0x20 || c == '"' || c == '\\') return false;
    }
    return true;
  }
  Schreiber& nach_schluessel() {
    aus_ += ':';
    if (eingerueckt_) aus_ += ' ';
    nach_schluessel_ = true;
    return *this;
  }
  // Before a value: nothing after a key, else the separator of the element.
  void vor_wert() {
    if (nach_schluessel_) {
      nach_schluessel_ = false;
      return;
    }
    if (tiefe_ > 0) trennen();
  }
  void trennen() {
    const auto bit = std::uint64_t{1} << (tiefe_ - 1);
    if (belegt_ & bit)
      aus_ += ',';
    else
      belegt_ |= bit;
    if (eingerueckt_) zeile();
  }
  void zeile() {
    aus_ += '\n';
    aus_.append(2 * static_cast<std::size_t>(tiefe_), ' ');
  }

  std::string& aus_;
  bool eingerueckt_;
  bool nach_schluessel_ = false;
  int tiefe_ = 0;
  std::uint64_t belegt_ = 0;   // per open container: has it an element yet
  std::uint64_t objekte_ = 0;  // per open container: object, else list
};

}  // namespace fennik::plattform::json
