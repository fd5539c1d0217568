// The row of the PC's displays above the screen, drawn from DisplaySwitch.

import { displayTexts } from '../lib/displays.js';
import { $ } from './dom.js';

// session(): the current session, or null.
export function createDisplayPicker({ session }) {
  const box = $('displays');
  const list = $('display-list');
  box.querySelector('[data-action="refresh-displays"]').addEventListener('click', () => session()?.refreshDisplays());

  function entry({ id, label, current }) {
    const b = document.createElement('button');
    b.type = 'button';
    b.textContent = label;
    if (current) b.setAttribute('aria-current', 'true');
    if (id) {
      b.dataset.displayId = id;
      b.addEventListener('click', () => session()?.selectDisplay(id));
    } else {
      b.disabled = true;
      b.title = displayTexts.unselectable;
    }
    return b;
  }

  return {
    render(displays) {
      box.hidden = !displays.pickerShown;
      box.dataset.displayGeneration = String(displays.generation);
      // Drawn anew; a keyboard user stays on the entry they were on.
      const focused = list.contains(document.activeElement) ? document.activeElement.dataset.displayId : null;
      list.replaceChildren(...displays.entries().map(entry));
      if (focused) list.querySelector(`[data-display-id="${focused}"]`)?.focus();
    },
    reset() {
      box.hidden = true;
      box.dataset.displayGeneration = '0';
      list.replaceChildren();
    },
  };
}
