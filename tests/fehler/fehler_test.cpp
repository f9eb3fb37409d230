/*
 * Checks the error value Fehler and the result type Ergebnis: how a kind of I/O error is found
 * through the chain of causes, how an error carries a type of its own, how errno values are
 * sorted, and how a result holds either a value or an error.
 */
#include "plattform/fehler/ergebnis.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace fennik {
namespace {

struct Abgelehnt {
  int grund;
};

Ergebnis<int> halbieren(int x) {
  // The remainder is -1 for negative odd numbers, so these are turned down too.
  if (x % 2) return Fehler::text("ungerade");
  return x / 2;
}

TEST(Fehler, IoArtBleibtDurchDieUrsachenketteSichtbar) {
  Fehler f = Fehler::text("Nachricht unlesbar", Fehler::io(IoArt::Dateiende));
  EXPECT_TRUE(f.hat_ioart(IoArt::Dateiende));
  // With false the search stops at the outer error, which has only a text.
  EXPECT_FALSE(f.hat_ioart(IoArt::Dateiende, false));
  EXPECT_FALSE(f.hat_ioart(IoArt::Zurueckgesetzt));
  EXPECT_EQ(f.beschreibung(), "Nachricht unlesbar: Dateiende");
}

TEST(Fehler, EigenerTypWirdAmTypErkannt) {
  Fehler f = Fehler::eigen(Abgelehnt{7}, "abgelehnt");
  ASSERT_NE(f.als<Abgelehnt>(), nullptr);
  EXPECT_EQ(f.als<Abgelehnt>()->grund, 7);
  EXPECT_EQ(f.als<int>(), nullptr);
  EXPECT_EQ(Fehler::text("x").als<Abgelehnt>(), nullptr);
}

TEST(Fehler, ErrnoWirdEingeordnet) {
  EXPECT_EQ(Fehler::aus_errno(ENOSPC).ioart(), IoArt::PlatteVoll);
  EXPECT_EQ(Fehler::aus_errno(EACCES).ioart(), IoArt::KeinZugriff);
  EXPECT_EQ(Fehler::aus_errno(ENOENT).code(), ENOENT);
  // A file where a folder should be is not "nicht gefunden".
  EXPECT_EQ(Fehler::aus_errno(ENOENT).ioart(), IoArt::NichtGefunden);
  EXPECT_EQ(Fehler::aus_errno(ENOTDIR).ioart(), IoArt::KeinOrdner);
  EXPECT_EQ(Fehler::aus_errno(ENOTDIR, "/a/b").beschreibung(), "kein Ordner (/a/b)");
}

TEST(Ergebnis, WertOderFehler) {
  auto a = halbieren(4);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, 2);
  auto b = halbieren(3);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.fehler().text(), "ungerade");
  // No value to carry: default-built, it counts as success.
  Ergebnis<> c;
  EXPECT_TRUE(c.ok());
  Ergebnis<> d = Fehler::text("nein");
  EXPECT_FALSE(d.ok());
}

}  // namespace
}  // namespace fennik
