#pragma once
// Why a quick send, a quick receive or a pairing ended without success, in
// the form the page gets: one snake_case key per reason.

#include <cstdint>
#include <string_view>

#include "proto/nachricht.h"

namespace fennik::code {

enum class EndeGrund : std::uint8_t {
  Abgelaufen,
  Abgelehnt,
  AbgebrochenHier,
  AbgebrochenDort,
  ZuVieleVersuche,
  NichtGefunden,
  FalscherCode,
  SchonVergeben,
  FalscheArt,
  Version,
  Verbindung,
  PlatteVoll,
  KeinZugriff,
  Sonst,
};
inline constexpr int ENDEGRUENDE = 14;

// "abgelaufen" … "sonst".
std::string_view endegrund_benennen(EndeGrund grund);

// The reason a code endpoint gave in its refusal, as the dialer's end
// reason; the reasons only partners give become Sonst.
EndeGrund grund_uebersetzen(proto::Grund grund);

}  // namespace fennik::code
