// The main page in a real browser: start, tabs, the editor and its validation, passwords,
// duplicate and mirror, delete, the rules event, import of an export, the project limit.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Browser, Program, freePort, tempDir } from './harness.mjs';

const PLACEHOLDER = '\u200b'.repeat(12);
let prog;
let browser;
let root;

before(async () => {
  root = tempDir();
  prog = await new Program().start();
  browser = await new Browser().start();
});

after(async () => {
  await browser?.stop();
  await prog?.stop();
  fs.rmSync(root, { recursive: true, force: true });
});

// The page's requests to `route`, as they go out.
function recordRequests(page, route) {
  const sent = [];
  page.on('request', (r) => {
    if (new URL(r.url()).pathname === route) sent.push(r.postDataJSON());
  });
  return sent;
}

async function projects() {
  return (await prog.api('/api/projects')).projects;
}

async function mainPage(hash = '', options = {}) {
  const page = await browser.page(prog.url + '/' + hash, options);
  await page.waitForFunction(() => performance.getEntriesByName('quorvane-ready').length > 0);
  return page;
}

test('a fresh installation welcomes, and a new project goes out as "tmp-" and comes back real', async () => {
  const page = await mainPage();
  assert.ok(await page.isVisible('#tab-empty'));
  assert.match(await page.textContent('#tab-empty'), /Old user\? Click here to import your projects and rules\./);

  await page.click('#welcome-new');
  assert.ok(await page.isVisible('#tab-edit'));
  assert.equal(await page.inputValue('#p-name'), 'New project');
  assert.equal(await page.inputValue('#origin-proto'), 'local');
  assert.equal(await page.inputValue('#target-proto'), 'sftp');
  assert.equal(await page.inputValue('#target-port'), '22');
  assert.match(await page.textContent('#project-tabs'), /New project\s*\*/);
  // A second "+" while the new project is unsaved opens the same one.
  await page.click('#tab-new');
  assert.equal(await page.locator('#project-tabs [data-id^="tmp-"]').count(), 1);

  await page.selectOption('#target-proto', 'ftp');
  assert.equal(await page.inputValue('#target-port'), '21');
  await page.selectOption('#target-proto', 'local');
  assert.ok(!(await page.isVisible('#target-host')));
  fs.mkdirSync(path.join(root, 'first-o'));
  fs.mkdirSync(path.join(root, 'first-t'));
  await page.fill('#p-name', 'First');
  await page.fill('#origin-dir', path.join(root, 'first-o'));
  await page.fill('#target-dir', path.join(root, 'first-t'));
  const sent = recordRequests(page, '/api/project');
  await page.click('#edit-save');
  await page.waitForSelector('#tab-summary:not(.is-hidden)');
  assert.equal(sent.length, 1);
  assert.match(sent[0].id, /^tmp-\d+$/);
  assert.equal(sent[0].target.port, undefined, 'local sides send no port');

  const stored = await projects();
  assert.equal(stored.length, 1);
  assert.doesNotMatch(stored[0].id, /^tmp-/);
  assert.equal(await page.getAttribute('#project-tabs [aria-selected="true"]', 'data-id'), stored[0].id);
  assert.equal(await page.evaluate(() => window.name), stored[0].id);
  assert.equal(await page.textContent('#sum-name'), 'First');
  assert.match(await page.textContent('#sum-files'), /Files in local folder first-o based on modification time/);
  assert.deepEqual(page.errors, []);

  // "#welcome" shows the welcome panel even with projects.
  const welcome = await mainPage('#welcome');
  assert.ok(await welcome.isVisible('#tab-empty'));
  assert.deepEqual(welcome.errors, []);
});

test('validation refuses before sending; the program\'s refusal marks the name', async () => {
  const other = await prog.addProject('Other', root);
  const page = await mainPage();
  const sent = recordRequests(page, '/api/project');
  await page.click('#tab-new');
  const dir = path.join(root, 'v');
  fs.mkdirSync(dir, { recursive: true });
  fs.mkdirSync(dir + '-t', { recursive: true });

  const refusals = [
    ['whole drive as origin', { '#origin-dir': '/', '#target-dir': dir }, '#origin-dir'],
    ['same folder', { '#origin-dir': dir, '#target-dir': dir + '/' }, '#target-dir'],
    ['".." in a folder', { '#origin-dir': dir + '/../v', '#target-dir': dir + '-t' }, '#origin-dir'],
    ['no name', { '#p-name': ' ', '#origin-dir': dir, '#target-dir': dir + '-t' }, '#p-name'],
  ];
  for (const [what, values, field] of refusals) {
    await page.fill('#p-name', 'Valid name');
    await page.selectOption('#target-proto', 'local');
    for (const [sel, v] of Object.entries(values)) await page.fill(sel, v);
    await page.click('#edit-save');
    assert.equal(await page.getAttribute(field, 'aria-invalid'), 'true', what);
    assert.ok(await page.evaluate((f) => document.activeElement === document.querySelector(f), field), what);
  }
  // A remote side needs an address and a port that is a port.
  await page.fill('#p-name', 'Valid name');
  await page.selectOption('#target-proto', 'sftp');
  await page.click('#edit-save');
  assert.equal(await page.getAttribute('#target-host', 'aria-invalid'), 'true');
  await page.fill('#target-host', 'example.org');
  await page.fill('#target-port', '70000');
  await page.click('#edit-save');
  assert.equal(await page.getAttribute('#target-port', 'aria-invalid'), 'true');
  assert.equal(sent.length, 0, 'nothing was sent');

  await page.selectOption('#target-proto', 'local');
  await page.fill('#p-name', 'other');
  await page.fill('#target-dir', dir + '-t');
  await page.click('#edit-save');
  await page.waitForSelector('#p-name[aria-invalid="true"]');
  assert.equal(await page.textContent('#name-err'), 'A project called "other" already exists.');
  assert.equal(sent.length, 1);

  // Another tab keeps the unsaved edits; coming back opens them in the editor.
  await page.click(`#project-tabs [data-id="${other.id}"]`);
  assert.ok(await page.isVisible('#tab-summary'));
  await page.click('#project-tabs [data-id^="tmp-"]');
  assert.equal(await page.inputValue('#p-name'), 'other');
  await page.click('#edit-cancel');
  assert.equal(await page.locator('#project-tabs [data-id^="tmp-"]').count(), 0);
  assert.deepEqual(page.errors, []);
});

test('a stored password shows as the placeholder: arrow keys keep it, typing clears it', async () => {
  const closed = await freePort();
  const p = await prog.addProject('Remote', root, {
    target: { proto: 'sftp', host: '127.0.0.1', port: String(closed), user: 'ann', pwd: 'secret', dir: '/srv' },
  });
  const page = await mainPage();
  await page.click(`#project-tabs [data-id="${p.id}"]`);
  await page.click('#sum-edit');
  assert.equal(await page.inputValue('#target-pwd'), PLACEHOLDER);
  assert.ok(await page.isDisabled('#tab-edit .side[data-side="target"] .pwd-toggle'), 'a stored password cannot be shown');
  await page.focus('#target-pwd');
  for (const key of ['ArrowLeft', 'ArrowRight', 'Home', 'End', 'Shift', 'Escape']) await page.keyboard.press(key);
  assert.equal(await page.inputValue('#target-pwd'), PLACEHOLDER);

  // Saved untouched, the stored password stays. The server is not there: the save goes
  // through and says so.
  const sent = recordRequests(page, '/api/project');
  await page.click('#edit-save');
  await page.waitForSelector('#tab-summary:not(.is-hidden)');
  assert.equal(sent[0].target.pwd, PLACEHOLDER);
  assert.equal(await page.textContent('#notice'),
    `Saved. The destination folder could not be checked. Connection refused: is a server listening on port ${closed}?`);

  await page.click('#sum-edit');
  await page.focus('#target-pwd');
  await page.keyboard.type('new');
  assert.equal(await page.inputValue('#target-pwd'), 'new');
  await page.click('#tab-edit .side[data-side="target"] .pwd-toggle');
  assert.equal(await page.getAttribute('#target-pwd', 'type'), 'text');
  assert.equal(await page.textContent('#tab-edit .side[data-side="target"] .pwd-toggle'), 'Hide');
  await page.click('#edit-cancel');
  assert.deepEqual(page.errors, []);
});

test('the editor marks a change once made, keeps it from being lost, and holds a save on a missing folder', async () => {
  const p = await prog.addProject('Folders', root);
  const page = await mainPage();
  await page.click(`#project-tabs [data-id="${p.id}"]`);
  await page.click('#sum-edit');
  const mark = `#project-tabs [data-id="${p.id}"] .tab-edited`;
  assert.equal(await page.locator(mark).count(), 0, 'opening the editor changes nothing');
  await page.fill('#p-name', 'Folders renamed');
  assert.equal(await page.locator(mark).count(), 1);
  await page.fill('#p-name', 'Folders');
  assert.equal(await page.locator(mark).count(), 0, 'back as stored');

  // The "rule" link opens the rules beside the form; leaving the page with a change asks first.
  await page.fill('#p-name', 'Folders renamed');
  if (await page.isHidden('#p-rule')) await page.click('#edit-advanced');
  const [rules] = await Promise.all([page.waitForEvent('popup'), page.click('#advanced a[href="/rules"]')]);
  await rules.close();
  assert.equal(await page.inputValue('#p-name'), 'Folders renamed');
  const dialog = page.waitForEvent('dialog');
  page.reload().catch(() => {});
  const asked = await dialog;
  assert.equal(asked.type(), 'beforeunload');
  await asked.dismiss();
  assert.equal(await page.inputValue('#p-name'), 'Folders renamed');

  // A missing origin is pointed out and saved only on the user's word.
  const sent = recordRequests(page, '/api/project');
  const missing = path.join(root, 'not-plugged-in');
  await page.fill('#origin-dir', missing);
  await page.click('#edit-save');
  await page.waitForSelector('#folder-check:not(.is-hidden)');
  assert.equal(await page.textContent('#folder-check-list'),
    `The origin folder "${missing}" does not exist: simulations fail until it does (a disk that is not plugged in?).`);
  assert.ok(await page.isHidden('#folder-create'));
  assert.equal(sent.length, 0);
  await page.click('#folder-save-anyway');
  await page.waitForSelector('#tab-summary:not(.is-hidden)');
  assert.equal(sent.length, 1);
  assert.equal((await projects()).find((x) => x.id === p.id).origin.dir, missing);

  // A missing destination is offered for creation: exactly that folder, then the save.
  await page.click('#sum-edit');
  await page.fill('#origin-dir', p.origin.dir);
  const target = path.join(root, 'new-destination', 'backup');
  await page.fill('#target-dir', target);
  await page.click('#edit-save');
  await page.waitForSelector('#folder-create:not(.is-hidden)');
  assert.equal(await page.textContent('#folder-check-list'), `The destination folder "${target}" does not exist.`);
  // Changing the form takes the question back.
  await page.fill('#target-dir', target + ' ');
  assert.ok(await page.isHidden('#folder-check'));
  await page.click('#edit-save');
  await page.click('#folder-create');
  await page.waitForSelector('#tab-summary:not(.is-hidden)');
  assert.ok(fs.statSync(target).isDirectory());
  assert.deepEqual(fs.readdirSync(path.join(root, 'new-destination')), ['backup']);
  assert.equal((await projects()).find((x) => x.id === p.id).target.dir, target);
  assert.deepEqual(page.errors, []);
});

test('duplicate, duplicate as mirror, and delete after confirming', async () => {
  const src = await prog.addProject('Source', root);
  const page = await mainPage('', { isolated: true });
  await page.click(`#project-tabs [data-id="${src.id}"]`);
  const before = (await projects()).length;

  await page.click('#sum-duplicate');
  await page.waitForFunction((id) => document.querySelector('#project-tabs [aria-selected="true"]').dataset.id !== id, src.id);
  await page.click(`#project-tabs [data-id="${src.id}"]`);
  await page.click('#sum-mirror');
  await page.waitForFunction((n) => document.querySelectorAll('#project-tabs [data-id]').length === n, before + 2);
  const list = await projects();
  assert.equal(list.length, before + 2);
  const [copy, mirror] = list.slice(-2);
  assert.equal(copy.origin.dir, src.origin.dir);
  assert.equal(mirror.origin.dir, src.target.dir);
  assert.equal(mirror.target.dir, src.origin.dir);
  assert.equal(await page.getAttribute('#project-tabs [aria-selected="true"]', 'data-id'), mirror.id);

  // Delete asks first; the question is withdrawn after 5 seconds.
  await page.clock.install();
  await page.click('#sum-delete');
  assert.equal(await page.textContent('#sum-delete'), 'Confirm');
  await page.clock.runFor(5100);
  assert.equal(await page.textContent('#sum-delete'), 'Delete');
  assert.equal((await projects()).length, before + 2);
  await page.click('#sum-delete');
  await page.click('#sum-delete');
  await page.waitForFunction((id) => !document.querySelector(`#project-tabs [data-id="${id}"]`), mirror.id);
  assert.ok(!(await projects()).some((p) => p.id === mirror.id));
  assert.deepEqual(page.errors, []);
});

test('the rules event refills the rule choice and keeps the selection', async () => {
  const page = await mainPage();
  await page.click('#project-tabs [data-id] >> nth=0');
  await page.click('#sum-edit');
  if (!(await page.isVisible('#p-rule'))) await page.click('#edit-advanced');
  const first = await prog.api('/api/rule', { n: 'Skip temporary files', t: 'any', c: [{ f: 'name', op: 'endsWith', vs: '.tmp' }] });
  await page.waitForSelector(`#p-rule option[value="${first.rule.id}"]`, { state: 'attached' });
  await page.selectOption('#p-rule', first.rule.id);
  await prog.api('/api/rule', { n: 'A rule with a very long name that the choice cuts short', t: 'any', c: [{ f: 'name', op: 'is', vs: 'x' }] });
  await page.waitForFunction(() => document.querySelectorAll('#p-rule option').length === 3);
  assert.equal(await page.inputValue('#p-rule'), first.rule.id);
  assert.equal(await page.textContent('#p-rule option >> nth=2'), 'A rule with a very long name that the ch…');
  await page.click('#edit-cancel');
  assert.deepEqual(page.errors, []);
});

test('every control has a name, and text keeps its contrast in both themes', async () => {
  const closedPort = await freePort();
  for (const colorScheme of ['light', 'dark']) {
    const page = await browser.page(prog.url + '/', { colorScheme });
    await page.waitForFunction(() => performance.getEntriesByName('quorvane-ready').length > 0);
    await page.click('#sum-edit');
    await page.selectOption('#target-proto', 'sftp');
    // A failed connection test shows its status: its colours are checked with the rest.
    await page.fill('#target-host', '127.0.0.1');
    await page.fill('#target-port', String(closedPort));
    await page.click('.side[data-side="target"] .test-conn');
    await page.waitForSelector('#target-conn-status.is-fail');
    const report = await page.evaluate(() => {
      const unnamed = [...document.querySelectorAll('input, select, button, a[href]')]
        .filter((el) => el.offsetParent !== null)
        .filter((el) => !(el.labels && el.labels.length) && !el.getAttribute('aria-label') && !el.textContent.trim())
        .map((el) => el.outerHTML.slice(0, 80));
      const rgb = (c) => c.match(/\d+(\.\d+)?/g).slice(0, 3).map(Number);
      const lum = ([r, g, b]) => [r, g, b].map((v) => {
        v /= 255;
        return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
      }).reduce((s, v, i) => s + v * [0.2126, 0.7152, 0.0722][i], 0);
      const bgOf = (el) => {
        for (let e = el; e; e = e.parentElement) {
          const c = getComputedStyle(e).backgroundColor;
          if (!c.startsWith('rgba(0, 0, 0, 0)') && c !== 'transparent') return c;
        }
        return getComputedStyle(document.documentElement).backgroundColor;
      };
      const low = [];
      for (const el of document.querySelectorAll('label, legend, .input, .button, .tabs a, .navbar-item, .help, .conn-status')) {
        if (el.offsetParent === null || !el.textContent.trim() && !el.value) continue;
        const a = lum(rgb(getComputedStyle(el).color));
        const b = lum(rgb(bgOf(el)));
        const ratio = (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
        if (ratio < 4.5) low.push(el.outerHTML.slice(0, 60) + ' ' + ratio.toFixed(2));
      }
      return { unnamed, low, bg: getComputedStyle(document.body).backgroundColor };
    });
    assert.deepEqual(report.unnamed, [], colorScheme);
    assert.deepEqual(report.low, [], colorScheme);
    assert.equal(report.bg === 'rgb(255, 255, 255)', colorScheme === 'light');
    // Keyboard: the "+" tab is reachable and works with Enter; focus is visible.
    await page.click('#edit-cancel');
    await page.focus('#project-tabs [data-id] >> nth=-1');
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'tab-new');
    assert.notEqual(await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle), 'none');
    await page.keyboard.press('Enter');
    assert.ok(await page.isVisible('#tab-edit'));
    await page.click('#edit-cancel');
    assert.deepEqual(page.errors, []);
  }
});

test('the help page has an about section, and the pages load without errors', async () => {
  const help = await browser.page(prog.url + '/help#about');
  assert.match(await help.textContent('#about'), /About/);
  const rules = await browser.page(prog.url + '/rules', { keep: true });
  await rules.waitForSelector('#rule-list li');
  assert.deepEqual([...help.errors, ...rules.errors], []);
});

test('importing an export file reloads the page with its projects', async () => {
  const exported = Buffer.from(await (await fetch(prog.url + '/export')).arrayBuffer());
  const file = path.join(root, 'export.dat');
  fs.writeFileSync(file, exported);
  const fresh = await new Program().start();
  try {
    const page = await browser.page(fresh.url + '/');
    await page.waitForSelector('#tab-empty:not(.is-hidden)');
    const chooser = page.waitForEvent('filechooser');
    await page.click('#tab-empty .import-link');
    const navigated = page.waitForEvent('load');
    await (await chooser).setFiles(file);
    await navigated;
    await page.waitForSelector('#tab-summary:not(.is-hidden)');
    const names = await page.$$eval('#project-tabs [data-id] .tab-name', (els) => els.map((e) => e.textContent));
    assert.deepEqual(names, (await projects()).map((p) => p.name.length > 20 ? [...p.name].slice(0, 20).join('') + '…' : p.name));

    // A file that is no export is refused and the page stays.
    fs.writeFileSync(file, 'not an export');
    const again = page.waitForEvent('filechooser');
    await page.click('#tab-summary .import-link');
    await (await again).setFiles(file);
    await page.waitForSelector('#notice .notification');
    assert.deepEqual(page.errors.filter((e) => !e.includes('400')), []);
  } finally {
    await fresh.stop();
  }
});

test('at 30 projects "+", "Duplicate" and the mirror do nothing', async () => {
  const have = (await projects()).length;
  for (let i = have; i < 30; i++) await prog.addProject('Filler ' + i, root);
  const page = await mainPage();
  const sent = recordRequests(page, '/api/duplicate-project');
  assert.equal(await page.getAttribute('#tab-new', 'title'), 'Project limit reached!');
  assert.equal(await page.getAttribute('#tab-new', 'aria-disabled'), 'true');
  await page.click('#tab-new', { force: true });
  assert.equal(await page.locator('#project-tabs [data-id^="tmp-"]').count(), 0);
  await page.click('#sum-duplicate', { force: true });
  await page.click('#sum-mirror', { force: true });
  await page.waitForTimeout(200);
  assert.equal(sent.length, 0);
  assert.equal((await projects()).length, 30);
  // The active tab is in view, even at the end of a strip wider than the window.
  const last = (await projects()).at(-1);
  await page.evaluate((id) => { window.name = id; }, last.id);
  await page.reload();
  await page.waitForFunction(() => performance.getEntriesByName('quorvane-ready').length > 0);
  const seen = await page.$eval('.project-tabs', (strip) => {
    const tab = strip.querySelector('li.is-active').getBoundingClientRect();
    const box = strip.getBoundingClientRect();
    return { wider: strip.scrollWidth > strip.clientWidth, inside: tab.left >= box.left - 1 && tab.right <= box.right + 1 };
  });
  assert.deepEqual(seen, { wider: true, inside: true });
  // Changing one of the 30 still works.
  await page.click('#sum-edit');
  await page.fill('#p-name', 'Renamed at the limit');
  await page.click('#edit-save');
  await page.waitForSelector('#tab-summary:not(.is-hidden)');
  assert.ok((await projects()).some((p) => p.name === 'Renamed at the limit'));
  assert.deepEqual(page.errors, []);
});
