// Drives the web console in a real Chromium against a running pairhubd: a publisher page and
// viewer pages on one machine, connected peer to peer over loopback, and the same pages over
// https:// from an address that is not loopback.
//
// Environment:
//   PAIRHUB_CONSOLE_URL  where the pages are served, e.g. http://127.0.0.1:9090/
//   PAIRHUB_SERVER_URL   the signaling address the pages use (default: the same host as ws://)
//   PAIRHUB_OUTPUT_DIR   where screenshots go (default: the current directory)
//   PAIRHUB_BINARY       the server binary; the test that restarts a server of its own needs it
//   PAIRHUB_SPARE_PORT   a free port for that server (default 9091)
//   PAIRHUB_TLS_CONSOLE_URL  the pages over https:// from a server with --tls, at an address that
//                        is not loopback, e.g. https://10.203.0.1:9443/; the TLS test needs it
//   PAIRHUB_TLS_CERTIFICATE  that server's certificate (PEM), the one key the browser trusts
//   PAIRHUB_LAN_CONSOLE_URL  the plain server's pages from that same address, e.g.
//                        http://10.203.0.1:9090/
//   CHROMIUM             the browser (default /usr/bin/chromium)

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createHash, X509Certificate } from 'node:crypto';
import { createWriteStream, mkdtempSync, mkdirSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { chromium } from 'playwright-core';

const consoleUrl = process.env.PAIRHUB_CONSOLE_URL ?? 'http://127.0.0.1:9090/';
const serverUrl = process.env.PAIRHUB_SERVER_URL ?? consoleUrl.replace(/^http/, 'ws');
const outputDir = process.env.PAIRHUB_OUTPUT_DIR ?? '.';
const binary = process.env.PAIRHUB_BINARY;
const sparePort = Number(process.env.PAIRHUB_SPARE_PORT ?? 9091);
const tlsConsoleUrl = process.env.PAIRHUB_TLS_CONSOLE_URL;
const tlsCertificate = process.env.PAIRHUB_TLS_CERTIFICATE;
const lanConsoleUrl = process.env.PAIRHUB_LAN_CONSOLE_URL;

// Generous: a loaded CI machine with two CPUs encodes and decodes video in software.
const WAIT_MS = 30_000;

// The browser most tests share, as launchBrowser gave it, and the same browser on its own.
let main;
let context;
// Everything the pages said, shown when a test fails.
const pageLog = [];
// The address of every WebSocket each page opened, in order.
const socketUrls = new WeakMap();

// A Chromium of its own, in a fresh profile, whose pages may use the camera and microphone on
// `origin`.
async function launchBrowser(origin, extraArgs = []) {
  const profile = mkdtempSync(path.join(tmpdir(), 'pairhub-chromium-'));
  const browser = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1100, height: 900 },
    args: [
      '--no-sandbox',
      // Host candidates on 127.0.0.1 are all a network namespace with only loopback offers.
      '--allow-loopback-in-peer-connection',
      '--disable-features=WebRtcHideLocalIpsWithMdns',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
      '--disable-gpu',
      ...extraArgs,
    ],
  });
  // Chromium offers host candidates only for the default route's address unless the page may
  // use the camera or microphone; a namespace with only loopback has no default route, so
  // without this the two pages would have no candidate at all.
  await browser.grantPermissions(['camera', 'microphone'], { origin });
  return { browser, profile };
}

async function closeBrowser(launched) {
  await launched?.browser.close();
  if (launched) {
    rmSync(launched.profile, { recursive: true, force: true });
  }
}

before(async () => {
  mkdirSync(outputDir, { recursive: true });
  main = await launchBrowser(new URL(consoleUrl).origin);
  context = main.browser;
});

after(() => closeBrowser(main));

// Each test uses streams of its own, so no test sees another's clients.
let streamCounter = 0;
function uniqueStream(name) {
  streamCounter += 1;
  return `${name}-${process.pid}-${streamCounter}`;
}

// A parameter given as undefined is left out, so the page picks its own default.
function pageUrl(page, params, base) {
  const fields = Object.entries({ server: serverUrl, ...params }).filter(([, value]) => value !== undefined);
  return new URL(`${page}?${new URLSearchParams(fields)}`, base).href;
}

// Runs in a page before its own scripts: every WebSocket the page opens is kept in
// window.recordedSockets, with the texts it received, whether the page itself closed it, and how
// it closed. A connection the browser failed (a text frame that is not UTF-8, say) shows as a close
// the page never asked for, code 1006, and the page's reconnection as one more socket.
function recordSockets() {
  const Native = window.WebSocket;
  const sockets = [];
  const entries = new WeakMap();
  window.recordedSockets = sockets;
  window.WebSocket = class WebSocket extends Native {
    constructor(...args) {
      super(...args);
      const entry = { received: [], closedByPage: false, closed: null };
      entries.set(this, entry);
      sockets.push(entry);
      this.addEventListener('message', (event) => {
        if (typeof event.data === 'string') {
          entry.received.push(event.data);
        }
      });
      this.addEventListener('close', (event) => {
        entry.closed = { code: event.code, reason: event.reason, clean: event.wasClean };
      });
    }

    close(...args) {
      entries.get(this).closedByPage = true;
      super.close(...args);
    }
  };
}

// `where`: the browser to open the page in, the address the pages are served from, and whether
// the page's sockets are recorded (recordSockets).
async function openPage(label, page, params, where = {}) {
  const { browser = context, base = consoleUrl, recordSockets: record = false } = where;
  const tab = await browser.newPage();
  if (record) {
    await tab.addInitScript(recordSockets);
  }
  tab.on('console', (message) => {
    if (message.type() !== 'verbose') {
      pageLog.push(`[${label}] ${message.type()}: ${message.text()}`);
    }
  });
  tab.on('pageerror', (error) => pageLog.push(`[${label}] uncaught: ${error.message}`));
  const sockets = [];
  socketUrls.set(tab, sockets);
  tab.on('websocket', (socket) => sockets.push(socket.url()));
  await tab.goto(pageUrl(page, params, base));
  return tab;
}

function openPublisher(label, params, where) {
  return openPage(label, 'publish.html', { source: 'pattern', autostart: '1', ...params }, where);
}

function openViewer(label, params, where) {
  return openPage(label, 'index.html', { autojoin: '1', ...params }, where);
}

// Runs a test body and, when it fails, prints what the pages logged before failing.
async function withPageLog(body) {
  pageLog.length = 0;
  try {
    await body();
  } catch (error) {
    console.error('--- page console ---\n' + pageLog.join('\n') + '\n--- end of page console ---');
    throw error;
  }
}

async function waitForStatus(tab, selector, pattern) {
  await tab.waitForFunction(
    ([sel, source, flags]) => new RegExp(source, flags).test(document.querySelector(sel)?.textContent ?? ''),
    [selector, pattern.source, pattern.flags],
    { timeout: WAIT_MS },
  );
  return tab.locator(selector).textContent();
}

async function waitUntilPublishing(tab) {
  await waitForStatus(tab, '#status', /^Publishing on stream/);
}

// Frames are arriving: the picture has a size and its clock moves on.
async function waitForMovingPicture(tab) {
  await tab.waitForFunction(() => {
    const video = document.querySelector('#video');
    return video.videoWidth > 0 && video.currentTime > 0;
  }, null, { timeout: WAIT_MS });
  const first = await tab.evaluate(() => document.querySelector('#video').currentTime);
  await tab.waitForFunction(
    (start) => document.querySelector('#video').currentTime > start + 1,
    first,
    { timeout: WAIT_MS },
  );
  return tab.evaluate(() => {
    const video = document.querySelector('#video');
    return { width: video.videoWidth, height: video.videoHeight };
  });
}

// A connection to the hub from a page of its own, as a hostile client would have one: each frame
// given to send() goes out as it is, a string as a text frame and { bytes } as a binary one, and
// every text received is kept. The page holds the connection until it is closed.
async function hubConnection() {
  const page = await context.newPage();
  await page.goto(new URL('index.html', consoleUrl).href);
  await page.evaluate(
    (url) =>
      new Promise((resolve, reject) => {
        const socket = new WebSocket(url);
        window.hub = { socket, received: [] };
        socket.onerror = () => reject(new Error('socket failed'));
        socket.onopen = () => resolve();
        socket.onmessage = (event) => window.hub.received.push(event.data);
      }),
    serverUrl,
  );
  return {
    page,
    send: (frames) =>
      page.evaluate((frames) => {
        for (const frame of frames) {
          window.hub.socket.send(typeof frame === 'string' ? frame : new Uint8Array(frame.bytes));
        }
      }, frames),
    waitFor: (type) =>
      page.waitForFunction(
        (type) =>
          window.hub.received.some((text) => {
            try {
              return JSON.parse(text).type === type;
            } catch {
              return false;
            }
          }),
        type,
        { timeout: WAIT_MS },
      ),
  };
}

// A client that talks to the hub directly, as a hostile one would: it joins `stream` as a viewer
// under `id` and, once admitted, sends `messages` (each given its sender and stream). The page
// holds the connection until it is closed.
async function hostileClient(stream, id, messages) {
  const hostile = await hubConnection();
  await hostile.send([JSON.stringify({ type: 'join', client_id: id, stream_id: stream, role: 'viewer' })]);
  await hostile.waitFor('ack');
  await hostile.send(messages.map((message) =>
    JSON.stringify({ type: message.type, client_id: id, stream_id: stream, ...message })));
  return hostile.page;
}

// The entries of the publisher's input list, newest first, as the page shows them.
function shownInputs(publisher) {
  return publisher.$$eval('#inputs li', (items) =>
    items.map((item) => ({
      kind: item.dataset.kind,
      from: item.querySelector('.from')?.textContent,
      what: item.querySelector('.what')?.textContent,
      key: item.querySelector('kbd')?.textContent ?? null,
      where: item.querySelector('.where')?.textContent ?? null,
      detail: item.querySelector('.detail')?.textContent ?? null,
      elements: item.querySelectorAll('*').length,
    })),
  );
}

async function waitForInput(publisher, predicate, description) {
  const deadline = Date.now() + WAIT_MS;
  let seen = [];
  while (Date.now() < deadline) {
    seen = await shownInputs(publisher);
    if (seen.some(predicate)) {
      return seen;
    }
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
  assert.fail(`the publisher never showed ${description}; it shows ${JSON.stringify(seen, null, 1)}`);
}

function coordinates(where) {
  const match = /^x=([\d.]+) y=([\d.]+)$/.exec(where ?? '');
  return match ? { x: Number(match[1]), y: Number(match[2]) } : null;
}

describe('open stream', () => {
  test('the viewer plays the publisher\'s picture and its pointer and keys reach the publisher intact', () =>
    withPageLog(async () => {
      const stream = uniqueStream('cam');
      const publisher = await openPublisher('publisher', { stream, client: 'pub-1' });
      await waitUntilPublishing(publisher);
      assert.equal(await publisher.locator('#fact-protected').textContent(), 'no');

      const viewer = await openViewer('viewer', { stream, client: 'view-1' });
      const size = await waitForMovingPicture(viewer);
      // The test pattern's own size: the picture went through whole.
      assert.deepEqual(size, { width: 640, height: 360 });
      assert.equal(await viewer.locator('#fact-protected').textContent(), 'no');
      assert.match(await viewer.locator('#fact-publisher').textContent(), /^yes/);
      await publisher.locator('#viewers li', { hasText: 'view-1' }).locator('.state[data-state="connected"]')
        .waitFor({ timeout: WAIT_MS });

      // A click at a known place of the picture arrives as that place, in picture fractions.
      const box = await viewer.locator('#video').boundingBox();
      // The picture is 16:9 in a 16:9 box, so it fills the element.
      await viewer.mouse.click(box.x + box.width * 0.25, box.y + box.height * 0.75);
      const afterClick = await waitForInput(publisher, (i) => i.what === 'pointer up', 'the pointer up');
      for (const action of ['pointer down', 'pointer up']) {
        const entry = afterClick.find((i) => i.what === action);
        assert.ok(entry, `${action} shown`);
        assert.equal(entry.from, 'view-1');
        assert.equal(entry.detail, 'button 0');
        const point = coordinates(entry.where);
        assert.ok(point, `${action} has coordinates: ${entry.where}`);
        assert.ok(Math.abs(point.x - 0.25) < 0.02 && Math.abs(point.y - 0.75) < 0.02, `${action} at ${entry.where}`);
      }
      // The down came before the up (the list shows the newest first).
      const order = afterClick.map((i) => i.what);
      assert.ok(order.indexOf('pointer up') < order.indexOf('pointer down'), `order ${order}`);

      await viewer.mouse.move(box.x + box.width * 0.5, box.y + box.height * 0.5);
      await waitForInput(publisher, (i) => i.what === 'pointer move' && coordinates(i.where)?.x === 0.5, 'the pointer move');

      // The picture has the focus since the click: keys go to the publisher.
      // "}" as a US keyboard types it: with Shift held, which travels along.
      await viewer.keyboard.press('Shift+BracketRight');
      const afterKey = await waitForInput(publisher, (i) => i.what === 'key up' && i.key === 'Shift', 'the Shift key up');
      const keys = afterKey.filter((i) => i.kind === 'key').map((i) => `${i.what} ${i.key} (${i.detail})`).reverse();
      assert.deepEqual(keys, [
        'key down Shift (ShiftLeft shift)',
        'key down } (BracketRight shift)',
        'key up } (BracketRight shift)',
        'key up Shift (ShiftLeft)',
      ]);

      await viewer.locator('#quality').selectOption('low');
      await publisher.locator('#viewers li', { hasText: 'view-1' }).locator('.quality', { hasText: /^low$/ })
        .waitFor({ timeout: WAIT_MS });

      await viewer.screenshot({ path: path.join(outputDir, 'viewer.png') });
      await publisher.screenshot({ path: path.join(outputDir, 'publisher.png') });
      await viewer.close();
      await publisher.locator('#viewers li', { hasText: 'view-1' }).waitFor({ state: 'detached', timeout: WAIT_MS });
      await publisher.close();
    }));

  test('a quality chosen before Connect holds from the first picture and through a publisher\'s restart', () =>
    withPageLog(async () => {
      const stream = uniqueStream('quality');
      const publisher = await openPublisher('publisher', { stream, client: 'pub-q' });
      await waitUntilPublishing(publisher);
      const viewer = await openPage('viewer', 'index.html', { stream, client: 'view-q' });
      await viewer.locator('#quality').selectOption('low');
      await viewer.getByRole('button', { name: 'Connect', exact: true }).click();
      const low = (size) => size.width <= 320 && size.height <= 180;
      const first = await waitForMovingPicture(viewer);
      assert.ok(low(first), `the first picture is ${first.width}x${first.height}`);
      const item = publisher.locator('#viewers li', { hasText: 'view-q' });
      assert.equal(await item.locator('.quality').textContent(), 'low');

      await publisher.getByRole('button', { name: 'Stop' }).click();
      await publisher.getByRole('button', { name: 'Start' }).click();
      await waitUntilPublishing(publisher);
      await item.locator('.state[data-state="connected"]').waitFor({ timeout: WAIT_MS });
      assert.equal(await item.locator('.quality').textContent(), 'low');
      const again = await waitForMovingPicture(viewer);
      assert.ok(low(again), `after the restart the picture is ${again.width}x${again.height}`);
      await viewer.close();
      await publisher.close();
    }));

  test('a viewer of a stream with two publishers says so and names the one it shows', () =>
    withPageLog(async () => {
      const stream = uniqueStream('two');
      const first = await openPublisher('first publisher', { stream, client: 'pub-a' });
      await waitUntilPublishing(first);
      const second = await openPublisher('second publisher', { stream, client: 'pub-b' });
      await waitUntilPublishing(second);
      const viewer = await openViewer('viewer', { stream, client: 'view-two' });
      const warning = viewer.locator('#events li', { hasText: /Two publishers are on stream/ });
      await warning.waitFor({ timeout: WAIT_MS });
      const text = await warning.textContent();
      const shown = /are with (pub-[ab]), whose offer came last/.exec(text)?.[1];
      assert.ok(shown, text);
      assert.match(text, /\(pub-[ab] and pub-[ab]\)/);
      await waitForMovingPicture(viewer);
      assert.equal(await viewer.locator('#fact-publisher').textContent(), `yes (${shown}; 2 publishers on this stream)`);
      await viewer.close();
      await first.close();
      await second.close();
    }));

  test('text another client sends is shown as text, never run as markup', () =>
    withPageLog(async () => {
      const stream = uniqueStream('markup');
      const publisher = await openPublisher('publisher', { stream, client: 'pub-2' });
      await waitUntilPublishing(publisher);

      const hostileId = '<img src=x onerror="window.pwned=1">';
      const hostileKey = '<script>window.pwned=2</script>';
      const hostile = await hostileClient(stream, hostileId, [
        { type: 'input', kind: 'key', action: 'down', key: hostileKey, code: '<b>x</b>' },
        { type: 'input', kind: '<i>odd</i>', key: 1 },
      ]);
      const shown = await waitForInput(publisher, (i) => i.kind === '<i>odd</i>', 'the odd input');
      const key = shown.find((i) => i.kind === 'key');
      assert.equal(key?.key, hostileKey);
      assert.equal(key.from, hostileId);
      assert.equal(key.detail, '<b>x</b>');
      for (const entry of shown) {
        // from, what, kbd or where, detail: nothing the message's text could have added.
        assert.ok(entry.elements <= 5, `an entry grew elements: ${JSON.stringify(entry)}`);
      }
      assert.equal(await publisher.evaluate(() => window.pwned), undefined);
      assert.equal(await publisher.locator('#inputs img, #inputs script, #inputs b, #inputs i').count(), 0);
      await hostile.close();
      await publisher.close();
    }));

  test('a viewer that came first gets the picture when the publisher arrives, and again when it returns', () =>
    withPageLog(async () => {
      const stream = uniqueStream('late');
      const viewer = await openViewer('viewer', { stream, client: 'view-3' });
      await waitForStatus(viewer, '#status', /publisher is not online yet/);
      assert.equal(await viewer.locator('#fact-publisher').textContent(), 'no');

      const first = await openPublisher('publisher', { stream, client: 'pub-3' });
      await waitForMovingPicture(viewer);

      await first.close();
      await waitForStatus(viewer, '#status', /^The publisher left/);
      assert.equal(await viewer.locator('#fact-publisher').textContent(), 'no');
      // Said on the picture, where the eye is.
      assert.equal(await viewer.locator('#overlay-title').textContent(), 'Publisher gone');
      assert.ok(await viewer.locator('#overlay').isVisible());

      const second = await openPublisher('publisher again', { stream, client: 'pub-3' });
      await waitForMovingPicture(viewer);
      await waitForStatus(viewer, '#status', /^Connected to the publisher pub-3/);
      await second.close();
      await viewer.close();
    }));
});

// The entries of the publisher's input list of one kind, oldest first, as "what key (detail)".
async function keyEntries(publisher) {
  const shown = await shownInputs(publisher);
  return shown.filter((i) => i.kind === 'key').map((i) => `${i.what} ${i.key} (${i.detail})`).reverse();
}

// A publisher and a viewer with a moving picture between them.
async function watching(name) {
  const stream = uniqueStream(name);
  const publisher = await openPublisher('publisher', { stream, client: `pub-${name}` });
  await waitUntilPublishing(publisher);
  const viewer = await openViewer('viewer', { stream, client: `view-${name}` });
  await waitForMovingPicture(viewer);
  await publisher.locator('#viewers li', { hasText: `view-${name}` }).locator('.state[data-state="connected"]')
    .waitFor({ timeout: WAIT_MS });
  return { stream, publisher, viewer };
}

describe('viewer controls', () => {
  test('scaling, picture only and full screen each put the picture where they say, and input follows it', () =>
    withPageLog(async () => {
      const { publisher, viewer } = await watching('modes');
      const videoBox = () => viewer.locator('#video').boundingBox();

      // 1:1: one picture pixel per screen pixel.
      await viewer.locator('#scale').selectOption('actual');
      const actual = await videoBox();
      assert.deepEqual([Math.round(actual.width), Math.round(actual.height)], [640, 360]);

      // Picture only: the picture takes the window above its toolbar, nothing else is shown.
      await viewer.locator('#scale').selectOption('stretch');
      await viewer.getByRole('button', { name: 'Picture only' }).click();
      assert.equal(await viewer.locator('header.top').isVisible(), false);
      assert.equal(await viewer.locator('#join-form').isVisible(), false);
      const window = viewer.viewportSize();
      const stretched = await videoBox();
      assert.ok(Math.abs(stretched.width - window.width) < 2 && stretched.height > window.height * 0.8,
        `the stretched picture is ${JSON.stringify(stretched)} in ${JSON.stringify(window)}`);
      // Stretched, the picture is not 16:9 any more, and a click still lands at the same fraction
      // of the picture on the publisher's side.
      await viewer.mouse.click(stretched.x + stretched.width * 0.25, stretched.y + stretched.height * 0.75);
      const clicked = await waitForInput(publisher, (i) => i.what === 'pointer up', 'the pointer up');
      const point = coordinates(clicked.find((i) => i.what === 'pointer up').where);
      assert.ok(Math.abs(point.x - 0.25) < 0.01 && Math.abs(point.y - 0.75) < 0.01, `stretched click at ${JSON.stringify(point)}`);
      await viewer.screenshot({ path: path.join(outputDir, 'viewer-picture-only.png') });
      await viewer.getByRole('button', { name: 'Show controls' }).click();
      assert.ok(await viewer.locator('#join-form').isVisible());

      // Full screen: the picture and its toolbar, the way out said at once, the keys the remote's.
      await viewer.locator('#scale').selectOption('fit');
      await viewer.getByRole('button', { name: 'Full screen' }).click();
      await viewer.waitForFunction(() => document.fullscreenElement?.id === 'screen-area', null, { timeout: WAIT_MS });
      // Chromium has the Keyboard Lock API on a secure page (loopback is one), and grants it in
      // full screen: the page says the keys are held and how to get out.
      // The notice comes once the lock is granted, a moment after full screen.
      await waitForStatus(viewer, '#fullscreen-notice',
        /^Full screen: every key goes to the remote screen, Esc and Ctrl\+W included\. To leave, hold Esc down/);
      assert.equal(await viewer.getByRole('button', { name: 'Leave full screen' }).getAttribute('aria-pressed'), 'true');
      assert.equal(await viewer.evaluate(() => document.activeElement?.id), 'remote');
      await viewer.screenshot({ path: path.join(outputDir, 'viewer-fullscreen.png') });
      await viewer.keyboard.press('Escape');
      await waitForInput(publisher, (i) => i.what === 'key up' && i.key === 'Escape', 'the Escape key');
      await viewer.getByRole('button', { name: 'Leave full screen' }).click();
      await viewer.waitForFunction(() => document.fullscreenElement === null, null, { timeout: WAIT_MS });
      await viewer.close();
      await publisher.close();
    }));

  test('special keys, text and the clipboard reach the publisher as sent; view only sends nothing', () =>
    withPageLog(async () => {
      const { publisher, viewer } = await watching('keys');
      // Only touch devices get the on-screen keyboard button.
      assert.equal(await viewer.locator('#touch-keyboard').isVisible(), false);

      await viewer.locator('#keys-menu summary').click();
      await viewer.getByRole('button', { name: 'Ctrl+Alt+Del' }).click();
      await waitForInput(publisher, (i) => i.what === 'key up' && i.key === 'Control', 'the Control key up');
      assert.deepEqual(await keyEntries(publisher), [
        'key down Control (ControlLeft ctrl)',
        'key down Alt (AltLeft ctrl alt)',
        'key down Delete (Delete ctrl alt)',
        'key up Delete (Delete ctrl alt)',
        'key up Alt (AltLeft ctrl)',
        'key up Control (ControlLeft)',
      ]);
      await viewer.locator('#keys-menu summary').click();
      await publisher.getByRole('button', { name: 'Clear' }).click();

      await viewer.locator('#text-menu summary').click();
      await viewer.getByLabel('Text to send').fill('Hi ü\n');
      await viewer.getByRole('button', { name: 'Type as keys' }).click();
      await waitForStatus(viewer, '#text-status', /^Typed 5 characters\.$/);
      await waitForInput(publisher, (i) => i.what === 'key up' && i.key === 'Enter', 'the Enter key up');
      assert.deepEqual(await keyEntries(publisher), [
        'key down H ()', 'key up H ()', 'key down i ()', 'key up i ()',
        'key down   (Space)', 'key up   (Space)', 'key down ü ()', 'key up ü ()',
        'key down Enter (Enter)', 'key up Enter (Enter)',
      ]);

      const pasted = 'line one\nline two: <b>not markup</b> ✓';
      await viewer.getByLabel('Text to send').fill(pasted);
      await viewer.getByRole('button', { name: 'Paste as clipboard' }).click();
      const clipboard = (await waitForInput(publisher, (i) => i.kind === 'clipboard', 'the clipboard text'))
        .find((i) => i.kind === 'clipboard');
      assert.equal(clipboard.detail, pasted);
      assert.equal(clipboard.from, 'view-keys');
      await viewer.locator('#text-menu summary').click();

      // View only: the picture stays, nothing of what is done on it leaves the page.
      await publisher.getByRole('button', { name: 'Clear' }).click();
      await viewer.getByLabel('View only').check();
      const box = await viewer.locator('#video').boundingBox();
      await viewer.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
      await viewer.keyboard.press('KeyA');
      assert.equal(await viewer.getByRole('button', { name: 'Ctrl+Alt+Del', includeHidden: true }).isDisabled(), true);
      // What the viewer asks of the picture is not input: a quality change still goes.
      await viewer.locator('#quality').selectOption('medium');
      await publisher.locator('#viewers li', { hasText: 'view-keys' }).locator('.quality', { hasText: /^medium$/ })
        .waitFor({ timeout: WAIT_MS });
      await viewer.getByLabel('View only').uncheck();
      await viewer.locator('#remote').focus();
      await viewer.keyboard.press('KeyB');
      const after = await waitForInput(publisher, (i) => i.what === 'key up' && i.key === 'b', 'the b key');
      // What arrived is only what was sent after view only ended.
      assert.deepEqual(after.map((i) => `${i.what} ${i.key ?? ''}`).reverse(), ['key down b', 'key up b']);
      await viewer.close();
      await publisher.close();
    }));

  test('the statistics describe the picture and its path', () =>
    withPageLog(async () => {
      const { publisher, viewer } = await watching('stats');
      await viewer.getByRole('button', { name: 'Statistics' }).click();
      const stat = (name) => viewer.locator(`#stats dd[data-stat="${name}"]`).textContent();
      // Rates need two reports a second apart; every figure is known by then.
      await viewer.waitForFunction(
        () => [...document.querySelectorAll('#stats dd')].every((value) => value.textContent !== '—') &&
          /kbit\/s|Mbit\/s/.test(document.querySelector('#stats dd[data-stat="bitrate"]').textContent),
        null,
        { timeout: WAIT_MS },
      );
      assert.equal(await stat('resolution'), '640×360');
      assert.ok(Number(await stat('fps')) > 0, `fps ${await stat('fps')}`);
      assert.match(await stat('rtt'), /^\d+ ms$/);
      // Two tabs on one machine with no TURN server: host to host (a check that overtakes the
      // candidate it comes from makes that end peer-reflexive, still direct).
      assert.match(await stat('path'), /^direct over UDP \((host|prflx) → (host|prflx)\)$/);
      await viewer.screenshot({ path: path.join(outputDir, 'viewer-statistics.png') });
      await viewer.getByRole('button', { name: 'Statistics' }).click();
      assert.equal(await viewer.locator('#stats').isVisible(), false);
      await viewer.close();
      await publisher.close();
    }));

  test('a stream watched before is one click away on the next visit; names are said to be case-sensitive', () =>
    withPageLog(async () => {
      const stream = uniqueStream('Recent');
      const viewer = await openViewer('viewer', { stream, client: 'view-recent' });
      await waitForStatus(viewer, '#status', /not online yet.*case-sensitive/);
      await viewer.close();

      // No parameters: a fresh visit to the page.
      const again = await openPage('viewer again', 'index.html', {});
      assert.match(await again.locator('#stream-hint').textContent(), /Case-sensitive/);
      assert.ok(await again.locator('#stream-hint').isVisible());
      assert.ok(
        (await again.locator('#recent-streams option').evaluateAll((options) => options.map((o) => o.value))).includes(stream),
      );
      await again.locator('#recent-list').getByRole('button', { name: stream, exact: true }).click();
      await waitForStatus(again, '#status', new RegExp(`^Joined stream "${stream}"`));
      assert.equal(await again.locator('input[name="stream"]').inputValue(), stream);
      // Never a password.
      assert.doesNotMatch(await again.evaluate(() => JSON.stringify(localStorage)), /password/);
      await again.close();
    }));

  test('a touch device gets an on-screen keyboard whose keys reach the publisher', () =>
    withPageLog(async () => {
      const stream = uniqueStream('touch');
      const publisher = await openPublisher('publisher', { stream, client: 'pub-touch' });
      await waitUntilPublishing(publisher);
      const viewer = await context.newPage();
      const cdp = await context.newCDPSession(viewer);
      await cdp.send('Emulation.setTouchEmulationEnabled', { enabled: true, maxTouchPoints: 5 });
      await viewer.goto(pageUrl('index.html', { stream, client: 'view-touch', autojoin: '1' }, consoleUrl));
      await waitForMovingPicture(viewer);
      await viewer.getByRole('button', { name: 'Keyboard' }).click();
      assert.equal(await viewer.evaluate(() => document.activeElement?.id), 'touch-input');
      await viewer.keyboard.insertText('ok');
      await viewer.keyboard.press('Enter');
      await waitForInput(publisher, (i) => i.what === 'key up' && i.key === 'Enter', 'the Enter key');
      assert.deepEqual(await keyEntries(publisher), [
        'key down o ()', 'key up o ()', 'key down k ()', 'key up k ()', 'key down Enter (Enter)', 'key up Enter (Enter)',
      ]);
      await viewer.close();
      await publisher.close();
    }));
});

describe('release', () => {
  // Pages are revalidated on every load, scripts and styles kept for a day: a page of one release
  // must never run with the modules of another, so every module and style sheet is loaded under
  // an address that names the release (the version in CMakeLists.txt).
  test('both pages load every script and style under the release\'s own address', () =>
    withPageLog(async () => {
      const repo = path.resolve(import.meta.dirname ?? path.dirname(new URL(import.meta.url).pathname), '../..');
      const version = /project\(pairhubd VERSION ([0-9.]+)/.exec(readFileSync(path.join(repo, 'CMakeLists.txt'), 'utf8'))[1];
      const modules = readdirSync(path.join(repo, 'console')).filter((name) => name.endsWith('.js')).sort();
      for (const [label, page, params] of [
        ['viewer', 'index.html', {}],
        ['publisher', 'publish.html', { source: 'pattern' }],
      ]) {
        const tab = await context.newPage();
        const loaded = [];
        tab.on('request', (request) => {
          const url = new URL(request.url());
          if (/\.(js|css)$/.test(url.pathname)) {
            loaded.push(url.pathname + url.search);
          }
        });
        await tab.goto(pageUrl(page, params, consoleUrl));
        await tab.waitForLoadState('networkidle');
        const map = await tab.evaluate(() => JSON.parse(document.querySelector('script[type="importmap"]').textContent));
        assert.deepEqual(Object.keys(map.imports).sort(), modules.map((name) => `./${name}`), `${label}: the import map lists every module`);
        for (const [from, to] of Object.entries(map.imports)) {
          assert.equal(to, `${from}?v=${version}`, `${label}: ${from}`);
        }
        assert.ok(loaded.length > 3, `${label} loaded ${loaded}`);
        for (const url of loaded) {
          assert.match(url, new RegExp(`\\?v=${version.replaceAll('.', '\\.')}$`), `${label} loaded ${url}`);
        }
        await tab.close();
      }
    }));
});

describe('protected stream', () => {
  test('a wrong or missing password is refused in words; the right one gets the picture', () =>
    withPageLog(async () => {
      const stream = uniqueStream('locked');
      const publisher = await openPublisher('publisher', { stream, client: 'pub-4', password: 'open sesame' });
      await waitUntilPublishing(publisher);
      assert.equal(await publisher.locator('#fact-protected').textContent(), 'yes');
      // The password does not stay in the address bar.
      assert.ok(!publisher.url().includes('sesame'), publisher.url());

      const wrong = await openViewer('wrong password', { stream, client: 'view-4', password: 'open sesame!' });
      const refusal = await waitForStatus(wrong, '#status', /^Could not join/);
      assert.equal(refusal, `Could not join stream "${stream}": The password is wrong for this stream. ` +
        'Enter the stream\'s password above and Connect again.');
      assert.equal(await wrong.locator('#status').getAttribute('data-kind'), 'error');
      // A refused page says the stream is protected and has the password field ready to type in.
      assert.equal(await wrong.locator('#fact-protected').textContent(), 'yes');
      assert.equal(await wrong.evaluate(() => document.activeElement?.getAttribute('name')), 'password');
      // On the picture: refused, why, and a way to try again once the password is typed.
      assert.equal(await wrong.locator('#overlay-title').textContent(), 'Refused');
      assert.match(await wrong.locator('#overlay-text').textContent(), /The password is wrong for this stream/);
      await wrong.screenshot({ path: path.join(outputDir, 'viewer-refused.png') });
      await wrong.locator('input[name="password"]').fill('open sesame');
      await wrong.locator('#overlay').getByRole('button', { name: 'Retry now' }).click();
      await waitForMovingPicture(wrong);
      assert.equal(await wrong.locator('#overlay').isVisible(), false);
      await wrong.close();

      const missing = await openViewer('no password', { stream, client: 'view-5' });
      assert.equal(
        await waitForStatus(missing, '#status', /^Could not join/),
        `Could not join stream "${stream}": This stream is protected: enter its password.`,
      );
      assert.equal(await missing.locator('#fact-protected').textContent(), 'yes');
      await missing.close();

      const right = await openViewer('right password', { stream, client: 'view-6', password: 'open sesame' });
      await waitForMovingPicture(right);
      assert.equal(await right.locator('#fact-protected').textContent(), 'yes');
      await right.close();
      await publisher.close();
    }));

  test('the publisher sets and removes the password from its page', () =>
    withPageLog(async () => {
      const stream = uniqueStream('guarded');
      const publisher = await openPublisher('publisher', { stream, client: 'pub-7' });
      await waitUntilPublishing(publisher);
      assert.equal(await publisher.locator('#fact-protected').textContent(), 'no');

      await publisher.locator('input[name="new-password"]').fill('tr0ub4dor & 3');
      await publisher.getByRole('button', { name: 'Set password' }).click();
      await waitForStatus(publisher, '#password-status', /^Password set/);
      assert.equal(await publisher.locator('#fact-protected').textContent(), 'yes');

      const refused = await openViewer('refused', { stream, client: 'view-7', password: 'tr0ub4dor' });
      await waitForStatus(refused, '#status', /The password is wrong for this stream\. Enter the stream's password above/);
      await refused.close();
      const admitted = await openViewer('admitted', { stream, client: 'view-8', password: 'tr0ub4dor & 3' });
      await waitForStatus(admitted, '#status', /^Joined stream|^Connected to the publisher/);
      await admitted.close();

      await publisher.getByRole('button', { name: 'Remove password' }).click();
      await waitForStatus(publisher, '#password-status', /^Password removed/);
      assert.equal(await publisher.locator('#fact-protected').textContent(), 'no');
      const open = await openViewer('open again', { stream, client: 'view-9' });
      await waitForMovingPicture(open);
      await open.close();
      await publisher.close();
    }));
});

describe('publisher page', () => {
  test('a password set from the page is the one the next Start joins with', () =>
    withPageLog(async () => {
      const stream = uniqueStream('restarted');
      const publisher = await openPublisher('publisher', { stream, client: 'pub-s' });
      await waitUntilPublishing(publisher);
      await publisher.locator('input[name="new-password"]').fill('kept after stop');
      await publisher.getByRole('button', { name: 'Set password' }).click();
      await waitForStatus(publisher, '#password-status', /^Password set/);
      assert.equal(await publisher.locator('input[name="password"]').inputValue(), 'kept after stop');

      await publisher.getByRole('button', { name: 'Stop' }).click();
      await waitForStatus(publisher, '#status', /^Stopped\.$/);
      await publisher.getByRole('button', { name: 'Start' }).click();
      await waitUntilPublishing(publisher);
      assert.equal(await publisher.locator('#fact-protected').textContent(), 'yes');

      await publisher.getByRole('button', { name: 'Remove password' }).click();
      await waitForStatus(publisher, '#password-status', /^Password removed/);
      assert.equal(await publisher.locator('input[name="password"]').inputValue(), '');
      await publisher.close();
    }));
});

// A server of the test's own, which it can stop and start again on the same port.
class SpareServer {
  constructor(port, name) {
    this.port = port;
    this.credentials = path.join(outputDir, `${name}-credentials.json`);
    this.log = createWriteStream(path.join(outputDir, `${name}.log`), { flags: 'w' });
    rmSync(this.credentials, { force: true });
    this.child = null;
  }

  get url() {
    return `ws://127.0.0.1:${this.port}/`;
  }

  async start() {
    // Standard input from /dev/null: the server ends at once after a stop.
    const child = spawn(binary, ['--port', String(this.port), '--no-web', '--credentials', this.credentials], {
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    this.child = child;
    this.exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
    let text = '';
    const listening = new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`the spare server did not start listening:\n${text}`)), WAIT_MS);
      const onData = (chunk) => {
        this.log.write(chunk);
        text += chunk;
        if (text.includes(`listening on ws://0.0.0.0:${this.port}`)) {
          clearTimeout(timer);
          resolve();
        }
      };
      child.stdout.on('data', onData);
      child.stderr.on('data', onData);
      this.exited.then(() => {
        clearTimeout(timer);
        reject(new Error(`the spare server ended before listening:\n${text}`));
      });
    });
    await listening;
  }

  async stop() {
    const child = this.child;
    if (!child || child.exitCode !== null || child.signalCode !== null) {
      return;
    }
    child.kill('SIGINT');
    let timer;
    const timeout = new Promise((resolve) => {
      timer = setTimeout(() => resolve(null), WAIT_MS);
    });
    const result = await Promise.race([this.exited, timeout]);
    clearTimeout(timer);
    if (result === null) {
      child.kill('SIGKILL');
      assert.fail('the spare server did not stop after SIGINT');
    }
    assert.equal(result.code, 0, `the spare server's exit: ${JSON.stringify(result)}`);
  }
}

describe('server restart', () => {
  let spare;
  after(async () => {
    await spare?.stop().catch(() => {});
    spare?.log.end();
  });

  test('the picture keeps going while the server is away, and both pages join again when it is back',
    { skip: binary ? false : 'PAIRHUB_BINARY is not set' },
    () =>
      withPageLog(async () => {
        spare = new SpareServer(sparePort, 'restarted-server');
        await spare.start();
        const stream = uniqueStream('restart');
        // The password makes the rejoin prove it still carries it.
        const publisher = await openPublisher('publisher', { server: spare.url, stream, client: 'pub-r', password: 'kept' });
        const viewer = await openViewer('viewer', { server: spare.url, stream, client: 'view-r', password: 'kept' });
        await waitForMovingPicture(viewer);
        const connectedEntries = () => viewer.locator('#events li', { hasText: 'Picture connected from pub-r.' }).count();
        assert.equal(await connectedEntries(), 1);

        await spare.stop();
        await waitForStatus(viewer, '#status', /^The connection to the server was lost/);
        await waitForStatus(publisher, '#status', /^The connection to the server was lost/);
        // Media does not pass through the server.
        await waitForMovingPicture(viewer);

        // Each page says once that the connection was lost, however often it tries again, and
        // its status counts down to the next attempt: five attempts in, more than four seconds.
        await waitForStatus(viewer, '#status', /Trying again in [5-9] s \(attempt \d+\)/);
        const lostLines = (tab) => tab.locator('#events li', { hasText: 'Server connection lost.' }).count();
        assert.equal(await lostLines(viewer), 1);
        assert.equal(await lostLines(publisher), 1);
        // "Retry now" makes the next attempt at once, long before the countdown ends.
        const attempt = () => Number(document.querySelector('#status').textContent.match(/\(attempt (\d+)\)/)?.[1] ?? 0);
        const before = await viewer.evaluate(attempt);
        await viewer.getByRole('button', { name: 'Retry now' }).click();
        await viewer.waitForFunction(
          (n) => Number(document.querySelector('#status').textContent.match(/\(attempt (\d+)\)/)?.[1] ?? 0) > n,
          before,
          { timeout: 3_000 },
        );

        await spare.start();
        // Back at once, without waiting out the grown delay (a page that is connecting already
        // has no button to show, so it is pressed from the page itself).
        for (const tab of [viewer, publisher]) {
          await tab.evaluate(() => document.getElementById('retry-now').click());
        }
        await waitForStatus(publisher, '#status', /^Publishing on stream/);
        // The viewer joined again, said it is ready again, and took the new offer.
        await viewer.waitForFunction(
          () => [...document.querySelectorAll('#events li')].filter((li) => li.textContent.includes('Picture connected from pub-r.')).length >= 2,
          null,
          { timeout: WAIT_MS },
        );
        await waitForMovingPicture(viewer);
        assert.equal(await viewer.locator('#fact-protected').textContent(), 'yes');
        await viewer.close();
        await publisher.close();
      }));
});

// What Chromium's --ignore-certificate-errors-spki-list takes: the SHA-256 of the certificate's
// public key, so the browser trusts that one key and still refuses any other certificate.
function publicKeyHash(pem) {
  const spki = new X509Certificate(pem).publicKey.export({ type: 'spki', format: 'der' });
  return createHash('sha256').update(spki).digest('base64');
}

describe('console over https', () => {
  let tls;
  after(() => closeBrowser(tls));

  test('from an address that is not loopback only https opens the camera, and its picture reaches a viewer over wss://',
    { skip: tlsConsoleUrl && tlsCertificate && lanConsoleUrl ? false : 'the TLS server is not set up' },
    () =>
      withPageLog(async () => {
        tls = await launchBrowser(new URL(tlsConsoleUrl).origin, [
          `--ignore-certificate-errors-spki-list=${publicKeyHash(readFileSync(tlsCertificate))}`,
          // A moving picture of Chromium's own in place of a camera, which the machine lacks.
          '--use-fake-device-for-media-stream',
        ]);
        // No server parameter: the pages choose their signaling address from their own.
        const server = undefined;

        // Over http:// from the same address the page is no secure context and has no camera,
        // and says so: this is what TLS is for.
        const plain = await openPublisher('http publisher', { server, stream: uniqueStream('plain'), source: 'camera' },
          { browser: tls.browser, base: lanConsoleUrl });
        assert.equal(await plain.evaluate(() => window.isSecureContext), false);
        // Said at load, with the way to a page that can capture, and only the pattern offered.
        const notice = plain.locator('#secure-notice');
        await notice.waitFor({ state: 'visible', timeout: WAIT_MS });
        assert.match(await notice.textContent(), /no access to screen or camera/);
        const secureLink = new URL(await plain.locator('#secure-link').getAttribute('href'));
        assert.equal(secureLink.protocol, 'https:');
        assert.equal(secureLink.host, new URL(lanConsoleUrl).host);
        assert.equal(secureLink.pathname, '/publish.html');
        assert.deepEqual(await plain.locator('select[name="source"] option:disabled').evaluateAll(
          (options) => options.map((option) => option.value)), ['screen', 'camera']);
        // A source asked for in the address still fails at Start with the same reason.
        await waitForStatus(plain, '#status', /no access to screen or camera/);
        await plain.close();

        const where = { browser: tls.browser, base: tlsConsoleUrl };
        const stream = uniqueStream('tls-camera');
        const publisher = await openPublisher('https publisher', { server, stream, client: 'pub-tls', source: 'camera' }, where);
        assert.equal(await publisher.evaluate(() => window.isSecureContext), true);
        await waitUntilPublishing(publisher);
        assert.equal(await publisher.locator('#secure-notice').isVisible(), false);
        const camera = await publisher.evaluate(() => {
          const track = document.querySelector('#preview').srcObject.getVideoTracks()[0];
          const { width, height } = track.getSettings();
          return { label: track.label, width, height };
        });
        // The camera's picture, not the test pattern that is the page's first choice.
        assert.match(camera.label, /^fake_device/);

        const viewer = await openViewer('https viewer', { server, stream, client: 'view-tls' }, where);
        const size = await waitForMovingPicture(viewer);
        // The camera's own size: the picture went through whole.
        assert.deepEqual(size, { width: camera.width, height: camera.height });
        await publisher.locator('#viewers li', { hasText: 'view-tls' }).locator('.state[data-state="connected"]')
          .waitFor({ timeout: WAIT_MS });

        // The pages chose wss:// from their own https:// address, and opened nothing else.
        // Chromium still lets an https:// page open ws:// (with a warning in the console only),
        // so the picture arriving proves nothing about this.
        const signalingUrl = tlsConsoleUrl.replace(/^https:/, 'wss:');
        for (const [name, tab] of [['publisher', publisher], ['viewer', viewer]]) {
          const opened = socketUrls.get(tab);
          assert.ok(opened.length > 0 && opened.every((url) => url === signalingUrl), `the ${name} opened ${opened}`);
        }

        await viewer.screenshot({ path: path.join(outputDir, 'tls-viewer.png') });
        await publisher.screenshot({ path: path.join(outputDir, 'tls-publisher.png') });
        await viewer.close();
        await publisher.close();
      }));

  test('an https page told to use a ws:// address says that it is not encrypted, on both pages',
    { skip: tlsConsoleUrl && lanConsoleUrl ? false : 'the TLS server is not set up' },
    () =>
      withPageLog(async () => {
        const browser = tls ?? (tls = await launchBrowser(new URL(tlsConsoleUrl).origin, [
          `--ignore-certificate-errors-spki-list=${publicKeyHash(readFileSync(tlsCertificate))}`,
        ]));
        const where = { browser: browser.browser, base: tlsConsoleUrl };
        const plainServer = lanConsoleUrl.replace(/^http/, 'ws');
        for (const [name, open, joined] of [
          ['viewer', openViewer, /^Joined stream/],
          ['publisher', openPublisher, /^Publishing on stream/],
        ]) {
          const told = await open(`https ${name}`, { server: plainServer, stream: uniqueStream('clear') }, where);
          const warning = told.locator('#clear-text-warning');
          await warning.waitFor({ state: 'visible', timeout: WAIT_MS });
          assert.match(await warning.textContent(),
            new RegExp(`server address ${plainServer} is not encrypted.*Use a wss:// address`), name);
          assert.equal(await told.locator('#events li', { hasText: 'is not encrypted' }).count(), 1, name);
          // The same page with its own wss:// address says nothing.
          const own = await open(`https ${name}`, { server: undefined, stream: uniqueStream('clear') }, where);
          await waitForStatus(own, '#status', joined);
          assert.equal(await own.locator('#clear-text-warning').isVisible(), false, name);
          await told.close();
          await own.close();
        }
      }));

  // Pages opened over plain http from another machine get no candidate from Chromium (no camera
  // permission, no default route): the picture can never connect. Both pages say so and keep
  // their lists clean instead of waiting for ever.
  test('a picture that finds no network path is given up on both pages, with the reason',
    { skip: lanConsoleUrl ? false : 'the namespace address is not set up' },
    () =>
      withPageLog(async () => {
        const where = { browser: tls.browser, base: lanConsoleUrl };
        const stream = uniqueStream('no-path');
        const publisher = await openPublisher('http publisher', { stream, client: 'pub-np' }, where);
        await waitUntilPublishing(publisher);
        const viewer = await openViewer('http viewer', { stream, client: 'view-np' }, where);
        await waitForStatus(viewer, '#status', /^The picture did not connect within 15 s: .*no network path/);
        // Said on the picture too, where the eye is, with a way to try at once.
        await waitForStatus(viewer, '#overlay-title', /^No route to the publisher$/);
        assert.ok(await viewer.locator('#overlay').isVisible());
        assert.ok(await viewer.locator('#overlay-retry').isVisible());
        assert.match(await viewer.locator('#overlay-text').textContent(), /did not connect within 15 s/);
        // Taken off the list when the 15 s are up, or earlier should the connection fail outright.
        await publisher.locator('#events li', { hasText: /view-np (did not connect within 15 s|failed); removed from the list\./ })
          .waitFor({ timeout: WAIT_MS });
        // The viewer asks again; its new attempt is the one entry it has.
        assert.ok((await publisher.locator('#viewers li', { hasText: 'view-np' }).count()) <= 1);
        await viewer.close();
        await publisher.close();
      }));
});

// What the accessibility check fails on: problems that keep someone from using the page, or
// nearly. Lesser ones (moderate, minor) are matters of taste as often as not.
const BLOCKING_IMPACTS = new Set(['serious', 'critical']);
const VIEWPORTS = [
  { name: 'desktop', width: 1280, height: 800 },
  { name: 'phone', width: 390, height: 844 },
];
// The style sheet has a palette for each; a colour that reads well on one may not on the other.
const COLOR_SCHEMES = ['light', 'dark'];

let axeSource;

// The serious and critical violations that the accessibility engine finds on the page as it is
// now. The server sends no Content-Security-Policy, so the engine goes in as an inline script;
// should one ever forbid that, this fails with the browser's refusal, not with a silent pass.
async function blockingViolations(tab) {
  axeSource ??= readFileSync(new URL('./node_modules/axe-core/axe.min.js', import.meta.url), 'utf8');
  if (!(await tab.evaluate(() => typeof window.axe?.run === 'function'))) {
    await tab.addScriptTag({ content: axeSource });
  }
  const violations = await tab.evaluate(async () => {
    const result = await window.axe.run(document, { resultTypes: ['violations'] });
    return result.violations.map((violation) => ({
      id: violation.id,
      impact: violation.impact,
      help: violation.help,
      nodes: violation.nodes.map((node) => ({
        target: node.target.join(' '),
        html: node.html,
        summary: node.failureSummary,
      })),
    }));
  });
  return violations.filter((violation) => BLOCKING_IMPACTS.has(violation.impact));
}

function describeViolations(found) {
  return found
    .map(({ where, violation }) =>
      [
        `${where}: ${violation.id} (${violation.impact}): ${violation.help}`,
        ...violation.nodes.map((node) => `    ${node.target}\n      ${node.html}\n      ${(node.summary ?? '').replaceAll('\n', '\n      ')}`),
      ].join('\n'),
    )
    .join('\n');
}

// Whether anything on the page sticks out sideways: at phone width that means a page that has
// to be scrolled left and right to be read.
function horizontalOverflow(tab) {
  return tab.evaluate(() => {
    const width = document.documentElement.clientWidth;
    const wider = [...document.querySelectorAll('body *')]
      .filter((element) => element.getBoundingClientRect().right > width + 1 && element.getClientRects().length > 0)
      .map((element) => `${element.tagName.toLowerCase()}${element.id ? '#' + element.id : ''}${element.className ? '.' + String(element.className).split(' ').join('.') : ''}`);
    return { scrollWidth: document.documentElement.scrollWidth, width, wider: wider.slice(0, 10) };
  });
}

describe('accessibility', () => {
  test('both pages, with a picture, viewers, input and a refusal on them, have no serious or critical accessibility problem at desktop and phone sizes, in light and dark',
    () =>
      withPageLog(async () => {
        const stream = uniqueStream('a11y');
        const publisher = await openPublisher('publisher', { stream, client: 'pub-a11y' });
        await waitUntilPublishing(publisher);
        const viewer = await openViewer('viewer', { stream, client: 'view-a11y' });
        await waitForMovingPicture(viewer);
        await publisher.locator('#viewers li', { hasText: 'view-a11y' }).locator('.state[data-state="connected"]')
          .waitFor({ timeout: WAIT_MS });
        // Input in the publisher's list, keys among it.
        const box = await viewer.locator('#video').boundingBox();
        await viewer.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
        await viewer.keyboard.press('a');
        await waitForInput(publisher, (i) => i.what === 'key up', 'the key up');
        // A refusal, as the viewer page shows it: the stream is protected from here on.
        await publisher.locator('input[name="new-password"]').fill('a11y secret');
        await publisher.getByRole('button', { name: 'Set password' }).click();
        await waitForStatus(publisher, '#password-status', /^Password set/);
        const refused = await openViewer('refused viewer', { stream, client: 'view-a11y-refused' });
        await waitForStatus(refused, '#status', /^Could not join/);
        // The viewer's statistics and its text menu open, so they are checked too.
        await viewer.getByRole('button', { name: 'Statistics' }).click();
        await viewer.locator('#text-menu summary').click();

        const pages = [
          ['viewer', viewer],
          ['viewer-refused', refused],
          ['publisher', publisher],
        ];
        const found = [];
        const overflowing = [];
        for (const viewport of VIEWPORTS) {
          for (const [name, tab] of pages) {
            await tab.setViewportSize({ width: viewport.width, height: viewport.height });
            for (const colorScheme of COLOR_SCHEMES) {
              await tab.emulateMedia({ colorScheme });
              for (const violation of await blockingViolations(tab)) {
                found.push({ where: `${name} at ${viewport.name} size, ${colorScheme}`, violation });
              }
            }
            await tab.emulateMedia({ colorScheme: 'light' });
            const overflow = await horizontalOverflow(tab);
            if (overflow.scrollWidth > overflow.width) {
              overflowing.push(`${name} at ${viewport.name} size: ${overflow.scrollWidth} px wide in ${overflow.width} px; ` +
                `sticking out: ${overflow.wider.join(' ')}`);
            }
            await tab.screenshot({ path: path.join(outputDir, `a11y-${name}-${viewport.name}.png`), fullPage: true });
          }
        }
        assert.equal(found.length, 0, `accessibility problems:\n${describeViolations(found)}`);
        assert.deepEqual(overflowing, [], 'wider than the window');
        await refused.close();
        await viewer.close();
        await publisher.close();
      }));
});

describe('two publishers on one stream, the publishers\' side', () => {
  test('each publisher says the other is there and names it, in its events and beside its facts, until it leaves', () =>
    withPageLog(async () => {
      const stream = uniqueStream('two-publishers');
      const first = await openPublisher('first publisher', { stream, client: 'pub-first' });
      await waitUntilPublishing(first);
      assert.equal(await first.locator('#fact-other-publishers').textContent(), 'none');
      const announcements = (tab, other) =>
        tab.locator('#events li', { hasText: `Another publisher, ${other}, is on stream "${stream}"` });

      // The second learns of the first from the first's answer, the first of the second from
      // the second's word when it joins.
      const second = await openPublisher('second publisher', { stream, client: 'pub-second' });
      const pairs = [[first, 'pub-first', 'pub-second'], [second, 'pub-second', 'pub-first']];
      for (const [tab, self, other] of pairs) {
        await announcements(tab, other).waitFor({ timeout: WAIT_MS });
        await waitForStatus(tab, '#fact-other-publishers', new RegExp(`^${other}$`));
        assert.equal(await tab.locator('#status').textContent(),
          `Publishing on stream "${stream}" as ${self}, beside ${other}: a viewer may be shown another publisher's picture.`);
        assert.equal(await tab.locator('#status').getAttribute('data-kind'), 'warn');
        assert.equal(await announcements(tab, other).count(), 1);
      }

      // A publisher that stops and starts again is told anew, and so is the one that stayed.
      await second.getByRole('button', { name: 'Stop' }).click();
      await first.locator('#events li', { hasText: `Publisher pub-second left stream "${stream}".` }).waitFor({ timeout: WAIT_MS });
      assert.equal(await first.locator('#fact-other-publishers').textContent(), 'none');
      assert.equal(await first.locator('#status').textContent(),
        `Publishing on stream "${stream}" as pub-first. Viewers can connect now.`);
      await second.getByRole('button', { name: 'Start' }).click();
      for (const [tab, , other] of pairs) {
        await tab.waitForFunction(
          (text) => [...document.querySelectorAll('#events li')].filter((li) => li.textContent.includes(text)).length >= 2,
          `Another publisher, ${other}, is on stream`,
          { timeout: WAIT_MS },
        );
        await waitForStatus(tab, '#fact-other-publishers', new RegExp(`^${other}$`));
      }

      // A client's id reaches the page as text, never as markup.
      const hostileId = '<img src=x onerror="window.pwned=1">';
      const hostile = await hostileClient(stream, hostileId, [{ type: 'publishing' }]);
      await waitForStatus(first, '#fact-other-publishers', /^pub-second, <img/);
      assert.equal(await first.locator('#fact-other-publishers').textContent(), `pub-second, ${hostileId}`);
      assert.equal(await first.locator('#events img, .facts img').count(), 0);
      assert.equal(await first.evaluate(() => window.pwned), undefined);
      await hostile.close();
      await first.locator('#events li', { hasText: `Publisher ${hostileId} left stream` }).waitFor({ timeout: WAIT_MS });

      await second.close();
      await waitForStatus(first, '#fact-other-publishers', /^none$/);
      await first.close();
    }));
});

// Where a message's JSON text gets a byte that is never UTF-8 (withByteNotUtf8).
const HOLE = '@byte@';

// The message as a binary WebSocket message whose JSON text holds a 0xFF byte at HOLE: something
// a binary message may carry and a text frame may not.
function withByteNotUtf8(message) {
  const [before, after] = JSON.stringify(message).split(HOLE);
  return { bytes: [...Buffer.concat([Buffer.from(before), Buffer.from([0xff]), Buffer.from(after)])] };
}

// Waits until one of the page's recorded sockets received a text holding `text`, or one was cut
// off, whichever comes first.
function waitForTextOrCut(tab, text) {
  return tab.waitForFunction(
    (text) => window.recordedSockets.some((s) => (s.closed && !s.closedByPage) || s.received.some((t) => t.includes(text))),
    text,
    { timeout: WAIT_MS },
  );
}

// The page kept its connection to the server through `when`: it opened `opened` sockets in all,
// closed every one but the last itself, and the last is open.
async function assertConnectionKept(tab, name, opened, when) {
  const sockets = await tab.evaluate(() => window.recordedSockets.map(({ closedByPage, closed }) => ({ closedByPage, closed })));
  const cut = sockets.filter((socket) => socket.closed && !socket.closedByPage).map((socket) => socket.closed);
  assert.deepEqual(cut, [], `after ${when}, the ${name}'s connection to the server was cut off`);
  assert.equal(sockets.length, opened, `after ${when}, the ${name} had opened ${sockets.length} connections to the server`);
  assert.equal(sockets.at(-1).closed, null, `after ${when}, the ${name}'s connection to the server is closed`);
}

describe('bytes that are not UTF-8', () => {
  // A browser fails the connection on a text frame that is not UTF-8: should the hub ever pass a
  // hostile client's bytes on in one, every console on the stream is cut off and reconnects.
  test('a hostile client\'s id that is not UTF-8, its binary message with a byte that is not, and such a ready queued for the next publisher cut neither page off, and the picture plays on', () =>
    withPageLog(async () => {
      const stream = uniqueStream('bytes');
      const recorded = { recordSockets: true };
      const publisher = await openPublisher('publisher', { stream, client: 'pub-bytes' }, recorded);
      await waitUntilPublishing(publisher);
      const viewer = await openViewer('viewer', { stream, client: 'view-bytes' }, recorded);
      await waitForMovingPicture(viewer);

      const envelope = (type, id) => ({ type, client_id: id, stream_id: stream });
      const join = (id) => JSON.stringify({ ...envelope('join', id), role: 'viewer' });
      // Sent last: once the pages have it, the hub has handled everything sent before it.
      const marker = (id, text) => JSON.stringify({ ...envelope('input', id), kind: 'marker', key: text });
      const cases = [
        {
          what: 'an id that is not UTF-8 joined and left',
          // A lone surrogate, escaped in the JSON text: it decodes to bytes that are not UTF-8.
          frames: (done) => [
            join('\ud800'),
            JSON.stringify(envelope('leave', '\ud800')),
            join('hostile-id'),
            marker('hostile-id', done),
          ],
        },
        {
          what: 'a binary message sent to the stream',
          frames: (done) => [
            join('hostile-binary'),
            withByteNotUtf8({ ...envelope('input', 'hostile-binary'), kind: 'key', action: 'down', key: HOLE }),
            marker('hostile-binary', done),
          ],
        },
        {
          // What waits is sent to the publisher that joins next.
          what: 'a binary ready queued while the stream had no publisher',
          withoutPublisher: true,
          frames: (done) => [
            join('hostile-ready'),
            withByteNotUtf8({ ...envelope('ready', 'hostile-ready'), note: HOLE }),
            marker('hostile-ready', done),
          ],
        },
      ];
      let publisherSockets = 1;
      for (const [index, { what, withoutPublisher, frames }] of cases.entries()) {
        if (withoutPublisher) {
          await publisher.getByRole('button', { name: 'Stop' }).click();
          await waitForStatus(viewer, '#status', /^The publisher left/);
        }
        // The hostile client stays until the end of its case: a ready it queued leaves with it.
        const hostile = await hubConnection();
        const done = `done-${index}`;
        await hostile.send(frames(done));
        for (const tab of withoutPublisher ? [viewer] : [viewer, publisher]) {
          await waitForTextOrCut(tab, done);
        }
        if (withoutPublisher) {
          await publisher.getByRole('button', { name: 'Start' }).click();
          publisherSockets += 1;
          await waitUntilPublishing(publisher);
        }
        try {
          await waitForMovingPicture(viewer);
        } finally {
          // A picture that does not come back is most likely a connection cut off: that failure,
          // if it is one, is the one reported.
          await assertConnectionKept(viewer, 'viewer', 1, what);
          await assertConnectionKept(publisher, 'publisher', publisherSockets, what);
        }
        await hostile.page.close();
      }
      await viewer.close();
      await publisher.close();
    }));
});

describe('password set while a viewer watches, then a server restart', () => {
  let spare;
  after(async () => {
    await spare?.stop().catch(() => {});
    spare?.log.end();
  });

  test('a viewer that joined an open stream whose publisher then set a password is refused after a server restart, says the stream is protected, asks for the password, and gets the picture with it',
    { skip: binary ? false : 'PAIRHUB_BINARY is not set' },
    () =>
      withPageLog(async () => {
        spare = new SpareServer(sparePort, 'password-restart-server');
        await spare.start();
        const stream = uniqueStream('locked-later');
        const secret = 'set while watching';
        const publisher = await openPublisher('publisher', { server: spare.url, stream, client: 'pub-ll' });
        await waitUntilPublishing(publisher);
        const viewer = await openViewer('viewer', { server: spare.url, stream, client: 'view-ll' });
        await waitForMovingPicture(viewer);
        assert.equal(await viewer.locator('#fact-protected').textContent(), 'no');

        await publisher.locator('input[name="new-password"]').fill(secret);
        await publisher.getByRole('button', { name: 'Set password' }).click();
        await waitForStatus(publisher, '#password-status', /^Password set/);
        // Viewers already in stay, with their picture; nothing tells them of the change.
        await waitForMovingPicture(viewer);
        assert.equal(await viewer.locator('#fact-protected').textContent(), 'no');

        await spare.stop();
        // The password is in the table on disk, which the next start reads.
        const table = JSON.parse(readFileSync(spare.credentials, 'utf8'));
        assert.ok(Object.hasOwn(table, stream), `the credential table holds ${Object.keys(table)}`);
        await waitForStatus(viewer, '#status', /^The connection to the server was lost/);
        await waitForStatus(publisher, '#status', /^The connection to the server was lost/);

        await spare.start();
        // The viewer first, while its publisher is still away: the protection it meets is the
        // one the server read back from its table.
        await viewer.evaluate(() => document.getElementById('retry-now').click());
        const refusal = await waitForStatus(viewer, '#status', /^Could not join/);
        assert.equal(refusal, `Could not join stream "${stream}": This stream is protected: enter its password.`);
        assert.equal(await viewer.locator('#status').getAttribute('data-kind'), 'error');
        assert.equal(await viewer.locator('#fact-protected').textContent(), 'yes');
        assert.equal(await viewer.evaluate(() => document.activeElement?.getAttribute('name')), 'password');
        await viewer.locator('#events li', { hasText: 'Join refused: This stream is protected' }).waitFor({ timeout: WAIT_MS });
        // The picture is gone, and the page says so on it.
        assert.equal(await viewer.evaluate(() => document.querySelector('#video').srcObject), null);
        assert.ok(await viewer.locator('#overlay').isVisible());
        assert.equal(await viewer.locator('#overlay-title').textContent(), 'Refused');
        // A refused page does not try again by itself with the same credentials.
        assert.equal(await viewer.locator('#retry-now').isVisible(), false);

        await publisher.evaluate(() => document.getElementById('retry-now').click());
        await waitUntilPublishing(publisher);
        assert.equal(await publisher.locator('#fact-protected').textContent(), 'yes');

        // The password typed where the page put the cursor, and Connect: the picture is back.
        await viewer.keyboard.type(secret);
        assert.equal(await viewer.locator('input[name="password"]').inputValue(), secret);
        await viewer.getByRole('button', { name: 'Connect', exact: true }).click();
        await waitForMovingPicture(viewer);
        await waitForStatus(viewer, '#status', /^Connected to the publisher pub-ll/);
        assert.equal(await viewer.locator('#fact-protected').textContent(), 'yes');
        await viewer.close();
        await publisher.close();
      }));
});
