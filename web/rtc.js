// The browser side of the WebRTC connection: the three data channels the
// PC expects, an optional receive-only H.264 video, and a non-trickle offer
// (the room carries one message each way, so every candidate must be in it).
// Browser objects are only touched inside functions, so this file also
// loads under Node for tests with stand-ins.

export const channelLabels = ['marshbeacon-control-v1', 'marshbeacon-frames-v1', 'quillmar-files-v1'];

// True when this browser can receive the PC's H.264 track.
export function canPlayH264(receiver = globalThis.RTCRtpReceiver) {
  try {
    const codecs = receiver?.getCapabilities?.('video')?.codecs ?? [];
    return codecs.some((c) => /^video\/h264$/i.test(c.mimeType));
  } catch {
    return false;
  }
}

// H.264 first, so the answer picks it; the rest stay as the browser lists them.
function preferH264(transceiver, receiver) {
  if (typeof transceiver.setCodecPreferences !== 'function') return;
  try {
    const codecs = receiver.getCapabilities('video').codecs;
    const h264 = codecs.filter((c) => /^video\/h264$/i.test(c.mimeType));
    const rest = codecs.filter((c) => !/^video\/h264$/i.test(c.mimeType));
    transceiver.setCodecPreferences([...h264, ...rest]);
  } catch {
    // Leaving the browser's order is fine; the PC looks for H.264 anywhere in the offer.
  }
}

// iceTransportPolicy 'relay' keeps every candidate on the lent relays; left
// out, the browser's default applies.
export function createPeer({
  h264, iceServers = [], iceTransportPolicy, PeerConnection = globalThis.RTCPeerConnection,
  receiver = globalThis.RTCRtpReceiver,
}) {
  const config = { iceServers };
  if (iceTransportPolicy) config.iceTransportPolicy = iceTransportPolicy;
  const pc = new PeerConnection(config);
  // Order matters to nobody but keeps stream ids predictable; all three are
  // ordered and fully reliable, which the PC requires of the files channel.
  const [control, frames, files] = channelLabels.map((label) => pc.createDataChannel(label, { ordered: true }));
  frames.binaryType = 'arraybuffer';
  files.binaryType = 'arraybuffer';
  let transceiver = null;
  if (h264) {
    transceiver = pc.addTransceiver('video', { direction: 'recvonly' });
    preferH264(transceiver, receiver);
  }
  return { pc, control, frames, files, transceiver };
}

// Resolves when gathering is complete, or after timeoutMs with what was
// gathered so far (a stuck STUN lookup must not hold the pairing up).
export function waitForGathering(pc, timeoutMs = 8000, timers = globalThis) {
  if (pc.iceGatheringState === 'complete') return Promise.resolve();
  return new Promise((resolve) => {
    const done = () => {
      timers.clearTimeout(timer);
      pc.removeEventListener('icegatheringstatechange', check);
      resolve();
    };
    const check = () => {
      if (pc.iceGatheringState === 'complete') done();
    };
    const timer = timers.setTimeout(done, timeoutMs);
    pc.addEventListener('icegatheringstatechange', check);
  });
}

export async function makeOffer(pc, gatherTimeoutMs) {
  await pc.setLocalDescription(await pc.createOffer());
  await waitForGathering(pc, gatherTimeoutMs);
  const d = pc.localDescription;
  return { type: d.type, sdp: d.sdp };
}
