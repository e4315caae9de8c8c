// Test peers for the connection buttons: OpenSSH's sshd and a pyftpdlib FTP server, each on
// 127.0.0.1 and a free port with its configuration in a temporary folder (the same set-up as
// tests/testing/sshd_server.cc and tests/testing/ftp_servers.py).
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { SOURCE_DIR, freePort, tempDir } from './harness.mjs';

function answers(port) {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1');
    s.on('connect', () => { s.destroy(); resolve(true); });
    s.on('error', () => resolve(false));
  });
}

async function waitForPort(port, proc, what) {
  const end = Date.now() + 10000;
  while (Date.now() < end) {
    if (proc.exitCode !== null) throw new Error(what + ' ended (' + proc.exitCode + ')');
    if (await answers(port)) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(what + ' does not answer on ' + port);
}

class Peer {
  async stop() {
    if (this.proc && this.proc.exitCode === null) {
      const ended = new Promise((r) => this.proc.on('exit', r));
      this.proc.kill('SIGTERM');
      await ended;
    }
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

// sshd that takes passwords (of system accounts) and keys; any login the tests try fails
// unless they set up an account, which is what the wrong-password test needs.
export class Sshd extends Peer {
  async start() {
    this.dir = tempDir('quorvane-sshd-');
    const key = path.join(this.dir, 'host_key');
    execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-C', 'test', '-f', key]);
    if (process.getuid && process.getuid() === 0) fs.mkdirSync('/run/sshd', { recursive: true });
    fs.writeFileSync(path.join(this.dir, 'authorized_keys'), '');
    fs.writeFileSync(path.join(this.dir, 'sshd_config'), [
      'ListenAddress 127.0.0.1', 'HostKey ' + key, 'PidFile none',
      'AuthorizedKeysFile ' + path.join(this.dir, 'authorized_keys'), 'StrictModes no', 'UsePAM no',
      'KbdInteractiveAuthentication no', 'PasswordAuthentication yes', 'PubkeyAuthentication yes',
      // In-process SFTP: no login shell per session (a slow shell profile on a busy machine
      // would make the runs' many sessions time out while starting).
      'MaxAuthTries 10', 'Subsystem sftp internal-sftp', '',
    ].join('\n'));
    this.port = await freePort();
    this.proc = spawn('/usr/sbin/sshd', ['-D', '-f', path.join(this.dir, 'sshd_config'), '-p', String(this.port),
      '-E', path.join(this.dir, 'sshd.log')], { stdio: 'ignore' });
    await waitForPort(this.port, this.proc, 'sshd');
    return this;
  }
}

// pyftpdlib serving `root` to one user.
export class FtpServer extends Peer {
  constructor(user = 'tester', password = 'secret') {
    super();
    this.user = user;
    this.password = password;
  }

  async start() {
    this.dir = tempDir('quorvane-ftp-');
    this.root = path.join(this.dir, 'root');
    fs.mkdirSync(this.root);
    this.port = await freePort();
    this.proc = spawn('/usr/bin/python3', [path.join(SOURCE_DIR, 'tests/testing/ftp_servers.py'), '--root', this.root,
      '--port', String(this.port), '--user', this.user, '--password', this.password, '--flavour', 'full'],
    { stdio: 'ignore' });
    await waitForPort(this.port, this.proc, 'the FTP server');
    return this;
  }
}

// Lets the running user log in to `sshd` with a new key that the program finds in `home`
// (its HOME): the tests that synchronise to SFTP need an account that takes a key.
export function authorizeKey(sshd, home) {
  const dir = path.join(home, '.ssh');
  fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  const key = path.join(dir, 'id_ed25519');
  if (!fs.existsSync(key)) execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-C', 'e2e', '-f', key]);
  fs.appendFileSync(path.join(sshd.dir, 'authorized_keys'), fs.readFileSync(key + '.pub'));
}

// A TCP proxy in front of a peer that adds `rttMs` to every round trip (bench/sftp's
// delay_proxy.py), for runs slow enough to be watched, cancelled and picked up again.
export class DelayProxy extends Peer {
  constructor(targetPort, rttMs) {
    super();
    this.targetPort = targetPort;
    this.rttMs = rttMs;
  }

  async start() {
    this.dir = tempDir('quorvane-proxy-');
    this.port = await freePort();
    this.proc = spawn('/usr/bin/python3', [path.join(SOURCE_DIR, 'bench/remote/delay_proxy.py'), String(this.port),
      String(this.targetPort), String(this.rttMs)], { stdio: 'ignore' });
    await waitForPort(this.port, this.proc, 'the delay proxy');
    return this;
  }
}
