#pragma once
// Signed address records: where an endpoint can be reached, in the words of
// its own key.
//
// A record names an endpoint id, the UDP endpoints of its socket and the time
// it was made, and carries an Ed25519 signature by that id over all of it, so
// nobody can publish addresses for a key that is not theirs. Records travel
// between processes (record folder) and over the network (multicast), so
// `adresseintrag_lesen` treats its input as hostile: exact lengths, known
// fields only, signature checked.
//
// Byte form (integers big-endian):
//   "FNKA" 0x01 | id (32) | time ms (8, signed) | count n (1, 1..16) |
//   n × { family 4 or 6 (1) | address (4 or 16) | port (2) } | signature (64)
// The signature covers every byte before it. IPv6 scope ids are not carried:
// they mean something only on the receiving machine.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <asio/ip/udp.hpp>

#include "plattform/fehler/ergebnis.h"
#include "plattform/quic/identitaet.h"

namespace fennik::plattform::quic {

struct Adresseintrag {
  Schluessel id{};
  std::vector<asio::ip::udp::endpoint> adressen;
  std::int64_t zeit_ms = 0;
  Signatur signatur{};
};

inline constexpr std::size_t MAX_ADRESSEN = 16;
inline constexpr std::size_t MAX_EINTRAG_BYTES = 4 + 1 + 32 + 8 + 1 + MAX_ADRESSEN * (1 + 16 + 2) + 64;
// A record older than this is stale; a living endpoint makes a new one well
// before. The same margin applies to records from the future (clock skew
// between machines of one network).
inline constexpr std::chrono::milliseconds EINTRAG_MAX_ALTER = std::chrono::minutes(5);

// Makes and signs a record of `identitaet`. Only the first MAX_ADRESSEN
// addresses are kept; scope ids are dropped.
Adresseintrag adresseintrag_signieren(const Identitaet& identitaet,
                                      std::vector<asio::ip::udp::endpoint> adressen,
                                      std::int64_t zeit_ms);

// The byte form of a record as made by adresseintrag_signieren.
std::vector<std::uint8_t> adresseintrag_kodieren(const Adresseintrag& eintrag);

// Reads a record and checks its signature against the id it names. Anything
// that is not exactly one well-formed, validly signed record is
// "Adresseintrag ungültig".
Ergebnis<Adresseintrag> adresseintrag_lesen(std::span<const std::uint8_t> bytes);

// The id a record claims, unchecked: whether checking it is worth the cost.
std::optional<Schluessel> adresseintrag_id_vorab(std::span<const std::uint8_t> bytes);

// True when the record is neither stale nor too far in the future at `jetzt` (ms).
bool adresseintrag_frisch(const Adresseintrag& eintrag, std::int64_t jetzt);

// Milliseconds since 1970-01-01 UTC.
std::int64_t jetzt_ms();

// Multicast look-up on the local network: a query "who has key K" sent to
// the group, answered there by K's holder with its record. The meeting point
// is an organisation-local IPv4 group, a link-local IPv6 group and a port
// outside the ephemeral range.
inline constexpr std::uint16_t GRUPPEN_PORT = 24785;
inline constexpr const char* GRUPPE_V4 = "239.255.70.78";
inline constexpr const char* GRUPPE_V6 = "ff02::466e";

// Query: "FNKQ" 0x01 | K (32).
std::vector<std::uint8_t> anfrage_kodieren(const Schluessel& gesucht);
// The key asked for, or none when `bytes` is no query.
std::optional<Schluessel> anfrage_lesen(std::span<const std::uint8_t> bytes);

}  // namespace fennik::plattform::quic
