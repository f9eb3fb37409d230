// The send card: picker and drop, the code, progress, every end, copying.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { browserStarten, mitSeite, fehler, zurueckgehalten } from './hilfe.mjs';

let browser;
before(async () => { browser = await browserStarten(); });
after(async () => { await browser.close(); });
const mit = (optionen, koerper) => mitSeite(browser, optionen, koerper);

const ANGEBOT = { anzahl: 2, code: '123 456 789', gesamt: 1500 };
const f = (x) => ({ fertig: 0, gesamt: 4000, dateien_fertig: 0, dateien_gesamt: 2, datei: 'a.txt', rate: 0, rest: null, ...x });

async function angeboten(s) {
  if (!(await s.sichtbar('s-leer'))) await s.seite.click('#s-neu');
  await s.seite.click('#s-dateien');
  await s.warteText('s-status', 'Bereit. Der Code gilt eine Stunde und nur für eine Person.');
}

test('send through the picker: code, what is offered, the states up to done', async () => {
  await mit({ antworten: { dateien_waehlen: ['/home/ich/a.txt', '/home/ich/b.txt'], senden_starten: ANGEBOT } },
    async (s) => {
      await angeboten(s);
      assert.deepEqual(s.attrappe.von('dateien_waehlen'), [{ ordner: false }]);
      assert.deepEqual(s.attrappe.von('senden_starten'), [{ pfade: ['/home/ich/a.txt', '/home/ich/b.txt'] }]);
      assert.equal(await s.text('#s-code'), '123 456 789');
      assert.equal(await s.text('#s-was'), '2 Dateien · 1,5 KB');
      assert.equal(await s.sichtbar('s-leer'), false);
      assert.equal(await s.sichtbar('s-fort'), false);

      s.attrappe.senden('senden', { art: 'schaut', name: 'Mara' });
      await s.warteText('s-status', 'Mara sieht sich die Dateien an …');
      assert.equal(await s.klasse('s-punkt'), 'punkt an');

      s.attrappe.senden('senden', { art: 'laeuft', name: 'Mara', f: f({ fertig: 1000, rate: 500, rest: 6 }) });
      await s.warteText('s-status', 'Mara empfängt gerade.');
      assert.equal(await s.sichtbar('s-fort'), true);
      assert.equal(await s.text('#s-ende'), 'Senden abbrechen');
      assert.equal(await s.text('#s-fort-text'), '1,0 KB von 4,0 KB · 500 B/s · noch 6 s · Datei 1 von 2');
      assert.equal(await s.seite.evaluate(() => document.getElementById('s-balken').style.width), '25%');

      s.attrappe.senden('senden', { art: 'unterbrochen', name: 'Mara' });
      await s.warteText('s-status', 'Verbindung zu Mara unterbrochen – wird gleich fortgesetzt …');
      assert.equal(await s.klasse('s-punkt'), 'punkt');

      s.attrappe.senden('senden', { art: 'fertig', name: 'Mara', f: f({ fertig: 4000, dateien_fertig: 2 }) });
      await s.warteText('s-status', 'Fertig – Mara hat alles bekommen.');
      assert.equal(await s.klasse('s-punkt'), 'punkt an');
      assert.equal(await s.text('#s-fort-text'), '4,0 KB von 4,0 KB · Datei 2 von 2');
      assert.equal(await s.text('#s-code'), '123 456 789', 'the code stays after a good end');
      // Spent: small, and nothing to copy any more.
      assert.match(await s.klasse('s-code'), /\bverbraucht\b/);
      assert.ok(await s.seite.evaluate(() => parseFloat(getComputedStyle(document.getElementById('s-code')).fontSize)) < 30);
      assert.equal(await s.sichtbar('s-kopieren'), false);
      assert.equal(await s.sichtbar('s-ende'), false);
      assert.equal(await s.sichtbar('s-neu'), true);

      // Done: later events of that send change nothing.
      s.attrappe.senden('senden', { art: 'ende', grund: 'verbindung', name: null });
      s.attrappe.senden('senden', { art: 'bereit' });
      await s.barriere();
      assert.equal(await s.text('#s-status'), 'Fertig – Mara hat alles bekommen.');

      await s.seite.click('#s-neu');
      assert.equal(await s.sichtbar('s-leer'), true);
      assert.equal(await s.sichtbar('s-aktiv'), false);

      // The next send shows its code large again, with the copy button.
      await angeboten(s);
      assert.equal(await s.klasse('s-code'), 'code');
      assert.equal(await s.sichtbar('s-kopieren'), true);
    });
});

test('a send the receiver took only in part says what it got', async () => {
  const faelle = [
    { ereignis: { f: f({ fertig: 2, dateien_fertig: 1, dateien_gesamt: 4 }), nicht_lesbar: 0 },
      de: 'Fertig – Mara hat 1 von 4 Dateien bekommen. 3 hat Mara nicht angenommen.',
      en: 'Done – Mara received 1 of 4 files. Mara did not take 3.' },
    { ereignis: { f: f({ fertig: 2, dateien_fertig: 1, dateien_gesamt: 4 }), nicht_lesbar: 2 },
      de: 'Fertig – Mara hat 1 von 4 Dateien bekommen. 2 ließen sich hier nicht lesen. 1 hat Mara nicht angenommen.',
      en: 'Done – Mara received 1 of 4 files. 2 could not be read here. Mara did not take 1.' },
  ];
  for (const [sprache, locale] of [['de', 'de-DE'], ['en', 'en-US']]) {
    await mit({ locale, antworten: { dateien_waehlen: () => ['/home/ich/a'], senden_starten: { anzahl: 4, code: '123 456 789', gesamt: 8 } } },
      async (s) => {
        for (const [i, fall] of faelle.entries()) {
          if (!(await s.sichtbar('s-leer'))) await s.seite.click('#s-neu');
          await s.seite.click('#s-dateien');
          // The spent code of the send before shows the same digits: wait for the new start itself,
          // so that its end carries the new send's number.
          await s.warteAufruf('senden_starten', i + 1);
          await s.warteText('s-code', '123 456 789');
          s.attrappe.senden('senden', { art: 'fertig', name: 'Mara', ...fall.ereignis });
          await s.warteText('s-status', fall[sprache]);
        }
      });
  }
});

test('choose folder sends folders; a cancelled picker sends nothing; one file reads singular', async () => {
  const wahl = [[], ['/home/ich/Fotos']];
  await mit({
    antworten: {
      dateien_waehlen: () => wahl.shift(),
      senden_starten: { anzahl: 1, code: '111 222 333', gesamt: 999 },
    },
  }, async (s) => {
    await s.seite.click('#s-ordner');
    await s.warteAufruf('dateien_waehlen');
    await new Promise((r) => setTimeout(r, 200));
    assert.equal(s.attrappe.von('senden_starten').length, 0);
    assert.equal(await s.sichtbar('s-leer'), true);
    await s.seite.click('#s-ordner');
    await s.warteText('s-was', '1 Datei · 999 B');
    assert.deepEqual(s.attrappe.von('dateien_waehlen'), [{ ordner: true }, { ordner: true }]);
    assert.deepEqual(s.attrappe.von('senden_starten'), [{ pfade: ['/home/ich/Fotos'] }]);
  });
});

test('events that come before the answer wait for it: those of the new send apply, others are dropped', async () => {
  const antwort = zurueckgehalten();
  await mit({ antworten: { dateien_waehlen: ['/a'], senden_starten: antwort.offen } }, async (s) => {
    await s.seite.click('#s-dateien');
    await s.warteText('s-status', 'Wird vorbereitet …');
    assert.equal(await s.text('#s-code'), '··· ··· ···');
    assert.equal(await s.text('#s-ende'), 'Nicht mehr anbieten');
    assert.equal(await s.klasse('s-punkt'), 'punkt');
    const neu = s.attrappe.nummer('senden');
    // The end of the send this start replaced, then the new one's first events.
    s.attrappe.senden('senden', { art: 'ende', grund: 'abgebrochen_hier', name: null, sendung: neu - 1 });
    s.attrappe.senden('senden', { art: 'bereit' });
    s.attrappe.senden('senden', { art: 'schaut', name: 'Mara' });
    await s.barriere();
    assert.equal(await s.text('#s-status'), 'Wird vorbereitet …');
    antwort.loesen(ANGEBOT);
    await s.warteText('s-status', 'Mara sieht sich die Dateien an …');
    assert.equal(await s.text('#s-code'), '123 456 789');
    assert.equal(await s.klasse('s-punkt'), 'punkt an');
  });
});

test('end sentences of a send', async () => {
  const faelle = [
    // The refusal carries no name: the name of the earlier "schaut" fills it.
    { vorher: [{ art: 'schaut', name: 'Mara' }], ende: { art: 'ende', grund: 'abgelehnt', name: null }, satz: 'Mara hat abgelehnt.' },
    { vorher: [], ende: { art: 'ende', grund: 'abgebrochen_dort', name: 'Jo' }, satz: 'Jo hat den Empfang abgebrochen.' },
    { vorher: [], ende: { art: 'ende', grund: 'abgelaufen', name: null }, satz: 'Der Code ist abgelaufen. Starte neu, dann gibt es einen neuen Code.' },
    { vorher: [], ende: { art: 'ende', grund: 'falsche_art', name: null }, satz: 'Etwas ist schiefgelaufen. Versucht es bitte noch einmal.' },
    { vorher: [], ende: { art: 'ende', grund: 'zu_viele_versuche', name: null }, satz: 'Zu viele falsche Codes – zur Sicherheit ist das Angebot beendet. Starte neu für einen neuen Code.' },
    { vorher: [], ende: { art: 'ende', grund: 'etwas_neues', name: null }, satz: 'Etwas ist schiefgelaufen. Versucht es bitte noch einmal.' },
  ];
  await mit({ antworten: { dateien_waehlen: ['/a'], senden_starten: ANGEBOT } }, async (s) => {
    for (const fall of faelle) {
      await angeboten(s);
      for (const e of fall.vorher) s.attrappe.senden('senden', e);
      if (fall.vorher.length) await s.warteText('s-status', 'Mara sieht sich die Dateien an …');
      s.attrappe.senden('senden', fall.ende);
      await s.warteText('s-status', fall.satz);
      assert.equal(await s.klasse('s-punkt'), 'punkt fehler');
      assert.equal(await s.text('#s-code'), '··· ··· ···');
      assert.equal(await s.sichtbar('s-neu'), true);
      assert.equal(await s.sichtbar('s-ende'), false);
    }
    assert.equal(s.attrappe.von('senden_starten').length, faelle.length);
  });
});

test('failures of senden_starten read as sentences without a context', async () => {
  const faelle = [['leer', 'In der Auswahl sind keine Dateien.'],
    ['nicht_lesbar', 'Die Auswahl lässt sich nicht lesen. Ist sie vielleicht verschoben worden?'],
    ['netz', 'Keine Netzwerkverbindung. Prüf das Internet.'],
    ['zu_gross', 'So viele Dateien passen nicht in ein Angebot. Sende die Auswahl in Teilen.'],
    ['senden_starten: pfade fehlt', 'Etwas ist schiefgelaufen. Versucht es bitte noch einmal.']];
  const englisch = [['zu_gross', 'That many files do not fit in one offer. Send the selection in parts.']];
  for (const [locale, liste] of [['de-DE', faelle], ['en-US', englisch]]) {
    const schluessel = liste.map(([k]) => k);
    await mit({ locale, antworten: { dateien_waehlen: ['/a'], senden_starten: () => fehler(schluessel.shift()) } },
      async (s) => {
        for (const [, satz] of liste) {
          if (!(await s.sichtbar('s-leer'))) await s.seite.click('#s-neu');
          await s.seite.click('#s-dateien');
          await s.warteText('s-status', satz);
          assert.equal(await s.klasse('s-punkt'), 'punkt fehler');
        }
      });
  }
});

test('stopping the offer ends it as cancelled; the following end event is ignored', async () => {
  await mit({ antworten: { dateien_waehlen: ['/a'], senden_starten: ANGEBOT } }, async (s) => {
    await angeboten(s);
    await s.seite.click('#s-ende');
    await s.warteText('s-status', 'Abgebrochen.');
    assert.equal(s.attrappe.von('senden_beenden').length, 1);
    assert.equal(await s.klasse('s-punkt'), 'punkt fehler');
    assert.equal(await s.text('#s-code'), '··· ··· ···');
    s.attrappe.senden('senden', { art: 'ende', grund: 'abgebrochen_hier', name: null });
    s.attrappe.senden('senden', { art: 'schaut', name: 'Spät' });
    await s.barriere();
    assert.equal(await s.text('#s-status'), 'Abgebrochen.');
  });
});

test('drag and drop: veil, highlight, a drop starts a send; none during a send', async () => {
  await mit({ antworten: { senden_starten: ANGEBOT } }, async (s) => {
    s.attrappe.senden('ziehen_hinein', null);
    await s.seite.waitForFunction(() => !document.getElementById('schleier').classList.contains('versteckt'));
    assert.match(await s.klasse('ablage'), /\bdrueber\b/);
    assert.equal(await s.seite.evaluate(() => getComputedStyle(document.getElementById('schleier')).pointerEvents), 'none');
    assert.equal(await s.text('#schleier p'), 'Loslassen zum Senden');
    s.attrappe.senden('ziehen_hinaus', null);
    await s.seite.waitForFunction(() => document.getElementById('schleier').classList.contains('versteckt'));
    assert.doesNotMatch(await s.klasse('ablage'), /drueber/);

    s.attrappe.senden('ablegen', { paths: [] });
    await s.seite.click('#tab-ordner');
    s.attrappe.senden('ziehen_hinein', null);
    s.attrappe.senden('ablegen', { paths: ['/home/ich/gezogen.bin', '/home/ich/Ordner'] });
    await s.warteText('s-code', '123 456 789');
    assert.deepEqual(s.attrappe.von('senden_starten'), [{ pfade: ['/home/ich/gezogen.bin', '/home/ich/Ordner'] }]);
    assert.equal(await s.sichtbar('seite-senden'), true, 'starting a send selects its tab');
    assert.equal(await s.sichtbar('schleier'), false);

    // During the send: no veil, and a drop is dropped.
    s.attrappe.senden('ziehen_hinein', null);
    s.attrappe.senden('ablegen', { paths: ['/zweiter'] });
    s.attrappe.senden('senden', { art: 'schaut', name: 'Mara' });
    await s.warteText('s-status', 'Mara sieht sich die Dateien an …');
    assert.equal(await s.sichtbar('schleier'), false);
    assert.equal(s.attrappe.von('senden_starten').length, 1);
  });
});

test('copying the code: nine digits, "Kopiert", then back; a failure says so', async () => {
  const ergebnisse = [null, fehler('kopieren')];
  await mit({ antworten: { dateien_waehlen: ['/a'], senden_starten: ANGEBOT, kopieren: () => ergebnisse.shift() } },
    async (s) => {
      await angeboten(s);
      await s.beobachte('s-kopieren');
      await s.seite.click('#s-kopieren');
      await s.warteTexte('s-kopieren', ['Kopiert', 'Kopieren']);
      assert.deepEqual(s.attrappe.von('kopieren'), [{ text: '123456789' }]);
      await s.seite.click('#s-kopieren');
      await s.warteTexte('s-kopieren', ['Kopiert', 'Kopieren', 'Kopieren ging nicht – bitte abschreiben.']);
    });
});

test('the send card in English', async () => {
  await mit({ locale: 'en-US', antworten: { dateien_waehlen: ['/a', '/b'], senden_starten: { ...ANGEBOT, anzahl: 1234, gesamt: 2500000000 } } },
    async (s) => {
      await s.seite.click('#s-dateien');
      await s.warteText('s-was', '1,234 files · 2.5 GB');
      s.attrappe.senden('senden', { art: 'laeuft', name: 'Mara', f: f({ fertig: 1500, gesamt: 3000, rate: 1500, rest: 3700, dateien_gesamt: 1 }) });
      await s.warteText('s-fort-text', '1.5 KB of 3.0 KB · 1.5 KB/s · 1 h 2 min left');
      s.attrappe.senden('senden', { art: 'ende', grund: 'abgelehnt', name: null });
      await s.warteText('s-status', 'Mara declined.');
    });
});

test('an answer that comes after the offer was stopped changes nothing', async () => {
  const antwort = zurueckgehalten();
  await mit({ antworten: { dateien_waehlen: ['/a'], senden_starten: antwort.offen } }, async (s) => {
    await s.seite.click('#s-dateien');
    await s.warteText('s-status', 'Wird vorbereitet …');
    await s.seite.click('#s-ende');
    await s.warteText('s-status', 'Abgebrochen.');
    antwort.loesen(ANGEBOT);
    await s.warteAufruf('senden_beenden');
    await s.seite.evaluate(() => new Promise((r) => setTimeout(r, 100)));
    assert.equal(await s.text('#s-status'), 'Abgebrochen.');
    assert.equal(await s.text('#s-code'), '··· ··· ···');
  });
});
