// Any bytes into the message reader: no crash, the direct reader and the
// reader over a value tree agree, and every accepted message writes a text
// that reads back to the same message.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "proto/json.h"
#include "proto/nachricht.h"

namespace {

[[noreturn]] void falsch(const char* was, std::string_view text) {
  std::fprintf(stderr, "%s: %.*s\n", was, static_cast<int>(text.size()), text.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* daten, std::size_t groesse) {
  using namespace fennik::proto;
  const std::string_view body(reinterpret_cast<const char*>(daten), groesse);

  auto direkt = nachricht_dekodieren(body);
  auto baum = json::lesen(body);
  if (!baum) {
    if (direkt) falsch("direkt angenommen, Baum abgelehnt", body);
  } else {
    auto ueber_baum = nachricht_dekodieren(std::move(*baum));
    if (direkt.ok() != ueber_baum.ok()) falsch("Leser uneins", body);
    if (direkt && !(*direkt == *ueber_baum)) falsch("Leser geben Verschiedenes", body);
    if (!direkt && direkt.fehler().text() != ueber_baum.fehler().text()) falsch("Leser begründen verschieden", body);
  }
  if (!direkt) return 0;

  std::string text;
  nachricht_kodieren(*direkt, text);
  auto zurueck = nachricht_dekodieren(text);
  if (!zurueck) falsch("eigener Text abgelehnt", text);
  if (!(*zurueck == *direkt)) falsch("eigener Text liest anders", text);
  std::string nochmal;
  nachricht_kodieren(*zurueck, nochmal);
  if (nochmal != text) falsch("Text nicht kanonisch", text);
  return 0;
}
