// Photos over a live chat, in headless chromium: Alice's page (a real `gui` server) and Bob on the
// command line (`listen`, with his address published through a real relay), all on loopback.
// Alice's page dials Bob; a photo picked on the page arrives at Bob's console and is saved under a
// name of its own; photos Bob sends with /file show in the page and can be saved from it; a file
// over the limit is refused cleanly on both sides and leaves nothing behind. Screenshots of the
// chat with a received photo at 1200×800 and 440×780.
//
//   node media_test.mjs            (the environment as in harness.mjs)
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync, truncateSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import { AXE, WAIT, api, check, chromium, freePort, procs, run, start, startGui, stop, waitLine, workspace }
  from './harness.mjs';

const { tmp, shots: SHOTS } = workspace('quorlan-media-');
const LIMIT = 16 * 1024 * 1024;
const LIVE_STATUS = 'live, end-to-end encrypted';
const problems = [];

// A real PNG: a w×h gradient, so that the page has something to draw; with `grain`, noise that
// does not compress (a file of many WebSocket-sized pieces).
function png(w, h, tint, grain = 0) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => { let c = 0xffffffff; for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8); return (c ^ 0xffffffff) >>> 0; };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4); len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
    const sum = Buffer.alloc(4); sum.writeUInt32BE(crc(body));
    return Buffer.concat([len, body, sum]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0); ihdr.writeUInt32BE(h, 4); ihdr[8] = 8; ihdr[9] = 2;
  const rows = [];
  for (let y = 0; y < h; y++) {
    const row = Buffer.alloc(1 + 3 * w);
    for (let x = 0; x < w; x++) {
      const noise = () => Math.floor(Math.random() * grain);
      row[1 + 3 * x] = Math.round(215 * (1 - y / h) * tint[0] + 40) - noise();
      row[2 + 3 * x] = Math.round(120 + 100 * (x / w) * tint[1]) + noise();
      row[3 + 3 * x] = Math.round(90 + 150 * (y / h) * tint[2]) - noise();
    }
    rows.push(row);
  }
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(Buffer.concat(rows))), chunk('IEND', Buffer.alloc(0))]);
}

const relayPort = await freePort();
const RELAY = `127.0.0.1:${relayPort}`;
const dirs = {};
for (const who of ['relay', 'alice', 'bob']) { dirs[who] = path.join(tmp, who); mkdirSync(dirs[who]); }
const received = path.join(dirs.alice, 'quorlan-alice-received');
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: ['--no-sandbox'] });

let failed = false;
let page;
try {
  const relay = start(dirs.relay, ['relay', RELAY]);
  await waitLine(relay, /stores opaque blobs/);
  const gui = await startGui(dirs.alice, { QUORLAN_PROFILE: 'alice', QUORLAN_RELAY: RELAY });
  const context = await browser.newContext({ viewport: { width: 1200, height: 800 }, acceptDownloads: true });
  await context.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) =>
      console.error(`CSP violation: ${e.violatedDirective} ${e.blockedURI}`));
  });
  page = await context.newPage();
  page.on('pageerror', (e) => problems.push(`script error: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() === 'error' && !/^Failed to load resource|^WebSocket connection to .* failed/.test(m.text())) {
      problems.push(`console error: ${m.text()}`);
    }
  });
  await page.goto(gui.handed);
  await page.locator('#me-av', { hasText: '🔒' }).waitFor({ timeout: WAIT });

  // Bob takes Alice's invite on the command line; Alice's page accepts it on its next poll.
  const invite = (await (await api(gui, 'api/invite/create', { method: 'POST' })).json()).invite;
  const bobEnv = { QUORLAN_PROFILE: 'bob' };
  check(run(dirs.bob, ['invite-request', RELAY, invite, 'alice'], bobEnv).code === 0, 'Bob requests by invite');
  const bobId = run(dirs.bob, ['whoami'], bobEnv).out.match(/[0-9a-f]{4} [0-9a-f]{4} [0-9a-f]{4} [0-9a-f]{4}/)[0];
  const row = (name) => page.locator('.row').filter({ has: page.locator('.nm', { hasText: name }) });
  await row(bobId).waitFor({ timeout: WAIT });
  // Alice names him, as the page offers.
  await page.click('#act-go');
  await page.fill('#ren-name', 'Bob');
  await page.press('#ren-name', 'Enter');
  const bobRow = row('Bob');
  await bobRow.waitFor({ timeout: WAIT });

  // Bob listens and publishes that address to his contacts; Alice's chat dials him by identity.
  const port = await freePort();
  const bob = start(dirs.bob, ['listen', `127.0.0.1:${port}`], bobEnv, true);
  await waitLine(bob, /^listening on /);
  const pub = run(dirs.bob, ['dir-publish', RELAY, 'x'.repeat(56) + '.onion', `127.0.0.1:${port}`], bobEnv);
  check(pub.code === 0, `dir-publish: ${pub.out}${pub.err}`);
  await bobRow.click();
  await page.locator('#chat-status', { hasText: LIVE_STATUS }).waitFor({ timeout: WAIT });
  await waitLine(bob, /^--- chat ready/);
  const type = (line) => bob.p.stdin.write(line + '\n');

  // ---- page → console: picked with the attach button, saved under a name of its own ----
  const photo = png(320, 200, [1, 1, 0.6]);
  const pick = async (file) => {
    const chooser = page.waitForEvent('filechooser', { timeout: WAIT });
    await page.click('#btn-attach');
    await (await chooser).setFiles(file);
  };
  await pick({ name: 'photo.png', mimeType: 'image/png', buffer: photo });
  await waitLine(bob, new RegExp(`^✓ received file 'photo\\.png' \\(${photo.length} bytes\\) -> recv-photo\\.png$`));
  const sent = page.locator('#thread .bub.you.media[data-state="live"]', { hasText: 'photo.png' });
  await sent.waitFor({ timeout: WAIT });
  check(await sent.locator('img.pic').evaluate((i) => i.src.startsWith('blob:') && i.naturalWidth === 320),
    'the sent photo shows in the page from a blob URL');
  check(readFileSync(path.join(dirs.bob, 'recv-photo.png')).equals(photo), 'Bob has the photo byte for byte');
  const again = png(600, 400, [0.3, 1, 1], 30);  // about 0.5 MB, far above one text message
  await pick({ name: 'photo.png', mimeType: 'image/png', buffer: again });
  await waitLine(bob, new RegExp(`^✓ received file 'photo\\.png' \\(${again.length} bytes\\) -> recv-photo-1\\.png$`));
  check(readFileSync(path.join(dirs.bob, 'recv-photo-1.png')).equals(again) &&
    readFileSync(path.join(dirs.bob, 'recv-photo.png')).equals(photo),
    'a second photo of that name is saved beside the first, which stays as it was');

  // ---- console → page: shown from a blob URL, kept in Alice's received folder, offered for saving ----
  const sunset = png(480, 300, [1, 0.4, 0.3]);
  writeFileSync(path.join(dirs.bob, 'sunset.png'), sunset);
  type('here is the view');
  type('/file sunset.png');
  const got = page.locator('#thread .bub.them.media', { hasText: 'sunset.png' });
  await got.waitFor({ timeout: WAIT });
  await page.waitForFunction(() => [...document.querySelectorAll('#thread .bub.them.media img.pic')]
    .some((i) => i.complete && i.naturalWidth === 480), null, { timeout: WAIT });
  check(await got.locator('img.pic').evaluate((i) => i.src.startsWith('blob:')), 'the received photo shows from a blob URL');
  check(readFileSync(path.join(received, 'recv-sunset.png')).equals(sunset), 'the received photo is kept in the profile\'s folder');
  const download = page.waitForEvent('download', { timeout: WAIT });
  await got.getByRole('link', { name: 'Save sunset.png' }).click();
  const saved = await download;
  check(saved.suggestedFilename() === 'sunset.png' && readFileSync(await saved.path()).equals(sunset),
    'Save offers the photo as it arrived');

  // ---- what it looks like, and axe finds nothing to fault ----
  type('lovely, isn\u2019t it?');
  await page.locator('#thread .bub.them', { hasText: 'lovely' }).waitFor({ timeout: WAIT });
  await page.evaluate(() => document.activeElement && document.activeElement.blur());
  await page.evaluate(AXE);
  const found = await page.evaluate(async () => (await window.axe.run(document)).violations.map((v) => v.id));
  check(found.length === 0, `axe finds no violation in a chat with photos${found.length ? ': ' + found.join(', ') : ''}`);
  await page.waitForFunction(() => !document.querySelector('#toast').classList.contains('on'), null, { timeout: WAIT });
  await page.evaluate(() => Promise.all(document.getAnimations().map((a) => a.finished)));
  await page.screenshot({ path: path.join(SHOTS, 'chat-photo-1200x800.png') });
  await page.setViewportSize({ width: 440, height: 780 });
  await page.evaluate(() => Promise.all(document.getAnimations().map((a) => a.finished)));
  await page.evaluate(() => { const t = document.querySelector('#thread'); t.scrollTop = t.scrollHeight; });
  await page.screenshot({ path: path.join(SHOTS, 'chat-photo-440x780.png') });
  await page.setViewportSize({ width: 1200, height: 800 });

  // Over the limit, the page refuses before anything is sent.
  await pick({ name: 'long.mp4', mimeType: 'video/mp4', buffer: Buffer.alloc(LIMIT + 1) });
  await page.locator('#toast.on', { hasText: 'That file is too large' }).waitFor({ timeout: WAIT });
  check(await page.locator('#thread .bub.you.media').count() === 2, 'a file over the limit is not sent from the page');

  // a second one of that name does not overwrite the first
  type('/file sunset.png');
  await page.locator('#thread .bub.them.media', { hasText: 'sunset.png' }).nth(1).waitFor({ timeout: WAIT });
  check(readFileSync(path.join(received, 'recv-sunset-1.png')).equals(sunset) &&
    readFileSync(path.join(received, 'recv-sunset.png')).equals(sunset), 'a second file of the same name is kept beside the first');

  // over the limit: refused before anything is written, the chat goes on
  writeFileSync(path.join(dirs.bob, 'big.bin'), '');
  truncateSync(path.join(dirs.bob, 'big.bin'), LIMIT + 1);
  type('/file big.bin');
  await page.locator('#thread .note', { hasText: 'big.bin was not received: it is larger than 16 MB.' }).waitFor({ timeout: WAIT });
  type('still here');
  await page.locator('#thread .bub.them', { hasText: 'still here' }).waitFor({ timeout: WAIT });
  check(JSON.stringify(readdirSync(received).sort()) === JSON.stringify(['recv-sunset-1.png', 'recv-sunset.png']),
    'nothing of the refused file is left in the received folder');

  // Bob leaves: the page's chat goes offline, and the attach button says why it cannot send.
  bob.p.stdin.end();
  await stop(bob);
  await page.locator('#chat-status', { hasText: 'offline' }).waitFor({ timeout: WAIT });
  await page.click('#btn-attach');
  await page.locator('#toast.on', { hasText: 'Photos and videos need a live chat' }).waitFor({ timeout: WAIT });
  check(!existsSync(path.join(received, 'recv-big.bin')), 'no partial file');
  check(problems.length === 0, `no script error or policy violation${problems.length ? ': ' + problems.join(' | ') : ''}`);
  console.log(`screenshots in ${SHOTS}`);
} catch (e) {
  failed = true;
  console.error(e && e.stack ? e.stack : e);
  if (problems.length) console.error('problems seen: ' + problems.join(' | '));
  if (page) {
    const seen = await page.evaluate(() => ({
      status: document.querySelector('#chat-status').textContent,
      thread: [...document.querySelectorAll('#thread > *')].map((e) => e.textContent),
      toast: document.querySelector('#toast').textContent,
    })).catch((err) => String(err));
    console.error(`window: ${JSON.stringify(seen)}`);
  }
  for (const p of procs) console.error(`process ${p.p.spawnargs.slice(1).join(' ')}: ${p.lines.slice(-15).join(' | ')}`);
} finally {
  await browser.close().catch(() => {});
  for (const p of procs) await stop(p);
  rmSync(tmp, { recursive: true, force: true });
}
console.log(failed ? 'media browser test: FAILED' : 'media browser test: ok');
process.exit(failed ? 1 : 0);
