#pragma once
// The command bodies of the quick transfer: what the page's calls
// `senden_starten`, `senden_beenden`, `empfangen_verbinden`,
// `empfangen_annehmen`, `empfangen_ablehnen` and `empfangen_abbrechen` do.
//
// Each takes its arguments as the JSON object text the page sent and
// answers once: a JSON text, or a failure.  A failure of the command itself
// is one snake_case key ("leer", "code_format", "weg", …); an argument that
// is missing or of the wrong type fails with a plain text naming the
// command and the key, before anything of the command runs.
//
// Status reports of a send and a receive go to the `Anwendung`, which the
// shell implements (events "senden" and "empfangen", notifications).

#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "main/zustand.h"
#include "schnell/empfangen.h"
#include "schnell/sendeereignis.h"

namespace fennik::app {

struct Antwort {
  bool ok = true;
  // The answer as JSON text when ok; else the error key, or the text of a
  // refused argument.
  std::string text;

  static Antwort wert(std::string json) { return {true, std::move(json)}; }
  static Antwort nichts() { return {true, "null"}; }
  static Antwort fehler(std::string text) { return {false, std::move(text)}; }
  bool operator==(const Antwort&) const = default;
};

// The part of the shell's application handle that the command bodies use.
class Anwendung {
 public:
  virtual ~Anwendung() = default;
  // From any thread; must return promptly.  `sendung` and `empfang` are the
  // numbers of the send and the receive (laeufe.h).
  virtual void senden_melden(std::uint64_t sendung, schnell::SendeEreignis ereignis) = 0;
  // `absender` is the cleaned name of the sending computer.
  virtual void empfangen_melden(std::uint64_t empfang, const std::string& absender,
                                schnell::EmpfangsEreignis ereignis) = 0;
};

// Tasks: run on the async run time.
asio::awaitable<Antwort> senden_starten(Zustand& zustand, std::shared_ptr<Anwendung> anwendung,
                                        std::string argumente);
asio::awaitable<Antwort> empfangen_verbinden(Zustand& zustand, std::string argumente);
asio::awaitable<Antwort> empfangen_annehmen(Zustand& zustand, std::shared_ptr<Anwendung> anwendung,
                                            std::string argumente);
asio::awaitable<Antwort> empfangen_ablehnen(Zustand& zustand);

// Answer at once.
Antwort senden_beenden(Zustand& zustand);
Antwort empfangen_abbrechen(Zustand& zustand);

}  // namespace fennik::app
