// The comparison and report pages in a real browser, on real folders through the program: the
// side-by-side diff, "Files are identical", the failure text, the folder and file links, Close,
// the report with its CSV download, under a strict script policy and with the minified bundle.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { spawn } from 'node:child_process';
import { BINARY, Browser, Program, freePort, tempDir } from './harness.mjs';

const FAILED = 'Something went wrong, the files could not be compared.';
const ORIGIN_TIME = new Date('2024-03-07T09:05:00Z');
const TARGET_TIME = new Date('2024-02-01T12:00:00Z');

let prog;
let browser;
let root;

before(async () => {
  root = tempDir();
  [prog, browser] = await Promise.all([new Program().start(), new Browser().start()]);
});

after(async () => {
  await browser?.stop();
  await prog?.stop();
  fs.rmSync(root, { recursive: true, force: true });
});

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Writes `files` ({name: [origin text, target text or null]}) into the project's folders, the
// origin's copies newer.
function writeFiles(project, files) {
  for (const [name, [originText, targetText]] of Object.entries(files)) {
    const o = path.join(project.origin.dir, name);
    fs.writeFileSync(o, originText);
    fs.utimesSync(o, ORIGIN_TIME, ORIGIN_TIME);
    if (targetText === null) continue;
    const t = path.join(project.target.dir, name);
    fs.writeFileSync(t, targetText);
    fs.utimesSync(t, TARGET_TIME, TARGET_TIME);
  }
}

async function waitForRun(project, route, status, program = prog) {
  for (let i = 0; i < 200; i++) {
    const answer = await program.api(route, { id: project.id });
    if (answer.ok && answer.info.status === status) return answer.info;
    await sleep(100);
  }
  throw new Error(project.name + ' never reached ' + status);
}

async function simulate(project, program = prog) {
  assert.ok((await program.api('/api/simulate', { id: project.id })).ok);
  return waitForRun(project, '/api/simulate-result', 'simulated', program);
}

// A page whose posts to "/api/open-folder" are recorded and answered here, so that no file
// manager starts. The pages carry their own script policy (no inline scripts): a violation
// would show among the console errors.
async function openPage(url, { keep = false } = {}) {
  const p = await browser.page(null, { keep });
  p.opened = [];
  await p.route('**/api/open-folder', async (route) => {
    p.opened.push(route.request().postDataJSON());
    await route.fulfill({ status: 200, body: '' });
  });
  if (url) await p.goto(url);
  return p;
}

const diffUrl = (base, project, run, p) =>
  base + '/diff?i=' + project.id + '&s=' + run.syncId + '&p=' + encodeURIComponent(p);

async function diffOutcome(page) {
  await page.waitForFunction(() => document.body.dataset.diffState);
  return page.evaluate(() => document.body.dataset.diffState);
}

test('the diff page: a changed line side by side, identical files, failures, links and Close', async () => {
  const project = await prog.addProject('Compare', root);
  writeFiles(project, {
    'changed.txt': ['one\ntwo new\nthree\n', 'one\ntwo old\nthree\n'],
    'same.txt': ['same\n', 'same\n'],
    'big.txt': ['x'.repeat(1024 * 1024 + 10), 'y'],
  });
  const run = await simulate(project);

  const page = await openPage(diffUrl(prog.url, project, run, 'changed.txt'));
  assert.equal(await diffOutcome(page), 'diff');
  // The target's copy on the left, the origin's on the right, the changed line paired.
  const sides = page.locator('.d2h-file-side-diff');
  assert.equal(await sides.count(), 2);
  assert.deepEqual(await sides.nth(0).locator('.d2h-del .d2h-code-line-ctn').allInnerTexts(), ['two old']);
  assert.deepEqual(await sides.nth(1).locator('.d2h-ins .d2h-code-line-ctn').allInnerTexts(), ['two new']);
  assert.ok(await page.locator('.d2h-code-line-ctn.hljs').count() > 0, 'lines coloured by highlight.js');
  assert.equal(await page.locator('.d2h-file-list, .d2h-file-list-wrapper').count(), 0, 'no file list');
  assert.ok(await page.locator('#diff-progress').isHidden());
  assert.equal(await page.evaluate(() => document.querySelector('#diff-progress').value), 100);
  // The times in the browser's own words, not the program's.
  for (const side of ['#diff-origin', '#diff-destination']) {
    assert.match(await page.textContent(side + ' time.diff-modified'), /(March 7|February 1), 2024/, side);
  }
  assert.match(await page.textContent('#diff-origin .diff-size'), /bytes/);

  // Folder names post {"folder"}, file names {"file"}.
  await page.click('#diff-destination .diff-dir a');
  await page.click('#diff-origin .diff-path a');
  await page.waitForFunction(() => !document.querySelector('a.open-folder[aria-busy="true"]'));
  assert.deepEqual(page.opened, [{ folder: project.target.dir }, { file: path.join(project.origin.dir, 'changed.txt') }]);
  assert.ok(await page.evaluate(() => [...document.scripts].every((s) => s.src)), 'no inline script');
  assert.deepEqual(page.errors, []);

  const same = await openPage(diffUrl(prog.url, project, run, 'same.txt'));
  assert.equal(await diffOutcome(same), 'identical');
  assert.equal(await same.textContent('#diff-message'), 'Files are identical');
  assert.equal(await same.locator('.d2h-wrapper').count(), 0);
  assert.deepEqual(same.errors, []);

  const failures = [
    ['no simulation result for the path', 'nowhere.txt'],
    ['a copy above 1 MiB', 'big.txt'],
  ];
  for (const [what, p] of failures) {
    const failed = await openPage(diffUrl(prog.url, project, run, p));
    assert.equal(await diffOutcome(failed), 'failed', what);
    assert.equal(await failed.textContent('#diff-message'), FAILED, what);
    assert.ok(await failed.locator('#diff-progress').isHidden(), what);
    assert.deepEqual(failed.errors, [], what);
  }

  // Close ends the window the main page opened.
  const opener = await openPage(prog.url + '/rules');
  const popup = opener.waitForEvent('popup');
  await opener.evaluate((u) => window.open(u, '_blank'), diffUrl('', project, run, 'same.txt'));
  const diffWindow = await popup;
  await diffWindow.waitForFunction(() => document.body.dataset.diffState);
  const closed = diffWindow.waitForEvent('close');
  await diffWindow.click('#diff-close');
  await closed;
});

test('after a socket error the diff page tries again 5 seconds later', async () => {
  const project = await prog.addProject('Retry', root);
  writeFiles(project, { 'a.txt': ['new\n', 'old\n'] });
  const run = await simulate(project);
  const p = await openPage(null);
  // The first socket names no project, so the program refuses its upgrade.
  await p.addInitScript(() => {
    const Real = window.WebSocket;
    let first = true;
    window.WebSocket = class extends Real {
      constructor(url, protocols) {
        super(first ? url.replace(/([?&]i=)[^&]*/, '$1nobody') : url, protocols);
        first = false;
      }
    };
  });
  const sockets = [];
  p.on('websocket', () => sockets.push(Date.now()));
  await p.goto(diffUrl(prog.url, project, run, 'a.txt'));
  await p.waitForFunction(() => document.body.dataset.diffState, null, { timeout: 15000 });
  assert.equal(await p.evaluate(() => document.body.dataset.diffState), 'diff');
  assert.equal(sockets.length, 2);
  assert.ok(sockets[1] - sockets[0] >= 4500, 'retried after ' + (sockets[1] - sockets[0]) + ' ms');
  // The refused upgrade is the only console error.
  assert.equal(p.errors.length, 1);
  assert.match(p.errors[0], /WebSocket connection .* failed/);
});

test('the report page of a finished run: folder links and the CSV download', async () => {
  const project = await prog.addProject('Report, "quoted"', root);
  writeFiles(project, { 'a.txt': ['aaa', null], 'b,c.txt': ['bb', null] });
  await simulate(project);
  const started = await prog.api('/api/synchronize', {
    id: project.id, items: [{ p: 'a.txt', t: 'modified' }, { p: 'b,c.txt', t: 'modified' }],
  });
  assert.ok(started.ok);
  await waitForRun(project, '/api/sync-result', 'done');

  const page = await openPage(prog.url + '/report?id=' + project.id);
  assert.deepEqual(await page.locator('#report-copied .report-path').allTextContents(), ['a.txt', 'b,c.txt']);
  await page.click('.side-origin .side-path a');
  await page.click('.side-dest .side-path a');
  await page.waitForFunction(() => !document.querySelector('a.open-folder[aria-busy="true"]'));
  assert.deepEqual(page.opened, [{ folder: project.origin.dir }, { folder: project.target.dir }]);

  const download = page.waitForEvent('download');
  await page.click('#report-csv');
  const file = await download;
  assert.match(file.suggestedFilename(), /^quorvane_report_Report, _quoted__\d{12}\.csv$/);
  const csv = fs.readFileSync(await file.path(), 'utf8');
  assert.equal(csv, 'File,Size,Result\r\na.txt,3,File copied\r\n"b,c.txt",2,File copied\r\n');
  assert.ok(await page.evaluate(() => [...document.scripts].every((s) => s.src)), 'no inline script');
  assert.deepEqual(page.errors, []);
});

// The program in normal mode (embedded resources, the minified script). It prints nothing, so
// it is ready once it answers.
class NormalProgram extends Program {
  constructor() {
    super({ args: [] });
  }

  async start() {
    this.port = await freePort();
    this.url = 'http://localhost:' + this.port;
    this.proc = spawn(BINARY, [], {
      env: { PATH: '/usr/bin:/bin', HOME: this.home, QUORVANE_DATA_DIR: this.dataDir, QUORVANE_PORT: String(this.port) },
      stdio: ['ignore', 'ignore', 'ignore'],
    });
    this.exited = new Promise((resolve) => this.proc.on('exit', resolve));
    for (let i = 0; i < 150; i++) {
      if (await fetch(this.url + '/api/projects').then((r) => r.ok, () => false)) return this;
      await sleep(100);
    }
    throw new Error('the program in normal mode does not answer');
  }
}

test('the minified bundle of the normal mode runs both pages', async () => {
  const normal = await new NormalProgram().start();
  try {
    const project = await normal.addProject('Minified', root);
    writeFiles(project, { 'm.txt': ['new\n', 'old\n'] });
    const run = await simulate(project, normal);
    const scripts = [];
    const page = await openPage(null);
    page.on('request', (r) => scripts.push(new URL(r.url()).pathname));
    await page.goto(diffUrl(normal.url, project, run, 'm.txt'));
    assert.equal(await diffOutcome(page), 'diff');
    assert.deepEqual(await page.locator('.d2h-file-side-diff').nth(1).locator('.d2h-ins .d2h-code-line-ctn').allInnerTexts(), ['new']);
    await page.click('#diff-origin .diff-dir a');
    assert.deepEqual(page.opened, [{ folder: project.origin.dir }]);
    assert.ok(scripts.includes('/js/quorvane.min.js'), scripts.join(' '));
    assert.deepEqual(page.errors, []);

    assert.ok((await normal.api('/api/synchronize', { id: project.id, items: [{ p: 'm.txt', t: 'modified' }] })).ok);
    await waitForRun(project, '/api/sync-result', 'done', normal);
    const report = await openPage(normal.url + '/report?id=' + project.id);
    await report.click('.side-dest .side-path a');
    assert.deepEqual(report.opened, [{ folder: project.target.dir }]);
    assert.ok(await report.isVisible('#report-csv'));
    assert.deepEqual(report.errors, []);
  } finally {
    await normal.stop();
  }
});
