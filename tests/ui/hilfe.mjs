// Shared pieces of the page tests: Debian's Chromium through playwright-core, one fake back end per page.
import { execFileSync } from 'node:child_process';
import { chromium } from 'playwright-core';
import { starten, fehler } from './attrappe.mjs';

export { fehler, LEERE_ANSICHT } from './attrappe.mjs';

function chromiumPfad() {
  if (process.env.FENNIK_CHROMIUM) return process.env.FENNIK_CHROMIUM;
  for (const name of ['chromium', 'chromium-browser']) {
    try {
      return execFileSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' }).trim();
    } catch { /* next name */ }
  }
  throw new Error('chromium is not on PATH (or set FENNIK_CHROMIUM)');
}

// Playwright gives every launch a fresh profile of its own.
export function browserStarten() {
  return chromium.launch({
    executablePath: chromiumPfad(),
    headless: true,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
}

// Waits for a condition of the test side, with a generous limit.
export async function warte(bedingung, was = 'condition', grenzeMs = 15000) {
  const ende = Date.now() + grenzeMs;
  for (;;) {
    const wert = await bedingung();
    if (wert) return wert;
    if (Date.now() > ende) throw new Error(`timed out waiting for ${was}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// A command answer the test hands out when it wants: offen() is the answer function,
// loesen(wert) / scheitern(text) end it.
export function zurueckgehalten() {
  let loesen;
  const versprochen = new Promise((r) => { loesen = r; });
  return {
    offen: () => versprochen,
    loesen: (wert) => loesen(wert),
    scheitern: (text) => loesen(fehler(text)),
  };
}

export async function seiteOeffnen(browser, {
  antworten = {}, locale = 'de-DE', farbschema = 'light', breite = 1000, hoehe = 760, gezeichnet = true,
  uhr = false,
} = {}) {
  const attrappe = await starten();
  Object.assign(attrappe.antworten, antworten);
  const kontext = await browser.newContext({
    locale, colorScheme: farbschema, viewport: { width: breite, height: hoehe },
  });
  const seite = await kontext.newPage();
  const fehlerliste = [];
  seite.on('pageerror', (e) => fehlerliste.push(String(e)));
  seite.on('console', (m) => { if (m.type() === 'error') fehlerliste.push(m.text()); });
  // The page's timers on a clock the test moves (seite.clock.runFor), not on the machine's.
  if (uhr) await seite.clock.install();
  await seite.goto(attrappe.url);
  await attrappe.verbunden();
  await warte(() => attrappe.von('ansicht').length > 0, 'the first view');
  await seite.waitForFunction(() => document.title !== '');
  // The first view is drawn: the partner list always holds something then.
  if (gezeichnet) await seite.waitForFunction(() => document.getElementById('partnerliste').childElementCount > 0);
  // From here the page's time stands still but for what the test runs.
  if (uhr) await seite.clock.pauseAt(Date.now() + 1000);
  return {
    seite,
    attrappe,
    fehlerliste,
    text: (sel) => seite.locator(sel).textContent(),
    sichtbar: (id) => seite.evaluate((i) => !document.getElementById(i).closest('.versteckt'), id),
    klasse: (id) => seite.evaluate((i) => document.getElementById(i).className, id),
    // Waits until the element shows exactly this text; on timeout the message names what it shows.
    async warteText(id, erwartet) {
      try {
        await seite.waitForFunction(([i, e]) => document.getElementById(i).textContent === e, [id, erwartet],
          { timeout: 15000 });
      } catch {
        const ist = await seite.evaluate((i) => document.getElementById(i).textContent, id);
        throw new Error(`#${id} shows ${JSON.stringify(ist)}, expected ${JSON.stringify(erwartet)}`);
      }
    },
    // Records every text an element shows from now on, so a short-lived text is not missed.
    async beobachte(id) {
      await seite.evaluate((i) => {
        window.__texte = window.__texte || {};
        const liste = window.__texte[i] = [];
        const el = document.getElementById(i);
        new MutationObserver(() => liste.push(el.textContent))
          .observe(el, { childList: true, characterData: true, subtree: true });
      }, id);
    },
    async warteTexte(id, folge) {
      await warte(async () => {
        const ist = await seite.evaluate((i) => window.__texte[i], id);
        return JSON.stringify(ist.slice(-folge.length)) === JSON.stringify(folge);
      }, `#${id} to show ${JSON.stringify(folge)}`);
    },
    // Events arrive in order: once these show, every event sent before them has been handled.
    // A drag in and out leaves nothing behind.
    async barriere() {
      const drueber = (an) => seite.waitForFunction((a) => document.getElementById('ablage').classList.contains('drueber') === a, an);
      attrappe.senden('ziehen_hinein', null);
      await drueber(true);
      attrappe.senden('ziehen_hinaus', null);
      await drueber(false);
    },
    async warteAufruf(befehl, anzahl = 1) {
      await warte(() => attrappe.von(befehl).length >= anzahl, `${anzahl} call(s) of ${befehl}`);
      return attrappe.von(befehl);
    },
    async schliessen() {
      await kontext.close();
      await attrappe.stoppen();
    },
  };
}

// Opens a page, runs the test body and closes it; the page must not have logged an error
// (a breach of the content security policy is one) nor kept anything in page storage.
export async function mitSeite(browser, optionen, koerper) {
  const s = await seiteOeffnen(browser, optionen);
  try {
    await koerper(s);
    if (s.fehlerliste.length > 0) throw new Error(`the page logged errors: ${s.fehlerliste.join(' | ')}`);
    const gespeichert = await s.seite.evaluate(() => localStorage.length + sessionStorage.length + document.cookie.length);
    if (gespeichert !== 0) throw new Error('the page kept something in page storage');
  } finally {
    await s.schliessen();
  }
}
