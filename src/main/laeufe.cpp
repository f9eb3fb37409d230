/*
 * Keeps one slot for each kind of run under a common lock and writes a run as JSON. beginnen fills
 * the slot, gestartet and melden add to it, and a final event or vergessen empties it.
 */
#include "main/laeufe.h"

namespace fennik::app {

namespace {
std::size_t index(LaufArt art) { return static_cast<std::size_t>(art); }
}  // namespace

std::uint64_t Laeufe::beginnen(LaufArt art) {
  std::lock_guard sperre(sperre_);
  // One counter serves all kinds: a send gets 1, a pairing 2, the next send 3, and late events of
  // 1 then match no slot.
  const auto nr = ++zaehler_;
  slots_[index(art)] = Lauf{nr, {}, {}};
  return nr;
}

void Laeufe::gestartet(LaufArt art, std::uint64_t nr, std::string start) {
  std::lock_guard sperre(sperre_);
  auto& s = slots_[index(art)];
  if (s && s->nr == nr) s->start = std::move(start);
}

void Laeufe::melden(LaufArt art, std::uint64_t nr, std::string ereignis, bool ende) {
  std::lock_guard sperre(sperre_);
  auto& s = slots_[index(art)];
  if (!s || s->nr != nr) return;
  if (ende)
    s.reset();
  else
    s->letztes = std::move(ereignis);
}

void Laeufe::vergessen(LaufArt art, std::optional<std::uint64_t> nr) {
  std::lock_guard sperre(sperre_);
  auto& s = slots_[index(art)];
  if (s && (!nr || s->nr == *nr)) s.reset();
}

std::optional<Lauf> Laeufe::lesen(LaufArt art) {
  std::lock_guard sperre(sperre_);
  const auto& s = slots_[index(art)];
  // An empty start would leave lauf_schreiben a key without a value.
  if (!s || s->start.empty()) return std::nullopt;
  return s;
}

void lauf_schreiben(proto::json::Schreiber& w, const std::optional<Lauf>& l) {
  if (!l) {
    w.null();
    return;
  }
  w.objekt().schluessel("letztes");
  if (l->letztes.empty())
    w.null();
  else
    w.roh(l->letztes);
  w.schluessel("nr").zahl(l->nr).schluessel("start").roh(l->start).ende();
}

}  // namespace fennik::app
