// The four dialogs: share and invite, pairing, settings, confirmation.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { browserStarten, mitSeite, fehler, LEERE_ANSICHT } from './hilfe.mjs';

let browser;
before(async () => { browser = await browserStarten(); });
after(async () => { await browser.close(); });
const mit = (optionen, koerper) => mitSeite(browser, optionen, koerper);

const id24 = (c) => c.repeat(24);
const partner = (id, name) => ({ id, name, online: true, zuletzt: null });
const mitglied = (id, name) => ({ ...partner(id, name), eingeladen: false, problem: null, letzter_abgleich: null });
const ordner = {
  id: id24('a'), name: 'Projekte', pfad: '/home/ich/Projekte', pausiert: false, fehlt: false,
  partner: [mitglied('p1', 'Mara')], laeuft: null, dateien: 2, groesse: 10, konflikte: [], gesperrt: [], verlauf: [],
};
const offen = (s, id) => s.seite.evaluate((i) => document.getElementById(i).open, id);
const angehakt = (s) => s.seite.evaluate(() => [...document.querySelectorAll('#t-partner input')]
  .map((c) => [c.value, c.checked, c.parentElement.textContent]));

test('share dialog: ticks, its own checks, sharing, a failure keeps it open', async () => {
  let v = { ...LEERE_ANSICHT, partner: [partner('p1', 'Mara')] };
  const teilen = [fehler('schon_geteilt'), null];
  await mit({ antworten: { ansicht: () => v, ordner_waehlen: '/home/ich/Musik', ordner_teilen: () => teilen.shift() } }, async (s) => {
    await s.seite.click('#tab-ordner');
    await s.seite.click('#o-neu');
    assert.equal(await offen(s, 'd-teilen'), true);
    assert.equal(await s.text('#t-titel'), 'Ordner teilen');
    assert.equal(await s.text('#t-pfad'), 'Noch kein Ordner gewählt');
    assert.deepEqual(await angehakt(s), [['p1', true, 'Mara']], 'one partner is ticked');
    await s.seite.click('#t-los');
    await s.warteText('t-fehler', 'Bitte einen vorhandenen Ordner wählen.');
    assert.equal(s.attrappe.von('ordner_teilen').length, 0);
    await s.seite.click('#t-waehlen');
    await s.warteText('t-pfad', '/home/ich/Musik');
    assert.deepEqual(s.attrappe.von('ordner_waehlen'), [{ start: null }]);
    await s.seite.click('#t-los');
    await s.warteText('t-fehler', 'Dieser Ordner (oder ein Ordner darin oder darüber) wird schon geteilt.');
    assert.equal(await offen(s, 'd-teilen'), true);
    await s.seite.click('#t-los');
    await s.seite.waitForFunction(() => !document.getElementById('d-teilen').open);
    assert.deepEqual(s.attrappe.von('ordner_teilen'), [{ pfad: '/home/ich/Musik', partner: ['p1'] },
      { pfad: '/home/ich/Musik', partner: ['p1'] }]);
    await s.warteAufruf('ansicht', 2);

    // Two partners: none ticked; nobody ticked is sent too and answered by the program.
    v = { ...v, partner: [partner('p1', 'Mara'), partner('p2', 'Jonas')] };
    s.attrappe.antworten.ordner_teilen = fehler('kein_partner');
    s.attrappe.senden('ansicht', v);
    await s.seite.waitForSelector('#partnerliste .partner:nth-child(2)');
    await s.seite.click('#o-neu');
    assert.deepEqual(await angehakt(s), [['p1', false, 'Mara'], ['p2', false, 'Jonas']]);
    assert.equal(await s.text('#t-pfad'), 'Noch kein Ordner gewählt');
    await s.seite.click('#t-waehlen');
    await s.warteText('t-pfad', '/home/ich/Musik');
    await s.seite.click('#t-los');
    await s.warteText('t-fehler', 'Bitte mindestens eine Person auswählen.');
    assert.deepEqual(s.attrappe.von('ordner_teilen')[2], { pfad: '/home/ich/Musik', partner: [] });
    await s.seite.click('#t-abbrechen');
    assert.equal(await offen(s, 'd-teilen'), false);
  });
});

test('invite dialog: only the others, none ticked, one call each; a failure keeps earlier ones', async () => {
  const v = { ...LEERE_ANSICHT, partner: [partner('p1', 'Mara'), partner('p2', 'Jonas'), partner('p3', 'Ida')], ordner: [ordner] };
  const einladen = [null, fehler('unbekannt'), null, null];
  await mit({ antworten: { ansicht: v, ordner_einladen: () => einladen.shift() } }, async (s) => {
    await s.seite.click('#tab-ordner');
    await s.seite.getByRole('button', { name: 'Person einladen' }).click();
    assert.equal(await s.text('#t-titel'), 'Person einladen: Projekte');
    assert.equal(await s.sichtbar('t-waehlen'), false);
    assert.deepEqual(await angehakt(s), [['p2', false, 'Jonas'], ['p3', false, 'Ida']]);
    await s.seite.click('#t-los');
    await s.warteText('t-fehler', 'Bitte mindestens eine Person auswählen.');
    assert.equal(s.attrappe.von('ordner_einladen').length, 0);
    await s.seite.check('#t-partner input[value="p2"]');
    await s.seite.check('#t-partner input[value="p3"]');
    await s.seite.click('#t-los');
    await s.warteText('t-fehler', 'Das gibt es nicht mehr. Die Ansicht wird aufgefrischt.');
    assert.deepEqual(s.attrappe.von('ordner_einladen'), [{ ordner: id24('a'), partner: 'p2' }, { ordner: id24('a'), partner: 'p3' }]);
    assert.equal(await offen(s, 'd-teilen'), true);
    await s.seite.click('#t-los');
    await s.seite.waitForFunction(() => !document.getElementById('d-teilen').open);
    assert.equal(s.attrappe.von('ordner_einladen').length, 4);
    // Share mode again after invite mode: the folder row is back.
    await s.seite.click('#o-neu');
    assert.equal(await s.sichtbar('t-waehlen'), true);
    assert.equal(await s.text('#t-titel'), 'Ordner teilen');
  });
});

test('pairing by showing a code: code, copy, question, yes, done, closing cancels', async () => {
  const v = { ...LEERE_ANSICHT, partner: [partner('p1', 'Mara')] };
  await mit({ antworten: { ansicht: v, koppeln_anbieten: '987 654 321' } }, async (s) => {
    await s.seite.click('#tab-ordner');
    await s.seite.click('#p-neu');
    assert.equal(await offen(s, 'd-koppeln'), true);
    assert.equal(await s.sichtbar('k-wahl'), true);
    assert.equal(await s.text('#k-schliessen'), 'Abbrechen');
    await s.seite.click('#k-zeigen');
    await s.warteText('k-code', '987 654 321');
    assert.equal(await s.text('#k-status'), 'Warte auf die andere Person … (der Code gilt 10 Minuten)');
    await s.seite.click('#k-kopieren');
    assert.deepEqual(await s.warteAufruf('kopieren'), [{ text: '987654321' }]);

    s.attrappe.senden('koppeln', { art: 'frage', name: 'Jonas' });
    await s.warteText('k-frage-text', 'Mit Jonas verbinden?');
    assert.equal(await s.sichtbar('k-frage'), true);
    assert.equal(await s.sichtbar('k-code-box'), true, 'the question shows over the view');
    assert.equal(await s.seite.evaluate(() => document.activeElement.id), 'k-ja');
    await s.seite.click('#k-ja');
    assert.deepEqual(await s.warteAufruf('koppeln_antwort'), [{ ja: true }]);
    assert.equal(await s.sichtbar('k-frage'), false);
    assert.equal(await s.text('#k-status'), 'Warte, bis die andere Person bestätigt …');

    s.attrappe.senden('koppeln', { art: 'fertig', name: 'Jonas' });
    await s.warteText('k-status', 'Verbunden mit Jonas.');
    assert.equal(await s.text('#k-status2'), 'Verbunden mit Jonas.');
    assert.equal(await s.klasse('k-punkt'), 'punkt an');
    assert.equal(await s.text('#k-schliessen'), 'Fertig');
    await s.warteAufruf('ansicht', 2);
    assert.equal(s.attrappe.von('koppeln_abbrechen').length, 0);
    await s.seite.click('#k-schliessen');
    await s.warteAufruf('koppeln_abbrechen');

    // Opening again starts at the choice.
    await s.seite.click('#p-neu');
    assert.equal(await s.sichtbar('k-wahl'), true);
    assert.equal(await s.sichtbar('k-code-box'), false);
    assert.equal(await s.text('#k-schliessen'), 'Abbrechen');
    await s.seite.keyboard.press('Escape');
    await s.warteAufruf('koppeln_abbrechen', 2);
    assert.equal(await offen(s, 'd-koppeln'), false);
  });
});

test('pairing by entering a code: the check, failures, no, the ends', async () => {
  const eingeben = [fehler('falsche_art'), fehler('code_format'), null, null];
  await mit({ antworten: { koppeln_eingeben: () => eingeben.shift(), koppeln_anbieten: fehler('netz') } }, async (s) => {
    await s.seite.click('#tab-ordner');
    await s.seite.click('#partnerliste .leer button');
    await s.seite.click('#k-zeigen');
    await s.warteText('k-fehler', 'Keine Netzwerkverbindung. Prüf das Internet.');
    await s.seite.click('#k-schliessen');
    await s.seite.click('#partnerliste .leer button');
    assert.equal(await s.text('#k-fehler'), '');
    await s.seite.click('#k-eingeben');
    assert.equal(await s.seite.evaluate(() => document.activeElement.id), 'k-eingabe');
    await s.seite.fill('#k-eingabe', '12 34');
    await s.seite.press('#k-eingabe', 'Enter');
    await s.warteText('k-fehler', 'Bitte die neun Ziffern eingeben.');
    assert.equal(s.attrappe.von('koppeln_eingeben').length, 0);
    await s.seite.fill('#k-eingabe', '111-222-333');
    await s.seite.click('#k-verbinden');
    await s.warteText('k-fehler', 'Das ist ein Code zum Senden von Dateien. Gib ihn unter „Senden & Empfangen“ ein.');
    await s.seite.click('#k-verbinden');
    await s.warteText('k-fehler', 'Bitte die neun Ziffern eingeben.');
    await s.seite.click('#k-verbinden');
    await s.warteText('k-status2', 'Suche …');
    await s.warteAufruf('koppeln_eingeben', 3);
    assert.equal(s.attrappe.von('koppeln_eingeben')[0].code, '111-222-333');
    assert.equal(await s.text('#k-fehler'), '');

    s.attrappe.senden('koppeln', { art: 'frage', name: 'Ida' });
    await s.warteText('k-frage-text', 'Mit Ida verbinden?');
    await s.seite.click('#k-nein');
    assert.deepEqual(await s.warteAufruf('koppeln_antwort'), [{ ja: false }]);
    assert.equal(await s.sichtbar('k-frage'), false);

    const enden = [['abgelehnt', 'Die andere Person hat abgelehnt.'],
      ['abgebrochen_dort', 'Etwas ist schiefgelaufen. Versucht es bitte noch einmal.'],
      ['falscher_code', 'Der Code stimmt nicht ganz. Prüf die letzten drei Ziffern.'],
      ['abgebrochen_hier', 'Abgebrochen.']];
    for (const [grund, satz] of enden) {
      s.attrappe.senden('koppeln', { art: 'ende', grund });
      await s.warteText('k-fehler', satz);
      assert.equal(await s.klasse('k-punkt2'), 'punkt fehler');
      assert.equal(await s.text('#k-status2'), '');
    }

    // Closed by the user: the program's "abgebrochen_hier" that follows shows nothing.
    await s.seite.click('#k-schliessen');
    await s.seite.evaluate(() => { document.getElementById('k-fehler').textContent = ''; });
    s.attrappe.senden('koppeln', { art: 'ende', grund: 'abgebrochen_hier' });
    await s.barriere();
    assert.equal(await s.text('#k-fehler'), '');
  });
});

test('a pairing the page did not start is not shown; one that runs at load opens the dialog', async () => {
  await mit({}, async (s) => {
    assert.equal(await s.sichtbar('seite-senden'), true);
    s.attrappe.senden('koppeln', { art: 'frage', name: 'Fremd', versuch: 3 });
    s.attrappe.senden('koppeln', { art: 'frage', name: 'Ohne' });
    await s.barriere();
    assert.equal(await s.seite.evaluate(() => document.getElementById('d-koppeln').open), false);
  });
  const vorgaben = { lang: null, theme: null, version: '0.1.1', senden: null, empfangen: null,
    koppeln: { nr: 7, start: { versuch: 7 }, letztes: null } };
  await mit({ antworten: { vorgaben } }, async (s) => {
    await s.seite.waitForFunction(() => document.getElementById('d-koppeln').open);
    assert.equal(await s.sichtbar('seite-ordner'), true);
    assert.equal(await s.text('#k-status2'), 'Suche …');
    s.attrappe.senden('koppeln', { art: 'frage', name: '<img src=x onerror="window.__boese=1">', versuch: 7 });
    await s.warteText('k-frage-text', 'Mit <img src=x onerror="window.__boese=1"> verbinden?');
    assert.equal(await s.text('#k-frage-text'), 'Mit <img src=x onerror="window.__boese=1"> verbinden?');
    assert.equal(await s.sichtbar('k-frage'), true);
    assert.equal(await s.seite.locator('img').count(), 0);
  });
});

test('settings: language at once, autostart failure reverts, pause, the name', async () => {
  let v = { ...LEERE_ANSICHT, name: 'Werkstatt', autostart: false, partner: [partner('p1', 'Mara')], ordner: [ordner] };
  const autostart = [fehler('autostart'), null];
  const namen = [fehler('name_leer'), null];
  await mit({
    antworten: {
      ansicht: () => v,
      // Like the program: the next view carries what the service says now.
      autostart_setzen: ({ an }) => {
        const r = autostart.shift();
        if (r === null) v = { ...v, autostart: an };
        return r;
      },
      name_setzen: () => namen.shift(),
    },
  }, async (s) => {
    await s.seite.click('#einst-auf');
    assert.equal(await offen(s, 'd-einst'), true);
    assert.equal(await s.seite.inputValue('#x-name'), 'Werkstatt');
    assert.equal(await s.seite.inputValue('#x-sprache'), 'de');
    assert.equal(await s.seite.isChecked('#x-autostart'), false);
    assert.equal(await s.seite.getAttribute('#x-name', 'maxlength'), '40');

    await s.seite.click('#x-autostart');
    await s.warteText('x-fehler', 'Autostart ließ sich nicht ändern.');
    assert.equal(await s.seite.isChecked('#x-autostart'), false, 'the switch returns');
    await s.seite.click('#x-autostart');
    await s.warteAufruf('autostart_setzen', 2);
    assert.deepEqual(s.attrappe.von('autostart_setzen'), [{ an: true }, { an: true }]);
    await s.seite.keyboard.press('Escape');
    await s.seite.click('#einst-auf');
    assert.equal(await s.seite.isChecked('#x-autostart'), true, 'autostart follows the switch');
    assert.equal(s.attrappe.von('ansicht').length, 1);

    await s.seite.click('#x-pause');
    assert.deepEqual(await s.warteAufruf('alle_pausieren'), [{ an: true }]);
    await s.warteAufruf('ansicht', 2);

    await s.seite.selectOption('#x-sprache', 'en');
    await s.warteText('x-titel', 'Settings');
    assert.deepEqual(await s.warteAufruf('sprache_setzen'), [{ lang: 'en' }]);
    assert.equal(await s.seite.evaluate(() => document.documentElement.lang), 'en');
    assert.equal(await s.text('#tab-ordner span[data-t]'), 'Shared folders');
    assert.equal(await s.seite.locator('.karte.ordner .knoepfe button').first().textContent(), 'Open', 'the tab is redrawn');

    // A name that differs only by blanks calls nothing; blanks only are sent and refused.
    await s.seite.fill('#x-name', '  Werkstatt ');
    await s.seite.click('#x-ok');
    await s.seite.waitForFunction(() => !document.getElementById('d-einst').open);
    assert.equal(s.attrappe.von('name_setzen').length, 0);
    await s.seite.click('#einst-auf');
    assert.equal(await s.seite.isChecked('#x-autostart'), true);
    assert.equal(await s.seite.inputValue('#x-sprache'), 'en');
    await s.seite.fill('#x-name', '   ');
    await s.seite.click('#x-ok');
    await s.warteText('x-fehler', 'Please enter a name.');
    assert.equal(await offen(s, 'd-einst'), true);
    await s.seite.fill('#x-name', ' Neue Werkstatt ');
    await s.seite.click('#x-ok');
    await s.seite.waitForFunction(() => !document.getElementById('d-einst').open);
    assert.deepEqual(s.attrappe.von('name_setzen'), [{ name: '   ' }, { name: ' Neue Werkstatt ' }]);

    // Escape discards an edited name.
    v = { ...v, name: 'Neue Werkstatt' };
    await s.seite.evaluate(() => laden());
    await s.seite.click('#einst-auf');
    await s.seite.fill('#x-name', 'Verworfen');
    await s.seite.keyboard.press('Escape');
    assert.equal(await offen(s, 'd-einst'), false);
    assert.equal(s.attrappe.von('name_setzen').length, 2);
    await s.seite.click('#einst-auf');
    assert.equal(await s.seite.inputValue('#x-name'), 'Neue Werkstatt');
  });
});

test('confirmation dialogs: removing a partner and a folder only on yes', async () => {
  const v = { ...LEERE_ANSICHT, partner: [partner('p1', 'Mara')], ordner: [ordner] };
  await mit({ antworten: { ansicht: v } }, async (s) => {
    await s.seite.click('#tab-ordner');
    const loesen = s.seite.getByRole('button', { name: 'Lösen: Mara' });
    await loesen.click();
    assert.equal(await offen(s, 'd-frage'), true);
    assert.equal(await s.text('#f-titel'), 'Verbindung mit Mara lösen?');
    assert.equal(await s.text('#f-text'), 'Gemeinsame Ordner gleichen dann nicht mehr mit Mara ab. Alle Dateien bleiben bei euch beiden liegen.');
    assert.equal(await s.text('#f-ja'), 'Lösen');
    assert.equal(await s.text('#f-nein'), 'Abbrechen');
    await s.seite.click('#f-nein');
    await loesen.click();
    await s.seite.keyboard.press('Escape');
    assert.equal(await offen(s, 'd-frage'), false);
    assert.equal(s.attrappe.von('partner_entfernen').length, 0);
    await loesen.click();
    await s.seite.click('#f-ja');
    assert.deepEqual(await s.warteAufruf('partner_entfernen'), [{ id: 'p1' }]);
    await s.warteAufruf('ansicht', 2);
    assert.equal(await offen(s, 'd-frage'), false);

    await s.seite.getByRole('button', { name: 'Nicht mehr teilen' }).click();
    assert.equal(await s.text('#f-titel'), '„Projekte“ nicht mehr teilen?');
    assert.equal(await s.text('#f-ja'), 'Nicht mehr teilen');
    await s.seite.click('#f-ja');
    assert.deepEqual(await s.warteAufruf('ordner_entfernen'), [{ ordner: id24('a') }]);
    await s.warteAufruf('ansicht', 3);
  });
});
