#!/usr/bin/env python3
"""Writes src/pfad/unicode_tabelle.cpp: the full lower-case mapping and the
White_Space set, taken from the Unicode Character Database.

Run once by hand when the Unicode version should move on; the build uses the
written file and needs nothing of this.  The data comes from Debian's
`unicode-data` package:

    apt-get install unicode-data
    python3 werkzeug/unicode_tabelle.py [/usr/share/unicode] > src/pfad/unicode_tabelle.cpp
"""

import os
import re
import sys

UCD = sys.argv[1] if len(sys.argv) > 1 else "/usr/share/unicode"


def zeilen(name):
    with open(os.path.join(UCD, name), encoding="utf-8") as f:
        for zeile in f:
            zeile = zeile.split("#", 1)[0].strip()
            if zeile:
                yield [feld.strip() for feld in zeile.split(";")]


def version():
    with open(os.path.join(UCD, "DerivedAge.txt"), encoding="utf-8") as f:
        m = re.match(r"# DerivedAge-(\d+\.\d+\.\d+)\.txt", f.readline())
    return m.group(1) if m else "?"


def einfach_klein():
    """Simple lower-case mappings from UnicodeData.txt (field 13)."""
    abb = {}
    for felder in zeilen("UnicodeData.txt"):
        if felder[13]:
            abb[int(felder[0], 16)] = [int(felder[13], 16)]
    return abb


def voll_klein():
    """The full mapping: the unconditional entries of SpecialCasing.txt win
    over the simple ones.  Entries with a condition (language or context) are
    left out."""
    abb = einfach_klein()
    for felder in zeilen("SpecialCasing.txt"):
        # code; lower; title; upper; [condition;]
        if len(felder) > 4 and felder[4]:
            continue
        cp = int(felder[0], 16)
        klein = [int(x, 16) for x in felder[1].split()]
        if klein == [cp]:
            abb.pop(cp, None)
        else:
            abb[cp] = klein
    return abb


def leerraum():
    bereiche = []
    for felder in zeilen("PropList.txt"):
        if felder[1] != "White_Space":
            continue
        teile = felder[0].split("..")
        a = int(teile[0], 16)
        e = int(teile[-1], 16)
        bereiche.append((a, e))
    return sorted(bereiche)


def bereiche_bilden(einfach):
    """Runs of code points with one distance to their lower case, spaced 1 or
    2 apart (A..Z, and the alternating pairs of Latin Extended)."""
    punkte = sorted(einfach.items())
    laeufe = []
    i = 0
    while i < len(punkte):
        anfang, ziel = punkte[i]
        abstand = ziel - anfang
        laenge = 1
        schritt = 1
        j = i + 1
        if j < len(punkte):
            cp, z = punkte[j]
            if z - cp == abstand and cp - anfang in (1, 2):
                schritt = cp - anfang
        letzter = anfang
        while j < len(punkte) and laenge < 0xFFFF:
            cp, z = punkte[j]
            if z - cp != abstand or cp != letzter + schritt:
                break
            letzter = cp
            laenge += 1
            j += 1
        if laenge == 1:
            schritt = 1
        laeufe.append((anfang, laenge, abstand, schritt))
        i = j
    return laeufe


def pruefen(laeufe, einfach):
    ausgefaltet = {}
    for anfang, laenge, abstand, schritt in laeufe:
        for k in range(laenge):
            cp = anfang + k * schritt
            ausgefaltet[cp] = cp + abstand
    assert ausgefaltet == einfach, "Bereiche geben die Abbildung nicht wieder"
    for (a1, l1, _, s1), (a2, _, _, _) in zip(laeufe, laeufe[1:]):
        assert a1 + (l1 - 1) * s1 < a2, "Bereiche überlappen"


def main():
    voll = voll_klein()
    einfach = {cp: z[0] for cp, z in voll.items() if len(z) == 1}
    mehrfach = {cp: z for cp, z in voll.items() if len(z) > 1}
    laeufe = bereiche_bilden(einfach)
    pruefen(laeufe, einfach)

    aus = sys.stdout
    aus.write("// Written by werkzeug/unicode_tabelle.py from the Unicode Character Database\n")
    aus.write(f"// {version()} (UnicodeData.txt, SpecialCasing.txt, PropList.txt). Do not edit.\n\n")
    aus.write('#include "pfad/unicode_tabelle.h"\n\n')
    aus.write("namespace fennik::pfad::zeichen {\n\n")

    aus.write("const KleinBereich klein_bereiche[] = {\n")
    for anfang, laenge, abstand, schritt in laeufe:
        aus.write(f"    {{0x{anfang:05X}, {laenge}, {abstand}, {schritt}}},\n")
    aus.write("};\n")
    aus.write("const std::size_t klein_bereiche_anzahl = sizeof(klein_bereiche) / sizeof(klein_bereiche[0]);\n\n")

    aus.write("const KleinMehrfach klein_mehrfach[] = {\n")
    for cp, z in sorted(mehrfach.items()):
        zeichen = "".join(f"\\U{c:08X}" for c in z)
        aus.write(f'    {{0x{cp:05X}, U"{zeichen}"}},\n')
    aus.write("};\n")
    aus.write("const std::size_t klein_mehrfach_anzahl = sizeof(klein_mehrfach) / sizeof(klein_mehrfach[0]);\n\n")

    aus.write("const LeerBereich leer_bereiche[] = {\n")
    for a, e in leerraum():
        aus.write(f"    {{0x{a:05X}, 0x{e:05X}}},\n")
    aus.write("};\n")
    aus.write("const std::size_t leer_bereiche_anzahl = sizeof(leer_bereiche) / sizeof(leer_bereiche[0]);\n\n")
    aus.write("}  // namespace fennik::pfad::zeichen\n")
    print(f"{len(laeufe)} Bereiche, {len(mehrfach)} mehrfach, {len(einfach)} Zeichen", file=sys.stderr)


if __name__ == "__main__":
    main()
