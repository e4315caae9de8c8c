// The run flow in a real browser: simulate, the results table and its texts, picking items,
// synchronising, the end panel and its links, the refusal of a second run, cancel, a page
// reopened during a synchronisation, and the leave-page confirmation, against local folders
// and an SFTP server slowed down by a delaying proxy.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Browser, Program, tempDir } from './harness.mjs';
import { DelayProxy, Sshd, authorizeKey } from './peers.mjs';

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

const BASE = new Date('2026-03-02T10:00:00Z');

// Writes `files` ({relative path: text, or null for a folder}) below `dir`, each with the
// modification time BASE shifted by `shift[path]` seconds.
function writeTree(dir, files, shift = {}) {
  for (const [rel, text] of Object.entries(files)) {
    const p = path.join(dir, rel);
    if (text === null) {
      fs.mkdirSync(p, { recursive: true });
      continue;
    }
    fs.mkdirSync(path.dirname(p), { recursive: true });
    fs.writeFileSync(p, text);
    const t = new Date(BASE.getTime() + (shift[rel] || 0) * 1000);
    fs.utimesSync(p, t, t);
  }
}

// Counts the page's requests by route.
function countRequests(page) {
  const counts = {};
  const bodies = {};
  page.on('request', (r) => {
    const route = new URL(r.url()).pathname;
    counts[route] = (counts[route] || 0) + 1;
    if (r.method() === 'POST') (bodies[route] ||= []).push(r.postDataJSON());
  });
  return { counts, bodies };
}

async function mainPage(projectId, options = {}) {
  const page = await browser.page(prog.url + '/', options);
  await page.waitForFunction(() => performance.getEntriesByName('quorvane-ready').length > 0);
  if (projectId) await page.click(`#project-tabs [data-id="${projectId}"]`);
  return page;
}

// The rows of the results table as [path, size, resolution, tick], where tick is "x" (ticked),
// "-" (not ticked) or "" (no checkbox).
function resultRows(page) {
  return page.$$eval('#run-list .results-row:not([hidden])', (rows) => rows.map((r) => {
    const box = r.querySelector('input');
    return [r.querySelector('.file-path').textContent, r.querySelector('.cell-size').textContent,
      r.querySelector('.cell-res').textContent, box.hidden ? '' : box.checked ? 'x' : '-'];
  }));
}

async function simulate(page) {
  await page.click('#sum-start');
  await page.waitForSelector('#run-results:not(.is-hidden), #run-nothing:not(.is-hidden), #run-failure:not(.is-hidden)');
}

test('simulate, every resolution text, a subset with an unmodified item, the end panel and its links', async () => {
  const rule = (await prog.api('/api/rule', { n: 'Logs', t: 'any', c: [{ f: 'name', op: 'endsWith', vs: '.log' }] })).rule;
  const project = await prog.addProject('Time', root, { settings: { changeDetect: 'time', deleteOrphaned: true }, ruleIds: [rule.id] });
  const origin = path.join(root, 'Time-o');
  const target = path.join(root, 'Time-t');
  writeTree(origin, {
    'new.txt': 'new', 'newer.txt': 'newer content', 'older.txt': 'older', 'equal.txt': 'same', 'skip.log': 'log', clash: 'file',
  }, { 'newer.txt': 2 * 3600 + 5 * 60, 'older.txt': -3 * 86400 });
  writeTree(target, {
    'newer.txt': 'old', 'older.txt': 'older but kept', 'equal.txt': 'same', 'orphan.txt': 'orphan', gone: null, 'clash/in.txt': 'x',
  });

  const page = await mainPage(project.id);
  const { counts, bodies } = countRequests(page);
  await simulate(page);
  assert.equal(await page.title(), 'Quorvane | Ready');
  assert.deepEqual(await resultRows(page), [
    ['new.txt', '3 bytes', "File will be copied to destination because it doesn't exist", 'x'],
    ['newer.txt', '▲ 13 bytes', "File will be copied to destination because it's 2 hours and 5 minutes newer", 'x'],
    ['gone', '', 'Folder will be deleted because it does not exist in origin', 'x'],
    ['orphan.txt', '', 'File will be deleted because it does not exist in origin', 'x'],
    ['clash', '▼ 4 bytes', 'Skipping file because the destination has a folder of the same name', ''],
    ['skip.log', '= 3 bytes', 'Skipping file because it matches a rule', ''],
    ['equal.txt', '= 4 bytes', 'Ignoring because both files have the same modification time', '-'],
    ['older.txt', '▼ 5 bytes', 'Ignoring because origin file is 3 days older', '-'],
  ]);
  const syncId = (await prog.api('/api/simulate-result', { id: project.id })).info.syncId;
  assert.equal(await page.getAttribute('#run-list .results-row:has-text("newer.txt") a.compare', 'href'),
    `/diff?i=${project.id}&s=${syncId}&p=newer.txt`);
  assert.ok(await page.isHidden('#run-list .results-row:has-text("new.txt") >> nth=0 >> a.compare'));
  assert.deepEqual(await page.$$eval('#run-filter option', (os) => os.map((o) => o.textContent)),
    ['Everything (8)', 'Modified (2)', 'Unmodified (2)', 'Skipped (2)', 'Deleted (2)']);
  assert.equal(await page.textContent('#run-sync'), 'Sync Files (4)');
  assert.equal(await page.textContent('#run-total'), '(16 bytes)');

  // Filters, the header checkbox over the shown rows, a row click, a skipped row that stays.
  await page.selectOption('#run-filter', 'unmodified');
  assert.deepEqual((await resultRows(page)).map((r) => r[0]), ['equal.txt', 'older.txt']);
  // Only the filter's rows take room on the screen, and the list scrolls no further than them.
  const shown = await page.$$eval('#run-list .results-row', (rows) => rows.filter((r) => r.offsetHeight > 0).length);
  assert.equal(shown, 2);
  const list = await page.$eval('#run-list', (l) => ({ scroll: l.scrollHeight, client: l.clientHeight }));
  assert.ok(list.scroll <= Math.max(list.client, 2 * 30 + 2), JSON.stringify(list));
  await page.check('#run-check-all');
  assert.equal(await page.textContent('#run-sync'), 'Sync Files (6)');
  await page.click('#run-list .results-row:has-text("equal.txt")');
  assert.equal(await page.isChecked('#run-check-all'), false);
  await page.selectOption('#run-filter', 'all');
  await page.click('#run-list .results-row:has-text("skip.log")', { force: true });
  await page.click('#run-list .results-row:has-text("new.txt") >> nth=0');
  // The keyboard reaches the list: down to "newer.txt", Space clears it, Space ticks it again.
  await page.focus('#run-list');
  await page.keyboard.press('Home');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press(' ');
  assert.equal(await page.textContent('#run-sync'), 'Sync Files (3)');
  await page.keyboard.press(' ');
  assert.equal(await page.textContent('#run-sync'), 'Sync Files (4)');

  await page.click('#run-sync');
  await page.waitForSelector('#run-end:not(.is-hidden)');
  const sent = bodies['/api/synchronize'][0];
  assert.equal(sent.id, project.id);
  assert.deepEqual(sent.items.sort((a, b) => a.p.localeCompare(b.p)), [
    { p: 'gone', t: 'deleted' }, { p: 'newer.txt', t: 'modified' }, { p: 'older.txt', t: 'unmodified' },
    { p: 'orphan.txt', t: 'deleted' },
  ]);
  assert.equal(await page.textContent('#run-title'), 'Done!');
  assert.equal(await page.title(), 'Quorvane | Ended');
  const stats = await page.$$eval('.run-stats > div', (ds) => ds.map((d) => d.querySelector('dt').textContent + ' ' + d.querySelector('dd').textContent));
  assert.deepEqual(stats, ['Files copied 2 files', 'Time 0 seconds', 'Files deleted 2 files', 'Errors no errors', 'Files skipped 1 file']);
  assert.equal(await page.evaluate(() => document.querySelector('#end-errors-box').classList.contains('has-errors')), false);
  assert.deepEqual(await page.$$eval('#end-list .results-row:not([hidden])', (rows) => rows.map((r) => r.textContent)),
    ['newer.txtFile copied', 'older.txtFile copied', 'goneFile deleted', 'orphan.txtFile deleted']);

  // The files on disk: the picked ones copied or deleted, the others untouched.
  assert.equal(fs.readFileSync(path.join(target, 'newer.txt'), 'utf8'), 'newer content');
  assert.equal(fs.readFileSync(path.join(target, 'older.txt'), 'utf8'), 'older');
  assert.ok(!fs.existsSync(path.join(target, 'new.txt')));
  assert.ok(!fs.existsSync(path.join(target, 'orphan.txt')));
  assert.ok(!fs.existsSync(path.join(target, 'gone')));
  assert.ok(!fs.existsSync(path.join(target, 'skip.log')));

  // "View Report" opens the report in a new window; "Export as CSV" downloads the CSV.
  const [report] = await Promise.all([page.waitForEvent('popup'), page.click('#end-report')]);
  await report.waitForLoadState();
  assert.equal(new URL(report.url()).pathname + new URL(report.url()).search, '/report?id=' + project.id);
  assert.match(await report.textContent('body'), /newer\.txt/);
  await report.close();
  const [csv] = await Promise.all([page.waitForEvent('download'), page.click('#end-csv')]);
  assert.equal(new URL(csv.url()).pathname + new URL(csv.url()).search, '/report-csv?id=' + project.id);
  assert.match(fs.readFileSync(await csv.path(), 'utf8'), /older\.txt/);

  // Each result list was fetched once; "Close" returns to the summary with the new time.
  assert.equal(counts['/api/simulate-result'], 1);
  assert.equal(counts['/api/sync-result'], 1);
  await page.click('#run-close');
  assert.ok(await page.isVisible('#tab-summary'));
  assert.match(await page.textContent('#sum-last-sync'), /\(just now\)/);
  assert.deepEqual(page.errors, []);
});

test('the texts of size and always-copy projects, an empty origin\'s warning, nothing to sync', async () => {
  const cases = [
    {
      name: 'Size', settings: { changeDetect: 'size', deleteOrphaned: false },
      origin: { 'grown.txt': 'ten bytes!', 'shrunk.txt': 'abc', 'same.txt': 'same' },
      target: { 'grown.txt': 'four', 'shrunk.txt': 'x'.repeat(1539), 'same.txt': 'SAME' },
      rows: [
        ['grown.txt', '▲ 10 bytes', "File will be copied to destination because it's 6 bytes larger", 'x'],
        ['shrunk.txt', '▼ 3 bytes', "File will be copied to destination because it's 1.5 KB smaller", 'x'],
        ['same.txt', '= 4 bytes', 'Ignoring because both files have the same size', '-'],
      ],
    },
    {
      name: 'Always', settings: { changeDetect: 'always', deleteOrphaned: false },
      origin: { 'a.txt': 'a' }, target: { 'a.txt': 'a' },
      rows: [['a.txt', '= 1 byte', 'File will be copied to destination', 'x']],
    },
    {
      name: 'Empty origin', settings: { changeDetect: 'time', deleteOrphaned: true },
      origin: {}, target: { 'kept.txt': 'k' },
      rows: [['kept.txt', '', 'File will be deleted because it does not exist in origin', '-']],
      warning: 'The origin folder is empty: nothing is selected for deletion',
    },
    { name: 'Nothing', settings: { changeDetect: 'time', deleteOrphaned: false }, origin: {}, target: {}, rows: [] },
    {
      name: 'Up to date', settings: { changeDetect: 'size', deleteOrphaned: false },
      origin: { 'a.txt': 'a', 'b.txt': 'bb' }, target: { 'a.txt': 'A', 'b.txt': 'BB' },
      rows: [
        ['a.txt', '= 1 byte', 'Ignoring because both files have the same size', '-'],
        ['b.txt', '= 2 bytes', 'Ignoring because both files have the same size', '-'],
      ],
      title: 'Everything is up to date', line: 'Nothing to copy or delete: 2 items unchanged',
    },
  ];
  for (const c of cases) {
    c.project = await prog.addProject(c.name, root, { settings: c.settings });
    writeTree(path.join(root, c.name.replace(/\W+/g, '_') + '-o'), c.origin);
    writeTree(path.join(root, c.name.replace(/\W+/g, '_') + '-t'), c.target);
  }
  const page = await mainPage();
  for (const c of cases) {
    const project = c.project;
    await page.click(`#project-tabs [data-id="${project.id}"]`);
    await simulate(page);
    if (c.rows.length === 0) {
      assert.equal(await page.textContent('#run-title'), 'Nothing to Sync', c.name);
      assert.ok(await page.isVisible('#run-nothing'), c.name);
      assert.equal(await page.textContent('#run-nothing'), 'No files were found to be synced');
      assert.ok(await page.isHidden('#run-results'), c.name);
    } else {
      assert.deepEqual(await resultRows(page), c.rows, c.name + ': ' + await page.textContent('#run-panel'));
      assert.equal(await page.textContent('#run-title'), c.title || 'Ready to Sync', c.name);
      if (c.line) assert.equal(await page.textContent('#run-progress'), c.line, c.name);
    }
    assert.equal(await page.isVisible('#run-warning'), !!c.warning, c.name);
    if (c.warning) {
      assert.equal(await page.textContent('#run-warning'), c.warning);
      assert.ok(await page.isDisabled('#run-sync'));
      assert.equal(await page.textContent('#run-sync'), 'Sync Files');
    }
    // "Cancel" on the results forgets them here only: the program still has the run.
    await page.click('#run-cancel');
    assert.ok(await page.isVisible('#tab-summary'), c.name);
    assert.equal((await prog.api('/api/simulate-result', { id: project.id })).ok, true, c.name);
    assert.deepEqual(page.errors, [], c.name);
  }
});

test('above 10,000 items the filter is disabled, check-all still covers every row, only rows in view are drawn', async () => {
  const project = await prog.addProject('Many', root);
  const files = {};
  for (let i = 0; i <= 10000; i++) files[`f${String(Math.floor(i / 1000)).padStart(2, '0')}/n${String(i).padStart(5, '0')}.txt`] = 'x';
  writeTree(path.join(root, 'Many-o'), files);
  const page = await mainPage(project.id);
  await simulate(page);
  assert.ok(await page.isDisabled('#run-filter'));
  assert.equal(await page.textContent('#run-sync'), 'Sync Files (10001)');
  assert.ok(await page.locator('#run-list .results-row').count() < 60, 'a window of rows, not every row');
  await page.uncheck('#run-check-all');
  assert.equal(await page.textContent('#run-sync'), 'Sync Files');
  await page.check('#run-check-all');
  assert.equal(await page.textContent('#run-sync'), 'Sync Files (10001)');
  await page.focus('#run-list');
  await page.keyboard.press('End');
  await page.keyboard.press(' ');
  assert.equal(await page.textContent('#run-sync'), 'Sync Files (10000)');
  assert.equal(await page.textContent('#run-list .results-row.is-cursor .file-path'), 'f10/n10000.txt');
  assert.equal(await page.getAttribute('#run-list .results-row.is-cursor', 'aria-selected'), 'false');
  assert.deepEqual(page.errors, []);
});

// A saved project from a local folder holding `files` to an empty folder on a test sshd of its
// own, reached through a delay line of `rttMs` when given; the program logs in with its key.
// The peers stop when the test ends.
async function sftpProject(t, name, files, rttMs = 0) {
  const sshd = await new Sshd().start();
  t.after(() => sshd.stop());
  authorizeKey(sshd, prog.home);
  let port = sshd.port;
  if (rttMs > 0) {
    const proxy = await new DelayProxy(sshd.port, rttMs).start();
    t.after(() => proxy.stop());
    port = proxy.port;
  }
  const origin = path.join(root, name + '-o');
  const target = path.join(root, name + '-t');
  writeTree(origin, files);
  fs.mkdirSync(target, { recursive: true });
  const saved = await prog.api('/api/project', {
    name,
    origin: { proto: 'local', dir: origin },
    target: { proto: 'sftp', host: '127.0.0.1', port: String(port), user: os.userInfo().username, dir: target },
    settings: { changeDetect: 'time', deleteOrphaned: false },
  });
  assert.ok(saved.ok, JSON.stringify(saved));
  return { id: saved.project.id, sshd, target };
}

test('SFTP: leave-page confirmation, cancel, a second Start refused, a page reopened during the synchronisation', async (t) => {
  const files = {};
  for (let i = 0; i < 10; i++) {
    files[`d${i}/a.txt`] = 'a' + i + '.'.repeat(3 << 20);
    files[`d${i}/b.txt`] = 'b' + i + '.'.repeat(3 << 20);
  }
  // Enough round trips through the delay, and enough bytes, that the runs can be watched
  // mid-way even though a run overlaps its files on several connections.
  const { id, target } = await sftpProject(t, 'Remote', files, 100);
  for (let i = 0; i < 10; i++) fs.mkdirSync(path.join(target, 'd' + i), { recursive: true });

  // A second page is open on the summary before the first one starts.
  const page = await mainPage(id);
  const second = await browser.page(prog.url + '/', { keep: true });
  await second.waitForFunction(() => performance.getEntriesByName('quorvane-ready').length > 0);
  await second.click(`#project-tabs [data-id="${id}"]`);

  await page.click('#sum-start');
  await page.waitForFunction(() => document.querySelector('#run-title').textContent === 'Simulating');
  assert.equal(await page.title(), 'Quorvane | Simulating');
  assert.ok(await page.isVisible(`#project-tabs [data-id="${id}"] .tab-busy`));
  // Leaving asks first; staying keeps the run.
  const dialog = page.waitForEvent('dialog');
  page.reload().catch(() => {});
  const asked = await dialog;
  assert.equal(asked.type(), 'beforeunload');
  await asked.dismiss();
  assert.equal(await page.textContent('#run-title'), 'Simulating');

  // Cancel while simulating asks the program and returns to the summary.
  await page.click('#run-cancel');
  assert.ok(await page.isVisible('#tab-summary'));
  assert.equal(await page.title(), 'Quorvane');
  assert.equal((await prog.api('/api/simulate-result', { id })).ok, false, 'the run is gone');

  // A Start while a run is active is refused (and the active run cancelled).
  await page.click('#sum-start');
  await page.waitForFunction(() => document.querySelector('#run-title').textContent === 'Simulating');
  await second.click('#sum-start');
  await second.waitForFunction(() => document.querySelector('#run-title').textContent === 'Oops!');
  assert.equal(await second.textContent('#run-error'), 'There was an active Sync process');
  assert.equal(await second.textContent('#run-details'), 'Please try again');
  await page.waitForFunction(() => document.querySelector('#run-title').textContent === 'Oops!');
  assert.equal(await page.textContent('#run-error'), 'The Sync process was cancelled');
  await second.click('#run-close');

  // The next Start runs; the synchronisation goes on while the page is closed and reopened.
  await second.click('#sum-start');
  await second.waitForSelector('#run-results:not(.is-hidden)', { timeout: 30000 });
  assert.equal(await second.textContent('#run-sync'), 'Sync Files (20)');
  await second.click('#run-sync');
  await second.waitForFunction(() => document.querySelector('#run-title').textContent === 'Synchronizing');
  await second.close();
  const reopened = await mainPage('', { keep: true });
  const { counts } = countRequests(reopened);
  await reopened.click(`#project-tabs [data-id="${id}"]`);
  await reopened.waitForFunction(() => document.querySelector('#run-title').textContent === 'Synchronizing');
  assert.equal(await reopened.title(), 'Quorvane | Syncing');
  await reopened.waitForFunction(() => /^Copying file (\d+ of 20, )?"[ab]\.txt"$/.test(document.querySelector('#run-progress').textContent));
  await reopened.waitForSelector('#run-end:not(.is-hidden)', { timeout: 60000 });
  assert.equal(await reopened.textContent('#end-copied'), '20 files');
  assert.equal(counts['/api/sync-result'], 1);
  for (let i = 0; i < 10; i++) assert.equal(fs.readFileSync(path.join(target, `d${i}/b.txt`), 'utf8'), files[`d${i}/b.txt`]);
  for (const p of [page, reopened]) assert.deepEqual(p.errors, []);
});

test('a run that meets a changed SSH host key offers the new key for review, and runs once it is accepted', async (t) => {
  const { id, sshd } = await sftpProject(t, 'Rekeyed', { 'a.txt': 'a' });
  const staleDir = tempDir('quorvane-stale-');
  execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-f', path.join(staleDir, 'k')]);
  const stale = fs.readFileSync(path.join(staleDir, 'k.pub'), 'utf8').trim();
  fs.rmSync(staleDir, { recursive: true, force: true });
  const knownHosts = path.join(prog.home, '.ssh', 'known_hosts');
  fs.mkdirSync(path.dirname(knownHosts), { recursive: true, mode: 0o700 });
  fs.writeFileSync(knownHosts, '[127.0.0.1]:' + sshd.port + ' ' + stale + '\n');

  const page = await mainPage(id);
  await simulate(page);
  assert.match(await page.textContent('#run-error'), /^The server's host key has changed/);
  await page.click('#run-review-key');
  await page.waitForSelector('#host-key-confirm', { timeout: 20000 });
  await page.click('#hk-accept');
  await page.waitForSelector('#run-results:not(.is-hidden)', { timeout: 20000 });
  assert.ok(await page.isHidden('#run-review-key'));
  assert.deepEqual((await resultRows(page)).map((r) => r[0]), ['a.txt']);
  assert.ok(!fs.readFileSync(knownHosts, 'utf8').includes(stale.split(' ')[1]));
  assert.deepEqual(page.errors, []);
});

test('Stop during a synchronisation keeps what was done, leaves nothing half-written and says how far it got', async (t) => {
  const files = {};
  for (let i = 0; i < 40; i++) files[`f${String(i).padStart(2, '0')}.bin`] = String(i) + '.'.repeat(1 << 20);
  const { id, target } = await sftpProject(t, 'Stopped', files, 100);
  const page = await mainPage(id);
  await simulate(page);
  await page.click('#run-sync');
  await page.waitForFunction(() => /^Copying file/.test(document.querySelector('#run-progress').textContent));
  assert.ok(await page.isHidden('#run-cancel'));
  await page.click('#run-stop');
  await page.waitForSelector('#run-end:not(.is-hidden)', { timeout: 30000 });
  assert.equal(await page.textContent('#run-title'), 'Stopped');
  const said = await page.textContent('#end-cancelled');
  const m = /^Cancelled after (\d+) of 40 items$/.exec(said);
  assert.ok(m, said);
  const arrived = fs.readdirSync(target);
  assert.equal(arrived.filter((n) => n.startsWith('.quorvane-')).length, 0, arrived.join(' '));
  assert.ok(arrived.length < 40, 'stopped before the end');
  assert.equal(arrived.length, Number(m[1]));
  for (const name of arrived) assert.equal(fs.readFileSync(path.join(target, name), 'utf8'), files[name], name);
  assert.deepEqual(page.errors, []);
});

// Resolves once the page's next status socket has sent its first message and the page has
// handled it.
function nextStatusMessage(page) {
  return new Promise((resolve) => {
    const onSocket = (ws) => {
      if (!ws.url().includes('/api/sync-status')) return;
      page.off('websocket', onSocket);
      ws.once('framereceived', () => resolve(page.evaluate(() => new Promise((r) => setTimeout(r, 50)))));
    };
    page.on('websocket', onSocket);
  });
}

test('a reload after a simulation shows its results again, ready to synchronise; results put away stay away', async () => {
  const project = await prog.addProject('Reload', root);
  const origin = path.join(root, 'Reload-o');
  const target = path.join(root, 'Reload-t');
  writeTree(origin, { 'a.txt': 'a', 'sub/b.txt': 'b' });
  const page = await mainPage(project.id);
  await simulate(page);
  const shown = await resultRows(page);
  assert.ok(shown.length > 0);

  await page.reload();
  await page.waitForSelector('#run-results:not(.is-hidden)');
  assert.deepEqual(await resultRows(page), shown);
  assert.equal(await page.title(), 'Quorvane | Ready');
  assert.ok(await page.isVisible(`#project-tabs [data-id="${project.id}"] .tab-simulated`));
  await page.click('#run-sync');
  await page.waitForSelector('#run-end:not(.is-hidden)');
  assert.equal(fs.readFileSync(path.join(target, 'sub/b.txt'), 'utf8'), 'b');

  // A finished synchronisation, and a simulation the user cancelled, are not brought back.
  for (const putAway of ['#run-close', '#run-cancel']) {
    if (putAway === '#run-cancel') {
      writeTree(origin, { 'c.txt': 'c' });
      await simulate(page);
    }
    await page.click(putAway);
    const probed = nextStatusMessage(page);
    await page.reload();
    await probed;
    assert.ok(await page.isVisible('#tab-summary'), putAway);
  }
  assert.deepEqual(page.errors, []);
});

test('a missing destination: "Oops!" offers "Create folder", which creates it and simulates again; "Edit project" opens the editor', async () => {
  const project = await prog.addProject('Missing', root);
  const origin = path.join(root, 'Missing-o');
  const target = path.join(root, 'Missing-t');
  writeTree(origin, { 'a.txt': 'a' });
  fs.rmSync(target, { recursive: true });
  const page = await mainPage(project.id);
  await simulate(page);
  assert.equal(await page.textContent('#run-title'), 'Oops!');
  await page.waitForSelector('#run-create-folder:not(.is-hidden)');
  assert.equal(await page.textContent('#run-missing'), `The destination folder "${target}" does not exist.`);
  assert.ok(await page.isVisible('#run-edit'));
  await page.click('#run-create-folder');
  await page.waitForSelector('#run-results:not(.is-hidden)');
  assert.ok(fs.statSync(target).isDirectory());
  assert.deepEqual((await resultRows(page)).map((r) => r[0]), ['a.txt']);
  await page.click('#run-sync');
  await page.waitForSelector('#run-end:not(.is-hidden)');
  assert.equal(fs.readFileSync(path.join(target, 'a.txt'), 'utf8'), 'a');
  await page.click('#run-close');

  // A missing origin offers no folder to create, only the way to the settings.
  fs.rmSync(origin, { recursive: true });
  const looked = page.waitForResponse((r) => r.url().endsWith('/api/check-folder'));
  await simulate(page);
  await looked;
  assert.equal(await page.textContent('#run-title'), 'Oops!');
  assert.ok(await page.isHidden('#run-create-folder'));
  await page.click('#run-edit');
  assert.ok(await page.isVisible('#tab-edit'));
  assert.equal(await page.inputValue('#origin-dir'), origin);
  await page.click('#edit-cancel');
  assert.ok(await page.isVisible('#tab-summary'));
  assert.deepEqual(page.errors, []);
});

test('creating a project folder takes only a full path without "..", and says why it cannot', async () => {
  const made = path.join(root, 'made', 'deep');
  const file = path.join(root, 'a-file');
  fs.writeFileSync(file, 'x');
  const cases = [
    [made, true, ''],
    [made, true, ''], // already there: nothing to do, still fine
    ['relative/folder', false, /full path/],
    [root + '/x/../y', false, /full path/],
    [file, false, /is a file, not a folder/],
    [path.join(file, 'below'), false, /could not be created/],
  ];
  for (const [dir, ok, msg] of cases) {
    const answer = await prog.api('/api/make-folder', { proto: 'local', dir });
    assert.equal(answer.ok, ok, dir + ': ' + JSON.stringify(answer));
    if (msg) assert.match(answer.msg, msg, dir);
  }
  assert.ok(fs.statSync(made).isDirectory());
  assert.ok(!fs.existsSync(path.join(root, 'y')));
  const checks = [[made, 'ok'], [path.join(root, 'nowhere'), 'missing'], [file, 'not-folder'], ['rel', 'invalid']];
  for (const [dir, folder] of checks) {
    assert.equal((await prog.api('/api/check-folder', { proto: 'local', dir })).folder, folder, dir);
  }
});

test('in a 390 px window no result row is cut below 12 characters, and the navigation stays one line', async () => {
  const project = await prog.addProject('Narrow', root);
  const files = {
    'clients/northwind-trading-company/2026/quarterly-reports/summary-of-the-third-quarter-final.pdf': 'x',
    'clients/northwind-trading-company/2026/a.txt': 'y',
    'photographs-of-the-summer-holiday-in-the-mountains.jpeg': 'z',
    'short.md': 'w',
  };
  writeTree(path.join(root, 'Narrow-o'), files);
  const page = await mainPage(project.id);
  await page.setViewportSize({ width: 390, height: 844 });
  await simulate(page);
  // Each cell shows at least 12 characters of its text (or all of a shorter text): measured
  // as the cell's width against the width of those characters in the cell's own font.
  const cut = await page.$$eval('#run-list .results-row:not([hidden])', (rows) => {
    const canvas = document.createElement('canvas').getContext('2d');
    const faults = [];
    for (const row of rows) {
      for (const cell of [row.querySelector('.file-path'), row.querySelector('.cell-res')]) {
        const text = cell.textContent;
        canvas.font = getComputedStyle(cell).font;
        const need = canvas.measureText(Array.from(text).slice(0, 12).join('')).width;
        const lines = cell.classList.contains('cell-res') ? 2 : 1;
        if (cell.clientWidth * lines + 1 < need || cell.clientWidth === 0) faults.push(text + ' ' + cell.clientWidth + '<' + need);
      }
    }
    return faults;
  });
  assert.deepEqual(cut, []);
  assert.equal(await page.locator('#run-list .results-row:not([hidden])').count(), 4);
  // The path is above its resolution, and the navigation bar is a single line.
  const layout = await page.$eval('#run-list .results-row:not([hidden])', (row) => ({
    file: row.querySelector('.cell-file').getBoundingClientRect().bottom,
    res: row.querySelector('.cell-res').getBoundingClientRect().top,
  }));
  assert.ok(layout.res >= layout.file - 1, JSON.stringify(layout));
  assert.ok((await page.$eval('.navbar', (n) => n.offsetHeight)) <= 56);
  assert.equal(await page.evaluate(() => document.documentElement.scrollWidth), 390, 'nothing wider than the window');
  await page.screenshot({ path: '/tmp/h30b-390.png', fullPage: false });
  await page.click('#run-cancel');
  assert.deepEqual(page.errors, []);
});
