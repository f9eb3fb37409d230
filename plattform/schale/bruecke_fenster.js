// The page's bridge inside the program's window: calls go to the program
// through WebKit's script message handler "fennik" and are answered through
// its reply; events come from the program as calls of a function of ours.
'use strict';
(() => {
  const hoerer = new Map();
  const kanal = window.webkit.messageHandlers.fennik;

  async function aufrufen(befehl, argumente) {
    let text;
    try {
      text = await kanal.postMessage({ befehl: String(befehl), argumente: JSON.stringify(argumente ?? {}) });
    } catch (fehler) {
      throw String((fehler && fehler.message) || fehler);
    }
    let inhalt;
    try { inhalt = JSON.parse(text); } catch { throw 'Antwort unlesbar'; }
    if (Object.prototype.hasOwnProperty.call(inhalt, 'fehler')) throw String(inhalt.fehler);
    return inhalt.antwort;
  }

  function hoeren(ereignis, handler) {
    if (!hoerer.has(ereignis)) hoerer.set(ereignis, new Set());
    hoerer.get(ereignis).add(handler);
    return () => hoerer.get(ereignis).delete(handler);
  }

  function zustellen(ereignis, nutzlast) {
    for (const h of hoerer.get(ereignis) || []) {
      try { h(nutzlast); } catch (fehler) { console.error(fehler); }
    }
  }

  Object.defineProperty(window, '__fennikZustellen', { value: zustellen });
  Object.defineProperty(window, 'fennikBruecke', {
    value: Object.freeze({ aufrufen, hoeren, ereignisse: true }),
  });
})();
