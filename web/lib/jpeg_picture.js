// One frame's JPEG turned into a picture while its chunks arrive. Where
// the browser has ImageDecoder, the chunks go into a stream it reads, so
// the decoding keeps pace with the network and is nearly done when the
// last chunk lands; elsewhere the chunks are kept as they came and become
// one Blob for createImageBitmap at the end. Either way no chunk is copied
// here. Runs in frame_worker.js, and on the main thread where no worker can.
//
// startPicture(env) -> {add(bytes), end() -> Promise<ImageBitmap>, abort()}
// env: {ImageDecoder, ReadableStream, createImageBitmap, Blob}, the
// browser's own unless a test passes stand-ins.

const type = 'image/jpeg';

export const browserEnv = () => ({
  ImageDecoder: globalThis.ImageDecoder,
  ReadableStream: globalThis.ReadableStream,
  createImageBitmap: globalThis.createImageBitmap?.bind(globalThis),
  Blob: globalThis.Blob,
});

export function startPicture(env = browserEnv()) {
  if (typeof env.ImageDecoder === 'function' && typeof env.ReadableStream === 'function') {
    try {
      return streamed(env);
    } catch {
      // This browser's decoder refused the stream; the whole file will do.
    }
  }
  return whole(env);
}

function streamed({ ImageDecoder, ReadableStream, createImageBitmap }) {
  let feed;
  const stream = new ReadableStream({ start(controller) { feed = controller; } });
  const decoder = new ImageDecoder({ data: stream, type });
  const close = () => {
    try {
      decoder.close();
    } catch {
      // closed already
    }
  };
  // Asked at once: the decoder works on what it has as more comes in.
  // Its VideoFrame is YUV; as an ImageBitmap, made here, it draws on the
  // page's canvas many times faster than the frame itself would.
  const decoded = decoder.decode().then(async ({ image }) => {
    try {
      return await createImageBitmap(image);
    } finally {
      image.close();
    }
  }).finally(close);
  decoded.catch(() => {});  // an abandoned frame's failure is nobody's concern
  // A decoder that failed early has let go of the stream; its failure is in `decoded`.
  const quietly = (fn) => {
    try {
      fn();
    } catch {
      // see `decoded`
    }
  };
  return {
    add(bytes) {
      quietly(() => feed.enqueue(bytes));
    },
    end() {
      quietly(() => feed.close());
      return decoded;
    },
    abort: close,
  };
}

function whole({ createImageBitmap, Blob }) {
  let chunks = [];
  return {
    add(bytes) {
      chunks.push(bytes);
    },
    end() {
      const blob = new Blob(chunks, { type });
      chunks = [];
      return createImageBitmap(blob);
    },
    abort() {
      chunks = [];
    },
  };
}
