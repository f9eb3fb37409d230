#pragma once
// The program's own texts, German and English, in one table: the
// notifications, the tray menu.  A "{}" in a text is filled in order by the
// caller.  The page has texts of its own (ui/).

#include <atomic>
#include <string_view>

namespace fennik::app {

// The program's own texts are English (else German).
extern std::atomic<bool> ENGLISCH;

struct Sprachtext {
  std::string_view deutsch;
  std::string_view englisch;
};

// In the language of ENGLISCH now, unless told.
inline std::string_view sprachtext(const Sprachtext& t, bool englisch = ENGLISCH.load(std::memory_order_relaxed)) {
  return englisch ? t.englisch : t.deutsch;
}

namespace texte {

// Counts of files: "1 Datei", "4 Dateien".
inline constexpr Sprachtext DATEI{" Datei", " file"};
inline constexpr Sprachtext DATEIEN{" Dateien", " files"};

// A quick send.
inline constexpr Sprachtext CODE_EINGEGEBEN_TITEL{"Jemand hat deinen Code eingegeben", "Someone entered your code"};
inline constexpr Sprachtext CODE_EINGEGEBEN{"{} sieht sich deine Dateien an.", "{} is looking at your files."};
inline constexpr Sprachtext GESENDET_TITEL{"Gesendet", "Sent"};
inline constexpr Sprachtext GESENDET_ALLE{"{} hat {} ({}) bekommen.", "{} received {} ({})."};
inline constexpr Sprachtext GESENDET_TEIL{"{} hat {} von {} ({}) bekommen.", "{} received {} of {} ({})."};
inline constexpr Sprachtext NICHT_LESBAR{" Nicht lesbar: {}.", " Not readable: {}."};

// A quick receive.
inline constexpr Sprachtext EMPFANGEN_TITEL{"Empfangen", "Received"};
inline constexpr Sprachtext EMPFANGEN_EINE{"{} ({}) von {} ist da.", "{} ({}) from {} has arrived."};
inline constexpr Sprachtext EMPFANGEN_MEHRERE{"{} ({}) von {} sind da.", "{} ({}) from {} have arrived."};
inline constexpr Sprachtext UEBERSPRUNGEN{" Übersprungen: {} ({}).", " Skipped: {} ({})."};
inline constexpr Sprachtext UEBERSPRUNGEN_NAMEN{"{} mit Namen, die nicht übertragen werden",
                                                "{} with names that are not transferred"};
inline constexpr Sprachtext UEBERSPRUNGEN_ABSENDER{"{} beim Absender nicht lesbar", "{} not readable at the sender"};
inline constexpr Sprachtext UEBERSPRUNGEN_HIER{"{} hier nicht speicherbar", "{} could not be stored here"};

// The service's hints.
inline constexpr Sprachtext EINLADUNG_TITEL{"Einladung zu einem gemeinsamen Ordner", "Invitation to a shared folder"};
inline constexpr Sprachtext EINLADUNG{"{} möchte „{}“ mit dir teilen.", "{} would like to share “{}” with you."};
inline constexpr Sprachtext KONFLIKT_TITEL{"Beide Fassungen behalten", "Both versions kept"};
inline constexpr Sprachtext KONFLIKT{
    "„{}“ in „{}“ wurde auf beiden Rechnern geändert. Beide Fassungen liegen jetzt im Ordner.",
    "“{}” in “{}” was changed on both computers. Both versions are now in the folder."};
inline constexpr Sprachtext ENTKOPPELT_TITEL{"Verbindung gelöst", "Connection removed"};
inline constexpr Sprachtext ENTKOPPELT{"{} hat die Verbindung zu dir gelöst. Deine Dateien bleiben, wo sie sind.",
                                       "{} removed the connection to you. Your files stay where they are."};

// A pairing question while the window is hidden.
inline constexpr Sprachtext KOPPELN_FRAGE_TITEL{"Verbindung bestätigen", "Confirm connection"};
inline constexpr Sprachtext KOPPELN_FRAGE{"Mit {} verbinden?", "Connect with {}?"};

// The tray menu.
inline constexpr Sprachtext TRAY_OEFFNEN{"Fennik öffnen", "Open Fennik"};
inline constexpr Sprachtext TRAY_FORTSETZEN{"Abgleich fortsetzen", "Resume syncing"};
inline constexpr Sprachtext TRAY_PAUSIEREN{"Abgleich überall pausieren", "Pause syncing everywhere"};
inline constexpr Sprachtext TRAY_BEENDEN{"Beenden", "Quit"};

// The first close of the window.
inline constexpr Sprachtext HINTERGRUND_TITEL{"Fennik läuft im Hintergrund weiter",
                                              "Fennik keeps running in the background"};
inline constexpr Sprachtext HINTERGRUND_TRAY{
    "Damit gemeinsame Ordner aktuell bleiben. Über das Symbol in der Leiste kommst du zurück oder beendest das "
    "Programm.",
    "So shared folders stay up to date. Use the icon in the panel to come back or to quit."};
inline constexpr Sprachtext HINTERGRUND_FENSTERLISTE{
    "Damit gemeinsame Ordner aktuell bleiben. Das Fenster liegt minimiert in der Fensterliste; beenden kannst du im "
    "Menü oben rechts im Fenster oder mit Strg+Q.",
    "So shared folders stay up to date. The window is minimised in the window list; quit from the menu at the top "
    "right of the window or with Ctrl+Q."};

}  // namespace texte

}  // namespace fennik::app
