// The receive card: the code check, the offer, the target folder, accepting, refusing, every end.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { browserStarten, mitSeite, fehler, zurueckgehalten } from './hilfe.mjs';

let browser;
before(async () => { browser = await browserStarten(); });
after(async () => { await browser.close(); });
const mit = (optionen, koerper) => mitSeite(browser, optionen, koerper);

const dateien = (n) => Array.from({ length: n }, (_, i) => ({ pfad: `ordner/datei-${i + 1}.txt`, groesse: 1000 * (i + 1) }));
const angebot = (n) => ({ name: 'Mara', dateien: dateien(n), gesamt: 2500000 });
const fertigF = { fertig: 3000, gesamt: 3000, dateien_fertig: 2, dateien_gesamt: 2, datei: 'b', rate: 0, rest: null };

async function abholen(s, code = '123 456 789') {
  await s.seite.fill('#e-code', code);
  await s.seite.click('#e-los');
}

async function imLauf(s) {
  await abholen(s);
  await s.seite.waitForFunction(() => !document.getElementById('e-angebot').classList.contains('versteckt'));
  await s.seite.click('#e-ja');
  await s.seite.waitForFunction(() => !document.getElementById('e-lauf').classList.contains('versteckt'));
}

test('the page checks the code before any command; the program gets it as typed', async () => {
  await mit({ antworten: { empfangen_verbinden: fehler('nicht_gefunden') } }, async (s) => {
    for (const falsch of ['12345678', '1234567890', '', 'abc def ghi']) {
      await s.seite.fill('#e-code', falsch);
      await s.seite.click('#e-los');
      await s.warteText('e-fehler', 'Bitte die neun Ziffern eingeben.');
      assert.equal(await s.seite.evaluate(() => document.activeElement.id), 'e-code');
      await s.seite.evaluate(() => { document.getElementById('e-fehler').textContent = ''; });
    }
    assert.equal(s.attrappe.von('empfangen_verbinden').length, 0);
    const gut = ['123 456 789', '123-456-789', '123456789'];
    for (const [i, code] of gut.entries()) {
      await s.seite.fill('#e-code', code);
      await s.seite.press('#e-code', 'Enter');
      await s.warteAufruf('empfangen_verbinden', i + 1);
      await s.warteText('e-fehler', 'Unter diesem Code ist gerade niemand erreichbar. Stimmt der Code, und ist das Programm bei der anderen Person offen?');
      assert.equal(await s.seite.inputValue('#e-code'), code, 'the typed code stays for correction');
    }
    assert.deepEqual(s.attrappe.von('empfangen_verbinden'), gut.map((code) => ({ code })));
    await s.seite.fill('#e-code', '');
    await s.seite.locator('#e-code').pressSequentially('1234567890123456789');
    assert.equal((await s.seite.inputValue('#e-code')).length, 13);
  });
});

test('while searching the button waits; failures of connect read in the receive context', async () => {
  const halt = zurueckgehalten();
  const antworten = [fehler('falsche_art'), fehler('code_format'), fehler('abgelehnt'), fehler('empfangen_verbinden: code fehlt')];
  const saetze = [
    'Das ist ein Code zum Verbinden, nicht zum Senden. Gib ihn unter „Gemeinsame Ordner → Person hinzufügen“ ein.',
    'Bitte die neun Ziffern eingeben.',
    'Abgelehnt.',
    'Etwas ist schiefgelaufen. Versucht es bitte noch einmal.',
  ];
  let erste = true;
  await mit({
    antworten: {
      empfangen_verbinden: () => {
        if (erste) { erste = false; return halt.offen(); }
        return antworten.shift();
      },
    },
  }, async (s) => {
    await abholen(s);
    await s.warteText('e-los', 'Suche den anderen Rechner …');
    assert.equal(await s.seite.isDisabled('#e-los'), true);
    halt.scheitern('netz');
    await s.warteText('e-fehler', 'Keine Netzwerkverbindung. Prüf das Internet.');
    assert.equal(await s.text('#e-los'), 'Abholen');
    assert.equal(await s.seite.isDisabled('#e-los'), false);
    for (const satz of saetze) {
      await s.seite.click('#e-los');
      await s.warteText('e-fehler', satz);
      assert.equal(await s.sichtbar('e-eingabe'), true);
    }
  });
});

test('the offer lists at most 50 files; the default folder is asked once', async () => {
  const angebote = [angebot(51), angebot(50), angebot(1)];
  await mit({ antworten: { empfangen_verbinden: () => angebote.shift() } }, async (s) => {
    await abholen(s);
    await s.warteText('e-wer', 'Mara möchte dir 51 Dateien · 2,5 MB senden.');
    assert.equal(await s.seite.locator('#e-liste li').count(), 51);
    const letzte = s.seite.locator('#e-liste li').last();
    assert.equal(await letzte.locator('.name').textContent(), '… und 1 weitere');
    assert.equal(await letzte.locator('.groesse').textContent(), '');
    const erste = s.seite.locator('#e-liste li').first();
    assert.equal(await erste.getAttribute('title'), 'ordner/datei-1.txt');
    assert.equal(await erste.locator('.groesse').textContent(), '1,0 KB');
    assert.equal(await s.text('#e-ziel'), '/home/ich/Downloads');
    assert.equal(await s.seite.evaluate(() => document.activeElement.id), 'e-ja');
    assert.equal(await s.sichtbar('e-eingabe'), false);

    await s.seite.click('#e-nein');
    await s.seite.waitForFunction(() => !document.getElementById('e-eingabe').classList.contains('versteckt'));
    assert.equal(await s.seite.inputValue('#e-code'), '', 'refusing empties the code');
    assert.equal(s.attrappe.von('empfangen_ablehnen').length, 1);

    await abholen(s);
    await s.warteText('e-wer', 'Mara möchte dir 50 Dateien · 2,5 MB senden.');
    assert.equal(await s.seite.locator('#e-liste li').count(), 50);
    await s.seite.click('#e-nein');
    await abholen(s);
    await s.warteText('e-wer', 'Mara möchte dir 1 Datei · 2,5 MB senden.');
    assert.equal(s.attrappe.von('standardordner').length, 1);
  });
});

test('choose the target, accept, progress, done with skipped files, open the folder, receive again', async () => {
  const wahl = [null, '/media/platte/Empfang'];
  await mit({ antworten: { empfangen_verbinden: angebot(2), ordner_waehlen: () => wahl.shift() } }, async (s) => {
    await abholen(s);
    await s.warteText('e-ziel', '/home/ich/Downloads');
    await s.seite.click('#e-ziel-aendern');
    await s.warteAufruf('ordner_waehlen');
    await new Promise((r) => setTimeout(r, 200));
    assert.equal(await s.text('#e-ziel'), '/home/ich/Downloads', 'a cancelled picker changes nothing');
    await s.seite.click('#e-ziel-aendern');
    await s.warteText('e-ziel', '/media/platte/Empfang');
    assert.deepEqual(s.attrappe.von('ordner_waehlen'), [{ start: '/home/ich/Downloads' }, { start: '/home/ich/Downloads' }]);

    await s.seite.click('#e-ja');
    await s.warteText('e-lauf-titel', 'Von Mara');
    assert.deepEqual(s.attrappe.von('empfangen_annehmen'), [{ ordner: '/media/platte/Empfang' }]);
    assert.equal(await s.text('#e-status'), 'Wird empfangen …');
    assert.equal(await s.klasse('e-punkt'), 'punkt an');
    assert.equal(await s.sichtbar('e-abbrechen'), true);
    assert.equal(await s.sichtbar('e-weiter'), false);

    s.attrappe.senden('empfangen', { art: 'laeuft', f: { ...fertigF, fertig: 1500, dateien_fertig: 1, rate: 750, rest: 2 } });
    await s.warteText('e-fort-text', '1,5 KB von 3,0 KB · 750 B/s · noch 2 s · Datei 2 von 2');
    assert.equal(await s.seite.evaluate(() => document.getElementById('e-balken').style.width), '50%');
    s.attrappe.senden('empfangen', { art: 'unterbrochen' });
    await s.warteText('e-status', 'Verbindung unterbrochen – verbinde neu und mache dort weiter …');
    assert.equal(await s.klasse('e-punkt'), 'punkt');
    s.attrappe.senden('empfangen', {
      art: 'fertig', f: { ...fertigF, dateien_fertig: 1, dateien_gesamt: 4 }, ordner: '/media/platte/Empfang',
      uebersprungen: 3, namen: 3, beim_absender: 0, gespeichert: 2,
    });
    await s.warteText('e-status', 'Fertig – 1 von 4 Dateien sind da (2 B). 3 ausgelassen: Namen, die nicht übertragen werden (etwa mit < > : " | ? * \\ oder einem Punkt am Ende).');
    assert.equal(await s.klasse('e-punkt'), 'punkt an');
    assert.equal(await s.sichtbar('e-oeffnen'), true);
    assert.equal(await s.sichtbar('e-abbrechen'), false);
    await s.seite.click('#e-oeffnen');
    assert.deepEqual(await s.warteAufruf('pfad_oeffnen'), [{ pfad: '/media/platte/Empfang' }]);

    await s.seite.click('#e-weiter');
    assert.equal(await s.sichtbar('e-eingabe'), true);
    assert.equal(await s.seite.inputValue('#e-code'), '');
    assert.equal(await s.seite.evaluate(() => document.activeElement.id), 'e-code');

    // The chosen folder stays for the next receive.
    await abholen(s);
    await s.warteText('e-ziel', '/media/platte/Empfang');
  });
});

test('ends of a receive: events, a refused accept, cancelling', async () => {
  const faelle = [
    { ereignis: { art: 'fertig', f: fertigF, ordner: '/x', uebersprungen: 0 }, satz: 'Fertig – alles ist da.', gut: true },
    { ereignis: { art: 'fertig', f: { ...fertigF, dateien_fertig: 1 }, ordner: '/x', uebersprungen: 1, namen: 0, beim_absender: 1, gespeichert: 1500 }, satz: 'Fertig – 1 von 2 Dateien sind da (1,5 KB). 1 beim Absender nicht mehr lesbar.', gut: true },
    { ereignis: { art: 'fertig', f: { ...fertigF, dateien_fertig: 0, dateien_gesamt: 6 }, ordner: '/x', uebersprungen: 6, namen: 2, beim_absender: 3, gespeichert: 0 }, satz: 'Fertig – 0 von 6 Dateien sind da (0 B). 2 ausgelassen: Namen, die nicht übertragen werden (etwa mit < > : " | ? * \\ oder einem Punkt am Ende). 3 beim Absender nicht mehr lesbar. 1 ließen sich hier nicht speichern.', gut: true },
    { ereignis: { art: 'ende', grund: 'abgebrochen_dort' }, satz: 'Der Absender hat das Senden abgebrochen.' },
    { ereignis: { art: 'ende', grund: 'platte_voll' }, satz: 'Auf dem Laufwerk ist kein Platz mehr. Mach Platz frei oder wähle einen anderen Ordner.' },
    { ereignis: { art: 'ende', grund: 'kein_zugriff' }, satz: 'In diesen Ordner darf nicht geschrieben werden. Wähle einen anderen Ordner.' },
    { ereignis: { art: 'ende', grund: 'verbindung' }, satz: 'Die Verbindung ist abgebrochen und kam nicht wieder. Prüft das Internet und versucht es noch einmal.' },
    { annehmen: fehler('weg'), satz: 'Etwas ist schiefgelaufen. Versucht es bitte noch einmal.' },
    { annehmen: fehler('platte_voll'), satz: 'Auf dem Laufwerk ist kein Platz mehr. Mach Platz frei oder wähle einen anderen Ordner.' },
    { abbrechen: true, satz: 'Abgebrochen.' },
  ];
  let jetzt;
  await mit({ antworten: { empfangen_verbinden: angebot(2), empfangen_annehmen: () => jetzt.annehmen ?? null } }, async (s) => {
    for (const fall of faelle) {
      jetzt = fall;
      await imLauf(s);
      if (fall.ereignis) s.attrappe.senden('empfangen', fall.ereignis);
      if (fall.abbrechen) await s.seite.click('#e-abbrechen');
      await s.warteText('e-status', fall.satz);
      assert.equal(await s.klasse('e-punkt'), fall.gut ? 'punkt an' : 'punkt fehler', fall.satz);
      assert.equal(await s.sichtbar('e-oeffnen'), !!fall.gut);
      assert.equal(await s.sichtbar('e-weiter'), true);
      assert.equal(await s.sichtbar('e-abbrechen'), false);
      await s.seite.click('#e-weiter');
    }
    assert.equal(s.attrappe.von('empfangen_abbrechen').length, 1);
  });
});

test('the receive card in English', async () => {
  await mit({ locale: 'en-GB', antworten: { empfangen_verbinden: angebot(1234) } }, async (s) => {
    await abholen(s, '12345678');
    await s.warteText('e-fehler', 'Please enter the nine digits.');
    await abholen(s);
    await s.warteText('e-wer', 'Mara would like to send you 1,234 files · 2.5 MB.');
    assert.equal(await s.seite.locator('#e-liste li').last().locator('.name').textContent(), '… and 1,184 more');
    await s.seite.click('#e-ja');
    s.attrappe.senden('empfangen', { art: 'ende', grund: 'abgelehnt' });
    await s.warteText('e-status', 'Declined.');
    // What arrived and why the rest did not, in English.
    await s.seite.click('#e-weiter');
    await imLauf(s);
    s.attrappe.senden('empfangen', {
      art: 'fertig', f: { ...fertigF, dateien_fertig: 1, dateien_gesamt: 1234 }, ordner: '/x',
      uebersprungen: 1233, namen: 1200, beim_absender: 30, gespeichert: 2500000,
    });
    await s.warteText('e-status', 'Done – 1 of 1,234 files have arrived (2.5 MB). 1,200 left out: names that are not '
      + 'transferred (such as with < > : " | ? * \\ or a trailing dot). 30 no longer readable on the sender’s side. '
      + '3 could not be stored here.');
  });
});
