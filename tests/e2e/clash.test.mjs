// A file in the destination where the origin has a folder of the same name, in a real browser
// against local folders: the simulation lists the folder as skipped with the reason and offers
// nothing below it for copying; a synchronisation that meets such a file anyway (the target
// changed after the simulation) names it in the failure.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Browser, Program, tempDir } from './harness.mjs';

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

// The folders Program.addProject made for a project.
const sides = (name) => ['-o', '-t'].map((end) => path.join(root, name.replace(/\W+/g, '_') + end));

function writeTree(dir, files) {
  for (const [rel, text] of Object.entries(files)) {
    const p = path.join(dir, rel);
    fs.mkdirSync(path.dirname(p), { recursive: true });
    fs.writeFileSync(p, text);
  }
}

async function mainPage(projectId) {
  const page = await browser.page(prog.url + '/');
  await page.waitForFunction(() => performance.getEntriesByName('quorvane-ready').length > 0);
  await page.click(`#project-tabs [data-id="${projectId}"]`);
  return page;
}

// The shown rows of the results table as [path, resolution, tick] ("x", "-", or "" when the row
// has no checkbox).
function resultRows(page) {
  return page.$$eval('#run-list .results-row:not([hidden])', (rows) => rows.map((r) => {
    const box = r.querySelector('input');
    return [r.querySelector('.file-path').textContent, r.querySelector('.cell-res').textContent,
      box.hidden ? '' : box.checked ? 'x' : '-'];
  }));
}

async function simulate(page) {
  await page.click('#sum-start');
  await page.waitForSelector('#run-results:not(.is-hidden), #run-nothing:not(.is-hidden), #run-failure:not(.is-hidden)');
}

test('a file where the origin has a folder, two levels down: listed with the reason, nothing promises a copy', async () => {
  const project = await prog.addProject('Clash', root);
  const [origin, target] = sides('Clash');
  writeTree(origin, { 'a/conf/a.txt': 'a', 'a/conf/sub/b.txt': 'b', 'a/other.txt': 'other' });
  writeTree(target, { 'a/conf': 'a file in the way' });

  const page = await mainPage(project.id);
  await simulate(page);
  const rows = await resultRows(page);
  assert.deepEqual(rows, [
    ['a/other.txt', "File will be copied to destination because it doesn't exist", 'x'],
    ['a/conf', 'Skipping folder because the destination has a file of the same name', ''],
  ]);
  assert.ok(rows.every(([p, res]) => !p.startsWith('a/conf/') && (p === 'a/other.txt' || !/will be copied/.test(res))));

  await page.click('#run-sync');
  await page.waitForSelector('#run-end:not(.is-hidden)');
  assert.deepEqual(await page.$$eval('#end-list .results-row:not([hidden])', (rs) => rs.map((r) => r.textContent)),
    ['a/other.txtFile copied']);
  assert.equal(fs.readFileSync(path.join(target, 'a/conf'), 'utf8'), 'a file in the way');
  assert.deepEqual(page.errors, []);
});

test('a file that appears after the simulation fails the copy with the file named, not as "File not found"', async () => {
  const project = await prog.addProject('Late clash', root);
  const [origin, target] = sides('Late clash');
  writeTree(origin, { 'a/conf/a.txt': 'a' });
  fs.mkdirSync(path.join(target, 'a'));

  const page = await mainPage(project.id);
  await simulate(page);
  assert.deepEqual(await resultRows(page), [
    ['a/conf/a.txt', "File will be copied to destination because it doesn't exist", 'x'],
  ]);
  writeTree(target, { 'a/conf': 'a file in the way' });
  await page.click('#run-sync');
  await page.waitForSelector('#run-end:not(.is-hidden)');
  assert.deepEqual(await page.$$eval('#end-list .results-row:not([hidden])', (rs) => rs.map((r) => r.textContent)),
    ['a/conf/a.txtFile copy failed: Not a folder: a/conf is a file in the destination']);
  assert.equal(fs.readFileSync(path.join(target, 'a/conf'), 'utf8'), 'a file in the way');
  assert.deepEqual(page.errors, []);
});
