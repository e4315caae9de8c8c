// The run panel's texts and the results model: resolution and size cells, progress lines,
// selection, filters and the synchronise request.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { diffUrl, progressLine, resolutionText, runTitle, sizeText, stoppedText, upToDateText } from '../../web/js/src/run-text.mjs';
import { ResultSet } from '../../web/js/src/results-model.mjs';

const item = (t, r = '', more = {}) => ({ p: 'a', t, r, d: 0, sz: 0, dsz: 0, dir: false, ...more });

test('every resolution text', () => {
  const cases = [
    [item('deleted'), 'File will be deleted because it does not exist in origin'],
    [item('deleted', '', { dir: true }), 'Folder will be deleted because it does not exist in origin'],
    [item('skipped', 'rule'), 'Skipping file because it matches a rule'],
    [item('skipped', 'rule', { dir: true }), 'Skipping folder because it matches a rule'],
    [item('skipped', '', { dir: true, n: 'cannot be read: permission denied' }), 'Skipping folder because it cannot be read: permission denied'],
    [item('skipped', '', { n: 'name is not valid UTF-8' }), 'Skipping file because its name is not valid UTF-8'],
    [item('skipped', '', { n: 'something new' }), 'Skipping file: something new'],
    [item('skipped'), 'Skipping file because the destination has a folder of the same name'],
    [item('skipped', '', { dir: true }), 'Skipping folder because the destination has a file of the same name'],
    [item('unmodified', 'time-older', { d: 90061 }), 'Ignoring because origin file is 1 day and 1 hour older'],
    [item('unmodified', 'size-equal'), 'Ignoring because both files have the same size'],
    [item('unmodified', 'time-equal'), 'Ignoring because both files have the same modification time'],
    [item('unmodified'), 'Ignoring because both files are equal'],
    [item('modified', 'time-newer', { d: 61 }), "File will be copied to destination because it's 1 minute and 1 second newer"],
    [item('modified', 'size', { d: 1536 }), "File will be copied to destination because it's 1.5 KB smaller"],
    [item('modified', 'size', { d: -1 }), "File will be copied to destination because it's 1 byte larger"],
    [item('modified', 'copy-always'), 'File will be copied to destination'],
    [item('modified', 'missing'), "File will be copied to destination because it doesn't exist"],
  ];
  for (const [it, want] of cases) assert.equal(resolutionText(it), want, JSON.stringify(it));
});

test('size cells: empty for folders, deletions and missing sizes, plain for new files, else an arrow by dsz', () => {
  const cases = [
    [item('modified', 'size', { sz: 2048, dsz: 10 }), '▲ 2.0 KB'],
    [item('modified', 'size', { sz: 1, dsz: -5 }), '▼ 1 byte'],
    [item('modified', 'missing', { sz: 100 }), '100 bytes'],
    [item('modified', 'time-newer', { sz: 100, dsz: 0 }), '= 100 bytes'],
    [item('modified', 'missing', { sz: 0 }), ''],
    [item('deleted', '', { sz: 100 }), ''],
    [item('modified', 'missing', { sz: 4096, dir: true }), ''],
  ];
  for (const [it, want] of cases) assert.equal(sizeText(it), want, JSON.stringify(it));
});

test('progress lines and titles by run state', () => {
  const long = 'a-file-name-that-is-far-longer-than-forty-characters.txt';
  const cases = [
    [{ status: 'simulating', lastStep: { op: 'compare', path: 'docs', index: 0, total: 0 } }, 'Comparing files in "docs"'],
    [{ status: 'simulating', lastStep: null }, ''],
    [{ status: 'synchronizing', lastStep: { op: 'copy', path: 'a.txt', index: 3, total: 20 } }, 'Copying file 3 of 20, "a.txt"'],
    [{ status: 'synchronizing', lastStep: { op: 'copy', path: 'a.txt', index: 1, total: 1 } }, 'Copying file "a.txt"'],
    [{ status: 'synchronizing', lastStep: { op: 'delete', path: 'b', index: 0, total: 5 } }, 'Deleting file "b"'],
    [{ status: 'synchronizing', lastStep: { op: 'copy', path: 'x/y/' + long, index: 0, total: 0 } }, 'Copying file "…/' + long + '"'],
    [{ status: 'synchronizing', lastStep: { op: 'copy', path: 'a\\b\\c\\d\\e\\f\\g\\h\\i\\j\\k\\l\\m\\n\\o\\p\\q\\r\\s\\t.txt', index: 0, total: 0 } },
      'Copying file "…\\d\\e\\f\\g\\h\\i\\j\\k\\l\\m\\n\\o\\p\\q\\r\\s\\t.txt"'],
    [{ status: 'synchronizing', failed: true, lastStep: { op: 'copy', path: 'a', index: 1, total: 2 } }, ''],
  ];
  for (const [info, want] of cases) assert.equal(progressLine(info), want, JSON.stringify(info));
  const titles = [
    [{ status: 'simulating' }, 'Simulating'], [{ status: 'synchronizing' }, 'Synchronizing'],
    [{ status: 'simulated' }, 'Ready to Sync'], [{ status: 'done' }, 'Done!'], [{ status: 'simulated', failed: true }, 'Oops!'],
    [{ status: 'done', stats: { errors: 0 } }, 'Done!'], [{ status: 'done', stats: { errors: 1 } }, 'Finished with 1 error'],
    [{ status: 'done', stats: { errors: 12 } }, 'Finished with 12 errors'],
    [{ status: 'done', stats: { errors: 1, cancelled: true } }, 'Stopped'],
  ];
  for (const [info, want] of titles) assert.equal(runTitle(info), want);
  assert.equal(stoppedText(3, 20), 'Cancelled after 3 of 20 items');
  assert.equal(stoppedText(0, 1), 'Cancelled after 0 of 1 item');
  assert.equal(stoppedText(2, 0), 'Cancelled after 2 items');
  assert.equal(upToDateText(2005, 0), 'Nothing to copy or delete: 2005 items unchanged');
  assert.equal(upToDateText(1, 3), 'Nothing to copy or delete: 1 item unchanged, 3 items skipped');
  assert.equal(upToDateText(0, 1), 'Nothing to copy or delete: no item unchanged, 1 item skipped');
  assert.equal(diffUrl('Ab1', '7', 'docs/a b&c.txt'), '/diff?i=Ab1&s=7&p=docs%2Fa%20b%26c.txt');
});

function sample() {
  return new ResultSet([
    { p: 'm1', t: 'modified', r: 'missing', sz: 10, s: true },
    { p: 'm2', t: 'modified', r: 'time-newer', d: 5, sz: 20, dsz: 1, s: true, c: true },
    { p: 'dir', t: 'deleted', dir: true, s: true },
    { p: 'k', t: 'deleted', s: false },
    { p: 'skip', t: 'skipped', r: 'rule', sz: 7, s: false, n: '' },
    { p: 'u', t: 'unmodified', r: 'time-older', d: 3, sz: 100, s: false },
  ]);
}

test('results keep their records, counts and preselection', () => {
  const set = sample();
  assert.deepEqual(set.item(1), { p: 'm2', t: 'modified', r: 'time-newer', d: 5, sz: 20, dsz: 1, dir: false, c: true, n: '', s: true });
  assert.deepEqual(['all', 'modified', 'unmodified', 'skipped', 'deleted'].map((f) => set.filterCount(f)), [6, 2, 1, 1, 2]);
  assert.equal(set.selectedCount, 3);
  assert.equal(set.selectedSize, 30, 'folders and sizes of deletions do not count');
  assert.deepEqual(Array.from(set.rows('deleted')), [2, 3]);
  assert.equal(set.rows('all'), null);
});

test('selection: skipped items stay out, check-all works per filter and on every row', () => {
  const set = sample();
  assert.equal(set.toggle(4), false, 'a skipped item cannot be ticked');
  assert.equal(set.filterState('all'), 'some');
  set.setAll(true, 'unmodified');
  assert.equal(set.filterState('unmodified'), 'all');
  assert.equal(set.selectedSize, 130);
  set.setAll(false, 'modified');
  assert.equal(set.filterState('modified'), 'none');
  assert.deepEqual(set.requestItems(), [{ p: 'dir', t: 'deleted' }, { p: 'u', t: 'unmodified' }]);
  set.setAll(true);
  assert.equal(set.selectedCount, 5);
  assert.equal(set.filterState('all'), 'all');
  assert.equal(set.filterState('skipped'), 'none');
  set.setAll(false);
  assert.deepEqual([set.selectedCount, set.selectedSize, set.requestItems().length], [0, 0, 0]);
});
