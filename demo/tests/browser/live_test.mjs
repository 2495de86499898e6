// Live chat between two apps, page to page: two real `gui` servers (alice at 1200×800, bob at
// 440×780) and a real relay on loopback, driven in Debian's chromium. Both switch "Available for
// live chat" on; alice opens bob's chat while bob's is closed (bob sees an unread count), then bob
// opens hers and both chat live in the right threads. Bob's server is killed mid-chat: alice's chat
// turns offline, her next line goes by the relay and reaches bob after his restart; every line
// ends up in both histories once, and no line is shown as sent live that was not.
//
//   node live_test.mjs            (the environment as in harness.mjs)
import { mkdirSync, rmSync } from 'node:fs';
import path from 'node:path';
import { WAIT, api, check, chromium, procs, freePort, run, start, startGui as startServer, stop, waitLine, workspace }
  from './harness.mjs';

const { tmp, shots: SHOTS } = workspace('quorlan-live-');
const problems = [];
const windows = [];

const relayPort = await freePort();
const RELAY = `127.0.0.1:${relayPort}`;
const dirs = {};
for (const who of ['relay', 'alice', 'bob']) { dirs[who] = path.join(tmp, who); mkdirSync(dirs[who]); }
const relay = start(dirs.relay, ['relay', RELAY]);
await waitLine(relay, /stores opaque blobs/);
const startGui = (who) => startServer(dirs[who], { QUORLAN_PROFILE: who, QUORLAN_RELAY: RELAY });

const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: ['--no-sandbox'] });

async function openWindow(who, url, viewport) {
  const context = await browser.newContext({ viewport });
  const page = await context.newPage();
  const w = { who, page, context };
  windows.push(w);
  page.on('pageerror', (e) => problems.push(`${who}: script error: ${e.message}`));
  page.on('dialog', async (d) => { problems.push(`${who}: a browser dialog: ${d.message()}`); await d.dismiss(); });
  await page.goto(url);
  await page.locator('#me-av', { hasText: '🔒' }).waitFor({ timeout: WAIT });
  return w;
}

const LIVE_STATUS = 'live, end-to-end encrypted';
const OFFLINE_STATUS = 'offline — delivered when they\u2019re online';
const row = (page, name) => page.locator(`.row[data-name="${name}"]`);
const own = (page, message, state) => page.locator(`#thread .bub.you[data-state="${state}"]`, { hasText: message });
const theirs = (page, message) => page.locator('#thread .bub.them', { hasText: message });
const status = (page, text) => page.locator('#chat-status', { hasText: text });

// The view has slid in: what a user sees, not the middle of the slide.
async function shown(w, view) {
  await w.page.waitForFunction((id) => getComputedStyle(document.getElementById(id)).transform === 'none', view,
    { timeout: WAIT });
}

async function switchLiveOn(w) {
  await w.page.click('#btn-settings');
  await w.page.check('#live-switch');
  // The first record is out once the settings say whom it reached.
  await w.page.locator('#live-out', { hasText: /^Reachable at 127\.0\.0\.1:\d+ — told 1 contact\(s\)$/ })
    .waitFor({ timeout: WAIT });
  const shown = await w.page.textContent('#live-out');
  await w.page.click('#v-settings [data-home]');
  return shown.match(/127\.0\.0\.1:\d+/)[0];
}

async function openChat(w, name) {
  await row(w.page, name).click();
  await w.page.locator('#chat-name', { hasText: name }).waitFor({ timeout: WAIT });
}

async function say(w, text) {
  await w.page.fill('#msg', text);
  await w.page.press('#msg', 'Enter');
}

async function history(gui, contact) {
  const j = await (await api(gui, 'api/history', { method: 'POST', body: contact })).json();
  return j.messages.map((m) => `${m.sent ? '>' : '<'} ${m.text}`);
}

let failed = false;
try {
  // Contacts by invite, on the command line: alice's contact is named "bob", bob's "alice".
  const invite = run(dirs.alice, ['invite-create'], { QUORLAN_PROFILE: 'alice' }).out.match(/^[0-9a-f]{2688}$/m)[0];
  check(run(dirs.bob, ['invite-request', RELAY, invite, 'alice'], { QUORLAN_PROFILE: 'bob' }).code === 0, 'bob requests by invite');
  const accepted = run(dirs.alice, ['invite-accept', RELAY], { QUORLAN_PROFILE: 'alice' });
  const pinned = accepted.out.match(/✓ accepted '([^']+)'/)[1];

  const aliceGui = await startGui('alice');
  if (pinned !== 'bob') {
    const renamed = await api(aliceGui, 'api/contact/rename', { method: 'POST', body: `${pinned}\nbob` });
    check(renamed.ok, `alice names the contact bob (${renamed.status} ${await renamed.text()})`);
  }
  let bobGui = await startGui('bob');
  const alice = await openWindow('alice', aliceGui.handed, { width: 1200, height: 800 });
  let bob = await openWindow('bob', bobGui.handed, { width: 440, height: 780 });
  await row(alice.page, 'bob').waitFor({ timeout: WAIT });
  await row(bob.page, 'alice').waitFor({ timeout: WAIT });

  // ---- the switch: off by default, with the honest note ----
  await bob.page.click('#btn-settings');
  await shown(bob, 'v-settings');
  check(!(await bob.page.isChecked('#live-switch')), '"Available for live chat" is off by default');
  check((await bob.page.textContent('#live-note')).includes('your network address (IP) becomes visible to your contacts'),
    'the switch says the address becomes visible to contacts');
  await bob.page.screenshot({ path: path.join(SHOTS, 'live-settings-off-440x780.png') });
  await bob.page.click('#v-settings [data-home]');
  const bobAddress = await switchLiveOn(bob);
  await switchLiveOn(alice);
  await bob.page.click('#btn-settings');
  await shown(bob, 'v-settings');
  await bob.page.locator('#live-out', { hasText: 'told 1 contact(s)' }).waitFor({ timeout: WAIT });
  await bob.page.screenshot({ path: path.join(SHOTS, 'live-settings-on-440x780.png') });
  await bob.page.click('#v-settings [data-home]');

  // ---- alice opens bob's chat while bob's is closed: live on her side, unread on his ----
  await openChat(alice, 'bob');
  await status(alice.page, LIVE_STATUS).waitFor({ timeout: WAIT });
  await say(alice, 'hi bob, are you there?');
  await own(alice.page, 'hi bob, are you there?', 'live').waitFor({ timeout: WAIT });
  await row(bob.page, 'alice').locator('.unread', { hasText: '1' }).waitFor({ timeout: WAIT });
  check(true, 'a live line to a closed chat counts as unread');
  await bob.page.screenshot({ path: path.join(SHOTS, 'live-unread-440x780.png') });

  // ---- bob opens alice's chat: her chat with him is the live one ----
  await openChat(bob, 'alice');
  await status(bob.page, LIVE_STATUS).waitFor({ timeout: WAIT });
  await theirs(bob.page, 'hi bob, are you there?').waitFor({ timeout: WAIT });
  check(await theirs(bob.page, 'hi bob, are you there?').count() === 1, 'the line read from the history is shown once');
  await bob.page.click('#chat-back');
  check(await row(bob.page, 'alice').locator('.unread').count() === 0, 'opening the chat cleared the unread count');
  await openChat(bob, 'alice');
  await status(bob.page, LIVE_STATUS).waitFor({ timeout: WAIT });

  await say(bob, 'yes, live from my app');
  await own(bob.page, 'yes, live from my app', 'live').waitFor({ timeout: WAIT });
  await theirs(alice.page, 'yes, live from my app').waitFor({ timeout: WAIT });
  await say(alice, 'great — straight to you');
  await theirs(bob.page, 'great — straight to you').waitFor({ timeout: WAIT });
  await own(alice.page, 'great — straight to you', 'live').waitFor({ timeout: WAIT });
  check(true, 'both chat live page to page, each in the other\u2019s thread');
  await shown(bob, 'v-chat');
  await bob.page.locator('#toast.on').waitFor({ state: 'detached', timeout: WAIT });
  await alice.page.screenshot({ path: path.join(SHOTS, 'live-chat-1200x800.png') });
  await bob.page.screenshot({ path: path.join(SHOTS, 'live-chat-440x780.png') });

  // ---- bob's server is killed mid-chat ----
  bobGui.proc.p.kill('SIGKILL');
  await new Promise((r) => bobGui.proc.exited ? r() : bobGui.proc.p.once('exit', r));
  await status(alice.page, OFFLINE_STATUS).waitFor({ timeout: WAIT });
  check(true, 'the other side\u2019s chat turns offline when the server is killed');
  await say(alice, 'you dropped — this goes by the relay');
  await own(alice.page, 'you dropped — this goes by the relay', 'deposited').waitFor({ timeout: WAIT });
  check(await own(alice.page, 'you dropped — this goes by the relay', 'live').count() === 0,
    'the line after the drop is not shown as sent live');
  await alice.page.screenshot({ path: path.join(SHOTS, 'live-dropped-1200x800.png') });

  // ---- bob starts again: still available, on the same address; the line arrives by the relay ----
  await bob.context.close();
  windows.splice(windows.indexOf(bob), 1);
  bobGui = await startGui('bob');
  bob = await openWindow('bob', bobGui.handed, { width: 440, height: 780 });
  await row(bob.page, 'alice').locator('.unread').waitFor({ timeout: WAIT });
  const settings = await (await api(bobGui, 'api/settings')).json();
  check(settings.live === true && settings.live_address === bobAddress,
    `after a restart the switch is still on and listens where the records say (${JSON.stringify(settings)})`);
  await openChat(bob, 'alice');
  await theirs(bob.page, 'you dropped — this goes by the relay').waitFor({ timeout: WAIT });
  check(true, 'the next line arrived by the relay after the restart');
  // Bob's chat dials alice again: live once more.
  await status(bob.page, LIVE_STATUS).waitFor({ timeout: WAIT });
  await status(alice.page, LIVE_STATUS).waitFor({ timeout: WAIT });
  await say(bob, 'back again');
  await theirs(alice.page, 'back again').waitFor({ timeout: WAIT });
  await own(bob.page, 'back again', 'live').waitFor({ timeout: WAIT });
  check(true, 'after the restart the open chat on the other side turns live again');

  // ---- nothing lost, nothing doubled ----
  const lines = ['hi bob, are you there?', 'yes, live from my app', 'great — straight to you',
    'you dropped — this goes by the relay', 'back again'];
  const want = (mine) => lines.map((t, i) => `${[1, 4].includes(i) === mine ? '>' : '<'} ${t}`);
  const ha = await history(aliceGui, 'bob');
  const hb = await history(bobGui, 'alice');
  check(JSON.stringify(hb) === JSON.stringify(want(true)), `bob's history holds every line once, in order: ${JSON.stringify(hb)}`);
  check(JSON.stringify(ha) === JSON.stringify(want(false)), `alice's history holds every line once, in order: ${JSON.stringify(ha)}`);
  check(await alice.page.locator('#thread .bub').count() === lines.length, 'alice\u2019s thread shows each line once');
  check(problems.length === 0, `no script error or browser dialog${problems.length ? ': ' + problems.join(' | ') : ''}`);
  console.log(`screenshots in ${SHOTS}`);
} catch (e) {
  failed = true;
  console.error(e && e.stack ? e.stack : e);
  if (problems.length) console.error('problems seen: ' + problems.join(' | '));
  for (const w of windows) {
    const seen = await w.page.evaluate(() => ({
      status: document.querySelector('#chat-status').textContent,
      thread: [...document.querySelectorAll('#thread > *')].map((e) => e.textContent),
      live: document.querySelector('#live-out').textContent,
    })).catch((err) => String(err));
    console.error(`${w.who} window: ${JSON.stringify(seen)}`);
  }
} finally {
  await browser.close().catch(() => {});
  for (const p of procs) await stop(p);
  rmSync(tmp, { recursive: true, force: true });
}

console.log(failed ? 'live browser test: FAILED' : 'live browser test: ok');
process.exit(failed ? 1 : 0);
