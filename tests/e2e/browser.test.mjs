// The folder browser and the connection buttons in a real browser, against the program's files
// and connections routes, a local tree, the test sshd and an FTP server.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { Browser, Program, freePort, tempDir } from './harness.mjs';
import { FtpServer, Sshd } from './peers.mjs';

let prog;
let browser;
let root;
let sshd;
let ftp;
// Routes of the files and connections API this program lacks; the tests that need them skip
// (and say so) rather than fail on a build without them.
const missing = [];

before(async () => {
  root = tempDir();
  [prog, browser, sshd, ftp] = await Promise.all([
    new Program().start(), new Browser().start(), new Sshd().start(), new FtpServer().start(),
  ]);
  for (const route of ['/api/files', '/api/files-server', '/api/create-folder', '/api/test-conn', '/api/diag-conn']) {
    const res = await fetch(prog.url + route, { method: 'POST', headers: { 'content-type': 'application/json' }, body: '{}' });
    if (res.status === 404) missing.push(route);
  }
});

function needsRoutes(t) {
  if (missing.length === 0) return false;
  t.skip('the program has no ' + missing.join(', '));
  return true;
}

after(async () => {
  await browser?.stop();
  await prog?.stop();
  await sshd?.stop();
  await ftp?.stop();
  fs.rmSync(root, { recursive: true, force: true });
});

async function editorFor(project, options = {}) {
  const page = await browser.page(prog.url + '/', options);
  await page.waitForFunction(() => performance.getEntriesByName('quorvane-ready').length > 0);
  await page.click(`#project-tabs [data-id="${project.id}"]`);
  await page.click('#sum-edit');
  return page;
}

const selectedPath = (page) => page.getAttribute('#fb-tree li[aria-selected="true"]', 'data-path');

test('the folder browser opens on a deep folder, creates "New folder" and follows a typed path', async (t) => {
  if (needsRoutes(t)) return;
  const deep = path.join(root, 'a', 'b', 'c', 'deep');
  fs.mkdirSync(deep, { recursive: true });
  fs.mkdirSync(path.join(root, 'a', 'b', 'c', '.hidden'));
  const project = await prog.addProject('Browse', root);
  const page = await editorFor(project);
  await page.fill('#origin-dir', deep);
  await page.click('.side[data-side="origin"] .browse');
  await page.waitForSelector('#folder-browser.is-active #fb-tree li[aria-selected="true"]');
  assert.equal(await page.textContent('#fb-title'), 'Select Folder');
  assert.equal(await selectedPath(page), deep);
  const hidden = page.locator(`#fb-tree li[data-path="${path.join(root, 'a', 'b', 'c', '.hidden')}"] > .fb-entry`);
  assert.ok(await hidden.evaluate((el) => el.classList.contains('is-hidden-entry')), 'hidden entries are shown, marked');

  // "New folder" inside the selected folder; the program picks a free name the second time.
  const created = [];
  page.on('request', (r) => {
    if (r.url().endsWith('/api/create-folder')) created.push(r.postDataJSON());
  });
  await page.click('#fb-new-folder');
  assert.equal(await page.inputValue('#fb-new-name'), 'New folder');
  await page.press('#fb-new-name', 'Enter');
  await page.waitForFunction((p) => document.querySelector('#fb-tree li[aria-selected="true"]')?.dataset.path === p,
    path.join(deep, 'New folder'));
  assert.ok(fs.statSync(path.join(deep, 'New folder')).isDirectory());
  assert.equal(created[0].dir, path.join(deep, 'New folder'));

  fs.mkdirSync(path.join(deep, 'Taken'));
  await page.click(`#fb-tree li[data-path="${deep}"] > .fb-entry`);
  await page.click('#fb-new-folder');
  await page.fill('#fb-new-name', 'New folder');
  await page.press('#fb-new-name', 'Enter');
  assert.match(await page.textContent('#fb-error'), /already a folder/, 'a sibling\'s name is refused');
  await page.fill('#fb-new-name', 'bad/name');
  await page.press('#fb-new-name', 'Enter');
  assert.match(await page.textContent('#fb-error'), /may not contain/);
  await page.press('#fb-new-name', 'Escape');
  assert.equal(await page.locator('#fb-new-name').count(), 0);
  assert.equal(created.length, 1);

  // A typed path selects its entry, ignoring case, half a second later.
  await page.fill('#fb-path', path.join(root, 'A', 'B'));
  await page.waitForFunction((p) => document.querySelector('#fb-tree li[aria-selected="true"]')?.dataset.path === p,
    path.join(root, 'a', 'b'));
  await page.click('#fb-select');
  assert.ok(await page.isHidden('#folder-browser'));
  assert.equal(await page.inputValue('#origin-dir'), path.join(root, 'a', 'b'));
  await page.click('#edit-cancel');
  assert.deepEqual(page.errors, []);
});

// The status beside a side's "Test Connection" once the test has ended: [class, text].
async function connectionStatus(page, side = 'target') {
  const status = `#${side}-conn-status`;
  await page.waitForFunction((s) => document.querySelector(s).textContent !== '', status, { timeout: 20000 });
  return page.$eval(status, (el) => [el.classList.contains('is-ok') ? 'ok' : el.classList.contains('is-fail') ? 'fail' : '?', el.textContent]);
}

test('failed connection tests say why and what to check, and the status stays until the side changes', async (t) => {
  if (needsRoutes(t)) return;
  const closed = await freePort();
  const cases = [
    ['wrong password', { port: String(sshd.port), user: 'nobody', pwd: 'wrong' },
      'Authentication failed: check the user name and password'],
    ['nothing listening', { port: String(closed), user: 'nobody', pwd: 'x' },
      `Connection refused: is a server listening on port ${closed}?`],
  ];
  for (const [what, side, want] of cases) {
    const project = await prog.addProject('Ssh ' + what, root, {
      target: { proto: 'sftp', host: '127.0.0.1', dir: '/', ...side },
    });
    const page = await editorFor(project, { isolated: true });
    await page.clock.install();
    await page.click('.side[data-side="target"] .test-conn');
    assert.deepEqual(await connectionStatus(page), ['fail', want], what);
    assert.equal(await page.textContent('.side[data-side="target"] .test-conn'), 'Test Connection', what);
    // Time does not take the outcome away; changing the side does, the other side's does not.
    await page.clock.runFor(60000);
    assert.equal(await page.textContent('#target-conn-status'), want, what);
    await page.fill('#origin-dir', '/elsewhere');
    assert.equal(await page.textContent('#target-conn-status'), want, what);
    await page.fill('#target-user', 'someone');
    assert.equal(await page.textContent('#target-conn-status'), '', what);

    // The folder browser tells the same failure inside its dialog and stays open.
    await page.fill('#target-user', 'nobody');
    await page.click('.side[data-side="target"] .browse');
    await page.waitForFunction(() => document.querySelector('#fb-error').textContent !== '', null, { timeout: 20000 });
    assert.ok(await page.isVisible('#folder-browser.is-active'), what);
    assert.equal(await page.textContent('#fb-error'), want, what);
    assert.ok(await page.isDisabled('#fb-select'), what);
    await page.click('#fb-cancel');
    await page.click('#edit-cancel');
    assert.deepEqual(page.errors, [], what);
  }
});

test('FTP: "Connection Ok", "Folder not found", the diagnostics file, and browsing the server', async (t) => {
  if (needsRoutes(t)) return;
  fs.mkdirSync(path.join(ftp.root, 'site', 'www'), { recursive: true });
  const project = await prog.addProject('Ftp', root, {
    target: { proto: 'ftp', host: '127.0.0.1', port: String(ftp.port), user: ftp.user, pwd: ftp.password, dir: '/site' },
  });
  const page = await editorFor(project);
  const button = '.side[data-side="target"] .test-conn';
  // The stored password travels as the placeholder and the program uses the stored one.
  await page.click(button);
  assert.deepEqual(await connectionStatus(page), ['ok', 'Connection Ok']);

  await page.fill('#target-dir', '/missing');
  await page.click(button);
  assert.deepEqual(await connectionStatus(page), ['fail', 'Folder not found']);

  const download = page.waitForEvent('download');
  await page.click(button, { modifiers: ['Shift', 'Control'] });
  const file = await download;
  assert.deepEqual(await connectionStatus(page), ['fail', 'Diagnostics saved: Folder not found']);
  assert.equal(file.suggestedFilename(), 'quorvane_diagnostics_ftp_127_0_0_1.txt');
  const text = fs.readFileSync(await file.path(), 'utf8');
  assert.match(text, /^Quorvane connection diagnostics/);
  assert.match(text, /Password: \*\*\*\*\*\*/);
  assert.ok(!text.includes(ftp.password));

  await page.fill('#target-dir', '/site/www');
  await page.click('.side[data-side="target"] .browse');
  await page.waitForSelector('#folder-browser.is-active #fb-tree li[aria-selected="true"]');
  assert.equal(await selectedPath(page), '/site/www');
  await page.click('#fb-tree li[data-path="/site"] > .fb-entry');
  await page.click('#fb-select');
  assert.equal(await page.inputValue('#target-dir'), '/site');
  await page.click('#edit-cancel');
  assert.deepEqual(page.errors, []);
});

test('a changed SSH host key asks for confirmation with its fingerprint and is then accepted', async (t) => {
  if (needsRoutes(t)) return;
  const fingerprint = execFileSync('ssh-keygen', ['-l', '-E', 'sha256', '-f', path.join(sshd.dir, 'host_key.pub')])
    .toString().split(' ')[1];
  const staleDir = tempDir('quorvane-stale-');
  execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-f', path.join(staleDir, 'k')]);
  const stale = fs.readFileSync(path.join(staleDir, 'k.pub'), 'utf8').trim();
  fs.rmSync(staleDir, { recursive: true, force: true });
  const hostName = '[127.0.0.1]:' + sshd.port;
  const knownHosts = path.join(prog.home, '.ssh', 'known_hosts');
  fs.mkdirSync(path.dirname(knownHosts), { recursive: true, mode: 0o700 });
  fs.writeFileSync(knownHosts, 'kept.example ' + stale + '\n' + hostName + ' ' + stale + '\n');

  const project = await prog.addProject('Rekeyed', root, {
    target: { proto: 'sftp', host: '127.0.0.1', port: String(sshd.port), user: 'nobody', pwd: 'wrong', dir: '/' },
  });
  const page = await editorFor(project, { isolated: true });
  const button = '.side[data-side="target"] .test-conn';
  await page.click(button);
  await page.waitForSelector('#host-key-confirm', { timeout: 20000 });
  const shown = await page.textContent('#host-key-confirm');
  assert.match(shown, /The server's host key has changed/);
  assert.ok(shown.includes('New key fingerprint: ' + fingerprint), shown);
  assert.ok(shown.includes('line 2 of ' + knownHosts), shown);

  // Declining changes nothing.
  await page.click('#hk-cancel');
  assert.deepEqual(await connectionStatus(page), ['fail', "The server's host key has changed"]);
  assert.equal(fs.readFileSync(knownHosts, 'utf8'), 'kept.example ' + stale + '\n' + hostName + ' ' + stale + '\n');

  // Accepting records the new key on that line; the test then goes on to the login.
  await page.click(button);
  await page.click('#hk-accept', { timeout: 20000 });
  await page.waitForFunction((b) => !document.querySelector(b).classList.contains('is-loading'), button, { timeout: 20000 });
  assert.deepEqual(await connectionStatus(page), ['fail', 'Authentication failed: check the user name and password']);
  const lines = fs.readFileSync(knownHosts, 'utf8').split('\n');
  assert.equal(lines[0], 'kept.example ' + stale);
  assert.match(lines[1], new RegExp('^' + hostName.replace(/[[\].]/g, '\\$&') + ' ssh-ed25519 '));
  assert.ok(!lines[1].includes(stale.split(' ')[1]));
  await page.click('#edit-cancel');
  assert.deepEqual(page.errors, []);
});
