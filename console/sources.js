// The picture a publisher sends: the screen, a camera, or the generated test pattern.
import { startTestPattern } from './pattern.js';

export async function openSource(kind, label) {
  if (kind === 'pattern') {
    return startTestPattern(label);
  }
  const devices = navigator.mediaDevices;
  if (!devices) {
    throw new Error('this page has no access to screen or camera; open it over https or from localhost');
  }
  let stream;
  if (kind === 'screen') {
    if (!devices.getDisplayMedia) {
      throw new Error('this browser cannot share the screen');
    }
    stream = await devices.getDisplayMedia({ video: { frameRate: { ideal: 30 } }, audio: false });
  } else if (kind === 'camera') {
    stream = await devices.getUserMedia({ video: true, audio: false });
  } else {
    throw new Error(`unknown source "${kind}"`);
  }
  return {
    stream,
    stop() {
      for (const track of stream.getTracks()) {
        track.stop();
      }
    },
  };
}

// Why opening a source failed, in words.
export function describeSourceError(error) {
  switch (error?.name) {
    case 'NotAllowedError':
      return 'Permission to capture was refused.';
    case 'NotFoundError':
      return 'No such device was found.';
    case 'NotReadableError':
      return 'The device is in use or cannot be read.';
    default:
      return error?.message ?? String(error);
  }
}
