#!/usr/bin/env node
// First paint of the main page with 30 projects, measured in Chromium with the Performance API,
// and the bytes of the front end's script and style sheets as sent (gzip where the server has it).
//
// Usage: node bench/web/first_paint.mjs [--build <build folder>] [--rounds N] [--console]
// The program runs in normal mode (embedded, minified resources) unless --console is given,
// with its own data folder and a free port. Goal: median first paint below 300 ms.
import fs from 'node:fs';
import path from 'node:path';
import http from 'node:http';
import { Browser, Program, SOURCE_DIR, freePort, tempDir } from '../../tests/e2e/harness.mjs';

const args = process.argv.slice(2);
const opt = (name, def) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : def;
};
const build = path.resolve(opt('--build', path.join(SOURCE_DIR, 'build')));
const rounds = Number(opt('--rounds', '15'));
const consoleMode = args.includes('--console');
process.env.QUORVANE_BINARY = path.join(build, 'quorvane');
const GOAL_MS = 300;

// Normal mode prints nothing when ready: wait for the port to answer.
class NormalProgram extends Program {
  async start() {
    const { spawn } = await import('node:child_process');
    this.port = await freePort();
    this.url = 'http://localhost:' + this.port;
    this.proc = spawn(process.env.QUORVANE_BINARY, [], {
      env: { PATH: '/usr/bin:/bin', HOME: this.home, QUORVANE_DATA_DIR: this.dataDir, QUORVANE_PORT: String(this.port) },
      stdio: 'ignore',
    });
    this.exited = new Promise((resolve) => this.proc.on('exit', resolve));
    const end = Date.now() + 15000;
    while (Date.now() < end) {
      try {
        if ((await fetch(this.url + '/')).status === 200) return this;
      } catch (e) { /* not listening yet */ }
      await new Promise((r) => setTimeout(r, 50));
    }
    throw new Error('the program does not answer on ' + this.port);
  }
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const pct = (xs, p) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * p))];

const prog = consoleMode ? new Program() : new NormalProgram({ args: [] });
await prog.start();
const root = tempDir('quorvane-bench-');
const browser = await new Browser().start();
try {
  for (let i = 0; i < 30; i++) {
    await prog.addProject('Project ' + (i + 1) + ' with a name long enough to be cut', root, i % 3 === 0
      ? { target: { proto: 'sftp', host: 'host' + i + '.example.org', port: '22', user: 'ann', pwd: 'x', dir: '/srv/p' + i } }
      : {});
  }

  const measure = async (page) => page.evaluate(() => {
    const fcp = performance.getEntriesByName('first-contentful-paint')[0];
    const ready = performance.getEntriesByName('quorvane-ready')[0];
    return { paint: fcp ? fcp.startTime : NaN, ready: ready ? ready.startTime : NaN };
  });
  const cold = [];
  const warm = [];
  for (let r = 0; r < rounds; r++) {
    // A page in a new context has nothing cached; its reload has everything cached.
    const page = await browser.page(prog.url + '/', { isolated: true });
    await page.waitForFunction(() => performance.getEntriesByName('quorvane-ready').length > 0);
    await page.waitForTimeout(50);
    cold.push(await measure(page));
    await page.reload();
    await page.waitForFunction(() => performance.getEntriesByName('quorvane-ready').length > 0);
    await page.waitForTimeout(50);
    warm.push(await measure(page));
    if ((await page.locator('#project-tabs [data-id]').count()) !== 30) throw new Error('the page does not show 30 projects');
  }
  const line = (what, list, key) => {
    const xs = list.map((m) => m[key]);
    return `${what.padEnd(34)} median ${median(xs).toFixed(0).padStart(4)} ms   p90 ${pct(xs, 0.9).toFixed(0).padStart(4)} ms`;
  };
  console.log(`Main page with 30 projects, ${rounds} rounds, ${consoleMode ? 'console' : 'normal'} mode`);
  console.log(line('first contentful paint (cold)', cold, 'paint'));
  console.log(line('first contentful paint (cached)', warm, 'paint'));
  console.log(line('tabs and summary drawn (cold)', cold, 'ready'));
  console.log(line('tabs and summary drawn (cached)', warm, 'ready'));

  console.log('\nServed sizes (bytes on the wire for a browser that takes gzip; plain size):');
  const files = [consoleMode ? 'js/quorvane.js' : 'js/quorvane.min.js', 'css/quorvane.css', 'js/jquery-3.6.0.min.js', 'css/bulma.min.css', '/'];
  for (const f of files) {
    const { wire, encoding } = await new Promise((resolve, reject) => {
      http.get(prog.url + '/' + f.replace(/^\//, ''), { headers: { 'Accept-Encoding': 'gzip, deflate, br' } }, (res) => {
        let n = 0;
        res.on('data', (chunk) => { n += chunk.length; });
        res.on('end', () => resolve({ wire: n, encoding: res.headers['content-encoding'] || 'identity' }));
      }).on('error', reject);
    });
    const plain = Buffer.from(await (await fetch(prog.url + '/' + f.replace(/^\//, ''), { headers: { 'Accept-Encoding': 'identity' } })).arrayBuffer());
    console.log(`  ${(f === '/' ? 'main page' : f).padEnd(24)} ${String(wire).padStart(7)} ${encoding.padEnd(8)}  plain ${String(plain.length).padStart(7)}`);
  }
  const med = median(cold.map((m) => m.paint));
  console.log(`\nGoal: first paint below ${GOAL_MS} ms: ${med < GOAL_MS ? 'met' : 'NOT met'} (cold median ${med.toFixed(0)} ms)`);
  process.exitCode = med < GOAL_MS ? 0 : 1;
} finally {
  await browser.stop();
  await prog.stop();
  fs.rmSync(root, { recursive: true, force: true });
}
