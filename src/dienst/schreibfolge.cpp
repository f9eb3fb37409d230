/*
 * Numbers each text, hands it to one background job and writes it unless a newer one is already in
 * the file. `warte_sperre` guards the single waiting slot and the job's flags, `schreiben_sperre`
 * the write itself, so new texts can be handed over during a slow write.
 */
#include "dienst/schreibfolge.h"

#include <utility>

#include "plattform/laufzeit/pool.h"

namespace fennik::dienst {

Schreibfolge::Schreibfolge(Schreiben schreiben) : lage_(std::make_shared<Lage>(std::move(schreiben))) {}

Schreibfolge::~Schreibfolge() { lage_->abwarten(); }

Schreibfolge::Entwurf Schreibfolge::entwurf_machen(Ergebnis<std::string> text) {
  return Entwurf{++lage_->letzte_nummer, std::move(text)};
}

Ergebnis<> Schreibfolge::entwurf_schreiben(Entwurf entwurf) { return lage_->schreiben(std::move(entwurf)); }

void Schreibfolge::abgeben(Entwurf entwurf, const asio::any_io_executor& ausfuehrer) {
  if (!ausfuehrer) {
    (void)lage_->schreiben(std::move(entwurf));
    return;
  }
  {
    std::lock_guard sperre(lage_->warte_sperre);
    auto& wartend = lage_->wartend;
    // With text 5 waiting, a late text 4 is dropped, while a text 6 replaces it.
    if (!wartend || wartend->nummer < entwurf.nummer) wartend = std::move(entwurf);
    if (lage_->geplant) return;
    lage_->geplant = true;
  }
  plattform::laufzeit::im_pool_starten(ausfuehrer, [lage = lage_] { lage->abarbeiten(); });
}

void Schreibfolge::abwarten() { lage_->abwarten(); }

Ergebnis<> Schreibfolge::Lage::schreiben(Entwurf entwurf) {
  if (!entwurf.text) return std::move(entwurf.text).fehler();
  std::lock_guard sperre(schreiben_sperre);
  // After text 7 is written, text 6 returns success without touching the file.
  if (entwurf.nummer <= geschrieben) return {};
  auto r = schreiben_in_datei(*entwurf.text);
  if (r) geschrieben = entwurf.nummer;
  return r;
}

void Schreibfolge::Lage::abarbeiten() {
  for (;;) {
    std::optional<Entwurf> entwurf;
    {
      std::lock_guard sperre(warte_sperre);
      if (!wartend) {
        // Cleared under the same lock as the check for emptiness, so a text handed over later
        // finds no job planned and starts one.
        geplant = false;
        bereit.notify_all();
        return;
      }
      entwurf = std::move(wartend);
      // A moved-from optional still holds a value; without the reset the loop would never find the
      // slot empty.
      wartend.reset();
      ++schreibend;
    }
    // Not reported: the record in memory stays and the next save writes it whole.
    (void)schreiben(std::move(*entwurf));
    {
      std::lock_guard sperre(warte_sperre);
      --schreibend;
    }
    bereit.notify_all();
  }
}

void Schreibfolge::Lage::abwarten() {
  std::unique_lock sperre(warte_sperre);
  for (;;) {
    // A taken text has left the slot but is still counted in `schreibend`, so the wait cannot end
    // before its write does.
    bereit.wait(sperre, [&] { return wartend || schreibend == 0; });
    if (!wartend) return;
    auto entwurf = std::move(*wartend);
    wartend.reset();
    ++schreibend;
    sperre.unlock();
    (void)schreiben(std::move(entwurf));
    sperre.lock();
    --schreibend;
    bereit.notify_all();
  }
}

}  // namespace fennik::dienst
