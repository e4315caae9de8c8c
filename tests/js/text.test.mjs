// The text functions of the front end, case by case.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  connectionStatus, cutText, describePermission, diagnosticsFileName, formatCount,
  formatDuration, formatLocalDateTime, formatSize, hostKeyConfirmText, recentNote, saveRefusalText,
  shortenPath,
} from '../../web/js/src/text.mjs';

function table(fn, cases) {
  for (const [args, want] of cases) {
    assert.equal(fn(...args), want, fn.name + '(' + JSON.stringify(args).slice(1, -1) + ')');
  }
}

test('durations name the largest unit and the next one when it is not zero', () => {
  table(formatDuration, [
    [[0], '0 seconds'],
    [[1], '1 second'],
    [[59.9], '59 seconds'],
    [[60], '1 minute'],
    [[61], '1 minute and 1 second'],
    [[125], '2 minutes and 5 seconds'],
    [[3600], '1 hour'],
    [[3660], '1 hour and 1 minute'],
    [[3601], '1 hour'],
    [[7322], '2 hours and 2 minutes'],
    [[86400], '1 day'],
    [[2 * 86400 + 3 * 3600 + 59], '2 days and 3 hours'],
    [[86400 + 59 * 60], '1 day'],
    [[364 * 86400], '364 days'],
    [[365 * 86400], '1 year'],
    [[3 * 365 * 86400 + 86400 * 100], '3 years'],
  ]);
});

test('sizes use plain bytes below 1 KB and one decimal above', () => {
  table(formatSize, [
    [[0], 'n/a'],
    [[0, ''], ''],
    [[null], 'n/a'],
    [[1], '1 byte'],
    [[2], '2 bytes'],
    [[1023], '1023 bytes'],
    [[1024], '1.0 KB'],
    [[1536], '1.5 KB'],
    [[1048575], '1024.0 KB'],
    [[1048576], '1.0 MB'],
    [[1.5 * 1024 * 1024], '1.5 MB'],
    [[5 * 1024 ** 3], '5.0 GB'],
    [[1024 ** 4], '1.0 TB'],
    [[1024 ** 5], '1.0 PB'],
    [[2 * 1024 ** 6], '2.0 EB'],
    [[-2048], '-2.0 KB'],
  ]);
});

test('counts pick singular, plural, or the text given for zero', () => {
  table(formatCount, [
    [[1, 'file', 'files', 'no files'], '1 file'],
    [[2, 'file', 'files', 'no files'], '2 files'],
    [[0, 'file', 'files', 'no files'], 'no files'],
    [[0, 'error', 'errors'], '0 errors'],
  ]);
});

test('shortened paths drop leading elements and keep the last whole', () => {
  table(shortenPath, [
    [['/home/ann/photos'], '/home/ann/photos'],
    [['/home/ann/photos/2023/summer/beach', '/', 30], '…/ann/photos/2023/summer/beach'],
    [['/home/ann/photos/2023/summer/beach', '/', 20], '…/2023/summer/beach'],
    [['/a/averyveryverylongfoldernamethatdoesnotfit', '/', 10], '…/averyveryverylongfoldernamethatdoesnotfit'],
    [['C:\\Users\\ann\\Documents\\Projects\\Quorvane', '\\', 30], '…\\Documents\\Projects\\Quorvane'],
    [['exactly-thirty-characters-long', '/', 30], 'exactly-thirty-characters-long'],
  ]);
});

test('names are cut with an ellipsis, counting characters rather than code units', () => {
  table(cutText, [
    [['short', 20], 'short'],
    [['a project name that is long', 20], 'a project name that …'],
    [['😀'.repeat(21), 20], '😀'.repeat(20) + '…'],
  ]);
});

test('local date and time: long month, two-digit hour and minute, empty for nothing', () => {
  assert.equal(formatLocalDateTime(''), '');
  assert.equal(formatLocalDateTime('not a time'), '');
  assert.equal(formatLocalDateTime('2023-03-07T09:05:00Z', 'en-GB', 'UTC'), '7 March 2023 at 09:05');
  assert.match(formatLocalDateTime('2023-03-07T21:05:00Z', 'en-US', 'UTC'), /^March 7, 2023(,| at) 09:05\sPM$/);
});

test('the note after the last synchronisation time', () => {
  const now = new Date(2024, 5, 10, 12, 0, 0);
  const ago = (min) => new Date(now.getTime() - min * 60000).toISOString();
  table((iso) => recentNote(iso, now), [
    [[ago(0)], '(just now)'],
    [[ago(15)], '(just now)'],
    [[ago(16)], '(recently)'],
    [[ago(60)], '(recently)'],
    [[ago(61)], '(today)'],
    [[new Date(2024, 5, 9, 23, 0).toISOString()], '(yesterday)'],
    [[new Date(2024, 5, 8, 12, 0).toISOString()], ''],
    [[''], ''],
  ]);
});

test('permissions in words', () => {
  table(describePermission, [
    [['rw-r--r--'], 'everyone can read — user can write'],
    [['rwxr-xr-x'], 'everyone can read — user can write — everyone can execute'],
    [['rw-rw----'], 'user and group can read — user and group can write'],
    [['rw----r--'], 'user and world can read — user can write'],
    [['---------'], ''],
    [['-rwxrwxrwx'], 'everyone can read — everyone can write — everyone can execute'],
  ]);
});

test('diagnostics file names and connection test texts', () => {
  table(diagnosticsFileName, [
    [['sftp', 'files.example.org'], 'quorvane_diagnostics_sftp_files_example_org.txt'],
    [['ftp', '127.0.0.1'], 'quorvane_diagnostics_ftp_127_0_0_1.txt'],
  ]);
  // The status beside "Test Connection": the cause and what to check, with the side's port.
  const status = (answer, port, defaultPort) => {
    const s = connectionStatus(answer, port, defaultPort);
    return (s.ok ? 'ok: ' : 'fail: ') + s.text;
  };
  table(status, [
    [[{ ok: true }, '22'], 'ok: Connection Ok'],
    [[{ ok: false, cause: 'auth' }, '22'], 'fail: Authentication failed: check the user name and password'],
    [[{ ok: false, cause: 'refused' }, '2222'], 'fail: Connection refused: is a server listening on port 2222?'],
    [[{ ok: false, cause: 'refused' }, '', 21], 'fail: Connection refused: is a server listening on port 21?'],
    [[{ ok: false, cause: 'host-key' }, '22'], "fail: The server's host key has changed"],
    [[{ ok: false, cause: 'folder-not-found', msg: 'Folder not found' }, '22'], 'fail: Folder not found'],
    [[{ ok: false, cause: 'folder-not-found', msg: 'Path is not a folder' }, '22'], 'fail: This path is a file, not a folder'],
    [[{ ok: false, cause: 'conn', msg: 'Unable to connect to server nowhere.invalid' }, '22'],
      'fail: Unable to connect to server nowhere.invalid: check the address and that the server is running'],
    [[{ ok: false }, '22'], 'fail: Connection failed: check the address and that the server is running'],
    [[null, '22'], 'fail: Connection failed: check the address and that the server is running'],
  ]);
});

test('a changed host key is shown with its server, fingerprint and recorded line', () => {
  const key = { host: 'files.example', port: 2222, fingerprint: 'SHA256:abc', file: '/h/.ssh/known_hosts', line: 3 };
  const text = hostKeyConfirmText(key);
  assert.equal(text.title, "The server's host key has changed");
  assert.match(text.lines[0], /^The server files\.example:2222 now presents/);
  assert.deepEqual(text.lines.slice(1, 3), ['New key fingerprint: SHA256:abc', 'Recorded key: line 3 of /h/.ssh/known_hosts']);
  assert.match(hostKeyConfirmText({ ...key, port: 22 }).lines[0], /^The server files\.example now/);
});

test('refusals of a save read as sentences about the project', () => {
  table(saveRefusalText, [
    [['project name duplicated', ' Docs '], 'A project called "Docs" already exists.'],
    [['Maximum project count reached', 'X'], 'There are 30 projects already, the most there can be: delete one to add another.'],
    [['the destination folder lies inside the origin folder', 'X'], 'The destination folder lies inside the origin folder.'],
    [['Already a sentence.', 'X'], 'Already a sentence.'],
    [['', 'X'], 'The project could not be saved.'],
  ]);
});
