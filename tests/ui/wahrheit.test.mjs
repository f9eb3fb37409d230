// What the page shows while nothing moves, and a page that loads anew: rate and time left only while
// bytes move, "unterbrochen" at once; events of sends, receives and pairings the page did not start
// change nothing; what runs in the program is taken up from vorgaben.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { browserStarten, mitSeite, zurueckgehalten } from './hilfe.mjs';

let browser;
before(async () => { browser = await browserStarten(); });
after(async () => { await browser.close(); });
const mit = (optionen, koerper) => mitSeite(browser, optionen, koerper);

const ANGEBOT = { anzahl: 2, code: '123 456 789', gesamt: 4000 };
const f = (x) => ({ fertig: 0, gesamt: 4000, dateien_fertig: 0, dateien_gesamt: 1, datei: 'a.txt', rate: 0, rest: null, ...x });
const VORGABEN = { lang: null, theme: null, version: '0.1.1', senden: null, empfangen: null, koppeln: null };

// Both ends, both languages: the line with rate and time left, the line without.
const ENDEN = [
  {
    name: 'sender', ereignis: 'senden', zeile: 's-fort-text', status: 's-status',
    async los(s) {
      await s.seite.click('#s-dateien');
      await s.warteText('s-code', '123 456 789');
    },
    laeuft: (x) => ({ art: 'laeuft', name: 'Mara', f: f(x) }),
    unterbrochen: { art: 'unterbrochen', name: 'Mara' },
    texte: {
      de: { mit: '1,0 KB von 4,0 KB · 500 B/s · noch 6 s', ohne: '1,0 KB von 4,0 KB', weiter: '2,0 KB von 4,0 KB · 500 B/s · noch 4 s',
        unterbrochen: 'Verbindung zu Mara unterbrochen – wird gleich fortgesetzt …' },
      en: { mit: '1.0 KB of 4.0 KB · 500 B/s · 6 s left', ohne: '1.0 KB of 4.0 KB', weiter: '2.0 KB of 4.0 KB · 500 B/s · 4 s left',
        unterbrochen: 'Connection to Mara interrupted – resuming shortly …' },
    },
  },
  {
    name: 'receiver', ereignis: 'empfangen', zeile: 'e-fort-text', status: 'e-status',
    async los(s) {
      await s.seite.fill('#e-code', '123456789');
      await s.seite.click('#e-los');
      await s.seite.waitForFunction(() => !document.getElementById('e-angebot').classList.contains('versteckt'));
      await s.seite.click('#e-ja');
      await s.warteAufruf('empfangen_annehmen');
    },
    laeuft: (x) => ({ art: 'laeuft', f: f(x) }),
    unterbrochen: { art: 'unterbrochen' },
    texte: {
      de: { mit: '1,0 KB von 4,0 KB · 500 B/s · noch 6 s', ohne: '1,0 KB von 4,0 KB', weiter: '2,0 KB von 4,0 KB · 500 B/s · noch 4 s',
        unterbrochen: 'Verbindung unterbrochen – verbinde neu und mache dort weiter …' },
      en: { mit: '1.0 KB of 4.0 KB · 500 B/s · 6 s left', ohne: '1.0 KB of 4.0 KB', weiter: '2.0 KB of 4.0 KB · 500 B/s · 4 s left',
        unterbrochen: 'Connection interrupted – reconnecting and continuing where it stopped …' },
    },
  },
];

for (const ende of ENDEN) {
  for (const sprache of ['de', 'en']) {
    test(`${ende.name} (${sprache}): no rate once bytes stop, none while interrupted, back with new bytes`, async () => {
      const antworten = {
        dateien_waehlen: ['/a'], senden_starten: ANGEBOT,
        empfangen_verbinden: { name: 'Mara', gesamt: 4000, dateien: [{ pfad: 'a.txt', groesse: 4000 }] },
      };
      await mit({ antworten, locale: sprache === 'de' ? 'de-DE' : 'en-US', uhr: true }, async (s) => {
        const t = ende.texte[sprache];
        await ende.los(s);
        s.attrappe.senden(ende.ereignis, ende.laeuft({ fertig: 1000, rate: 500, rest: 6 }));
        await s.warteText(ende.zeile, t.mit);
        // The same bytes again, even with a rate, keep the clock of the stall running.
        await s.seite.clock.runFor(2000);
        s.attrappe.senden(ende.ereignis, ende.laeuft({ fertig: 1000, rate: 400, rest: 8 }));
        await s.barriere();
        await s.seite.clock.runFor(999);
        assert.notEqual(await s.text(`#${ende.zeile}`), t.ohne);
        await s.seite.clock.runFor(2);
        await s.warteText(ende.zeile, t.ohne);
        // New bytes bring the rate back.
        s.attrappe.senden(ende.ereignis, ende.laeuft({ fertig: 2000, rate: 500, rest: 4 }));
        await s.warteText(ende.zeile, t.weiter);
        // Interrupted: at once no rate, and the same bytes after it do not bring it back.
        s.attrappe.senden(ende.ereignis, ende.unterbrochen);
        await s.warteText(ende.status, t.unterbrochen);
        assert.equal(await s.text(`#${ende.zeile}`), t.ohne.replace('1', '2'));
        s.attrappe.senden(ende.ereignis, ende.laeuft({ fertig: 2000, rate: 300, rest: 7 }));
        await s.barriere();
        assert.equal(await s.text(`#${ende.zeile}`), t.ohne.replace('1', '2'));
      });
    });
  }
}

test('reload while a send waits: the page takes it up; a new send shows its code despite the old end', async () => {
  const antwort = zurueckgehalten();
  const vorgaben = {
    ...VORGABEN,
    senden: { nr: 4, start: { ...ANGEBOT, sendung: 4 }, letztes: { art: 'bereit', sendung: 4 } },
  };
  await mit({ antworten: { vorgaben, dateien_waehlen: ['/b'], senden_starten: antwort.offen } }, async (s) => {
    await s.warteText('s-code', '123 456 789');
    assert.equal(await s.text('#s-status'), 'Bereit. Der Code gilt eine Stunde und nur für eine Person.');
    assert.equal(await s.sichtbar('s-aktiv'), true);
    // Events of that send reach the page, those of others do not.
    s.attrappe.senden('senden', { art: 'schaut', name: 'Fremd', sendung: 3 });
    s.attrappe.senden('senden', { art: 'schaut', name: 'Mara', sendung: 4 });
    await s.warteText('s-status', 'Mara sieht sich die Dateien an …');

    // Stopping it and starting anew: the old send's end comes while the new one starts.
    await s.seite.click('#s-ende');
    await s.warteText('s-status', 'Abgebrochen.');
    await s.seite.click('#s-neu');
    await s.seite.click('#s-dateien');
    await s.warteText('s-status', 'Wird vorbereitet …');
    s.attrappe.senden('senden', { art: 'ende', grund: 'abgebrochen_hier', name: null, sendung: 4 });
    await s.barriere();
    antwort.loesen({ anzahl: 1, code: '987 654 321', gesamt: 10 });
    await s.warteText('s-code', '987 654 321');
    assert.equal(await s.text('#s-status'), 'Bereit. Der Code gilt eine Stunde und nur für eine Person.');
    s.attrappe.senden('senden', { art: 'ende', grund: 'abgebrochen_hier', name: null, sendung: 4 });
    s.attrappe.senden('senden', { art: 'fertig', name: 'Jo', f: f({ fertig: 10, gesamt: 10, dateien_fertig: 1 }) });
    await s.warteText('s-status', 'Fertig – Jo hat alles bekommen.');
  });
});

test('a send taken up while it runs shows its progress; one that ended is not taken up', async () => {
  const vorgaben = {
    ...VORGABEN,
    lang: 'en',
    senden: { nr: 9, start: { ...ANGEBOT, sendung: 9 }, letztes: { art: 'laeuft', name: 'Mara', sendung: 9, f: f({ fertig: 1000, rate: 500, rest: 6 }) } },
  };
  await mit({ antworten: { vorgaben } }, async (s) => {
    await s.warteText('s-status', 'Mara is receiving.');
    assert.equal(await s.text('#s-fort-text'), '1.0 KB of 4.0 KB · 500 B/s · 6 s left');
    assert.equal(await s.text('#s-ende'), 'Cancel sending');
    s.attrappe.senden('senden', { art: 'unterbrochen', name: 'Mara', sendung: 9 });
    await s.warteText('s-status', 'Connection to Mara interrupted – resuming shortly …');
  });
  await mit({ antworten: { vorgaben: VORGABEN } }, async (s) => {
    assert.equal(await s.sichtbar('s-leer'), true);
    s.attrappe.senden('senden', { art: 'laeuft', name: 'Mara', sendung: 9, f: f({ fertig: 1000 }) });
    await s.barriere();
    assert.equal(await s.sichtbar('s-leer'), true);
  });
});

test('a receive taken up: running with its progress, or its offer still to answer; others are dropped', async () => {
  const start = { name: 'Mara', gesamt: 4000, dateien: [{ pfad: 'a.txt', groesse: 4000 }], empfang: 5 };
  const laufend = { ...VORGABEN, empfangen: { nr: 5, start, letztes: { art: 'laeuft', empfang: 5, f: f({ fertig: 1000, rate: 500, rest: 6 }) } } };
  await mit({ antworten: { vorgaben: laufend } }, async (s) => {
    await s.warteText('e-lauf-titel', 'Von Mara');
    assert.equal(await s.sichtbar('e-lauf'), true);
    assert.equal(await s.text('#e-fort-text'), '1,0 KB von 4,0 KB · 500 B/s · noch 6 s');
    s.attrappe.senden('empfangen', { art: 'ende', grund: 'abgebrochen_dort', empfang: 4 });
    s.attrappe.senden('empfangen', { art: 'ende', grund: 'abgebrochen_dort' });
    await s.barriere();
    assert.equal(await s.text('#e-status'), 'Wird empfangen …');
    s.attrappe.senden('empfangen', { art: 'fertig', empfang: 5, f: f({ fertig: 4000 }), ordner: '/x', uebersprungen: 0 });
    await s.warteText('e-status', 'Fertig – alles ist da.');
  });
  const offen = { ...VORGABEN, lang: 'en', empfangen: { nr: 6, start: { ...start, empfang: 6 }, letztes: null } };
  await mit({ antworten: { vorgaben: offen } }, async (s) => {
    await s.warteText('e-wer', 'Mara would like to send you 1 file · 4.0 KB.');
    assert.equal(await s.text('#e-ziel'), '/home/ich/Downloads');
    await s.seite.click('#e-ja');
    await s.warteAufruf('empfangen_annehmen');
    s.attrappe.senden('empfangen', { art: 'laeuft', empfang: 6, f: f({ fertig: 2000, rate: 1000, rest: 2 }) });
    await s.warteText('e-fort-text', '2.0 KB of 4.0 KB · 1.0 KB/s · 2 s left');
  });
});

test('a pairing offer taken up shows its code; the end of a replaced offer changes nothing', async () => {
  const vorgaben = { ...VORGABEN, koppeln: { nr: 2, start: { code: '555 666 777', versuch: 2 }, letztes: null } };
  const antwort = zurueckgehalten();
  await mit({ antworten: { vorgaben, koppeln_anbieten: antwort.offen } }, async (s) => {
    await s.seite.waitForFunction(() => document.getElementById('d-koppeln').open);
    await s.warteText('k-code', '555 666 777');
    assert.equal(await s.text('#k-status'), 'Warte auf die andere Person … (der Code gilt 10 Minuten)');
    s.attrappe.senden('koppeln', { art: 'frage', name: 'Mara', versuch: 2 });
    await s.warteText('k-frage-text', 'Mit Mara verbinden?');
    // Closed and offered anew: the old offer's end comes while the new one waits for its answer.
    await s.seite.click('#k-schliessen');
    await s.warteAufruf('koppeln_abbrechen');
    await s.seite.click('#partnerliste button.haupt');
    await s.seite.click('#k-zeigen');
    await s.warteAufruf('koppeln_anbieten');
    s.attrappe.senden('koppeln', { art: 'ende', grund: 'abgebrochen_hier', versuch: 2 });
    await s.barriere();
    antwort.loesen('111 222 333');
    await s.warteText('k-code', '111 222 333');
    assert.equal(await s.text('#k-fehler'), '');
    s.attrappe.senden('koppeln', { art: 'fertig', name: 'Jo' });
    await s.warteText('k-status', 'Verbunden mit Jo.');
  });
});

test('a folder with changes its partner has not got is not up to date, in both languages', async () => {
  const mitglied = (x) => ({
    id: 'p1', name: 'Mara', online: true, zuletzt: Date.now(), eingeladen: false, problem: null,
    letzter_abgleich: Date.now() - 120000, ausstehend: false, ...x,
  });
  const ordner = (c, name, m) => ({
    id: c.repeat(24), name, pfad: `/home/ich/${name}`, pausiert: false, fehlt: false, partner: [m], laeuft: null,
    dateien: 1, groesse: 10, konflikte: [], gesperrt: [], verlauf: [],
  });
  const ansicht = {
    alle_pausiert: false, autostart: false, einladungen: [], name: 'Hier',
    partner: [{ id: 'p1', name: 'Mara', online: false, zuletzt: null }],
    ordner: [ordner('a', 'Offen', mitglied({ ausstehend: true })), ordner('b', 'Weg', mitglied({ online: false, zuletzt: null, ausstehend: true })),
      ordner('c', 'Gleich', mitglied({}))],
  };
  const zustaende = (s) => s.seite.evaluate(() => [...document.querySelectorAll('#ordnerliste .karte.ordner')]
    .map((k) => k.querySelector('.zustand span:last-child').textContent));
  for (const [locale, erwartet, liste] of [
    ['de-DE', ['Gleicht ab mit Mara …', 'Mara ist offline', 'Aktuell · abgeglichen vor 2 Min.'], 'offline'],
    ['en-US', ['Syncing with Mara …', 'Mara is offline', 'Up to date · synced 2 min ago'], 'offline'],
  ]) {
    await mit({ locale, antworten: { ansicht } }, async (s) => {
      await s.seite.click('#tab-ordner');
      assert.deepEqual(await zustaende(s), erwartet);
      // The partner whose last contact failed is not online in the list either.
      assert.equal(await s.text('#partnerliste .partner .wann'), liste);
    });
  }
});
