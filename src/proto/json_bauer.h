#pragma once
// Internal to fennik_proto: the SAX handler that builds our value tree, and
// the checks and the parser run around any handler.  Readers that take part
// of a text straight into their own types wrap the handler.

#include <cmath>
#include <cstring>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "proto/json.h"

namespace fennik::proto::json::intern {

// Builds our tree from nlohmann's SAX events.  nlohmann's lexer already does
// the strict part (UTF-8, surrogates, control characters, number range);
// the nesting budget is ours since nlohmann has none.
//
// Open containers collect their elements on two shared stacks and take them
// in one exactly sized move when they close: one allocation per container
// instead of a growing vector each.  Strings are copied, not moved, out of
// the lexer so that its buffer keeps its capacity.
class Bauer {
 public:
  explicit Bauer(int budget) : budget_(budget) {}

  bool null() { return ablegen(Wert{}); }
  bool boolean(bool b) {
    Wert w;
    w.art = Wert::Art::Bool;
    w.wahr = b;
    return ablegen(std::move(w));
  }
  bool number_integer(std::int64_t n) {
    Wert w;
    w.art = Wert::Art::Negativ;
    w.negativ = n;
    return ablegen(std::move(w));
  }
  bool number_unsigned(std::uint64_t n) {
    Wert w;
    w.art = Wert::Art::Ganz;
    w.ganz = n;
    return ablegen(std::move(w));
  }
  bool number_float(double d, const std::string&) {
    if (!std::isfinite(d)) return abbrechen("Zahl außerhalb des Bereichs");
    Wert w;
    w.art = Wert::Art::Zahl;
    w.zahl = d;
    return ablegen(std::move(w));
  }
  bool string(std::string& s) {
    Wert w;
    w.art = Wert::Art::Text;
    w.text = s;
    return ablegen(std::move(w));
  }
  bool binary(nlohmann::json::binary_t&) { return abbrechen("Binärdaten"); }

  bool start_object(std::size_t) { return oeffnen(true); }
  bool key(std::string& k) {
    mitglieder_.emplace_back(k, Wert{});
    return true;
  }
  bool end_object() {
    Wert w;
    w.art = Wert::Art::Objekt;
    const auto anfang = mitglieder_.begin() + static_cast<std::ptrdiff_t>(offen_.back().anfang);
    w.objekt.assign(std::make_move_iterator(anfang), std::make_move_iterator(mitglieder_.end()));
    mitglieder_.erase(anfang, mitglieder_.end());
    offen_.pop_back();
    return ablegen(std::move(w));
  }
  bool start_array(std::size_t) { return oeffnen(false); }
  bool end_array() {
    Wert w;
    w.art = Wert::Art::Liste;
    const auto anfang = werte_.begin() + static_cast<std::ptrdiff_t>(offen_.back().anfang);
    w.liste.assign(std::make_move_iterator(anfang), std::make_move_iterator(werte_.end()));
    werte_.erase(anfang, werte_.end());
    offen_.pop_back();
    return ablegen(std::move(w));
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& e) {
    std::string_view w = e.what();
    // "[json.exception.parse_error.101] parse error at ..." – the bracket adds nothing.
    if (auto p = w.find("] "); p != std::string_view::npos) w.remove_prefix(p + 2);
    return abbrechen(std::string(w));
  }

  Wert& wurzel() { return wurzel_; }
  std::string& fehler() { return fehler_; }
  // Open containers, the value being read counted.
  int tiefe() const { return static_cast<int>(offen_.size()); }
  int budget() const { return budget_; }
  // Whether the only open container is the outermost value, an object, and
  // the position of its last member so far.
  bool im_aeusseren_objekt() const { return offen_.size() == 1 && offen_[0].objekt; }
  std::size_t letztes_mitglied() const { return mitglieder_.size() - 1; }

  bool abbrechen(std::string text) {
    if (fehler_.empty()) fehler_ = std::move(text);
    return false;
  }

 private:
  struct Offen {
    bool objekt;
    std::size_t anfang;  // first element on its stack
  };

  bool ablegen(Wert&& w) {
    if (offen_.empty())
      wurzel_ = std::move(w);
    else if (offen_.back().objekt)
      mitglieder_.back().second = std::move(w);
    else
      werte_.push_back(std::move(w));
    return true;
  }
  bool oeffnen(bool objekt) {
    if (static_cast<int>(offen_.size()) + 1 >= budget_) return abbrechen("zu tief verschachtelt");
    offen_.push_back({objekt, objekt ? mitglieder_.size() : werte_.size()});
    return true;
  }
  int budget_;
  Wert wurzel_;
  std::vector<Offen> offen_;
  std::vector<Wert> werte_;
  std::vector<Mitglied> mitglieder_;
  std::string fehler_;
};

// Our checks before nlohmann's, then its strict parse driving `h` (a
// handler that wraps a Bauer).  Returns false with `fehler` set.
template <class Handler>
bool sax_lesen(std::string_view text, Handler& h, std::string& fehler) {
  // nlohmann skips a byte-order mark silently; we refuse it.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") {
    fehler = "Byte-Order-Mark am Anfang";
    return false;
  }
  // nlohmann's lexer takes a NUL byte for the end of the input and would accept
  // "{}\0x"; raw NUL is never valid JSON (inside a string it is a control character).
  if (std::memchr(text.data(), 0, text.size()) != nullptr) {
    fehler = "NUL-Byte";
    return false;
  }
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &h, nlohmann::json::input_format_t::json,
                                   /*strict=*/true, /*ignore_comments=*/false);
  } catch (const nlohmann::json::exception& e) {
    fehler = e.what();
    ok = false;
  }
  if (!ok && fehler.empty()) fehler = "abgebrochen";
  return ok;
}

}  // namespace fennik::proto::json::intern
