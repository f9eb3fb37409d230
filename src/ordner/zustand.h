#pragma once
// A folder's state files written back, and the small changes of its status:
//
//   manifest_text / verlauf_text  the compact JSON of the two state files
//   ordner_speichern              writes the manifest file, then the log
//   aktivitaet_eintragen          a log line at the front, at most 60 kept
//   gesperrt_vermerken            a path on the list of locked files, once
//   gesperrt_austragen            every copy of a path off that list
//
// Callers hold the folder's session permit around ordner_speichern, so two
// saves of one folder never overlap; locks are held for memory work only.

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

std::string manifest_text(const Eintraege& eintraege);
std::string verlauf_text(const std::deque<Aktivitaet>& verlauf);

// Failures of either write are dropped: memory stays authoritative and the
// next save writes again.
void ordner_speichern(OrdnerArbeiter& arbeiter);

void aktivitaet_eintragen(OrdnerArbeiter& arbeiter, std::string wer, AktivitaetArt art, std::string pfad);
void gesperrt_vermerken(OrdnerArbeiter& arbeiter, const std::string& pfad);
void gesperrt_austragen(std::vector<std::string>& gesperrt, std::string_view pfad);

}  // namespace fennik::ordner
