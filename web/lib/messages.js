// The JSON text messages every channel carries (control, files, the PC's own
// socket): an object with a string "type".

// One message, or null when `data` is not one.
export function parseMessage(data) {
  if (typeof data !== 'string') return null;
  let m;
  try {
    m = JSON.parse(data);
  } catch {
    return null;
  }
  if (!m || typeof m !== 'object' || Array.isArray(m) || typeof m.type !== 'string') return null;
  return m;
}
