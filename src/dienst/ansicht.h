#pragma once
// The view of the whole state that the page shows: own name, global pause,
// partners with their online state, every shared folder with members,
// status, running sync, conflicts, locked files and recent history, and the
// pending invitations.
//
//   ansicht_bauen   one consistent copy, taking the service's locks one at a time
//   ansicht_json    its compact JSON, keys in declaration order, absent values null
//
// The view owns all its values and can be sent without any lock.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dienst/arbeiter.h"
#include "dienst/dienst.h"

namespace fennik::dienst {

// The log entries a folder view shows, newest first.
inline constexpr std::size_t VERLAUF_IN_ANSICHT = 30;

struct PartnerAnsicht {
  std::string id;
  std::string name;
  bool online = false;
  std::optional<std::int64_t> zuletzt;

  bool operator==(const PartnerAnsicht&) const = default;
};

// A member of one folder.
struct MitgliedAnsicht {
  std::string id;
  std::string name;  // "?" when the id is no partner
  bool online = false;
  std::optional<std::int64_t> zuletzt;
  bool eingeladen = false;  // the invitation is not delivered yet
  std::optional<proto::Grund> problem;
  std::optional<std::int64_t> letzter_abgleich;
  bool ausstehend = false;  // local changes not yet synced with it

  bool operator==(const MitgliedAnsicht&) const = default;
};

struct OrdnerAnsicht {
  std::string id;
  std::string name;
  std::string pfad;
  bool pausiert = false;  // own flag or the global one
  bool fehlt = false;
  // Why the folder has no worker and never syncs: "id_ungueltig" (its id in
  // the settings is not one of ours); none otherwise.
  std::optional<std::string> fehler;
  std::vector<MitgliedAnsicht> partner;
  std::optional<AbgleichStand> laeuft;
  std::uint64_t dateien = 0;
  std::uint64_t groesse = 0;
  std::vector<std::string> konflikte;
  std::vector<std::string> gesperrt;
  std::vector<Blockiert> blockiert;
  std::uint64_t ausgelassen = 0;
  std::vector<std::string> ausgelassen_beispiele;
  std::vector<Aktivitaet> verlauf;

  bool operator==(const OrdnerAnsicht&) const = default;
};

struct EinladungAnsicht {
  std::string ordner;
  std::string name;
  std::string von;
  std::string von_name;  // empty when the inviter is no partner

  bool operator==(const EinladungAnsicht&) const = default;
};

struct Ansicht {
  std::string name;
  bool alle_pausiert = false;
  std::vector<PartnerAnsicht> partner;
  std::vector<OrdnerAnsicht> ordner;
  std::vector<EinladungAnsicht> einladungen;

  bool operator==(const Ansicht&) const = default;
};

Ansicht ansicht_bauen(Dienst& dienst);
std::string ansicht_json(const Ansicht& ansicht);

}  // namespace fennik::dienst
