// From invite to first message in a real browser (headless chromium via playwright-core), with two
// real `quorlan-demo gui` servers started WITHOUT QUORLAN_RELAY and one real relay, all on
// loopback: the relay is set in Settings, the shared invite message is pasted whole, the new
// contacts are named, messages go both ways, and a contact is renamed and removed.
// Alice's window is 1200×800, Bob's 440×780; screenshots of the settings, the invite view and the
// add-friend dialog are taken at both sizes.
//
//   node onboarding_test.mjs      (the environment as in harness.mjs)
import { mkdirSync, rmSync, statSync } from 'node:fs';
import path from 'node:path';
import { WAIT, api, check, chromium, freePort, procs, start, startGui as startServer, stop, waitLine, workspace }
  from './harness.mjs';

const INVITE_DIGITS = 2688;
const { tmp, shots: SHOTS } = workspace('quorlan-onboarding-');
const problems = [];
const windows = [];

const relayPort = await freePort();
const RELAY = `127.0.0.1:${relayPort}`;
const dirs = {};
for (const who of ['relay', 'alice', 'bob']) { dirs[who] = path.join(tmp, who); mkdirSync(dirs[who]); }
const relay = start(dirs.relay, ['relay', RELAY]);
await waitLine(relay, /stores opaque blobs/);

const startGui = (who) => startServer(dirs[who], { QUORLAN_PROFILE: who });

const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: ['--no-sandbox'] });

async function openWindow(who, url, viewport) {
  const context = await browser.newContext({ viewport });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(url).origin });
  await context.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) =>
      console.error(`CSP violation: ${e.violatedDirective} ${e.blockedURI}`));
  });
  const page = await context.newPage();
  const w = { who, page, viewport, dialogs: [], consent: null };
  windows.push(w);
  page.on('pageerror', (e) => problems.push(`${who}: script error: ${e.message}`));
  page.on('console', (m) => {
    const t = m.text();
    if (/Content.Security.Policy|CSP violation/i.test(t)) problems.push(`${who}: ${t}`);
    else if (m.type() === 'error' && !/^Failed to load resource|^WebSocket connection to .* failed/.test(t)) {
      problems.push(`${who}: console error: ${t}`);
    }
  });
  // Only a question the test expects is answered yes; any other dialog is declined.
  page.on('dialog', async (d) => {
    w.dialogs.push(`${d.type()}: ${d.message()}`);
    if (d.type() === 'confirm' && w.consent) await d.accept();
    else await d.dismiss();
  });
  await page.goto(url);
  await page.locator('#me-av', { hasText: '🔒' }).waitFor({ timeout: WAIT });
  return w;
}

const text = (page, sel) => page.locator(sel).innerText();
// Sends a line offline and waits until it is deposited; when the contact has no fresh key yet, the
// page asks in the thread first, and the answer is "Send now".
async function sendDeposited(w, message) {
  await w.page.fill('#msg', message);
  await w.page.press('#msg', 'Enter');
  const deposited = w.page.locator('#thread .bub.you[data-state="deposited"]', { hasText: message });
  const ask = w.page.locator('#thread .ask').getByRole('button', { name: 'Send now' });
  await deposited.or(ask).first().waitFor({ timeout: WAIT });
  if (await deposited.count() === 0) await ask.click();
  await deposited.waitFor({ timeout: WAIT });
}
const waitToast = (page, t) => page.locator('#toast.on', { hasText: t }).waitFor({ timeout: WAIT });
const row = (page, name) => page.locator('.row').filter({ has: page.locator('.nm span', { hasText: new RegExp(`^${name}$`) }) });

// The same screen at both window sizes, then back to the window's own size.
async function shots(w, name) {
  for (const [width, height] of [[440, 780], [1200, 800]]) {
    await w.page.setViewportSize({ width, height });
    await w.page.evaluate(() => Promise.all(document.getAnimations().map((a) => a.finished)));
    await w.page.screenshot({ path: path.join(SHOTS, `${name}-${width}x${height}.png`) });
  }
  await w.page.setViewportSize(w.viewport);
}

async function openInviteView(w) {
  const served = w.page.waitForResponse((r) => r.url().endsWith('/api/invite/pending'), { timeout: WAIT });
  await w.page.click('#fab');
  await w.page.click('#dlg-share');
  const reply = await (await served).json();
  await w.page.locator('#invite-status', { hasText: 'Ready to share. This invite works once.' }).waitFor({ timeout: WAIT });
  await w.page.click('#v-invite [data-home]');
  return reply.invite;
}

let failed = false;
try {
  const aliceGui = await startGui('alice');
  const bobGui = await startGui('bob');
  const alice = await openWindow('alice', aliceGui.handed, { width: 1200, height: 800 });
  const bob = await openWindow('bob', bobGui.handed, { width: 440, height: 780 });
  const bobId = (await (await api(bobGui, 'api/whoami')).json()).identity;

  // ---- Alice sets the relay in Settings ----
  await alice.page.click('#btn-settings');
  check(await alice.page.inputValue('#relay-input') === '' && await alice.page.isEnabled('#relay-input'),
    'without QUORLAN_RELAY the relay field is empty and can be edited');
  const deadPort = await freePort();
  await alice.page.fill('#relay-input', `127.0.0.1:${deadPort}`);
  await alice.page.click('#btn-relay-check');
  await alice.page.locator('#relay-out.bad', { hasText: '✗ the relay did not answer' }).waitFor({ timeout: WAIT });
  await alice.page.fill('#relay-input', 'no port here');
  await alice.page.click('#btn-relay-save');
  await alice.page.locator('#relay-out', { hasText: 'not saved: relay address must be host:port' }).waitFor({ timeout: WAIT });
  await alice.page.fill('#relay-input', RELAY);
  await alice.page.click('#btn-relay-save');
  await alice.page.locator('#relay-out.ok', { hasText: 'Saved. ✓ the relay answers.' }).waitFor({ timeout: WAIT });
  await shots(alice, 'settings-relay');
  const config = await (await api(aliceGui, 'api/config')).json();
  const settings = await (await api(aliceGui, 'api/settings')).json();
  check(config.relay === RELAY && settings.relay_from_env === false, 'the setting is the relay the server uses');
  await alice.page.click('#v-settings [data-home]');

  // ---- one pending invite, however often the invite view is opened ----
  const invites = [];
  const invitesFile = path.join(dirs.alice, 'quorlan-alice-invites.bin');
  const sizes = [];
  for (let i = 0; i < 3; i++) {
    invites.push(await openInviteView(alice));
    sizes.push(statSync(invitesFile).size);
  }
  check(invites.every((t) => t === invites[0]) && new RegExp(`^[0-9a-f]{${INVITE_DIGITS}}$`).test(invites[0]),
    'three visits show the same invite');
  check(sizes.every((n) => n === sizes[0]), 'three visits leave one pending invite in the file');
  const invite = invites[0];

  await alice.page.click('#fab');
  await alice.page.click('#dlg-share');
  await alice.page.locator('#invite-code', { hasText: invite }).waitFor({ timeout: WAIT });
  check(await text(alice.page, '#invite-relay') === `Relay: ${RELAY}`, 'the invite view names the relay');
  await shots(alice, 'invite-view');
  await alice.page.click('#btn-copy');
  await waitToast(alice.page, 'Invite copied');
  const shared = await alice.page.evaluate(() => navigator.clipboard.readText());
  check(shared.includes(`\nMy invite:\n${invite}\nRelay: ${RELAY}\n`), 'the shared message carries the invite and its relay');

  // ---- Bob types the invite in pieces: the name field waits for the full length ----
  await bob.page.click('#fab');
  const pieces = [shared.slice(0, shared.indexOf(invite) + 700)];
  for (let at = shared.indexOf(invite) + 700; at < shared.length; at += 500) pieces.push(shared.slice(at, at + 500));
  let typed = '';
  for (const p of pieces) {
    await bob.page.focus('#dlg-invite');
    await bob.page.keyboard.insertText(p);
    typed += p;
    const full = typed.includes(invite);
    const hidden = await bob.page.locator('#dlg-namerow').isHidden();
    const nameFocused = await bob.page.evaluate(() => document.activeElement && document.activeElement.id === 'dlg-name');
    if (!full) {
      check(hidden && !nameFocused, `${typed.length} characters typed: no name field yet`);
    } else {
      check(!hidden && nameFocused, 'at the full length the name field opens and takes the focus');
      break;
    }
  }
  // A cut-off invite says how much is missing.
  const cut = shared.replace(invite, invite.slice(0, INVITE_DIGITS - 100));
  await bob.page.fill('#dlg-invite', cut);
  check(await text(bob.page, '#dlg-out') === `that doesn't look like a full invite yet — 100 of ${INVITE_DIGITS} characters still missing…`,
    'a cut-off invite says how much is missing');
  check(await bob.page.locator('#dlg-namerow').isHidden(), 'a cut-off invite opens no name field');

  // ---- Bob pastes the whole message, takes the offered relay, names Alice, adds ----
  await bob.page.fill('#dlg-invite', '');
  await bob.page.focus('#dlg-invite');
  await bob.page.keyboard.insertText(shared);
  await bob.page.locator('#dlg-offer', { hasText: RELAY }).waitFor({ timeout: WAIT });
  await shots(bob, 'add-friend');
  await bob.page.click('#dlg-offer-use');
  await waitToast(bob.page, `Relay set to ${RELAY}`);
  check(await bob.page.locator('#dlg-offer').isHidden(), 'the offer goes once the relay is set');
  await bob.page.fill('#dlg-name', 'Alice');
  await bob.page.press('#dlg-name', 'Enter');
  await waitToast(bob.page, 'Alice added ✓');

  // ---- Alice's poll accepts; she names Bob from the offer ----
  await alice.page.locator('#act', { hasText: `${bobId} is now a contact` }).waitFor({ timeout: WAIT });
  await alice.page.click('#act-go');
  await alice.page.fill('#ren-name', 'Bob');
  await alice.page.press('#ren-name', 'Enter');
  await waitToast(alice.page, 'Renamed to Bob ✓');
  await row(alice.page, 'Bob').waitFor({ timeout: WAIT });
  check(await row(alice.page, bobId).count() === 0, 'the fingerprint name is gone from Alice\'s list');
  // Bob's row waits until his poll has seen the acceptance.
  await row(bob.page, 'Alice').locator('.pv', { hasNotText: 'waiting for Alice to accept' }).waitFor({ timeout: WAIT });

  // ---- a message each way ----
  await row(bob.page, 'Alice').click();
  await bob.page.locator('#chat-status', { hasText: 'offline' }).waitFor({ timeout: WAIT });
  await sendDeposited(bob, 'hi Alice, it is Bob');
  await row(alice.page, 'Bob').locator('.pv', { hasText: 'hi Alice, it is Bob' }).waitFor({ timeout: WAIT });
  await row(alice.page, 'Bob').click();
  await alice.page.locator('#chat-status', { hasText: 'offline' }).waitFor({ timeout: WAIT });
  // Bob's page gets the reply through its event stream alone: its polls are turned away.
  await bob.page.route('**/api/offline/poll', (r) => r.abort());
  await sendDeposited(alice, 'hello Bob');
  await bob.page.locator('#thread .bub.them', { hasText: 'hello Bob' }).waitFor({ timeout: WAIT });
  await bob.page.unroute('**/api/offline/poll');

  // ---- Alice renames and removes Bob from the chat header ----
  await alice.page.click('#btn-rename');
  await alice.page.fill('#ren-name', 'Bobby');
  await alice.page.click('#ren-save');
  await alice.page.locator('#chat-name', { hasText: 'Bobby' }).waitFor({ timeout: WAIT });
  await row(alice.page, 'Bobby').waitFor({ timeout: WAIT });
  const history = await (await api(aliceGui, 'api/history', { method: 'POST', body: 'Bobby' })).json();
  check(history.messages.map((m) => m.text).join('|') === 'hi Alice, it is Bob|hello Bob', 'the history moves with the name');
  alice.consent = true;
  await alice.page.click('#btn-remove');
  await row(alice.page, 'Bobby').waitFor({ state: 'detached', timeout: WAIT });
  check(alice.dialogs.some((d) => d.startsWith('confirm: Remove Bobby?')), 'removing asks first');
  const left = await (await api(aliceGui, 'api/contacts')).json();
  check(left.contacts.length === 0, 'the contact is gone from the profile');

  check(problems.length === 0, `no script error or policy violation${problems.length ? ': ' + problems.join(' | ') : ''}`);
  console.log(`screenshots in ${SHOTS}`);
} catch (e) {
  failed = true;
  console.error(e && e.stack ? e.stack : e);
  if (problems.length) console.error('problems seen: ' + problems.join(' | '));
  for (const w of windows) {
    const seen = await w.page.evaluate(() => ({
      out: document.querySelector('#dlg-out').textContent,
      relay: document.querySelector('#relay-out').textContent,
      rows: [...document.querySelectorAll('.row')].map((e) => e.textContent),
      thread: [...document.querySelectorAll('#thread > *')].map((e) => e.textContent),
      toast: document.querySelector('#toast').textContent,
    })).catch((err) => String(err));
    console.error(`${w.who} window: ${JSON.stringify(seen)}; dialogs: ${JSON.stringify(w.dialogs)}`);
  }
} finally {
  await browser.close().catch(() => {});
  for (const p of procs) await stop(p);
  rmSync(tmp, { recursive: true, force: true });
}

console.log(failed ? 'onboarding browser test: FAILED' : 'onboarding browser test: ok');
process.exit(failed ? 1 : 0);
