// The page's frame: start-up language and look, the text tables, the formats, tabs, text safety.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { browserStarten, mitSeite, LEERE_ANSICHT } from './hilfe.mjs';

let browser;
before(async () => { browser = await browserStarten(); });
after(async () => { await browser.close(); });

const mit = (optionen, koerper) => mitSeite(browser, optionen, koerper);

const hintergrund = (s) => s.seite.evaluate(() => getComputedStyle(document.body).backgroundColor);
const HELL = 'rgb(243, 237, 226)';
const DUNKEL = 'rgb(13, 17, 24)';

test('start-up: language from the system, then from the program', async () => {
  const faelle = [
    { locale: 'de-DE', lang: null, erwartet: 'de', tab: 'Senden & Empfangen' },
    { locale: 'en-US', lang: null, erwartet: 'en', tab: 'Send & receive' },
    { locale: 'en-US', lang: 'de', erwartet: 'de', tab: 'Senden & Empfangen' },
    { locale: 'de-AT', lang: 'en', erwartet: 'en', tab: 'Send & receive' },
    // A hand-edited language the page has no texts for keeps the system's.
    { locale: 'en-GB', lang: 'EN', erwartet: 'en', tab: 'Send & receive' },
  ];
  for (const f of faelle) {
    await mit({ locale: f.locale, antworten: { vorgaben: { lang: f.lang, theme: null, version: '0.1.1' } } },
      async (s) => {
        assert.equal(await s.seite.evaluate(() => document.documentElement.lang), f.erwartet, f.locale);
        assert.equal(await s.text('#tab-senden'), f.tab);
        assert.equal(await s.seite.title(), 'Fennik');
        assert.equal(await s.text('#pname'), 'Fennik');
        assert.equal(await s.seite.getAttribute('#einst-auf', 'title'), f.erwartet === 'de' ? 'Einstellungen' : 'Settings');
      });
  }
});

test('start-up: the look follows the system unless the program forces one', async () => {
  const faelle = [
    { farbschema: 'light', theme: null, grund: HELL },
    { farbschema: 'dark', theme: null, grund: DUNKEL },
    { farbschema: 'dark', theme: 'light', grund: HELL },
    { farbschema: 'light', theme: 'dark', grund: DUNKEL },
  ];
  for (const f of faelle) {
    await mit({ farbschema: f.farbschema, antworten: { vorgaben: { lang: null, theme: f.theme, version: '0.1.1' } } },
      async (s) => {
        assert.equal(await hintergrund(s), f.grund, JSON.stringify(f));
      });
  }
});

test('start-up: a failing vorgaben keeps the system language and look; the send tab is selected', async () => {
  await mit({ locale: 'en-US', farbschema: 'dark', antworten: { vorgaben: () => { throw new Error('kaputt'); } } },
    async (s) => {
      assert.equal(await s.text('#e-titel'), 'Receive');
      assert.equal(await hintergrund(s), DUNKEL);
      assert.equal(await s.seite.getAttribute('#tab-senden', 'aria-selected'), 'true');
      assert.equal(await s.sichtbar('seite-ordner'), false);
    });
});

test('the two text tables: the same keys, no empty text, the same placeholders', async () => {
  await mit({}, async (s) => {
    const { de, en } = await s.seite.evaluate(() => T);
    assert.deepEqual(Object.keys(en), Object.keys(de));
    assert.equal(Object.keys(de).length, 184);
    const platzhalter = (x) => [...x.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();
    for (const k of Object.keys(de)) {
      assert.ok(de[k].trim() !== '' && en[k].trim() !== '', k);
      assert.deepEqual(platzhalter(en[k]), platzhalter(de[k]), k);
      // What a Linux desktop says, not what another system calls it.
      for (const text of [de[k], en[k]]) assert.doesNotMatch(text, /Windows|Recycle Bin|Infobereich|notification area/, k);
    }
    assert.deepEqual([de['einst.autostart'], en['einst.autostart']], ['Beim Anmelden starten', 'Start at login']);
    // Every error key of the program has a sentence in every context (its own or the general one).
    const schluessel = ['abgelaufen', 'abgelehnt', 'abgebrochen_hier', 'abgebrochen_dort', 'zu_viele_versuche',
      'nicht_gefunden', 'falscher_code', 'schon_vergeben', 'falsche_art', 'version', 'verbindung', 'platte_voll',
      'kein_zugriff', 'sonst', 'code_format', 'netz', 'leer', 'nicht_lesbar', 'kein_ordner', 'schon_geteilt',
      'kein_partner', 'unbekannt', 'datenordner', 'name_leer', 'autostart', 'kopieren', 'oeffnen', 'weg', 'zu_gross'];
    for (const sprache of ['de', 'en']) {
      const saetze = await s.seite.evaluate(([sp, ks]) => {
        SPRACHE = sp;
        return ks.flatMap((k) => [undefined, 'fs', 'fe', 'fk'].map((p) => fehlertext(k, p)));
      }, [sprache, schluessel]);
      for (const satz of saetze) assert.match(satz, /\S.*[.?!]$/);
    }
  });
});

test('text lookup and error sentences follow their fall-backs', async () => {
  await mit({}, async (s) => {
    const r = await s.seite.evaluate(() => {
      SPRACHE = 'en';
      delete T.en['s.titel'];
      return {
        fehltEnglisch: t('s.titel'),
        unbekannt: t('gibt.es.nicht'),
        ohneWert: t('fs.abgelehnt'),
        falscheArtSenden: fehlertext('falsche_art', 'fs'),
        falscheArtEmpfang: fehlertext('falsche_art', 'fe'),
        dortPaarung: fehlertext('abgebrochen_dort', 'fk'),
        weg: fehlertext('weg', 'fe'),
        shell: fehlertext('Befehl „x“ unbekannt'),
        objekt: fehlertext(new Error('netz')),
        mitName: fehlertext('abgelehnt', 'fs', { name: 'Ana' }),
      };
    });
    assert.deepEqual(r, {
      fehltEnglisch: 'Senden',
      unbekannt: 'gibt.es.nicht',
      ohneWert: ' declined.',
      falscheArtSenden: 'Something went wrong. Please try again.',
      falscheArtEmpfang: 'This is a code for connecting, not for sending. Enter it under “Shared folders → Add person”.',
      dortPaarung: 'Something went wrong. Please try again.',
      weg: 'Something went wrong. Please try again.',
      shell: 'Something went wrong. Please try again.',
      objekt: 'No network connection. Check the internet.',
      mitName: 'Ana declined.',
    });
  });
});

test('formats at their edges in both languages', async () => {
  await mit({}, async (s) => {
    const r = await s.seite.evaluate(() => {
      const aus = {};
      for (const sp of ['de', 'en']) {
        SPRACHE = sp;
        const jetzt = Date.now();
        const vor = (sek) => wann(jetzt - sek * 1000);
        aus[sp] = {
          groesse: [0, 999, 1000, 1536, 9999, 10000, 999999, 1000000, 1500000, 2500000000, 1e15].map(groesse),
          zahl: [zahl(1234), zahl(1.5, 1), zahl(0)],
          dauer: [null, 0, 59, 60, 90, 3599, 3600, 7170].map(dauer),
          wann: [vor(89), vor(90), vor(3599), vor(3600), vor(86399), vor(86400), vor(172799), vor(-600), wann(0),
            wann(null)],
          datum: vor(172800),
        };
      }
      return aus;
    });
    assert.deepEqual(r.de.groesse, ['0 B', '999 B', '1,0 KB', '1,5 KB', '10,0 KB', '10 KB', '1.000 KB', '1,0 MB',
      '1,5 MB', '2,5 GB', '1.000 TB']);
    assert.deepEqual(r.en.groesse, ['0 B', '999 B', '1.0 KB', '1.5 KB', '10.0 KB', '10 KB', '1,000 KB', '1.0 MB',
      '1.5 MB', '2.5 GB', '1,000 TB']);
    assert.deepEqual(r.de.zahl, ['1.234', '1,5', '0']);
    assert.deepEqual(r.en.zahl, ['1,234', '1.5', '0']);
    const dauern = ['…', '0 s', '59 s', '1 min', '2 min', '60 min', '1 h 0 min', '1 h 60 min'];
    assert.deepEqual(r.de.dauer, dauern);
    assert.deepEqual(r.en.dauer, dauern);
    assert.deepEqual(r.de.wann, ['gerade eben', 'vor 2 Min.', 'vor 60 Min.', 'vor 1 Std.', 'vor 24 Std.', 'gestern',
      'gestern', 'gerade eben', '', '']);
    assert.deepEqual(r.en.wann, ['just now', '2 min ago', '60 min ago', '1 h ago', '24 h ago', 'yesterday',
      'yesterday', 'just now', '', '']);
    assert.match(r.de.datum, /^\d{1,2}\.\d{1,2}\.\d{4}$/);
    assert.match(r.en.datum, /^\d{2}\/\d{2}\/\d{4}$/);
  });
});

test('progress lines: bar width, speed only with a rate, the file counter', async () => {
  await mit({}, async (s) => {
    const r = await s.seite.evaluate(() => {
      const f = (x) => ({ fertig: 0, gesamt: 0, dateien_fertig: 0, dateien_gesamt: 1, datei: 'a', rate: 0, rest: null, ...x });
      const faelle = [
        f({}),
        f({ fertig: 500, gesamt: 1000, rate: 250, rest: 2 }),
        f({ fertig: 2000, gesamt: 1000, dateien_fertig: 1, dateien_gesamt: 3 }),
        f({ fertig: 1000, gesamt: 1000, dateien_fertig: 3, dateien_gesamt: 3, rate: 1000, rest: null }),
      ];
      return faelle.map((x) => {
        fortschritt(x, 's-balken', 's-fort-text');
        return [document.getElementById('s-balken').style.width, document.getElementById('s-fort-text').textContent];
      });
    });
    assert.deepEqual(r, [
      ['0%', '0 B von 0 B'],
      ['50%', '500 B von 1,0 KB · 250 B/s · noch 2 s'],
      ['100%', '2,0 KB von 1,0 KB · Datei 2 von 3'],
      ['100%', '1,0 KB von 1,0 KB · 1,0 KB/s · noch … · Datei 3 von 3'],
    ]);
  });
});

test('tabs: click and the arrow keys select; only the selected tab is reachable by Tab', async () => {
  await mit({}, async (s) => {
    await s.seite.click('#tab-ordner');
    assert.equal(await s.sichtbar('seite-ordner'), true);
    assert.equal(await s.sichtbar('seite-senden'), false);
    assert.equal(await s.seite.getAttribute('#tab-ordner', 'tabindex'), '0');
    assert.equal(await s.seite.getAttribute('#tab-senden', 'tabindex'), '-1');
    await s.seite.keyboard.press('ArrowRight');
    assert.equal(await s.seite.evaluate(() => document.activeElement.id), 'tab-senden');
    assert.equal(await s.sichtbar('seite-senden'), true);
    await s.seite.keyboard.press('ArrowLeft');
    assert.equal(await s.seite.evaluate(() => document.activeElement.id), 'tab-ordner');
    await s.seite.keyboard.press('ArrowDown');
    assert.equal(await s.seite.getAttribute('#tab-ordner', 'aria-selected'), 'true');
  });
});

test('text safety: names and paths from outside render literally', async () => {
  const boese = '<img src=x onerror="window.__boese=1">';
  const ansicht = {
    ...LEERE_ANSICHT,
    partner: [{ id: 'p1', name: boese, online: true, zuletzt: null }],
    einladungen: [{ ordner: 'a'.repeat(24), name: `<b>${boese}</b>`, von: 'p1', von_name: boese }],
    ordner: [{
      id: 'b'.repeat(24), name: boese, pfad: `/tmp/${boese}`, pausiert: false, fehlt: false,
      partner: [{ id: 'p1', name: boese, online: true, zuletzt: null, eingeladen: false, problem: null, letzter_abgleich: null }],
      laeuft: null, dateien: 1, groesse: 1, konflikte: [boese], gesperrt: [boese], verlauf: [{ zeit: Date.now(), wer: boese, art: 'neu', pfad: boese }],
    }],
  };
  await mit({ antworten: { ansicht } }, async (s) => {
    await s.seite.click('#tab-ordner');
    await s.seite.waitForSelector('.karte.ordner');
    assert.equal(await s.seite.locator('img').count(), 0);
    const text = await s.seite.locator('#seite-ordner').textContent();
    assert.ok(text.includes(`${boese} möchte den Ordner „<b>${boese}</b>“ mit dir teilen.`));
    assert.ok(text.includes(`${boese} · online`));
    assert.equal(await s.seite.evaluate(() => window.__boese), undefined);
  });
});

test('screenshots of both tabs in both looks render', async () => {
  const { mkdir, writeFile } = await import('node:fs/promises');
  const path = await import('node:path');
  const ordner = path.resolve(process.env.FENNIK_BILDER || 'build/seite-bilder');
  await mkdir(ordner, { recursive: true });
  const jetzt = Date.now();
  const ansicht = {
    ...LEERE_ANSICHT,
    name: 'Arbeitsplatz',
    partner: [{ id: 'p1', name: 'Mara', online: true, zuletzt: jetzt }, { id: 'p2', name: 'Jonas', online: false, zuletzt: jetzt - 7200000 }],
    einladungen: [{ ordner: 'c'.repeat(24), name: 'Urlaubsfotos', von: 'p2', von_name: 'Jonas' }],
    ordner: [{
      id: 'd'.repeat(24), name: 'Projekte', pfad: '/home/ich/Projekte', pausiert: false, fehlt: false,
      partner: [{ id: 'p1', name: 'Mara', online: true, zuletzt: jetzt, eingeladen: false, problem: null, letzter_abgleich: jetzt - 120000 }],
      laeuft: { partner: 'Mara', dateien: 3, bytes: 4000000, fertig: 1000000 }, dateien: 120, groesse: 52000000,
      konflikte: ['plan.txt'], gesperrt: [], verlauf: [{ zeit: jetzt - 60000, wer: 'Mara', art: 'geaendert', pfad: 'plan.txt' }],
    }],
  };
  for (const theme of ['light', 'dark']) {
    await mit({ antworten: { ansicht, vorgaben: { lang: 'de', theme, version: '0.1.1' } } }, async (s) => {
      for (const tab of ['senden', 'ordner']) {
        await s.seite.click(`#tab-${tab}`);
        await s.seite.evaluate(() => document.fonts.ready);
        const datei = path.join(ordner, `${tab}-${theme}.png`);
        const bild = await s.seite.screenshot({ path: datei });
        const seiteText = (await s.seite.locator(`#seite-${tab}`).innerText()).trim();
        assert.ok(seiteText.length > 100, `${tab}-${theme}: text present`);
        assert.ok(seiteText.includes(tab === 'senden' ? 'Dateien oder Ordner hierher ziehen' : 'Projekte'));
        // Count the colours of the picture itself, decoded by the browser on a blank page.
        const probe = await browser.newPage();
        const farben = await probe.evaluate(async (url) => {
          const img = new Image();
          img.src = url;
          await img.decode();
          const c = document.createElement('canvas');
          c.width = img.width; c.height = img.height;
          const ctx = c.getContext('2d');
          ctx.drawImage(img, 0, 0);
          const d = ctx.getImageData(0, 0, c.width, c.height).data;
          const menge = new Set();
          for (let i = 0; i < d.length; i += 4 * 7) menge.add((d[i] << 16) | (d[i + 1] << 8) | d[i + 2]);
          return menge.size;
        }, `data:image/png;base64,${bild.toString('base64')}`);
        await probe.close();
        assert.ok(farben > 50, `${tab}-${theme}: ${farben} colours`);
        await writeFile(`${datei}.txt`, seiteText);
      }
    });
  }
});

test('the smallest window: the tabs stay on one line in both languages, the header fits', async () => {
  // The window's smallest size less its header bar.
  for (const locale of ['de-DE', 'en-US']) {
    await mit({ locale, breite: 560, hoehe: 430 }, async (s) => {
      const m = await s.seite.evaluate(() => {
        const kopf = document.querySelector('.kopf').getBoundingClientRect();
        // The lines of a tab: those of its longest-wrapping text node.
        const zeilen = (t) => {
          const gang = document.createTreeWalker(t, NodeFilter.SHOW_TEXT);
          let n = 0;
          for (let k = gang.nextNode(); k; k = gang.nextNode()) {
            const r = document.createRange();
            r.selectNodeContents(k);
            n = Math.max(n, new Set([...r.getClientRects()].map((x) => Math.round(x.top))).size);
          }
          return n;
        };
        const tabs = [...document.querySelectorAll('.reiter [role="tab"]')].map((t) => ({ zeilen: zeilen(t), unten: t.getBoundingClientRect().bottom }));
        return { kopf: kopf.bottom, tabs, einst: document.getElementById('einst-auf').getBoundingClientRect().right, breit: innerWidth };
      });
      for (const t of m.tabs) {
        assert.equal(t.zeilen, 1, `${locale}: a tab wraps`);
        assert.ok(t.unten <= m.kopf + 0.5, `${locale}: a tab reaches below the header`);
      }
      assert.ok(m.einst <= m.breit, `${locale}: the settings button is cut off`);
    });
  }
});

test('layout: one column up to 760px, error lines take no room, long texts stay inside', async () => {
  const lang = 'x'.repeat(300);
  const angebot = { name: 'Mara', dateien: [{ pfad: `${lang}.txt`, groesse: 1 }], gesamt: 1 };
  for (const [breite, nebeneinander] of [[760, false], [761, true]]) {
    await mit({ breite, antworten: { empfangen_verbinden: angebot, standardordner: `/home/${lang}` } }, async (s) => {
      const [senden, empfangen] = await s.seite.locator('.spalten > .karte').evaluateAll((k) => k.map((x) => x.getBoundingClientRect().top));
      assert.equal(senden === empfangen, nebeneinander, `${breite}px`);
      assert.equal(await s.seite.evaluate(() => document.getElementById('e-fehler').getBoundingClientRect().height), 0);
      if (!nebeneinander) return;
      await s.seite.fill('#e-code', '123456789');
      await s.seite.click('#e-los');
      await s.seite.waitForFunction(() => !document.getElementById('e-angebot').classList.contains('versteckt'));
      const masse = await s.seite.evaluate(() => {
        const karte = document.getElementById('e-angebot').closest('.karte').getBoundingClientRect();
        const ziel = document.getElementById('e-ziel').getBoundingClientRect();
        const name = document.querySelector('#e-liste .name');
        return { karte: karte.right, ziel: ziel.right, zielHoch: ziel.height, name: name.getBoundingClientRect().height, ueber: name.scrollWidth > name.clientWidth };
      });
      assert.ok(masse.ziel <= masse.karte, 'a long path breaks inside its chip');
      assert.ok(masse.zielHoch > 40, 'over several lines');
      assert.ok(masse.name < 30 && masse.ueber, 'a long file name is cut on one line');
    });
  }
});

test('reduced motion switches the transitions off', async () => {
  await mit({}, async (s) => {
    const dauer = () => s.seite.evaluate(() => getComputedStyle(document.getElementById('s-balken')).transitionDuration);
    assert.equal(await dauer(), '0.25s');
    await s.seite.emulateMedia({ reducedMotion: 'reduce' });
    assert.equal(await dauer(), '0s');
  });
});
