// The rules page in a real browser: both lists, the rule and permission editors with their
// validation and limits, delete with a second click; the warning of a failed save.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Browser, Program, tempDir } from './harness.mjs';

let prog;
let browser;

before(async () => {
  prog = await new Program().start();
  browser = await new Browser().start();
});

after(async () => {
  await browser?.stop();
  await prog?.stop();
});

function recordRequests(page, route) {
  const sent = [];
  page.on('request', (r) => {
    if (new URL(r.url()).pathname === route) sent.push(r.postDataJSON());
  });
  return sent;
}

async function rulesPage(hash = '', options = {}) {
  const page = await browser.page(prog.url + '/rules' + hash, options);
  await page.waitForFunction(() => !document.querySelector('#rules-empty').classList.contains('is-hidden')
    || document.querySelector('#rule-list li'));
  return page;
}

const rules = async () => (await prog.api('/api/rules')).rules;
const permissions = async () => (await prog.api('/api/permissions')).permissions;

test('rules: empty list, editor validation, save, edit, refusal of a duplicate name', async () => {
  const page = await rulesPage();
  assert.equal(await page.textContent('#rules-empty'), 'There are no rules. Add rules to create file-skipping conditions for your projects.');
  const sent = recordRequests(page, '/api/rule');

  await page.click('#new-rule');
  assert.equal(await page.inputValue('#rule-type'), 'any');
  assert.equal(await page.locator('#rule-rows .c-remove').count(), 0, 'the first row cannot be removed');
  await page.click('#rule-save');
  assert.equal(await page.getAttribute('#rule-name', 'aria-invalid'), 'true');
  await page.fill('#rule-name', 'Big or temporary');
  await page.click('#rule-save');
  assert.match(await page.textContent('#rule-rows-err'), /at least one condition/);

  // Row 1: a size; the operators and units follow the field.
  await page.selectOption('#rule-rows .condition >> nth=0 >> .c-field', 'size');
  assert.deepEqual(await page.$$eval('#rule-rows .condition:nth-child(1) .c-op option', (o) => o.map((x) => x.textContent)),
    ['equals', 'is greater than', 'is less than']);
  assert.deepEqual(await page.$$eval('#rule-rows .condition:nth-child(1) .c-unit option', (o) => o.map((x) => x.textContent)),
    ['bytes', 'KB', 'MB', 'GB']);
  await page.selectOption('#rule-rows .condition >> nth=0 >> .c-op', 'greaterThan');
  await page.fill('#rule-rows .condition >> nth=0 >> .c-value', '1.5');
  await page.selectOption('#rule-rows .condition >> nth=0 >> .c-unit', 'mb');
  await page.click('#rule-save');
  assert.match(await page.textContent('#rule-rows-err'), /whole number/);
  await page.fill('#rule-rows .condition >> nth=0 >> .c-value', '10');
  // Row 2: a name; row 3 left empty and dropped.
  await page.click('#new-condition');
  assert.deepEqual(await page.$$eval('#rule-rows .condition:nth-child(2) .c-op option', (o) => o.map((x) => x.textContent)),
    ['is', 'begins with', 'ends with', 'contains', 'matches']);
  await page.selectOption('#rule-rows .condition >> nth=1 >> .c-op', 'endsWith');
  await page.fill('#rule-rows .condition >> nth=1 >> .c-value', '.tmp');
  await page.click('#new-condition');
  assert.equal(sent.length, 0, 'nothing sent while the form has faults');
  await page.click('#rule-save');
  await page.waitForSelector('#rule-list li');
  assert.deepEqual(sent[0].c, [{ f: 'size', op: 'greaterThan', vi: 10, u: 'mb' }, { f: 'name', op: 'endsWith', vs: '.tmp' }]);
  assert.ok(await page.isHidden('#rule-editor'));
  assert.ok(await page.isHidden('#rules-empty'));

  // Edit: the stored rule comes back into the editor.
  await page.click('#rule-list .item-open');
  assert.equal(await page.inputValue('#rule-name'), 'Big or temporary');
  assert.equal(await page.locator('#rule-rows .condition').count(), 2);
  assert.equal(await page.inputValue('#rule-rows .condition >> nth=0 >> .c-unit'), 'mb');
  await page.fill('#rule-name', 'Big files');
  await page.click('#rule-rows .c-remove');
  await page.click('#rule-save');
  await page.waitForFunction(() => document.querySelector('#rule-list .item-name').textContent === 'Big files');
  const stored = await rules();
  assert.equal(stored.length, 1);
  assert.equal(stored[0].c.length, 1);

  await page.click('#new-rule');
  await page.fill('#rule-name', 'BIG FILES');
  await page.fill('#rule-rows .condition >> nth=0 >> .c-value', 'x');
  await page.click('#rule-save');
  await page.waitForSelector('#rule-name[aria-invalid="true"]');
  assert.equal((await rules()).length, 1);
  assert.deepEqual(page.errors, []);
});

// A program of its own: the other tests fill the rule list to its limit.
test('rules: "matches" takes wildcards, the editor warns of them elsewhere and counts what the rule would skip', async () => {
  const own = await new Program().start();
  const root = tempDir();
  try {
    const project = await own.addProject('Logs', root);
    const origin = path.join(root, 'Logs-o');
    for (const [rel, text] of Object.entries({ 'app.log': 'a', 'notes.txt': 'n', 'deep/Old.LOG': 'o', 'deep/keep.log.gz': 'k' })) {
      fs.mkdirSync(path.dirname(path.join(origin, rel)), { recursive: true });
      fs.writeFileSync(path.join(origin, rel), text);
    }
    const simulated = async () => {
      assert.ok((await own.api('/api/simulate', { id: project.id })).ok);
      for (let i = 0; i < 200; i++) {
        const answer = await own.api('/api/simulate-result', { id: project.id });
        if (answer.ok && answer.info.status === 'simulated') return answer.info.items;
        await new Promise((r) => setTimeout(r, 100));
      }
      throw new Error('the simulation never ended');
    };
    const skips = (page) => page.$$eval('#rule-skips p', (ps) => ps.map((p) => p.textContent));

    const page = await browser.page(own.url + '/rules');
    await page.waitForSelector('#rules-empty:not(.is-hidden)');
    await page.click('#new-rule');
    await page.waitForSelector('#rule-skips p');
    assert.deepEqual(await skips(page), ['Give a condition a value to see how many items this rule would skip.']);
    await page.fill('#rule-rows .condition >> nth=0 >> .c-value', 'x');
    await page.waitForFunction(() => /^No simulation/.test(document.querySelector('#rule-skips').textContent));
    assert.deepEqual(await skips(page), ['No simulation yet: simulate a project to see how many of its items this rule would skip.']);
    await page.click('#rule-cancel');

    assert.equal((await simulated()).length, 4);
    await page.click('#new-rule');
    await page.fill('#rule-name', 'Logs');
    const row = '#rule-rows .condition >> nth=0';
    assert.deepEqual(await page.$$eval('#rule-rows .condition:nth-child(1) .c-op option', (o) => o.map((x) => x.textContent)),
      ['is', 'begins with', 'ends with', 'contains', 'matches']);
    await page.selectOption(row + ' >> .c-op', 'endsWith');
    await page.fill(row + ' >> .c-value', '*.log');
    await page.waitForFunction(() => document.querySelector('#rule-rows .c-warn').textContent !== '');
    assert.equal(await page.textContent(row + ' >> .c-warn'),
      '"ends with" takes * and ? as they are: choose "matches" to use them as wildcards.');
    await page.waitForFunction(() => /none of the 4 items/.test(document.querySelector('#rule-skips').textContent));
    await page.selectOption(row + ' >> .c-op', 'matches');
    assert.equal(await page.textContent(row + ' >> .c-warn'), '');
    await page.waitForFunction(() => /would skip 2 of/.test(document.querySelector('#rule-skips').textContent));
    assert.deepEqual(await skips(page), ['"Logs": this rule would skip 2 of the 4 items of its last simulation.']);

    const sent = recordRequests(page, '/api/rule');
    await page.click('#rule-save');
    await page.waitForSelector('#rule-list li');
    assert.deepEqual(sent[0].c, [{ f: 'name', op: 'matches', vs: '*.log' }]);
    const rule = (await own.api('/api/rules')).rules[0];
    assert.deepEqual(rule.c, [{ f: 'name', op: 'matches', vs: '*.log' }]);

    // The project skips with the rule from its next simulation on.
    const saved = await own.api('/api/project', {
      id: project.id, name: 'Logs', origin: { proto: 'local', dir: origin }, target: { proto: 'local', dir: path.join(root, 'Logs-t') },
      settings: { changeDetect: 'time', deleteOrphaned: false }, ruleIds: [rule.id],
    });
    assert.ok(saved.ok, JSON.stringify(saved));
    const items = (await simulated()).map((i) => [i.p, i.t, i.r]).sort((a, b) => a[0].localeCompare(b[0]));
    assert.deepEqual(items, [
      ['app.log', 'skipped', 'rule'], ['deep/keep.log.gz', 'modified', 'missing'], ['deep/Old.LOG', 'skipped', 'rule'],
      ['notes.txt', 'modified', 'missing'],
    ]);
    assert.deepEqual(page.errors, []);
  } finally {
    await own.stop();
    fs.rmSync(root, { recursive: true, force: true });
  }
});

test('rules: "New Condition" stops at 20, delete needs a second click within 5 seconds', async () => {
  const page = await rulesPage('', { isolated: true });
  await page.click('#new-rule');
  for (let i = 1; i < 20; i++) await page.click('#new-condition');
  assert.equal(await page.locator('#rule-rows .condition').count(), 20);
  assert.ok(await page.isDisabled('#new-condition'));
  await page.click('#rule-rows .c-remove >> nth=0');
  assert.ok(await page.isEnabled('#new-condition'));
  await page.click('#rule-cancel');

  await page.clock.install();
  const before = (await rules()).length;
  await page.click('#rule-list .item-delete');
  assert.equal(await page.textContent('#rule-list .item-delete'), 'Confirm');
  await page.clock.runFor(5100);
  assert.equal(await page.textContent('#rule-list .item-delete'), 'Delete');
  await page.click('#rule-list .item-delete');
  await page.click('#rule-list .item-delete');
  await page.waitForSelector('#rules-empty:not(.is-hidden)');
  assert.equal((await rules()).length, before - 1);
  assert.deepEqual(page.errors, []);
});

test('rules: at 30 "New Rule" is disabled', async () => {
  for (let i = (await rules()).length; i < 30; i++) {
    await prog.api('/api/rule', { n: 'Rule ' + i, t: 'any', c: [{ f: 'name', op: 'is', vs: 'f' + i }] });
  }
  const page = await rulesPage();
  assert.equal(await page.locator('#rule-list li').count(), 30);
  assert.ok(await page.isDisabled('#new-rule'));
  // An existing rule can still be changed.
  await page.click('#rule-list .item-open >> nth=0');
  await page.fill('#rule-name', 'Changed at the limit');
  await page.click('#rule-save');
  await page.waitForFunction(() => document.querySelector('#rule-list .item-name').textContent === 'Changed at the limit');
  assert.deepEqual(page.errors, []);
});

test('permissions: preset, validation, description, limit and delete', async () => {
  const page = await rulesPage('#permissions');
  assert.ok(await page.isVisible('#perms-panel'));
  assert.equal(await page.textContent('#perms-empty'), 'There are no permissions. Apply Unix-style permissions to files based on their extension.');
  const sent = recordRequests(page, '/api/permission');

  await page.click('#new-perm');
  const flags = () => page.$$eval('#perm-editor .perm-flag', (els) => els.map((e) => (e.checked ? 'x' : '-')).join(''));
  assert.equal(await flags(), 'xx-x--x--', 'a new permission starts as rw-r--r--');
  await page.click('#perm-save');
  assert.equal(await page.getAttribute('#perm-ext', 'aria-invalid'), 'true');
  await page.fill('#perm-ext', '.log');
  await page.uncheck('[aria-label="User write"]');
  await page.click('#perm-save');
  assert.match(await page.textContent('#perm-perm-err'), /read and write/);
  for (const f of await page.$$('#perm-editor .perm-flag')) await f.uncheck();
  await page.click('#perm-save');
  assert.match(await page.textContent('#perm-perm-err'), /at least one/);
  assert.equal(sent.length, 0);
  await page.check('[aria-label="User read"]');
  await page.check('[aria-label="User write"]');
  await page.check('[aria-label="Group read"]');
  await page.check('[aria-label="World read"]');
  await page.click('#perm-save');
  await page.waitForSelector('#perm-list li');
  assert.deepEqual(sent[0], { ext: 'log', perm: 'rw-r--r--' });
  assert.equal(await page.textContent('#perm-list .item-name'), '.log');
  assert.equal(await page.textContent('#perm-list .item-desc'), 'everyone can read — user can write');

  // A second one for the same extension is refused by the program and marks the extension.
  await page.click('#new-perm');
  await page.fill('#perm-ext', 'LOG');
  await page.click('#perm-save');
  await page.waitForSelector('#perm-ext[aria-invalid="true"]');

  for (let i = (await permissions()).length; i < 20; i++) await prog.api('/api/permission', { ext: 'e' + i, perm: 'rwxr-xr-x' });
  const full = await rulesPage('#permissions');
  await full.waitForSelector('#perm-list li >> nth=19');
  assert.ok(await full.isDisabled('#new-perm'));
  await full.click('#perm-list .item-delete >> nth=0');
  await full.click('#perm-list .item-delete >> nth=0');
  await full.waitForFunction(() => document.querySelectorAll('#perm-list li').length === 19);
  assert.ok(await full.isEnabled('#new-perm'));
  assert.deepEqual([...page.errors, ...full.errors], []);
});

test('a failed save shows a lasting warning on both pages until a save succeeds', async () => {
  const own = await new Program().start();
  try {
    const pages = [await browser.page(own.url + '/'),
      await browser.page(own.url + '/rules', { keep: true })];
    for (const page of pages) {
      await page.waitForSelector('#save-problem.is-hidden', { state: 'attached' });
    }
    // Something in the data file's place that no save can replace.
    const data = path.join(own.dataDir, 'quorvane.dat');
    fs.rmSync(data, { force: true });
    fs.mkdirSync(path.join(data, 'in-the-way'), { recursive: true });
    assert.ok((await own.api('/api/rule', { n: 'kept', t: 'any', c: [] })).ok);
    for (const page of pages) {
      await page.waitForSelector('#save-problem:not(.is-hidden)');
      assert.match(await page.textContent('#save-problem'), /^Changes cannot be saved: ./);
    }
    fs.rmSync(data, { recursive: true });
    assert.ok((await own.api('/api/rule', { n: 'saved', t: 'any', c: [] })).ok);
    for (const page of pages) {
      await page.waitForSelector('#save-problem.is-hidden', { state: 'attached' });
      assert.deepEqual(page.errors, []);
    }
  } finally {
    await own.stop();
  }
});
