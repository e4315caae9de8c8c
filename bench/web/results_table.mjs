#!/usr/bin/env node
// The results table of the main page with a large simulation, measured in Chromium: from the
// "simulated" status message to a drawn, scrollable table; check-all and the "Sync Files (n)"
// update; long tasks while scrolling; the page's heap.
//
// Usage: node bench/web/results_table.mjs [--build <build folder>] [--items N] [--scratch DIR]
// The program runs in console mode with its own data folder and a free port; the trees are
// made below the scratch folder (default: the temporary folder) and removed at the end.
// Goals at 100,000 items: table under 1.5 s, check-all under 200 ms, no long task over 50 ms
// while scrolling, heap under 200 MB.
import fs from 'node:fs';
import path from 'node:path';
import os from 'node:os';
import { Browser, Program, SOURCE_DIR } from '../../tests/e2e/harness.mjs';

const args = process.argv.slice(2);
const opt = (name, def) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : def;
};
const build = path.resolve(opt('--build', path.join(SOURCE_DIR, 'build')));
const items = Number(opt('--items', '100000'));
const scratch = path.resolve(opt('--scratch', os.tmpdir()));
process.env.QUORVANE_BINARY = path.join(build, 'quorvane');
const GOALS = { table: 1500, checkAll: 200, longTask: 50, heapMB: 200 };
const PER_FOLDER = 1000;

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

// An origin of `n` small files in folders of 1,000 and an empty target: every file is a new
// one, so every result row is selectable.
function makeTrees(root, n) {
  const origin = path.join(root, 'origin');
  const target = path.join(root, 'target');
  fs.mkdirSync(target, { recursive: true });
  for (let f = 0; f * PER_FOLDER < n; f++) {
    const dir = path.join(origin, 'folder' + String(f).padStart(4, '0'));
    fs.mkdirSync(dir, { recursive: true });
    for (let i = f * PER_FOLDER; i < Math.min(n, (f + 1) * PER_FOLDER); i++) {
      fs.writeFileSync(path.join(dir, 'file' + String(i).padStart(7, '0') + '.txt'), 'x'.repeat(1 + (i % 50)));
    }
  }
  return { origin, target };
}

const root = fs.mkdtempSync(path.join(scratch, 'quorvane-bench-results-'));
const prog = new Program();
let browser;
try {
  let t = Date.now();
  const { origin, target } = makeTrees(root, items);
  console.log(`Trees: ${items} files made in ${((Date.now() - t) / 1000).toFixed(1)} s`);
  await prog.start();
  browser = await new Browser().start();
  const saved = await prog.api('/api/project', {
    name: 'Large', origin: { proto: 'local', dir: origin }, target: { proto: 'local', dir: target },
    settings: { changeDetect: 'time', deleteOrphaned: false },
  });
  if (!saved.ok) throw new Error('project not saved: ' + JSON.stringify(saved));

  const page = await browser.page(prog.url + '/');
  page.setDefaultTimeout(20 * 60000);
  await page.addInitScript(() => {
    // The next frame, and the task after it: when what was just drawn can be scrolled and
    // clicked.
    window.benchAfterPaint = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
    window.benchLongTasks = [];
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.benchLongTasks.push(e.duration);
    }).observe({ type: 'longtask', buffered: true });
  });
  await page.reload();
  await page.waitForFunction(() => performance.getEntriesByName('quorvane-ready').length > 0);
  await page.click(`#project-tabs [data-id="${saved.project.id}"]`);

  t = Date.now();
  await page.click('#sum-start');
  await page.waitForFunction(() => performance.getEntriesByName('quorvane-results').length > 0);
  const simulateSec = (Date.now() - t) / 1000;
  const table = await page.evaluate(async () => {
    await window.benchAfterPaint();
    const simulated = performance.getEntriesByName('quorvane-simulated')[0].startTime;
    const drawn = performance.getEntriesByName('quorvane-results')[0].startTime;
    return { drawn: drawn - simulated, ready: performance.now() - simulated };
  });
  const shown = await page.textContent('#run-sync');
  if (shown !== `Sync Files (${items})`) throw new Error('the table shows ' + shown);

  // A row click, then check-all off and on, each until the next frame has been drawn.
  const click = await page.evaluate(async () => {
    const wait = window.benchAfterPaint;
    const t0 = performance.now();
    document.querySelector('#run-list .results-row:not([hidden])').click();
    await wait();
    return performance.now() - t0;
  });
  const checkAll = [];
  for (let r = 0; r < 6; r++) {
    checkAll.push(await page.evaluate(async () => {
      const wait = window.benchAfterPaint;
      const t0 = performance.now();
      document.querySelector('#run-check-all').click();
      await wait();
      return performance.now() - t0;
    }));
  }
  const finalText = await page.textContent('#run-sync');

  // Scrolling: wheel steps, then jumps across the whole list.
  await page.evaluate(() => { window.benchLongTasks = []; });
  const list = page.locator('#run-list');
  const box = await list.boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  for (let i = 0; i < 150; i++) {
    await page.mouse.wheel(0, 400);
    await page.waitForTimeout(8);
  }
  await page.evaluate(async () => {
    const wait = window.benchAfterPaint;
    const el = document.querySelector('#run-list');
    for (let i = 0; i <= 60; i++) {
      el.scrollTop = ((i * 7919) % 61) / 60 * (el.scrollHeight - el.clientHeight);
      await wait();
    }
    el.scrollTop = el.scrollHeight;
    await wait();
  });
  const lastRow = await page.evaluate(() => {
    const rows = [...document.querySelectorAll('#run-list .results-row:not([hidden])')];
    return rows.length ? rows[rows.length - 1].querySelector('.file-path').textContent : '';
  });
  const longTasks = await page.evaluate(() => window.benchLongTasks);

  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  const metrics = (await cdp.send('Performance.getMetrics')).metrics;
  const heapTotalMB = metrics.find((m) => m.name === 'JSHeapTotalSize').value / 1048576;
  await cdp.send('HeapProfiler.collectGarbage');
  const heap = await cdp.send('Runtime.getHeapUsage');
  const heapMB = heap.usedSize / 1048576;

  const worstLong = longTasks.length ? Math.max(...longTasks) : 0;
  const ms = (v) => v.toFixed(0).padStart(6) + ' ms';
  console.log(`Results table with ${items} items (simulation ${simulateSec.toFixed(1)} s)`);
  console.log(`  "simulated" → table drawn            ${ms(table.drawn)}`);
  console.log(`  "simulated" → scrollable, clickable  ${ms(table.ready)}   goal < ${GOALS.table} ms`);
  console.log(`  row click → next frame               ${ms(click)}`);
  console.log(`  check-all → "Sync Files (n)" drawn   ${ms(median(checkAll))} median, ${ms(Math.max(...checkAll))} worst   goal < ${GOALS.checkAll} ms ("${finalText}")`);
  console.log(`  long tasks while scrolling           ${longTasks.length} (worst ${worstLong.toFixed(0)} ms)   goal: none over ${GOALS.longTask} ms`);
  console.log(`  last row after scrolling to the end  ${lastRow}`);
  console.log(`  page heap after GC                   ${heapMB.toFixed(1).padStart(6)} MB   goal < ${GOALS.heapMB} MB`);
  console.log(`  heap reserved before that GC         ${heapTotalMB.toFixed(1).padStart(6)} MB`);
  const met = table.ready < GOALS.table && Math.max(...checkAll) < GOALS.checkAll && worstLong <= GOALS.longTask && heapMB < GOALS.heapMB;
  console.log(`Goals (stated for 100,000 items): ${met ? 'met' : 'NOT met'}`);
  if (page.errors.length) console.log('Page errors:', page.errors);
  process.exitCode = met ? 0 : 1;
} finally {
  await browser?.stop();
  await prog.stop();
  fs.rmSync(root, { recursive: true, force: true });
}
