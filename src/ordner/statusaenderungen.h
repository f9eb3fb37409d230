#pragma once
// The small changes of a folder's status (its state files are written by
// dienst::zustand_speichern):
//
//   aktivitaet_eintragen          a log line at the front, at most 60 kept
//   gesperrt_vermerken            a path on the list of locked files, once
//   gesperrt_austragen            every copy of a path off that list
//
// Locks are held for memory work only.

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "dienst/arbeiter.h"
#include "dienst/zustandsdateien.h"

namespace fennik::ordner {

using dienst::Aktivitaet;
using dienst::AktivitaetArt;
using dienst::Eintraege;
using dienst::OrdnerArbeiter;

inline constexpr std::size_t VERLAUF_HOECHSTENS = 60;

void aktivitaet_eintragen(OrdnerArbeiter& arbeiter, std::string wer, AktivitaetArt art, std::string pfad);
void gesperrt_vermerken(OrdnerArbeiter& arbeiter, const std::string& pfad);
void gesperrt_austragen(std::vector<std::string>& gesperrt, std::string_view pfad);

}  // namespace fennik::ordner
