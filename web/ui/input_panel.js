// Input on the session screen: mouse, touch (lib/gestures.js), wheel and
// keyboard on the picture, the touchpad buttons, the keyboard tray, the
// quality and Disconnect in the toolbar.

import { touchStep, idleTouch } from '../lib/gestures.js';
import {
  KeyboardMapper, ScrollAccumulator, keyMessage, picturePoint, pointerMessage, shortcutMessage, textMessages,
} from '../lib/input.js';
import { $, remember, toggleTray } from './dom.js';

// stage: the screen (ui/stage.js); current(): the page's session, approved or not.
export function createInputPanel({ stage, current }) {
  const el = $('stage');
  const keyboard = new KeyboardMapper();
  const wheel = new ScrollAccumulator();
  let s = null;  // the approved session input goes to
  let touchpad = false;
  let touch = idleTouch;
  let touchTimer = 0;
  let pendingPointer = null;
  let frameQueued = false;

  const send = (m) => s?.send(m);
  const picture = () => stage.picture(s.media);

  // Through the shown picture's letterboxing; a point in the bars is null.
  function position(clientX, clientY, clampToEdge = false) {
    if (!s) return null;
    return picturePoint(clientX, clientY, picture(), { clampToEdge });
  }

  // Pointer positions are sent at most once per display frame.
  function queuePointer(message) {
    pendingPointer = message;
    if (frameQueued) return;
    frameQueued = true;
    requestAnimationFrame(() => {
      frameQueued = false;
      if (pendingPointer) send(pendingPointer);
      pendingPointer = null;
    });
  }

  function flushPointer(message) {
    pendingPointer = null;
    if (message) send(message);
  }

  const buttonName = (b) => (b === 2 ? 'right' : b === 0 ? 'left' : null);

  // Mouse: the picture is the screen; the pointer follows, buttons are held under the lease.
  function mouseDown(ev) {
    const b = buttonName(ev.button);
    if (!b) return;
    const pos = position(ev.clientX, ev.clientY);
    if (!pos) return;
    el.setPointerCapture(ev.pointerId);
    flushPointer(pointerMessage(pos));
    s.lease.press(b);
  }

  function mouseUp(ev) {
    const b = buttonName(ev.button);
    // A press that landed in the bars sent nothing; its release sends nothing either.
    if (!b || !s.lease.held.has(b)) return;
    const pos = position(ev.clientX, ev.clientY, true);
    flushPointer(pos && pointerMessage(pos));
    s.lease.release(b);
  }

  // Touch: the gesture decides, this carries it out.
  function onTouch(type, ev) {
    const step = touchStep(touch, {
      type, id: ev?.pointerId, x: ev?.clientX, y: ev?.clientY, time: performance.now(), picture: picture(),
    }, { touchpad });
    touch = step.state;
    for (const e of step.effects) {
      if (e.send) send(e.send);
      else if (e.queue) queuePointer(e.queue);
      else if ('flush' in e) flushPointer(e.flush);
      else if (e.press) s.lease.press(e.press);
      else if (e.release) s.lease.release(e.release);
    }
    clearTimeout(touchTimer);
    if (touch.wakeAt !== null) {
      touchTimer = setTimeout(() => {
        if (s) onTouch('tick', null);
      }, Math.max(0, touch.wakeAt - performance.now()));
    }
  }

  el.addEventListener('pointerdown', (ev) => {
    if (!s) return;
    ev.preventDefault();
    el.focus({ preventScroll: true });
    if (ev.pointerType === 'mouse') {
      mouseDown(ev);
      return;
    }
    el.setPointerCapture(ev.pointerId);
    onTouch('down', ev);
  });
  el.addEventListener('pointermove', (ev) => {
    if (!s) return;
    if (ev.pointerType !== 'mouse') onTouch('move', ev);
    else {
      const pos = position(ev.clientX, ev.clientY, ev.buttons !== 0);
      if (pos) queuePointer(pointerMessage(pos));
    }
  });
  const onPointerUp = (ev) => {
    if (!s) return;
    if (ev.pointerType === 'mouse') mouseUp(ev);
    else onTouch(ev.type === 'pointercancel' ? 'cancel' : 'up', ev);
  };
  el.addEventListener('pointerup', onPointerUp);
  el.addEventListener('pointercancel', onPointerUp);
  el.addEventListener('wheel', (ev) => {
    if (!s) return;
    ev.preventDefault();
    const m = wheel.add(ev.deltaY, ev.deltaMode);
    if (m) send(m);
  }, { passive: false });
  el.addEventListener('contextmenu', (ev) => ev.preventDefault());

  // Typing into the page's own fields stays in the page.
  const ownField = (t) => t instanceof HTMLInputElement || t instanceof HTMLTextAreaElement || t instanceof HTMLSelectElement;

  document.addEventListener('keydown', (ev) => {
    if (!s || ownField(ev.target)) return;
    const m = keyboard.keydown(ev);
    if (!m) return;
    ev.preventDefault();
    send(m);
  });
  document.addEventListener('keyup', (ev) => {
    if (!s || ownField(ev.target)) return;
    const m = keyboard.keyup(ev);
    if (m) send(m);
  });

  // Hold-to-press buttons for touchpad mode, so one can drag with a thumb.
  function holdButton(button, name) {
    button.addEventListener('pointerdown', (ev) => {
      if (!s) return;
      ev.preventDefault();
      button.setPointerCapture(ev.pointerId);
      s.lease.press(name);
      button.setAttribute('aria-pressed', 'true');
    });
    const up = () => {
      s?.lease.release(name);
      button.setAttribute('aria-pressed', 'false');
    };
    button.addEventListener('pointerup', up);
    button.addEventListener('pointercancel', up);
    button.addEventListener('contextmenu', (ev) => ev.preventDefault());
  }
  holdButton($('hold-left'), 'left');
  holdButton($('hold-right'), 'right');

  $('mode').addEventListener('click', () => setTouchpad(!touchpad));
  $('keyboard-toggle').addEventListener('click', () => {
    if (toggleTray('keyboard')) $('text').focus();
  });
  $('text-form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    for (const m of textMessages($('text').value)) send(m);
    $('text').value = '';
  });
  for (const b of document.querySelectorAll('[data-key]')) {
    b.addEventListener('click', () => {
      const m = keyMessage(b.dataset.key);
      if (m) send(m);
    });
  }
  for (const b of document.querySelectorAll('[data-shortcut]')) {
    b.addEventListener('click', () => {
      const m = shortcutMessage(b.dataset.shortcut);
      if (m) send(m);
    });
  }
  $('quality').addEventListener('change', () => {
    const preset = $('quality').value;
    s?.setQuality(preset);
    remember('quillmar.quality', preset);
  });
  $('disconnect').addEventListener('click', () => s?.disconnect());

  // A page that is hidden cannot see the finger lift; let go now rather
  // than leave the lease to run out.
  document.addEventListener('visibilitychange', () => {
    if (document.hidden) {
      s?.lease.releaseAll();
      buttonsReleased();
    } else {
      s?.resumeVideo();
    }
  });
  window.addEventListener('pagehide', () => current()?.leave());

  function setTouchpad(on) {
    touchpad = on;
    $('mode').setAttribute('aria-pressed', String(on));
    $('mode').textContent = on ? 'Tap to point' : 'Touchpad';
    $('mouse-buttons').hidden = !on;
  }

  function buttonsReleased() {
    for (const id of ['hold-left', 'hold-right']) $(id).setAttribute('aria-pressed', 'false');
  }

  return {
    attach(session) {
      s = session;
      el.focus({ preventScroll: true });
    },
    detach() {
      s = null;
      touch = idleTouch;
      clearTimeout(touchTimer);
      buttonsReleased();
    },
    setTouchpad,
    buttonsReleased,
  };
}
