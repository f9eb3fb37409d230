// Shared pieces of the page tests: Debian's Chromium through playwright-core, one fake back end per page.
import { execFileSync } from 'node:child_process';
import { chromium } from 'playwright-core';
import { starten } from './attrappe.mjs';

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

export async function seiteOeffnen(browser, {
  antworten = {}, locale = 'de-DE', farbschema = 'light', breite = 1000, hoehe = 760,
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
  await seite.goto(attrappe.url);
  await attrappe.verbunden();
  await warte(() => attrappe.von('ansicht').length > 0, 'the first view');
  await seite.waitForFunction(() => document.title !== '');
  return {
    seite,
    attrappe,
    fehlerliste,
    text: (sel) => seite.locator(sel).textContent(),
    sichtbar: (id) => seite.evaluate((i) => !document.getElementById(i).closest('.versteckt'), id),
    klasse: (id) => seite.evaluate((i) => document.getElementById(i).className, id),
    async schliessen() {
      await kontext.close();
      await attrappe.stoppen();
    },
  };
}
