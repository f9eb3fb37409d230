// Fennik: the page's whole front end. Plain script on the fixed document; every text comes from T,
// every call goes through the shell's bridge, nothing is kept in page storage.
'use strict';

const NAME = { de: 'Fennik', en: 'Fennik' };

const T = {
  de: {
    "f.abgelaufen": "Der Code ist abgelaufen. Starte neu, dann gibt es einen neuen Code.",
    "f.abgebrochen_hier": "Abgebrochen.",
    "f.zu_viele_versuche": "Zu viele falsche Codes – zur Sicherheit ist das Angebot beendet. Starte neu für einen neuen Code.",
    "f.nicht_gefunden": "Unter diesem Code ist gerade niemand erreichbar. Stimmt der Code, und ist das Programm bei der anderen Person offen?",
    "f.falscher_code": "Der Code stimmt nicht ganz. Prüf die letzten drei Ziffern.",
    "f.schon_vergeben": "Diesen Code hat schon jemand anderes benutzt. Bitte um einen neuen.",
    "f.version": "Die andere Person hat eine andere Version des Programms. Bitte beide aktualisieren.",
    "f.verbindung": "Die Verbindung ist abgebrochen und kam nicht wieder. Prüft das Internet und versucht es noch einmal.",
    "f.platte_voll": "Auf dem Laufwerk ist kein Platz mehr. Mach Platz frei oder wähle einen anderen Ordner.",
    "f.kein_zugriff": "In diesen Ordner darf nicht geschrieben werden. Wähle einen anderen Ordner.",
    "f.sonst": "Etwas ist schiefgelaufen. Versucht es bitte noch einmal.",
    "f.code_format": "Bitte die neun Ziffern eingeben.",
    "f.netz": "Keine Netzwerkverbindung. Prüf das Internet.",
    "f.zu_gross": "So viele Dateien passen nicht in ein Angebot. Sende die Auswahl in Teilen.",
    "f.leer": "In der Auswahl sind keine Dateien.",
    "f.nicht_lesbar": "Die Auswahl lässt sich nicht lesen. Ist sie vielleicht verschoben worden?",
    "f.kein_ordner": "Bitte einen vorhandenen Ordner wählen.",
    "f.schon_geteilt": "Dieser Ordner (oder ein Ordner darin oder darüber) wird schon geteilt.",
    "f.datenordner": "Dieser Ordner hält die eigenen Daten des Programms (Schlüssel, Einstellungen) und kann nicht geteilt werden.",
    "f.kein_partner": "Bitte mindestens eine Person auswählen.",
    "f.unbekannt": "Das gibt es nicht mehr. Die Ansicht wird aufgefrischt.",
    "f.name_leer": "Bitte einen Namen eingeben.",
    "f.autostart": "Autostart ließ sich nicht ändern.",
    "f.kopieren": "Kopieren ging nicht – bitte abschreiben.",
    "f.oeffnen": "Ließ sich nicht öffnen.",
    "fs.abgelehnt": "{name} hat abgelehnt.",
    "fs.abgebrochen_dort": "{name} hat den Empfang abgebrochen.",
    "fe.abgebrochen_dort": "Der Absender hat das Senden abgebrochen.",
    "fe.abgelehnt": "Abgelehnt.",
    "fe.falsche_art": "Das ist ein Code zum Verbinden, nicht zum Senden. Gib ihn unter „Gemeinsame Ordner → Person hinzufügen“ ein.",
    "fk.abgelehnt": "Die andere Person hat abgelehnt.",
    "fk.falsche_art": "Das ist ein Code zum Senden von Dateien. Gib ihn unter „Senden & Empfangen“ ein.",
    "s.titel": "Senden",
    "s.ablage": "Dateien oder Ordner hierher ziehen",
    "s.ablage.text": "Auch viele Gigabyte. Danach bekommst du einen Code zum Vorlesen.",
    "s.dateien": "Dateien wählen",
    "s.ordner": "Ordner wählen",
    "s.loslassen": "Loslassen zum Senden",
    "s.vorlesen": "Sag der anderen Person diesen Code, zum Beispiel am Telefon:",
    "s.kopieren": "Kopieren",
    "s.kopiert": "Kopiert",
    "s.was": "{n} Dateien · {groesse}",
    "s.was1": "1 Datei · {groesse}",
    "s.bereitet": "Wird vorbereitet …",
    "s.bereit": "Bereit. Der Code gilt eine Stunde und nur für eine Person.",
    "s.schaut": "{name} sieht sich die Dateien an …",
    "s.laeuft": "{name} empfängt gerade.",
    "s.unterbrochen": "Verbindung zu {name} unterbrochen – wird gleich fortgesetzt …",
    "s.fertig": "Fertig – {name} hat alles bekommen.",
    "s.fertig.teil": "Fertig – {name} hat {i} von {n} Dateien bekommen.",
    "s.nicht_lesbar": "{n} ließen sich hier nicht lesen.",
    "s.ausgelassen": "{n} hat {name} nicht angenommen.",
    "s.beenden": "Nicht mehr anbieten",
    "s.abbrechen": "Senden abbrechen",
    "s.neu": "Weitere Dateien senden",
    "s.fuss": "Die Dateien gehen direkt von Rechner zu Rechner und verschlüsselt. Nichts wird in einer Cloud gespeichert.",
    "e.titel": "Empfangen",
    "e.text": "Jemand möchte dir Dateien schicken? Gib den Code ein, den du bekommen hast.",
    "e.code": "Code (neun Ziffern)",
    "e.los": "Abholen",
    "e.sucht": "Suche den anderen Rechner …",
    "e.wer": "{name} möchte dir {was} senden.",
    "e.ziel": "Speichern in:",
    "e.annehmen": "Annehmen",
    "e.ablehnen": "Ablehnen",
    "e.weitere": "… und {n} weitere",
    "e.lauf.titel": "Von {name}",
    "e.laeuft": "Wird empfangen …",
    "e.unterbrochen": "Verbindung unterbrochen – verbinde neu und mache dort weiter …",
    "e.fertig": "Fertig – alles ist da.",
    "e.fertig.teil": "Fertig – {i} von {n} Dateien sind da ({groesse}).",
    "e.ueb.namen": "{n} ausgelassen: Namen, die nicht übertragen werden (etwa mit < > : \" | ? * \\ oder einem Punkt am Ende).",
    "e.ueb.absender": "{n} beim Absender nicht mehr lesbar.",
    "e.ueb.sonst": "{n} ließen sich hier nicht speichern.",
    "e.oeffnen": "Ordner öffnen",
    "e.weiter": "Noch etwas empfangen",
    "fort": "{fertig} von {gesamt} · {rate}/s · noch {rest}",
    "fort.ohne": "{fertig} von {gesamt}",
    "fort.dateien": "Datei {i} von {n}",
    "k.titel": "Person hinzufügen",
    "k.text": "Einer von euch zeigt einen Code, der andere gibt ihn ein. Danach seid ihr dauerhaft verbunden.",
    "k.zeigen": "Code anzeigen",
    "k.zeigen.text": "Du liest der anderen Person einen Code vor.",
    "k.eingeben": "Code eingeben",
    "k.eingeben.text": "Die andere Person hat dir einen Code gegeben.",
    "k.vorlesen": "Lies der anderen Person diesen Code vor:",
    "k.wartet": "Warte auf die andere Person … (der Code gilt 10 Minuten)",
    "k.code": "Code der anderen Person",
    "k.verbinden": "Verbinden",
    "k.sucht": "Suche …",
    "k.frage": "Mit {name} verbinden?",
    "k.frage.hinweis": "Verbinde dich nur mit Menschen, die du kennst. Danach könnt ihr Ordner miteinander teilen.",
    "k.ja": "Ja, verbinden",
    "k.nein": "Nein",
    "k.wartet.dort": "Warte, bis die andere Person bestätigt …",
    "k.fertig": "Verbunden mit {name}.",
    "o.aktuell": "Aktuell",
    "o.aktuell.wann": "Aktuell · abgeglichen {wann}",
    "o.pausiert": "Pausiert",
    "o.fehlt": "Ordner nicht gefunden – ist das Laufwerk angeschlossen? Bis dahin wird nichts verändert.",
    "o.fehler.id_ungueltig": "Wird nicht abgeglichen: Die Kennung dieses Ordners in den Einstellungen ist ungültig. Nimm ihn heraus („Nicht mehr teilen“) und teile ihn neu.",
    "o.gleicht": "Gleicht ab mit {name} …",
    "o.gleicht.n": "Gleicht ab mit {name} … {n} Dateien, {groesse}",
    "o.gleicht.n.1": "Gleicht ab mit {name} … {n} Datei, {groesse}",
    "o.niemand": "Mit niemandem mehr geteilt",
    "o.offline": "{name} ist offline",
    "o.offline.wann": "{name} ist offline (zuletzt gesehen {wann})",
    "o.wartet": "Wartet, bis {name} die Einladung annimmt",
    "o.pausiert.dort": "{name} hat den Abgleich pausiert",
    "o.geloest": "{name} hat die Verbindung gelöst",
    "o.dateien": "{n} Dateien · {groesse}",
    "o.dateien.1": "{n} Datei · {groesse}",
    "o.konflikte": "Auf beiden Rechnern gleichzeitig geändert",
    "o.konflikte.text": "Es ging nichts verloren: Die andere Fassung liegt daneben. Schau beide an und lösche die, die du nicht mehr brauchst.",
    "o.gesperrt": "Gerade geöffnet, kommt später dran: {liste}",
    "o.blockiert.zustand": "Nicht alles abgeglichen – siehe unten",
    "o.blockiert": "Lässt sich nicht abgleichen:",
    "o.blockiert.ordner_statt_datei": "{pfad} – hier ein Ordner, auf dem anderen Rechner eine Datei. Benenne eins von beiden um.",
    "o.blockiert.weg_versperrt": "{pfad} – etwas anderes steht im Weg (eine Verknüpfung oder eine Datei, die sich nicht umbenennen ließ).",
    "o.blockiert.name_nicht_speicherbar": "{pfad} – das Laufwerk hier kann diesen Namen nicht speichern (zu lang oder mit Zeichen, die es nicht kennt). Benenne die Datei auf dem anderen Rechner um.",
    "o.ausgelassen": "Nicht abgeglichen ({n}): {liste} – Verknüpfungen und Namen mit < > : \" | ? * \\, einem Punkt oder Leerzeichen am Ende oder Gerätenamen wie „aux“.",
    "o.verlauf": "Letzte Änderungen",
    "p.online": "online",
    "p.offline": "offline",
    "p.zuletzt": "zuletzt {wann}",
    "v.neu": "{wer} hat {pfad} hinzugefügt",
    "v.geaendert": "{wer} hat {pfad} geändert",
    "v.geloescht": "{wer} hat {pfad} gelöscht (liegt im Papierkorb)",
    "v.konflikt": "{pfad}: beide Fassungen behalten",
    "v.blockiert": "{pfad}: lässt sich nicht abgleichen",
    "v.zu_tief": "{wer} schickte {pfad}: zu tief verschachtelt, nicht übernommen",
    "v.zu_viele_geraete": "{wer} schickte {pfad}: Versionsstand mit zu vielen Geräten, nicht übernommen",
    "zeit.eben": "gerade eben",
    "zeit.min": "vor {n} Min.",
    "zeit.std": "vor {n} Std.",
    "zeit.gestern": "gestern",
    "tab.senden": "Senden & Empfangen",
    "tab.ordner": "Gemeinsame Ordner",
    "einst.name.text": "Den sieht die andere Person, wenn du sendest oder dich verbindest.",
    "einst.autostart.text": "Startet unsichtbar mit einem Symbol in der Leiste, damit gemeinsame Ordner aktuell bleiben.",
    "einst.pause.text": "Gemeinsame Ordner ruhen, bis du es wieder ausschaltest. Senden geht weiter.",
    "o.ehrlich": "Abgleich, sobald ihr beide online seid – kein Server speichert eure Dateien. Gelöschtes landet im Papierkorb.",
    "p.neu": "Person hinzufügen",
    "p.loesen": "Lösen",
    "p.leer.text": "Verbinde dich einmal mit der Person, mit der du Ordner teilen möchtest – mit einem Code, wie beim Senden.",
    "p.loesen.frage": "Verbindung mit {name} lösen?",
    "p.loesen.text": "Gemeinsame Ordner gleichen dann nicht mehr mit {name} ab. Alle Dateien bleiben bei euch beiden liegen.",
    "o.neu": "Ordner teilen",
    "o.leer.text": "Wähle einen Ordner, den ihr beide immer gleich haben wollt. Änderungen kommen bei der anderen Person automatisch an.",
    "o.leer.erst": "Verbinde dich zuerst mit einer Person (oben), dann kannst du Ordner teilen.",
    "o.oeffnen": "Öffnen",
    "o.pause": "Pausieren",
    "o.weiter": "Fortsetzen",
    "o.einladen": "Person einladen",
    "o.entfernen": "Nicht mehr teilen",
    "o.jetzt": "Jetzt abgleichen",
    "o.entfernen.frage": "„{name}“ nicht mehr teilen?",
    "o.entfernen.text": "Der Ordner wird nicht mehr abgeglichen. Alle Dateien bleiben bei dir und bei den anderen liegen – es wird nichts gelöscht.",
    "o.zeigen": "Zeigen",
    "ei.text": "{von} möchte den Ordner „{name}“ mit dir teilen.",
    "ei.ja": "Annehmen",
    "ei.nein": "Ablehnen",
    "t.text": "Der Ordner bleibt, wo er ist. Die andere Person wählt selbst, wo er bei ihr liegt.",
    "t.waehlen": "Ordner wählen …",
    "t.los": "Teilen",
    "aendern": "Ändern",
    "abbrechen": "Abbrechen",
    "schliessen": "Schließen",
    "fertig": "Fertig",
    "einst.kurz": "Einstellungen",
    "einst.titel": "Einstellungen",
    "einst.name": "Dein Name",
    "einst.sprache": "Sprache",
    "einst.autostart": "Beim Anmelden starten",
    "einst.pause": "Abgleich überall pausieren",
    "o.titel": "Gemeinsame Ordner",
    "o.leer.titel": "Noch keine gemeinsamen Ordner",
    "p.titel": "Verbunden mit",
    "p.leer.titel": "Noch mit niemandem verbunden",
    "ei.ziel": "Speichern in:",
    "t.titel": "Ordner teilen",
    "t.ordner": "Ordner",
    "t.mit": "Teilen mit",
    "t.keiner": "Noch kein Ordner gewählt",  },
  en: {
    "f.abgelaufen": "The code has expired. Start again to get a new code.",
    "f.abgebrochen_hier": "Cancelled.",
    "f.zu_viele_versuche": "Too many wrong codes – the offer was closed for safety. Start again for a new code.",
    "f.nicht_gefunden": "Nobody is reachable under this code right now. Is the code right, and is the program open on the other side?",
    "f.falscher_code": "The code is not quite right. Check the last three digits.",
    "f.schon_vergeben": "Someone else already used this code. Ask for a new one.",
    "f.version": "The other person has a different version of the program. Please both update.",
    "f.verbindung": "The connection dropped and did not come back. Check the internet and try again.",
    "f.platte_voll": "The drive is full. Free up space or choose another folder.",
    "f.kein_zugriff": "This folder cannot be written to. Choose another folder.",
    "f.sonst": "Something went wrong. Please try again.",
    "f.code_format": "Please enter the nine digits.",
    "f.netz": "No network connection. Check the internet.",
    "f.zu_gross": "That many files do not fit in one offer. Send the selection in parts.",
    "f.leer": "There are no files in the selection.",
    "f.nicht_lesbar": "The selection cannot be read. Was it moved?",
    "f.kein_ordner": "Please choose an existing folder.",
    "f.schon_geteilt": "This folder (or a folder inside or above it) is already shared.",
    "f.datenordner": "This folder holds the program's own data (key, settings) and cannot be shared.",
    "f.kein_partner": "Please select at least one person.",
    "f.unbekannt": "That no longer exists. The view is being refreshed.",
    "f.name_leer": "Please enter a name.",
    "f.autostart": "Could not change autostart.",
    "f.kopieren": "Copying failed – please write it down.",
    "f.oeffnen": "Could not be opened.",
    "fs.abgelehnt": "{name} declined.",
    "fs.abgebrochen_dort": "{name} cancelled receiving.",
    "fe.abgebrochen_dort": "The sender cancelled.",
    "fe.abgelehnt": "Declined.",
    "fe.falsche_art": "This is a code for connecting, not for sending. Enter it under “Shared folders → Add person”.",
    "fk.abgelehnt": "The other person declined.",
    "fk.falsche_art": "This is a code for sending files. Enter it under “Send & receive”.",
    "s.titel": "Send",
    "s.ablage": "Drag files or folders here",
    "s.ablage.text": "Even many gigabytes. You then get a code to read out.",
    "s.dateien": "Choose files",
    "s.ordner": "Choose folder",
    "s.loslassen": "Drop to send",
    "s.vorlesen": "Tell the other person this code, for example on the phone:",
    "s.kopieren": "Copy",
    "s.kopiert": "Copied",
    "s.was": "{n} files · {groesse}",
    "s.was1": "1 file · {groesse}",
    "s.bereitet": "Getting ready …",
    "s.bereit": "Ready. The code is valid for one hour and for one person.",
    "s.schaut": "{name} is looking at the files …",
    "s.laeuft": "{name} is receiving.",
    "s.unterbrochen": "Connection to {name} interrupted – resuming shortly …",
    "s.fertig": "Done – {name} received everything.",
    "s.fertig.teil": "Done – {name} received {i} of {n} files.",
    "s.nicht_lesbar": "{n} could not be read here.",
    "s.ausgelassen": "{name} did not take {n}.",
    "s.beenden": "Stop offering",
    "s.abbrechen": "Cancel sending",
    "s.neu": "Send more files",
    "s.fuss": "Files go directly from computer to computer, encrypted. Nothing is stored in a cloud.",
    "e.titel": "Receive",
    "e.text": "Someone wants to send you files? Enter the code you were given.",
    "e.code": "Code (nine digits)",
    "e.los": "Get files",
    "e.sucht": "Looking for the other computer …",
    "e.wer": "{name} would like to send you {was}.",
    "e.ziel": "Save to:",
    "e.annehmen": "Accept",
    "e.ablehnen": "Decline",
    "e.weitere": "… and {n} more",
    "e.lauf.titel": "From {name}",
    "e.laeuft": "Receiving …",
    "e.unterbrochen": "Connection interrupted – reconnecting and continuing where it stopped …",
    "e.fertig": "Done – everything has arrived.",
    "e.fertig.teil": "Done – {i} of {n} files have arrived ({groesse}).",
    "e.ueb.namen": "{n} left out: names that are not transferred (such as with < > : \" | ? * \\ or a trailing dot).",
    "e.ueb.absender": "{n} no longer readable on the sender’s side.",
    "e.ueb.sonst": "{n} could not be stored here.",
    "e.oeffnen": "Open folder",
    "e.weiter": "Receive something else",
    "fort": "{fertig} of {gesamt} · {rate}/s · {rest} left",
    "fort.ohne": "{fertig} of {gesamt}",
    "fort.dateien": "File {i} of {n}",
    "k.titel": "Add person",
    "k.text": "One of you shows a code, the other enters it. After that you stay connected.",
    "k.zeigen": "Show code",
    "k.zeigen.text": "You read a code to the other person.",
    "k.eingeben": "Enter code",
    "k.eingeben.text": "The other person gave you a code.",
    "k.vorlesen": "Read this code to the other person:",
    "k.wartet": "Waiting for the other person … (the code is valid for 10 minutes)",
    "k.code": "The other person’s code",
    "k.verbinden": "Connect",
    "k.sucht": "Searching …",
    "k.frage": "Connect with {name}?",
    "k.frage.hinweis": "Only connect with people you know. You can then share folders with each other.",
    "k.ja": "Yes, connect",
    "k.nein": "No",
    "k.wartet.dort": "Waiting for the other person to confirm …",
    "k.fertig": "Connected with {name}.",
    "o.aktuell": "Up to date",
    "o.aktuell.wann": "Up to date · synced {wann}",
    "o.pausiert": "Paused",
    "o.fehlt": "Folder not found – is the drive connected? Nothing is changed until it is back.",
    "o.fehler.id_ungueltig": "Not synced: this folder’s id in the settings is not valid. Take it out (“Stop sharing”) and share it again.",
    "o.gleicht": "Syncing with {name} …",
    "o.gleicht.n": "Syncing with {name} … {n} files, {groesse}",
    "o.gleicht.n.1": "Syncing with {name} … {n} file, {groesse}",
    "o.niemand": "No longer shared with anyone",
    "o.offline": "{name} is offline",
    "o.offline.wann": "{name} is offline (last seen {wann})",
    "o.wartet": "Waiting for {name} to accept the invitation",
    "o.pausiert.dort": "{name} has paused syncing",
    "o.geloest": "{name} removed the connection",
    "o.dateien": "{n} files · {groesse}",
    "o.dateien.1": "{n} file · {groesse}",
    "o.konflikte": "Changed on both computers at the same time",
    "o.konflikte.text": "Nothing was lost: the other version is right next to it. Look at both and delete the one you no longer need.",
    "o.gesperrt": "Currently open, will follow later: {liste}",
    "o.blockiert.zustand": "Not everything synced – see below",
    "o.blockiert": "Cannot be synced:",
    "o.blockiert.ordner_statt_datei": "{pfad} – a folder here, a file on the other computer. Rename one of them.",
    "o.blockiert.weg_versperrt": "{pfad} – something else is in the way (a link, or a file that could not be renamed).",
    "o.blockiert.name_nicht_speicherbar": "{pfad} – the drive here cannot store this name (too long, or with characters it does not accept). Rename the file on the other computer.",
    "o.ausgelassen": "Not synced ({n}): {liste} – links, and names with < > : \" | ? * \\, a trailing dot or space, or device names such as “aux”.",
    "o.verlauf": "Recent changes",
    "p.online": "online",
    "p.offline": "offline",
    "p.zuletzt": "last seen {wann}",
    "v.neu": "{wer} added {pfad}",
    "v.geaendert": "{wer} changed {pfad}",
    "v.geloescht": "{wer} deleted {pfad} (it is in the Trash)",
    "v.konflikt": "{pfad}: both versions kept",
    "v.blockiert": "{pfad}: cannot be synced",
    "v.zu_tief": "{wer} sent {pfad}: nested too deep, not taken",
    "v.zu_viele_geraete": "{wer} sent {pfad}: its version history names too many devices, not taken",
    "zeit.eben": "just now",
    "zeit.min": "{n} min ago",
    "zeit.std": "{n} h ago",
    "zeit.gestern": "yesterday",
    "tab.senden": "Send & receive",
    "tab.ordner": "Shared folders",
    "einst.name.text": "The other person sees it when you send or connect.",
    "einst.autostart.text": "Starts hidden with an icon in the panel so shared folders stay up to date.",
    "einst.pause.text": "Shared folders rest until you switch this off again. Sending still works.",
    "o.ehrlich": "Syncs whenever you are both online – no server stores your files. Deleted files go to the Trash.",
    "p.neu": "Add person",
    "p.loesen": "Remove",
    "p.leer.text": "Connect once with the person you want to share folders with – using a code, just like sending.",
    "p.loesen.frage": "Remove connection with {name}?",
    "p.loesen.text": "Shared folders will no longer sync with {name}. All files stay where they are for both of you.",
    "o.neu": "Share a folder",
    "o.leer.text": "Pick a folder you both always want to have the same. Changes reach the other person automatically.",
    "o.leer.erst": "First connect with a person (above), then you can share folders.",
    "o.oeffnen": "Open",
    "o.pause": "Pause",
    "o.weiter": "Resume",
    "o.einladen": "Invite person",
    "o.entfernen": "Stop sharing",
    "o.jetzt": "Sync now",
    "o.entfernen.frage": "Stop sharing “{name}”?",
    "o.entfernen.text": "The folder will no longer be synced. All files stay with you and with the others – nothing is deleted.",
    "o.zeigen": "Show",
    "ei.text": "{von} would like to share the folder “{name}” with you.",
    "ei.ja": "Accept",
    "ei.nein": "Decline",
    "t.text": "The folder stays where it is. The other person chooses where it goes on their side.",
    "t.waehlen": "Choose folder …",
    "t.los": "Share",
    "aendern": "Change",
    "abbrechen": "Cancel",
    "schliessen": "Close",
    "fertig": "Done",
    "einst.kurz": "Settings",
    "einst.titel": "Settings",
    "einst.name": "Your name",
    "einst.sprache": "Language",
    "einst.autostart": "Start at login",
    "einst.pause": "Pause syncing everywhere",
    "o.titel": "Shared folders",
    "o.leer.titel": "No shared folders yet",
    "p.titel": "Connected with",
    "p.leer.titel": "Not connected with anyone yet",
    "ei.ziel": "Save to:",
    "t.titel": "Share a folder",
    "t.ordner": "Folder",
    "t.mit": "Share with",
    "t.keiner": "No folder chosen yet",  },
};

let SPRACHE = (() => {
  const l = String(navigator.language || '').toLowerCase();
  return l === '' || l.startsWith('de') ? 'de' : 'en';
})();

const PUNKTE = '··· ··· ···';
const PLATZHALTER = '…';

// ---- Bridge ----

function rufe(befehl, argumente) {
  const b = window.fennikBruecke;
  if (!b || typeof b.aufrufen !== 'function') return Promise.reject('keine_bruecke');
  try {
    return Promise.resolve(b.aufrufen(befehl, argumente || {}));
  } catch (fehler) {
    return Promise.reject(fehler);
  }
}

function hoere(ereignis, handler) {
  const b = window.fennikBruecke;
  if (b && typeof b.hoeren === 'function') b.hoeren(ereignis, handler);
}

// ---- Texts and elements ----

const hat = (o, k) => Object.prototype.hasOwnProperty.call(o, k);
const $ = (id) => document.getElementById(id);
const liste = (x) => (Array.isArray(x) ? x : []);
const text = (x) => (x == null ? '' : String(x));

function t(schluessel, werte) {
  const tabelle = hat(T, SPRACHE) ? T[SPRACHE] : T.de;
  const roh = hat(tabelle, schluessel) ? tabelle[schluessel]
    : hat(T.de, schluessel) ? T.de[schluessel] : schluessel;
  return roh.replace(/\{(\w+)\}/g, (_, name) =>
    (werte && hat(werte, name) && werte[name] != null ? String(werte[name]) : ''));
}

// A text with a count: the key's ".1" form for exactly one, where there is one.
function tn(schluessel, n, werte) {
  const eins = `${schluessel}.1`;
  return t(n === 1 && hat(T.de, eins) ? eins : schluessel, { ...werte, n: zahl(n) });
}

function fehlertext(fehler, praefix, werte) {
  const schluessel = fehler && typeof fehler === 'object' && fehler.message
    ? String(fehler.message) : String(fehler);
  if (praefix && hat(T.de, `${praefix}.${schluessel}`)) return t(`${praefix}.${schluessel}`, werte);
  if (hat(T.de, `f.${schluessel}`)) return t(`f.${schluessel}`, werte);
  return t('f.sonst');
}

function texte() {
  document.documentElement.lang = SPRACHE;
  const name = hat(NAME, SPRACHE) ? NAME[SPRACHE] : NAME.de;
  document.title = name;
  $('pname').textContent = name;
  for (const el of document.querySelectorAll('[data-t]')) el.textContent = t(el.dataset.t);
  for (const el of document.querySelectorAll('[data-t-title]')) el.title = t(el.dataset.tTitle);
}

// An element whose text follows the language keeps its current key in data-t.
function zeigeSchluessel(el, schluessel) {
  el.dataset.t = schluessel;
  el.textContent = t(schluessel);
}

function h(tag, attribute, ...kinder) {
  const el = document.createElement(tag);
  for (const [name, wert] of Object.entries(attribute || {})) {
    if (wert == null || wert === false) continue;
    if (name.startsWith('on')) el.addEventListener(name.slice(2), wert);
    else if (name === 'class') el.className = wert;
    else el.setAttribute(name, wert === true ? '' : String(wert));
  }
  for (const kind of kinder.flat(Infinity)) {
    if (kind == null || kind === false) continue;
    el.append(kind instanceof Node ? kind : String(kind));
  }
  return el;
}

const SVGNS = 'http://www.w3.org/2000/svg';
const SYMBOLE = {
  ordner: [['path', { d: 'M3 7.5a2 2 0 0 1 2-2h4.2l2 2.2H19a2 2 0 0 1 2 2V17a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z' }],
    ['path', { d: 'M8.5 13.2h7M13 10.7l2.5 2.5-2.5 2.5' }]],
  person: [['circle', { cx: 9, cy: 8.5, r: 3.2 }], ['path', { d: 'M3.5 19a5.5 5.5 0 0 1 11 0' }],
    ['circle', { cx: 17, cy: 9.5, r: 2.4 }], ['path', { d: 'M15.5 14.4A4.5 4.5 0 0 1 21 18.6' }]],
};

function symbol(art, klasse) {
  const svg = document.createElementNS(SVGNS, 'svg');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('aria-hidden', 'true');
  svg.setAttribute('class', klasse ? `symbol ${klasse}` : 'symbol');
  for (const [tag, attribute] of SYMBOLE[art]) {
    const teil = document.createElementNS(SVGNS, tag);
    for (const [n, w] of Object.entries(attribute)) teil.setAttribute(n, String(w));
    svg.append(teil);
  }
  return svg;
}

function zeige(id, an) { $(id).classList.toggle('versteckt', !an); }
function punkt(el, art) { el.className = art ? `punkt ${art}` : 'punkt'; }

// ---- Formats ----

const zahlOrt = () => (SPRACHE === 'de' ? 'de-DE' : 'en-US');
const zeitOrt = () => (SPRACHE === 'de' ? 'de-DE' : 'en-GB');

function zahl(n, stellen = 0) {
  return Number(n).toLocaleString(zahlOrt(), {
    minimumFractionDigits: stellen, maximumFractionDigits: stellen, useGrouping: true,
  });
}

function groesse(bytes) {
  let b = Number(bytes) || 0;
  if (b < 1000) return `${b} B`;
  const einheiten = ['KB', 'MB', 'GB', 'TB'];
  let i = 0;
  b /= 1000;
  while (b >= 1000 && i < einheiten.length - 1) { b /= 1000; i += 1; }
  return `${zahl(b, b < 10 ? 1 : 0)} ${einheiten[i]}`;
}

function dauer(s) {
  if (s == null) return '…';
  if (s < 60) return `${s} s`;
  if (s < 3600) return `${Math.round(s / 60)} min`;
  return `${Math.floor(s / 3600)} h ${Math.round((s % 3600) / 60)} min`;
}

function wann(ms) {
  if (!ms) return '';
  const d = (Date.now() - ms) / 1000;
  if (d < 90) return t('zeit.eben');
  if (d < 3600) return t('zeit.min', { n: Math.round(d / 60) });
  if (d < 86400) return t('zeit.std', { n: Math.round(d / 3600) });
  if (d < 172800) return t('zeit.gestern');
  return new Date(ms).toLocaleDateString(zeitOrt());
}

function uhrzeit(ms) {
  const d = new Date(ms);
  const jetzt = new Date();
  const zeit = d.toLocaleTimeString(zeitOrt(), { hour: '2-digit', minute: '2-digit' });
  if (d.getFullYear() === jetzt.getFullYear() && d.getMonth() === jetzt.getMonth()
      && d.getDate() === jetzt.getDate()) return zeit;
  return `${d.toLocaleDateString(zeitOrt(), { day: 'numeric', month: 'short' })} ${zeit}`;
}

// ---- Tabs ----

const REITER = [['tab-senden', 'seite-senden'], ['tab-ordner', 'seite-ordner']];

function reiter(gewaehlt) {
  for (const [tab, seite] of REITER) {
    const an = tab === gewaehlt;
    $(tab).setAttribute('aria-selected', String(an));
    $(tab).tabIndex = an ? 0 : -1;
    zeige(seite, an);
  }
}

// ---- Progress ----

// Rate and time left only while bytes move: a line whose bytes did not grow for STILL_MS, or whose
// transfer lost its connection, shows the bytes alone until they grow again.
const STILL_MS = 3000;
const fortStand = new Map(); // text line → { f, still, uhr }

function fortZeichnen(balken, zeile) {
  const { f, still } = fortStand.get(zeile);
  const fertig = Number(f.fertig) || 0;
  const gesamt = Number(f.gesamt) || 0;
  $(balken).style.width = `${gesamt > 0 ? Math.min(100, (fertig * 100) / gesamt) : 0}%`;
  let s = f.rate > 0 && !still
    ? t('fort', { fertig: groesse(fertig), gesamt: groesse(gesamt), rate: groesse(f.rate), rest: dauer(f.rest) })
    : t('fort.ohne', { fertig: groesse(fertig), gesamt: groesse(gesamt) });
  if (f.dateien_gesamt > 1) {
    s += ` · ${t('fort.dateien', { i: Math.min(f.dateien_fertig + 1, f.dateien_gesamt), n: f.dateien_gesamt })}`;
  }
  $(zeile).textContent = s;
}

function fortschritt(f, balken, zeile) {
  let stand = fortStand.get(zeile);
  const bewegt = !stand || (Number(f.fertig) || 0) > (Number(stand.f.fertig) || 0);
  if (!stand) {
    stand = { f, still: false, uhr: null };
    fortStand.set(zeile, stand);
  }
  stand.f = f;
  if (bewegt) {
    clearTimeout(stand.uhr);
    stand.still = false;
    stand.uhr = setTimeout(() => {
      stand.still = true;
      if (fortStand.get(zeile) === stand) fortZeichnen(balken, zeile);
    }, STILL_MS);
  }
  fortZeichnen(balken, zeile);
}

// No bytes move now (connection lost, transfer over); `vergessen` starts the line afresh.
function fortHalt(balken, zeile, vergessen) {
  const stand = fortStand.get(zeile);
  if (!stand) return;
  clearTimeout(stand.uhr);
  if (vergessen) {
    fortStand.delete(zeile);
    return;
  }
  stand.still = true;
  fortZeichnen(balken, zeile);
}

// Ties the events of a send, receive or pairing to the one this page started or took up: each
// event names its own in `feld`; while a start is under way its events wait for its answer, and
// events of any other are dropped.
function zuordnung(feld) {
  return {
    feld,
    nr: null,
    wartend: [], // the page's own start-up takes up what runs from vorgaben
    beginnen() { this.nr = null; this.wartend = []; },
    // The start answered its number: the events that waited for it, in order.
    zuordnen(nr) {
      this.nr = nr ?? null;
      const eigene = (this.wartend || []).filter((e) => e[this.feld] === this.nr && this.nr != null);
      this.wartend = null;
      return eigene;
    },
    loesen() { this.nr = null; this.wartend = null; },
    // True when the event belongs here now.
    annehmen(e) {
      if (this.wartend) { this.wartend.push(e); return false; }
      return this.nr != null && e[this.feld] === this.nr;
    },
  };
}

// ---- Sending ----

let sendetGerade = false;
let sendeName = '';
let sendeLauf = 0; // which send an answer of senden_starten belongs to
const sendung = zuordnung('sendung');

function wasText(anzahl, bytes) {
  return anzahl === 1 ? t('s.was1', { groesse: groesse(bytes) })
    : t('s.was', { n: zahl(anzahl), groesse: groesse(bytes) });
}

function sendeKarte() {
  reiter('tab-senden');
  zeige('s-leer', false);
  zeige('s-aktiv', true);
  $('s-code').textContent = PUNKTE;
  $('s-code').classList.remove('verbraucht');
  zeige('s-kopieren', true);
  $('s-was').textContent = '';
  $('s-status').textContent = t('s.bereitet');
  punkt($('s-punkt'));
  zeige('s-fort', false);
  zeigeSchluessel($('s-ende'), 's.beenden');
  zeige('s-ende', true);
  zeige('s-neu', false);
  fortHalt('s-balken', 's-fort-text', true);
  sendetGerade = true;
  sendeName = '';
}

// The answer of senden_starten (or the start of a send taken up): the code and what is offered.
function sendeAngebot(a) {
  $('s-code').textContent = text(a.code);
  $('s-was').textContent = wasText(a.anzahl, a.gesamt);
  $('s-status').textContent = t('s.bereit');
}

async function senden(pfade) {
  if (!Array.isArray(pfade) || pfade.length === 0) return;
  sendeKarte();
  sendung.beginnen();
  const lauf = ++sendeLauf;
  try {
    const a = await rufe('senden_starten', { pfade });
    if (lauf !== sendeLauf || !sendetGerade) return;
    const eigene = sendung.zuordnen(a && a.sendung);
    sendeAngebot(a);
    for (const e of eigene) beiSenden(e);
  } catch (fehler) {
    if (lauf === sendeLauf && sendetGerade) {
      sendung.loesen();
      sendeEnde(fehlertext(fehler), false);
    }
  }
}

function sendeEnde(satz, gut) {
  sendetGerade = false;
  sendung.loesen();
  fortHalt('s-balken', 's-fort-text');
  // The code is spent: it stays small, with nothing to copy.
  $('s-code').classList.add('verbraucht');
  zeige('s-kopieren', false);
  $('s-status').textContent = satz;
  punkt($('s-punkt'), gut ? 'an' : 'fehler');
  zeige('s-ende', false);
  zeige('s-neu', true);
  if (!gut) $('s-code').textContent = PUNKTE;
}

// What the receiver took, as far as the sender can tell.
function sendeFertigText(e, name) {
  const f = e.f || {};
  const i = Number(f.dateien_fertig) || 0;
  const n = Number(f.dateien_gesamt) || 0;
  if (i >= n) return t('s.fertig', { name });
  const satz = [t('s.fertig.teil', { name, i: zahl(i), n: zahl(n) })];
  const nichtLesbar = Number(e.nicht_lesbar) || 0;
  if (nichtLesbar > 0) satz.push(t('s.nicht_lesbar', { n: zahl(nichtLesbar) }));
  const ausgelassen = n - i - nichtLesbar;
  if (ausgelassen > 0) satz.push(t('s.ausgelassen', { name, n: zahl(ausgelassen) }));
  return satz.join(' ');
}

function beiSenden(e) {
  if (!e || typeof e !== 'object' || !sendung.annehmen(e) || !sendetGerade) return;
  const name = text(e.name);
  switch (e.art) {
    case 'bereit':
      $('s-status').textContent = t('s.bereit');
      punkt($('s-punkt'));
      break;
    case 'schaut':
      sendeName = name;
      $('s-status').textContent = t('s.schaut', { name });
      punkt($('s-punkt'), 'an');
      break;
    case 'laeuft':
      sendeName = name;
      $('s-status').textContent = t('s.laeuft', { name });
      punkt($('s-punkt'), 'an');
      zeige('s-fort', true);
      zeigeSchluessel($('s-ende'), 's.abbrechen');
      fortschritt(e.f || {}, 's-balken', 's-fort-text');
      break;
    case 'unterbrochen':
      $('s-status').textContent = t('s.unterbrochen', { name: name || sendeName });
      punkt($('s-punkt'));
      fortHalt('s-balken', 's-fort-text');
      break;
    case 'fertig':
      zeige('s-fort', true);
      fortschritt(e.f || {}, 's-balken', 's-fort-text');
      sendeEnde(sendeFertigText(e, name), true);
      break;
    case 'ende':
      sendeEnde(fehlertext(e.grund, 'fs', { name: name || sendeName }), false);
      break;
    default:
      break;
  }
}

function ziehen(an) {
  zeige('schleier', an === true && !sendetGerade);
  $('ablage').classList.toggle('drueber', an === true);
}

function beiAblegen(nutzlast) {
  ziehen(false);
  const pfade = nutzlast && Array.isArray(nutzlast.paths) ? nutzlast.paths : [];
  if (!sendetGerade && pfade.length > 0) senden(pfade.map(String));
}

// Opening a folder or showing a file: where the desktop has nothing to do
// it with, the button says so for a while.
async function oeffnenRufen(knopf, befehl, argumente) {
  try {
    await rufe(befehl, argumente);
  } catch (fehler) {
    const alt = knopf.textContent;
    knopf.textContent = fehlertext(fehler);
    setTimeout(() => { if (knopf.textContent !== alt) knopf.textContent = alt; }, 4000);
  }
}

async function kopieren(code, knopf) {
  try {
    await rufe('kopieren', { text: code.replace(/\s/g, '') });
    knopf.textContent = t('s.kopiert');
    setTimeout(() => { knopf.textContent = t('s.kopieren'); }, 1600);
  } catch {
    knopf.textContent = t('f.kopieren');
  }
}

// ---- Receiving ----

let angebot = null;
let zielordner = null;
const empfang = zuordnung('empfang');

const nurNeunZiffern = (s) => s.replace(/[^0-9]/g, '').length === 9;

function empfangZeige(id) {
  for (const teil of ['e-eingabe', 'e-angebot', 'e-lauf']) zeige(teil, teil === id);
}

async function abholen() {
  const fehlerzeile = $('e-fehler');
  fehlerzeile.textContent = '';
  const code = $('e-code').value;
  if (!nurNeunZiffern(code)) {
    fehlerzeile.textContent = t('f.code_format');
    $('e-code').focus();
    return;
  }
  const los = $('e-los');
  const alt = los.textContent;
  los.disabled = true;
  los.textContent = t('e.sucht');
  // The call ends any receive before it: its events are no longer this page's.
  empfang.loesen();
  try {
    angebot = await rufe('empfangen_verbinden', { code });
    empfang.zuordnen(angebot && angebot.empfang);
    if (zielordner == null) zielordner = await rufe('standardordner');
    zeigeAngebot();
  } catch (fehler) {
    fehlerzeile.textContent = fehlertext(fehler, 'fe');
  } finally {
    los.disabled = false;
    los.textContent = alt;
  }
}

function zeigeAngebot() {
  const dateien = liste(angebot.dateien);
  const n = dateien.length;
  $('e-wer').textContent = t('e.wer', { name: text(angebot.name), was: wasText(n, angebot.gesamt) });
  const zeilen = dateien.slice(0, 50).map((d) => h('li', { title: text(d.pfad) },
    h('span', { class: 'name' }, text(d.pfad)), h('span', { class: 'groesse' }, groesse(d.groesse))));
  if (n > 50) {
    zeilen.push(h('li', {}, h('span', { class: 'name' }, t('e.weitere', { n: zahl(n - 50) })),
      h('span', { class: 'groesse' }, '')));
  }
  $('e-liste').replaceChildren(...zeilen);
  $('e-ziel').textContent = text(zielordner);
  empfangZeige('e-angebot');
  $('e-ja').focus();
}

// The folder picker: a chosen path, or null when cancelled or failed.
async function ordnerWaehlen(start) {
  let pfad;
  try { pfad = await rufe('ordner_waehlen', { start }); } catch { return null; }
  return typeof pfad === 'string' && pfad !== '' ? pfad : null;
}

async function zielAendern() {
  const pfad = await ordnerWaehlen(zielordner);
  if (pfad == null) return;
  zielordner = pfad;
  $('e-ziel').textContent = pfad;
}

function empfangKarte() {
  $('e-lauf-titel').textContent = t('e.lauf.titel', { name: angebot ? text(angebot.name) : '' });
  $('e-status').textContent = t('e.laeuft');
  punkt($('e-punkt'), 'an');
  $('e-balken').style.width = '0%';
  $('e-fort-text').textContent = '';
  fortHalt('e-balken', 'e-fort-text', true);
  zeige('e-abbrechen', true);
  zeige('e-oeffnen', false);
  zeige('e-weiter', false);
  empfangZeige('e-lauf');
}

async function annehmen() {
  empfangKarte();
  try {
    await rufe('empfangen_annehmen', { ordner: zielordner });
  } catch (fehler) {
    empfangEnde(fehlertext(fehler, 'fe'), false);
  }
}

function empfangEnde(satz, gut) {
  empfang.loesen();
  fortHalt('e-balken', 'e-fort-text');
  $('e-status').textContent = satz;
  punkt($('e-punkt'), gut ? 'an' : 'fehler');
  zeige('e-abbrechen', false);
  zeige('e-oeffnen', gut);
  zeige('e-weiter', true);
}

// What arrived, and why the rest did not.
function empfangFertigText(e) {
  const n = Number(e.uebersprungen) || 0;
  if (n <= 0) return t('e.fertig');
  const f = e.f || {};
  const satz = [t('e.fertig.teil', {
    i: zahl(Number(f.dateien_fertig) || 0), n: zahl(Number(f.dateien_gesamt) || 0), groesse: groesse(e.gespeichert),
  })];
  const namen = Number(e.namen) || 0;
  const absender = Number(e.beim_absender) || 0;
  if (namen > 0) satz.push(t('e.ueb.namen', { n: zahl(namen) }));
  if (absender > 0) satz.push(t('e.ueb.absender', { n: zahl(absender) }));
  if (n - namen - absender > 0) satz.push(t('e.ueb.sonst', { n: zahl(n - namen - absender) }));
  return satz.join(' ');
}

function beiEmpfangen(e) {
  if (!e || typeof e !== 'object' || !empfang.annehmen(e)) return;
  switch (e.art) {
    case 'laeuft':
      $('e-status').textContent = t('e.laeuft');
      punkt($('e-punkt'), 'an');
      fortschritt(e.f || {}, 'e-balken', 'e-fort-text');
      break;
    case 'unterbrochen':
      $('e-status').textContent = t('e.unterbrochen');
      punkt($('e-punkt'));
      fortHalt('e-balken', 'e-fort-text');
      break;
    case 'fertig':
      fortschritt(e.f || {}, 'e-balken', 'e-fort-text');
      empfangEnde(empfangFertigText(e), true);
      break;
    case 'ende':
      empfangEnde(fehlertext(e.grund, 'fe'), false);
      break;
    default:
      break;
  }
}

// ---- Shared folders: the view state ----

let A = {
  name: '', partner: [], ordner: [], einladungen: [], alle_pausiert: false, autostart: false,
};
const einladungsZiel = new Map();
const offeneVerlaeufe = new Set();
let fragAktion = null;
let teilenPfad = null;
let teilenOrdner = null;

async function laden() {
  let ansicht;
  try { ansicht = await rufe('ansicht'); } catch { return; }
  if (!ansicht || typeof ansicht !== 'object') return;
  A = ansicht;
  zeichne();
}

function beiAnsicht(nutzlast) {
  if (!nutzlast || typeof nutzlast !== 'object') return;
  A = { ...A, ...nutzlast };
  zeichne();
}

function zeichne() {
  const seite = $('seite-ordner');
  const fokus = document.activeElement;
  const gemerkt = fokus && fokus !== seite && seite.contains(fokus) ? fokus.textContent : null;
  zeichneEinladungen();
  zeichnePartner();
  zeichneOrdner();
  const n = liste(A.einladungen).length
    + liste(A.ordner).reduce((summe, o) => summe + liste(o.konflikte).length, 0);
  $('tab-marke').textContent = String(n);
  zeige('tab-marke', n > 0);
  if (gemerkt != null) {
    const knopf = [...seite.querySelectorAll('button')].find((b) => b.textContent === gemerkt);
    if (knopf) knopf.focus();
  }
}

function zeichneEinladungen() {
  const karten = liste(A.einladungen).map((ei) => {
    const id = text(ei.ordner);
    if (!einladungsZiel.has(id)) {
      einladungsZiel.set(id, PLATZHALTER);
      rufe('ordner_vorschlag', { name: text(ei.name) }).then((pfad) => {
        // A folder the user chose meanwhile wins over the late suggestion.
        if (typeof pfad === 'string' && pfad !== '' && einladungsZiel.get(id) === PLATZHALTER) {
          einladungsZiel.set(id, pfad);
          zeichneEinladungen();
        }
      }, () => {});
    }
    const ziel = einladungsZiel.get(id);
    const pfadEl = h('span', { class: 'pfad' }, ziel);
    // Accepting needs a real target: never the placeholder of a pending or failed suggestion.
    const ja = h('button', {
      type: 'button',
      class: 'haupt',
      disabled: ziel === PLATZHALTER,
      onclick: async () => {
        const pfad = einladungsZiel.get(id);
        if (pfad === PLATZHALTER) return;
        try {
          await rufe('einladung_annehmen', { ordner: id, pfad });
        } catch (fehler) {
          const zeile = $(`ei-f-${id}`);
          if (zeile) zeile.textContent = fehlertext(fehler);
          return;
        }
        await laden();
      },
    }, t('ei.ja'));
    const aendern = async () => {
      const jetzt = einladungsZiel.get(id);
      const pfad = await ordnerWaehlen(jetzt === PLATZHALTER ? null : jetzt);
      if (pfad == null) return;
      einladungsZiel.set(id, pfad);
      pfadEl.textContent = pfad;
      ja.disabled = false;
    };
    const von = text(ei.von_name) || '?';
    return h('section', { class: 'karte einladung', 'aria-label': text(ei.name) },
      h('div', { class: 'angebot-titel' }, t('ei.text', { von, name: text(ei.name) })),
      h('div', { class: 'ziel' },
        h('span', { class: 'klein' }, t('ei.ziel')), pfadEl,
        h('button', { type: 'button', class: 'leicht', onclick: aendern }, t('aendern'))),
      h('div', { class: 'fehler', role: 'alert', id: `ei-f-${id}` }),
      h('div', { class: 'reihe' }, ja,
        h('button', {
          type: 'button',
          onclick: () => rufe('einladung_ablehnen', { ordner: id }).then(laden, () => {}),
        }, t('ei.nein'))));
  });
  $('einladungen').replaceChildren(...karten);
}

function zeichnePartner() {
  const partner = liste(A.partner);
  zeige('p-neu', partner.length > 0);
  const box = $('partnerliste');
  if (partner.length === 0) {
    box.replaceChildren(h('div', { class: 'leer' }, symbol('person'), h('b', {}, t('p.leer.titel')),
      h('div', {}, t('p.leer.text')),
      h('button', { type: 'button', class: 'haupt', onclick: koppelnAuf }, t('p.neu'))));
    return;
  }
  box.replaceChildren(...partner.map((p) => {
    const name = text(p.name);
    const wannText = p.online ? t('p.online')
      : p.zuletzt ? t('p.zuletzt', { wann: wann(p.zuletzt) }) : t('p.offline');
    return h('div', { class: 'partner' },
      h('span', { class: p.online ? 'punkt an' : 'punkt aus' }),
      h('span', {}, name),
      h('span', { class: 'wann' }, wannText),
      h('button', {
        type: 'button',
        class: 'leicht',
        'aria-label': `${t('p.loesen')}: ${name}`,
        onclick: () => fragen(t('p.loesen.frage', { name }), t('p.loesen.text', { name }), t('p.loesen'),
          async () => {
            try { await rufe('partner_entfernen', { id: text(p.id) }); } catch { return; }
            await laden();
          }),
      }, t('p.loesen')));
  }));
}

function partnerZustand(p) {
  const name = text(p.name);
  if (p.eingeladen || p.problem === 'ordner_unbekannt') return { text: t('o.wartet', { name }), punkt: '' };
  if (p.problem === 'pausiert') return { text: t('o.pausiert.dort', { name }), punkt: 'aus' };
  if (p.problem === 'nicht_gekoppelt') return { text: t('o.geloest', { name }), punkt: 'fehler' };
  if (!p.online) {
    return {
      text: p.zuletzt ? t('o.offline.wann', { name, wann: wann(p.zuletzt) }) : t('o.offline', { name }),
      punkt: 'aus',
    };
  }
  return { text: `${name} · ${t('p.online')}`, punkt: 'an' };
}

function zustandVon(o) {
  // A folder that can never sync says so before anything else, paused or not.
  if (o.fehler) return { text: t(`o.fehler.${text(o.fehler)}`), punkt: 'fehler' };
  if (o.pausiert) return { text: t('o.pausiert'), punkt: 'aus' };
  if (o.fehlt) return { text: t('o.fehlt'), punkt: 'fehler' };
  if (o.laeuft) {
    const l = o.laeuft;
    const name = text(l.partner);
    return {
      text: l.dateien > 0
        ? tn('o.gleicht.n', Number(l.dateien), { name, groesse: groesse(Math.max(0, l.bytes - l.fertig)) })
        : t('o.gleicht', { name }),
      punkt: 'an',
    };
  }
  const mitglieder = liste(o.partner);
  if (mitglieder.length === 0) return { text: t('o.niemand'), punkt: 'aus' };
  for (const m of mitglieder) {
    const z = partnerZustand(m);
    if (z.punkt !== 'an') return z;
  }
  if (liste(o.blockiert).length > 0) return { text: t('o.blockiert.zustand'), punkt: 'fehler' };
  // Changes here that have not reached a member yet: a round with it is due, not up to date.
  const offen = mitglieder.find((m) => m.ausstehend);
  if (offen) return { text: t('o.gleicht', { name: text(offen.name) }), punkt: 'an' };
  const letzte = Math.max(0, ...mitglieder.map((m) => Number(m.letzter_abgleich) || 0));
  return { text: letzte > 0 ? t('o.aktuell.wann', { wann: wann(letzte) }) : t('o.aktuell'), punkt: 'an' };
}

function zeichneOrdner() {
  const partner = liste(A.partner);
  const ordner = liste(A.ordner);
  $('o-neu').disabled = partner.length === 0;
  const box = $('ordnerliste');
  if (ordner.length === 0) {
    box.replaceChildren(h('div', { class: 'leer' }, symbol('ordner'), h('b', {}, t('o.leer.titel')),
      h('div', {}, t(partner.length > 0 ? 'o.leer.text' : 'o.leer.erst')),
      partner.length > 0 ? h('button', { type: 'button', class: 'haupt', onclick: teilenAuf }, t('o.neu')) : null));
    return;
  }
  box.replaceChildren(...ordner.map((o) => ordnerKarte(o, partner)));
}

function ordnerKarte(o, partner) {
  const id = text(o.id);
  const name = text(o.name);
  const mitglieder = liste(o.partner);
  const andere = partner.filter((p) => !mitglieder.some((m) => m.id === p.id));
  const pausiert = !!o.pausiert;
  const z = zustandVon(o);

  const kopf = h('div', { class: 'ordner-kopf' },
    symbol('ordner', 'typ'),
    h('div', { class: 'titel' },
      h('h3', {}, name),
      h('div', { class: 'pfad' }, text(o.pfad)),
      h('div', { class: 'klein' }, tn('o.dateien', Number(o.dateien) || 0, { groesse: groesse(o.groesse) }))),
    h('div', { class: 'knoepfe' },
      h('button', { type: 'button', onclick: (e) => oeffnenRufen(e.currentTarget, 'pfad_oeffnen', { pfad: text(o.pfad) }) },
        t('o.oeffnen')),
      h('button', {
        type: 'button',
        disabled: !!A.alle_pausiert,
        onclick: () => rufe('ordner_pausieren', { ordner: id, an: !pausiert }).then(laden, () => {}),
      }, t(pausiert ? 'o.weiter' : 'o.pause')),
      andere.length > 0
        ? h('button', { type: 'button', onclick: () => einladenAuf(o, andere) }, t('o.einladen')) : null,
      h('button', {
        type: 'button',
        class: 'gefahr',
        onclick: () => fragen(t('o.entfernen.frage', { name }), t('o.entfernen.text'), t('o.entfernen'),
          async () => {
            try { await rufe('ordner_entfernen', { ordner: id }); } catch { return; }
            await laden();
          }),
      }, t('o.entfernen'))));

  const teile = [kopf, h('div', { class: 'zustand', role: 'status' },
    h('span', { class: z.punkt ? `punkt ${z.punkt}` : 'punkt' }), h('span', {}, z.text))];

  const l = o.laeuft;
  if (l && l.bytes > 0 && !pausiert) {
    const innen = h('span');
    innen.style.width = `${Math.min(100, (l.fertig * 100) / l.bytes)}%`;
    teile.push(h('div', { class: 'fortschritt' }, h('div', { class: 'balken' }, innen)));
  }

  if (mitglieder.length > 1 || (mitglieder.length === 1 && z.punkt === 'an' && !l)) {
    teile.push(h('ul', { class: 'partnerzeilen' }, mitglieder.map((m) => {
      const pz = partnerZustand(m);
      return h('li', {}, h('span', { class: pz.punkt ? `punkt ${pz.punkt}` : 'punkt' }), h('span', {}, pz.text));
    })));
  }

  const konflikte = liste(o.konflikte);
  if (konflikte.length > 0) {
    teile.push(h('div', { class: 'konflikte' },
      h('b', {}, t('o.konflikte')),
      h('div', { class: 'text' }, t('o.konflikte.text')),
      konflikte.map((pfad) => h('div', { class: 'zeile' }, h('span', {}, text(pfad)),
        h('button', {
          type: 'button',
          class: 'leicht',
          onclick: (e) => oeffnenRufen(e.currentTarget, 'datei_zeigen', { ordner: id, pfad: text(pfad) }),
        }, t('o.zeigen'))))));
  }

  const gesperrt = liste(o.gesperrt).map(text);
  if (gesperrt.length > 0) {
    const liste3 = gesperrt.slice(0, 3).join(', ') + (gesperrt.length > 3 ? ' …' : '');
    teile.push(h('div', { class: 'gesperrt' }, t('o.gesperrt', { liste: liste3 })));
  }

  const blockiert = liste(o.blockiert);
  if (blockiert.length > 0) {
    teile.push(h('div', { class: 'blockiert' }, h('b', {}, t('o.blockiert')),
      blockiert.slice(0, 5).map((b) => h('div', { class: 'zeile' },
        t(`o.blockiert.${text(b.grund)}`, { pfad: text(b.pfad) }))),
      blockiert.length > 5 ? h('div', { class: 'zeile' }, '…') : null));
  }

  const ausgelassen = o.ausgelassen && typeof o.ausgelassen === 'object' ? o.ausgelassen : {};
  if (Number(ausgelassen.anzahl) > 0) {
    const beispiele = liste(ausgelassen.beispiele).map(text);
    const liste3 = beispiele.slice(0, 3).join(', ') + (Number(ausgelassen.anzahl) > 3 ? ' …' : '');
    teile.push(h('div', { class: 'ausgelassen' },
      t('o.ausgelassen', { n: zahl(Number(ausgelassen.anzahl)), liste: liste3 })));
  }

  const verlauf = liste(o.verlauf);
  if (verlauf.length > 0) {
    const details = h('details', { class: 'verlauf', open: offeneVerlaeufe.has(id) },
      h('summary', {}, t('o.verlauf')),
      verlauf.map((v) => {
        const zeit = Number(v.zeit);
        const gueltig = Number.isFinite(zeit) && !Number.isNaN(new Date(zeit).getTime());
        return h('div', { class: 'zeile' },
          h('time', { datetime: gueltig ? new Date(zeit).toISOString() : null }, gueltig ? uhrzeit(zeit) : ''),
          h('span', {}, t(`v.${text(v.art)}`, { wer: text(v.wer), pfad: text(v.pfad) })));
      }));
    details.addEventListener('toggle', () => {
      if (details.open) offeneVerlaeufe.add(id); else offeneVerlaeufe.delete(id);
    });
    teile.push(details);
  }

  return h('section', { class: 'karte ordner', 'aria-label': name }, teile);
}

// ---- Confirmation ----

function oeffne(dialog) { if (!dialog.open) dialog.showModal(); }

function fragen(titel, satz, jaText, aktion) {
  $('f-titel').textContent = titel;
  $('f-text').textContent = satz;
  $('f-ja').textContent = jaText;
  fragAktion = aktion;
  oeffne($('d-frage'));
}

// ---- Sharing and inviting ----

function partnerWahl(partner, angehakt) {
  $('t-partner').replaceChildren(...partner.map((p) => h('label', {},
    h('input', { type: 'checkbox', value: text(p.id), checked: angehakt }), h('span', {}, text(p.name)))));
}

function teilenAuf() {
  teilenPfad = null;
  teilenOrdner = null;
  $('t-titel').textContent = t('t.titel');
  $('t-pfad').textContent = t('t.keiner');
  zeige('t-ordner-zeile', true);
  $('t-fehler').textContent = '';
  const partner = liste(A.partner);
  partnerWahl(partner, partner.length === 1);
  oeffne($('d-teilen'));
}

function einladenAuf(ordner, andere) {
  teilenOrdner = text(ordner.id);
  $('t-titel').textContent = `${t('o.einladen')}: ${text(ordner.name)}`;
  zeige('t-ordner-zeile', false);
  $('t-fehler').textContent = '';
  partnerWahl(andere, false);
  oeffne($('d-teilen'));
}

async function teilenWaehlen() {
  const pfad = await ordnerWaehlen(teilenPfad);
  if (pfad == null) return;
  teilenPfad = pfad;
  $('t-pfad').textContent = pfad;
}

async function teilenLos() {
  const ids = [...$('t-partner').querySelectorAll('input[type="checkbox"]')]
    .filter((c) => c.checked).map((c) => c.value);
  $('t-fehler').textContent = '';
  try {
    if (teilenOrdner != null) {
      if (ids.length === 0) throw 'kein_partner';
      for (const id of ids) await rufe('ordner_einladen', { ordner: teilenOrdner, partner: id });
    } else {
      if (!teilenPfad) throw 'kein_ordner';
      await rufe('ordner_teilen', { pfad: teilenPfad, partner: ids });
    }
  } catch (fehler) {
    $('t-fehler').textContent = fehlertext(fehler);
    return;
  }
  $('d-teilen').close();
  await laden();
}

// ---- Pairing ----

const kopplung = zuordnung('versuch');

function koppelnZeige(id) {
  for (const teil of ['k-wahl', 'k-code-box', 'k-eingabe-box']) zeige(teil, teil === id);
  zeige('k-frage', false);
  $('k-fehler').textContent = '';
}

function koppelnAuf() {
  koppelnZeige('k-wahl');
  zeigeSchluessel($('k-schliessen'), 'abbrechen');
  oeffne($('d-koppeln'));
}

function setzeKStatus(satz, art) {
  $('k-status').textContent = satz;
  $('k-status2').textContent = satz;
  punkt($('k-punkt'), art);
  punkt($('k-punkt2'), art);
}

async function koppelnZeigen() {
  koppelnZeige('k-code-box');
  $('k-code').textContent = PUNKTE;
  $('k-status').textContent = t('s.bereitet');
  punkt($('k-punkt'));
  kopplung.beginnen();
  try {
    const a = await rufe('koppeln_anbieten');
    const eigene = kopplung.zuordnen(a && a.versuch);
    koppelCode(a);
    for (const e of eigene) beiKoppeln(e);
  } catch (fehler) {
    kopplung.loesen();
    $('k-fehler').textContent = fehlertext(fehler, 'fk');
  }
}

// The answer of koppeln_anbieten (or of a pairing offer taken up).
function koppelCode(a) {
  $('k-code').textContent = text(a && typeof a === 'object' ? a.code : a);
  $('k-status').textContent = t('k.wartet');
}

function koppelnEingeben() {
  koppelnZeige('k-eingabe-box');
  $('k-status2').textContent = '';
  $('k-eingabe').value = '';
  $('k-eingabe').focus();
}

async function koppelnVerbinden() {
  $('k-fehler').textContent = '';
  const code = $('k-eingabe').value;
  if (!nurNeunZiffern(code)) {
    $('k-fehler').textContent = t('f.code_format');
    return;
  }
  $('k-status2').textContent = t('k.sucht');
  punkt($('k-punkt2'));
  kopplung.beginnen();
  try {
    const a = await rufe('koppeln_eingeben', { code });
    for (const e of kopplung.zuordnen(a && a.versuch)) beiKoppeln(e);
  } catch (fehler) {
    kopplung.loesen();
    $('k-fehler').textContent = fehlertext(fehler, 'fk');
  }
}

function beiKoppeln(e) {
  if (!e || typeof e !== 'object' || !kopplung.annehmen(e)) return;
  const dialog = $('d-koppeln');
  switch (e.art) {
    case 'frage':
      if (!dialog.open) {
        reiter('tab-ordner');
        dialog.showModal();
      }
      $('k-frage-text').textContent = t('k.frage', { name: text(e.name) });
      zeige('k-frage', true);
      $('k-ja').focus();
      break;
    case 'fertig':
      zeige('k-frage', false);
      setzeKStatus(t('k.fertig', { name: text(e.name) }), 'an');
      zeigeSchluessel($('k-schliessen'), 'fertig');
      laden();
      break;
    case 'ende':
      zeige('k-frage', false);
      if (!(e.grund === 'abgebrochen_hier' && !dialog.open)) {
        $('k-fehler').textContent = fehlertext(e.grund, 'fk');
      }
      setzeKStatus('', 'fehler');
      break;
    default:
      break;
  }
}

// ---- Settings ----

function einstAuf() {
  $('x-name').value = text(A.name);
  $('x-sprache').value = SPRACHE;
  $('x-autostart').checked = !!A.autostart;
  $('x-pause').checked = !!A.alle_pausiert;
  $('x-fehler').textContent = '';
  oeffne($('d-einst'));
}

function spracheGewaehlt() {
  SPRACHE = $('x-sprache').value === 'en' ? 'en' : 'de';
  texte();
  zeichne();
  rufe('sprache_setzen', { lang: SPRACHE }).catch(() => {});
}

async function autostartGewaehlt() {
  const schalter = $('x-autostart');
  const an = schalter.checked;
  try {
    await rufe('autostart_setzen', { an });
    A.autostart = an;
  } catch (fehler) {
    $('x-fehler').textContent = fehlertext(fehler);
    schalter.checked = !an;
  }
}

async function einstFertig() {
  const feld = $('x-name').value;
  if (feld.trim() !== text(A.name)) {
    try {
      await rufe('name_setzen', { name: feld });
    } catch (fehler) {
      $('x-fehler').textContent = fehlertext(fehler);
      return;
    }
  }
  $('d-einst').close();
  await laden();
}

// ---- Start-up ----

function aufEnter(id, aktion) {
  $(id).addEventListener('keydown', (e) => {
    if (e.key === 'Enter') { e.preventDefault(); aktion(); }
  });
}

function anschliessen() {
  const klick = (id, aktion) => $(id).addEventListener('click', aktion);

  for (const [tab] of REITER) klick(tab, () => reiter(tab));
  document.querySelector('.reiter').addEventListener('keydown', (e) => {
    if (e.key !== 'ArrowLeft' && e.key !== 'ArrowRight') return;
    e.preventDefault();
    const anderer = document.activeElement && document.activeElement.id === 'tab-senden' ? 'tab-ordner' : 'tab-senden';
    reiter(anderer);
    $(anderer).focus();
  });

  const waehlen = (ordner) => async () => {
    let pfade;
    try { pfade = await rufe('dateien_waehlen', { ordner }); } catch { return; }
    if (Array.isArray(pfade) && pfade.length > 0) senden(pfade);
  };
  klick('s-dateien', waehlen(false));
  klick('s-ordner', waehlen(true));
  klick('s-kopieren', () => kopieren($('s-code').textContent, $('s-kopieren')));
  klick('s-ende', async () => {
    try { await rufe('senden_beenden'); } catch { return; }
    sendeEnde(t('f.abgebrochen_hier'), false);
  });
  klick('s-neu', () => { zeige('s-aktiv', false); zeige('s-leer', true); });

  klick('e-los', abholen);
  aufEnter('e-code', abholen);
  klick('e-ziel-aendern', zielAendern);
  klick('e-nein', async () => {
    try { await rufe('empfangen_ablehnen'); } catch { return; }
    angebot = null;
    $('e-code').value = '';
    empfangZeige('e-eingabe');
  });
  klick('e-ja', annehmen);
  klick('e-abbrechen', async () => {
    try { await rufe('empfangen_abbrechen'); } catch { return; }
    empfangEnde(t('f.abgebrochen_hier'), false);
  });
  klick('e-oeffnen', () => oeffnenRufen($('e-oeffnen'), 'pfad_oeffnen', { pfad: zielordner }));
  klick('e-weiter', () => {
    $('e-code').value = '';
    empfangZeige('e-eingabe');
    $('e-code').focus();
  });

  klick('p-neu', koppelnAuf);
  klick('o-neu', teilenAuf);

  klick('f-ja', async () => {
    const aktion = fragAktion;
    fragAktion = null;
    $('d-frage').close();
    if (aktion) await aktion();
  });
  klick('f-nein', () => $('d-frage').close());
  $('d-frage').addEventListener('close', () => { fragAktion = null; });

  klick('t-waehlen', teilenWaehlen);
  klick('t-abbrechen', () => $('d-teilen').close());
  klick('t-los', teilenLos);

  klick('k-zeigen', koppelnZeigen);
  klick('k-eingeben', koppelnEingeben);
  klick('k-kopieren', () => kopieren($('k-code').textContent, $('k-kopieren')));
  klick('k-verbinden', koppelnVerbinden);
  aufEnter('k-eingabe', koppelnVerbinden);
  klick('k-ja', () => {
    rufe('koppeln_antwort', { ja: true }).catch(() => {});
    zeige('k-frage', false);
    setzeKStatus(t('k.wartet.dort'), '');
  });
  klick('k-nein', () => {
    rufe('koppeln_antwort', { ja: false }).catch(() => {});
    zeige('k-frage', false);
  });
  klick('k-schliessen', () => $('d-koppeln').close());
  $('d-koppeln').addEventListener('close', () => {
    kopplung.loesen();
    rufe('koppeln_abbrechen').catch(() => {});
  });

  klick('einst-auf', einstAuf);
  $('x-sprache').addEventListener('change', spracheGewaehlt);
  $('x-autostart').addEventListener('change', autostartGewaehlt);
  $('x-pause').addEventListener('change', () => {
    rufe('alle_pausieren', { an: $('x-pause').checked }).then(laden, () => {});
  });
  klick('x-ok', einstFertig);

  hoere('senden', beiSenden);
  if (window.fennikBruecke && window.fennikBruecke.ereignisse) {
    hoere('ziehen_hinein', () => ziehen(true));
    hoere('ziehen_hinaus', () => ziehen(false));
    hoere('ablegen', beiAblegen);
  }
  hoere('empfangen', beiEmpfangen);
  hoere('ansicht', beiAnsicht);
  hoere('koppeln', beiKoppeln);

  setInterval(() => { if (document.visibilityState === 'visible') zeichne(); }, 30000);
}

// A page that loads anew takes up what runs in the program: {nr, start, letztes} per kind, where
// start is what the start command answered and letztes the last event (or null).
function uebernehmen(v) {
  const lauf = (x) => (x && typeof x === 'object' && x.start && typeof x.start === 'object' ? x : null);
  const s = lauf(v && v.senden);
  const e = lauf(v && v.empfangen);
  const k = lauf(v && v.koppeln);
  const eigene = [sendung.zuordnen(s && s.nr), empfang.zuordnen(e && e.nr), kopplung.zuordnen(k && k.nr)];
  if (s) {
    sendeKarte();
    sendeAngebot(s.start);
    if (s.letztes) beiSenden(s.letztes);
  }
  if (e) {
    angebot = e.start;
    if (e.letztes) {
      empfangKarte();
      beiEmpfangen(e.letztes);
    } else {
      rufe('standardordner').then((pfad) => {
        if (zielordner == null) zielordner = pfad;
        if (angebot === e.start) zeigeAngebot();
      }, () => {});
    }
  }
  if (k) {
    reiter('tab-ordner');
    oeffne($('d-koppeln'));
    if (k.start.code != null) {
      koppelnZeige('k-code-box');
      koppelCode(k.start);
    } else {
      koppelnZeige('k-eingabe-box');
      $('k-status2').textContent = t('k.sucht');
    }
    zeigeSchluessel($('k-schliessen'), 'abbrechen');
    if (k.letztes) beiKoppeln(k.letztes);
  }
  for (const e2 of eigene[0]) beiSenden(e2);
  for (const e2 of eigene[1]) beiEmpfangen(e2);
  for (const e2 of eigene[2]) beiKoppeln(e2);
}

async function starten() {
  let v = null;
  try {
    v = await rufe('vorgaben');
    if (v && typeof v === 'object') {
      if (v.theme) document.documentElement.dataset.theme = String(v.theme);
      // Only the two languages the page has texts for; anything else keeps the system's.
      if (v.lang === 'de' || v.lang === 'en') SPRACHE = v.lang;
    }
  } catch {
    // The system's language and look stay.
  }
  texte();
  reiter('tab-senden');
  uebernehmen(v);
  await laden();
}

anschliessen();
starten();
