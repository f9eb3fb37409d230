#pragma once
// The command bodies on shared folders, invitations and partners:
// `ordner_teilen`, `einladung_annehmen`, `einladung_ablehnen`,
// `ordner_entfernen`, `partner_entfernen` and `ordner_einladen`, in the
// answer form of befehle.h.  They read the page's arguments and answer; the
// service's typed operations (dienst/ordnerbefehle.h) do the work.  A refusal
// of the service is its key ("kein_ordner", "unbekannt", …).

#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "dienst/dienst.h"
#include "main/argumente.h"
#include "main/befehle.h"

namespace fennik::app {

// Tasks.  ordner_teilen (arguments "pfad", "partner") answers the new
// folder's id; the others answer null.
asio::awaitable<Antwort> ordner_teilen(std::shared_ptr<dienst::Dienst> dienst, std::string argumente);
asio::awaitable<Antwort> einladung_annehmen(std::shared_ptr<dienst::Dienst> dienst, std::string argumente);
asio::awaitable<Antwort> einladung_ablehnen(std::shared_ptr<dienst::Dienst> dienst, std::string argumente);
asio::awaitable<Antwort> ordner_entfernen(std::shared_ptr<dienst::Dienst> dienst, std::string argumente);
asio::awaitable<Antwort> partner_entfernen(std::shared_ptr<dienst::Dienst> dienst, std::string argumente);

// Answers at once.
Antwort ordner_einladen(dienst::Dienst& dienst, const Argumente& argumente);

}  // namespace fennik::app
