// The statistics shown over the picture: what the viewer's peer connection reports about the
// picture it receives, once a second. Frames per second and bitrate are worked out from the
// counters' change since the last report, so they describe the last second, not the average.

import { el } from './ui.js';

const INTERVAL_MS = 1000;

function formatBitrate(bitsPerSecond) {
  if (bitsPerSecond >= 1e6) {
    return `${(bitsPerSecond / 1e6).toFixed(2)} Mbit/s`;
  }
  return `${Math.round(bitsPerSecond / 1e3)} kbit/s`;
}

// A candidate pair is relayed when either end is a TURN server's address; host, server-reflexive
// and peer-reflexive ends meet directly.
function describePath(local, remote) {
  if (!local || !remote) {
    return '—';
  }
  const relayed = local.candidateType === 'relay' || remote.candidateType === 'relay';
  const protocol = local.protocol ? ` over ${local.protocol.toUpperCase()}` : '';
  return relayed
    ? `relayed${protocol} (${local.candidateType} → ${remote.candidateType})`
    : `direct${protocol} (${local.candidateType} → ${remote.candidateType})`;
}

function summarise(report, previous) {
  let video = null;
  let pair = null;
  let selectedPairId = null;
  for (const stats of report.values()) {
    if (stats.type === 'inbound-rtp' && stats.kind === 'video') {
      video = stats;
    } else if (stats.type === 'transport' && stats.selectedCandidatePairId) {
      selectedPairId = stats.selectedCandidatePairId;
    }
  }
  if (selectedPairId) {
    pair = report.get(selectedPairId) ?? null;
  }
  if (!pair) {
    for (const stats of report.values()) {
      if (stats.type === 'candidate-pair' && stats.nominated && stats.state === 'succeeded') {
        pair = stats;
      }
    }
  }
  const summary = { fps: '—', bitrate: '—', rtt: '—', resolution: '—', path: '—', sample: null };
  if (video) {
    const sample = { at: video.timestamp, bytes: video.bytesReceived ?? 0, frames: video.framesDecoded ?? 0 };
    summary.sample = sample;
    const seconds = previous ? (sample.at - previous.at) / 1000 : 0;
    if (seconds > 0) {
      summary.bitrate = formatBitrate(Math.max(0, sample.bytes - previous.bytes) * 8 / seconds);
      summary.fps = String(Math.round(Math.max(0, sample.frames - previous.frames) / seconds));
    } else if (typeof video.framesPerSecond === 'number') {
      summary.fps = String(Math.round(video.framesPerSecond));
    }
    if (video.frameWidth && video.frameHeight) {
      summary.resolution = `${video.frameWidth}×${video.frameHeight}`;
    }
  }
  if (pair) {
    if (typeof pair.currentRoundTripTime === 'number') {
      summary.rtt = `${Math.round(pair.currentRoundTripTime * 1000)} ms`;
    }
    summary.path = describePath(report.get(pair.localCandidateId), report.get(pair.remoteCandidateId));
  }
  return summary;
}

const ROWS = [
  ['fps', 'Frames per second'],
  ['bitrate', 'Bitrate'],
  ['rtt', 'Round trip'],
  ['resolution', 'Resolution'],
  ['path', 'Path'],
];

export class PictureStats {
  // list: the <dl> to fill; peer(): the current RTCPeerConnection, or null.
  constructor(list, peer) {
    this.list = list;
    this.peer = peer;
    this.timer = 0;
    this.previous = null;
    this.previousPc = null;
    this.values = {};
    for (const [name, label] of ROWS) {
      const value = el('dd', null, '—');
      value.dataset.stat = name;
      this.values[name] = value;
      list.append(el('dt', null, label), value);
    }
  }

  get shown() {
    return !this.list.hidden;
  }

  show(on) {
    this.list.hidden = !on;
    clearInterval(this.timer);
    this.timer = 0;
    this.previous = null;
    if (on) {
      this.update();
      this.timer = setInterval(() => this.update(), INTERVAL_MS);
    }
  }

  async update() {
    const pc = this.peer();
    if (!pc) {
      this.previous = null;
      this.fill({ fps: '—', bitrate: '—', rtt: '—', resolution: '—', path: '—' });
      return;
    }
    let report;
    try {
      report = await pc.getStats();
    } catch {
      return;
    }
    if (!this.shown) {
      return;
    }
    // A new connection's counters start again from zero.
    if (pc !== this.previousPc) {
      this.previous = null;
      this.previousPc = pc;
    }
    const summary = summarise(report, this.previous);
    this.previous = summary.sample;
    this.fill(summary);
  }

  fill(summary) {
    for (const [name] of ROWS) {
      this.values[name].textContent = summary[name];
    }
  }
}
