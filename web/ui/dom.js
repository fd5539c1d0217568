// What every panel of the page shares: its elements by id, the browser's
// storage (null where it is refused), and the trays under the screen.

export const $ = (id) => document.getElementById(id);

export const store = (() => {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
})();

// Remembering is a convenience only; a refusal changes nothing else.
export function remember(key, value) {
  try {
    store?.setItem(key, value);
  } catch {
    // not remembered, still used
  }
}

const trayToggles = { keyboard: 'keyboard-toggle', files: 'files-toggle', clipboard: 'clipboard-toggle' };

// Shows or hides a tray (flips it without `show`); returns whether it is shown.
export function toggleTray(id, show) {
  const tray = $(id);
  tray.hidden = show === undefined ? !tray.hidden : !show;
  $(trayToggles[id]).setAttribute('aria-expanded', String(!tray.hidden));
  return !tray.hidden;
}
