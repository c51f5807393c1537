// A generated picture for trying the product without a screen or camera to share: a clock,
// a frame counter and moving bars, so a frozen or stuttering stream shows at a glance.

const WIDTH = 640;
const HEIGHT = 360;
const FPS = 30;

export function startTestPattern(label) {
  const canvas = document.createElement('canvas');
  canvas.width = WIDTH;
  canvas.height = HEIGHT;
  const g = canvas.getContext('2d');
  const started = performance.now();
  let frame = 0;

  const draw = () => {
    const t = (performance.now() - started) / 1000;
    frame += 1;
    const hue = (t * 40) % 360;
    g.fillStyle = `hsl(${hue} 45% 22%)`;
    g.fillRect(0, 0, WIDTH, HEIGHT);

    // Eight colour bars sliding sideways.
    const barWidth = WIDTH / 8;
    const shift = (t * 80) % WIDTH;
    for (let i = 0; i < 9; i += 1) {
      g.fillStyle = `hsl(${(i * 45 + hue) % 360} 70% 55%)`;
      g.fillRect(((i * barWidth + shift) % (WIDTH + barWidth)) - barWidth, HEIGHT - 70, barWidth - 4, 50);
    }

    // A sweeping hand, one turn every four seconds.
    const cx = WIDTH - 90;
    const cy = 90;
    g.strokeStyle = '#fff';
    g.lineWidth = 4;
    g.beginPath();
    g.arc(cx, cy, 60, 0, Math.PI * 2);
    g.stroke();
    const angle = (t / 4) * Math.PI * 2 - Math.PI / 2;
    g.beginPath();
    g.moveTo(cx, cy);
    g.lineTo(cx + Math.cos(angle) * 55, cy + Math.sin(angle) * 55);
    g.stroke();

    g.fillStyle = '#fff';
    g.font = 'bold 56px monospace';
    const now = new Date();
    const clock = now.toLocaleTimeString([], { hour12: false }) + '.' + String(now.getMilliseconds()).padStart(3, '0');
    g.fillText(clock, 30, 110);
    g.font = '24px monospace';
    g.fillText(`frame ${frame}`, 30, 160);
    g.fillText(label, 30, 200);
  };

  draw();
  // A timer rather than animation frames: those stop while the tab is hidden, and a publisher
  // tab is often in the background.
  const timer = setInterval(draw, 1000 / FPS);
  const stream = canvas.captureStream(FPS);
  return {
    stream,
    stop() {
      clearInterval(timer);
      for (const track of stream.getTracks()) {
        track.stop();
      }
    },
  };
}
