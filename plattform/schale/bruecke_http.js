// The page's bridge when it is served by the test program over HTTP.
'use strict';
(() => {
  const basis = new URL('.', document.currentScript.src);
  const hoerer = new Map();
  let quelle = null;

  function verbinden() {
    if (quelle) return;
    quelle = new EventSource(new URL('ereignisse', basis));
    quelle.onmessage = (m) => {
      let e;
      try { e = JSON.parse(m.data); } catch { return; }
      for (const h of hoerer.get(e.ereignis) || []) {
        try { h(e.nutzlast); } catch (fehler) { console.error(fehler); }
      }
    };
  }

  async function aufrufen(befehl, argumente) {
    let antwort;
    try {
      antwort = await fetch(new URL('befehl', basis), {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ befehl, argumente: argumente ?? {} }),
      });
    } catch (fehler) {
      throw String(fehler);
    }
    let inhalt;
    try { inhalt = await antwort.json(); } catch { throw `HTTP ${antwort.status}`; }
    if (Object.prototype.hasOwnProperty.call(inhalt, 'fehler')) throw String(inhalt.fehler);
    return inhalt.antwort;
  }

  function hoeren(ereignis, handler) {
    verbinden();
    if (!hoerer.has(ereignis)) hoerer.set(ereignis, new Set());
    hoerer.get(ereignis).add(handler);
    return () => hoerer.get(ereignis).delete(handler);
  }

  Object.defineProperty(window, 'fennikBruecke', {
    value: Object.freeze({ aufrufen, hoeren, ereignisse: true }),
  });
})();
