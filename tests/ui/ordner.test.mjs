// The shared-folders tab from view fixtures: status rows, progress, conflicts, locked files, history,
// invitations, the badge and the empty states.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { browserStarten, mitSeite, fehler, zurueckgehalten, LEERE_ANSICHT } from './hilfe.mjs';

let browser;
before(async () => { browser = await browserStarten(); });
after(async () => { await browser.close(); });
const mit = (optionen, koerper) => mitSeite(browser, optionen, koerper);

const JETZT = Date.now();
const MIN = 60000;
const id24 = (c) => c.repeat(24);
const partner = (id, name, x = {}) => ({ id, name, online: true, zuletzt: JETZT, ...x });
const mitglied = (id, name, x = {}) => ({
  id, name, online: true, zuletzt: JETZT, eingeladen: false, problem: null, letzter_abgleich: null, ...x,
});
const ordner = (c, name, x = {}) => ({
  id: id24(c), name, pfad: `/home/ich/${name}`, pausiert: false, fehlt: false,
  partner: [mitglied('p1', 'Mara')], laeuft: null, dateien: 1, groesse: 2048,
  konflikte: [], gesperrt: [], verlauf: [], ...x,
});
const ansicht = (x) => ({ ...LEERE_ANSICHT, partner: [partner('p1', 'Mara'), partner('p2', 'Jonas')], ...x });

// What a folder card shows: status text and dot, bar, partner lines.
const karte = (s, name) => s.seite.evaluate((n) => {
  const k = [...document.querySelectorAll('#ordnerliste .karte.ordner')].find((x) => x.getAttribute('aria-label') === n);
  const dot = k.querySelector('.zustand .punkt');
  const balken = k.querySelector('.fortschritt .balken > span');
  return {
    zustand: k.querySelector('.zustand span:last-child').textContent,
    punkt: dot.className,
    balken: balken ? balken.style.width : null,
    zeilen: [...k.querySelectorAll('.partnerzeilen li')].map((li) => [li.querySelector('.punkt').className, li.textContent]),
    klein: k.querySelector('.titel .klein').textContent,
    knoepfe: [...k.querySelectorAll('.knoepfe button')].map((b) => [b.textContent, b.disabled]),
    gesperrt: k.querySelector('.gesperrt')?.textContent ?? null,
  };
}, name);

test('every status row of a folder and of a partner in it', async () => {
  const faelle = [
    ['pausiert', { pausiert: true, laeuft: { partner: 'Mara', dateien: 2, bytes: 100, fertig: 10 } }, 'Pausiert', 'punkt aus', null],
    ['fehlt', { fehlt: true }, 'Ordner nicht gefunden – ist das Laufwerk angeschlossen? Bis dahin wird nichts verändert.', 'punkt fehler', null],
    ['laeuft', { laeuft: { partner: 'Mara', dateien: 3, bytes: 4000000, fertig: 1000000 } }, 'Gleicht ab mit Mara … 3 Dateien, 3,0 MB', 'punkt an', '25%'],
    ['ohne-zahlen', { laeuft: { partner: 'Mara', dateien: 0, bytes: 0, fertig: 0 } }, 'Gleicht ab mit Mara …', 'punkt an', null],
    ['ueber', { laeuft: { partner: 'Mara', dateien: 1, bytes: 100, fertig: 150 } }, 'Gleicht ab mit Mara … 1 Datei, 0 B', 'punkt an', '100%'],
    ['niemand', { partner: [] }, 'Mit niemandem mehr geteilt', 'punkt aus', null],
    ['eingeladen', { partner: [mitglied('p1', 'Mara', { eingeladen: true })] }, 'Wartet, bis Mara die Einladung annimmt', 'punkt', null],
    ['unbekannt', { partner: [mitglied('p1', 'Mara', { problem: 'ordner_unbekannt' })] }, 'Wartet, bis Mara die Einladung annimmt', 'punkt', null],
    ['dort-pausiert', { partner: [mitglied('p1', 'Mara', { problem: 'pausiert' })] }, 'Mara hat den Abgleich pausiert', 'punkt aus', null],
    ['geloest', { partner: [mitglied('p1', 'Mara', { problem: 'nicht_gekoppelt' })] }, 'Mara hat die Verbindung gelöst', 'punkt fehler', null],
    ['offline-wann', { partner: [mitglied('p1', 'Mara', { online: false, zuletzt: JETZT - 120 * MIN })] }, 'Mara ist offline (zuletzt gesehen vor 2 Std.)', 'punkt aus', null],
    ['offline', { partner: [mitglied('p1', 'Mara', { online: false, zuletzt: null })] }, 'Mara ist offline', 'punkt aus', null],
    ['beschaeftigt', { partner: [mitglied('p1', 'Mara', { problem: 'beschaeftigt' })] }, 'Aktuell', 'punkt an', null],
    ['aktuell-wann', { partner: [mitglied('p1', 'Mara', { letzter_abgleich: JETZT - 2 * MIN })] }, 'Aktuell · abgeglichen vor 2 Min.', 'punkt an', null],
    // Changes not yet with the partner: never "Aktuell"; unreachable, it says so.
    ['ausstehend', { partner: [mitglied('p1', 'Mara', { letzter_abgleich: JETZT - 2 * MIN, ausstehend: true })] }, 'Gleicht ab mit Mara …', 'punkt an', null],
    ['ausstehend-weg', { partner: [mitglied('p1', 'Mara', { online: false, zuletzt: JETZT - 2 * MIN, ausstehend: true })] }, 'Mara ist offline (zuletzt gesehen vor 2 Min.)', 'punkt aus', null],
  ];
  const ordnerliste = faelle.map(([name, x], i) => ordner(String.fromCharCode(97 + i), name, x));
  await mit({ antworten: { ansicht: ansicht({ ordner: ordnerliste }) } }, async (s) => {
    await s.seite.click('#tab-ordner');
    for (const [name, , zustand, punkt, balken] of faelle) {
      const k = await karte(s, name);
      assert.deepEqual([k.zustand, k.punkt, k.balken], [zustand, punkt, balken], name);
    }
    // One partner, online and synced: one partner line; offline: none.
    assert.deepEqual((await karte(s, 'aktuell-wann')).zeilen, [['punkt an', 'Mara · online']]);
    assert.deepEqual((await karte(s, 'offline')).zeilen, []);
    assert.deepEqual((await karte(s, 'laeuft')).zeilen, [], 'no partner lines while a sync runs');
    assert.equal((await karte(s, 'fehlt')).klein, '1 Datei · 2,0 KB');
  });
});

test('counts on folder cards: one file, many files, in both languages', async () => {
  const laeuft = (dateien) => ({ partner: 'Mara', dateien, bytes: 3000, fertig: 1000 });
  const karten = [
    ordner('a', 'Null', { dateien: 0, groesse: 0 }),
    ordner('b', 'Eins', { dateien: 1, groesse: 2048, laeuft: laeuft(1) }),
    ordner('c', 'Zwei', { dateien: 2, groesse: 2048, laeuft: laeuft(2) }),
    ordner('d', 'Viele', { dateien: 1234, groesse: 2048, laeuft: laeuft(1234) }),
  ];
  const faelle = {
    'de-DE': {
      Null: ['0 Dateien · 0 B', 'Aktuell'],
      Eins: ['1 Datei · 2,0 KB', 'Gleicht ab mit Mara … 1 Datei, 2,0 KB'],
      Zwei: ['2 Dateien · 2,0 KB', 'Gleicht ab mit Mara … 2 Dateien, 2,0 KB'],
      Viele: ['1.234 Dateien · 2,0 KB', 'Gleicht ab mit Mara … 1.234 Dateien, 2,0 KB'],
    },
    'en-US': {
      Null: ['0 files · 0 B', 'Up to date'],
      Eins: ['1 file · 2.0 KB', 'Syncing with Mara … 1 file, 2.0 KB'],
      Zwei: ['2 files · 2.0 KB', 'Syncing with Mara … 2 files, 2.0 KB'],
      Viele: ['1,234 files · 2.0 KB', 'Syncing with Mara … 1,234 files, 2.0 KB'],
    },
  };
  for (const [locale, erwartet] of Object.entries(faelle)) {
    await mit({ locale, antworten: { ansicht: ansicht({ ordner: karten }) } }, async (s) => {
      await s.seite.click('#tab-ordner');
      for (const [name, [klein, zustand]] of Object.entries(erwartet)) {
        const k = await karte(s, name);
        assert.deepEqual([k.klein, k.zustand], [klein, zustand], `${locale} ${name}`);
      }
    });
  }
});

test('a folder whose id is not valid says why it does not sync, in both languages, even paused', async () => {
  const karten = [
    ordner('a', 'Fremd', { id: 'meinordner', fehler: 'id_ungueltig', dateien: 0, groesse: 0 }),
    ordner('b', 'Fremd-pausiert', { id: 'x', fehler: 'id_ungueltig', pausiert: true }),
  ];
  const faelle = {
    'de-DE': 'Wird nicht abgeglichen: Die Kennung dieses Ordners in den Einstellungen ist ungültig. Nimm ihn heraus („Nicht mehr teilen“) und teile ihn neu.',
    'en-US': 'Not synced: this folder’s id in the settings is not valid. Take it out (“Stop sharing”) and share it again.',
  };
  for (const [locale, erwartet] of Object.entries(faelle)) {
    await mit({ locale, antworten: { ansicht: ansicht({ ordner: karten }) } }, async (s) => {
      await s.seite.click('#tab-ordner');
      for (const name of ['Fremd', 'Fremd-pausiert']) {
        const k = await karte(s, name);
        assert.deepEqual([k.zustand, k.punkt], [erwartet, 'punkt fehler'], `${locale} ${name}`);
      }
      // The way out stays: the folder can be taken out.
      await s.seite.locator('.karte.ordner[aria-label="Fremd"]').getByRole('button', { name: locale === 'de-DE' ? 'Nicht mehr teilen' : 'Stop sharing' }).click();
      await s.seite.click('#f-ja');
      assert.deepEqual(await s.warteAufruf('ordner_entfernen'), [{ ordner: 'meinordner' }]);
    });
  }
});

test('two partners always show their lines; locked files; buttons of a folder card', async () => {
  const zwei = ordner('a', 'Zwei', {
    partner: [mitglied('p1', 'Mara'), mitglied('p2', 'Jonas', { online: false, zuletzt: null })],
    gesperrt: ['a.doc', 'b.doc', 'c.doc', 'd.doc', 'e.doc'],
  });
  const drei = ordner('b', 'Drei', { pausiert: true, gesperrt: ['a.doc', 'b.doc', 'c.doc'] });
  await mit({ antworten: { ansicht: ansicht({ ordner: [zwei, drei] }) } }, async (s) => {
    await s.seite.click('#tab-ordner');
    const k = await karte(s, 'Zwei');
    assert.equal(k.zustand, 'Jonas ist offline');
    assert.deepEqual(k.zeilen, [['punkt an', 'Mara · online'], ['punkt aus', 'Jonas ist offline']]);
    assert.equal(k.gesperrt, 'Gerade geöffnet, kommt später dran: a.doc, b.doc, c.doc …');
    assert.deepEqual(k.knoepfe, [['Öffnen', false], ['Pausieren', false], ['Nicht mehr teilen', false]]);
    const d = await karte(s, 'Drei');
    assert.equal(d.gesperrt, 'Gerade geöffnet, kommt später dran: a.doc, b.doc, c.doc');
    assert.deepEqual(d.knoepfe, [['Öffnen', false], ['Fortsetzen', false], ['Person einladen', false], ['Nicht mehr teilen', false]]);

    const karteZwei = s.seite.locator('.karte.ordner[aria-label="Zwei"]');
    await karteZwei.getByRole('button', { name: 'Öffnen' }).click();
    assert.deepEqual(await s.warteAufruf('pfad_oeffnen'), [{ pfad: '/home/ich/Zwei' }]);
    await karteZwei.getByRole('button', { name: 'Pausieren' }).click();
    await s.seite.locator('.karte.ordner[aria-label="Drei"]').getByRole('button', { name: 'Fortsetzen' }).click();
    assert.deepEqual(await s.warteAufruf('ordner_pausieren', 2), [{ ordner: id24('a'), an: true }, { ordner: id24('b'), an: false }]);
    await s.warteAufruf('ansicht', 3);
  });
  await mit({ antworten: { ansicht: ansicht({ ordner: [zwei, drei], alle_pausiert: true }) } }, async (s) => {
    await s.seite.click('#tab-ordner');
    assert.deepEqual((await karte(s, 'Zwei')).knoepfe[1], ['Pausieren', true]);
    assert.deepEqual((await karte(s, 'Drei')).knoepfe[1], ['Fortsetzen', true]);
  });
});

test('opening a folder or showing a file that the desktop cannot: the button says so', async () => {
  const mitKonflikt = ordner('a', 'Fotos', { konflikte: ['bild.jpg'] });
  await mit({
    antworten: { ansicht: ansicht({ ordner: [mitKonflikt] }), pfad_oeffnen: fehler('oeffnen'), datei_zeigen: fehler('oeffnen') },
  }, async (s) => {
    await s.seite.click('#tab-ordner');
    const k = s.seite.locator('.karte.ordner[aria-label="Fotos"]');
    await k.locator('.knoepfe').getByRole('button', { name: 'Öffnen' }).click();
    await k.locator('.knoepfe').getByRole('button', { name: 'Ließ sich nicht öffnen.' }).waitFor();
    await k.locator('.konflikte').getByRole('button', { name: 'Zeigen' }).click();
    await k.locator('.konflikte').getByRole('button', { name: 'Ließ sich nicht öffnen.' }).waitFor();
    assert.equal(s.attrappe.von('pfad_oeffnen').length, 1);
    assert.equal(s.attrappe.von('datei_zeigen').length, 1);
  });
});

test('steps that cannot be done and names left out are shown, in both languages; no "Aktuell" then', async () => {
  const blockiert = ordner('a', 'Blockiert', {
    partner: [mitglied('p1', 'Mara', { letzter_abgleich: JETZT - 2 * MIN })],
    blockiert: [{ pfad: 'x', grund: 'ordner_statt_datei' }, { pfad: 'a/l', grund: 'weg_versperrt' },
      { pfad: 'n/lang.txt', grund: 'name_nicht_speicherbar' }],
    verlauf: [{ zeit: JETZT - MIN, wer: 'Mara', art: 'blockiert', pfad: 'x' }],
  });
  const ausgelassen = ordner('b', 'Ausgelassen', {
    ausgelassen: { anzahl: 69, beispiele: ['aux.c', 'a/b:c', 'link', 'x.', 'y '] },
  });
  const wenige = ordner('c', 'Wenige', { ausgelassen: { anzahl: 2, beispiele: ['aux.c', 'link'] } });
  const faelle = {
    'de-DE': {
      zustand: 'Nicht alles abgeglichen – siehe unten',
      blockiert: ['Lässt sich nicht abgleichen:',
        'x – hier ein Ordner, auf dem anderen Rechner eine Datei. Benenne eins von beiden um.',
        'a/l – etwas anderes steht im Weg (eine Verknüpfung oder eine Datei, die sich nicht umbenennen ließ).',
        'n/lang.txt – das Laufwerk hier kann diesen Namen nicht speichern (zu lang oder mit Zeichen, die es nicht kennt). Benenne die Datei auf dem anderen Rechner um.'],
      verlauf: 'x: lässt sich nicht abgleichen',
      ausgelassen: 'Nicht abgeglichen (69): aux.c, a/b:c, link … – Verknüpfungen und Namen mit < > : " | ? * \\, einem Punkt oder Leerzeichen am Ende oder Gerätenamen wie „aux“.',
      wenige: 'Nicht abgeglichen (2): aux.c, link – Verknüpfungen und Namen mit < > : " | ? * \\, einem Punkt oder Leerzeichen am Ende oder Gerätenamen wie „aux“.',
    },
    'en-US': {
      zustand: 'Not everything synced – see below',
      blockiert: ['Cannot be synced:',
        'x – a folder here, a file on the other computer. Rename one of them.',
        'a/l – something else is in the way (a link, or a file that could not be renamed).',
        'n/lang.txt – the drive here cannot store this name (too long, or with characters it does not accept). Rename the file on the other computer.'],
      verlauf: 'x: cannot be synced',
      ausgelassen: 'Not synced (69): aux.c, a/b:c, link … – links, and names with < > : " | ? * \\, a trailing dot or space, or device names such as “aux”.',
      wenige: 'Not synced (2): aux.c, link – links, and names with < > : " | ? * \\, a trailing dot or space, or device names such as “aux”.',
    },
  };
  for (const [locale, e] of Object.entries(faelle)) {
    await mit({ locale, antworten: { ansicht: ansicht({ ordner: [blockiert, ausgelassen, wenige] }) } }, async (s) => {
      await s.seite.click('#tab-ordner');
      const k = await karte(s, 'Blockiert');
      assert.deepEqual([k.zustand, k.punkt], [e.zustand, 'punkt fehler'], locale);
      const zeilen = await s.seite.evaluate(() => {
        const b = document.querySelector('.karte.ordner[aria-label="Blockiert"] .blockiert');
        return [b.querySelector('b').textContent, ...[...b.querySelectorAll('.zeile')].map((z) => z.textContent)];
      });
      assert.deepEqual(zeilen, e.blockiert);
      const verlauf = await s.seite.evaluate(() =>
        document.querySelector('.karte.ordner[aria-label="Blockiert"] .verlauf .zeile span').textContent);
      assert.equal(verlauf, e.verlauf);
      const text = (n) => s.seite.evaluate((x) =>
        document.querySelector(`.karte.ordner[aria-label="${x}"] .ausgelassen`)?.textContent ?? null, n);
      assert.equal(await text('Ausgelassen'), e.ausgelassen);
      assert.equal(await text('Wenige'), e.wenige);
      assert.equal(await text('Blockiert'), null);
      assert.notEqual((await karte(s, 'Ausgelassen')).zustand, e.zustand);
    });
  }
});

test('conflicts, the badge, and a history that stays open across new views', async () => {
  const mitKonflikt = ordner('a', 'Fotos', {
    konflikte: ['bild.jpg', 'bild (Konflikt).jpg', 'x.txt'],
    verlauf: [{ zeit: JETZT - 5 * MIN, wer: 'Mara', art: 'neu', pfad: 'a.txt' },
      { zeit: JETZT - 3 * 86400000, wer: 'Jonas', art: 'geloescht', pfad: 'b.txt' },
      { zeit: JETZT, wer: 'Mara', art: 'konflikt', pfad: 'c.txt' },
      { zeit: JETZT, wer: 'Mara', art: 'geaendert', pfad: 'd.txt' }],
  });
  const einladungen = [{ ordner: id24('c'), name: 'Eins', von: 'p1', von_name: 'Mara' },
    { ordner: id24('d'), name: 'Zwei', von: 'p2', von_name: 'Jonas' }];
  await mit({ antworten: { ansicht: ansicht({ ordner: [mitKonflikt], einladungen }) } }, async (s) => {
    await s.warteText('tab-marke', '5');
    assert.equal(await s.sichtbar('tab-marke'), true);
    await s.seite.click('#tab-ordner');
    const box = s.seite.locator('.konflikte');
    assert.equal(await box.locator('b').textContent(), 'Auf beiden Rechnern gleichzeitig geändert');
    await box.locator('.zeile').nth(1).getByRole('button', { name: 'Zeigen' }).click();
    assert.deepEqual(await s.warteAufruf('datei_zeigen'), [{ ordner: id24('a'), pfad: 'bild (Konflikt).jpg' }]);

    const verlauf = s.seite.locator('details.verlauf');
    assert.equal(await verlauf.locator('summary').textContent(), 'Letzte Änderungen');
    assert.equal(await verlauf.evaluate((d) => d.open), false);
    const zeilen = await verlauf.locator('.zeile span').allTextContents();
    assert.deepEqual(zeilen, ['Mara hat a.txt hinzugefügt', 'Jonas hat b.txt gelöscht (liegt im Papierkorb)',
      'c.txt: beide Fassungen behalten', 'Mara hat d.txt geändert']);
    assert.equal(await verlauf.locator('time').first().getAttribute('datetime'), new Date(JETZT - 5 * MIN).toISOString());
    assert.match(await verlauf.locator('time').nth(2).textContent(), /^\d\d:\d\d$/);
    assert.match(await verlauf.locator('time').nth(1).textContent(), /^\d{1,2}\. \S+ \d\d:\d\d$/);

    await verlauf.locator('summary').click();
    await s.seite.waitForFunction(() => document.querySelector('details.verlauf').open);
    // A new view redraws the tab: the history stays open, the focused button keeps the focus.
    await s.seite.locator('.karte.ordner').getByRole('button', { name: 'Nicht mehr teilen' }).focus();
    s.attrappe.senden('ansicht', { ordner: [{ ...mitKonflikt, konflikte: [] }], einladungen: [] });
    await s.seite.waitForFunction(() => document.getElementById('tab-marke').classList.contains('versteckt'));
    assert.equal(await s.seite.locator('details.verlauf').evaluate((d) => d.open), true);
    assert.equal(await s.seite.evaluate(() => document.activeElement.textContent), 'Nicht mehr teilen');
    assert.equal(await s.seite.locator('.konflikte').count(), 0);
    // The 30-second redraw does the same.
    await s.seite.evaluate(() => zeichne());
    assert.equal(await s.seite.locator('details.verlauf').evaluate((d) => d.open), true);
  });
});

test('empty states with and without partners', async () => {
  let v = { ...LEERE_ANSICHT };
  await mit({ antworten: { ansicht: () => v } }, async (s) => {
    await s.seite.click('#tab-ordner');
    await s.seite.waitForSelector('#partnerliste .leer');
    assert.equal(await s.sichtbar('p-neu'), false);
    assert.equal(await s.seite.isDisabled('#o-neu'), true);
    assert.equal(await s.text('#partnerliste .leer b'), 'Noch mit niemandem verbunden');
    assert.equal(await s.text('#ordnerliste .leer div'), 'Verbinde dich zuerst mit einer Person (oben), dann kannst du Ordner teilen.');
    assert.equal(await s.seite.locator('#ordnerliste .leer button').count(), 0);
    assert.equal(await s.seite.locator('#ordnerliste .leer svg path').count(), 2);
    await s.seite.locator('#partnerliste .leer button').click();
    assert.equal(await s.seite.evaluate(() => document.getElementById('d-koppeln').open), true);
    await s.seite.click('#k-schliessen');

    v = ansicht({});
    s.attrappe.senden('ansicht', v);
    await s.seite.waitForSelector('#partnerliste .partner');
    assert.equal(await s.sichtbar('p-neu'), true);
    assert.equal(await s.seite.isDisabled('#o-neu'), false);
    assert.equal(await s.text('#ordnerliste .leer div'), 'Wähle einen Ordner, den ihr beide immer gleich haben wollt. Änderungen kommen bei der anderen Person automatisch an.');
    await s.seite.locator('#ordnerliste .leer button').click();
    assert.equal(await s.seite.evaluate(() => document.getElementById('d-teilen').open), true);
    const chips = await s.seite.locator('#partnerliste .partner').allTextContents();
    assert.deepEqual(chips, ['MaraonlineLösen', 'JonasonlineLösen']);
  });
});

test('invitations: accepting waits for a real target; suggestion once; failure in the card', async () => {
  const vorschlag = zurueckgehalten();
  const eins = { ordner: id24('c'), name: 'Urlaub', von: 'p1', von_name: 'Mara' };
  const zwei = { ordner: id24('d'), name: 'Kaputt', von: 'p9', von_name: '' };
  const annahmen = [fehler('schon_geteilt'), null];
  await mit({
    antworten: {
      ansicht: ansicht({ einladungen: [eins, zwei] }),
      ordner_vorschlag: ({ name }) => (name === 'Urlaub' ? vorschlag.offen() : fehler('sonst')),
      ordner_waehlen: '/media/Kaputt',
      einladung_annehmen: () => annahmen.shift(),
    },
  }, async (s) => {
    await s.seite.click('#tab-ordner');
    const karteEins = s.seite.locator('.karte.einladung[aria-label="Urlaub"]');
    const karteZwei = s.seite.locator('.karte.einladung[aria-label="Kaputt"]');
    assert.equal(await karteEins.locator('.angebot-titel').textContent(), 'Mara möchte den Ordner „Urlaub“ mit dir teilen.');
    assert.equal(await karteZwei.locator('.angebot-titel').textContent(), '? möchte den Ordner „Kaputt“ mit dir teilen.');
    assert.equal(await karteEins.locator('.pfad').textContent(), '…');
    assert.equal(await karteEins.getByRole('button', { name: 'Annehmen' }).isDisabled(), true);

    // Redraws while the suggestion is pending ask no second time.
    s.attrappe.senden('ansicht', { einladungen: [eins, zwei] });
    await s.barriere();
    // Once each; the two asks travel apart, so their order at the back end is not fixed.
    const gefragt = s.attrappe.von('ordner_vorschlag').map((a) => a.name).sort();
    assert.deepEqual(gefragt, ['Kaputt', 'Urlaub']);

    vorschlag.loesen('/home/ich/Fennik/Urlaub');
    await s.seite.waitForFunction(() => document.querySelector('.karte.einladung .pfad').textContent === '/home/ich/Fennik/Urlaub');
    const ja = s.seite.locator('.karte.einladung[aria-label="Urlaub"]').getByRole('button', { name: 'Annehmen' });
    assert.equal(await ja.isDisabled(), false);
    await ja.click();
    await s.warteText(`ei-f-${id24('c')}`, 'Dieser Ordner (oder ein Ordner darin oder darüber) wird schon geteilt.');
    await ja.click();
    await s.warteAufruf('einladung_annehmen', 2);
    assert.deepEqual(s.attrappe.von('einladung_annehmen')[1], { ordner: id24('c'), pfad: '/home/ich/Fennik/Urlaub' });
    await s.warteAufruf('ansicht', 2);

    // A failed suggestion leaves "…": accepting only after a folder was chosen.
    const zweiJa = karteZwei.getByRole('button', { name: 'Annehmen' });
    assert.equal(await karteZwei.locator('.pfad').textContent(), '…');
    assert.equal(await zweiJa.isDisabled(), true);
    await karteZwei.getByRole('button', { name: 'Ändern' }).click();
    await s.seite.waitForFunction(() => document.querySelectorAll('.karte.einladung .pfad')[1].textContent === '/media/Kaputt');
    assert.deepEqual(s.attrappe.von('ordner_waehlen'), [{ start: null }]);
    await zweiJa.click();
    await s.warteAufruf('einladung_annehmen', 3);
    assert.deepEqual(s.attrappe.von('einladung_annehmen')[2], { ordner: id24('d'), pfad: '/media/Kaputt' });
    assert.ok(s.attrappe.von('einladung_annehmen').every((a) => a.pfad !== '…'));

    await karteZwei.getByRole('button', { name: 'Ablehnen' }).click();
    assert.deepEqual(await s.warteAufruf('einladung_ablehnen'), [{ ordner: id24('d') }]);
  });
});
