#pragma once
// The operations behind the page's commands on shared folders, invitations
// and partners:
//
//   ordner_teilen        a local folder becomes a shared folder → its new id
//   einladung_annehmen   a received invitation becomes a shared folder here
//   partner_entfernen    ends a pairing and tells the partner
//   einladung_ablehnen   refuses an invitation and tells the inviter
//   ordner_entfernen     stops sharing a folder here and tells its members
//   ordner_einladen      adds a partner to a shared folder and invites it
//
// Each changes the settings first, saves, reports, and only then starts the
// worker or the task that tells the partners.  A refused command answers an
// `OrdnerFehler` and changes nothing.  The page's commands that call them
// are in main/ordner_befehle.h.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "dienst/dienst.h"
#include "dienst/zustandszugriffe.h"

namespace fennik::dienst {

// The answer of a folder command, or its refusal.
template <class T>
using OrdnerAntwort = std::variant<T, OrdnerFehler>;
struct Nichts {
  bool operator==(const Nichts&) const = default;
};

// A new folder's display name: the last component of `pfad` when it is a
// plain name (a trailing separator ignored), else "Ordner".
std::string ordnername_bilden(std::string_view pfad);

// 12 random bytes as 24 lower-case hex characters.
std::string ordner_id_machen();

OrdnerAntwort<std::string> ordner_teilen(const std::shared_ptr<Dienst>& dienst, std::string_view pfad,
                                         const std::vector<std::string>& partner);
OrdnerAntwort<Nichts> einladung_annehmen(const std::shared_ptr<Dienst>& dienst, std::string_view ordner_id,
                                         std::string_view pfad);
void partner_entfernen(const std::shared_ptr<Dienst>& dienst, std::string_view partner_id);
void einladung_ablehnen(const std::shared_ptr<Dienst>& dienst, std::string_view ordner_id);
// A partner already in the folder stays as it is.  Saved and reported even
// when the folder is unknown.
OrdnerAntwort<Nichts> ordner_einladen(Dienst& dienst, std::string_view ordner_id, std::string_view partner_id);
// Ends once the folder's state files and work folder are gone: after its
// task and any running session of it let go of the folder.
asio::awaitable<void> ordner_entfernen(std::shared_ptr<Dienst> dienst, std::string ordner_id);

}  // namespace fennik::dienst
