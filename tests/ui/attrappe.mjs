// A stand-in for the program behind the page: speaks the browser bridge's HTTP protocol
// (token prefix, POST befehl, SSE ereignisse, Host/Origin checks), serves ui/ and the bridge,
// answers commands from what the test set and records every call.
import http from 'node:http';
import { randomBytes } from 'node:crypto';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const wurzel = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const UI = path.join(wurzel, 'ui');
const BRUECKE = path.join(wurzel, 'plattform/schale/bruecke_http.js');

const ARTEN = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.woff2': 'font/woff2',
  '.txt': 'text/plain; charset=utf-8',
};

// The policy the window serves the page under.
const CSP = "default-src 'self'; img-src 'self' data:; style-src 'self'; font-src 'self'; script-src 'self'; connect-src 'self'";

export const LEERE_ANSICHT = {
  alle_pausiert: false, autostart: false, einladungen: [], name: 'Hier', ordner: [], partner: [],
};

// Answers of the commands that are not set by a test.
function grundantworten() {
  return {
    vorgaben: { lang: null, theme: null, version: '0.1.1' },
    ansicht: structuredClone(LEERE_ANSICHT),
    standardordner: '/home/ich/Downloads',
    ordner_vorschlag: '/home/ich/Fennik',
    kopieren: null,
    pfad_oeffnen: null,
    datei_zeigen: null,
    sprache_setzen: null,
    name_setzen: null,
    autostart_setzen: null,
    alle_pausieren: null,
    ordner_pausieren: null,
    senden_beenden: null,
    empfangen_abbrechen: null,
    empfangen_ablehnen: null,
    empfangen_annehmen: null,
    koppeln_antwort: null,
    koppeln_abbrechen: null,
    koppeln_eingeben: null,
    partner_entfernen: null,
    ordner_teilen: null,
    ordner_einladen: null,
    einladung_annehmen: null,
    einladung_ablehnen: null,
    ordner_entfernen: null,
    dateien_waehlen: [],
    ordner_waehlen: null,
  };
}

export class Fehler {
  constructor(text) { this.text = text; }
}
// A command that fails with this key (or plain text).
export const fehler = (text) => new Fehler(text);

// The starts whose events carry a number, as the program numbers them: the command, the event,
// the key of the number in the answer and in every event.
const LAEUFE = {
  senden_starten: { ereignis: 'senden', feld: 'sendung' },
  empfangen_verbinden: { ereignis: 'empfangen', feld: 'empfang' },
  koppeln_anbieten: { ereignis: 'koppeln', feld: 'versuch' },
  koppeln_eingeben: { ereignis: 'koppeln', feld: 'versuch' },
};

// A start's answer with its number, as the program gives it.
function nummeriert(befehl, wert, nr) {
  const { feld } = LAEUFE[befehl];
  if (befehl === 'koppeln_anbieten' && typeof wert === 'string') return { code: wert, versuch: nr };
  if (befehl === 'koppeln_eingeben' && wert == null) return { versuch: nr };
  if (wert && typeof wert === 'object' && !(wert instanceof Fehler) && !Object.hasOwn(wert, feld)) {
    return { ...wert, [feld]: nr };
  }
  return wert;
}

export async function starten() {
  const token = randomBytes(16).toString('hex');
  const antworten = grundantworten();
  const aufrufe = [];
  // The number of the latest start per event; events a test sends without one get it.
  const laufend = {};
  let zaehler = 0;
  const hoerer = new Set();
  let wartendeHoerer = [];
  let port = 0;

  const server = http.createServer(async (anfrage, antwort) => {
    const erwartet = `127.0.0.1:${port}`;
    const herkunft = anfrage.headers.origin;
    const prefix = `/${token}/`;
    if (anfrage.headers.host !== erwartet || (herkunft !== undefined && herkunft !== `http://${erwartet}`)
        || !anfrage.url.startsWith(prefix)) {
      antwort.writeHead(403).end();
      return;
    }
    const rest = decodeURIComponent(new URL(anfrage.url, `http://${erwartet}`).pathname.slice(prefix.length));

    if (rest === 'befehl' && anfrage.method === 'POST') {
      const teile = [];
      for await (const teil of anfrage) teile.push(teil);
      let koerper;
      try { koerper = JSON.parse(Buffer.concat(teile).toString('utf8')); } catch {
        antwort.writeHead(400).end();
        return;
      }
      const { befehl, argumente } = koerper;
      aufrufe.push({ befehl, argumente });
      let ergebnis;
      if (!Object.prototype.hasOwnProperty.call(antworten, befehl)) {
        ergebnis = { fehler: `unbekannter Befehl: ${befehl}` };
      } else {
        try {
          let wert = antworten[befehl];
          let nr = null;
          if (Object.hasOwn(LAEUFE, befehl)) {
            nr = ++zaehler;
            laufend[LAEUFE[befehl].ereignis] = nr;
          }
          if (typeof wert === 'function') wert = await wert(argumente);
          if (nr != null) wert = nummeriert(befehl, wert, nr);
          ergebnis = wert instanceof Fehler ? { fehler: wert.text } : { antwort: wert ?? null };
        } catch (e) {
          ergebnis = { fehler: String(e) };
        }
      }
      antwort.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify(ergebnis));
      return;
    }

    if (rest === 'ereignisse' && anfrage.method === 'GET') {
      antwort.writeHead(200, {
        'Content-Type': 'text/event-stream', 'Cache-Control': 'no-store', Connection: 'keep-alive',
      });
      antwort.write(': da\n\n');
      hoerer.add(antwort);
      anfrage.on('close', () => hoerer.delete(antwort));
      for (const w of wartendeHoerer) w();
      wartendeHoerer = [];
      return;
    }

    if (anfrage.method !== 'GET') {
      antwort.writeHead(405).end();
      return;
    }
    let datei;
    if (rest === 'bruecke.js') datei = BRUECKE;
    else {
      datei = path.join(UI, rest);
      if (!datei.startsWith(UI + path.sep)) {
        antwort.writeHead(404).end();
        return;
      }
    }
    try {
      const inhalt = await readFile(datei);
      antwort.writeHead(200, {
        'Content-Type': ARTEN[path.extname(datei)] || 'application/octet-stream',
        'Content-Security-Policy': CSP,
        'Cache-Control': 'no-store',
      }).end(inhalt);
    } catch {
      antwort.writeHead(404).end();
    }
  });

  await new Promise((fertig) => server.listen(0, '127.0.0.1', fertig));
  port = server.address().port;

  return {
    token,
    port,
    url: `http://127.0.0.1:${port}/${token}/index.html`,
    antworten,
    aufrufe,
    // Calls of one command, their argument objects in order.
    von(befehl) { return aufrufe.filter((a) => a.befehl === befehl).map((a) => a.argumente); },
    // The number of the latest start whose events go out as this event.
    nummer(ereignis) { return laufend[ereignis] ?? null; },
    // An event of a send, receive or pairing that names none belongs to the latest start.
    senden(ereignis, nutzlast) {
      const feld = Object.values(LAEUFE).find((l) => l.ereignis === ereignis)?.feld;
      if (feld && nutzlast && typeof nutzlast === 'object' && !Object.hasOwn(nutzlast, feld)
          && laufend[ereignis] != null) {
        nutzlast = { ...nutzlast, [feld]: laufend[ereignis] };
      }
      const zeile = `data: ${JSON.stringify({ ereignis, nutzlast })}\n\n`;
      for (const h of hoerer) h.write(zeile);
    },
    // Events sent before the page subscribed would be lost.
    verbunden() {
      if (hoerer.size > 0) return Promise.resolve();
      return new Promise((fertig) => { wartendeHoerer.push(fertig); });
    },
    async stoppen() {
      for (const h of hoerer) h.end();
      server.closeAllConnections();
      await new Promise((fertig) => server.close(fertig));
    },
  };
}
