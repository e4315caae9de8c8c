// The comparison and report pages' own functions: the socket route, what each socket message
// means, the body of a folder link and the report's CSV link.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { diffOutcome, diffSocketPath } from '../../web/js/src/diff-page.mjs';
import { openFolderBody } from '../../web/js/src/open-folder.mjs';
import { reportCsvHref } from '../../web/js/src/report-page.mjs';

test('the socket route passes p, i and s on, each encoded whole', () => {
  const cases = [
    ['?i=Ab3&s=7&p=docs%2Fa.txt', '/api/diff?p=docs%2Fa.txt&i=Ab3&s=7'],
    // A "+" in the page's address is a blank; an encoded one stays a plus.
    ['?p=a+b%2Bc%26d%23e.txt&i=x&s=1', '/api/diff?p=a%20b%2Bc%26d%23e.txt&i=x&s=1'],
    ['?p=%20spaced%20&i=x&s=1', '/api/diff?p=%20spaced%20&i=x&s=1'],
    ['?p=%C3%A9t%C3%A9.txt&s=2&i=q', '/api/diff?p=%C3%A9t%C3%A9.txt&i=q&s=2'],
    ['', '/api/diff?p=&i=&s='],
  ];
  for (const [search, want] of cases) assert.equal(diffSocketPath(search), want, search);
});

test('each socket message is progress or a final outcome', () => {
  const cases = [
    [{ ok: true, status: 'fetching', progress: 40 }, { kind: 'progress', progress: 40 }],
    [{ ok: true, status: 'fetching', progress: 250 }, { kind: 'progress', progress: 100 }],
    [{ ok: true, status: 'fetching' }, { kind: 'progress', progress: 0 }],
    [{ ok: true, status: 'ready', diff: '--- a\n+++ a\n', filesEqual: false }, { kind: 'diff', diff: '--- a\n+++ a\n' }],
    [{ ok: true, status: 'ready', diff: '', filesEqual: true }, { kind: 'identical' }],
    [{ ok: false, status: 'file-not-found' }, { kind: 'failed' }],
    [{ ok: false, status: 'simulate-not-found' }, { kind: 'failed' }],
    [{ ok: false, status: 'file-too-big' }, { kind: 'failed' }],
    [{ ok: false, status: 'error' }, { kind: 'failed' }],
    // A refusal is final whatever its status says.
    [{ ok: false, status: 'fetching', progress: 10 }, { kind: 'failed' }],
    [{ ok: false, status: 'ready', filesEqual: true }, { kind: 'failed' }],
    [{ ok: true, status: '' }, { kind: 'failed' }],
    [null, { kind: 'failed' }],
  ];
  for (const [message, want] of cases) assert.deepEqual(diffOutcome(message), want, JSON.stringify(message));
});

test('a folder link posts its folder, a file link its file, a link without a path nothing', () => {
  const cases = [
    [{ folder: '/home/u/data' }, { folder: '/home/u/data' }],
    [{ file: '/home/u/data/a.txt' }, { file: '/home/u/data/a.txt' }],
    [{ folder: '/home/u/data', file: '/home/u/data/a.txt' }, { file: '/home/u/data/a.txt' }],
    [{ folder: '  ' }, null],
    [{}, null],
  ];
  for (const [dataset, want] of cases) assert.deepEqual(openFolderBody(dataset), want, JSON.stringify(dataset));
});

test('the report\'s CSV link names the project of the page\'s address', () => {
  const cases = [
    ['?id=Xy7q', 'report-csv?id=Xy7q'],
    ['?id=a%26b', 'report-csv?id=a%26b'],
    ['?id=', ''],
    ['', ''],
  ];
  for (const [search, want] of cases) assert.equal(reportCsvHref(search), want, search);
});
