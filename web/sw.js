// Keeps the app's own files so it opens quickly and shows a readable page
// on a bad network. Fresh files win whenever the network answers; the
// connection service's API is never touched here.

const cacheName = 'quillmar-shell-v2';
const shell = [
  '/app', '/app.js', '/rtc.js', '/styles.css', '/manifest.webmanifest', '/icon.svg', '/icon-192.png', '/icon-512.png',
  '/lib/base64url.js', '/lib/clipboard.js', '/lib/displays.js', '/lib/files.js', '/lib/frames.js', '/lib/input.js',
  '/lib/link.js', '/lib/pairing.js', '/lib/relay.js', '/lib/saved.js', '/lib/sealing.js', '/lib/video.js',
  '/lib/worldwide.js', '/lib/local.js', '/lib/session.js', '/lib/gestures.js', '/lib/frame_stats.js',
  '/lib/frame_decoder.js', '/lib/frame_worker.js', '/lib/jpeg_picture.js', '/lib/messages.js',
  '/ui/dom.js', '/ui/screens.js', '/ui/home.js', '/ui/connect_form.js', '/ui/local_form.js', '/ui/connecting.js',
  '/ui/stage.js', '/ui/input_panel.js', '/ui/files_panel.js', '/ui/clipboard_panel.js', '/ui/display_picker.js',
];

self.addEventListener('install', (event) => {
  event.waitUntil((async () => {
    const cache = await caches.open(cacheName);
    // One missing file must not stop the rest from being kept.
    await Promise.all(shell.map((path) => cache.add(path).catch(() => {})));
    await self.skipWaiting();
  })());
});

self.addEventListener('activate', (event) => {
  event.waitUntil((async () => {
    for (const name of await caches.keys()) if (name !== cacheName) await caches.delete(name);
    await self.clients.claim();
  })());
});

function cacheable(request) {
  if (request.method !== 'GET') return false;
  const url = new URL(request.url);
  return url.origin === self.location.origin && url.pathname !== '/api' && !url.pathname.startsWith('/api/');
}

self.addEventListener('fetch', (event) => {
  const { request } = event;
  if (!cacheable(request)) return;
  event.respondWith((async () => {
    const cache = await caches.open(cacheName);
    try {
      const response = await fetch(request);
      if (response.ok) await cache.put(request, response.clone());
      return response;
    } catch (e) {
      const kept = await cache.match(request, { ignoreSearch: true }) ??
        (request.mode === 'navigate' ? await cache.match('/app') : undefined);
      if (kept) return kept;
      throw e;
    }
  })());
});
