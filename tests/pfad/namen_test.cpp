/*
 * Checks the functions that make and repair names: splitting into stem and ending, finding a free
 * path, building a conflict name, cleaning a device name and trimming white space. Most tests walk
 * a table of inputs and exact results. freien_pfad_finden consults both the disk and a set of
 * paths already given out, so its tests prepare real files in a TempOrdner, fill VergebenePfade,
 * or do both. Lengths are counted in bytes for folder entries but in characters for device names,
 * and several rows sit right at those limits.
 */
#include "pfad/namen.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fennik::pfad {
namespace {

namespace fs = std::filesystem;

const std::string strich = "\xE2\x80\x93";  // en dash

// Gives an empty string for n = 0, which the tables use to show that a stem has vanished
// completely.
std::string mal(std::string_view s, int n) {
  std::string r;
  for (int i = 0; i < n; ++i) r += s;
  return r;
}

// Owns a fresh folder for the lifetime of the object, so files from one case cannot occupy names
// in the next.
class TempOrdner {
 public:
  TempOrdner() {
    std::string muster = (fs::temp_directory_path() / "fennik-pfad-XXXXXX").string();
    pfad_ = mkdtemp(muster.data());
  }
  ~TempOrdner() {
    // The error code keeps remove_all from throwing out of the destructor.
    std::error_code f;
    fs::remove_all(pfad_, f);
  }
  const fs::path& pfad() const { return pfad_; }

 private:
  fs::path pfad_;
};

TEST(NameZerlegen, Regeln) {
  struct Fall {
    std::string name, stamm, endung;
  };
  // The last dot divides, unless it is the first character: "..x" splits at its second dot into
  // "." and ".x", while ".hidden" has no ending. The dot belongs to the ending, so stem plus
  // ending gives back the name, even for "a." and for an empty one.
  const std::vector<Fall> faelle = {
      {"a.b.c", "a.b", ".c"},
      {".hidden", ".hidden", ""},
      {"..x", ".", ".x"},
      {"kein_punkt", "kein_punkt", ""},
      {"Bericht.pdf", "Bericht", ".pdf"},
      {"a.", "a", "."},
      {"", "", ""},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    const auto teile = name_zerlegen(f.name);
    EXPECT_EQ(teile.stamm, f.stamm);
    EXPECT_EQ(teile.endung, f.endung);
  }
}

TEST(FreienPfadFinden, Regeln) {
  struct Fall {
    std::string name;
    std::vector<std::string> dateien;      // on disk
    std::vector<std::string> ordner;       // on disk
    std::vector<std::string> kaputt;       // broken symbolic links
    std::vector<std::string> vergeben;     // appended to the folder as they are
    std::string erwartet;
  };
  // A name is taken if a file, a folder or even a broken link has it, or if it was given out
  // before; the sources add up, as where the disk holds the plain name and the set holds number 2.
  // Given-out paths match with "\" as well as "/" but with case respected. An existing number is
  // not counted up: "a (2).txt" leads to "a (2) (2).txt".
  const std::vector<Fall> faelle = {
      {"Bericht.pdf", {}, {}, {}, {}, "Bericht.pdf"},
      {"Bericht.pdf", {}, {}, {}, {"/Bericht.pdf"}, "Bericht (2).pdf"},
      {"Bericht.pdf", {}, {}, {}, {"\\Bericht.pdf"}, "Bericht (2).pdf"},
      {"Bericht.pdf", {}, {}, {}, {"/bericht.pdf"}, "Bericht.pdf"},
      {"Bericht.pdf", {"Bericht.pdf", "Bericht (2).pdf"}, {}, {}, {}, "Bericht (3).pdf"},
      {"Bericht.pdf", {"Bericht.pdf"}, {}, {}, {"/Bericht (2).pdf"}, "Bericht (3).pdf"},
      {"Archiv.tar.gz", {"Archiv.tar.gz"}, {}, {}, {}, "Archiv.tar (2).gz"},
      {".profil", {".profil"}, {}, {}, {}, ".profil (2)"},
      {"Fotos 2024", {}, {"Fotos 2024"}, {}, {}, "Fotos 2024 (2)"},
      {"a (2).txt", {"a (2).txt"}, {}, {}, {}, "a (2) (2).txt"},
      {"x", {}, {}, {"x"}, {}, "x (2)"},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name + " -> " + f.erwartet);
    TempOrdner tmp;
    const auto& o = tmp.pfad();
    for (const auto& d : f.dateien) std::ofstream(o / d) << "x";
    for (const auto& d : f.ordner) fs::create_directory(o / d);
    for (const auto& d : f.kaputt) fs::create_symlink(o / "nirgends", o / d);
    VergebenePfade vergeben;
    // Plain joining of text is needed here: with the path operator, an entry starting with "/"
    // would replace the folder instead of extending it.
    for (const auto& v : f.vergeben) vergeben.hinzufuegen(fs::path(o.native() + v));

    EXPECT_EQ(freien_pfad_finden(o, f.name, vergeben), o / f.erwartet);
  }
}

TEST(FreienPfadFinden, EinStapelVergibtKeinenNamenZweimal) {
  TempOrdner tmp;
  VergebenePfade vergeben;
  std::vector<fs::path> erhalten;
  for (int i = 0; i < 3; ++i) {
    erhalten.push_back(freien_pfad_finden(tmp.pfad(), "Foto.jpg", vergeben));
    // No file is created in this loop, so only this entry keeps the next round from returning the
    // same name.
    vergeben.hinzufuegen(erhalten.back());
  }
  EXPECT_EQ(erhalten, (std::vector<fs::path>{tmp.pfad() / "Foto.jpg", tmp.pfad() / "Foto (2).jpg",
                                             tmp.pfad() / "Foto (3).jpg"}));
}

TEST(FreienPfadFinden, LangeNamenPassenNummeriertNoch) {
  TempOrdner tmp;
  const std::string ae = "\xC3\xA4";  // two bytes
  struct Fall {
    std::string name;
    std::string erwartet;
  };
  // " (2)" adds 4 bytes. In the second row 249 + 4 + 4 would be 257, so the stem loses 2. In the
  // third the stem has 251 bytes and may keep 247, which is "x" and 123 characters of two bytes.
  // In the last the ending has 254 bytes: the stem goes entirely and the ending shrinks to 251,
  // giving 4 + 251 = 255.
  const Fall faelle[] = {
      // 250 bytes: "stem (2).ext" would be 254, fits; 253 bytes would be 257.
      {mal("a", 246) + ".txt", mal("a", 246) + " (2).txt"},
      {mal("a", 249) + ".txt", mal("a", 247) + " (2).txt"},
      // Never cut inside a character.
      {"x" + mal(ae, 125) + ".txt", "x" + mal(ae, 123) + " (2).txt"},
      // The extension alone is too long: it is cut too.
      {"x." + mal("e", 253), mal("e", 0) + " (2)." + mal("e", 250)},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name.size());
    ASSERT_LE(f.name.size(), NAME_MAX_BYTES);
    // The wanted name has to be occupied, otherwise it would come back unnumbered and nothing
    // would be shortened.
    std::ofstream(tmp.pfad() / f.name) << "x";
    const auto p = freien_pfad_finden(tmp.pfad(), f.name, {});
    EXPECT_EQ(p.filename().string(), f.erwartet);
    EXPECT_LE(p.filename().string().size(), NAME_MAX_BYTES);
    // Creating the file proves that the file system accepts a name of this length, independently
    // of the constant.
    std::ofstream(p) << "y";
    EXPECT_TRUE(fs::exists(p));
  }
}

// If a failed query counted as taken, no number would ever look free here.
TEST(FreienPfadFinden, FehlschlagendeAbfrageZaehltAlsFrei) {
  TempOrdner tmp;
  const auto datei = tmp.pfad() / "datei";
  std::ofstream(datei) << "x";
  // Below a regular file every query fails (ENOTDIR): the caller's create
  // will report the real problem.
  EXPECT_EQ(freien_pfad_finden(datei, "a.txt", {}), datei / "a.txt");
}

TEST(FreienPfadFinden, NameErsetztDenOrdnerNie) {
  TempOrdner tmp;
  const auto p = freien_pfad_finden(tmp.pfad(), "/etc", {});
  // Joining a folder with an absolute path yields the absolute path alone, so "/etc" has to lose
  // its root first. rfind with position 0 tests only the beginning of the text.
  EXPECT_EQ(p.native().rfind(tmp.pfad().native() + "/", 0), 0u) << p;
}

TEST(KonfliktnameBilden, Regeln) {
  const std::string k = " (Konflikt " + strich + " ";
  // 11 bytes up to the dash, 3 for the dash and 1 for the space; the lengths in the table below
  // rest on this.
  ASSERT_EQ(k.size(), 15u);
  struct Fall {
    std::string pfad, geraet, erwartet;
  };
  // The addition goes before the last ending of the last component; only "/" separates components,
  // so "a\b.txt" is one name. From the device name, forbidden and control characters go first,
  // then it is cut to 40 characters, which is why "Bob" survives 45 control characters. It may end
  // up empty. For long names 217 + 34 + 4 = 255 is the limit; with two-byte characters 217 is odd,
  // so 108 of them (216 bytes) remain.
  const std::vector<Fall> faelle = {
      {"Fotos/Urlaub.jpg", "Laptop", "Fotos/Urlaub" + k + "Laptop, 2024-05-01).jpg"},
      {"Notizen", "Laptop", "Notizen" + k + "Laptop, 2024-05-01)"},
      {".profil", "Laptop", ".profil" + k + "Laptop, 2024-05-01)"},
      {"a/b.c/d.tar.gz", "Laptop", "a/b.c/d.tar" + k + "Laptop, 2024-05-01).gz"},
      {"a\\b.txt", "Laptop", "a\\b" + k + "Laptop, 2024-05-01).txt"},
      {"x.txt", "<>:\"|?*\\/", "x" + k + ", 2024-05-01).txt"},
      {"x.txt", "   ", "x" + k + ", 2024-05-01).txt"},
      {"x.txt", mal("y", 50), "x" + k + mal("y", 40) + ", 2024-05-01).txt"},
      {"x.txt", mal("\x01", 45) + "Bob", "x" + k + "Bob, 2024-05-01).txt"},
      {"x.txt", "  Anna  ", "x" + k + "Anna, 2024-05-01).txt"},
      {"x.txt", "An\tna\n\xC2\x85", "x" + k + "Anna, 2024-05-01).txt"},
      {"x.txt", "a/b:c", "x" + k + "abc, 2024-05-01).txt"},
      // Long names are cut to one folder entry (the addition is 34 bytes).
      {"a/" + mal("n", 250) + ".txt", "Laptop", "a/" + mal("n", 217) + k + "Laptop, 2024-05-01).txt"},
      {mal("\xC3\xA9", 120) + ".txt", "Laptop", mal("\xC3\xA9", 108) + k + "Laptop, 2024-05-01).txt"},
      {"x." + mal("e", 250), "Laptop", k + "Laptop, 2024-05-01)." + mal("e", 220)},
      {mal("n", 221) + ".txt", "Laptop", mal("n", 217) + k + "Laptop, 2024-05-01).txt"},
      {mal("n", 217) + ".txt", "Laptop", mal("n", 217) + k + "Laptop, 2024-05-01).txt"},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.pfad + " / " + f.geraet);
    const auto name = konfliktname_bilden(f.pfad, f.geraet, "2024-05-01");
    EXPECT_EQ(name, f.erwartet);
    // The limit applies to a single folder entry, so the length is taken after the last "/" and
    // not over the whole path.
    EXPECT_LE(name.size() - (name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1), NAME_MAX_BYTES);
  }
}

TEST(NameBereinigen, Regeln) {
  const std::string e = "\xC3\xA9";
  struct Fall {
    std::string name, erwartet;
  };
  // Control characters and broken bytes are dropped first, then the text is cut to 40 characters,
  // then trimmed: 5 spaces and 40 "y" are cut to 5 + 35, and 35 remain. If nothing is left, "?"
  // stands in, unlike in a conflict name. Characters that file names forbid, such as "/" and ":",
  // stay.
  const std::vector<Fall> faelle = {
      {"Laptop", "Laptop"},
      {mal("y", 50), mal("y", 40)},
      {mal(e, 50), mal(e, 40)},  // characters, not bytes
      {"  Anna  ", "Anna"},
      {mal(" ", 5) + mal("y", 40), mal("y", 35)},  // the cut comes first
      {"\xE3\x80\x80" "Anna\xC2\xA0", "Anna"},
      {"An\tna\n\xC2\x85", "Anna"},
      {mal("\x01", 45) + "Bob", "Bob"},
      {"a/b:c", "a/b:c"},
      {"A\xFF" "B", "AB"},
      {"\x01\x02\x7F", "?"},
      {"   ", "?"},
      {"", "?"},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(name_bereinigen(f.name), f.erwartet);
  }
}

TEST(LeerraumAbschneiden, Regeln) {
  struct Fall {
    std::string ein, aus;
  };
  // Only the ends are trimmed, wide and no-break spaces included. A broken byte is kept and ends
  // the trimming like a letter would.
  const Fall faelle[] = {
      {"", ""},
      {"   ", ""},
      {"  Anna  ", "Anna"},
      {"\u00a0Anna\u3000", "Anna"},
      {"a b", "a b"},
      {"\tx\n", "x"},
      {" \xff ", "\xff"},
  };
  for (const auto& f : faelle) EXPECT_EQ(leerraum_abschneiden(f.ein), f.aus) << f.ein;
  EXPECT_TRUE(utf8_gueltig("Grüße"));
  EXPECT_FALSE(utf8_gueltig("a\xff" "b"));
  // A first byte that announces a second one is not valid at the end of the text.
  EXPECT_FALSE(utf8_gueltig("\xc3"));
}

}  // namespace
}  // namespace fennik::pfad
