// Project, rule and permission records as the editors build them: naming, validation, bodies.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  buildPermission, buildRule, flagsFromPerm, folderProblem, newProject, newProjectName, parsePort, projectRequest,
  sideAddress, sideFolder, sidePicture, validateProject,
} from '../../web/js/src/model.mjs';
import { PWD_PLACEHOLDER } from '../../web/js/src/constants.mjs';

const named = (...names) => names.map((name) => ({ name }));

test('new project names skip every name in use, ignoring case', () => {
  assert.equal(newProjectName([]), 'New project');
  assert.equal(newProjectName(named('Other')), 'New project');
  assert.equal(newProjectName(named('new PROJECT')), 'New project2');
  assert.equal(newProjectName(named('New project', 'New project2', 'new project3')), 'New project4');
});

test('a new project: temporary id, local origin, SFTP target on 22, by time, no deletion', () => {
  const p = newProject([], 1700000000123);
  assert.equal(p.id, 'tmp-1700000000123');
  assert.equal(p.origin.proto, 'local');
  assert.equal(p.target.proto, 'sftp');
  assert.equal(p.target.port, 22);
  assert.deepEqual(p.settings, { changeDetect: 'time', deleteOrphaned: false });
});

function project(origin, target, name = 'P') {
  const side = (s) => ({ id: '', proto: 'local', host: '', port: '', user: '', pwd: '', dir: '', ...s });
  return { id: 'tmp-1', name, origin: side(origin), target: side(target), settings: { changeDetect: 'time' } };
}

test('validation names the field of the first fault', () => {
  const sftp = { proto: 'sftp', host: 'example.org', port: '22', user: 'ann' };
  const cases = [
    [project({ dir: '/a' }, { dir: '/b' }), null],
    [project({ dir: '/a' }, { dir: '/b' }, '  '), 'name'],
    [project({ dir: '' }, { dir: '/b' }), 'origin.dir'],
    [project({ dir: '/a/../etc' }, { dir: '/b' }), 'origin.dir'],
    [project({ dir: '/a' }, { dir: '/b/..' }), 'target.dir'],
    [project({ dir: '/' }, { dir: '/b' }), 'origin.dir'],
    [project({ dir: 'C:\\' }, { dir: '/b' }), 'origin.dir'],
    [project({ dir: 'D:' }, { dir: '/b' }), 'origin.dir'],
    [project({ dir: 'E:/' }, { dir: '/b' }), 'origin.dir'],
    // Only a local origin is refused as a whole drive.
    [project({ dir: '/a' }, { dir: '/' }), null],
    [project({ ...sftp, dir: '/' }, { dir: '/b' }), null],
    [project({ dir: '/a' }, { ...sftp, host: ' ', dir: '/b' }), 'target.host'],
    [project({ dir: '/a' }, { ...sftp, port: '65536', dir: '/b' }), 'target.port'],
    [project({ dir: '/a' }, { ...sftp, port: '22a', dir: '/b' }), 'target.port'],
    [project({ dir: '/a' }, { ...sftp, port: '', dir: '/b' }), null],
    [project({ dir: '/a' }, { dir: '/a/' }), 'target.dir'],
    [project({ ...sftp, dir: '/a' }, { ...sftp, host: ' example.org ', user: 'ann ', dir: '/a' }), 'target.dir'],
    [project({ ...sftp, dir: '/a' }, { ...sftp, user: 'bob', dir: '/a' }), null],
    [project({ ...sftp, dir: '/a' }, { ...sftp, port: '2222', dir: '/a' }), null],
    [project({ ...sftp, dir: '/a' }, { ...sftp, proto: 'ftp', dir: '/a' }), null],
  ];
  cases.forEach(([p, field], i) => {
    const fault = validateProject(p);
    assert.equal(fault ? fault.field : null, field, 'case ' + i + ': ' + JSON.stringify(p));
    if (fault) assert.ok(fault.msg.length > 0);
  });
});

test('ports: empty is 0, whole numbers up to 65535, nothing else', () => {
  for (const [text, want] of [['', 0], [' 21 ', 21], ['0', 0], ['65535', 65535], ['65536', null], ['-1', null], ['2.5', null], ['x', null]]) {
    assert.equal(parsePort(text), want, JSON.stringify(text));
  }
});

test('the save body: ports as decimal text, local sides without port or credentials', () => {
  const p = project(
    { id: 'o1', dir: ' /a ', port: 0, host: 'leftover', pwd: 'x' },
    { proto: 'ftp', host: ' h ', port: '021', user: 'u', pwd: PWD_PLACEHOLDER, dir: '/b' },
  );
  p.ruleIds = ['r1'];
  assert.deepEqual(projectRequest(p), {
    id: 'tmp-1',
    name: 'P',
    origin: { proto: 'local', id: 'o1', dir: '/a' },
    target: { proto: 'ftp', host: 'h', port: '21', user: 'u', pwd: PWD_PLACEHOLDER, dir: '/b' },
    settings: { changeDetect: 'time', deleteOrphaned: false },
    ruleIds: ['r1'],
  });
});

test('summary sides: pictures, addresses and folders', () => {
  const cases = [
    [{ proto: 'local', disk: 'local', dir: '/' }, 'images/side-local.svg', 'This PC', '<root>'],
    [{ proto: 'local', disk: 'usb', dir: '/media/stick' }, 'images/side-usb.svg', 'This PC', '/media/stick'],
    [{ proto: 'local', disk: 'network', dir: '/mnt/share' }, 'images/side-network.svg', 'This PC', '/mnt/share'],
    [{ proto: 'local', disk: '', dir: '\\\\nas\\media\\films' }, 'images/side-network.svg', 'nas', '\\media\\films'],
    [{ proto: 'sftp', host: 'example.org', dir: '/srv/www' }, 'images/side-sftp.svg', 'example.org', '/srv/www'],
    [{ proto: 'ftp', host: 'ftp.example.org', dir: '/' }, 'images/side-ftp.svg', 'ftp.example.org', '<root>'],
    [{ proto: 'local', dir: '/home/ann/' + 'x'.repeat(29) + '/photos/2024/summer' }, 'images/side-local.svg', 'This PC', '…/' + 'x'.repeat(29) + '/photos/2024/summer'],
  ];
  for (const [side, picture, address, folder] of cases) {
    assert.equal(sidePicture(side), picture, side.dir);
    assert.equal(sideAddress(side), address, side.dir);
    assert.equal(sideFolder(side), folder, side.dir);
  }
});

test('rules: empty rows dropped, sizes whole numbers, at least one row', () => {
  const row = (f, op, v, u) => ({ f, op, v, u });
  assert.deepEqual(buildRule({ n: ' Big ', t: 'any', rows: [row('size', 'greaterThan', '10', 'mb'), row('name', 'is', '  ')] }), {
    rule: { n: 'Big', t: 'any', c: [{ f: 'size', op: 'greaterThan', vi: 10, u: 'mb' }] },
  });
  assert.deepEqual(buildRule({ id: 'r1', cr: '2024-01-01T00:00:00Z', n: 'Tmp', t: 'all', rows: [row('name', 'endsWith', '.tmp'), row('folder', 'is', 'cache')] }), {
    rule: { n: 'Tmp', t: 'all', c: [{ f: 'name', op: 'endsWith', vs: '.tmp' }, { f: 'folder', op: 'is', vs: 'cache' }], id: 'r1', cr: '2024-01-01T00:00:00Z' },
  });
  assert.equal(buildRule({ n: '', t: 'any', rows: [row('name', 'is', 'a')] }).error.field, 'name');
  assert.equal(buildRule({ n: 'x', t: 'any', rows: [row('name', 'is', 'a'), row('size', 'equals', '1.5', 'kb')] }).error.field, 'row1');
  assert.equal(buildRule({ n: 'x', t: 'any', rows: [row('name', 'is', '')] }).error.field, 'row0');
});

test('permissions: an extension, some bit, and the user reads and writes', () => {
  const flags = (perm) => flagsFromPerm(perm);
  assert.deepEqual(buildPermission({ ext: ' ..log ', flags: flags('rw-r--r--') }), { perm: { ext: 'log', perm: 'rw-r--r--' } });
  assert.deepEqual(buildPermission({ id: 'p1', ext: 'sh', flags: flags('rwxr-xr-x') }), { perm: { ext: 'sh', perm: 'rwxr-xr-x', id: 'p1' } });
  assert.equal(buildPermission({ ext: '', flags: flags('rw-r--r--') }).error.field, 'ext');
  assert.equal(buildPermission({ ext: 'a', flags: flags('---------') }).error.field, 'perm');
  assert.equal(buildPermission({ ext: 'a', flags: flags('r--r--r--') }).error.field, 'perm');
  assert.equal(buildPermission({ ext: 'a', flags: flags('-w-------') }).error.field, 'perm');
  assert.deepEqual(flags('-rwxr-x---'), [true, true, true, true, false, true, false, false, false]);
});

test('a folder check holds the save for missing or unusable folders, and only warns for unreachable servers', () => {
  const local = (dir) => ({ proto: 'local', dir, port: '' });
  const sftp = { proto: 'sftp', host: 'h', port: '2222', dir: '/srv/www' };
  const cases = [
    // [side, record, answer, want: null or [confirm, create, text]]
    ['origin', local('/data'), { ok: true, folder: 'ok' }, null],
    ['target', local('/backup '), { ok: true, folder: 'missing' }, [true, true, 'The destination folder "/backup" does not exist.']],
    ['origin', local('/media/usb/photos'), { ok: true, folder: 'missing' },
      [true, false, 'The origin folder "/media/usb/photos" does not exist: simulations fail until it does (a disk that is not plugged in?).']],
    ['target', local('/etc/hosts'), { ok: true, folder: 'not-folder' }, [true, false, 'The destination folder "/etc/hosts" is a file, not a folder.']],
    ['origin', local('/root/x'), { ok: true, folder: 'unreadable', msg: 'Not enough permissions to read folder /root/x' },
      [true, false, 'The origin folder "/root/x" cannot be read: Not enough permissions to read folder /root/x.']],
    ['target', sftp, { ok: false, cause: 'refused' },
      [false, false, 'The destination folder could not be checked. Connection refused: is a server listening on port 2222?']],
    ['target', sftp, { ok: false, folder: 'invalid' }, null],
    ['target', sftp, null, null],
  ];
  for (const [side, record, answer, want] of cases) {
    const got = folderProblem(side, record, answer);
    assert.deepEqual(got && [got.confirm, got.create, got.text], want, JSON.stringify(answer));
  }
});
