// The running program in console mode (its own data folder, a free port, the repository's web
// folder) and one headless Chromium driven by playwright-core, for the browser tests.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const SOURCE_DIR = process.env.QUORVANE_SOURCE_DIR
  || path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const BINARY = process.env.QUORVANE_BINARY || path.join(SOURCE_DIR, 'build/quorvane');
export const CHROMIUM = process.env.QUORVANE_CHROMIUM || '/usr/bin/chromium';

export function tempDir(prefix = 'quorvane-e2e-') {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
    srv.on('error', reject);
  });
}

function waitForOutput(proc, text, ms) {
  return new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error('no "' + text + '" within ' + ms + ' ms:\n' + out)), ms);
    const onData = (d) => {
      out += d;
      if (out.includes(text)) {
        clearTimeout(timer);
        resolve(out);
      }
    };
    proc.stdout.on('data', onData);
    proc.stderr.on('data', onData);
    proc.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error('the program ended (' + code + ') before "' + text + '":\n' + out));
    });
  });
}

// One copy of the program. `args` ["debug"] is the console mode; the home folder is a
// temporary one, so SSH host keys the tests meet land there.
export class Program {
  constructor({ dataDir = null, args = ['debug'], env = {} } = {}) {
    this.ownsDataDir = !dataDir;
    this.dataDir = dataDir || tempDir();
    this.home = tempDir('quorvane-home-');
    this.args = args;
    this.env = env;
  }

  async start() {
    this.port = await freePort();
    this.proc = spawn(BINARY, this.args, {
      env: {
        PATH: '/usr/bin:/bin',
        HOME: this.home,
        QUORVANE_DATA_DIR: this.dataDir,
        QUORVANE_PORT: String(this.port),
        QUORVANE_WEB_DIR: path.join(SOURCE_DIR, 'web'),
        ...this.env,
      },
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    this.exited = new Promise((resolve) => this.proc.on('exit', resolve));
    const ready = this.args.includes('debug') ? 'Press Control+C or Enter to stop...' : 'Listening on';
    await waitForOutput(this.proc, ready, 15000);
    this.url = 'http://localhost:' + this.port;
    return this;
  }

  async stop() {
    if (!this.proc) return;
    if (this.args.includes('debug')) this.proc.stdin.end('\n');
    else this.proc.kill('SIGTERM');
    const code = await Promise.race([this.exited, new Promise((r) => setTimeout(() => r('timeout'), 15000))]);
    if (code === 'timeout') this.proc.kill('SIGKILL');
    this.proc = null;
    fs.rmSync(this.home, { recursive: true, force: true });
    if (this.ownsDataDir) fs.rmSync(this.dataDir, { recursive: true, force: true });
  }

  async api(route, body) {
    const res = await fetch(this.url + route, body === undefined ? {} : {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify(body),
    });
    if (res.status !== 200) throw new Error(route + ' answered ' + res.status);
    return res.json();
  }

  // A stored project with two local folders below `root`.
  async addProject(name, root, extra = {}) {
    const origin = path.join(root, name.replace(/\W+/g, '_') + '-o');
    const target = path.join(root, name.replace(/\W+/g, '_') + '-t');
    fs.mkdirSync(origin, { recursive: true });
    fs.mkdirSync(target, { recursive: true });
    const answer = await this.api('/api/project', {
      name,
      origin: { proto: 'local', dir: origin },
      target: { proto: 'local', dir: target },
      settings: { changeDetect: 'time', deleteOrphaned: false },
      ...extra,
    });
    if (!answer.ok) throw new Error('project not saved: ' + JSON.stringify(answer));
    return answer.project;
  }
}

// One browser and one context for a test file (a context costs a second or more to make). A
// new page closes the ones before it unless asked to keep them; `isolated` gives it a context
// of its own (for a fake clock, which belongs to the whole context). Every page records console
// errors and uncaught exceptions in `page.errors`.
export class Browser {
  async start() {
    this.browser = await chromium.launch({
      executablePath: CHROMIUM,
      headless: true,
      args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
    });
    this.context = await this.browser.newContext({ acceptDownloads: true });
    this.pages = [];
    return this;
  }

  async page(url, { colorScheme = 'light', keep = false, isolated = false } = {}) {
    if (!keep) {
      for (const p of this.pages.splice(0)) await p.close().catch(() => {});
    }
    const context = isolated ? await this.browser.newContext({ acceptDownloads: true }) : this.context;
    const page = await context.newPage();
    this.pages.push(page);
    if (isolated) page.on('close', () => context.close().catch(() => {}));
    await page.emulateMedia({ colorScheme });
    page.errors = [];
    page.on('console', (msg) => {
      if (msg.type() === 'error') page.errors.push('console: ' + msg.text());
    });
    page.on('pageerror', (err) => page.errors.push('page: ' + err.message));
    page.setDefaultTimeout(10000);
    if (url) await page.goto(url);
    return page;
  }

  async stop() {
    if (this.browser) await this.browser.close();
  }
}
