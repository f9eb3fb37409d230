#pragma once
// The small operations on the service state that commands and tasks share:
// look-ups in the settings, the workers and the contact times; the record of
// an exchange with a partner; the check of a path for a new shared folder;
// the pause switches.  Each takes the locks it needs itself: callers hold
// none of them.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dienst/dienst.h"

namespace fennik::dienst {

// A partner counts as online while its last exchange is less than this old
// and no attempt at contact failed since.
inline constexpr std::int64_t ONLINE_MS = 150000;
// A last-contact time alone is saved when the stored one is older than this.
inline constexpr std::int64_t ZULETZT_SPEICHERN_MS = 300000;

// Online at `jetzt` after an exchange at `zuletzt`.  Used by the view and by
// the record of a contact alike, so a partner that is shown offline always
// comes online with its next exchange.
bool online_zu(std::int64_t zuletzt, std::int64_t jetzt);

// Writes the whole settings to the data folder, by the saver on the blocking
// pool: returns at once.  A failed write is not reported: memory stays
// authoritative and the next save writes it all again.
void einstellungen_speichern(Dienst& dienst);
// Returns once every save asked for so far is on the disk (or failed).
void einstellungen_abwarten(Dienst& dienst);
Speicher einstellungen_lesen(Dienst& dienst);

bool partner_pruefen(Dienst& dienst, std::string_view partner_id);
// The partner's stored name, "?" when there is none.
std::string partnername_lesen(Dienst& dienst, std::string_view partner_id);
std::optional<OrdnerEinst> ordner_finden(Dienst& dienst, std::string_view ordner_id);
// True when syncing this folder must not run: all paused, no such folder, or
// the folder paused.
bool pause_pruefen(Dienst& dienst, std::string_view ordner_id);
std::shared_ptr<OrdnerArbeiter> arbeiter_finden(Dienst& dienst, std::string_view ordner_id);
// Online: an exchange within ONLINE_MS, and no failed contact since.
bool online_pruefen(Dienst& dienst, std::string_view partner_id);
// The display name for a device id of a manifest (16 characters): the own
// name, the first partner whose id begins with it, else "?".
std::string geraetename_lesen(Dienst& dienst, std::string_view geraet_id);

// An exchange with a partner took place now; `name` is its device name as
// received, if the exchange carried one.
// A partner that comes back online (also after a failed contact) starts a
// round with the partners of each folder shared with it at once.
void kontakt_vermerken(Dienst& dienst, std::string_view partner_id, std::optional<std::string_view> name);
// An attempt to reach the partner, begun at `versucht` (the service's clock),
// failed now (no connection, no answer): it is offline until the next
// exchange.  An exchange since the attempt began outweighs it.
void kontakt_fehlgeschlagen(Dienst& dienst, std::string_view partner_id, std::int64_t versucht);

// The last contact with the partner failed (no exchange since).
bool kontakt_fehlt(Dienst& dienst, std::string_view partner_id);

// `Datenordner`: the path is the data folder or lies inside it.
enum class OrdnerFehler : std::uint8_t { KeinOrdner, SchonGeteilt, KeinPartner, Unbekannt, Datenordner };
// The key the page gets: "kein_ordner", "schon_geteilt", "kein_partner", "unbekannt",
// "datenordner".
std::string_view ordnerfehler_anzeigen(OrdnerFehler fehler);

// None when `pfad` may become the root of a new shared folder.
std::optional<OrdnerFehler> ordnerpfad_pruefen(Dienst& dienst, const std::filesystem::path& pfad);

void pausiert_setzen(Dienst& dienst, bool an);
void ordnerpause_setzen(Dienst& dienst, std::string_view ordner_id, bool an);

// Changes the settings under their lock, then saves and reports the change.
void einstellungen_aendern(Dienst& dienst, const std::function<void(Speicher&)>& aendern);
// Every folder worker and the partner loop look again now.
void alle_wecken(Dienst& dienst);
// Tells the service's tasks and every folder worker to stop.
void abschalten(Dienst& dienst);
// The peer of a finished pairing: a new partner, or a known one under its
// new name (its folders, invitations and last contact stay).  Saved,
// reported, and online from now on.
void partner_aufnehmen(Dienst& dienst, const std::string& partner_id, const std::string& name);

// One conflict hint per path, in order.
void konflikte_melden(Dienst& dienst, const OrdnerArbeiter& arbeiter, const std::vector<std::string>& pfade);

// A folder id as every member makes it: 24 lower-case hex characters.
bool ordner_id_gueltig(std::string_view id);

}  // namespace fennik::dienst
