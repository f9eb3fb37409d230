// One story through the real page against two real programs (the browser bridge test program):
// pair, share a folder, accept it, send a file by code. Both programs run on loopback only,
// each with its own data folder and home, and find each other through a shared address folder.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { existsSync } from 'node:fs';
import { mkdtemp, mkdir, readFile, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { browserStarten, warte } from './hilfe.mjs';

const wurzel = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const PROGRAMM = process.env.FENNIK_BRUECKE
  || path.join(wurzel, 'build/test/tests/schale/fennik_browserbruecke');
// Network, key exchange and the first sync round take their time on a loaded machine.
const GRENZE = 60000;

// Starts one program; resolves once it printed the page's address.
async function programmStarten(ordner, adressordner) {
  const daten = path.join(ordner, 'daten');
  const heim = path.join(ordner, 'heim');
  await mkdir(daten, { recursive: true });
  await mkdir(heim, { recursive: true });
  const kind = spawn(PROGRAMM, ['--lang', 'de'], {
    env: {
      ...process.env, XDG_DATA_HOME: daten, HOME: heim, FENNIK_NUR_LOOPBACK: '1',
      FENNIK_ADRESSORDNER: adressordner,
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let fehlerausgabe = '';
  kind.stderr.on('data', (d) => { fehlerausgabe = (fehlerausgabe + d).slice(-4000); });
  const beendet = new Promise((r) => kind.once('exit', (code, signal) => r({ code, signal })));
  const url = await new Promise((loesen, scheitern) => {
    let gelesen = '';
    const zeitgrenze = setTimeout(() => {
      kind.kill('SIGKILL');
      scheitern(new Error(`no address from the program: ${fehlerausgabe}`));
    }, GRENZE);
    kind.stdout.on('data', (d) => {
      gelesen += d;
      const zeile = gelesen.indexOf('\n');
      if (zeile >= 0) { clearTimeout(zeitgrenze); loesen(gelesen.slice(0, zeile).trim()); }
    });
    beendet.then(({ code, signal }) => {
      clearTimeout(zeitgrenze);
      scheitern(new Error(`the program ended (${code ?? signal}) before it printed its address: ${fehlerausgabe}`));
    });
  });
  kind.stdout.resume();
  const basis = url.replace(/index\.html$/, '');
  return {
    url,
    heim,
    async steuern(was, koerper) {
      const antwort = await fetch(`${basis}test/${was}`, {
        method: koerper === undefined ? 'GET' : 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: koerper === undefined ? undefined : JSON.stringify(koerper),
      });
      assert.equal(antwort.status, 200, `test/${was}`);
      const text = await antwort.text();
      return text ? JSON.parse(text) : null;
    },
    // The tray's quit first; a program that does not end gets killed.
    async stoppen() {
      if (kind.exitCode !== null || kind.signalCode !== null) return;
      try { await this.steuern('tray', { eintrag: 'beenden' }); } catch { /* killed below */ }
      const grenze = new Promise((r) => { setTimeout(r, 10000).unref(); });
      if (await Promise.race([beendet.then(() => true), grenze.then(() => false)])) return;
      kind.kill('SIGKILL');
      await beendet;
    },
  };
}

// Runs in the page: visibility is only ever the class of the element or one of its parents.
const istSichtbar = (id) => { const el = document.getElementById(id); return !!el && !el.closest('.versteckt'); };

async function seiteOeffnen(browser, programm) {
  const kontext = await browser.newContext({ locale: 'de-DE', viewport: { width: 1000, height: 760 } });
  const seite = await kontext.newPage();
  const fehlerliste = [];
  seite.on('pageerror', (e) => fehlerliste.push(String(e)));
  seite.on('console', (m) => { if (m.type() === 'error') fehlerliste.push(m.text()); });
  await seite.goto(programm.url);
  await seite.waitForFunction(() => document.getElementById('partnerliste').childElementCount > 0,
    null, { timeout: GRENZE });
  const inhalt = (id) => seite.evaluate((i) => document.getElementById(i).textContent, id);
  return {
    seite,
    fehlerliste,
    klick: (sel) => seite.locator(sel).click(),
    // Waits until the page satisfies the condition; on timeout the message says what was awaited.
    async warteSeite(was, bedingung, arg) {
      try {
        await seite.waitForFunction(bedingung, arg, { timeout: GRENZE, polling: 50 });
      } catch (e) {
        const gezeigt = await Promise.all(['k-fehler', 't-fehler', 'e-fehler', 'x-fehler'].map(inhalt));
        throw new Error(`${was}: ${e.message.split('\n')[0]} (errors shown: ${gezeigt.join(' | ')})`);
      }
    },
    sichtbar: (id) => seite.evaluate(istSichtbar, id),
    inhalt,
  };
}

async function nameSetzen(s, name) {
  await s.klick('#einst-auf');
  await s.seite.locator('#x-name').fill(name);
  await s.klick('#x-ok');
  // The dialog closes only once the program took the name.
  await s.warteSeite(`own name ${name}`, () => !document.getElementById('d-einst').open);
}

// Two programs A and B with a page each; the body gets { a, b, sa, sb }. Everything is stopped and
// removed afterwards; neither page may have logged an error.
async function zweiProgramme(koerper) {
  assert.ok(existsSync(PROGRAMM), `${PROGRAMM} is missing: build the target fennik_browserbruecke in build/test`
    + ' (scripts/seite_testen does) or set FENNIK_BRUECKE');
  const tmp = await mkdtemp(path.join(os.tmpdir(), 'fennik-geschichte-'));
  const adressordner = path.join(tmp, 'adressen');
  await mkdir(adressordner);
  const programme = [];
  let browser = null;
  try {
    const a = await programmStarten(path.join(tmp, 'a'), adressordner);
    programme.push(a);
    const b = await programmStarten(path.join(tmp, 'b'), adressordner);
    programme.push(b);
    browser = await browserStarten();
    const sa = await seiteOeffnen(browser, a);
    const sb = await seiteOeffnen(browser, b);
    await koerper({ a, b, sa, sb });
    for (const s of [sa, sb]) assert.deepEqual(s.fehlerliste, [], 'the page logged errors');
  } finally {
    if (browser) await browser.close().catch(() => {});
    await Promise.all(programme.map((p) => p.stoppen()));
    await rm(tmp, { recursive: true, force: true });
  }
}

test('pairing, sharing, accepting and sending by code between two real programs', { timeout: 10 * GRENZE }, async () => {
  await zweiProgramme(async ({ a, b, sa, sb }) => {
    await nameSetzen(sa, 'Anna');
    await nameSetzen(sb, 'Bert');

    // Pairing: A shows a code, B types it, both confirm the question.
    await sa.klick('#tab-ordner');
    await sb.klick('#tab-ordner');
    await sa.klick('#partnerliste button.haupt');
    await sa.klick('#k-zeigen');
    await sa.warteSeite('pairing code', () => /^\d{3} \d{3} \d{3}$/.test(document.getElementById('k-code').textContent));
    const kopplungscode = await sa.inhalt('k-code');
    await sb.klick('#partnerliste button.haupt');
    await sb.klick('#k-eingeben');
    await sb.seite.locator('#k-eingabe').fill(kopplungscode);
    await sb.klick('#k-verbinden');
    for (const [s, anderer] of [[sa, 'Bert'], [sb, 'Anna']]) {
      await s.warteSeite('the pairing question', (n) => !document.getElementById('k-frage').closest('.versteckt')
        && document.getElementById('k-frage-text').textContent.includes(n), anderer);
    }
    await sa.klick('#k-ja');
    await sb.klick('#k-ja');
    for (const [s, anderer] of [[sa, 'Bert'], [sb, 'Anna']]) {
      await s.warteSeite('paired', (n) => document.getElementById('k-status').textContent.includes(n)
        || document.getElementById('k-status2').textContent.includes(n), anderer);
      await s.klick('#k-schliessen');
      await s.warteSeite(`${anderer} as partner`, (n) => {
        const zeilen = [...document.querySelectorAll('#partnerliste .partner')];
        return zeilen.length === 1 && zeilen[0].textContent.includes(n);
      }, anderer);
    }

    // Sharing: A picks a folder for B, B accepts it into a folder of its own choice.
    const quelle = path.join(a.heim, 'Projekt');
    await mkdir(quelle);
    await writeFile(path.join(quelle, 'notiz.txt'), 'geteilt\n');
    await sa.klick('#o-neu');
    await sa.warteSeite('the share dialog', () => document.getElementById('d-teilen').open);
    await a.steuern('waehlen', { antwort: quelle });
    await sa.klick('#t-waehlen');
    await sa.warteSeite('the chosen folder', (p) => document.getElementById('t-pfad').textContent === p, quelle);
    assert.equal(await sa.seite.locator('#t-partner input[type="checkbox"]').isChecked(), true,
      'the only partner is preselected');
    await sa.klick('#t-los');
    await sa.warteSeite('the share dialog closed', () => !document.getElementById('d-teilen').open);

    const ziel = path.join(b.heim, 'Von Anna');
    await sb.warteSeite('the invitation', () => document.querySelectorAll('#einladungen .einladung').length === 1);
    const karte = sb.seite.locator('#einladungen .einladung');
    assert.match(await karte.locator('.angebot-titel').textContent(), /Anna.*Projekt/);
    await b.steuern('waehlen', { antwort: ziel });
    await karte.locator('.ziel button').click();
    await sb.warteSeite('the chosen target', (p) => document.querySelector('#einladungen .einladung .pfad').textContent === p, ziel);
    await karte.locator('button.haupt').click();
    await sb.warteSeite('the invitation gone', () => document.querySelectorAll('#einladungen .einladung').length === 0);

    // Both sides list the folder with the other as a member who is there, no longer invited.
    const ordnerDa = (s, pfad, mitglied) => s.warteSeite(`the folder with ${mitglied}`, ([p, m]) => {
      const karten = [...document.querySelectorAll('#ordnerliste section.ordner')];
      return karten.length === 1
        && karten[0].querySelector('h3').textContent === 'Projekt'
        && karten[0].querySelector('.pfad').textContent === p
        && [...karten[0].querySelectorAll('.partnerzeilen li')].map((li) => li.textContent).join() === `${m} · online`;
    }, [pfad, mitglied]);
    await ordnerDa(sa, quelle, 'Bert');
    await ordnerDa(sb, ziel, 'Anna');

    // Quick send: A picks a file, B types the code, picks where it goes and accepts.
    const datei = path.join(a.heim, 'bericht.bin');
    const inhalt = randomBytes(300 * 1024);
    await writeFile(datei, inhalt);
    const empfang = path.join(b.heim, 'Empfang');
    await mkdir(empfang);
    await sa.klick('#tab-senden');
    await sb.klick('#tab-senden');
    await a.steuern('waehlen', { antwort: [datei] });
    await sa.klick('#s-dateien');
    await sa.warteSeite('the send code', () => /^\d{3} \d{3} \d{3}$/.test(document.getElementById('s-code').textContent));
    const sendecode = await sa.inhalt('s-code');
    await sb.seite.locator('#e-code').fill(sendecode);
    await sb.klick('#e-los');
    await sb.warteSeite('the offer', istSichtbar, 'e-angebot');
    assert.match(await sb.inhalt('e-liste'), /bericht\.bin/);
    await b.steuern('waehlen', { antwort: empfang });
    await sb.klick('#e-ziel-aendern');
    await sb.warteSeite('the receive folder', (p) => document.getElementById('e-ziel').textContent === p, empfang);
    await sb.klick('#e-ja');
    await sb.warteSeite('the receive end', () => !document.getElementById('e-weiter').closest('.versteckt'));
    assert.equal(await sb.sichtbar('e-oeffnen'), true, `receiving ended with: ${await sb.inhalt('e-status')}`);
    assert.ok((await readFile(path.join(empfang, 'bericht.bin'))).equals(inhalt), 'the file arrived unchanged');
    await sa.warteSeite('the send end', istSichtbar, 's-neu');
  });
});

test('pages that load anew take up a waiting send and an open offer; the next send shows its code and completes',
  { timeout: 10 * GRENZE }, async () => {
    await zweiProgramme(async ({ a, b, sa, sb }) => {
      await nameSetzen(sb, 'Bert');
      const erste = path.join(a.heim, 'erste.bin');
      const zweite = path.join(a.heim, 'zweite.bin');
      const inhalt = randomBytes(200 * 1024);
      await writeFile(erste, 'erste\n');
      await writeFile(zweite, inhalt);
      const empfang = path.join(b.heim, 'Empfang');
      await mkdir(empfang);
      const code = () => sa.warteSeite('a send code', () => /^\d{3} \d{3} \d{3}$/.test(document.getElementById('s-code').textContent));

      // A send waits for its receiver; the page reloads and shows it again, code and all.
      await a.steuern('waehlen', { antwort: [erste] });
      await sa.klick('#s-dateien');
      await code();
      const alterCode = await sa.inhalt('s-code');
      await sa.seite.reload();
      await sa.warteSeite('the waiting send taken up', (c) => document.getElementById('s-code').textContent === c, alterCode);
      assert.equal(await sa.inhalt('s-was'), '1 Datei · 6 B');

      // Stopped and started anew: the old send's end does not end the new one, which gets its own code.
      await sa.klick('#s-ende');
      await sa.warteSeite('the old send stopped', istSichtbar, 's-neu');
      await sa.klick('#s-neu');
      await a.steuern('waehlen', { antwort: [zweite] });
      await sa.klick('#s-dateien');
      await code();
      const neuerCode = await sa.inhalt('s-code');
      assert.notEqual(neuerCode, alterCode);
      assert.equal(await sa.inhalt('s-status'), 'Bereit. Der Code gilt eine Stunde und nur für eine Person.');

      // B fetches the offer, its page reloads before the answer and shows the offer again.
      await sb.seite.locator('#e-code').fill(neuerCode);
      await sb.klick('#e-los');
      await sb.warteSeite('the offer', istSichtbar, 'e-angebot');
      await sb.seite.reload();
      await sb.warteSeite('the offer taken up', () => document.getElementById('e-liste').textContent.includes('zweite.bin')
        && !document.getElementById('e-angebot').closest('.versteckt'));
      await b.steuern('waehlen', { antwort: empfang });
      await sb.klick('#e-ziel-aendern');
      await sb.warteSeite('the receive folder', (p) => document.getElementById('e-ziel').textContent === p, empfang);
      await sb.klick('#e-ja');
      await sb.warteSeite('the receive end', () => !document.getElementById('e-weiter').closest('.versteckt'));
      assert.equal(await sb.inhalt('e-status'), 'Fertig – alles ist da.');
      assert.ok((await readFile(path.join(empfang, 'zweite.bin'))).equals(inhalt), 'the file arrived unchanged');
      await sa.warteSeite('the send done', () => document.getElementById('s-status').textContent === 'Fertig – Bert hat alles bekommen.');
    });
  });
