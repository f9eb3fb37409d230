// The least page: it asks the program for its defaults and shows the own
// name from every view.
'use strict';
(async () => {
  const b = window.fennikBruecke;
  const status = document.getElementById('status');
  const name = document.getElementById('name');
  b.hoeren('ansicht', (a) => { name.textContent = a.name; });
  try {
    const v = await b.aufrufen('vorgaben', {});
    status.textContent = 'Version ' + v.version;
    document.body.dataset.bereit = 'ja';
  } catch (fehler) {
    status.textContent = String(fehler);
  }
  try {
    const a = await b.aufrufen('ansicht', {});
    name.textContent = a.name;
  } catch (fehler) {
    status.textContent = String(fehler);
  }
})();
