// The web page in a real browser: headless chromium, driven by playwright-core, against two real
// `quorlan-demo gui` servers (profiles alice and bob, each in its own working directory) and a
// real relay, all on loopback. Alice's window is 1200×800 (two panes), Bob's 440×780 (one view at a
// time).
//
//   node page_test.mjs            (the environment as in harness.mjs)
import { mkdirSync, readFileSync, rmSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { AXE, WAIT, api, check, chromium, freePort, procs, run, start, startGui as startServer, stop, waitLine, workspace }
  from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const XSS_NAME = '<img src=x onerror=alert(1)>';
const ASSETS = path.join(here, '../../assets');
const { tmp, shots: SHOTS } = workspace('quorlan-page-');
const problems = []; // script errors and policy violations seen in any page
const windows = [];

// ---- the world: one relay, two GUI servers ----
const relayPort = await freePort();
const RELAY = `127.0.0.1:${relayPort}`;
const dirs = {};
for (const who of ['relay', 'alice', 'bob', 'carol']) { dirs[who] = path.join(tmp, who); mkdirSync(dirs[who]); }
const relay = start(dirs.relay, ['relay', RELAY]);
await waitLine(relay, /stores opaque blobs/);

const startGui = (who, port = 0) => startServer(dirs[who], { QUORLAN_PROFILE: who, QUORLAN_RELAY: RELAY }, port);

const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: ['--no-sandbox'] });

async function openWindow(who, url, viewport) {
  const context = await browser.newContext({ viewport });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(url).origin });
  // Reports every policy violation to the console, where it is caught below.
  await context.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) =>
      console.error(`CSP violation: ${e.violatedDirective} ${e.blockedURI}`));
  });
  const page = await context.newPage();
  const w = { who, page, context, dialogs: [] };
  windows.push(w);
  page.on('pageerror', (e) => problems.push(`${who}: script error: ${e.message}`));
  page.on('console', (m) => {
    const t = m.text();
    if (/Content.Security.Policy|CSP violation/i.test(t)) problems.push(`${who}: ${t}`);
    else if (m.type() === 'error' && !/^Failed to load resource|^WebSocket connection to .* failed/.test(t)) {
      problems.push(`${who}: console error: ${t}`);
    }
  });
  // The page asks its questions itself: any browser dialog is a fault.
  page.on('dialog', async (d) => {
    w.dialogs.push(`${d.type()}: ${d.message()}`);
    await d.dismiss();
  });
  await page.goto(url);
  await page.locator('#me-av', { hasText: '🔒' }).waitFor({ timeout: WAIT });
  return w;
}

const text = (page, sel) => page.locator(sel).innerText();
const waitToast = (page, t) => page.locator('#toast.on', { hasText: t }).waitFor({ timeout: WAIT });
const row = (page, name) => page.locator('.row').filter({ has: page.locator('.nm', { hasText: name }) });
const onScreen = (page, sel) => page.evaluate((s) => {
  const r = document.querySelector(s).getBoundingClientRect();
  return r.right > 1 && r.left < window.innerWidth - 1 && r.width > 0 && getComputedStyle(document.querySelector(s)).display !== 'none';
}, sel);
// Waits until the view's slide has settled at `left` (px from the window's left edge).
const settledAt = (page, sel, left) => page.waitForFunction(([s, x]) =>
  Math.abs(document.querySelector(s).getBoundingClientRect().left - x) < 1, [sel, left], { timeout: WAIT });

// axe-core over what the window shows once its views have stopped moving: no violation at all.
async function noViolations(w, what) {
  await w.page.evaluate(() => Promise.all(document.getAnimations().map((a) => a.finished)));
  if (!(await w.page.evaluate(() => typeof window.axe === 'object'))) await w.page.evaluate(AXE);
  const found = await w.page.evaluate(async () => (await window.axe.run(document)).violations
    .map((v) => `${v.id}: ${v.nodes.slice(0, 3).map((n) => n.target.join(' ')).join(', ')}`));
  check(found.length === 0, `${w.who}: axe finds no violation in ${what}${found.length ? ': ' + found.join(' | ') : ''}`);
}

// Presses Tab until the focused element matches `sel`; focus must never land in a view out of sight.
async function tabTo(page, sel, key = 'Tab') {
  for (let i = 0; i < 40; i++) {
    await page.keyboard.press(key);
    const at = await page.evaluate((s) => {
      const a = document.activeElement;
      const view = a && a.closest('.view');
      const hidden = !!view && !view.classList.contains('on') && !(view.id === 'v-contacts' && innerWidth >= 860);
      return { hit: !!a && a.matches(s), hidden: hidden, what: a ? a.outerHTML.slice(0, 80) : '' };
    }, sel);
    if (at.hidden) throw new Error(`Tab reached a hidden view: ${at.what}`);
    if (at.hit) return;
  }
  throw new Error(`Tab never reached ${sel}`);
}

async function createInvite(w) {
  // The invite view shows the pending invite, made on the first visit.
  const created = w.page.waitForResponse((r) => /\/api\/invite\/(create|pending)$/.test(r.url()), { timeout: WAIT });
  await w.page.click('#fab');
  await w.page.click('#dlg-share');
  const reply = await (await created).json();
  await w.page.locator('#invite-status', { hasText: 'Ready to share. This invite works once.' }).waitFor({ timeout: WAIT });
  return reply.invite;
}

async function openChat(w, name) {
  await row(w.page, name).click();
  await w.page.locator('#chat-name', { hasText: name }).waitFor({ timeout: WAIT });
}

const OFFLINE_STATUS = 'offline — delivered when they\u2019re online';
const LIVE_STATUS = 'live, end-to-end encrypted';
// An own message and the state its line shows.
const own = (page, message, state) => page.locator(`#thread .bub.you[data-state="${state}"]`, { hasText: message });

async function sendText(w, message) {
  await w.page.fill('#msg', message);
  await w.page.press('#msg', 'Enter');
}

let failed = false;
try {
  // The page and icon are the files under demo/assets/, byte for byte.
  const aliceGui = await startGui('alice');
  const bobGui = await startGui('bob');
  for (const [route, file] of [['', 'index.html'], ['favicon.svg', 'favicon.svg']]) {
    const served = Buffer.from(await (await fetch(aliceGui.url + route)).arrayBuffer());
    check(served.equals(readFileSync(path.join(ASSETS, file))), `/${route} serves ${file} unchanged`);
  }

  check((await fetch(aliceGui.url + 'api/whoami')).status === 403, 'the API refuses a request without the secret');
  const alice = await openWindow('alice', aliceGui.handed, { width: 1200, height: 800 });
  const bob = await openWindow('bob', bobGui.handed, { width: 440, height: 780 });
  check(alice.page.url() === aliceGui.url && bob.page.url() === bobGui.url,
    'the page takes the secret out of the address it shows');
  alice.gui = aliceGui;
  bob.gui = bobGui;
  for (const w of [alice, bob]) {
    await w.page.locator('#empty', { hasText: 'No chats yet' }).waitFor({ timeout: WAIT });
    await w.page.screenshot({ path: path.join(SHOTS, `empty-${w === alice ? '1200x800' : '440x780'}.png`) });
    await noViolations(w, 'the empty list');
    await w.page.click('#btn-settings');
    await noViolations(w, 'settings');
    await w.page.click('#v-settings [data-home]');
  }
  const bobId = (await (await api(bob.gui, 'api/whoami')).json()).identity;
  check(await text(bob.page, '#my-id') === bobId, 'settings show the own security ID');

  // ---- adding each other by invite ----
  // a route that exists answers a GET with 405, one that does not with 404
  const inviteServed = (await api(alice.gui, 'api/invite/create')).status !== 404;
  let bobAtAlice; // the name under which Alice's profile pins Bob
  if (inviteServed) {
    const invite = await createInvite(alice);
    check(/^[0-9a-f]{2688}$/.test(invite), 'the invite view created an invite');
    await noViolations(alice, 'the invite view');
    await alice.page.click('#btn-copy');
    await waitToast(alice.page, 'Invite copied');
    const copied = await alice.page.evaluate(() => navigator.clipboard.readText());
    check(copied.includes(`\nMy invite:\n${invite}\n`), 'Copy invite puts the invite text on the clipboard');

    await bob.page.click('#fab');
    await noViolations(bob, 'the add-friend dialog');
    // pasted in pieces over several lines: white space does not count
    await bob.page.fill('#dlg-invite', invite.slice(0, 62) + '\n' + ' ');
    check(await bob.page.locator('#dlg-namerow').isHidden(), '62 digits are not an invite yet');
    check(await text(bob.page, '#dlg-out') === 'that doesn\'t look like a full invite yet…', 'the half-invite hint');
    await bob.page.fill('#dlg-invite', invite.slice(0, 1000) + '\n  ' + invite.slice(1000));
    await bob.page.locator('#dlg-namerow').waitFor({ state: 'visible', timeout: WAIT });
    await bob.page.fill('#dlg-name', XSS_NAME);
    await bob.page.press('#dlg-name', 'Enter');
    await waitToast(bob.page, `${XSS_NAME} added ✓`);
    check(await bob.page.locator('#dlg').isHidden(), 'the dialog closes after adding');
    await row(alice.page, bobId).waitFor({ timeout: WAIT });
    bobAtAlice = bobId;
  } else {
    console.log('NOTE: /api/invite/* not served by this build: the contacts are added with the invite commands');
    const out = run(dirs.alice, ['invite-create'], { QUORLAN_PROFILE: 'alice' }).out;
    const invite = out.match(/^[0-9a-f]{2688}$/m)[0];
    check(run(dirs.bob, ['invite-request', RELAY, invite, XSS_NAME], { QUORLAN_PROFILE: 'bob' }).code === 0, 'invite-request');
    check(run(dirs.alice, ['invite-accept', RELAY], { QUORLAN_PROFILE: 'alice' }).code === 0, 'invite-accept');
    bobAtAlice = bobId;
    await alice.page.reload();
    await bob.page.reload();
  }
  await row(alice.page, bobAtAlice).waitFor({ timeout: WAIT });
  await row(bob.page, XSS_NAME).waitFor({ timeout: WAIT });

  // ---- a name made of markup stays text ----
  check(await bob.page.locator('#list img').count() === 0, 'no element is made from the contact name in the list');
  check((await bob.page.locator('.row .nm').first().textContent()).includes(XSS_NAME), 'the name shows literally in the list');

  // Each side publishes prekeys for the other on its next poll: wait for one of each that starts
  // after the contact exists (Bob's send below needs Alice's, Alice's later send needs Bob's).
  const pollStarted = (w) => w.page.waitForRequest((r) => r.url().endsWith('/api/offline/poll'), { timeout: WAIT })
    .then((r) => r.response());
  const firstPolls = await Promise.all([pollStarted(alice), pollStarted(bob)]);
  check(firstPolls.every((r) => r && r.status() === 200), 'both sides polled after adding each other');

  await openChat(bob, XSS_NAME);
  check(await bob.page.locator('#thread img, #v-chat header img').count() === 0, 'no element is made from the name in the chat');
  check(await text(bob.page, '#chat-name') === XSS_NAME, 'the name shows literally in the chat header');
  check((await text(bob.page, '#thread .note >> nth=0')) === 'Connecting directly — your IP address is visible to this contact.',
    'the connection note tells that the connection is direct');
  check(await bob.page.locator('#thread .note').count() === 1, 'opening a chat adds no other note; its state is in the header');
  // one view at a time in a narrow window
  await settledAt(bob.page, '#v-chat', 0);
  await settledAt(bob.page, '#v-contacts', 440);
  check(!(await onScreen(bob.page, '#v-contacts')), '440×780: the list slides away while a chat is open');
  check(await bob.page.locator('#chat-back').isVisible(), '440×780: the chat has a back arrow');
  await bob.page.locator('#chat-status', { hasText: OFFLINE_STATUS }).waitFor({ timeout: WAIT });
  await sendText(bob, 'hello from bob <b>not bold</b>');
  await own(bob.page, 'hello from bob', 'deposited').waitFor({ timeout: WAIT });
  check(/^\d\d?:\d\d.* · delivered when they\u2019re online$/.test(await text(bob.page, '#thread .bub.you .meta')),
    'an own message shows its time and that it waits at the relay');
  check(await text(bob.page, '#thread .day') === 'Today', 'the day is shown above the first message');
  check(await bob.page.locator('#thread .note').count() === 1, 'an offline send adds no note');
  check(await bob.page.locator('#thread b').count() === 0, 'a sent message is text, not markup');
  await bob.page.screenshot({ path: path.join(SHOTS, 'chat-440x780.png') });
  await noViolations(bob, 'an offline chat');
  await bob.page.click('#btn-attach');
  await waitToast(bob.page, 'Photos and videos need a live chat');
  check(await bob.page.locator('#thread .bub').count() === 1, 'offline, the attach button explains and sends nothing');
  await bob.page.click('#chat-back');
  await settledAt(bob.page, '#v-contacts', 0);
  await settledAt(bob.page, '#v-chat', 440);
  check(!(await onScreen(bob.page, '#v-chat')), '440×780: back shows the list alone');
  check((await text(bob.page, '.row .pv')) === 'You: hello from bob <b>not bold</b>', 'the list previews the last message sent');
  await bob.page.screenshot({ path: path.join(SHOTS, 'contacts-440x780.png') });
  await noViolations(bob, 'the contact list');

  // Alice receives it on a poll; the chat in the two-pane window shows it.
  await alice.page.locator('.row .pv', { hasText: 'hello from bob <b>not bold</b>' }).waitFor({ timeout: WAIT });
  await openChat(alice, bobAtAlice);
  await alice.page.locator('#thread .bub.them', { hasText: 'hello from bob <b>not bold</b>' }).waitFor({ timeout: WAIT });
  await settledAt(alice.page, '#v-chat', 360);
  check(await onScreen(alice.page, '#v-contacts'), '1200×800: the list stays beside the open chat');
  check(!(await alice.page.locator('#chat-back').isVisible()), '1200×800: the chat has no back arrow');

  // ---- verification: the identity code needs no live session and is the same on both sides ----
  await alice.page.click('#btn-verify');
  await alice.page.locator('#verify-code').filter({ hasNotText: '…' }).waitFor({ timeout: WAIT });
  const aliceCode = await text(alice.page, '#verify-code');
  const groups = await alice.page.$$eval('#verify-code .grp', (gs) => gs.map((g) => {
    const r = g.getClientRects();
    return { emoji: [...g.textContent.replace(/\s/g, '')].length, lines: r.length };
  }));
  check(groups.length === 4 && groups.every((g) => g.emoji === 4 && g.lines === 1), 'the identity code shows as four unbroken groups of four');
  await noViolations(alice, 'the verify view');
  const bobReply = await (await api(bob.gui, 'api/code', { method: 'POST', body: XSS_NAME })).json();
  const bobCode = bobReply.code;
  check(aliceCode.replace(/\s+/g, ' ') === bobCode.replace(/\s+/g, ' ') && [...aliceCode.replace(/\s/g, '')].length >= 16,
    'the verify view shows the identity code both sides compute');
  // Legible without an emoji font too: the same code in four groups of hex digits.
  const hexGroups = await alice.page.$$eval('#verify-hex .grp', (gs) => gs.map((g) => g.textContent));
  check(hexGroups.length === 4 && hexGroups.join(' ') === bobReply.hex && /^[0-9a-f]{4}( [0-9a-f]{4}){3}$/.test(bobReply.hex),
    'the verify view shows the identity code in hex digits as well');
  for (const [w, h] of [[1200, 800], [440, 780]]) {
    await alice.page.setViewportSize({ width: w, height: h });
    await alice.page.screenshot({ path: path.join(SHOTS, `verify-${w}x${h}.png`) });
  }
  await alice.page.setViewportSize({ width: 1200, height: 800 });
  await alice.page.click('#btn-mark');
  await waitToast(alice.page, 'Marked verified ✓');
  await row(alice.page, bobAtAlice).locator('.badge', { hasText: 'verified' }).waitFor({ timeout: WAIT });
  await settledAt(alice.page, '#v-chat', 360);
  console.log('ok - marking verified returns to the chat');

  // ---- live chat, where the bridge dials by identity ----
  const canPublish = !/unknown command/i.test(run(dirs.bob, ['dir-publish'], { QUORLAN_PROFILE: 'bob' }).err);
  if (canPublish) {
    const port = await freePort();
    // Bob's side of the live chat: his bridge listens; he publishes that address to Alice.
    await bob.page.evaluate((p) => new Promise((resolve, reject) => {
      window.__frames = [];
      const ws = new WebSocket(`ws://${location.host}/ws?secret=${sessionStorage.getItem('qo_secret')}`);
      window.__ws = ws;
      ws.onmessage = (e) => { window.__frames.push(e.data); if (e.data.startsWith('sys\nlistening')) resolve(); };
      ws.onopen = () => ws.send(`listen 127.0.0.1:${p}`);
      ws.onerror = () => reject(new Error('socket failed'));
    }), port);
    const pub = run(dirs.bob, ['dir-publish', RELAY, 'x'.repeat(56) + '.onion', `127.0.0.1:${port}`], { QUORLAN_PROFILE: 'bob' });
    check(pub.code === 0, `dir-publish: ${pub.out}${pub.err}`);
    await alice.page.click('#chat-back').catch(() => {});
    await openChat(alice, bobAtAlice);
    await alice.page.locator('#chat-status', { hasText: LIVE_STATUS }).waitFor({ timeout: WAIT });
    check(!(await alice.page.locator('#thread').innerText()).match(/safety emoji|identity code|connecting to|resolv/),
      'the thread holds no connection steps or codes');
    await sendText(alice, 'live hello');
    await bob.page.waitForFunction(() => window.__frames.includes('peer\nlive hello'), null, { timeout: WAIT });
    await own(alice.page, 'live hello', 'live').waitFor({ timeout: WAIT });
    await bob.page.evaluate(() => window.__ws.send('live reply'));
    await alice.page.locator('#thread .bub.them', { hasText: 'live reply' }).waitFor({ timeout: WAIT });
    await alice.page.screenshot({ path: path.join(SHOTS, 'chat-live-1200x800.png') });
    await noViolations(alice, 'a live chat');
    // The peer leaves: the header says so at once and the next line goes by the relay.
    await bob.page.evaluate(() => window.__ws.close());
    await alice.page.locator('#chat-status', { hasText: OFFLINE_STATUS }).waitFor({ timeout: WAIT });
    check(await alice.page.getAttribute('#msg', 'placeholder') === 'Message (sent when they\u2019re online)',
      'a chat whose peer left takes lines for later');
    await sendText(alice, 'after you left');
    await own(alice.page, 'after you left', 'deposited').waitFor({ timeout: WAIT });
    // Bob is not in that chat: the line is counted on his row until he opens it.
    await row(bob.page, XSS_NAME).locator('.unread', { hasText: '1' }).waitFor({ timeout: WAIT });
    await alice.page.click('#btn-verify');
    check(/\p{Extended_Pictographic}/u.test(await text(alice.page, '#verify-emoji')), 'a live chat shows its safety emoji');
    await alice.page.click('#v-verify [data-home]');
    console.log('ok - live chat over the bridge');

    // The live lines belong to Bob's conversation: reopened, his thread shows them, and no contact
    // was added for the address.
    const before = (await (await api(alice.gui, 'api/contacts')).json()).contacts.map((c) => c.name);
    await openChat(alice, bobAtAlice);
    await alice.page.locator('#thread .bub.you', { hasText: 'live hello' }).waitFor({ timeout: WAIT });
    await alice.page.locator('#thread .bub.them', { hasText: 'live reply' }).waitFor({ timeout: WAIT });
    const after = (await (await api(alice.gui, 'api/contacts')).json()).contacts.map((c) => c.name);
    check(JSON.stringify(after) === JSON.stringify(before) && after.includes(bobAtAlice),
      'the live chat is kept in the contact\'s thread, no contact is added');

    // Someone else answers at the address Bob publishes: the page shows Bob as not reachable and
    // offers offline sending; the one who answered gets no line.
    dirs.mallory = path.join(tmp, 'mallory');
    mkdirSync(dirs.mallory);
    const takenPort = await freePort();
    const mallory = start(dirs.mallory, ['listen', `127.0.0.1:${takenPort}`], { QUORLAN_PROFILE: 'mallory' });
    await waitLine(mallory, /^listening on /);
    const taken = run(dirs.bob, ['dir-publish', RELAY, 'x'.repeat(56) + '.onion', `127.0.0.1:${takenPort}`], { QUORLAN_PROFILE: 'bob' });
    check(taken.code === 0, `dir-publish: ${taken.out}${taken.err}`);
    await openChat(alice, bobAtAlice);
    await alice.page.locator('#thread .note.warn', { hasText: `Someone other than ${bobAtAlice} answered at their address` })
      .waitFor({ timeout: WAIT });
    await alice.page.locator('#chat-status', { hasText: OFFLINE_STATUS }).waitFor({ timeout: WAIT });
    await waitLine(mallory, /^--- waiting for the next peer/);
    check(!mallory.lines.some((l) => l.startsWith('peer> ')), 'the one who answered gets no line');
    await stop(mallory);
  } else {
    console.log('NOTE: live chat not tested: this build has no directory publishing or its bridge does not dial');
  }

  // ---- Bob's server goes away: his page says so; Alice falls back to offline sending; Bob gets
  // it on his next poll once his server is back at the same address ----
  const bobPort = new URL(bob.gui.url).port;
  await stop(bob.gui.proc);
  await bob.page.locator('#banners .banner', { hasText: 'quorlan is not running' }).waitFor({ timeout: WAIT });
  await bob.page.screenshot({ path: path.join(SHOTS, 'not-running-440x780.png') });
  await openChat(alice, bobAtAlice);
  await alice.page.locator('#chat-status', { hasText: OFFLINE_STATUS }).waitFor({ timeout: WAIT });
  check(await alice.page.getAttribute('#msg', 'placeholder') === 'Message (sent when they\u2019re online)', 'the offline placeholder');
  await sendText(alice, 'while you were away');
  await own(alice.page, 'while you were away', 'deposited').waitFor({ timeout: WAIT });

  // Back at the same address, the server has a secret of its own start: the old tab says it is
  // left over, and the address the new start hands out works.
  bob.gui = await startGui('bob', bobPort);
  await bob.page.locator('#banners .banner', { hasText: 'quorlan was restarted' }).waitFor({ timeout: WAIT });
  await bob.page.goto(bob.gui.handed);
  await bob.page.locator('#banners .banner').waitFor({ state: 'detached', timeout: WAIT });
  await bob.page.locator('.row .pv', { hasText: 'while you were away' }).waitFor({ timeout: WAIT });
  const unread = row(bob.page, XSS_NAME).locator('.unread');
  await unread.waitFor({ timeout: WAIT });
  check(Number(await unread.innerText()) >= 1, 'lines that came while the chat was closed are counted on its row');
  // keyboard only: from the list into the chat, a line, back, the dialog and out with Escape
  await bob.page.evaluate(() => document.activeElement && document.activeElement.blur());
  await tabTo(bob.page, '.rowbtn');
  await bob.page.keyboard.press('Enter');
  await bob.page.locator('#chat-name', { hasText: XSS_NAME }).waitFor({ timeout: WAIT });
  await bob.page.locator('#thread .bub.them', { hasText: 'while you were away' }).waitFor({ timeout: WAIT });
  await bob.page.locator('#chat-status', { hasText: OFFLINE_STATUS }).waitFor({ timeout: WAIT });
  await tabTo(bob.page, '#msg');
  await bob.page.keyboard.type('typed by keyboard');
  await bob.page.keyboard.press('Enter');
  // Alice's keys may have run out meanwhile: then the question has the focus, and Enter answers it
  const typed = own(bob.page, 'typed by keyboard', 'deposited');
  await typed.or(bob.page.locator('#thread .ask')).waitFor({ timeout: WAIT });
  if (await bob.page.locator('#thread .ask').count() > 0) await bob.page.keyboard.press('Enter');
  await typed.waitFor({ timeout: WAIT });
  await tabTo(bob.page, '#chat-back', 'Shift+Tab');
  await bob.page.keyboard.press('Enter');
  await settledAt(bob.page, '#v-contacts', 0);
  check(await row(bob.page, XSS_NAME).locator('.unread').count() === 0, 'opening the chat clears its count');
  await tabTo(bob.page, '#fab');
  await bob.page.keyboard.press('Enter');
  await bob.page.locator('#dlg').waitFor({ state: 'visible', timeout: WAIT });
  for (let i = 0; i < 6; i++) await bob.page.keyboard.press('Tab');
  check(await bob.page.evaluate(() => document.getElementById('dlg').contains(document.activeElement)), 'Tab stays inside the dialog');
  await bob.page.keyboard.press('Escape');
  await bob.page.locator('#dlg').waitFor({ state: 'hidden', timeout: WAIT });
  check(await bob.page.evaluate(() => document.activeElement.id === 'fab'), 'Escape closes the dialog and focus returns to ＋');
  console.log('ok - keyboard only');

  // ---- a contact without prekeys: the question, asked once in the thread ----
  const invite2 = inviteServed ? await createInvite(alice)
    : run(dirs.alice, ['invite-create'], { QUORLAN_PROFILE: 'alice' }).out.match(/^[0-9a-f]{2688}$/m)[0];
  check(run(dirs.carol, ['invite-request', RELAY, invite2, 'alice'], { QUORLAN_PROFILE: 'carol' }).code === 0, 'carol requests by invite');
  if (!inviteServed) run(dirs.alice, ['invite-accept', RELAY], { QUORLAN_PROFILE: 'alice' });
  const carolId = run(dirs.carol, ['whoami'], { QUORLAN_PROFILE: 'carol' }).out.match(/[0-9a-f]{4} [0-9a-f]{4} [0-9a-f]{4} [0-9a-f]{4}/)[0];
  if (inviteServed) await alice.page.click('#v-invite [data-home]');
  await row(alice.page, carolId).waitFor({ timeout: WAIT });
  await openChat(alice, carolId);
  await alice.page.locator('#chat-status', { hasText: OFFLINE_STATUS }).waitFor({ timeout: WAIT });
  // asked in the thread, in plain words; "Wait" keeps the line unsent, and is remembered
  await sendText(alice, 'needs consent');
  const ask = alice.page.locator('#thread .ask');
  await ask.waitFor({ timeout: WAIT });
  check((await ask.innerText()).includes(`only ${carolId} can read it. Send it now anyway?`), 'the question, in the thread');
  await noViolations(alice, 'the question');
  await ask.getByRole('button', { name: 'Wait' }).click();
  await own(alice.page, 'needs consent', 'failed').waitFor({ timeout: WAIT });
  await sendText(alice, 'still waiting');
  await own(alice.page, 'still waiting', 'failed').waitFor({ timeout: WAIT });
  check(await ask.count() === 0, 'the answer is remembered: no second question');
  // Retry asks again; "Send now" sends, and the next line goes without asking
  await own(alice.page, 'needs consent', 'failed').getByRole('button', { name: 'Retry' }).click();
  await ask.getByRole('button', { name: 'Send now' }).click();
  await own(alice.page, 'needs consent', 'deposited').waitFor({ timeout: WAIT });
  await sendText(alice, 'no question twice');
  await own(alice.page, 'no question twice', 'deposited').waitFor({ timeout: WAIT });
  check(await ask.count() === 0 && alice.dialogs.length === 0, 'asked once, and never in a browser dialog');
  await alice.page.screenshot({ path: path.join(SHOTS, 'chat-states-1200x800.png') });
  const polled = run(dirs.carol, ['offline-poll', RELAY], { QUORLAN_PROFILE: 'carol' });
  check(polled.out.includes('needs consent') && polled.out.includes('no question twice') && !polled.out.includes('still waiting'),
    `the agreed messages arrive, the declined one does not: ${polled.out.trim()}`);

  // ---- screenshots of the contact list and an open chat in the wide window ----
  await openChat(alice, bobAtAlice);
  await alice.page.locator('#thread .bub.you', { hasText: 'while you were away' }).waitFor({ timeout: WAIT });
  await settledAt(alice.page, '#v-chat', 360);
  await alice.page.locator('#chat-status', { hasText: OFFLINE_STATUS }).waitFor({ timeout: WAIT });
  await alice.page.screenshot({ path: path.join(SHOTS, 'chat-1200x800.png') });
  await alice.page.click('#btn-settings');
  await alice.page.locator('#my-id').waitFor({ timeout: WAIT });
  await alice.page.click('#v-settings [data-home]');
  await settledAt(alice.page, '#v-settings', 360 + 1200);
  check(await onScreen(alice.page, '#placeholder'), '1200×800: the empty right pane shows the placeholder');
  await alice.page.screenshot({ path: path.join(SHOTS, 'contacts-1200x800.png') });
  await noViolations(alice, 'the contact list');
  // the relay stops answering: a banner names it, and goes once the relay is back
  await stop(relay);
  await alice.page.locator('#banners .banner', { hasText: `The relay at ${RELAY} is not answering` }).waitFor({ timeout: WAIT });
  await noViolations(alice, 'the relay banner');
  const relayAgain = start(dirs.relay, ['relay', RELAY]);
  await waitLine(relayAgain, /stores opaque blobs/);
  await alice.page.locator('#banners .banner').waitFor({ state: 'detached', timeout: WAIT });

  check(bob.dialogs.length === 0, 'no dialog opened in the window with the markup name');
  check(problems.length === 0, `no script error or policy violation in any page${problems.length ? ': ' + problems.join(' | ') : ''}`);
  console.log(`screenshots in ${SHOTS}`);
} catch (e) {
  failed = true;
  console.error(e && e.stack ? e.stack : e);
  if (problems.length) console.error('problems seen: ' + problems.join(' | '));
  for (const w of windows) {
    const seen = await w.page.evaluate(() => ({
      status: document.querySelector('#chat-status').textContent,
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

async function waitFor(pred) {
  const deadline = Date.now() + WAIT;
  while (!pred()) {
    if (Date.now() > deadline) throw new Error('condition not met in time');
    await new Promise((r) => setTimeout(r, 50));
  }
}

console.log(failed ? 'page browser test: FAILED' : 'page browser test: ok');
process.exit(failed ? 1 : 0);
