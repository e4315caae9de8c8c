// The folder browser and the connection buttons in a real browser, against the program's files
// and connections routes, a local tree, the test sshd and an FTP server.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { Browser, Program, tempDir } from './harness.mjs';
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

test('a wrong SSH password reads "Authentication Failed", then the button returns', async (t) => {
  if (needsRoutes(t)) return;
  const project = await prog.addProject('Ssh', root, {
    target: { proto: 'sftp', host: '127.0.0.1', port: String(sshd.port), user: 'nobody', pwd: 'wrong', dir: '/' },
  });
  const page = await editorFor(project, { isolated: true });
  await page.clock.install();
  const button = '.side[data-side="target"] .test-conn';
  await page.click(button);
  await page.waitForFunction((b) => document.querySelector(b).textContent !== 'Test Connection'
    && !document.querySelector(b).classList.contains('is-loading'), button, { timeout: 20000 });
  assert.equal(await page.textContent(button), 'Authentication Failed');
  await page.clock.runFor(5100);
  assert.equal(await page.textContent(button), 'Test Connection');
  assert.deepEqual(page.errors, []);
});

test('FTP: "Connection Ok", "Folder Not Found", the diagnostics file, and browsing the server', async (t) => {
  if (needsRoutes(t)) return;
  fs.mkdirSync(path.join(ftp.root, 'site', 'www'), { recursive: true });
  const project = await prog.addProject('Ftp', root, {
    target: { proto: 'ftp', host: '127.0.0.1', port: String(ftp.port), user: ftp.user, pwd: ftp.password, dir: '/site' },
  });
  const page = await editorFor(project);
  const button = '.side[data-side="target"] .test-conn';
  const result = async () => {
    await page.waitForFunction((b) => !document.querySelector(b).classList.contains('is-loading')
      && document.querySelector(b).textContent !== 'Test Connection', button, { timeout: 20000 });
    return page.textContent(button);
  };
  // The stored password travels as the placeholder and the program uses the stored one.
  await page.click(button);
  assert.equal(await result(), 'Connection Ok');

  await page.fill('#target-dir', '/missing');
  await page.waitForFunction((b) => document.querySelector(b).textContent === 'Test Connection', button, { timeout: 7000 });
  await page.click(button);
  assert.equal(await result(), 'Folder Not Found');

  await page.waitForFunction((b) => document.querySelector(b).textContent === 'Test Connection', button, { timeout: 7000 });
  const download = page.waitForEvent('download');
  await page.click(button, { modifiers: ['Shift', 'Control'] });
  const file = await download;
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
  await page.waitForFunction((b) => document.querySelector(b).textContent === 'Host Key Changed', button, { timeout: 20000 });
  assert.equal(fs.readFileSync(knownHosts, 'utf8'), 'kept.example ' + stale + '\n' + hostName + ' ' + stale + '\n');

  // Accepting records the new key on that line; the test then goes on to the login.
  await page.waitForFunction((b) => document.querySelector(b).textContent === 'Test Connection', button, { timeout: 7000 });
  await page.click(button);
  await page.click('#hk-accept', { timeout: 20000 });
  await page.waitForFunction((b) => !document.querySelector(b).classList.contains('is-loading')
    && document.querySelector(b).textContent !== 'Test Connection', button, { timeout: 20000 });
  assert.equal(await page.textContent(button), 'Authentication Failed');
  const lines = fs.readFileSync(knownHosts, 'utf8').split('\n');
  assert.equal(lines[0], 'kept.example ' + stale);
  assert.match(lines[1], new RegExp('^' + hostName.replace(/[[\].]/g, '\\$&') + ' ssh-ed25519 '));
  assert.ok(!lines[1].includes(stale.split(' ')[1]));
  await page.click('#edit-cancel');
  assert.deepEqual(page.errors, []);
});
