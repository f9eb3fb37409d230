/*
 * Pins how the six digits of a code's `kennung` become a key pair: digits to seed, seed to public
 * key, which serves as the id. The fixed values guard the derivation itself, and the other tests
 * check that nothing but the `kennung` enters it and that both ways to the id agree.
 */
#include "code/codeschluessel.h"

#include <string>

#include <gtest/gtest.h>

#include "code/verbindungscode.h"

namespace fennik::code {
namespace {

using plattform::quic::schluessel_hex;

std::string saat_hex(const plattform::quic::Saat& s) { return schluessel_hex(s); }

// Pinned: seeds from an independent BLAKE3 (derive_key under ABLEITUNGSKONTEXT),
// public keys from an independent Ed25519.  A change here strands every
// computer that runs an older build.
TEST(Codeschluessel, FesteWerte) {
  struct Fall {
    const char* kennung;
    const char* saat;
    const char* id;
  };
  const Fall faelle[] = {
      {"000000", "a51443bc1f2b1b58f91fdc7f770aa6eaa58eecd92c1f68a04dcfda7f4fd8e7c2",
       "5a49234a982fca3fa5ba299197609a92d499db05bb8d8fbf0d21ba804df164de"},
      {"123456", "fef3bbf3a1aa603313bfb172e08a0c48912bb13f356b1798248c4ae81a8fe10c",
       "eec7ac7229952cca448906ab386758c3b8b8161a0d01b5028b231ca7d04e21b2"},
      {"999999", "c71fdf999d6f58789833c6b5a58c7707c2e5cb4f6d3ce39329bc49852270e0d8",
       "913fcacb7d23b75a9d0e5e6b76ebbe066d0763e375ff7610a2aba77209c69161"},
  };
  for (const auto& f : faelle) {
    // Seed and public key are compared separately, so a failure tells whether the derivation or
    // the key computation moved.
    const auto schluessel = codeschluessel_ableiten(f.kennung);
    EXPECT_EQ(saat_hex(schluessel.saat()), f.saat) << f.kennung;
    EXPECT_EQ(schluessel_hex(schluessel.oeffentlich()), f.id) << f.kennung;
    EXPECT_EQ(schluessel_hex(code_id_ableiten(f.kennung)), f.id) << f.kennung;
  }
}

TEST(Codeschluessel, NurDieKennungZaehlt) {
  // The first two share the `kennung` 314159 and differ in the last three digits (265 and 000), so
  // their ids must match. The third differs in one digit of the `kennung`, 314158, and needs
  // another id.
  const auto a = code_lesen("314 159 265");
  const auto b = code_lesen("314159 000");
  const auto c = code_lesen("314 158 265");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(code_id_ableiten(a->kennung), code_id_ableiten(b->kennung));
  EXPECT_EQ(codeschluessel_ableiten(a->kennung).saat(), codeschluessel_ableiten(a->kennung).saat());
  EXPECT_NE(code_id_ableiten(a->kennung), code_id_ableiten(c->kennung));
}

TEST(Codeschluessel, IdGehoertZumSchluessel) {
  for (int i = 0; i < 50; ++i) {
    const auto code = code_erzeugen();
    // An id computed from the digits alone must be the public key of the derived pair, or a dialer
    // would look for an endpoint that nobody has bound.
    EXPECT_EQ(code_id_ableiten(code.kennung), codeschluessel_ableiten(code.kennung).oeffentlich())
        << code.kennung;
  }
}

}  // namespace
}  // namespace fennik::code
